#include "ui/drop_target.h"

#include <QPainter>

namespace qarv::ui {

TDropTarget::TDropTarget(QWidget* parent) : QWidget(parent) {
  // Drawn over the list, never in the way of the drag's own events.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAccessibleName(Text());
}

QString TDropTarget::Text() const { return tr("松开即可转换"); }

void TDropTarget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 215));
  p.drawRoundedRect(QRectF(rect()), 12, 12);
  p.setPen(QPen(QColor(0x1f, 0xb6, 0xc9), 2, Qt::DashLine));
  p.setBrush(Qt::NoBrush);
  p.drawRoundedRect(QRectF(rect()).adjusted(3, 3, -3, -3), 10, 10);
  QFont f("Noto Sans CJK SC");
  f.setPixelSize(18);
  f.setBold(true);
  p.setFont(f);
  p.setPen(QColor(0x0b, 0x5f, 0x6a));  // the deep accent: 7:1 on the white
  p.drawText(rect(), Qt::AlignCenter, Text());
}

}  // namespace qarv::ui

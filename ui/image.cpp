/*
 * The setters store state and schedule a repaint, and paintEvent draws from that state alone.
 */
#include "ui/image.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/skin.h"

namespace qarv::ui {

TQarvImage::TQarvImage(QWidget* parent) : QWidget(parent) {}

TQarvImage::TQarvImage(const QString& skinName, QWidget* parent) : QWidget(parent) {
  SetPicture(SkinPicture(skinName, devicePixelRatioF()));
  // Logical size divides out the pixel ratio: 200 pixels at ratio 2 become 100 wide. A null
  // picture leaves the size alone.
  if (!picture_.isNull()) resize(picture_.deviceIndependentSize().toSize());
}

void TQarvImage::SetPicture(const QPixmap& picture) {
  picture_ = picture;
  update();
}

void TQarvImage::SetStretch(bool stretch) {
  stretch_ = stretch;
  update();
}

void TQarvImage::paintEvent(QPaintEvent*) {
  if (picture_.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  if (stretch_) painter.drawPixmap(rect(), picture_);
  else painter.drawPixmap(QPointF(0, 0), picture_);
}

void TQarvImage::mousePressEvent(QMouseEvent* event) {
  if (!reports_mouse_down_) {
    // The base handler ignores the event, which is what lets Qt offer it to the parent.
    QWidget::mousePressEvent(event);
    return;
  }
  event->accept();
  emit MouseDown(event->button());
}

}  // namespace qarv::ui

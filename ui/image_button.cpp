#include "ui/image_button.h"

#include <QMouseEvent>
#include <QPainter>

#include "ui/skin.h"

namespace qarv::ui {

TQarvImageButtonEx::TQarvImageButtonEx(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
}

TQarvImageButtonEx::TQarvImageButtonEx(const QString& skinName, QWidget* parent) : TQarvImageButtonEx(parent) {
  const qreal dpr = devicePixelRatioF();
  SetPictureNormal(SkinPicture(skinName + "_normal", dpr));
  SetPictureMove(SkinPicture(skinName + "_hover", dpr));
  SetPictureDown(SkinPicture(skinName + "_down", dpr));
  if (!FPictureNormal.isNull()) resize(FPictureNormal.deviceIndependentSize().toSize());
}

void TQarvImageButtonEx::SetPictureNormal(const QPixmap& p) {
  FPictureNormal = p;
  ShowPictureForState();
}

void TQarvImageButtonEx::SetPictureMove(const QPixmap& p) {
  FPictureMove = p;
  ShowPictureForState();
}

void TQarvImageButtonEx::SetPictureDown(const QPixmap& p) {
  FPictureDown = p;
  ShowPictureForState();
}

void TQarvImageButtonEx::ShowPictureForState() {
  const QPixmap& p = FImageButtonExType == qarvimgDown   ? FPictureDown
                     : FImageButtonExType == qarvimgMove ? FPictureMove
                                                         : FPictureNormal;
  if (p.isNull()) return;  // an empty picture leaves the display as it is
  FPicture = p;
  update();
}

void TQarvImageButtonEx::MouseEnter() {
  FMouseEnterType = true;
  if (!FAutoType) return;
  FImageButtonExType = qarvimgMove;
  ShowPictureForState();
}

void TQarvImageButtonEx::MouseLeave() {
  FMouseEnterType = false;
  if (!FAutoType) return;
  FImageButtonExType = qarvimgNormal;
  ShowPictureForState();
}

void TQarvImageButtonEx::enterEvent(QEnterEvent* event) {
  QWidget::enterEvent(event);
  MouseEnter();
}

void TQarvImageButtonEx::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  MouseLeave();
}

void TQarvImageButtonEx::mousePressEvent(QMouseEvent* event) {
  event->accept();  // a press on a button never reaches the background (no window move)
  if (event->button() == Qt::LeftButton) left_pressed_ = true;
  if (!FAutoType) return;
  FImageButtonExType = qarvimgDown;
  ShowPictureForState();
}

void TQarvImageButtonEx::mouseMoveEvent(QMouseEvent* event) {
  // While a button is held the mouse is grabbed here: crossing the edge counts as leaving or
  // entering, so dragging out shows the rest picture and dragging back in the hover picture.
  if (event->buttons() == Qt::NoButton) return;
  const bool inside = rect().contains(event->position().toPoint());
  if (inside && !FMouseEnterType) MouseEnter();
  else if (!inside && FMouseEnterType) MouseLeave();
}

void TQarvImageButtonEx::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  const bool click = event->button() == Qt::LeftButton && left_pressed_ && rect().contains(event->position().toPoint());
  if (event->button() == Qt::LeftButton) left_pressed_ = false;
  if (FAutoType) {
    FImageButtonExType = FMouseEnterType ? qarvimgMove : qarvimgNormal;
    ShowPictureForState();
  }
  if (click) emit clicked();
}

void TQarvImageButtonEx::paintEvent(QPaintEvent*) {
  if (FPicture.isNull()) return;
  QPainter painter(this);
  // A button that waits for something to finish shows that it cannot be pressed now.
  if (!isEnabled()) painter.setOpacity(0.45);
  painter.drawPixmap(QPointF(0, 0), FPicture);
}

}  // namespace qarv::ui

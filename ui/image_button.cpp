#include "ui/image_button.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/skin.h"

namespace qarv::ui {

namespace {

// What screen readers see of a picture button: a push button, named by its caption, that can
// be pressed.
class TImageButtonAccessible : public QAccessibleWidget {
public:
  explicit TImageButtonAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::Button) {}
  QStringList actionNames() const override {
    return QStringList{pressAction()} + QAccessibleWidget::actionNames();
  }
  void doAction(const QString& name) override {
    if (name == pressAction() && widget()->isEnabled())
      QMetaObject::invokeMethod(widget(), "click", Qt::QueuedConnection);
    else
      QAccessibleWidget::doAction(name);
  }
  QAccessible::State state() const override {
    QAccessible::State s = QAccessibleWidget::state();
    s.focusable = true;
    return s;
  }
};

QAccessibleInterface* ImageButtonAccessibleFactory(const QString& class_name, QObject* object) {
  if (class_name == QLatin1String("qarv::ui::TQarvImageButtonEx") && object && object->isWidgetType())
    return new TImageButtonAccessible(static_cast<QWidget*>(object));
  return nullptr;
}

// The skin's accent, for the keyboard focus ring.
const QColor kFocusRing(0x1f, 0xb6, 0xc9);

}  // namespace

void TQarvImageButtonEx::InstallAccessibility() {
  static const bool installed = (QAccessible::installFactory(ImageButtonAccessibleFactory), true);
  (void)installed;
}

TQarvImageButtonEx::TQarvImageButtonEx(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  setAttribute(Qt::WA_Hover);
  setFocusPolicy(Qt::StrongFocus);
}

void TQarvImageButtonEx::click() {
  if (isEnabled() && isVisible()) emit clicked();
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
  if (FocusRingShown()) {
    // 2 px around the drawn button with a 2 px gap: the pictures keep 4 px of margin for it.
    painter.setOpacity(1.0);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(kFocusRing, 2));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), 10, 10);
  }
}

void TQarvImageButtonEx::keyPressEvent(QKeyEvent* event) {
  const int key = event->key();
  if (key != Qt::Key_Space && key != Qt::Key_Return && key != Qt::Key_Enter) return QWidget::keyPressEvent(event);
  event->accept();
  if (event->isAutoRepeat()) return;
  if (key == Qt::Key_Space) {
    // Like a push button: down while the space bar is held, pressed when it comes up.
    key_pressed_ = true;
    if (FAutoType) {
      FImageButtonExType = qarvimgDown;
      ShowPictureForState();
    }
    return;
  }
  click();
}

void TQarvImageButtonEx::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() != Qt::Key_Space || event->isAutoRepeat()) return QWidget::keyReleaseEvent(event);
  event->accept();
  if (!key_pressed_) return;
  key_pressed_ = false;
  if (FAutoType) {
    FImageButtonExType = FMouseEnterType ? qarvimgMove : qarvimgNormal;
    ShowPictureForState();
  }
  click();
}

void TQarvImageButtonEx::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  // Coming back to the window keeps what the ring was; the mouse hides it, anything else shows it.
  if (event->reason() == Qt::MouseFocusReason) focus_ring_ = false;
  else if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) focus_ring_ = true;
  update();
}

void TQarvImageButtonEx::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  key_pressed_ = false;
  update();
}

void TQarvImageButtonEx::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::EnabledChange) update();
}

}  // namespace qarv::ui

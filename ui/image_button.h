// A button drawn as pictures: one at rest, one while the mouse is over it, one while a mouse
// button is held on it. It swaps them by itself as the mouse moves and clicks. It takes the
// keyboard focus (Tab), shows it with a ring in the skin's accent, is pressed with Return, Enter
// or Space, and tells screen readers that it is a button with its caption (accessible name).
#pragma once

#include <QPixmap>
#include <QWidget>

namespace qarv::ui {

enum TQarvImageButtonExType { qarvimgNormal, qarvimgMove, qarvimgDown };

class TQarvImageButtonEx : public QWidget {
  Q_OBJECT
public:
  explicit TQarvImageButtonEx(QWidget* parent = nullptr);
  // The three skin pictures `skinName`_normal, _hover and _down; sized to the rest picture.
  TQarvImageButtonEx(const QString& skinName, QWidget* parent);

  const QPixmap& PictureNormal() const { return FPictureNormal; }
  const QPixmap& PictureMove() const { return FPictureMove; }
  const QPixmap& PictureDown() const { return FPictureDown; }
  void SetPictureNormal(const QPixmap& p);
  void SetPictureMove(const QPixmap& p);
  void SetPictureDown(const QPixmap& p);
  bool AutoType() const { return FAutoType; }
  void SetAutoType(bool value) { FAutoType = value; }
  TQarvImageButtonExType ImageButtonExType() const { return FImageButtonExType; }
  // Stored only: the display follows at the next picture setter or mouse event.
  void SetImageButtonExType(TQarvImageButtonExType value) { FImageButtonExType = value; }
  bool MouseInside() const { return FMouseEnterType; }
  // The picture shown now.
  const QPixmap& Picture() const { return FPicture; }
  // Whether the focus ring shows: the focus came by keyboard or from the program, not the mouse.
  bool FocusRingShown() const { return hasFocus() && focus_ring_; }

  // Registers the accessibility interface of these buttons (a push button that can be pressed);
  // once per program, before the first is shown.
  static void InstallAccessibility();

public slots:
  // What a click does, for the keyboard and for screen readers.
  void click();

signals:
  void clicked();

protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void changeEvent(QEvent* event) override;

private:
  void ShowPictureForState();
  void MouseEnter();
  void MouseLeave();

  QPixmap FPictureDown;
  QPixmap FPictureMove;
  QPixmap FPictureNormal;
  bool FAutoType = true;
  TQarvImageButtonExType FImageButtonExType = qarvimgNormal;
  bool FMouseEnterType = false;
  QPixmap FPicture;
  bool left_pressed_ = false;
  bool key_pressed_ = false;
  bool focus_ring_ = false;
};

}  // namespace qarv::ui

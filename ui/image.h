// A picture control: shows one picture at its logical size from the top-left corner, or
// stretched over the control when asked. Mouse presses go on to the parent, as on any panel,
// unless the owner listens to MouseDown.
#pragma once

#include <QPixmap>
#include <QWidget>

namespace qarv::ui {

class TQarvImage : public QWidget {
  Q_OBJECT
public:
  explicit TQarvImage(QWidget* parent = nullptr);
  TQarvImage(const QString& skinName, QWidget* parent);

  const QPixmap& Picture() const { return picture_; }
  void SetPicture(const QPixmap& picture);
  bool Stretch() const { return stretch_; }
  void SetStretch(bool stretch);
  // When set, presses are taken here and reported (the window's background starts a move).
  void SetReportsMouseDown(bool reports) { reports_mouse_down_ = reports; }

signals:
  void MouseDown(Qt::MouseButton button);

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  QPixmap picture_;
  bool stretch_ = false;
  bool reports_mouse_down_ = false;
};

}  // namespace qarv::ui

// Short messages to the user as pictures: a see-through overlay of the main window that fades
// in, shows one of its hint pictures and fades out again after three seconds.
//
// It belongs to the main window and lies wholly inside it, so it follows every move of the
// window on every platform (Wayland lets no program place top-level windows of its own).
#pragma once

#include <QPixmap>
#include <QRect>
#include <QTimer>
#include <QWidget>

#include "ui/fader.h"

namespace qarv::ui {

enum THintType {
  HintDrop = 0,
  HintSelectOne = 1,
  HintFormatError = 2,
  HintNoVideo = 3,
  HintUnplugged = 4,
  HintCannotOpen = 5,
  kHintCount = 6
};

class TfrmQarvVideoEncodeHintForm : public QWidget {
  Q_OBJECT
public:
  static constexpr int kShownAlpha = 200;
  static constexpr int kShowMs = 3000;

  // `parent` is the widget the main window's content is drawn on; positions are the main
  // window's, and FParentRect is given in the same frame as the main window's geometry.
  explicit TfrmQarvVideoEncodeHintForm(QWidget* parent);

  void ProcShowHint(int iHintType);
  // The words a hint's picture shows, for screen readers.
  static QString HintText(int iHintType);
  void SetParentRect(const QRect& ParentRect);
  // The part of the parent that is seen, from `top` to `bottom` in its coordinates (a window
  // shorter than its screens scrolls them): a hint is moved into it.
  void SetVisibleBand(int top, int bottom);
  void PlaceHint();

  int HintType() const { return FHintType; }
  int Alpha() const { return fader_.Alpha(); }
  TFader& Fader() { return fader_; }
  QTimer& Timer1() { return timer1_; }
  // Which picture is visible (a THintType), or -1.
  int VisiblePicture() const;

signals:
  // Files dragged over a hint belong to what lies beneath it (the video list).
  void DropReceived(QDropEvent* event);
  void DragEntered(QDragEnterEvent* event);
  void DragLeft();

protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;

private:
  void Timer1Timer();
  void imgHintClick() { Timer1Timer(); }
  void AlphaChanged(int alpha);

  int FHintType = HintDrop;
  QRect FParentRect;
  int band_top_ = 0, band_bottom_ = 0;
  QPixmap pictures_[kHintCount];
  bool visible_[kHintCount] = {true, false, true, false, false, false};
  QTimer timer1_;
  TFader fader_{0};
};

}  // namespace qarv::ui

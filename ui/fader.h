// A fade: an alpha value stepped by a fixed amount on a timer until it reaches its target.
// It never blocks or pumps the event loop; whoever owns it shows the value as it changes.
#pragma once

#include <QObject>
#include <QTimer>

namespace qarv::ui {

class TFader : public QObject {
  Q_OBJECT
public:
  static constexpr int kStep = 5;
  static constexpr int kIntervalMs = 10;

  explicit TFader(int alpha, QObject* parent = nullptr);

  int Alpha() const { return alpha_; }
  // Sets the value at once, ending a running fade.
  void SetAlpha(int alpha);
  // Steps from the current value to `target`; a fade already running is replaced.
  void FadeTo(int target);
  void StopFade() { timer_.stop(); }
  bool Fading() const { return timer_.isActive(); }
  int IntervalMs() const { return timer_.interval(); }
  // Steps taken by the current (or last) fade.
  int Steps() const { return steps_; }

signals:
  void AlphaChanged(int alpha);
  void Finished(int alpha);

private:
  void Step();

  QTimer timer_;
  int alpha_;
  int target_ = 0;
  int steps_ = 0;
};

}  // namespace qarv::ui

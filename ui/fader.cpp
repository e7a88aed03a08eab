/*
 * FadeTo arms the timer and Step moves alpha until it equals the target, while SetAlpha stops the
 * timer and ends a fade without Finished.
 */
#include "ui/fader.h"

#include <algorithm>

namespace qarv::ui {

TFader::TFader(int alpha, QObject* parent) : QObject(parent), alpha_(alpha) {
  timer_.setInterval(kIntervalMs);
  timer_.setTimerType(Qt::PreciseTimer);
  connect(&timer_, &QTimer::timeout, this, &TFader::Step);
}

void TFader::SetAlpha(int alpha) {
  timer_.stop();
  if (alpha == alpha_) return;
  alpha_ = alpha;
  emit AlphaChanged(alpha_);
}

void TFader::FadeTo(int target) {
  target_ = target;
  steps_ = 0;
  if (alpha_ == target_) {
    timer_.stop();
    emit Finished(alpha_);
    return;
  }
  timer_.start();
}

void TFader::Step() {
  // The clamp lands exactly on the target, which the equality test below needs: 198 towards 200
  // gives min(203, 200).
  alpha_ = alpha_ < target_ ? std::min(alpha_ + kStep, target_) : std::max(alpha_ - kStep, target_);
  ++steps_;
  emit AlphaChanged(alpha_);
  if (alpha_ == target_) {
    timer_.stop();
    emit Finished(alpha_);
  }
}

}  // namespace qarv::ui

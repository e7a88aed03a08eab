#include "ui/eject_runner.h"

namespace qarv::ui {

TEjectRunner::~TEjectRunner() {
  if (thread_.joinable()) thread_.join();
}

bool TEjectRunner::Start(const std::string& mount) {
  if (running_) return false;
  running_ = true;
  if (thread_.joinable()) thread_.join();  // the last one has told its outcome: it is over
  thread_ = std::thread([this, mount] {
    const TEjectOutcome outcome = EjectPlayer(mount);
    // Queued to this object: dropped if it is destroyed first.
    QMetaObject::invokeMethod(
        this,
        [this, outcome] {
          running_ = false;
          emit Ended(outcome);
        },
        Qt::QueuedConnection);
  });
  return true;
}

}  // namespace qarv::ui

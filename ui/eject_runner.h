// Ejecting the player off the window's thread: udisks2 writes out what is still cached before it
// unmounts, seconds on a slow card. The outcome is told on the window's thread, and never once
// the runner is gone.
#pragma once

#include <QObject>
#include <string>
#include <thread>

#include "app/eject.h"

namespace qarv::ui {

class TEjectRunner : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
  // Waits for an eject still running; its outcome is not told.
  ~TEjectRunner() override;

  // Ejects the player mounted at `mount`; false (and nothing done) while one runs.
  bool Start(const std::string& mount);
  bool Running() const { return running_; }

signals:
  void Ended(const qarv::TEjectOutcome& outcome);

private:
  std::thread thread_;
  bool running_ = false;
};

}  // namespace qarv::ui

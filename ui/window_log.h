// The window's log file, for reporting a failure: what the media libraries warned of and what
// went wrong, with each conversion's start and outcome.
#pragma once

#include <string>

#include "app/log_file.h"

namespace qarv::ui {

// "$XDG_CACHE_HOME/qarv-video-encode/qarv-video-encode.log", else under "~/.cache".
std::string WindowLogPath();

// While it lives, the log router writes to the window's log file (rotated at 1 MiB, the one
// before kept as ".1"); its first line says which program started.
class TWindowLog {
public:
  TWindowLog();
  const std::string& Path() const { return file_->Path(); }

private:
  std::shared_ptr<TRotatingLog> file_;
  TLogFileRoute route_;
};

}  // namespace qarv::ui

// The log router's lines as people read them, and the small rotating file the window keeps them
// in, so that a failed conversion can be reported with what the libraries said about it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "avlib/logger.h"

namespace qarv {

// "error", "warning", ...; the engine's quiet lines are what it says as it gives up: "fatal".
const char* LogLevelName(TLogLevel level);

// "[error] mov,mp4,m4a,3gp,3g2,mj2: moov atom not found" from the router's
// "[mov,mp4,m4a,3gp,3g2,mj2 @ 0x5581...] moov atom not found": the component is the innermost
// context the line names (a parent comes first); lines of our own name none and are "qarv"'s.
// One message, one line: line breaks inside it become spaces.
std::string LogLine(TLogLevel level, std::string text);

// Whether a router line is empty (the libraries end some lines with a lone break).
bool BlankLogText(const std::string& text);

// A log file that stays small: a line that would take it past `max_bytes` first moves it to
// `path` + ".1" (replacing the one there), so that at most the cap twice over is ever kept, the
// newest lines in `path`. Lines may come from any thread.
class TRotatingLog {
public:
  static constexpr int64_t kDefaultMaxBytes = 1 << 20;
  explicit TRotatingLog(std::string path, int64_t max_bytes = kDefaultMaxBytes);
  ~TRotatingLog();
  TRotatingLog(const TRotatingLog&) = delete;
  TRotatingLog& operator=(const TRotatingLog&) = delete;

  // Appends `line` and a line break; false when the file cannot be written (the line is lost).
  bool Write(const std::string& line);
  const std::string& Path() const { return path_; }

private:
  bool Open();

  std::string path_;
  int64_t max_bytes_;
  std::mutex lock_;
  int fd_ = -1;
  int64_t size_ = 0;
};

// The window's record: while it lives, the router's lines go to `log`, each after its local
// time: the libraries' and the engine's warnings and errors, and the program's own lines (those
// logged without a sender: each conversion's start and outcome, what was removed) from
// information up. Lines are written on the thread that logged them; a line being written as the
// route goes keeps the file until it is done.
class TLogFileRoute {
public:
  explicit TLogFileRoute(std::shared_ptr<TRotatingLog> log);
  ~TLogFileRoute();
  TLogFileRoute(const TLogFileRoute&) = delete;
  TLogFileRoute& operator=(const TLogFileRoute&) = delete;
};

}  // namespace qarv

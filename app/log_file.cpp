#include "app/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>

namespace qarv {

const char* LogLevelName(TLogLevel level) {
  switch (level) {
    case llQuiet:  // what the engine says as it gives up
    case llFatal: return "fatal";
    case llPanic: return "panic";
    case llError: return "error";
    case llWarning: return "warning";
    case llInfo: return "info";
    case llVerbose: return "verbose";
    case llDebug: return "debug";
  }
  return "?";
}

std::string LogLine(TLogLevel level, std::string text) {
  std::string component = "qarv";
  for (;;) {
    size_t at, end;
    if (text.empty() || text[0] != '[' || (end = text.find(']')) == std::string::npos ||
        (at = text.find(" @ ")) == std::string::npos || at > end)
      break;
    component = text.substr(1, at - 1);
    text.erase(0, end + 1);
    while (!text.empty() && text[0] == ' ') text.erase(0, 1);
  }
  // The engine's texts may hold line breaks of their own.
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return Format("[%s] %s: %s", LogLevelName(level), component.c_str(), text.c_str());
}

bool BlankLogText(const std::string& text) { return text.find_first_not_of(" \r\n") == std::string::npos; }

TRotatingLog::TRotatingLog(std::string path, int64_t max_bytes) : path_(std::move(path)), max_bytes_(max_bytes) {}

TRotatingLog::~TRotatingLog() {
  if (fd_ >= 0) ::close(fd_);
}

bool TRotatingLog::Open() {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path_).parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd_ < 0) return false;
  struct stat st;
  size_ = ::fstat(fd_, &st) == 0 ? st.st_size : 0;
  return true;
}

bool TRotatingLog::Write(const std::string& line) {
  const std::string text = line + "\n";
  std::lock_guard lock(lock_);
  if (fd_ < 0 && !Open()) return false;
  if (size_ > 0 && size_ + static_cast<int64_t>(text.size()) > max_bytes_) {
    ::close(fd_);
    fd_ = -1;
    // The previous file goes; what it held was older than what is moved there now.
    ::rename(path_.c_str(), (path_ + ".1").c_str());
    if (!Open()) return false;
  }
  const ssize_t n = ::write(fd_, text.data(), text.size());
  if (n > 0) size_ += n;
  return n == static_cast<ssize_t>(text.size());
}

namespace {

std::string LocalTime() {
  const time_t now = ::time(nullptr);
  struct tm tm;
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

TLogFileRoute::TLogFileRoute(std::shared_ptr<TRotatingLog> log) {
  TFFLogger* router = DefaultLogger();
  // A line is written where it is logged: the file needs no main thread, and a conversion's
  // threads must not wait for one that is busy painting.
  router->SetTriggerEventInMainThread(false);
  router->OnLog = [log = std::move(log)](const void* sender, uint32_t, TLogLevel level, const std::string& text) {
    const bool own = sender == nullptr;
    if (BlankLogText(text) || (level > llWarning && !(own && level <= llInfo))) return;
    log->Write(LocalTime() + " " + LogLine(level, text));
  };
}

TLogFileRoute::~TLogFileRoute() {
  TFFLogger* router = DefaultLogger();
  router->OnLog = nullptr;
  router->SetTriggerEventInMainThread(true);
}

}  // namespace qarv

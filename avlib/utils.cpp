/*
 * Asks the kernel about the running process, and cuts or formats strings. A failed link read or a
 * formatting error yields an empty string. Format only wraps FormatV, and ApplicationFolder cuts
 * its path with ExtractFilePath.
 */
#include "avlib/utils.h"

#include <unistd.h>
#include <sched.h>
#include <sys/syscall.h>

#include <cstdio>
#include <algorithm>
#include <thread>
#include <vector>

namespace qarv {

std::string ApplicationFolder() {
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::string();
    // readlink reports no truncation, so a completely filled buffer may hold a cut path: 4096
    // bytes returned means another try with 8192.
    if (static_cast<size_t>(n) < buf.size()) return ExtractFilePath(std::string(buf.data(), n));
    buf.resize(buf.size() * 2);
  }
}

// With `remove`, "a,b" split at "," gives "a" and true, then "b" and false: the last token comes
// with false.
bool FetchToken(std::string& source, const std::string& separator, bool remove, std::string& part) {
  size_t pos = separator.empty() ? std::string::npos : source.find(separator);
  if (pos != std::string::npos) {
    part = source.substr(0, pos);
    if (remove) source.erase(0, pos + separator.size());
    return true;
  }
  part = source;
  if (remove) source.clear();
  return false;
}

std::string FormatV(const char* fmt, va_list args) {
  // The first pass uses up the copy, leaving `args` fresh for a second. 511 characters fit
  // `small`; 512 leave no room for the terminator.
  va_list copy;
  va_copy(copy, args);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, n);
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  return out;
}

std::string Format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::string s = FormatV(fmt, args);
  va_end(args);
  return s;
}

uint32_t CurrentThreadID() {
  static thread_local uint32_t id = static_cast<uint32_t>(::syscall(SYS_gettid));
  return id;
}

std::string ExtractFilePath(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? std::string() : path.substr(0, pos + 1);
}

std::string ExtractFileName(const std::string& path) {
  size_t pos = path.rfind('/');
  return pos == std::string::npos ? path : path.substr(pos + 1);
}

int CpuCount() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  // hardware_concurrency may return 0 when the count is unknown.
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

}  // namespace qarv

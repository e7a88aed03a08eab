/*
 * Sets up what a fuzz run needs before any input is read and turns raw bytes into an openable
 * path; a failure in either aborts, so the fuzzer stops rather than running on without them.
 */
#include "tests/fuzz/fuzz_input.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "avlib/loader.h"
#include "avlib/logger.h"

namespace qarv::fuzz {

void LoadLibrariesOnce() {
  static const bool loaded = [] {
    if (!FFLoader().Load(EncoderLibraries)) {
      std::fprintf(stderr, "cannot load the FFmpeg libraries: %s\n", FFLoader().LastErrMsg().c_str());
      std::abort();
    }
    // Millions of runs: only what a run cannot go on from is worth printing.
    DefaultLogger()->SetLogLevel(llQuiet);
    return true;
  }();
  (void)loaded;
}

TMemoryFile::TMemoryFile(const uint8_t* data, size_t size) {
  fd_ = ::memfd_create("qarv-fuzz", MFD_CLOEXEC);
  if (fd_ < 0) std::abort();
  for (size_t at = 0; at < size;) {
    // write() may take fewer bytes than asked, so the next round continues at `at`.
    const ssize_t n = ::write(fd_, data + at, size - at);
    if (n <= 0) std::abort();
    at += static_cast<size_t>(n);
  }
  path_ = "/proc/self/fd/" + std::to_string(fd_);
}

TMemoryFile::~TMemoryFile() { ::close(fd_); }

}  // namespace qarv::fuzz

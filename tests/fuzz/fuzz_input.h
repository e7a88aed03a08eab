// Shared parts of the fuzz targets: the FFmpeg libraries loaded once, and the fuzzer's bytes as
// a file the libraries can open by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace qarv::fuzz {

// Loads the libraries on first use (aborts when they cannot be loaded: no run would mean
// anything) and keeps their own log quiet.
void LoadLibrariesOnce();

// The bytes as an in-memory file (memfd) with a name under /proc/self/fd; closed by the
// destructor.
class TMemoryFile {
public:
  TMemoryFile(const uint8_t* data, size_t size);
  ~TMemoryFile();
  TMemoryFile(const TMemoryFile&) = delete;
  TMemoryFile& operator=(const TMemoryFile&) = delete;
  const std::string& Path() const { return path_; }

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace qarv::fuzz

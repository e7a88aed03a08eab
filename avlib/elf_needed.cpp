/*
 * Reads the names of the libraries an ELF file needs straight from its section table, without
 * loading the file. ReadElfNeeded opens it, checks magic, byte order and class, then hands the
 * descriptor to the 32-bit or 64-bit form of ReadNeeded. That finds the first dynamic section,
 * follows its link to the string table and appends the names to the caller's list. Reads go by
 * absolute offset, so no step depends on a file position.
 */
#include "avlib/elf_needed.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

namespace qarv {

namespace {

class TFd {
public:
  explicit TFd(int fd) : fd_(fd) {}
  ~TFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

private:
  int fd_;
};

bool ReadAt(int fd, void* buf, size_t size, uint64_t offset) {
  auto* p = static_cast<char*>(buf);
  while (size > 0) {
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    // End of file counts as failure too, so true means the whole buffer was filled.
    if (n <= 0) return false;
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return true;
}

template <typename Ehdr, typename Shdr, typename Dyn>
bool ReadNeeded(int fd, std::vector<std::string>& needed, std::string& error) {
  Ehdr eh;
  if (!ReadAt(fd, &eh, sizeof eh, 0)) {
    error = "truncated ELF header";
    return false;
  }
  if (eh.e_shentsize != sizeof(Shdr) || eh.e_shnum == 0) {
    error = "no section headers";
    return false;
  }
  std::vector<Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, sections.data(), sizeof(Shdr) * sections.size(), eh.e_shoff)) {
    error = "truncated section headers";
    return false;
  }
  for (const Shdr& sh : sections) {
    if (sh.sh_type != SHT_DYNAMIC) continue;
    if (sh.sh_link >= sections.size()) {
      error = "bad string table link";
      return false;
    }
    const Shdr& strtab = sections[sh.sh_link];
    std::vector<Dyn> dyn(sh.sh_size / sizeof(Dyn));
    // The extra zero byte ends a name that runs up to the end of the table.
    std::vector<char> strings(strtab.sh_size + 1, '\0');
    if (!ReadAt(fd, dyn.data(), dyn.size() * sizeof(Dyn), sh.sh_offset) ||
        !ReadAt(fd, strings.data(), strtab.sh_size, strtab.sh_offset)) {
      error = "truncated dynamic section";
      return false;
    }
    for (const Dyn& d : dyn) {
      if (d.d_tag == DT_NULL) break;
      // The value is a byte offset into the string table; one at or past its end is skipped, not
      // reported.
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < strtab.sh_size)
        needed.emplace_back(strings.data() + d.d_un.d_val);
    }
    return true;
  }
  return true;  // statically linked
}

}  // namespace

bool ReadElfNeeded(const std::string& file, std::vector<std::string>& needed, std::string& error) {
  needed.clear();
  TFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = std::strerror(errno);
    return false;
  }
  unsigned char ident[EI_NIDENT];
  if (!ReadAt(fd.get(), ident, sizeof ident, 0) || std::memcmp(ident, ELFMAG, SELFMAG) != 0) {
    error = "not an ELF file";
    return false;
  }
  // Header fields are used just as read, with no byte swapping.
  if (ident[EI_DATA] != ELFDATA2LSB) {
    error = "not a little-endian ELF file";
    return false;
  }
  if (ident[EI_CLASS] == ELFCLASS64)
    return ReadNeeded<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(fd.get(), needed, error);
  if (ident[EI_CLASS] == ELFCLASS32)
    return ReadNeeded<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(fd.get(), needed, error);
  error = "unknown ELF class";
  return false;
}

}  // namespace qarv

#include "app/output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>

#include "app/video_library.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

constexpr size_t kMaxUnits = 255;  // FAT32's and exFAT's longest name, in UTF-16 units
const char kTempPrefix[] = ".qarv-";
const char kTempSuffix[] = ".part";

// Decodes one UTF-8 sequence at `s[i]`; a byte that starts no valid sequence is read as Latin-1.
char32_t NextCodePoint(const std::string& s, size_t& i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (len > 1 && i + len <= s.size()) {
    char32_t cp = c & (0x7F >> len);
    bool ok = true;
    for (int k = 1; k < len && ok; ++k) {
      ok = (b(i + k) & 0xC0) == 0x80;
      cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Overlong forms, surrogates and values past Unicode are not text either.
    static const char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (ok && cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
      i += len;
      return cp;
    }
  }
  ++i;
  return c;
}

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

std::u32string Decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) out += NextCodePoint(s, i);
  return out;
}

std::string Encode(const std::u32string& s) {
  std::string out;
  for (char32_t cp : s) AppendUtf8(out, cp);
  return out;
}

size_t Units(const std::u32string& s) {
  size_t n = 0;
  for (char32_t cp : s) n += cp >= 0x10000 ? 2 : 1;
  return n;
}

size_t Utf8Bytes(char32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void TrimDotsAndSpaces(std::u32string& s) {
  const auto trims = [](char32_t c) { return c == U' ' || c == U'.'; };
  while (!s.empty() && trims(s.back())) s.pop_back();
  size_t lead = 0;
  while (lead < s.size() && trims(s[lead])) ++lead;
  s.erase(0, lead);
}

// The name as the player's file system compares it.
std::string Fold(const std::string& name) {
  std::string out = name;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  return err;
}

// The name with every character outside ASCII made an underscore: for a file system that
// refuses what the rules above let through.
std::string AsciiOnly(const std::string& name) {
  std::string out;
  for (char32_t cp : Decode(name)) out += cp < 0x80 ? static_cast<char>(cp) : '_';
  return out;
}

// `suffix` goes between the stem and the "(n)" runs, kept whole as they are.
std::string CandidateWithin(const std::string& name, int n, size_t max_bytes, const std::string& suffix = "") {
  const std::string ext_text = ExtractFileExt(name);
  std::u32string stem = Decode(name.substr(0, name.size() - ext_text.size()));
  std::u32string tail = Decode(suffix);
  for (int k = 1; k <= n; ++k) tail += Decode("(" + std::to_string(k) + ")");
  tail += Decode(ext_text);
  const size_t room_units = kMaxUnits > Units(tail) ? kMaxUnits - Units(tail) : 0;
  const size_t room_bytes = max_bytes > Encode(tail).size() ? max_bytes - Encode(tail).size() : 0;
  size_t units = 0, bytes = 0, keep = 0;
  for (; keep < stem.size(); ++keep) {
    const size_t u = stem[keep] >= 0x10000 ? 2 : 1, b = Utf8Bytes(stem[keep]);
    if (units + u > room_units || bytes + b > room_bytes) break;
    units += u;
    bytes += b;
  }
  if (keep < stem.size()) {
    stem.resize(keep);
    // A cut may leave a dot or a space at the end, which FAT drops or refuses.
    while (!stem.empty() && (stem.back() == U' ' || stem.back() == U'.')) stem.pop_back();
  }
  return Encode(stem + tail);
}

// QARV_NO_WRITE_PACING=1 turns pacing off, for the reference runs of qarv_bench_medium only: the
// same conversion without it, to show what it saves on a slow stick and costs on a fast disk.
bool PacingTurnedOff() {
  static const bool off = [] {
    const char* value = std::getenv("QARV_NO_WRITE_PACING");
    return value && *value && std::strcmp(value, "0") != 0;
  }();
  return off;
}

}  // namespace

std::string PlayerFileName(const std::string& input_path) {
  const std::string base = ExtractFileName(input_path);
  std::u32string stem = Decode(base.substr(0, base.size() - ExtractFileExt(base).size()));
  for (char32_t& c : stem) {
    switch (c) {
      case U'"': c = U'\uFF02'; break;
      case U'*': c = U'\uFF0A'; break;
      case U'/': c = U'\uFF0F'; break;
      case U':': c = U'\uFF1A'; break;
      case U'<': c = U'\uFF1C'; break;
      case U'>': c = U'\uFF1E'; break;
      case U'?': c = U'\uFF1F'; break;
      case U'\\': c = U'\uFF3C'; break;
      case U'|': c = U'\uFF5C'; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) c = U' ';
    }
  }
  TrimDotsAndSpaces(stem);
  if (stem.empty()) stem = U"video";
  return CandidateName(Encode(stem) + ".mp4", 0);
}

std::string CandidateName(const std::string& name, int n) { return CandidateWithin(name, n, SIZE_MAX); }

std::string PartFileName(const std::string& name, int part) {
  return CandidateWithin(name, 0, SIZE_MAX, " part " + std::to_string(part));
}

bool SameNameOnPlayer(const std::string& a, const std::string& b) { return Fold(a) == Fold(b); }

TTakenNames::TTakenNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return;
  while (const dirent* e = ::readdir(dir)) folded_.push_back(Fold(e->d_name));
  ::closedir(dir);
}

bool TTakenNames::Taken(const std::string& name) const {
  const std::string f = Fold(name);
  for (const std::string& t : folded_)
    if (t == f) return true;
  return false;
}

void TTakenNames::Add(const std::string& name) { folded_.push_back(Fold(name)); }

std::string PlayerErrorText(int err) {
  switch (err) {
    case EINVAL: return "the player's file system does not accept this name";
    case ENAMETOOLONG: return "the name is too long for the player's file system";
    case EFBIG: return "the file reached the largest size a file can have on the player (4 GB on FAT32)";
    case ENOSPC: return "the player is full";
    case EDQUOT: return "the player's quota for this user is used up";
    case EROFS: return "the player is read-only (its write protection may be on)";
    case EIO: return "the player could not be written to (an input/output error: the drive or its connection failed)";
    case EACCES:
    case EPERM: return "no permission to write in the player's Video folder";
    case ENOENT: return "the player's Video folder is gone";
    case ENODEV:
    case ENXIO: return "the player is no longer there";
    default: return std::strerror(err);
  }
}

bool IsTemporaryOutputName(const std::string& name) {
  const size_t pre = sizeof kTempPrefix - 1, suf = sizeof kTempSuffix - 1;
  return name.size() > pre + suf && name.compare(0, pre, kTempPrefix) == 0 &&
         name.compare(name.size() - suf, suf, kTempSuffix) == 0;
}

TOutputFile::~TOutputFile() { Close(); }

bool TOutputFile::Create(const std::string& video_dir, std::string& error, int& err) {
  folder_ = video_dir;
  if (folder_.empty() || folder_.back() != '/') folder_ += '/';
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tag;
    for (int k = 0; k < 6; ++k) tag += kChars[random() % (sizeof kChars - 1)];
    const std::string path = folder_ + kTempPrefix + tag + kTempSuffix;
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      err = errno;
      error = PlayerErrorText(err);
      return false;
    }
    // Held until the object goes: a running conversion's file is never taken for a leftover. A
    // file system without locks still works; the leftover rule below then also looks at age.
    (void)::flock(fd, LOCK_EX | LOCK_NB);
    fd_ = fd;
    path_ = path;
    err = 0;
    return true;
  }
  err = EEXIST;
  error = "no hidden name was free in the player's Video folder";
  return false;
}

void TOutputFile::PushWritten() {
  if (fd_ < 0 || PacingTurnedOff()) return;
  struct stat st;
  if (::fstat(fd_, &st) != 0) return;
  // Whole pages only. The page the file ends in is still being filled: started now, it would be
  // written again once full, that second write queued behind everything started meanwhile, and
  // the wait for its range would sit through all of that (on a 2 MB/s stick, seconds).
  static const int64_t page = ::sysconf(_SC_PAGESIZE) > 0 ? ::sysconf(_SC_PAGESIZE) : 4096;
  const int64_t end = st.st_size / page * page;
  if (end <= pushed_) return;
  // Errors are not looked at here: the final sync reports what the medium refused.
  const auto wait_for = [this](int64_t from, int64_t to) {
    if (to > from)
      (void)::sync_file_range(fd_, from, to - from,
                              SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  };
  (void)::sync_file_range(fd_, pushed_, end - pushed_, SYNC_FILE_RANGE_WRITE);
  wait_for(waited_, pushed_);
  // Waiting only for the call before is not enough on a slow stick: between two reports the
  // conversion runs free and can write many times what the medium takes in that time (30 MB in
  // 2 s, against 2 MB/s), so the last report could leave seconds of writing to the final sync.
  // The first megabyte of what was just started tells the medium's pace (a local disk takes it
  // in a millisecond or two, and then nothing more is waited for); the rest is waited for down to
  // what the medium writes in the half second to the next report, which keeps it busy meanwhile.
  constexpr int64_t kProbe = 1 << 20;
  constexpr double kInterval = 0.5;
  const int64_t probed = std::min(end, pushed_ + kProbe);
  const auto before = std::chrono::steady_clock::now();
  wait_for(pushed_, probed);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  const double rate = (probed - pushed_) / std::max(seconds, 1e-6);  // bytes a second
  const int64_t in_flight = static_cast<int64_t>(rate * kInterval) / page * page;
  const int64_t done = std::max(probed, end - in_flight);
  wait_for(probed, done);
  waited_ = done;
  pushed_ = end;
}

bool TOutputFile::Commit(const std::string& name, std::string& final_path, std::string& error) {
  if (fd_ < 0) {
    error = "there is no file to name";
    return false;
  }
  TTakenNames taken(folder_);
  std::string wanted = name;
  size_t max_bytes = SIZE_MAX;
  bool exclusive = true;  // renameat2 refuses to replace; false where the file system lacks it
  for (int n = 0, tries = 0; tries < 10000; ++tries) {
    const std::string candidate = CandidateWithin(wanted, n, max_bytes);
    if (taken.Taken(candidate)) {
      ++n;
      continue;
    }
    const std::string target = folder_ + candidate;
    int rc;
    if (exclusive) {
      rc = ::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE);
      if (rc != 0 && errno == EINVAL && max_bytes == SIZE_MAX && wanted == name) {
        // Either the flag or the name is refused: try once without the flag to tell.
        exclusive = false;
        continue;
      }
    } else {
      struct stat st;
      rc = ::lstat(target.c_str(), &st) == 0 ? (errno = EEXIST, -1) : ::rename(path_.c_str(), target.c_str());
    }
    if (rc == 0) {
      path_ = target;
      final_path = target;
      if (const int err = SyncFolder(FolderOf(target))) {
        error = "the new name could not be written out to the player: " + PlayerErrorText(err);
        return false;
      }
      return true;
    }
    const int err = errno;
    if (err == EEXIST || err == ENOTEMPTY || err == EISDIR) {
      taken.Add(candidate);
      ++n;
    } else if (err == ENAMETOOLONG && max_bytes == SIZE_MAX) {
      max_bytes = 255;  // a file system that counts bytes rather than UTF-16 units
      n = 0;
    } else if (err == EINVAL && wanted != AsciiOnly(name)) {
      wanted = AsciiOnly(name);
      n = 0;
    } else {
      error = Format("the file could not be named %s: %s", candidate.c_str(), PlayerErrorText(err).c_str());
      return false;
    }
  }
  error = "no free name was found for " + name;
  return false;
}

void TOutputFile::Remove() {
  if (fd_ < 0) return;
  // Only the very file this object made: the entry is checked to still be it.
  struct stat mine, there;
  if (::fstat(fd_, &mine) == 0 && ::lstat(path_.c_str(), &there) == 0 && mine.st_ino == there.st_ino &&
      mine.st_dev == there.st_dev)
    ::unlink(path_.c_str());
}

void TOutputFile::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::vector<TLeftover> FindLeftovers(const std::string& video_dir) {
  std::vector<TLeftover> found;
  std::string folder = video_dir;
  if (folder.empty() || folder.back() != '/') folder += '/';
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return found;
  while (const dirent* e = ::readdir(dir)) {
    if (!IsTemporaryOutputName(e->d_name)) continue;
    const std::string path = folder + e->d_name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st;
    bool leftover = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const time_t age = ::time(nullptr) - st.st_mtime;
      if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        // Unlocked: its conversion is over. An empty one may be a conversion that made its file
        // an instant ago and is about to lock it: only an old one is taken.
        leftover = st.st_size > 0 || age > 60;
      } else if (errno != EWOULDBLOCK) {
        // No locks on this file system: a running conversion writes all the time.
        leftover = age > 600;
      }
    }
    ::close(fd);
    if (leftover) found.push_back({path, static_cast<int64_t>(st.st_size)});
  }
  ::closedir(dir);
  return found;
}

std::vector<TLeftover> RemoveLeftovers(const std::string& video_dir) {
  std::vector<TLeftover> removed;
  for (TLeftover& l : FindLeftovers(video_dir))
    if (::unlink(l.Path.c_str()) == 0) removed.push_back(std::move(l));
  if (!removed.empty()) SyncFolder(video_dir);
  return removed;
}

}  // namespace qarv

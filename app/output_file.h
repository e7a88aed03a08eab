// The output file on the player: a name its FAT32 or exFAT file system can store, written first
// under a hidden name of its own and moved to a free visible name only once it is whole, so that
// nothing can overwrite a video, and nothing unfinished ever looks like one.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qarv {

// The name the player's copy of `input_path` gets (without a folder): the input's file name with
// ".mp4" for its extension, made storable on FAT32 and exFAT. Characters those forbid
// (`"*/:<>?\|`) become their fullwidth look-alikes (＂＊／：＜＞？＼｜, which a CJK player's font has),
// control characters a space; bytes that are not UTF-8 are read as Latin-1; leading and trailing
// dots and spaces go (a leading dot would hide the file); an empty name becomes "video"; the
// whole name fits in 255 UTF-16 units.
std::string PlayerFileName(const std::string& input_path);

// The candidate names for `name` (from PlayerFileName), in the order they are tried: the name,
// then "(1)", "(1)(2)", ... before the extension, each cut so that the whole stays within 255
// UTF-16 units without losing its suffixes or its extension. `n`: 0 for the name itself.
std::string CandidateName(const std::string& name, int n);

// The name of part `part` (1, 2, ...) of a video written in several files, `name` from
// PlayerFileName: "Film part 2.mp4". A long name is cut before " part 2", which stays whole with
// the extension.
std::string PartFileName(const std::string& name, int part);

// Whether `a` and `b` name the same file on FAT32 or exFAT (ASCII letters in either case).
bool SameNameOnPlayer(const std::string& a, const std::string& b);

// The entries of `folder` as the player's file system compares names (any entry: a folder or a
// dangling link takes a name as much as a file does).
class TTakenNames {
public:
  explicit TTakenNames(const std::string& folder);
  bool Taken(const std::string& name) const;
  void Add(const std::string& name);

private:
  std::vector<std::string> folded_;
};

// Words for an errno met while writing to the player ("the player's file system does not accept
// this name", "the file reached the 4 GB a file can hold on the player's FAT32 file system", ...).
std::string PlayerErrorText(int err);

// Hidden files of conversions in progress are named ".qarv-XXXXXX.part": the player lists no
// ".part" file, and the prefix tells them from anything else in the folder.
bool IsTemporaryOutputName(const std::string& name);

// One conversion's output file. Created exclusively under a hidden name in the player's Video
// folder and locked (flock) for as long as the object lives, so that another run tells it from a
// leftover; Commit moves it to its free visible name without ever replacing an entry.
class TOutputFile {
public:
  TOutputFile() = default;
  ~TOutputFile();  // closes the file (and so releases the lock); it stays where it is
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;

  // Creates the hidden file in `video_dir` (ending in '/'). False with `error` and the errno.
  bool Create(const std::string& video_dir, std::string& error, int& err);
  bool Created() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

  // Starts writing out what was written to the file since the last call, waits for what the call
  // before started, and, timing the medium on the first megabyte, waits until no more than about
  // half a second of its writing is left: the last sync is short even on a slow stick, and a fast
  // disk waits for nothing.
  void PushWritten();

  // Moves the file to the first free name of `name` (PlayerFileName) in its folder, never
  // replacing an entry, and makes the move durable. True with `final_path`; false with `error`
  // (the file then stays under its hidden name).
  bool Commit(const std::string& name, std::string& final_path, std::string& error);

  // Removes the file (committed or not); nothing else is ever removed.
  void Remove();
  // Lets the file go (and so its lock): once the conversion is settled, nothing of it may hold
  // the player open, or it could not be ejected.
  void Close();

private:
  std::string folder_;
  std::string path_;
  int fd_ = -1;
  int64_t pushed_ = 0;   // bytes whose writing out has been started
  int64_t waited_ = 0;   // bytes known to be on the medium
};

// What was left of conversions that did not end (killed, power lost): their hidden files in
// `video_dir` that no running conversion holds.
struct TLeftover {
  std::string Path;
  int64_t Bytes = 0;
};
std::vector<TLeftover> FindLeftovers(const std::string& video_dir);
// Removes them: they have no index and cannot be played. Returns the ones removed.
std::vector<TLeftover> RemoveLeftovers(const std::string& video_dir);

}  // namespace qarv

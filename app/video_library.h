// The videos already on the player: one record per readable video in its Video folder.
#pragma once

#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "decoder/bitmap.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// One row of the video list.
struct TQarvVEVideoInfoRec {
  std::string VideoName;   // file name without folder
  std::string VideoOther;  // "duration  WxH  EXT" ("时长未知" / "仅音频" where not known / no picture)
  TBitmap VideoImage;      // the thumbnail; empty when the middle could not be decoded
};

// The extensions listed, lower case with their dot.
extern const char* const VideoExtensions[12];

// Whether `ext` (with its dot, any letter case) is one of VideoExtensions.
bool IsVideoExtension(const std::string& ext);
// The details text's words for a file whose length is not known, and for one without pictures.
extern const char* const kUnknownDuration;  // "时长未知"
extern const char* const kAudioOnly;        // "仅音频"
// "hh:mm:ss" of a duration in microseconds; hours are not wrapped.
std::string FormatDuration(int64_t us);
// The extension of `path` from its last dot (dot included), or empty.
std::string ExtractFileExt(const std::string& path);

struct TFolderEntry {
  std::string Name;
  bool PlainFolder = false;  // a folder and nothing else (not a link to one)
};
// The entries of a folder (its path ending in '/') in the order the file system gives them,
// without "." and ".."; empty when it cannot be listed.
std::vector<TFolderEntry> VideoFolderEntries(const std::string& dir);
// The list row of one file: null unless it has a listed extension, is a regular file and the
// decoder opens it. The thumbnail is the picture in the middle, when it can be decoded.
std::unique_ptr<TQarvVEVideoInfoRec> ProbeVideoFile(TFFDecoder& decoder, const std::string& path);
// Decodes the picture a file is shown by into `decoder`: the first key frame from `middle`
// (microseconds) on; where the file cannot seek there (no index, no duration), the first picture
// from its start. False when neither decodes.
bool DecodeThumbnailPicture(TFFDecoder& decoder, int64_t middle);

// Builds the list of a player's videos with the given probe decoder.
class TVideoLibrary {
public:
  // `afterProbe` runs after each listed file has been probed (the program clears the encoder's
  // tasks there, so that no task keeps the probed file).
  explicit TVideoLibrary(TFFDecoder& decoder, std::function<void()> afterProbe = {})
      : decoder_(decoder), after_probe_(std::move(afterProbe)) {}

  // Rebuilds the list from `root` + "Video/" (root with its trailing '/').
  void LoadVideoFolder(const std::string& root);
  // Probes one file and adds a row when it is a readable video of a listed extension.
  void AddVideoFile(const std::string& path);
  // Sub-folders are not listed.
  void AddVideoFolder(const std::string&) {}

  const std::string& RootDir() const { return FRootDir; }
  const std::vector<std::unique_ptr<TQarvVEVideoInfoRec>>& Rows() const { return rows_; }
  void Clear() { rows_.clear(); }

private:
  TFFDecoder& decoder_;
  std::function<void()> after_probe_;
  std::string FRootDir;
  std::vector<std::unique_ptr<TQarvVEVideoInfoRec>> rows_;
};

// Lists a player's videos on a thread of its own, with a probe decoder of its own, handing over
// each row as soon as it is made: a folder of many videos on a slow stick never holds up the
// caller. Both callbacks run on the listing thread.
class TVideoLister {
public:
  using TRowCallback = std::function<void(std::unique_ptr<TQarvVEVideoInfoRec>)>;
  using TDoneCallback = std::function<void()>;
  TVideoLister() = default;
  ~TVideoLister();
  TVideoLister(const TVideoLister&) = delete;
  TVideoLister& operator=(const TVideoLister&) = delete;

  // Lists `root` + "Video/" (root ending in '/'); a listing still running is cancelled first.
  // `on_done` runs when every entry has been looked at, not after a cancel.
  void Start(const std::string& root, TRowCallback on_row, TDoneCallback on_done = {});
  // Stops the listing after the file being probed and waits for its thread.
  void Cancel();

private:
  std::thread thread_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{false};
};

}  // namespace qarv

// The videos already on the player: one record per readable video in its Video folder.
#pragma once

#include <climits>
#include <cstdint>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "avlib/main_thread.h"
#include "decoder/bitmap.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// One row of the video list.
struct TQarvVEVideoInfoRec {
  std::string VideoName;   // file name without folder
  std::string VideoOther;  // "duration  WxH  EXT" ("时长未知" / "仅音频" where not known / no picture)
  TBitmap VideoImage;      // the thumbnail; empty when the middle could not be decoded
  // What VideoOther says, as numbers (qarv-convert --list --json): microseconds, -1 when not
  // known; the picture's size as seen, 0 without pictures.
  int64_t Duration = -1;
  int Width = 0, Height = 0;
  int64_t Written = 0;  // when the file was last written, in nanoseconds since 1970; 0: not known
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
// The box a row's thumbnail is made to fit, in device pixels (the painted size times the
// screen's pixel ratio); the picture is scaled down to it as it is converted, so a row never holds
// the picture at its decoded size. Sides of 0: rows without pictures.
struct TThumbnailBox {
  int Width = 0;
  int Height = 0;
  bool Empty() const { return Width <= 0 || Height <= 0; }
};
// The picture at its decoded size (`qarv-convert --thumbnail`).
inline constexpr TThumbnailBox kFullSizeThumbnail{INT_MAX, INT_MAX};

// The list row of one file: null unless it has a listed extension, is a regular file and the
// decoder opens it. The thumbnail is the picture in the middle made to fit `box`, when it can be
// decoded; with an empty box no picture is decoded (the rest of the row is the same).
std::unique_ptr<TQarvVEVideoInfoRec> ProbeVideoFile(TFFDecoder& decoder, const std::string& path,
                                                    TThumbnailBox box);
// Decodes the picture a file is shown by into `decoder`: the first key frame from `middle`
// (microseconds) on; where the file cannot seek there (no index, no duration), the first picture
// from its start. False when neither decodes.
bool DecodeThumbnailPicture(TFFDecoder& decoder, int64_t middle);
// The thumbnail of the file loaded in `decoder`, made to fit `box`, upright: the picture in the
// middle of its video's duration (else the file's). False when no picture decodes.
bool MakeThumbnail(TFFDecoder& decoder, TThumbnailBox box, TBitmap& bitmap);

// The order of the rows: the folder's own, the newest file first (by when it was last written),
// or by name as people sort (ignoring case).
enum class TListOrder { Folder, NewestFirst, ByName };

struct TListOptions {
  TThumbnailBox Thumbnail;  // what each row's picture is made to fit; empty: no pictures
  TListOrder Order = TListOrder::Folder;
  // Runs on a probe thread after each file with a listed extension has been probed, before its
  // row waits for its turn (a progress count; tests hold a probe back with it).
  std::function<void(const std::string& path)> OnProbed;
};

// Lists a player's videos off the caller's thread, handing over each row as soon as it and every
// row before it in folder order are made: a folder of many videos on a slow stick never holds up
// the caller, and its first row comes after one probe. With two files or more, two probe threads
// (each with a probe decoder of its own) take the files in folder order, one after another; a row
// probed before an earlier one waits for it. The callbacks run on the main thread (queued there),
// in folder order, and never after a cancel or the lister's end.
class TVideoLister {
public:
  static constexpr int kProbeThreads = 2;
  using TRowCallback = std::function<void(std::unique_ptr<TQarvVEVideoInfoRec>)>;
  using TDoneCallback = std::function<void()>;
  TVideoLister() = default;
  ~TVideoLister();
  TVideoLister(const TVideoLister&) = delete;
  TVideoLister& operator=(const TVideoLister&) = delete;

  // Lists `root` + "Video/" (root ending in '/'); a listing still running is cancelled first.
  // `on_done` runs when every entry has been looked at and its row handed over, not after a
  // cancel.
  void Start(const std::string& root, TListOptions options, TRowCallback on_row, TDoneCallback on_done = {});
  // Stops the listing and waits for its threads: the files being probed are finished, nothing
  // more is probed, and no row is handed over once it returns. On the main thread, main-thread
  // calls keep running meanwhile.
  void Cancel();

private:
  struct TScan;
  void Probe(TScan& scan);

  std::thread thread_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> running_{false};
  TAlive alive_;
};

// Lists `root` + "Video/" with a TVideoLister and hands each row to `on_row`, in folder order;
// returns when the folder is done. On the main thread, which serves its queue meanwhile.
void ListVideoFolder(const std::string& root, TListOptions options,
                     const std::function<void(std::unique_ptr<TQarvVEVideoInfoRec>)>& on_row);

}  // namespace qarv

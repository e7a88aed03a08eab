#include "app/video_library.h"

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "avlib/main_thread.h"
#include "avlib/threads.h"
#include "avlib/utils.h"
#include "decoder/rotation.h"

namespace qarv {

const char* const VideoExtensions[12] = {".avi", ".rm",  ".rmvb", ".mpeg", ".mp4", ".mpeg4",
                                         ".mkv", ".mov", ".wmv",  ".flv",  ".swf", ".3gp"};

bool IsVideoExtension(const std::string& ext) {
  std::string lower = ext;
  // ASCII only: a locale's own case rules (Turkish dotless i) must not hide ".AVI".
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* e : VideoExtensions)
    if (lower == e) return true;
  return false;
}

const char* const kUnknownDuration = "\xe6\x97\xb6\xe9\x95\xbf\xe6\x9c\xaa\xe7\x9f\xa5";  // 时长未知
const char* const kAudioOnly = "\xe4\xbb\x85\xe9\x9f\xb3\xe9\xa2\x91";              // 仅音频

std::string FormatDuration(int64_t us) {
  int64_t s = us / 1000000;
  return Format("%.2lld:%.2lld:%.2lld", static_cast<long long>(s / 60 / 60), static_cast<long long>((s / 60) % 60),
                static_cast<long long>(s % 60));
}

std::string ExtractFileExt(const std::string& path) {
  size_t dot = path.rfind('.');
  size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot);
}

std::vector<TFolderEntry> VideoFolderEntries(const std::string& dir_path) {
  std::vector<TFolderEntry> entries;
  DIR* dir = ::opendir(dir_path.c_str());
  if (!dir) return entries;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A plain folder is not a video; anything else (files, links, ...) is judged by its name.
    bool plain_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      plain_dir = ::lstat((dir_path + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    entries.push_back({std::move(name), plain_dir});
  }
  ::closedir(dir);
  return entries;
}

std::unique_ptr<TQarvVEVideoInfoRec> ProbeVideoFile(TFFDecoder& decoder, const std::string& path,
                                                    TThumbnailBox box) {
  if (!IsVideoExtension(ExtractFileExt(path))) return nullptr;
  // Only regular files are opened: a pipe or a device with a video's name would block the scan.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  if (!decoder.LoadFile(path)) return nullptr;
  auto rec = std::make_unique<TQarvVEVideoInfoRec>();
  rec->VideoName = ExtractFileName(path);
  TVideoStreamInfo info = decoder.FirstVideoStreamInfo();
  std::string ext = ExtractFileExt(path);
  ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
  // Some containers (Matroska, WebM) keep no duration per stream, only the file's own; a file
  // without pictures has only the file's.
  const bool has_video = decoder.FirstVideoStreamIndex() >= 0;
  int64_t duration = info.DurationScaled;
  if (duration < 0) duration = decoder.FileStreamInfo().Duration;
  int width = info.Width, height = info.Height;
  TurnedSize(info.Rotation, width, height);  // the size as seen, like the thumbnail
  // Words where a number would only be a placeholder.
  const std::string length = duration >= 0 ? FormatDuration(duration) : kUnknownDuration;
  const std::string size = has_video && width > 0 && height > 0 ? Format("%dx%d", width, height) : kAudioOnly;
  rec->VideoOther = Format("%s  %s  %s", length.c_str(), size.c_str(), ext.c_str());
  rec->Duration = duration;
  if (has_video && width > 0 && height > 0) {
    rec->Width = width;
    rec->Height = height;
  }
  MakeThumbnail(decoder, box, rec->VideoImage);
  return rec;
}

bool DecodeThumbnailPicture(TFFDecoder& decoder, int64_t middle) {
  if (decoder.Seek(std::max<int64_t>(middle, 0)) && decoder.Decode(-1)) return true;
  // A failed seek may have left the reader anywhere: read again from the start.
  const std::string name = decoder.FileName();
  return decoder.LoadFile(name) && decoder.Decode(-1);
}

bool MakeThumbnail(TFFDecoder& decoder, TThumbnailBox box, TBitmap& bitmap) {
  if (box.Empty() || decoder.FirstVideoStreamIndex() < 0) return false;
  int64_t duration = decoder.FirstVideoStreamInfo().DurationScaled;
  if (duration < 0) duration = decoder.FileStreamInfo().Duration;
  return DecodeThumbnailPicture(decoder, duration / 2) && decoder.CopyToBitmap(bitmap, box.Width, box.Height);
}

namespace {

// When `path` was last written, in nanoseconds since 1970; 0 when it cannot be told.
int64_t WrittenAt(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec
                                        : 0;
}

}  // namespace

// One listing: the files to probe in folder order, and the rows made and not handed over yet.
struct TVideoLister::TScan {
  std::string dir;
  std::vector<std::string> files;
  TListOptions options;
  TRowCallback on_row;
  TAlive alive;                      // the listing's: cut by a cancel
  std::atomic<size_t> next_file{0};  // the next file a probe thread takes
  std::mutex lock;
  std::vector<std::unique_ptr<TQarvVEVideoInfoRec>> rows;  // by file; null: no row, or handed over
  std::vector<bool> probed;
  size_t next_row = 0;  // the first file whose row has not been handed over
};

void TVideoLister::Probe(TScan& scan) {
  TFFDecoder decoder;
  for (;;) {
    if (cancelled_) return;
    const size_t i = scan.next_file++;
    if (i >= scan.files.size()) return;
    const std::string path = scan.dir + scan.files[i];
    std::unique_ptr<TQarvVEVideoInfoRec> rec = ProbeVideoFile(decoder, path, scan.options.Thumbnail);
    // Nothing of the player stays open between files: it may be ejected at any time.
    decoder.CloseFile();
    // When it was written, read here: the list can be sorted again without reading the folder.
    if (rec) rec->Written = WrittenAt(path);
    if (scan.options.OnProbed) scan.options.OnProbed(path);
    // Rows go to the main thread's queue in folder order: each one that is ready once every row
    // before it is.
    std::lock_guard lock(scan.lock);
    scan.rows[i] = std::move(rec);
    scan.probed[i] = true;
    while (scan.next_row < scan.files.size() && scan.probed[scan.next_row] && !cancelled_) {
      auto row = std::make_shared<std::unique_ptr<TQarvVEVideoInfoRec>>(std::move(scan.rows[scan.next_row++]));
      if (*row) scan.alive.Post([on_row = scan.on_row, row] { on_row(std::move(*row)); });
    }
  }
}

TVideoLister::~TVideoLister() { Cancel(); }

void TVideoLister::Cancel() {
  alive_.Cut();
  cancelled_ = true;
  // A probe thread may be waiting for a main-thread call (a log line); keep running them.
  if (IsMainThread())
    while (running_) WaitPendingMessages(std::chrono::milliseconds(10));
  if (thread_.joinable()) thread_.join();
  cancelled_ = false;
}

namespace {

// `names` (of files in `dir`) in `order`; ties keep the folder's order.
void SortNames(const std::string& dir, TListOrder order, std::vector<std::string>& names) {
  if (order == TListOrder::Folder) return;
  if (order == TListOrder::ByName) {
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return ::strcasecmp(a.c_str(), b.c_str()) < 0;
    });
    return;
  }
  std::vector<std::pair<int64_t, std::string>> dated;
  for (std::string& n : names) {
    const int64_t at = WrittenAt(dir + n);
    dated.emplace_back(at, std::move(n));
  }
  std::stable_sort(dated.begin(), dated.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  names.clear();
  for (auto& d : dated) names.push_back(std::move(d.second));
}

}  // namespace

void TVideoLister::Start(const std::string& root, TListOptions options, TRowCallback on_row, TDoneCallback on_done) {
  Cancel();
  running_ = true;
  alive_ = TAlive();
  thread_ = std::thread([this, alive = alive_, dir = root + "Video/", options = std::move(options),
                         on_row = std::move(on_row), on_done = std::move(on_done)]() mutable {
    NameCurrentThread("list");
    TScan scan;
    scan.alive = alive;
    scan.dir = dir;
    scan.options = std::move(options);
    scan.on_row = std::move(on_row);
    // Reading the folder is quick beside probing: the first row still comes after one probe.
    for (const TFolderEntry& e : VideoFolderEntries(dir))
      if (!e.PlainFolder && IsVideoExtension(ExtractFileExt(e.Name))) scan.files.push_back(e.Name);
    SortNames(dir, scan.options.Order, scan.files);
    scan.rows.resize(scan.files.size());
    scan.probed.assign(scan.files.size(), false);
    std::vector<std::thread> helpers;
    const size_t threads = std::min<size_t>(kProbeThreads, scan.files.size());
    for (size_t t = 1; t < threads && !cancelled_; ++t)
      helpers.emplace_back([this, &scan] {
        NameCurrentThread("list probe");
        Probe(scan);
      });
    Probe(scan);
    for (std::thread& h : helpers) h.join();
    if (!cancelled_ && on_done) alive.Post(on_done);
    running_ = false;
  });
}

void ListVideoFolder(const std::string& root, TListOptions options,
                     const std::function<void(std::unique_ptr<TQarvVEVideoInfoRec>)>& on_row) {
  // The rows come through the main thread's queue, which this thread serves meanwhile.
  bool done = false;
  TVideoLister lister;
  lister.Start(root, std::move(options), on_row, [&] { done = true; });
  while (!done) WaitPendingMessages(std::chrono::milliseconds(100));
}

}  // namespace qarv

#include "app/video_library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "avlib/main_thread.h"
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

std::unique_ptr<TQarvVEVideoInfoRec> ProbeVideoFile(TFFDecoder& decoder, const std::string& path) {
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
  if (DecodeThumbnailPicture(decoder, duration / 2)) decoder.CopyToBitmap(rec->VideoImage);
  return rec;
}

bool DecodeThumbnailPicture(TFFDecoder& decoder, int64_t middle) {
  if (decoder.Seek(std::max<int64_t>(middle, 0)) && decoder.Decode(-1)) return true;
  // A failed seek may have left the reader anywhere: read again from the start.
  const std::string name = decoder.FileName();
  return decoder.LoadFile(name) && decoder.Decode(-1);
}

void TVideoLibrary::LoadVideoFolder(const std::string& root) {
  rows_.clear();
  FRootDir = root + "Video/";
  for (const TFolderEntry& e : VideoFolderEntries(FRootDir)) {
    if (e.PlainFolder)
      AddVideoFolder(e.Name);
    else
      AddVideoFile(FRootDir + e.Name);
  }
}

void TVideoLibrary::AddVideoFile(const std::string& path) {
  std::unique_ptr<TQarvVEVideoInfoRec> rec = ProbeVideoFile(decoder_, path);
  if (!rec) return;
  if (after_probe_) after_probe_();
  rows_.push_back(std::move(rec));
}

TVideoLister::~TVideoLister() { Cancel(); }

void TVideoLister::Cancel() {
  cancelled_ = true;
  // The listing thread may be waiting for a main-thread call (a log line); keep running them.
  if (IsMainThread())
    while (running_) WaitPendingMessages(std::chrono::milliseconds(10));
  if (thread_.joinable()) thread_.join();
  cancelled_ = false;
}

void TVideoLister::Start(const std::string& root, TRowCallback on_row, TDoneCallback on_done) {
  Cancel();
  running_ = true;
  thread_ = std::thread([this, dir = root + "Video/", on_row = std::move(on_row), on_done = std::move(on_done)] {
    {
      TFFDecoder decoder;
      for (const TFolderEntry& e : VideoFolderEntries(dir)) {
        if (cancelled_) break;
        if (e.PlainFolder) continue;
        if (std::unique_ptr<TQarvVEVideoInfoRec> rec = ProbeVideoFile(decoder, dir + e.Name)) on_row(std::move(rec));
      }
    }
    if (!cancelled_ && on_done) on_done();
    running_ = false;
  });
}

}  // namespace qarv

#include "app/video_library.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "avlib/utils.h"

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

void TVideoLibrary::LoadVideoFolder(const std::string& root) {
  rows_.clear();
  FRootDir = root + "Video/";
  DIR* dir = ::opendir(FRootDir.c_str());
  if (!dir) return;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // A plain folder is not a video; anything else (files, links, ...) is judged by its name.
    bool plain_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      plain_dir = ::lstat((FRootDir + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (plain_dir)
      AddVideoFolder(name);
    else
      AddVideoFile(FRootDir + name);
  }
  ::closedir(dir);
}

void TVideoLibrary::AddVideoFile(const std::string& path) {
  if (!IsVideoExtension(ExtractFileExt(path))) return;
  // Only regular files are opened: a pipe or a device with a video's name would block the scan.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!decoder_.LoadFile(path)) return;
  auto rec = std::make_unique<TQarvVEVideoInfoRec>();
  rec->VideoName = ExtractFileName(path);
  TVideoStreamInfo info = decoder_.FirstVideoStreamInfo();
  std::string ext = ExtractFileExt(path);
  ext.erase(std::remove(ext.begin(), ext.end(), '.'), ext.end());
  rec->VideoOther = Format("%s  %dx%d  %s", FormatDuration(info.DurationScaled).c_str(), info.Width, info.Height,
                           ext.c_str());
  if (decoder_.Seek(info.DurationScaled / 2) && decoder_.Decode(-1)) decoder_.CopyToBitmap(rec->VideoImage);
  if (after_probe_) after_probe_();
  rows_.push_back(std::move(rec));
}

}  // namespace qarv

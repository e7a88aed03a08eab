// The videos already on the player: one record per readable video in its Video folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "decoder/bitmap.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// One row of the video list.
struct TQarvVEVideoInfoRec {
  std::string VideoName;   // file name without folder
  std::string VideoOther;  // "duration  WxH  EXT"
  TBitmap VideoImage;      // the thumbnail; empty when the middle could not be decoded
};

// The extensions listed, lower case with their dot.
extern const char* const VideoExtensions[12];

// Whether `ext` (with its dot, any letter case) is one of VideoExtensions.
bool IsVideoExtension(const std::string& ext);
// "hh:mm:ss" of a duration in microseconds; hours are not wrapped.
std::string FormatDuration(int64_t us);
// The extension of `path` from its last dot (dot included), or empty.
std::string ExtractFileExt(const std::string& path);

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

}  // namespace qarv

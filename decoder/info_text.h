// Text forms of media facts: times, sizes, frame rates, codec names and tag blocks.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "avlib/ffmpeg.h"

namespace qarv {

// "hh:mm:ss.mmm" (hours not wrapped at 24; a time before zero has one "-" in front), or "N/A" for
// AV_NOPTS_VALUE.
std::string TimeToText(int64_t microseconds);
// Seconds with six decimals, the sign written once: "1.600000", "-0.007000".
std::string SecondsText(int64_t microseconds);
// "%.2f GB" / "MB" / "KB" above each unit, else "%d Byte".
std::string SizeToText(int64_t bytes);
// ", 29.97 fps", ", 25 tbr", ", 90k tbn".
std::string FormatFps(double d, const std::string& postfix);
// Size of the file at `path` in bytes, -1 when there is none.
int64_t FileSizeByName(const std::string& path);
// The codec's short name with its long name in brackets, or a fallback from the codec tag.
std::string CodecDisplayName(const AVCodecParameters* par, bool encoder = false);
// A tag's value (key matched ignoring case), or `def`.
std::string MetadataText(const AVDictionary* tags, const char* key, const std::string& def = "");
// The display name of a tag key (ID3 frame names become their meaning).
std::string TagDisplayName(const std::string& key);
// Appends the "Metadata:" block of `tags` to `lines`.
void DumpMetadata(std::vector<std::string>& lines, const AVDictionary* tags, const std::string& indent);

}  // namespace qarv

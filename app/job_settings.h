// The fixed parts of a conversion for the player: the caps on frame size and rate, the free
// output name, and the progress texts.
#pragma once

#include <cstdint>
#include <string>

namespace qarv {

// "720x480" when the picture is wider than 720 or taller than 480, else "WxH" unchanged.
std::string CapFrameSize(int width, int height);
// "30" above 30 frames per second (or when the rate is not a number), else the rate with one
// decimal ("25.0", "30.0" for 30000/1001).
std::string CapFrameRate(int num, int den);
// `path`'s file name with its extension (from the last dot on) replaced by `ext`.
std::string ChangeFileExt(const std::string& name, const std::string& ext);
// The first path in `folder` (ending in '/') that names no existing entry, compared as the
// player's file system does (either case): the input's name made storable on the player
// (PlayerFileName) with ".mp4", then "(1)", "(1)(2)", ... before the extension. The name may be
// taken by the time it is used: a conversion takes its name exclusively (TOutputFile::Commit).
std::string FreeOutputName(const std::string& folder, const std::string& input_path);

// Progress bar position 0..100; 0 when the total duration is unknown.
int ProgressPosition(int64_t current, int64_t total);
// "进度:42.5%  FPS:87/秒"; without a known total duration the time converted so far and the
// speed: "已转换 00:01:05  FPS:87/秒".
std::string ProgressLabel(int64_t current, int64_t total, int fps);
// Seconds the conversion still needs at the speed measured so far (`elapsed_us` of converting
// reached `current` of `total`); -1 before 3 s of converting (the start tells little of the
// speed) or without a known length.
int64_t RemainingSeconds(int64_t current, int64_t total, int64_t elapsed_us);
// "0:42", "12:05", "1:02:03".
std::string DurationText(int64_t seconds);
// The label once the task has ended.
extern const char* const kProgressDoneLabel;  // "100%"

}  // namespace qarv

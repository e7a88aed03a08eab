// qarv-convert's commands and the exit statuses they end with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qarv::cli {

// Each failure has its own status, so scripts can tell them apart.
enum ExitCode {
  kOk = 0,
  kConversionFailed = 1,
  kUsage = 2,
  kNotMedia = 3,
  kLibraries = 4,
  kOutput = 5,      // the player's folder is missing, read-only or full
  kNoPlayer = 6,
  kUnplugged = 7,   // the player went away during the conversion
  kCancelled = 130  // interrupted (Ctrl-C)
};

// The player's root folder with a trailing '/': `device` when given, else the first player
// found among the mounted drives. Prints why and gives nothing when there is none.
std::optional<std::string> FindPlayer(const std::optional<std::string>& device);

// Converts each file in turn onto the player; one line per file says what became of it. Stops at
// the first unplug; the first non-zero status is the result. Unless `force`, a file whose
// predicted size exceeds the player's free space is refused before it starts.
int Convert(const std::optional<std::string>& device, const std::vector<std::string>& files, bool force);
// Prints the predicted size of FILE's conversion in bytes.
int Estimate(const std::string& file);

}  // namespace qarv::cli

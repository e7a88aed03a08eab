// qarv-convert's commands and the exit statuses they end with.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qarv {
struct TProbedInput;
}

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
  kEject = 8,       // the player could not be ejected, or is not a drive of its own
  kCancelled = 130  // interrupted (Ctrl-C)
};

// The player's root folder with a trailing '/': `device` when given, else the first player
// found among the mounted drives. Prints why and gives nothing when there is none.
std::optional<std::string> FindPlayer(const std::optional<std::string>& device);

// Converts each file in turn onto the player; one line per file says what became of it. Stops at
// the first unplug; the first non-zero status is the result. Unless `force`, a file whose
// predicted size exceeds the player's free space is refused before it starts. With `eject`, the
// player is ejected once every file finished (and refused up front when it is not a drive of its
// own). A non-empty `audio` (--audio) names each file's track, `subtitles` (--subtitles) its
// subtitles or "none"; a file without them is a usage error.
int Convert(const std::optional<std::string>& device, const std::vector<std::string>& files, bool force, bool eject,
            const std::string& audio = "", const std::string& subtitles = "");

// Gives `input` the track `request` names (--audio; empty: the plan's rules choose). False, after
// saying so with the file's tracks on one line, when it has no such track.
bool TakeAudioRequest(TProbedInput& input, const std::string& request);
// The same for the subtitles (--subtitles: a track, or "none").
bool TakeSubtitleRequest(TProbedInput& input, const std::string& request);
// Prints the predicted size of FILE's conversion in bytes; with `json`, it and its parts as a
// JSON document.
int Estimate(const std::string& file, bool json = false);

// The mount point of the player at `root` when it is a drive of its own (`root` is where a file
// system is mounted, and that is not "/"); nothing, after saying so, otherwise.
std::optional<std::string> EjectableMountPoint(const std::string& root);
// Ejects the player mounted at `mount_point` through udisks2 and says how it went on standard
// error: kOk, or kEject.
int EjectAt(const std::string& mount_point);
// Finds the player and ejects it.
int Eject(const std::optional<std::string>& device);

}  // namespace qarv::cli

// The records through which callers describe a task's inputs and outputs. Every field's default
// means "not set".
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace qarv {

constexpr int64_t NOPTS = INT64_MIN;

enum TOptionTargetType { ttIgnore, ttVCD, ttSVCD, ttDVD };
enum TOptionNormType { ntAuto, ntPAL, ntNTSC };
using TOptionNormDefault = TOptionNormType;  // ntPAL or ntNTSC

// Tags of an output file.
struct TStreamInfo {
  double TimeStamp = -1.0;  // days since 1899-12-30, local time; 0: now; negative: not set
  int Year = -1;
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

struct TInputOptions {
  std::string FileName;
  std::string ForceFormat;
  int64_t TimeStart = NOPTS;
  int ProgramID = -1;
  std::string ExtOptions;
  int Tag = 0;
  void* Data = nullptr;
};

struct TOutputOptions {
  std::string FileName;
  std::string FileExt;
  std::string ForceFormat;
  int PacketSize = -1;
  int MuxRate = -1;
  float MuxDelay = -1.0f;
  float MuxPreload = -1.0f;
  std::string AudioCodec;
  std::string AudioPreset;
  bool DisableAudio = false;
  int AudioVolume = -1;
  int AudioChannels = -1;
  int AudioSampleRate = -1;
  int AudioBitrate = -1;
  int AudioBitRateTolerance = -1;
  std::string AudioLanguage;
  int AudioSyncMethod = 0;
  std::string AudioTag;
  std::string VideoCodec;
  std::string VideoPreset;
  bool DisableVideo = false;
  std::string FrameRate;
  std::string FrameSize;
  std::string FrameAspectRatio;
  int GroupPictureSize = -1;
  int VideoBitrate = -1;
  int VideoMaxRate = -1;
  int VideoMinRate = -1;
  int VideoBitRateTolerance = -1;
  int VideoBufSize = -1;
  int VideoSyncMethod = -1;
  std::string VideoTag;
  std::string VideoFilters;
  std::string VideoLanguage;
  std::string SubtitleCodec;
  std::string SubtitlePreset;
  bool DisableSubtitle = false;
  std::string SubtitleLanguage;
  bool InputSync = false;
  bool CopyTimestamp = false;
  int64_t TimeStart = NOPTS;
  int64_t TimeLength = NOPTS;
  TStreamInfo Info;
  TOptionTargetType TargetType = ttIgnore;
  TOptionNormType NormType = ntAuto;
  TOptionNormDefault NormDefault = ntPAL;
  bool AudioHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int VideoHookBitsPixel = 24;
  bool Join = false;
  std::string ExtOptions;
  int Tag = 0;
  void* Data = nullptr;
};

using PInputOptions = TInputOptions*;
using POutputOptions = TOutputOptions*;

void InitInputOptions(TInputOptions& AOptions);
void InitOutputOptions(TOutputOptions& AOptions);

// One line of an extra-options text.
struct TOptionLine {
  std::string Name;
  std::string Value;
  bool operator==(const TOptionLine&) const = default;
};

// Splits an extra-options text into lines: the whole text is trimmed of blanks and control
// characters, every line break (CR LF, CR, LF) and every "<CRLF>" separates lines, and each line
// splits at its first "=" (no "=": the whole line is the name). Empty lines inside are kept.
std::vector<TOptionLine> ParseExtOptions(const std::string& text);
// ASCII lower case (A-Z only).
std::string LowerAscii(std::string s);
// A 64-bit whole number in decimal, or hexadecimal after "$" or "0x", with an optional sign;
// false when the text is not one.
bool TryParseInt64(const std::string& text, int64_t& value);
// Seconds since 1970-01-01 UTC of a local date-time given as days since 1899-12-30, rounded
// half to even, with the time zone's offset on that date.
int64_t DateTimeToUnixUTC(double d);
// The current local date-time in days since 1899-12-30.
double NowAsDateTime();

// The name=value lines one SetOutputFile call keeps: the record's codec, preset, size and filter
// defaults ("def_..." entries) and the matching option lines in their order.
class TCodecDefaults {
public:
  std::string Get(const std::string& name) const;  // empty when there is no entry
  void Set(const std::string& name, const std::string& value);  // empty value removes the entry
  void Append(const std::string& name, const std::string& value);
  // Removes the first entry named `name` and gives its value.
  bool Take(const std::string& name, std::string& value);
  const std::vector<TOptionLine>& Lines() const { return lines_; }

private:
  std::vector<TOptionLine> lines_;
};

}  // namespace qarv

// What the program needs to know of a file before converting it, read once when the file is
// given (dropped or named): the file is closed again at once, and everything after works from
// this value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/audio_plan.h"
#include "app/picture_plan.h"
#include "app/subtitle_plan.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// Why a file cannot be converted at all.
enum class TInputRefusal {
  None,
  Unreadable,  // no regular file there that this user may read
  NotMedia,    // the probe decoder cannot open it
  NoVideo,     // media, but without a picture to convert (an audio file, or pictures of no size)
};

struct TProbedInput {
  std::string Path;
  std::string ForceFormat;  // empty: the libraries guess the container
  std::string Container;    // the container's short name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  TVideoStreamInfo Video;   // the first video stream
  int VideoIndex = -1;      // its stream index
  bool HasAudio = false;
  int AudioSampleRate = -1;  // of the first audio stream
  std::vector<TAudioTrack> AudioTracks;  // every audio stream, in the file's order
  // The track its user asked for (qarv-convert --audio: a language code or a track number);
  // empty: the audio plan's rules choose. It travels with the input, so that the conversion, the
  // size prediction and --probe all plan the same track.
  std::string AudioRequest;
  std::vector<TSubtitleTrack> SubtitleTracks;  // every subtitle stream, in the file's order
  // The subtitles asked for (qarv-convert --subtitles: a language code, a track number or
  // "none"); empty: the subtitle plan's rules choose. It travels with the input as AudioRequest does.
  std::string SubtitleRequest;
  int64_t Duration = -1;    // microseconds; -1 when neither the file nor its video stream says
  // The container's clock may restart (program and transport streams joined from pieces): its
  // stated duration is then no measure of its length.
  bool ClockMayJump = false;
  // Black bars that pictures taken at several points of the file agree on, as stored (before any
  // turn); none when fewer than two pictures could be measured.
  TBorders Bars;
  // Those pictures say they hold two fields, or show woven fields where they say nothing; the
  // stream itself may call itself progressive either way.
  bool FieldsFlagged = false;
  bool Combed = false;
};

struct TProbeResult {
  std::optional<TProbedInput> Input;
  TInputRefusal Refusal = TInputRefusal::None;
  std::string Message;  // why it was refused, naming the file
  explicit operator bool() const { return Input.has_value(); }
};

// Opens `path` with `decoder` (its libraries loaded), reads what a conversion needs and closes it.
TProbeResult ProbeInput(TFFDecoder& decoder, const std::string& path, const std::string& force_format = "");

}  // namespace qarv

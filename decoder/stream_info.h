// What the probe decoder reports about a file and its streams.
#pragma once

#include <cstdint>
#include <string>

#include "avlib/ffmpeg.h"

namespace qarv {

using TAVRational = AVRational;

// File-level facts. Times in microseconds; -1 when unknown.
struct TFileStreamInfo {
  int64_t StartTime = -1;
  int64_t Duration = -1;
  int32_t BitRate = -1;
  int64_t TimeStamp = -1;  // seconds since 1970-01-01 UTC
  int32_t Year = -1;
  int32_t Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

// StartTime and Duration are raw, in the stream's time base (AV_NOPTS_VALUE when unknown); the
// Scaled forms are microseconds, -1 when unknown.
struct TVideoStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int32_t BitRate = -1;
  int32_t Height = -1;
  int32_t Width = -1;
  float AspectRatio = -1.0f;  // display aspect; 0 when the sample aspect is unknown (0/1)
  int32_t PixFmt = -1;
  TAVRational FrameRate{-1, -1};
  // The lowest rate that gives every picture its time (the libraries' r_frame_rate): where the
  // pictures come at a variable rate it is the fastest one, where FrameRate is their average.
  TAVRational RealFrameRate{-1, -1};
  // Clockwise degrees that show the pictures upright (0, 90, 180 or 270), from the stream's
  // display matrix; Width and Height stay the stored size.
  int32_t Rotation = 0;
  // Width : height of one stored pixel (the container's word over the codec's); 0/1 when unknown.
  TAVRational SampleAspect{0, 1};
  // How the pictures are coded and meant to be shown, as the libraries' AVFieldOrder,
  // AVColorSpace, AVColorPrimaries, AVColorTransferCharacteristic and AVColorRange values.
  int32_t FieldOrder = AV_FIELD_UNKNOWN;
  int32_t ColorSpace = AVCOL_SPC_UNSPECIFIED;
  int32_t ColorPrimaries = AVCOL_PRI_UNSPECIFIED;
  int32_t ColorTransfer = AVCOL_TRC_UNSPECIFIED;
  int32_t ColorRange = AVCOL_RANGE_UNSPECIFIED;
};

struct TAudioStreamInfo {
  std::string Language;
  std::string CodecName;
  int64_t StartTime = -1;
  int64_t StartTimeScaled = -1;
  int64_t Duration = -1;
  int64_t DurationScaled = -1;
  int32_t BitRate = -1;
  int32_t Channels = -1;
  int32_t SampleRate = -1;
  int32_t SampleFormat = -1;
};

struct TSubtitleStreamInfo {
  std::string Language;
  std::string CodecName;
};

}  // namespace qarv

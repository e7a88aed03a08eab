// The one conversion the program makes: the dropped (or given) video, capped to what the player
// plays, written into the player's Video folder under a name that overwrites nothing.
#pragma once

#include <string>

#include "app/audio_plan.h"
#include "app/input_probe.h"
#include "app/picture_plan.h"
#include "encoder/encoder.h"

namespace qarv {

// What the job settled on.
struct TConversionJob {
  std::string InputFile;
  std::string OutFile;  // the output path
  std::string OutName;  // the name the finished file is to have on the player (PlayerFileName)
  TInputOptions Input;
  TOutputOptions Output;
  // How the encoder runs it: pictures turned upright (the player reads no display matrix), and
  // every core decoding and scaling (0); the MPEG-4 encoder keeps one thread, as slices would
  // change (and enlarge) the stream.
  bool AutoRotate = true;
  int Threads = 0;
  TPicturePlan Picture;        // how the pictures become the player's (size, bars, colour, rate)
  TAudioPlan Audio;            // which track is heard, and how (channels, downmix, rate)
  TSubtitlePlan Subtitles;     // which subtitles are burned into the pictures
  int Width = 0, Height = 0;   // the output picture's size
  int64_t ExpectedDuration = -1;  // microseconds the output should last; -1 when unknown
  int TaskIndex = -1;
  std::string OutputError;  // why the output was refused; the run then ends at once
};

// The job's records for `input`: the picture plan's filters and rate (at most 720x480 and 30
// pictures a second, 3:2 of square pixels, BT.601), aspect 1.5, quantiser scale 4, mpeg4 video
// and aac audio at 64000 bit/s from the audio plan's track (mono or stereo, a downmix, at most
// 48 kHz), and a free ".mp4" name in `video_dir` (ending in '/').
TConversionJob DeriveJob(const TProbedInput& input, const std::string& video_dir);

// The job's output records for its pictures alone, without the audio track's map and the bitmap
// subtitles' source: the size prediction's samples, which carry neither sound nor subtitles.
TOutputOptions PicturesOnly(const TConversionJob& job);

// Adds the job's task and output to `encoder` (which holds no task) and starts it on one worker
// thread at the highest priority. False with `error` when the task cannot be made (the encoder
// then holds no task); a refused output still starts and ends at once with its message, as
// every other failure of the conversion does.
bool StartConversionJob(TFFEncoder& encoder, TConversionJob& job, std::string& error);

}  // namespace qarv

// The one conversion the program makes: the dropped (or given) video, capped to what the player
// plays, written into the player's Video folder under a name that overwrites nothing.
#pragma once

#include <string>

#include "encoder/encoder.h"

namespace qarv {

// What the job settled on.
struct TConversionJob {
  std::string InputFile;
  std::string OutFile;  // the output path; the window keeps it to tell completion from cancel
  TInputOptions Input;
  TOutputOptions Output;
  int TaskIndex = -1;
  std::string OutputError;  // why the output was refused; the run then ends at once
};

// Fills the job's records from the file the encoder's decoder holds open: capped frame size and
// rate, aspect 1.5, quantiser scale 4, mpeg4 video and aac audio at 64000 bit/s, and a free
// ".mp4" name in `video_dir` (ending in '/').
TConversionJob DeriveJob(TFFDecoder& decoder, const std::string& video_dir);

// Derives the job, adds its task and output, closes the decoder's file and starts the encoder
// with one worker thread at the highest priority. False with `error` when the task cannot be
// made (the encoder then holds no task); a refused output still starts and ends at once with
// its message, as every other failure of the conversion does.
bool StartConversionJob(TFFEncoder& encoder, const std::string& video_dir, TConversionJob& job, std::string& error);

}  // namespace qarv

// How many threads a video decoder gets when the input left it open: the decoder's frame threads
// pay only where decoding is the slow stage of the conversion.
#pragma once

#include <cstdint>

#include "avlib/ffmpeg.h"

namespace qarv {

// What the choice looks at, all known once the outputs are set up.
struct TDecodeLoad {
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;     // decoded picture
  double frame_rate = 0;         // decoded pictures per second; 0: unknown
  int64_t bit_rate = 0;          // the stream's bits per second (or the file's); 0: unknown
  double kept_share = 1;         // pictures encoded per picture decoded (0..1]
  int64_t output_pixels = 0;     // per picture, over every encoder the pictures go to
};

// Decoding time per kept picture against the time the scaler and encoder need for it, in
// nanoseconds (estimates fitted on whole conversions); both 0 for a codec without an estimate.
struct TDecodeEstimate {
  double decode_ns = 0;
  double downstream_ns = 0;
};
TDecodeEstimate EstimateDecodeLoad(const TDecodeLoad& load);

// 1 where one core decodes as fast as the other scales and encodes (the decoder runs on the
// conversion loop then, and frame threads would only add their own cost), else `cores`. An
// estimate missing anything it needs gives `cores`.
int ChooseDecoderThreads(const TDecodeLoad& load, int cores);

}  // namespace qarv

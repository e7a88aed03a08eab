// How many threads a video decoder and the pictures' filter graph get when the input left it
// open: on two cores the decoder's frame threads pay only where decoding is the slow stage of the
// conversion; beyond that the stages share the cores.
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
  double downstream_ns = 0;  // the scaling and encode_ns
  double encode_ns = 0;
};
TDecodeEstimate EstimateDecodeLoad(const TDecodeLoad& load);

// Two cores: 1 where one core decodes as fast as the other scales and encodes (the decoder runs
// on the conversion loop then, and frame threads would only add their own cost), else both. More
// cores: the cores the encoder (one thread: slices would change the stream the player gets) and
// the filter graph leave, up to eight, unless one thread decodes at twice the encoder's pace. An
// estimate missing anything it needs counts as a costly decoder.
int ChooseDecoderThreads(const TDecodeLoad& load, int cores);

// Slice threads for the pictures' filter graph: one on two cores, where the decoder and the
// encoder keep both busy; beyond, two in five of the cores, up to six.
int ChooseFilterThreads(int cores);

}  // namespace qarv

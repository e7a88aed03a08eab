#include "engine/decoder_threads.h"

#include <algorithm>

namespace qarv {

namespace {

// Decoding cost per pixel of a picture coded with no bits, in ns, and what every coded bit per
// pixel adds (entropy decoding, residuals). Fitted on one core of the benchmark machine from
// H.264 (libx264 veryfast), 10-bit HEVC (libx265 ultrafast) and VP9 (libvpx realtime) clips from
// 0.002 to 0.28 bits per pixel, flat test patterns and grainy ones at camera bit rates; codecs not
// measured get no estimate.
struct TCodecCost {
  AVCodecID codec;
  double ns_per_pixel;
};
constexpr TCodecCost kCodecCosts[] = {
    {AV_CODEC_ID_H264, 0.6},
    {AV_CODEC_ID_HEVC, 2.0},
    {AV_CODEC_ID_VP9, 1.1},
};
constexpr double kNsPerBit = 17;

// The scaler reads every decoded pixel; the MPEG-4 encoder at a fixed quantiser codes every
// output pixel. Other encoders cost more, which only makes decoding weigh less.
constexpr double kScaleNsPerInputPixel = 0.6;
constexpr double kEncodeNsPerOutputPixel = 3.7;

// Frame threads cost about half of the decoding work again (copies, waits between the threads):
// with two cores they win once decoding takes twice what the rest of the job does.
constexpr double kThreadsPayAbove = 2.0;

}  // namespace

TDecodeEstimate EstimateDecodeLoad(const TDecodeLoad& load) {
  const TCodecCost* cost = nullptr;
  for (const TCodecCost& c : kCodecCosts)
    if (c.codec == load.codec) cost = &c;
  if (!cost || load.width <= 0 || load.height <= 0 || !(load.frame_rate > 0) || load.bit_rate <= 0 ||
      !(load.kept_share > 0) || load.output_pixels <= 0)
    return {};
  const double pixels = static_cast<double>(load.width) * load.height;
  const double bits_per_pixel = static_cast<double>(load.bit_rate) / (pixels * load.frame_rate);
  const double kept = load.kept_share > 1 ? 1 : load.kept_share;
  TDecodeEstimate e;
  e.decode_ns = pixels * (cost->ns_per_pixel + kNsPerBit * bits_per_pixel) / kept;
  e.encode_ns = static_cast<double>(load.output_pixels) * kEncodeNsPerOutputPixel;
  e.downstream_ns = pixels * kScaleNsPerInputPixel + e.encode_ns;
  return e;
}

// Measured on 15 cores, whole processes, 1080p30 H.264, 1080p60 H.264, 2160p HEVC 10-bit and
// 720p60 VP9 to the player's picture: with one filter thread the graph (scaling from the source's
// size, the colour matrix, the bars) was the slow stage, taking 1.9 to 2.5 times the time it took
// with four; 4K pictures took 0.86 of the time with six threads as with four, 1080p ones the same;
// past eight frame threads a 4K decoder only held more pictures (820 MB against 545).
constexpr int kMaxFilterThreads = 6, kMaxDecoderThreads = 8;

int ChooseFilterThreads(int cores) { return cores <= 2 ? 1 : std::clamp(cores * 2 / 5, 1, kMaxFilterThreads); }

int ChooseDecoderThreads(const TDecodeLoad& load, int cores) {
  if (cores <= 1) return 1;
  const TDecodeEstimate e = EstimateDecodeLoad(load);
  const bool known = e.decode_ns > 0 && e.downstream_ns > 0;
  if (cores == 2) return !known || e.decode_ns > kThreadsPayAbove * e.downstream_ns ? 2 : 1;
  if (known && e.decode_ns * 2 <= e.encode_ns) return 1;
  return std::clamp(cores - ChooseFilterThreads(cores) - 1, 2, kMaxDecoderThreads);
}

}  // namespace qarv

// Shared by the conversion tests: an engine set up as the application's job sets it up, and
// reading a converted file back (stream facts, decoding every packet, pictures at a time).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "avlib/ffmpeg.h"
#include "engine/ffmpeg.h"
#include "tests/engine/engine_test_support.h"

namespace qarv::testing_support {

// The application's own job for `input` (DeriveJob from the input's probe), its records applied
// to `e` as the encoder component applies them. An input without pictures takes the job's audio
// settings only. Opens `input` and creates `output`; false with the engine's LastErrMsg otherwise.
bool ConfigureJob(TCustomFFmpeg& e, const std::string& input, const std::string& output);

struct TStreamFacts {
  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  AVCodecID codec = AV_CODEC_ID_NONE;
  int width = 0, height = 0;
  AVRational sar{0, 1};
  AVRational rate{0, 1};   // average frame rate
  int64_t bit_rate = 0;
  int sample_rate = 0;
  int channels = 0;
  double start = 0;        // seconds
  double duration = 0;     // seconds
  int packets = 0;
  int frames = 0;          // decoded
  std::vector<int64_t> pts;  // of the decoded frames, in microseconds
};

struct TFileFacts {
  bool opened = false;
  std::string format;
  std::vector<TStreamFacts> streams;
  int decode_errors = 0;   // failed sends and receives
  const TStreamFacts* First(AVMediaType type) const;
};

// Opens `path`, reads every packet and decodes every audio and video stream.
TFileFacts ReadBack(const std::string& path);

// The first picture of the first video stream shown at or after `seconds`, as BGR24 rows of
// width x height (scaled to that size); its time in `shown`.
bool PictureAt(const std::string& path, double seconds, int width, int height, std::vector<uint8_t>& bgr,
               double* shown = nullptr);

// Peak signal-to-noise ratio of two pictures of the same size, in dB.
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// The decoded samples of the first audio stream as 16-bit interleaved values.
std::vector<int16_t> DecodeAudioS16(const std::string& path, int* channels = nullptr, int* sample_rate = nullptr);

// Called with a decoder before it opens (which has one thread unless this changes it).
using TBeforeOpen = std::function<void(AVCodecContext*, const AVCodec*)>;

// Decodes the first stream of `type` in `path` (the decoder's delayed frames too), handing every
// frame to `take` until it returns false; `opened` first sees the stream and its decoder. False
// when there is no such stream to decode.
bool DecodeFirstStream(const std::string& path, AVMediaType type,
                       const std::function<void(const AVStream*, const AVCodecContext*)>& opened,
                       const std::function<bool(const AVFrame*)>& take, const TBeforeOpen& before_open = nullptr);

// The frame numbers shown by the pictures of the first video stream, in order (-1 when a
// picture's band cannot be read).
std::vector<int> ShownFrameNumbers(const std::string& path);
// The same with each picture's time in seconds.
std::vector<std::pair<double, int>> ShownFrames(const std::string& path);

}  // namespace qarv::testing_support

// The decoder's and the filter graph's thread counts chosen from the input and the cores: on two
// cores one decoding thread where decoding is no slower than scaling and encoding, both where it
// is the slow stage or cannot be estimated; on more, the stages share the cores.
#include <gtest/gtest.h>

#include "engine/decoder_threads.h"

using namespace qarv;

namespace {

constexpr int64_t kPlayerPicture = 720 * 480;

TDecodeLoad Load(AVCodecID codec, int width, int height, double rate, int64_t bit_rate, double kept) {
  TDecodeLoad l;
  l.codec = codec;
  l.width = width;
  l.height = height;
  l.frame_rate = rate;
  l.bit_rate = bit_rate;
  l.kept_share = kept;
  l.output_pixels = kPlayerPicture;
  return l;
}

}  // namespace

TEST(DecoderThreadsTest, TheBenchmarkedInputsGetTheFasterChoice) {
  // Inputs measured as whole conversions to the player's 720x480 at 30 pictures a second on two
  // cores: the time with one decoding thread over the time with two frame threads.
  const struct {
    const char* input;
    TDecodeLoad load;
    int threads;
  } cases[] = {
      {"1080p30 H.264 test pattern, 0.29 Mbit/s (one thread 1.00 of the threads' time, less memory)",
       Load(AV_CODEC_ID_H264, 1920, 1080, 30, 290'000, 1), 1},
      {"1080p60 H.264 test pattern, 0.73 Mbit/s (one thread 0.93)",
       Load(AV_CODEC_ID_H264, 1920, 1080, 60, 730'000, 0.5), 1},
      {"720p60 VP9 test pattern, 1.7 Mbit/s (one thread 0.91)",
       Load(AV_CODEC_ID_VP9, 1280, 720, 60, 1'700'000, 0.5), 1},
      {"2160p30 HEVC 10-bit test pattern, 0.53 Mbit/s (one thread 1.08)",
       Load(AV_CODEC_ID_HEVC, 3840, 2160, 30, 530'000, 1), 2},
      {"1080p30 H.264 with grain, 17 Mbit/s (one thread 1.38)",
       Load(AV_CODEC_ID_H264, 1920, 1080, 30, 17'000'000, 1), 2},
      {"1080p60 H.264 with grain, 25 Mbit/s (one thread 1.28)",
       Load(AV_CODEC_ID_H264, 1920, 1080, 60, 25'000'000, 0.5), 2},
      {"2160p30 HEVC 10-bit with grain, 41 Mbit/s (one thread 1.43)",
       Load(AV_CODEC_ID_HEVC, 3840, 2160, 30, 41'000'000, 1), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ChooseDecoderThreads(c.load, 2), c.threads);
    const TDecodeEstimate e = EstimateDecodeLoad(c.load);
    EXPECT_GT(e.decode_ns, 0);
    EXPECT_GT(e.downstream_ns, 0);
  }
}

TEST(DecoderThreadsTest, WhatCannotBeEstimatedCountsAsCostly) {
  const TDecodeLoad cheap = Load(AV_CODEC_ID_H264, 1920, 1080, 60, 730'000, 0.5);
  ASSERT_EQ(ChooseDecoderThreads(cheap, 2), 1);
  const struct {
    const char* what;
    void (*change)(TDecodeLoad&);
  } cases[] = {
      {"a codec never measured", [](TDecodeLoad& l) { l.codec = AV_CODEC_ID_MPEG2VIDEO; }},
      {"no bit rate", [](TDecodeLoad& l) { l.bit_rate = 0; }},
      {"no frame rate", [](TDecodeLoad& l) { l.frame_rate = 0; }},
      {"no size", [](TDecodeLoad& l) { l.width = 0; }},
      {"no picture encoder", [](TDecodeLoad& l) { l.output_pixels = 0; }},
      {"nothing kept", [](TDecodeLoad& l) { l.kept_share = 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TDecodeLoad load = cheap;
    c.change(load);
    EXPECT_EQ(ChooseDecoderThreads(load, 2), 2);
    EXPECT_EQ(ChooseDecoderThreads(load, 4), 2);
    EXPECT_EQ(ChooseDecoderThreads(load, 15), 8);
  }
}

TEST(DecoderThreadsTest, TheChoiceFollowsTheCoresAndWhatIsKept) {
  const TDecodeLoad costly = Load(AV_CODEC_ID_H264, 1920, 1080, 30, 17'000'000, 1);
  const TDecodeLoad cheap = Load(AV_CODEC_ID_H264, 1920, 1080, 60, 730'000, 0.5);
  // A small picture one thread decodes at many times the encoder's pace.
  const TDecodeLoad tiny = Load(AV_CODEC_ID_H264, 640, 360, 30, 500'000, 1);
  const struct {
    int cores;
    int costly, cheap, tiny, filter;
  } cases[] = {
      // Two cores: the decoder and the encoder keep both busy.
      {1, 1, 1, 1, 1},
      {2, 2, 1, 1, 1},
      // Beyond: the filter graph's share of the cores, the encoder's one thread, the decoder the
      // rest, within the bounds where more threads only held more pictures.
      {4, 2, 2, 1, 1},
      {8, 4, 4, 1, 3},
      {15, 8, 8, 1, 6},
      {64, 8, 8, 1, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cores);
    EXPECT_EQ(ChooseDecoderThreads(costly, c.cores), c.costly);
    EXPECT_EQ(ChooseDecoderThreads(cheap, c.cores), c.cheap);
    EXPECT_EQ(ChooseDecoderThreads(tiny, c.cores), c.tiny);
    EXPECT_EQ(ChooseFilterThreads(c.cores), c.filter);
  }
  // Decoding a picture in four for every one kept makes even the cheap input decoder-bound;
  // a share above one (more pictures out than in) counts as every picture kept.
  TDecodeLoad dropping = cheap;
  dropping.kept_share = 0.125;
  EXPECT_EQ(ChooseDecoderThreads(dropping, 2), 2);
  TDecodeLoad repeating = cheap;
  repeating.kept_share = 2;
  EXPECT_DOUBLE_EQ(EstimateDecodeLoad(repeating).decode_ns, EstimateDecodeLoad(cheap).decode_ns / 2);
}

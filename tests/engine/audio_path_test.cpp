// The audio path: rate, channel and sample-format conversion, keeping in step with the input
// clock (silence and drops), volume, encoder frame sizes, the audio hook, and subtitles.
#include <cmath>
#include <fstream>

#include "avlib/entry_points.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/sound_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace {

class AudioPathTest : public EngineTest {
protected:

  // Converts with the options given before the input (`in_options`) and before the output.
  void Convert(const std::string& input, const std::string& output, const TOptions& in_options,
               const TOptions& options, std::unique_ptr<TCustomFFmpeg>* keep = nullptr) {
    auto e = NewEngine();
    for (const auto& [name, value] : in_options) e->ParseOption(name, value);
    ASSERT_TRUE(e->OpenInputFile(input)) << e->LastErrMsg;
    for (const auto& [name, value] : options) e->ParseOption(name, value);
    ASSERT_GE(e->OpenOutputFile(output, false), 1) << e->LastErrMsg;
    if (keep) {
      *keep = std::move(e);
      return;
    }
    e->StartConvert(false);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_TRUE(e->Finished);
  }
  std::string Tone(const std::string& name, int rate, int channels, const std::string& codec, const std::string& fmt,
                   double duration = 1.0) {
    TClipSpec spec;
    spec.audio_codec = codec;
    spec.sample_rate = rate;
    spec.channels = channels;
    spec.sample_format = fmt;
    spec.duration = duration;
    return MakeClip(name, spec);
  }
};

// Swings from clearly negative to clearly positive and back, per second of the first channel:
// twice the tone's frequency whatever the rate and level, and deaf to coding noise.
double Crossings(const std::vector<int16_t>& s, int channels, int rate) {
  int n = 0, side = 0;
  for (size_t i = 0; i < s.size(); i += channels) {
    const int now = s[i] > 2000 ? 1 : s[i] < -2000 ? -1 : side;
    if (side && now != side) ++n;
    side = now;
  }
  return n / (static_cast<double>(s.size() / channels) / rate);
}

double Rms(const std::vector<int16_t>& s, size_t from, size_t to) {
  double sum = 0;
  for (size_t i = from; i < to && i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0;
}

}  // namespace

TEST_F(AudioPathTest, RateChannelsAndSampleFormatAreConverted) {
  const struct {
    const char* name;
    int rate, channels;
    const char* in_codec;
    const char* in_fmt;
    TOptions options;
    const char* out_name;
    int out_rate, out_channels;
  } cases[] = {
      {"48000 to 44100", 48000, 2, "pcm_s16le", "s16", {{"acodec", "pcm_s16le"}, {"ar", "44100"}}, "rate.wav", 44100, 2},
      {"stereo to mono", 44100, 2, "pcm_s16le", "s16", {{"acodec", "pcm_s16le"}, {"ac", "1"}}, "mono.wav", 44100, 1},
      {"s16 to float", 44100, 2, "pcm_s16le", "s16", {{"acodec", "pcm_f32le"}}, "float.wav", 44100, 2},
      {"float to s16", 44100, 2, "pcm_f32le", "flt", {{"acodec", "pcm_s16le"}}, "s16.wav", 44100, 2},
      {"s16 to aac", 22050, 1, "pcm_s16le", "s16", {{"acodec", "aac"}}, "aac.mp4", 22050, 1},
      {"mono to stereo mp2", 32000, 1, "pcm_s16le", "s16", {{"acodec", "mp2"}, {"ac", "2"}}, "mp2.mkv", 32000, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string input = Tone(std::string("tone_") + c.out_name + ".wav", c.rate, c.channels, c.in_codec, c.in_fmt);
    const std::string output = Out(c.out_name);
    Convert(input, output, {}, c.options);
    int channels = 0, rate = 0;
    const std::vector<int16_t> s = DecodeAudioS16(output, &channels, &rate);
    EXPECT_EQ(rate, c.out_rate);
    EXPECT_EQ(channels, c.out_channels);
    ASSERT_GT(channels, 0);
    EXPECT_NEAR(static_cast<double>(s.size() / channels) / rate, 1.0, 0.06);
    EXPECT_NEAR(Crossings(s, channels, rate), 2 * kToneFrequency, 20);
    EXPECT_EQ(ReadBack(output).decode_errors, 0);
  }
}

// A damaged header's absurd sample rate ends the conversion with a message at once, before a
// resampler with a gigabyte filter is made.
TEST_F(AudioPathTest, AnAbsurdInputRateIsRefused) {
  const std::string input = Out("absurd.wav");
  WriteHandMadeWav(input, 2147483647, 1, 8192);

  auto e = Engine(input, Out("absurd.mp4"), {{"acodec", "aac"}});
  e->StartConvert(false);
  EXPECT_FALSE(e->Finished);
  EXPECT_TRUE(e->FatalException);
  EXPECT_EQ(e->FatalMessage.rfind("Can not resample 1 channels @ 2147483647 Hz to 1 channels @ ", 0), 0u)
      << e->FatalMessage;
}

// An input whose audio starts late gets silence in front with audio sync on; one that starts
// early loses its first samples. Without it the samples are kept and only their time moves.
TEST_F(AudioPathTest, AudioSyncFillsGapsAndDropsEarlySamples) {
  const std::string input = Tone("sync.wav", 44100, 1, "pcm_s16le", "s16");
  const struct {
    const char* offset;
    const char* async;
    double duration;  // seconds of samples written
    bool silent_start;
  } cases[] = {{"0.5", "1", 1.5, true}, {"-0.5", "1", 0.5, false}, {"0.5", "0", 1.0, false}, {"-0.5", "0", 1.0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.offset) + " async " + c.async);
    const std::string output = Out("synced.wav");
    Convert(input, output, {{"itsoffset", c.offset}}, {{"acodec", "pcm_s16le"}, {"async", c.async}});
    const std::vector<int16_t> s = DecodeAudioS16(output);
    EXPECT_NEAR(static_cast<double>(s.size()) / 44100, c.duration, 0.03);
    const double head = Rms(s, 0, 44100 / 4), tail = Rms(s, s.size() - 44100 / 4, s.size());
    EXPECT_GT(tail, 5000);
    if (c.silent_start) {
      EXPECT_LT(head, 10);
    } else {
      EXPECT_GT(head, 5000);
    }
  }
}

// Time stamps that run 1% fast against the samples: a small drift, which stretching follows by
// at most the allowed samples per second, and which nothing follows without audio sync.
TEST_F(AudioPathTest, ASmallDriftIsCompensatedByStretching) {
  const std::string input = Tone("drift.wav", 44100, 1, "pcm_s16le", "s16", 2.0);
  const size_t in_samples = DecodeAudioS16(input).size();
  for (const char* async : {"0", "100"}) {
    SCOPED_TRACE(async);
    const std::string output = Out("stretched.wav");
    Convert(input, output, {{"itsscale", "0:1.01"}}, {{"acodec", "pcm_s16le"}, {"async", async}});
    const std::vector<int16_t> s = DecodeAudioS16(output);
    if (std::string(async) == "0") {
      EXPECT_EQ(s.size(), in_samples);
    } else {
      // The clock gains 441 samples a second; stretching adds up to 100 a second after the first
      // 50 of drift.
      EXPECT_GT(s.size(), in_samples + 50);
      EXPECT_LE(s.size(), in_samples + 2 * 100 + 50);
      EXPECT_NEAR(Crossings(s, 1, 44100), 2 * kToneFrequency, 20);
    }
  }
}

TEST_F(AudioPathTest, VolumeScalesAndClipsSamples) {
  const std::string input = Tone("loud.wav", 44100, 1, "pcm_s16le", "s16", 0.2);
  const std::vector<int16_t> original = DecodeAudioS16(input);
  ASSERT_FALSE(original.empty());
  for (int volume : {256, 512, 128}) {
    SCOPED_TRACE(volume);
    const std::string output = Out("volume.wav");
    Convert(input, output, {}, {{"acodec", "pcm_s16le"}, {"vol", std::to_string(volume)}});
    const std::vector<int16_t> s = DecodeAudioS16(output);
    ASSERT_EQ(s.size(), original.size());
    int clipped = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      const double want = std::clamp(original[i] * volume / 256.0, -32768.0, 32767.0);
      ASSERT_NEAR(s[i], want, 1.0) << i;
      clipped += s[i] == 32767 || s[i] == -32768;
    }
    // The tone peaks at half scale: only doubling reaches the limits.
    EXPECT_EQ(clipped > 0, volume == 512);
  }
}

// The resampler takes its own settings from the generic options: the levels of a 5.1 mix folded
// into stereo PCM, read off one tone per channel (float throughout, so nothing is normalised
// unless asked for).
TEST_F(AudioPathTest, ResamplerSettingsShapeADownmix) {
  // WAV's order for six channels: FL FR FC LFE BL BR.
  const double tones[6] = {440, 554, 659, 50, 784, 880};
  TSound source;
  source.rate = 48000;
  source.channels.assign(6, std::vector<float>(48000));
  for (int c = 0; c < 6; ++c)
    for (int i = 0; i < 48000; ++i) source.channels[c][i] = static_cast<float>(0.25 * std::sin(2 * M_PI * tones[c] * i / 48000));
  const std::string input = Out("tones51.wav");
  ASSERT_TRUE(WriteFloatWav(input, source));
  const struct {
    const char* name;
    TOptions options;
    double front, centre, surround;  // each one's gain into its side(s)
  } cases[] = {
      {"the library's levels", {}, 1, M_SQRT1_2, M_SQRT1_2},
      {"no centre", {{"clev", "0"}}, 1, 0, M_SQRT1_2},
      {"centre at full level, surrounds halved", {{"clev", "1"}, {"slev", "0.5"}}, 1, 1, 0.5},
      {"kept within half scale", {{"rematrix_maxval", "0.5"}}, 0.5 / (1 + M_SQRT2), 0.5 * M_SQRT1_2 / (1 + M_SQRT2),
       0.5 * M_SQRT1_2 / (1 + M_SQRT2)},
      // The output's layout is the encoder's, whatever an option says.
      {"a layout option", {{"ochl", "5.1"}}, 1, M_SQRT1_2, M_SQRT1_2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = Out("downmix.wav");
    TOptions options = {{"acodec", "pcm_f32le"}, {"ac", "2"}};
    options.insert(options.end(), c.options.begin(), c.options.end());
    Convert(input, output, {}, options);
    const TSound out = DecodeSound(output);
    ASSERT_EQ(out.channels.size(), 2u);
    ASSERT_EQ(out.rate, 48000);
    const auto& left = out.channels[0];
    const auto& right = out.channels[1];
    auto level = [&](const std::vector<float>& side, int channel) { return ToneAmplitude(side, tones[channel], 48000); };
    EXPECT_NEAR(level(left, 0), 0.25 * c.front, 0.002);
    EXPECT_NEAR(level(right, 1), 0.25 * c.front, 0.002);
    EXPECT_NEAR(level(left, 2), 0.25 * c.centre, 0.002);
    EXPECT_NEAR(level(right, 2), 0.25 * c.centre, 0.002);
    EXPECT_NEAR(level(left, 4), 0.25 * c.surround, 0.002);
    EXPECT_NEAR(level(right, 5), 0.25 * c.surround, 0.002);
    // Each side keeps to its own; the LFE is left out.
    for (const auto& [side, other] : {std::pair{&left, 1}, std::pair{&right, 0}, std::pair{&left, 5}, std::pair{&right, 4}})
      EXPECT_LT(level(*side, other), 0.001) << other;
    EXPECT_LT(level(left, 3), 0.001);
    EXPECT_LT(level(right, 3), 0.001);
  }
}

TEST_F(AudioPathTest, EncoderFramesAreFilledFromTheFifo) {
  // 1000-sample blocks of a PCM input into encoders of 1152-sample frames (mp2, no short last
  // frame), 1024-sample frames with a short last one (aac), and sample by sample (PCM).
  const std::string input = Tone("blocks.wav", 44100, 2, "pcm_s16le", "s16", 0.5);
  const TFileFacts in = ReadBack(input);
  ASSERT_FALSE(in.streams.empty());
  const int in_samples = static_cast<int>(DecodeAudioS16(input).size() / 2);
  {
    // Whole frames only: the last one is filled up with silence.
    const std::string output = Out("frames.mp2");
    Convert(input, output, {}, {{"acodec", "mp2"}});
    const TFileFacts out = ReadBack(output);
    ASSERT_FALSE(out.streams.empty());
    EXPECT_EQ(out.streams[0].packets, (in_samples + 1151) / 1152);
    EXPECT_EQ(static_cast<int>(DecodeAudioS16(output).size() / 2), (in_samples + 1151) / 1152 * 1152);
  }
  {
    // Every block becomes a packet at once.
    const std::string output = Out("frames.wav");
    Convert(input, output, {}, {{"acodec", "pcm_s16le"}});
    const TFileFacts out = ReadBack(output);
    ASSERT_FALSE(out.streams.empty());
    EXPECT_EQ(out.streams[0].packets, in.streams[0].packets);
    EXPECT_EQ(static_cast<int>(DecodeAudioS16(output).size() / 2), in_samples);
  }
  {
    // A short last frame: the stream lasts exactly as long as the input.
    const std::string output = Out("frames.m4a");
    Convert(input, output, {}, {{"acodec", "aac"}});
    const TFileFacts out = ReadBack(output);
    ASSERT_FALSE(out.streams.empty());
    EXPECT_NEAR(out.streams[0].duration, static_cast<double>(in_samples) / 44100, 0.002);
  }
}

// A filter that holds samples back until it has a whole chunk (1024 here) gives up the short
// last one, filled with silence, when the stream ends; a filter chain after it gets it too.
TEST_F(AudioPathTest, WhatABitstreamFilterHoldsIsWrittenAtTheEnd) {
  const std::string input = Tone("held.wav", 44100, 2, "pcm_s16le", "s16", 0.5);
  const int in_samples = static_cast<int>(DecodeAudioS16(input).size() / 2);
  ASSERT_NE(in_samples % 1024, 0);
  for (const std::vector<const char*>& chain : {std::vector<const char*>{"pcm_rechunk"},
                                                 std::vector<const char*>{"null", "pcm_rechunk", "null"}}) {
    SCOPED_TRACE(chain.size());
    const std::string output = Out("held" + std::to_string(chain.size()) + ".mkv");
    TOptions options = {{"acodec", "pcm_s16le"}};
    for (const char* f : chain) options.push_back({"absf", f});
    Convert(input, output, {}, options);
    const TFileFacts out = ReadBack(output);
    ASSERT_FALSE(out.streams.empty());
    EXPECT_EQ(out.streams[0].packets, (in_samples + 1023) / 1024);
    EXPECT_EQ(static_cast<int>(DecodeAudioS16(output).size() / 2), (in_samples + 1023) / 1024 * 1024);
  }
}

TEST_F(AudioPathTest, TheAudioHookGetsInterleavedSamplesWithTheirTime) {
  // AAC decodes to planar floats; the hook sees them interleaved.
  TClipSpec spec;
  spec.audio_codec = "aac";
  spec.duration = 0.5;
  const std::string input = MakeClip("hook.m4a", spec);
  std::unique_ptr<TCustomFFmpeg> e;
  Convert(input, Out("hooked.wav"), {}, {{"acodec", "pcm_s16le"}}, &e);
  int64_t bytes = 0, last_pts = -1;
  bool ordered = true, right_shape = true;
  double peak = 0;
  e->OnAudioHook = [&](TCustomFFmpeg*, int64_t pts, const uint8_t* data, int size, int rate, int channels, int fmt) {
    right_shape = right_shape && rate == 44100 && channels == 2 && fmt == AV_SAMPLE_FMT_FLT;
    ordered = ordered && pts > last_pts;
    last_pts = pts;
    bytes += size;
    const float* f = reinterpret_cast<const float*>(data);
    for (int i = 0; i < size / 4; ++i) peak = std::max(peak, static_cast<double>(std::fabs(f[i])));
  };
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_TRUE(right_shape);
  EXPECT_TRUE(ordered);
  EXPECT_NEAR(static_cast<double>(bytes) / (44100 * 2 * 4), 0.5, 0.03);
  EXPECT_NEAR(peak, kToneLevel, 0.05);
}

TEST_F(AudioPathTest, TextSubtitlesAreRetimedAndEncoded) {
  const std::string input = (dir_ / "cues.srt").string();
  std::ofstream(input) << "1\n00:00:00,500 --> 00:00:01,000\nHello\n\n2\n00:00:01,500 --> 00:00:02,250\nWorld\n\n";
  const std::string output = Out("cues.mkv");
  Convert(input, output, {}, {{"scodec", "srt"}});
  AVFormatContext* ic = nullptr;
  ASSERT_GE(FF.avformat_open_input(&ic, output.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(ic->nb_streams, 1u);
  EXPECT_EQ(ic->streams[0]->codecpar->codec_id, AV_CODEC_ID_SUBRIP);
  std::vector<std::pair<int64_t, int64_t>> cues;  // start, duration in ms
  AVPacket* pkt = FF.av_packet_alloc();
  while (FF.av_read_frame(ic, pkt) >= 0) {
    const AVRational ms{1, 1000};
    cues.emplace_back(FF.av_rescale_q(pkt->pts, ic->streams[0]->time_base, ms),
                      FF.av_rescale_q(pkt->duration, ic->streams[0]->time_base, ms));
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
  FF.avformat_close_input(&ic);
  EXPECT_EQ(cues, (std::vector<std::pair<int64_t, int64_t>>{{500, 500}, {1500, 750}}));
}

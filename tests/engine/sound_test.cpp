// What the player's two speakers get, measured as a meter would: the job converts sources made by
// the ffmpeg program (a tone per channel, full-scale tones and noise in every channel, pink
// noise; mono, stereo, 5.1 and 7.1; up to 96 kHz) and the sound it wrote is decoded as floating
// point, so that nothing above full scale is hidden by the decoding.
#include <algorithm>
#include <cstdlib>
#include <functional>

#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"
#include "tests/engine/sound_support.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
using namespace qarv::testing_support;

namespace {

class SoundTest : public EngineTest {
protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "the ffmpeg program is not installed: it makes these sources";
  }

  // A 2-second clip of small pictures with the sound the filter graph `audio` makes in its
  // output "[a]" (32-bit float PCM in Matroska: the channels take the usual layout for their count);
  // its path.
  std::string Make(const std::string& name, const std::string& audio) {
    const std::string out = Out(name + ".mkv");
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x120:r=10:d=2 "
                            "-filter_complex \"" + audio + "\" -map 0:v -map \"[a]\" -c:v mpeg4 -c:a pcm_f32le -t 2 '" +
                            out + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }

  // The job's conversion of `input`, its sound decoded.
  TSound Convert(const std::string& input) {
    const std::string output = input + ".player.mp4";
    auto e = NewEngine();
    EXPECT_TRUE(ConfigureJob(*e, input, output)) << e->LastErrMsg;
    e->StartConvert(false);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_TRUE(e->Finished);
    return DecodeSound(output);
  }
};

// The channels of `layout` (one of these), in order.
std::vector<std::string> Channels(const std::string& layout) {
  if (layout == "mono") return {"FC"};
  if (layout == "stereo") return {"FL", "FR"};
  if (layout == "5.1") return {"FL", "FR", "FC", "LFE", "BL", "BR"};
  return {"FL", "FR", "FC", "LFE", "BL", "BR", "SL", "SR"};  // 7.1
}

// One mono source per channel of `layout`, each made by `source(i)` and put in its place by name
// (join would otherwise give the first mono input, a centre, the centre).
std::string Join(const std::string& layout, const std::function<std::string(size_t)>& source) {
  const std::vector<std::string> names = Channels(layout);
  std::string graph, pads, map;
  for (size_t i = 0; i < names.size(); ++i) {
    graph += source(i) + "[c" + std::to_string(i) + "];";
    pads += "[c" + std::to_string(i) + "]";
    map += (i ? "|" : "") + std::to_string(i) + ".0-" + names[i];
  }
  return graph + pads + "join=inputs=" + std::to_string(names.size()) + ":channel_layout=" + layout + ":map=" + map +
         "[a]";
}

// A sine of `hz[i]` in channel i, full-scale unless `peak` (the sine source's own peak is 1/8).
std::string Tones(const std::vector<int>& hz, const std::string& layout, int rate = 48000, double peak = 1) {
  return Join(layout, [&](size_t i) {
    return "sine=f=" + std::to_string(hz[i]) + ":r=" + std::to_string(rate) + ":d=2,volume=" + std::to_string(8 * peak);
  });
}

// Tones at -20 dBFS: a fold of them (1 + 2 x 0.707 of that, -12.3 dBFS) stays under the limiter.
constexpr double kQuiet = 0.1;

// Noise of `color` at full amplitude, different in each channel of 5.1.
std::string Noise51(const char* color) {
  return Join("5.1", [&](size_t i) {
    return std::string("anoisesrc=c=") + color + ":r=48000:a=1:d=2:s=" + std::to_string(i + 1);
  });
}

const std::vector<int> kTones51 = {440, 554, 659, 60, 784, 880};  // FL FR FC LFE BL BR

}  // namespace

// A surround mix on two speakers: the centre (dialogue) in both at -3 dB against the fronts, each
// surround folded into its side at -3 dB, the LFE left out; and however loud every channel is,
// the decoded output stays at or below -1 dBFS, so that no sample clips.
TEST_F(SoundTest, SurroundBecomesStereoWithTheCentreInBothAndNothingClipped) {
  const struct {
    const char* name;
    std::string graph;
  } loud[] = {
      {"5.1, a full-scale tone in each channel", Tones(kTones51, "5.1")},
      {"5.1, full-scale white noise in each channel", Noise51("white")},
      {"7.1, a full-scale tone in each channel", Tones({440, 554, 659, 60, 784, 880, 988, 1175}, "7.1")},
  };
  for (const auto& c : loud) {
    SCOPED_TRACE(c.name);
    const TSound out = Convert(Make("loud", c.graph));
    ASSERT_EQ(out.channels.size(), 2u);
    EXPECT_EQ(out.rate, 48000);
    for (const auto& side : out.channels) {
      EXPECT_LE(PeakDb(side), -1.0);
      // Not silenced either: the mix is scaled, not lost.
      EXPECT_GT(RmsDb(side), -20.0);
    }
  }

  const TSound out = Convert(Make("tones51", Tones(kTones51, "5.1", 48000, kQuiet)));
  ASSERT_EQ(out.channels.size(), 2u);
  auto level = [&](int side, int channel) { return ToDb(ToneAmplitude(out.channels[side], kTones51[channel], out.rate)); };
  const double front = level(0, 0);
  EXPECT_NEAR(level(1, 1), front, 0.5);
  // Not scaled down: a front keeps its level, as in a stereo fold of the mix.
  EXPECT_NEAR(front, -20, 1.0);
  EXPECT_NEAR(level(0, 2), front - 3, 1.0);
  EXPECT_NEAR(level(1, 2), front - 3, 1.0);
  EXPECT_NEAR(level(0, 4), front - 3, 1.0);
  EXPECT_NEAR(level(1, 5), front - 3, 1.0);
  EXPECT_LT(level(0, 1), front - 30);
  EXPECT_LT(level(1, 0), front - 30);
  EXPECT_LT(level(0, 5), front - 30);
  EXPECT_LT(level(1, 4), front - 30);
  EXPECT_LT(level(0, 3), front - 30);
  EXPECT_LT(level(1, 3), front - 30);
}

// A film's mix: dialogue in the centre, quiet music in the fronts and surrounds, and half a
// second of every channel at full scale (an explosion). The downmix keeps the level of a stereo
// fold of the same mix (each side its front, the centre and its surround at -3 dB, unlimited, in
// floating point) where nothing is loud, and brings the explosion under -1 dBFS, where the fold
// reaches +7.6 dBFS. Scaling the whole mix down instead to keep its peaks gave the dialogue
// 12 dB less than the fold.
TEST_F(SoundTest, ADownmixKeepsTheFoldsLevelAndLimitsOnlyWhatWouldClip) {
  const std::vector<int> hz = {440, 554, 300, 60, 784, 880};
  const std::vector<double> level = {0.06, 0.06, 0.25, 0.1, 0.03, 0.03};  // FL FR FC LFE BL BR
  const std::string input = Make("film51", Join("5.1", [&](size_t i) {
    return "sine=f=" + std::to_string(hz[i]) + ":r=48000:d=2,volume=" + std::to_string(8 * level[i]) +
           ",volume=enable='between(t,1,1.5)':volume=" + std::to_string(1 / level[i]);
  }));
  const TSound source = DecodeSound(input);
  ASSERT_EQ(source.channels.size(), 6u);
  TSound fold{source.rate, {{}, {}}};
  for (size_t n = 0; n < source.Length(); ++n) {
    const float centre = 0.7071f * source.channels[2][n];
    fold.channels[0].push_back(source.channels[0][n] + centre + 0.7071f * source.channels[4][n]);
    fold.channels[1].push_back(source.channels[1][n] + centre + 0.7071f * source.channels[5][n]);
  }
  const TSound out = Convert(input);
  ASSERT_EQ(out.channels.size(), 2u);
  ASSERT_EQ(out.rate, source.rate);
  // Whole seconds of the quiet part, past the limiter's release after the explosion.
  auto stretch = [&](const std::vector<float>& s, double from, double to) {
    return std::vector<float>(s.begin() + static_cast<long>(from * source.rate),
                              s.begin() + static_cast<long>(std::min(to * source.rate, double(s.size()))));
  };
  for (int side = 0; side < 2; ++side) {
    SCOPED_TRACE(side ? "right" : "left");
    const std::vector<float>& o = out.channels[side];
    const std::vector<float>& f = fold.channels[side];
    EXPECT_GT(PeakDb(f), 6.0);  // the fold itself would clip
    EXPECT_LE(PeakDb(o), -1.0);
    EXPECT_NEAR(RmsDb(stretch(o, 0.1, 0.9)), RmsDb(stretch(f, 0.1, 0.9)), 1.0);
    EXPECT_NEAR(RmsDb(stretch(o, 1.8, 1.95)), RmsDb(stretch(f, 1.8, 1.95)), 1.0);
    // The explosion stays loud: limited, not scaled away.
    EXPECT_GT(RmsDb(stretch(o, 1.05, 1.45)), -12.0);
  }
}

// Six channels sharing 64 kbit/s kept about 3 kHz each; two keep what lies between 10 and 12 kHz
// of a 5.1 pink noise.
TEST_F(SoundTest, StereoOfASurroundMixKeepsItsHighFrequencies) {
  const std::string input = Make("pinkTones51", Noise51("pink"));
  const TSound source = DecodeSound(input);
  ASSERT_EQ(source.channels.size(), 6u);
  const double source_share = BandShareDb(source.channels[0], 10000, 12000, source.rate);
  const TSound out = Convert(input);
  ASSERT_EQ(out.channels.size(), 2u);
  for (const auto& side : out.channels) EXPECT_GT(BandShareDb(side, 10000, 12000, out.rate), source_share - 3);
}

// Mono stays mono and stereo stereo, unmixed; rates above 48 kHz come down to it.
TEST_F(SoundTest, ChannelsAndRatesOnThePlayer) {
  const struct {
    const char* name;
    std::string graph;
    int channels, rate;
    double level;  // of the first channel's 440 Hz tone: full scale unmixed, else the downmix's front
  } cases[] = {
      {"mono at 44.1 kHz", Tones({440}, "mono", 44100), 1, 44100, 0},
      {"mono at 96 kHz", Tones({440}, "mono", 96000), 1, 48000, 0},
      {"stereo at 96 kHz", Tones({440, 554}, "stereo", 96000), 2, 48000, 0},
      {"stereo at 32 kHz", Tones({440, 554}, "stereo", 32000), 2, 32000, 0},
      {"5.1 at 96 kHz", Tones(kTones51, "5.1", 96000, kQuiet), 2, 48000, -20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TSound out = Convert(Make("shape", c.graph));
    ASSERT_EQ(static_cast<int>(out.channels.size()), c.channels);
    EXPECT_EQ(out.rate, c.rate);
    const double first = ToDb(ToneAmplitude(out.channels[0], 440, out.rate));
    EXPECT_NEAR(first, c.level, 1.0);
    if (c.channels == 2) {
      EXPECT_LT(ToDb(ToneAmplitude(out.channels[1], 440, out.rate)), first - 30);
    }
  }
}

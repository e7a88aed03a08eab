// End to end: the application's job converts every generated fixture with video into an MP4 that
// FFmpeg reads back without errors, at the expected size and rate, with audio and video of the
// input's duration and pictures that match the source.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>

#include "app/job_settings.h"
#include "avlib/entry_points.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace {

class ConversionJobTest : public EngineTest {
protected:
};

struct TExpectation {
  int width, height;
  double fps;
  int pic_w, pic_h, pic_x, pic_y;  // where the picture is in the frame
};

// What the job's caps make of a clip's picture.
// The player's screen is 3:2: a larger picture gives 720x480; a smaller one keeps its scale in
// the smallest 3:2 frame of even sides around it. Fast rates are divided down to 30 or below.
TExpectation Expected(const TClipSpec& s) {
  TExpectation e{s.width, s.height, av_q2d(s.frame_rate), s.width & ~1, s.height & ~1, 0, 0};
  if (s.width > 720 || s.height > 480) {
    e.width = 720, e.height = 480;
    const double scale = std::min(720.0 / s.width, 480.0 / s.height);
    e.pic_w = 2 * static_cast<int>(std::lround(s.width * scale / 2));
    e.pic_h = 2 * static_cast<int>(std::lround(s.height * scale / 2));
  } else {
    int n = 2;
    while (3 * n < (s.width & ~1) || 2 * n < (s.height & ~1)) n += 2;
    e.width = 3 * n, e.height = 2 * n;
  }
  if (e.fps > 30) e.fps /= std::ceil(e.fps / 30 - 1e-9);
  e.pic_x = (e.width - e.pic_w) / 2 & ~1;
  e.pic_y = (e.height - e.pic_h) / 2 & ~1;
  return e;
}

void CheckConversion(const std::string& input, const std::string& output, const TClipSpec& spec) {
  SCOPED_TRACE(input);
  auto e = std::make_unique<TCustomFFmpeg>(20);
  ASSERT_TRUE(ConfigureJob(*e, input, output)) << e->LastErrMsg;
  e->StartConvert(false);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_TRUE(e->Finished);
  EXPECT_TRUE(e->Terminated);
  e.reset();

  const TFileFacts src = ReadBack(input);
  const TFileFacts out = ReadBack(output);
  ASSERT_TRUE(out.opened);
  EXPECT_EQ(out.decode_errors, 0);
  const TExpectation want = Expected(spec);

  const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->codec, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(v->width, want.width);
  EXPECT_EQ(v->height, want.height);
  ASSERT_GT(v->rate.den, 0);
  EXPECT_LE(av_q2d(v->rate), 30.0 + 1e-6);
  EXPECT_NEAR(av_q2d(v->rate), want.fps, 0.05);
  // Display aspect 1.5 on the output picture.
  ASSERT_GT(v->sar.den, 0);
  EXPECT_NEAR(av_q2d(v->sar) * want.width / want.height, 1.5, 0.01);
  const TStreamFacts* sv = src.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(sv, nullptr);
  EXPECT_NEAR(v->duration, sv->duration, 0.1);
  EXPECT_EQ(v->frames, v->packets);

  const TStreamFacts* sa = src.First(AVMEDIA_TYPE_AUDIO);
  const TStreamFacts* a = out.First(AVMEDIA_TYPE_AUDIO);
  if (sa) {
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->codec, AV_CODEC_ID_AAC);
    // The encoder reaches 64 kbit/s where the sample rate and channels leave room for it.
    if (sa->sample_rate * sa->channels >= 44100)
      EXPECT_NEAR(static_cast<double>(a->bit_rate), 64000.0, 64000.0 * 0.25);
    else
      EXPECT_LE(a->bit_rate, 64000 * 5 / 4);
    EXPECT_NEAR(a->duration, sa->duration, 0.1);
    EXPECT_NEAR(a->duration, v->duration, 0.1);
  } else {
    EXPECT_EQ(a, nullptr);
  }

  // The picture in the middle matches the source's picture of the same time, scaled the same way.
  std::vector<uint8_t> frame, got, ref;
  double shown_out = 0, shown_src = 0;
  ASSERT_TRUE(PictureAt(output, spec.duration / 2, want.width, want.height, frame, &shown_out));
  for (int y = 0; y < want.pic_h; ++y) {
    const auto row = frame.begin() + ((static_cast<size_t>(want.pic_y) + y) * want.width + want.pic_x) * 3;
    got.insert(got.end(), row, row + static_cast<ptrdiff_t>(want.pic_w) * 3);
  }
  // Times on the file's clock, which the sound shares: a video stream that starts after the sound
  // (46 ms in the WMV fixture) keeps that delay in the output.
  double file_start = sv->start;
  for (const auto& st : src.streams) file_start = std::min(file_start, st.start);
  const double delay = sv->start - file_start;
  ASSERT_TRUE(PictureAt(input, shown_out - delay, want.pic_w, want.pic_h, ref, &shown_src));
  // A picture comes at the next output time, up to (not quite) one picture early.
  EXPECT_NEAR(shown_out, shown_src + delay, 1.0 / want.fps);
  EXPECT_GE(Psnr(got, ref), 25.0);
}

}  // namespace

TEST_F(ConversionJobTest, EveryFixtureWithVideoConvertsForThePlayer) {
  for (const TFixture& f : StandardFixtures()) {
    if (f.damaged || f.spec.video_codec.empty()) continue;
    CheckConversion(FixturePath(f.name), Out(f.name + ".mp4"), f.spec);
  }
}

TEST_F(ConversionJobTest, ALargePictureIsCappedTo720x480WithSquarePixels) {
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.audio_codec = "aac";
  spec.width = 960;
  spec.height = 540;
  spec.duration = 1.0;
  spec.gop_size = 25;
  const std::string input = MakeClip("large.mkv", spec);
  const std::string output = Out("large.mp4");
  CheckConversion(input, output, spec);
  const TFileFacts out = ReadBack(output);
  const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(v->sar.num, 1);
  EXPECT_EQ(v->sar.den, 1);
}

// Decoding with every core, the picture plan's filters on a thread of their own and encoding
// video and audio on threads of their own give the same output as one thread (the 720p clip goes
// through the filters: fitted and padded): the job's threads change its speed,
// never its pictures or the file (the MPEG-4 encoder itself keeps one thread: slices would change
// the stream).
TEST_F(ConversionJobTest, ThreadedJobWritesTheSameFileAsOneThread) {
  TClipSpec spec;
  spec.video_codec = "libx264";
  spec.audio_codec = "aac";
  spec.width = 1280;
  spec.height = 720;
  spec.duration = 2.0;
  spec.gop_size = 25;
  const std::string input = MakeClip("hd.mp4", spec);
  std::vector<std::string> outputs;
  for (const int threads : {1, 0, 3}) {
    SCOPED_TRACE(threads);
    const std::string output = Out("hd-" + std::to_string(threads) + ".mp4");
    auto e = std::make_unique<TCustomFFmpeg>(20);
    e->thread_count = threads;  // as the encoder component hands it to its tasks
    ASSERT_TRUE(ConfigureJob(*e, input, output)) << e->LastErrMsg;
    EXPECT_EQ(e->thread_count, 1);  // the output's encoders: the thread option is per file
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    ASSERT_TRUE(e->Finished);
    e.reset();
    outputs.push_back(output);
  }
  auto bytes = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string one = bytes(outputs[0]);
  ASSERT_GT(one.size(), 10000u);
  EXPECT_TRUE(bytes(outputs[1]) == one);
  EXPECT_TRUE(bytes(outputs[2]) == one);
  EXPECT_EQ(ShownFrameNumbers(outputs[1]), ShownFrameNumbers(outputs[0]));
}

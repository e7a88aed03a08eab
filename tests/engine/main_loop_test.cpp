// The main loop: recording time, time-stamp discontinuities, joining inputs, several inputs,
// size limits, and damaged inputs.
#include <fstream>
#include <numeric>

#include "avlib/entry_points.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace fs = std::filesystem;

namespace {

class MainLoopTest : public EngineTest {
protected:

  std::string Clip(const std::string& name, double duration, bool video = true, bool audio = true) {
    TClipSpec spec;
    spec.video_codec = video ? "mpeg4" : "";
    spec.audio_codec = audio ? "aac" : "";
    spec.width = 160;
    spec.height = 120;
    spec.duration = duration;
    return MakeClip(name, spec);
  }
};

}  // namespace

TEST_F(MainLoopTest, TheRecordingTimeEndsEveryStream) {
  const std::string output = Out("short.mp4");
  auto e = Engine({Clip("two.mkv", 2.0)}, output, {{"vcodec", "mpeg4"}, {"acodec", "aac"}, {"t", "1"}});
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_TRUE(e->Finished);
  e.reset();
  const TFileFacts out = ReadBack(output);
  ASSERT_TRUE(out.First(AVMEDIA_TYPE_VIDEO) && out.First(AVMEDIA_TYPE_AUDIO));
  EXPECT_EQ(out.First(AVMEDIA_TYPE_VIDEO)->frames, 25);
  EXPECT_NEAR(out.First(AVMEDIA_TYPE_AUDIO)->duration, 1.0, 0.05);
}

// A transport stream whose time stamps jump by 11 seconds after its first second: the jump is
// taken out unless the time stamps are to be kept.
TEST_F(MainLoopTest, ATimeStampJumpIsTakenOutOfTheStream) {
  const std::string input = Out("jump.ts");
  ASSERT_TRUE(Remux(FixturePath("ts_start_offset"), input, "mpegts", [](AVPacket* pkt, const AVStream* st) {
    const int64_t jump = FF.av_rescale_q(11 * AV_TIME_BASE, AVRational{1, AV_TIME_BASE}, st->time_base);
    const int64_t at = FF.av_rescale_q(2600000, AVRational{1, AV_TIME_BASE}, st->time_base);  // 1 s after the start
    if (pkt->dts != AV_NOPTS_VALUE && pkt->dts >= at) {
      pkt->dts += jump;
      if (pkt->pts != AV_NOPTS_VALUE) pkt->pts += jump;
    }
    return true;
  }));
  for (bool copy_ts : {false, true}) {
    SCOPED_TRACE(copy_ts);
    const std::string output = Out(copy_ts ? "kept.mp4" : "smooth.mp4");
    TOptions options = {{"vcodec", "mpeg4"}, {"acodec", "aac"}, {"v", "3"}};
    if (copy_ts) options.push_back({"copyts", "1"});
    TLogCapture log;
    auto e = Engine({input}, output, options);
    const int64_t offset_before = e->input_files_ts_offset[0];
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    const int64_t offset_change = e->input_files_ts_offset[0] - offset_before;
    const int dup = e->nb_frames_dup;
    e.reset();
    int lines = 0;
    for (const auto& line : log.lines) lines += line.rfind("timestamp discontinuity ", 0) == 0;
    const TFileFacts out = ReadBack(output);
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    ASSERT_NE(v, nullptr);
    if (copy_ts) {
      EXPECT_EQ(lines, 0);
      EXPECT_EQ(offset_change, 0);
      EXPECT_GT(dup, 250);  // the gap is filled at the constant rate
    } else {
      EXPECT_EQ(lines, 1);  // the file's offset moves once for all its streams
      EXPECT_NEAR(static_cast<double>(offset_change), -11e6, 0.1e6);
      EXPECT_LE(dup, 2);
      EXPECT_NEAR(v->duration, 2.0, 0.1);
    }
  }
}

TEST_F(MainLoopTest, JoinedInputsFollowOneAnother) {
  const std::string first = Clip("first.mkv", 1.0), second = Clip("second.mkv", 1.0);
  const std::string output = Out("joined.mp4");
  auto e = Engine({first, second}, output, {{"vcodec", "mpeg4"}, {"acodec", "aac"}}, true);
  ASSERT_TRUE(e->JoinMode);
  EXPECT_NEAR(static_cast<double>(e->TotalOutputDuration), 2e6, 0.1e6);
  e->ReportInterval = 0;
  std::vector<int> files, frames;
  e->OnProgress = [&](TCustomFFmpeg*, int file, int frame, int, float, float, int64_t, int64_t, int64_t) {
    files.push_back(file);
    frames.push_back(frame);
  };
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  EXPECT_TRUE(e->Finished);
  e.reset();
  // The report follows the second block after the boundary: counts go on from the first.
  ASSERT_FALSE(frames.empty());
  EXPECT_TRUE(std::is_sorted(frames.begin(), frames.end()));
  EXPECT_EQ(frames.back(), 50);
  EXPECT_EQ(files.back(), -1);
  EXPECT_NE(std::find(files.begin(), files.end(), 1), files.end());

  const TFileFacts out = ReadBack(output);
  EXPECT_EQ(out.decode_errors, 0);
  const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
  const TStreamFacts* a = out.First(AVMEDIA_TYPE_AUDIO);
  ASSERT_TRUE(v && a);
  EXPECT_EQ(v->frames, 50);
  EXPECT_NEAR(v->duration, 2.0, 0.1);
  EXPECT_NEAR(a->duration, 2.0, 0.1);
  std::vector<int> expected;
  for (int part = 0; part < 2; ++part)
    for (int i = 0; i < 25; ++i) expected.push_back(i);
  EXPECT_EQ(ShownFrameNumbers(output), expected);
}

TEST_F(MainLoopTest, ShortestEndsWithTheShortestInput) {
  const std::string video = Clip("video.mkv", 2.0, true, false), audio = Clip("audio.mka", 1.0, false, true);
  for (bool shortest : {false, true}) {
    SCOPED_TRACE(shortest);
    const std::string output = Out("two_inputs.mp4");
    TOptions options = {{"vcodec", "mpeg4"}, {"acodec", "aac"}};
    if (shortest) options.push_back({"shortest", "1"});
    auto e = Engine({video, audio}, output, options);
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    e.reset();
    const TFileFacts out = ReadBack(output);
    const TStreamFacts* v = out.First(AVMEDIA_TYPE_VIDEO);
    const TStreamFacts* a = out.First(AVMEDIA_TYPE_AUDIO);
    ASSERT_TRUE(v && a);
    // Packets come from the input that lags behind, so both streams advance together.
    EXPECT_NEAR(a->duration, 1.0, 0.05);
    EXPECT_NEAR(v->duration, shortest ? 1.0 : 2.0, 0.15);
  }
}

TEST_F(MainLoopTest, TheSizeLimitEndsTheConversion) {
  const std::string output = Out("limited.mkv");
  auto e = Engine({Clip("big.mkv", 2.0)}, output, {{"vcodec", "mpeg4"}, {"qscale", "1"}, {"acodec", "aac"}, {"fs", "30000"}});
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  e.reset();
  const TFileFacts out = ReadBack(output);
  ASSERT_NE(out.First(AVMEDIA_TYPE_VIDEO), nullptr);
  EXPECT_LT(out.First(AVMEDIA_TYPE_VIDEO)->frames, 50);
  EXPECT_LT(fs::file_size(output), 30000u + 60000u);  // the muxer's buffers still go out
}

// Damaged inputs convert as far as they can be read; a failure ends the task with its message.
// Nothing crashes, and any output left behind is readable.
TEST_F(MainLoopTest, DamagedInputsEndWithoutACrash) {
  for (const char* name : {"mpg_mpeg2_mp2", "avi_mpeg4_mp3", "flv_flv1_mp3", "ts_start_offset", "mkv_h264_vorbis"}) {
    for (bool xerror : {false, true}) {
      SCOPED_TRACE(std::string(name) + (xerror ? " xerror" : ""));
      const std::string input = Out(std::string("damaged_") + name + fs::path(FixturePath(name)).extension().string());
      fs::copy_file(FixturePath(name), input, fs::copy_options::overwrite_existing);
      std::string error;
      ASSERT_TRUE(DamageFile(input, error)) << error;
      auto e = NewEngine();
      e->SetVerbose(-1);
      if (xerror) e->ParseOption("xerror", "1");
      if (!ConfigureJob(*e, input, Out("repaired.mp4"))) continue;  // not even readable as media
      int terminated = 0;
      e->OnTerminate = [&](TCustomFFmpeg*) { ++terminated; };
      e->StartConvert(false);
      EXPECT_EQ(terminated, 1);
      EXPECT_EQ(e->EncoderList.Count() + e->DecoderList.Count(), 0);
      if (e->FatalException) {
        EXPECT_FALSE(e->FatalMessage.empty());
        EXPECT_FALSE(e->Finished);
      } else {
        EXPECT_TRUE(e->Finished);
        EXPECT_TRUE(ReadBack(Out("repaired.mp4")).opened);
      }
      e.reset();
      fs::remove(Out("repaired.mp4"));
    }
  }
}

TEST_F(MainLoopTest, ADecodingErrorEndsTheTaskOnlyWhenAskedTo) {
  // Some PCM packets cut to a single byte, which no 16-bit stereo decoder can take.
  TClipSpec spec;
  spec.audio_codec = "pcm_s16le";
  spec.sample_format = "s16";
  spec.duration = 2.0;
  const std::string source = MakeClip("pcm.wav", spec);
  const std::string input = Out("broken.mkv");
  int audio_seen = 0;
  ASSERT_TRUE(Remux(source, input, "matroska", [&](AVPacket* pkt, const AVStream*) {
    if (++audio_seen >= 20 && audio_seen < 24) pkt->size = 1;
    return true;
  }));
  for (bool xerror : {false, true}) {
    SCOPED_TRACE(xerror);
    auto e = NewEngine();
    e->SetVerbose(0);
    if (xerror) e->ParseOption("xerror", "1");
    TLogCapture log;
    ASSERT_TRUE(ConfigureJob(*e, input, Out("broken.mp4"))) << e->LastErrMsg;
    e->StartConvert(false);
    const int logged = log.Count("Error while decoding stream #0.0 (Audio)");
    if (xerror) {
      EXPECT_TRUE(e->FatalException);
      EXPECT_EQ(e->FatalMessage, "Error while decoding stream #0.0 (Audio)");
      EXPECT_EQ(logged, 1);  // the fatal message itself
    } else {
      EXPECT_FALSE(e->FatalException) << e->FatalMessage;
      EXPECT_TRUE(e->Finished);
      EXPECT_EQ(logged, 4);
      e.reset();
      const TFileFacts out = ReadBack(Out("broken.mp4"));
      EXPECT_EQ(out.decode_errors, 0);
      ASSERT_NE(out.First(AVMEDIA_TYPE_AUDIO), nullptr);
      EXPECT_NEAR(out.First(AVMEDIA_TYPE_AUDIO)->duration, 2.0, 0.2);
    }
  }
}

// A start time on the output: the pictures before it are decoded and thrown away, with or
// without a filter graph in the way. None of them reaches the encoder late, to be dropped there
// or to push the real pictures back by a frame.
TEST_F(MainLoopTest, TheOutputStartsAtItsStartTimeThroughAFilterGraph) {
  const std::string input = Clip("start.mkv", 2.0, true, false);
  const struct {
    const char* name;
    const char* filter;  // empty: none
    const char* container;
  } cases[] = {
      {"no filter", "", "mp4"},
      {"filter, constant rate", "null", "mp4"},
      {"filter, variable rate", "vflip,vflip", "mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = Out(std::string("started.") + c.container);
    TOptions options = {{"vcodec", "mpeg4"}, {"qscale", "2"}, {"ss", "1"}};
    if (*c.filter) options.push_back({"vf", c.filter});
    auto e = Engine({input}, output, options);
    // What the graph holds when the last picture before the start is decoded: nothing of the 24
    // pictures before it is wanted.
    int held = 0;
    e->OnInputVideoHook = [&](TCustomFFmpeg* sender, TBitmap&, int frame, int64_t, bool& update, bool&) {
      update = false;
      AVFilterContext* sink = sender->ist_table[0]->output_video_filter;
      if (frame != 25 || !sink) return;
      AVFrame* f = FF.av_frame_alloc();
      for (; FF.av_buffersink_get_frame(sink, f) >= 0; ++held) FF.av_frame_unref(f);
      FF.av_frame_free(&f);
    };
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_EQ(held, 0);
    EXPECT_EQ(e->nb_frames_drop, 0);
    EXPECT_EQ(e->nb_frames_dup, 0);
    e.reset();
    std::vector<int> expected(25);
    std::iota(expected.begin(), expected.end(), 25);
    EXPECT_EQ(ShownFrameNumbers(output), expected);
  }
}

// Progress: the fields of OnProgress, the speed with its first second of 0, copied and
// audio-only conversions, silence before the first frame, and the progress and end lines.
#include "avlib/entry_points.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;

namespace {

// Converts short generated clips and compares the engine's progress events and log lines with
// values known beforehand. Clip makes the input, and Record installs an OnProgress handler that
// stores each event as a TProgress. Handlers, clock and report interval are set before
// StartConvert(false), which runs the conversion inline, so the collected results are complete
// when it returns.
struct TProgress {
  int file, frame, fps;
  float quality, bitrate;
  int64_t size, duration, total;
};

class ReportTest : public EngineTest {
protected:
  // An empty codec name leaves that stream out. The file name reflects the streams but not the
  // duration, so clips of different lengths in one test would share a name.
  std::string Clip(bool video, bool audio, double duration = 2.0) {
    TClipSpec spec;
    spec.video_codec = video ? "mpeg4" : "";
    spec.audio_codec = audio ? "aac" : "";
    spec.width = 160;
    spec.height = 120;
    spec.duration = duration;
    return MakeClip(std::string("clip") + (video ? "v" : "") + (audio ? "a" : "") + ".mkv", spec);
  }
  // The handler keeps a reference to the list, so the list must live until the last event has been
  // raised.
  static void Record(TCustomFFmpeg& e, std::vector<TProgress>& list) {
    e.OnProgress = [&list](TCustomFFmpeg*, int file, int frame, int fps, float q, float br, int64_t size,
                           int64_t duration, int64_t total) {
      list.push_back(TProgress{file, frame, fps, q, br, size, duration, total});
    };
  }
};

}  // namespace

TEST_F(ReportTest, ProgressCarriesFramesSpeedQualitySizeAndTimes) {
  auto e = NewEngine();
  const std::string input = Clip(true, true);
  ASSERT_TRUE(ConfigureJob(*e, input, Out("progress.mp4"))) << e->LastErrMsg;
  // The clock runs at exactly 25 frames a second of conversion: 40 ms per encoded frame.
  e->TimeSource = [&]() -> int64_t {
    return e->ost_table.empty() ? 0 : 40000LL * e->ost_table[0]->frame_number;
  };
  e->ReportInterval = 0;
  std::vector<TProgress> list;
  Record(*e, list);
  e->StartConvert(false);
  ASSERT_FALSE(e->FatalException) << e->FatalMessage;
  ASSERT_GE(list.size(), 40u);
  int64_t last_size = 0, last_duration = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    const TProgress& p = list[i];
    SCOPED_TRACE(i);
    EXPECT_GE(p.frame, 1);
    // No speed within the first second.
    EXPECT_EQ(p.fps, p.frame > 25 ? 25 : 0);
    EXPECT_FLOAT_EQ(p.quality, 4.0f);
    EXPECT_GE(p.size, last_size);
    // The time reached is the earliest stream's: once both streams have begun it only grows.
    if (i >= 2) {
      EXPECT_GE(p.duration, last_duration);
    }
    // The earliest stream cannot be ahead of the video, which after 10 frames has reached 400000
    // microseconds.
    EXPECT_LE(p.duration, 40000LL * p.frame);
    EXPECT_NEAR(static_cast<double>(p.total), 2e6, 0.1e6);
    if (p.size > 0) {
      // The bit rate is in kilobits a second: 50000 bytes over 2 s would give 400.
      EXPECT_NEAR(p.bitrate, p.size * 8.0 / (p.duration / 1e6) / 1000.0, p.bitrate * 0.01 + 0.1);
    }
    // File number -1 marks the final event, and no event before it may carry that number.
    EXPECT_EQ(p.file, i + 1 == list.size() ? -1 : 0);
    last_size = p.size;
    last_duration = p.duration;
  }
  EXPECT_EQ(list.back().frame, 50);
  EXPECT_NEAR(static_cast<double>(list.back().duration), 2e6, 0.1e6);
  // The final size equals the finished file's, so the last event has to come after the trailer is
  // written.
  EXPECT_EQ(list.back().size, static_cast<int64_t>(std::filesystem::file_size(Out("progress.mp4"))));
}

TEST_F(ReportTest, WhatIsShownForAudioOnlyCopiedAndNotYetEncodedVideo) {
  // A frame, speed or quality of -1 is what the engine reports when there is no such value. An fps
  // of -2 is this table's own mark for a speed left unchecked, since the test sets no clock and
  // copying speed depends on the machine.
  const struct {
    const char* name;
    bool video, audio;
    std::vector<std::pair<std::string, std::string>> options;
    int frame, fps;
    float quality;
    size_t events;  // 0: none at all; 1: some
  } cases[] = {
      {"audio only", false, true, {{"acodec", "aac"}}, -1, -1, -1.0f, 1},
      {"copied video", true, false, {{"vcodec", "copy"}}, 50, -2, -1.0f, 1},
      {"no frame yet", true, true, {{"vcodec", "mpeg4"}, {"acodec", "aac"}, {"vframes", "0"}}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(Clip(c.video, c.audio))) << e->LastErrMsg;
    for (const auto& [name, value] : c.options) e->ParseOption(name, value);
    ASSERT_EQ(e->OpenOutputFile(Out("shown.mkv"), false), 1) << e->LastErrMsg;
    e->ReportInterval = 0;
    std::vector<TProgress> list;
    Record(*e, list);
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    if (c.events == 0) {
      EXPECT_TRUE(list.empty());
      continue;
    }
    ASSERT_FALSE(list.empty());
    const TProgress& last = list.back();
    EXPECT_EQ(last.file, -1);
    EXPECT_EQ(last.frame, c.frame);
    if (c.fps != -2) {
      EXPECT_EQ(last.fps, c.fps);
    }
    EXPECT_FLOAT_EQ(last.quality, c.quality);
    EXPECT_NEAR(static_cast<double>(last.duration), 2e6, 0.1e6);
  }
}

TEST_F(ReportTest, ProgressLinesFollowTheVerbosity) {
  const std::string input = Clip(true, false, 0.4);
  // Verbosity 1 gives lines during the run as well as the last one, 0 only the last, and -1 none,
  // not even the summary. With a handler the events replace the progress lines, but the summary is
  // still logged.
  const struct {
    int verbose;
    bool handler;
    int progress_lines;  // -1: more than one
    int end_lines;
  } cases[] = {{1, false, -1, 1}, {0, false, 1, 1}, {-1, false, 0, 0}, {0, true, 0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.verbose) + (c.handler ? " handler" : ""));
    auto e = NewEngine();
    ASSERT_TRUE(e->OpenInputFile(input)) << e->LastErrMsg;
    e->ParseOption("vcodec", "mpeg4");
    ASSERT_EQ(e->OpenOutputFile(Out("lines.mkv"), false), 1) << e->LastErrMsg;
    e->SetVerbose(c.verbose);
    e->ReportInterval = -1;
    int events = 0;
    if (c.handler) e->OnProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int64_t, int64_t) { ++events; };
    // Capturing starts after the files are opened, so only lines from the conversion itself are
    // collected.
    TLogCapture log;
    e->StartConvert(false);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    int progress = 0, last = 0, end = 0;
    for (const auto& line : log.lines) {
      if (line.rfind("frame=", 0) == 0) {
        ++progress;
        // "Lsize=" appears only in the final progress line, which is also counted in progress.
        last += line.find(" Lsize=") != std::string::npos;
      }
      end += line.rfind("video:", 0) == 0 && line.find("muxing overhead") != std::string::npos;
    }
    if (c.progress_lines < 0) {
      EXPECT_GT(progress, 1);
    } else {
      EXPECT_EQ(progress, c.progress_lines);
    }
    // Wherever progress lines are expected, whether one or many, exactly one must be the final
    // one.
    EXPECT_EQ(last, c.progress_lines != 0 ? 1 : 0);
    EXPECT_EQ(end, c.end_lines);
    EXPECT_EQ(events > 1, c.handler);
  }
}

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/conversion_job.h"
#include "app/input_probe.h"
#include "app/size_estimate.h"
#include "avlib/main_thread.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {
class ConversionJobTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(enc_.LoadAVLib("")) << enc_.LastErrMsg();
    dir_ = temp_.Path();
    fs::create_directories(dir_ / "Video");
  }
  // Ends with a slash because output names are appended to it directly.
  std::string VideoDir() const { return (dir_ / "Video").string() + "/"; }
  // Returns a value, so it cannot use ASSERT; a failed probe is recorded and the test goes on with
  // an empty input.
  TProbedInput Probe(const std::string& path, const std::string& format = "") {
    TProbeResult r = ProbeInput(enc_.Decoder(), path, format);
    EXPECT_TRUE(r) << r.Message;
    return r ? *r.Input : TProbedInput{};
  }
  TFFEncoder enc_;
  fixtures::TTempFolder temp_{"job"};
  fs::path dir_;
};

// Starts `job` and serves the main thread's queue until its final event: false when it could not
// start (`error` says why) or gave no final event within a minute. `working`: as it was just after
// the start.
bool RunJob(TFFEncoder& enc, TConversionJob& job, std::vector<TTerminateInfo>& events, std::string& error,
            bool* working = nullptr) {
  std::mutex m;
  bool final_seen = false;
  enc.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    std::lock_guard lock(m);
    events.push_back(info);
    if (info.TaskIndex < 0) final_seen = true;
  };
  if (!StartConversionJob(enc, job, error)) return false;
  if (working) *working = enc.Working();
  for (int i = 0; i < 6000; ++i) {
    {
      std::lock_guard lock(m);
      if (final_seen) return true;
    }
    WaitPendingMessages(std::chrono::milliseconds(10));
  }
  error = "no final event";
  return false;
}
}  // namespace

TEST_F(ConversionJobTest, RecordsCarryThePicturePlanAndTheFixedSettings) {
  const struct {
    const char* fixture;
    int width, height;  // the player's 3:2 frame around the picture, which keeps its scale
    const char* rate;
    const char* out_name;
    const char* maps;   // the pictures and the audio plan's track; none without sound
    int channels, sample_rate;
  } cases[] = {{"mp4_h264_aac", 360, 240, "25", "h264_aac.mp4", "map=0:0\r\nmap=0:1\r\n", 2, 44100},
               {"3gp_h263_aac", 216, 144, "25", "h263_aac.mp4", "map=0:0\r\nmap=0:1\r\n", 1, 8000},
               {"mkv_ffv1_odd_size", 360, 240, "25", "ffv1_odd_size.mp4", "", -1, -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = fixtures::FixturePath(c.fixture);
    TConversionJob job = DeriveJob(Probe(path), VideoDir());
    EXPECT_EQ(job.Input.FileName, path);
    EXPECT_EQ(job.Input.ForceFormat, "");
    // The size comes from the filters, which the plan wrote into the extra options.
    EXPECT_EQ(job.Output.FrameSize, "");
    EXPECT_EQ(job.Width, c.width);
    EXPECT_EQ(job.Height, c.height);
    EXPECT_EQ(job.Output.FrameRate, c.rate);
    EXPECT_EQ(job.Output.FrameAspectRatio, "1.5");
    // Mono and stereo tracks pass unmixed: no resampler settings.
    EXPECT_EQ(job.Output.ExtOptions, std::string("qscale=4\r\n") + TPicturePlan::ColourOptions() + "vf=" +
                                         job.Picture.Filters() + "\r\n" + c.maps);
    EXPECT_EQ(job.Output.AudioChannels, c.channels);
    EXPECT_EQ(job.Output.AudioSampleRate, c.sample_rate);
    EXPECT_EQ(job.Output.DisableSubtitle, *c.maps != 0);
    EXPECT_NE(job.Picture.Filters().find("pad=" + std::to_string(c.width) + ":" + std::to_string(c.height)),
              std::string::npos);
    EXPECT_EQ(job.Output.AudioBitrate, 64000);
    EXPECT_EQ(job.Output.FileExt, ".mp4");
    EXPECT_EQ(job.Output.VideoCodec, "mpeg4");
    EXPECT_EQ(job.Output.AudioCodec, "aac");
    EXPECT_EQ(job.Output.TargetType, ttIgnore);
    EXPECT_EQ(job.Output.FileName, VideoDir() + c.out_name);
    EXPECT_EQ(job.OutFile, job.Output.FileName);
  }
  // A forced format travels with the input.
  EXPECT_EQ(DeriveJob(Probe(fixtures::FixturePath("avi_mpeg4_mp3"), "avi"), VideoDir()).Input.ForceFormat, "avi");
}

// The probe reads every audio track; the job maps the pictures and the one the audio plan chose
// (by the user's locale, or as asked), mixes it down where it has more than two channels, and the
// size prediction's samples leave the sound out.
TEST_F(ConversionJobTest, ProbedTracksAndTheJobsChoiceAmongThem) {
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg program is not installed: it makes the source";
  const std::string path = (dir_ / "tracks.mkv").string();
  const std::string make =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=160x120:r=10:d=1 "
      "-f lavfi -i sine=r=48000:d=1 -f lavfi -i sine=r=96000:d=1 -f lavfi -i sine=r=44100:d=1 "
      "-map 0 -map 1 -map 2 -map 3 -c:v mpeg4 -c:a aac -ac:a:0 6 -ac:a:1 2 -ac:a:2 1 "
      "-metadata:s:a:0 language=eng -metadata:s:a:0 title=Main -metadata:s:a:1 language=fre "
      "-metadata:s:a:2 language=eng -metadata:s:a:2 title='Director commentary' "
      "-disposition:a:0 default -disposition:a:1 forced -disposition:a:2 comment '" + path + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  TProbedInput in = Probe(path);
  EXPECT_EQ(in.VideoIndex, 0);
  const struct {
    int index;
    const char* codec;
    int channels;
    const char* layout;
    int rate;
    const char* language;
    const char* title;
    bool is_default, forced, commentary;
  } tracks[] = {{1, "aac", 6, "5.1", 48000, "eng", "Main", true, false, false},
                {2, "aac", 2, "stereo", 96000, "fre", "", false, true, false},
                {3, "aac", 1, "mono", 44100, "eng", "Director commentary", false, false, true}};
  ASSERT_EQ(in.AudioTracks.size(), std::size(tracks));
  for (size_t i = 0; i < std::size(tracks); ++i) {
    SCOPED_TRACE(i);
    const TAudioTrack& t = in.AudioTracks[i];
    EXPECT_EQ(t.Index, tracks[i].index);
    EXPECT_EQ(t.Number, static_cast<int>(i) + 1);
    EXPECT_EQ(t.Codec, tracks[i].codec);
    EXPECT_EQ(t.Channels, tracks[i].channels);
    EXPECT_EQ(t.Layout, tracks[i].layout);
    EXPECT_EQ(t.SampleRate, tracks[i].rate);
    EXPECT_EQ(t.Language, tracks[i].language);
    EXPECT_EQ(t.Title, tracks[i].title);
    EXPECT_EQ(t.Default, tracks[i].is_default);
    EXPECT_EQ(t.Forced, tracks[i].forced);
    EXPECT_EQ(t.Commentary, tracks[i].commentary);
  }

  const struct {
    const char* locale;
    const char* request;
    int stream;
    int channels, rate;
    bool downmix;
  } jobs[] = {{"en_US.UTF-8", "", 1, 2, 48000, true},
              {"fr_FR.UTF-8", "", 2, 2, 48000, false},
              {"C", "", 1, 2, 48000, true},  // the default
              {"fr_FR.UTF-8", "3", 3, 1, 44100, false}};
  const std::string saved = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
  for (const auto& c : jobs) {
    SCOPED_TRACE(std::string(c.locale) + " " + c.request);
    ::setenv("LC_ALL", c.locale, 1);
    in.AudioRequest = c.request;
    const TConversionJob job = DeriveJob(in, VideoDir());
    EXPECT_EQ(job.Audio.Stream, c.stream);
    const std::string maps = "map=0:0\r\nmap=0:" + std::to_string(c.stream) + "\r\n";
    EXPECT_NE(job.Output.ExtOptions.find(maps), std::string::npos) << job.Output.ExtOptions;
    EXPECT_EQ(job.Output.ExtOptions.find("af=alimiter=") != std::string::npos, c.downmix);
    EXPECT_EQ(job.Output.AudioChannels, c.channels);
    EXPECT_EQ(job.Output.AudioSampleRate, c.rate);
    const TOutputOptions samples = PicturesOnly(job);
    EXPECT_TRUE(samples.DisableAudio);
    EXPECT_NE(samples.ExtOptions.find("map=0:0\r\n"), std::string::npos);
    EXPECT_EQ(samples.ExtOptions.find("map=0:" + std::to_string(c.stream)), std::string::npos);
  }
  saved.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", saved.c_str(), 1);
}

TEST_F(ConversionJobTest, TaskThatCannotBeMadeIsReportedAndNothingStarts) {
  // A file that has vanished since it was dropped.
  const std::string path = (dir_ / "gone.avi").string();
  // Works on a copy, so that removing it leaves the fixture for other tests.
  fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), path);
  // The job has to be derived while the file still exists, because probing reads it.
  TConversionJob job = DeriveJob(Probe(path), VideoDir());
  fs::remove(path);
  std::string error;
  EXPECT_FALSE(StartConversionJob(enc_, job, error));
  EXPECT_NE(error.find("gone.avi"), std::string::npos) << error;
  // An index of -1 shows that no task was added.
  EXPECT_EQ(job.TaskIndex, -1);
  EXPECT_FALSE(enc_.Working());
  EXPECT_EQ(enc_.TasksCount(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "Video"));
}

// The job from its start to the final event: a video converts into a free name; an output the
// engine refuses (a frame size it cannot take) ends the run at once.
TEST_F(ConversionJobTest, StartedJobRunsToItsFinalEvent) {
  std::ofstream(dir_ / "Video" / "h264_aac.mp4") << "taken";
  const struct {
    const char* fixture;
    const char* out_name;
    const char* output_error;
    bool finished;
    const char* exception_msg;
  } cases[] = {
      {"mp4_h264_aac", "h264_aac(1).mp4", "", true, ""},
      {"mp4_h264_aac", "h264_aac(1)(2).mp4", "Incorrect frame size", false, "At least one output file must be specified"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    TFFEncoder enc;
    const std::string input = fixtures::FixturePath(c.fixture);
    TConversionJob job = DeriveJob(Probe(input), VideoDir());
    if (*c.output_error) job.Output.FrameSize = "-1x-1";
    std::string error;
    std::vector<TTerminateInfo> events;
    bool working = false;
    ASSERT_TRUE(RunJob(enc, job, events, error, &working)) << error;
    EXPECT_TRUE(working);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_EQ(job.TaskIndex, 0);
    EXPECT_EQ(job.InputFile, input);
    EXPECT_EQ(job.OutFile, VideoDir() + c.out_name);
    EXPECT_EQ(job.OutputError, c.output_error);
    EXPECT_EQ(enc.ThreadPriority(), tpTimeCritical);
    EXPECT_EQ(enc.TasksCount(), 1);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].TaskIndex, 0);
    EXPECT_EQ(events[0].Finished, c.finished);
    EXPECT_EQ(events[0].Exception, !c.finished);
    EXPECT_EQ(events[0].ExceptionMsg, c.exception_msg);
    EXPECT_EQ(events[1].TaskIndex, -1);
    EXPECT_EQ(fs::exists(job.OutFile), c.finished);
    if (c.finished) {
      ASSERT_TRUE(enc_.Decoder().LoadFile(job.OutFile));  // the result is a readable video
      EXPECT_GT(enc_.Decoder().FirstVideoStreamInfo().Width, 0);
      enc_.Decoder().CloseFile();
    }
  }
  std::ifstream taken(dir_ / "Video" / "h264_aac.mp4");
  std::string text;
  taken >> text;
  EXPECT_EQ(text, "taken");  // nothing overwritten
}

// The bound that lets a short clip skip the size prediction must hold for the worst input the
// encoder meets (noise in every plane, at the player's size), and stay close enough to be of use.
TEST_F(ConversionJobTest, TheSizeBoundHoldsOnNoise) {
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "the ffmpeg program is not installed";
  const std::string noise = (dir_ / "noise.mkv").string();
  const std::string make = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i \"nullsrc=s=720x480:r=30,"
                           "geq=lum='random(1)*255':cb='random(2)*255':cr='random(3)*255'\" -f lavfi -i "
                           "anoisesrc=a=0.5 -t 2 -c:v ffv1 -c:a flac '" + noise + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  const TProbedInput in = Probe(noise);
  const int64_t bound = OutputSizeBound(in);
  TFFEncoder enc;
  TConversionJob job = DeriveJob(in, VideoDir());
  std::string error;
  std::vector<TTerminateInfo> events;
  ASSERT_TRUE(RunJob(enc, job, events, error)) << error;
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events[0].Finished) << events[0].ExceptionMsg;
  const int64_t real = static_cast<int64_t>(fs::file_size(job.OutFile));
  std::printf("[ bound ] noise: %lld bytes written, bound %lld\n", static_cast<long long>(real),
              static_cast<long long>(bound));
  EXPECT_GE(bound, real);
  EXPECT_LE(bound, 2 * real);

  // Lengths that are not to be trusted give no bound: none stated, a clock that may restart.
  TProbedInput unstated = in;
  unstated.Duration = -1;
  EXPECT_EQ(OutputSizeBound(unstated), -1);
  const TProbedInput joined = Probe(fixtures::FixturePath("ts_start_offset"));
  EXPECT_TRUE(joined.ClockMayJump);
  EXPECT_EQ(OutputSizeBound(joined), -1);
  EXPECT_FALSE(in.ClockMayJump);
}

// The size prediction on a thread of its own: its result comes on the main thread, and never once
// it was cancelled, even when it was ready by then.
TEST_F(ConversionJobTest, EstimatorReportsOnTheMainThreadAndNotAfterACancel) {
  const TProbedInput in = Probe(fixtures::FixturePath("mp4_h264_aac"));
  TSizeEstimator estimator;
  int reports = 0;
  bool on_main = false;
  TSizeEstimate got;
  estimator.Start(in, [&](const TSizeEstimate& est) {
    ++reports;
    on_main = IsMainThread();
    got = est;
  });
  for (int i = 0; i < 6000 && reports == 0; ++i) WaitPendingMessages(std::chrono::milliseconds(10));
  ASSERT_EQ(reports, 1);
  EXPECT_TRUE(on_main);
  EXPECT_GT(got.Bytes, 0) << got.Error;

  // Ready and queued before the cancel (its thread has finished), dropped by it.
  estimator.Start(in, [&](const TSizeEstimate&) { ++reports; });
  for (int i = 0; i < 6000 && !estimator.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(estimator.Finished());
  estimator.Cancel();
  for (int i = 0; i < 20; ++i) WaitPendingMessages(std::chrono::milliseconds(10));
  EXPECT_EQ(reports, 1);
}

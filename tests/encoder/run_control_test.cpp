// Running tasks through the encoder: order of tasks and events, threads, stop, failures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "avlib/exceptions.h"
#include "avlib/main_thread.h"
#include "encoder/encoder.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

struct TEvents {
  std::mutex m;
  std::vector<TTerminateInfo> terminations;
  std::vector<std::thread::id> termination_threads;
  std::vector<std::thread::id> progress_threads;
  std::atomic<bool> final_seen{false};

  std::vector<int> Indexes() {
    std::lock_guard lock(m);
    std::vector<int> out;
    for (const auto& t : terminations) out.push_back(t.TaskIndex);
    return out;
  }
};

class RunControlTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(TFFEncoder().LoadAVLib("")) << FFLoader().LastErrMsg(); }
  void SetUp() override {
    dir_ = temp_.Path();
    enc_.OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
      std::lock_guard lock(ev_.m);
      ev_.terminations.push_back(info);
      ev_.termination_threads.push_back(std::this_thread::get_id());
      if (info.TaskIndex < 0) ev_.final_seen = true;
    };
  }
  void TearDown() override {
    enc_.Stop(true);
    if (enc_.Working()) WaitForFinal();  // tests of an encoder of their own never start this one
    enc_.ClearTasks();
  }
  // A clip long enough that its conversion reports progress before it ends.
  static std::string LongClip() {
    static const std::string path = [] {
      const std::string path = fixtures::FixtureDirectory() + "/run_control_long.mkv";
      if (std::filesystem::exists(path)) return path;
      std::filesystem::create_directories(fixtures::FixtureDirectory());
      // Test processes run side by side: each writes its own copy and moves it into place whole.
      fixtures::TClipSpec spec;
      spec.path = fixtures::FixtureDirectory() + "/run_control_long.part" + std::to_string(::getpid()) + ".mkv";
      spec.video_codec = "mpeg4";
      spec.audio_codec = "aac";
      spec.width = 640;
      spec.height = 360;
      spec.duration = 12;
      std::string error;
      if (!fixtures::MakeClip(spec, error)) ADD_FAILURE() << error;
      std::filesystem::rename(spec.path, path);
      return path;
    }();
    return path;
  }
  // One task converting `fixture` (a standard fixture name, or "long") to a small MP4; its index.
  int AddJob(const std::string& fixture, const std::string& out) { return AddJob(enc_, fixture, out); }
  int AddJob(TFFEncoder& enc, const std::string& fixture, const std::string& out) {
    int t = enc.AddTask(fixture == "long" ? LongClip() : fixtures::FixturePath(fixture));
    EXPECT_GE(t, 0) << enc.LastErrMsg();
    TOutputOptions o;
    o.VideoCodec = "mpeg4";
    o.AudioCodec = "aac";
    o.FrameSize = "160x120";
    EXPECT_TRUE(enc.SetOutputFile(t, (dir_ / out).string(), &o)) << enc.LastErrMsg();
    return t;
  }
  // Serves main-thread calls until the final event has arrived (bounded, so a fault cannot hang).
  bool WaitForFinal() {
    for (int i = 0; i < 6000 && !ev_.final_seen; ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    return ev_.final_seen;
  }

  fixtures::TTempFolder temp_{"run"};
  fs::path dir_;
  TFFEncoder enc_;
  TEvents ev_;
};

}  // namespace

TEST_F(RunControlTest, OneThreadRunsTasksOneAfterAnotherAndEndsWithTheFinalEvent) {
  for (int i = 0; i < 3; ++i) AddJob("mp4_h264_aac", "out" + std::to_string(i) + ".mp4");
  bool overlap = false;
  enc_.OnProgress = [&](TCustomEncoder* e, PProgressInfo p) {
    // Whoever reports, the tasks before it have ended and the ones after it have not begun.
    for (int i = 0; i < e->TasksCount(); ++i) {
      TFFmpeg& t = e->Task(i);
      if (i < p->TaskIndex && !t.Terminated) overlap = true;
      if (i > p->TaskIndex && (t.Converting || t.Terminated)) overlap = true;
    }
  };
  enc_.SetProgressInterval(50);
  EXPECT_EQ(enc_.ProgressInterval(), 100);
  enc_.Start(1);
  EXPECT_TRUE(enc_.Working());
  ASSERT_TRUE(WaitForFinal());
  EXPECT_FALSE(overlap);
  EXPECT_EQ(ev_.Indexes(), (std::vector<int>{0, 1, 2, -1}));
  for (const auto& t : ev_.terminations) {
    EXPECT_TRUE(t.Finished) << t.TaskIndex;
    EXPECT_FALSE(t.Exception) << t.ExceptionMsg;
  }
  EXPECT_TRUE(enc_.Terminated());
  for (int i = 0; i < 3; ++i) EXPECT_GT(fs::file_size(dir_ / ("out" + std::to_string(i) + ".mp4")), 1000u);
  // Building is refused until the run is cleared.
  try {
    enc_.AddTask(fixtures::FixturePath("mp4_h264_aac"));
    ADD_FAILURE() << "AddTask was accepted after a run";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot AddTask while working.");
  }
}

TEST_F(RunControlTest, TwoThreadsStartTwoTasksAtOnce) {
  for (int i = 0; i < 3; ++i) AddJob("mp4_h264_aac", "two" + std::to_string(i) + ".mp4");
  enc_.Start(2);
  // Both first tasks were started before Start returned; the third waits for one of them.
  EXPECT_TRUE(enc_.Task(0).Converting || enc_.Task(0).Terminated);
  EXPECT_TRUE(enc_.Task(1).Converting || enc_.Task(1).Terminated);
  ASSERT_TRUE(WaitForFinal());
  std::vector<int> idx = ev_.Indexes();
  ASSERT_EQ(idx.size(), 4u);
  EXPECT_EQ(idx.back(), -1);
  std::sort(idx.begin(), idx.end() - 1);
  EXPECT_EQ(idx, (std::vector<int>{0, 1, 2, -1}));
}

TEST_F(RunControlTest, InlineRunRaisesEverythingOnTheCallersThread) {
  AddJob("avi_mpeg4_mp3", "inline0.mp4");
  AddJob("mkv_h264_vorbis", "inline1.mp4");
  std::vector<std::thread::id> progress_threads;
  enc_.OnProgress = [&](TCustomEncoder*, PProgressInfo p) {
    progress_threads.push_back(std::this_thread::get_id());
    EXPECT_GE(p->TotalDuration, 1900000);
    EXPECT_LE(p->CurrentDuration, p->TotalDuration + 200000);
  };
  bool cleared_in_handler = false;
  auto record = enc_.OnTerminate;
  enc_.OnTerminate = [&](TCustomEncoder* e, const TTerminateInfo& info) {
    record(e, info);
    if (info.TaskIndex < 0) {
      e->ClearTasks();  // allowed: the run has terminated
      cleared_in_handler = e->TasksCount() == 0;
    }
  };
  enc_.Start(0);
  // Start returned only after every event.
  EXPECT_EQ(ev_.Indexes(), (std::vector<int>{0, 1, -1}));
  EXPECT_TRUE(cleared_in_handler);
  for (auto id : ev_.termination_threads) EXPECT_EQ(id, std::this_thread::get_id());
  ASSERT_FALSE(progress_threads.empty());
  for (auto id : progress_threads) EXPECT_EQ(id, std::this_thread::get_id());
}

TEST_F(RunControlTest, ATaskWithoutOutputEndsAtOnceWithItsMessage) {
  ASSERT_EQ(enc_.AddTask(fixtures::FixturePath("mp4_h264_aac")), 0);
  AddJob("mp4_h264_aac", "after.mp4");
  enc_.Start(1);
  ASSERT_TRUE(WaitForFinal());
  std::lock_guard lock(ev_.m);
  ASSERT_EQ(ev_.terminations.size(), 3u);
  EXPECT_EQ(ev_.terminations[0].TaskIndex, 0);
  EXPECT_TRUE(ev_.terminations[0].Exception);
  EXPECT_FALSE(ev_.terminations[0].Finished);
  EXPECT_EQ(ev_.terminations[0].ExceptionMsg, "At least one output file must be specified");
  EXPECT_EQ(ev_.terminations[1].TaskIndex, 1);
  EXPECT_TRUE(ev_.terminations[1].Finished);
  EXPECT_EQ(ev_.terminations[2].TaskIndex, -1);
}

// The first report of a running conversion pauses the run (on the worker, before its next
// packet), so what follows happens while the conversion is certainly under way.
TEST_F(RunControlTest, StopWithWaitingEndsTheRunAndAllowsClearing) {
  for (int i = 0; i < 3; ++i) AddJob("long", "stop" + std::to_string(i) + ".mp4");
  std::atomic<bool> paused{false};
  enc_.SetProgressInterval(100);
  enc_.SetTriggerEventInMainThread(false);
  enc_.OnProgress = [&](TCustomEncoder* e, PProgressInfo p) {
    if (p->FileIndex >= 0 && !paused.exchange(true)) e->Pause();
  };
  enc_.Start(1);
  for (int i = 0; i < 2000 && !(paused && enc_.Task(0).Paused()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(enc_.Task(0).Paused());
  enc_.Stop(true);  // resumes the paused engine so that it can end
  EXPECT_TRUE(enc_.Terminated());
  ASSERT_TRUE(WaitForFinal());
  std::vector<int> idx = ev_.Indexes();
  EXPECT_EQ(idx, (std::vector<int>{0, 1, 2, -1}));  // the stopped task and the two never started
  {
    std::lock_guard lock(ev_.m);
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(ev_.terminations[i].Finished) << i;
  }
  EXPECT_NO_THROW(enc_.ClearTasks());
  EXPECT_EQ(enc_.TasksCount(), 0);
  EXPECT_GT(fs::file_size(dir_ / "stop0.mp4"), 0u);  // what was written is kept
  EXPECT_FALSE(fs::exists(dir_ / "stop1.mp4"));      // tasks that never ran leave no empty file
  EXPECT_FALSE(fs::exists(dir_ / "stop2.mp4"));
}

// An encoder destroyed while a task converts (a window closed mid-run) stops the task first: the
// worker still raising events is never left with freed handlers, and the output is complete.
TEST_F(RunControlTest, DestroyedWhileConvertingStopsItsTaskFirst) {
  auto enc = std::make_unique<TFFEncoder>();
  const fs::path out = dir_ / "destroyed.mp4";
  ASSERT_EQ(AddJob(*enc, "long", "destroyed.mp4"), 0);
  std::atomic<int> progress{0};
  enc->SetProgressInterval(100);
  enc->SetTriggerEventInMainThread(false);
  enc->OnProgress = [&](TCustomEncoder*, PProgressInfo) { ++progress; };
  enc->Start(1);
  for (int i = 0; i < 2000 && progress < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(progress, 2);
  enc.reset();
  TFFDecoder probe;
  ASSERT_TRUE(probe.LoadFile(out.string())) << probe.LastErrMsg();
  EXPECT_EQ(probe.VideoStreamCount(), 1);
  EXPECT_GT(probe.FileStreamInfo().Duration, 0);
}

// The task's probe decoder only borrowed the input the engine opened; once the engine has closed
// it at the end of the run, the decoder must not describe (read) it any more.
TEST_F(RunControlTest, AfterTheRunTheTaskDecoderNoLongerHoldsTheClosedInput) {
  AddJob("mp4_h264_aac", "decoder.mp4");
  ASSERT_NE(enc_.Task(0).GetInputDecoder(0).FileHandle(), nullptr);
  EXPECT_EQ(enc_.Task(0).GetInputDecoder(0).VideoStreamCount(), 1);
  enc_.Start(1);
  ASSERT_TRUE(WaitForFinal());
  TFFDecoder& d = enc_.Task(0).GetInputDecoder(0);
  EXPECT_EQ(d.FileHandle(), nullptr);
  EXPECT_EQ(d.VideoStreamCount(), -1);
}

// A handler that destroys its encoder: events still queued behind it (the run's final one) are
// dropped, never raised on the encoder that is gone.
TEST_F(RunControlTest, NoQueuedEventIsRaisedOnceTheEncoderIsDestroyed) {
  auto* enc = new TFFEncoder;
  ASSERT_EQ(AddJob(*enc, "mp4_h264_aac", "gone.mp4"), 0);
  std::atomic<bool> started{false}, destroyed{false}, final_raised{false};
  enc->OnTerminate = [&](TCustomEncoder* sender, const TTerminateInfo& info) {
    if (info.TaskIndex < 0) {
      final_raised = true;
      return;
    }
    // Not while Start is still running on the main thread; and the run's end is queued together
    // with its terminated flag: wait for both, then go.
    for (int i = 0; i < 2000 && !(started && sender->Terminated()); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    delete sender;
    destroyed = true;
  };
  enc->Start(1);
  started = true;
  for (int i = 0; i < 2000 && !destroyed; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(destroyed);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a wrongly queued event to arrive
  EXPECT_FALSE(final_raised);
}

TEST_F(RunControlTest, PauseHoldsTheConversionUntilResumed) {
  AddJob("long", "pause.mp4");
  std::atomic<bool> paused{false};
  enc_.SetProgressInterval(100);
  enc_.SetTriggerEventInMainThread(false);
  enc_.OnProgress = [&](TCustomEncoder* e, PProgressInfo p) {
    if (p->FileIndex >= 0 && !paused.exchange(true)) e->Pause();
  };
  enc_.Start(1);
  for (int i = 0; i < 2000 && !(paused && enc_.Task(0).Paused()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(enc_.Task(0).Paused());
  EXPECT_TRUE(enc_.Task(0).Converting);
  EXPECT_FALSE(ev_.final_seen);
  enc_.Resume();
  ASSERT_TRUE(WaitForFinal());
  std::lock_guard lock(ev_.m);
  EXPECT_TRUE(ev_.terminations[0].Finished);
}

TEST_F(RunControlTest, ProgressOnTheWorkerThreadWhenAsked) {
  AddJob("mp4_h264_aac", "worker.mp4");
  std::mutex m;
  std::vector<std::thread::id> threads;
  enc_.SetTriggerEventInMainThread(false);
  enc_.OnProgress = [&](TCustomEncoder*, PProgressInfo) {
    std::lock_guard lock(m);
    threads.push_back(std::this_thread::get_id());
  };
  enc_.Start(1);
  ASSERT_TRUE(WaitForFinal());
  std::lock_guard lock(m);
  ASSERT_FALSE(threads.empty());
  for (auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(RunControlTest, EmptyRunEndsAtOnce) {
  enc_.Start(1);
  ASSERT_TRUE(WaitForFinal());
  EXPECT_EQ(ev_.Indexes(), std::vector<int>{-1});
  EXPECT_TRUE(enc_.Terminated());
  EXPECT_NO_THROW(enc_.ClearTasks());
  EXPECT_FALSE(enc_.Working());
}

TEST_F(RunControlTest, ConvertsFromMemoryToMemory) {
  std::ifstream file(fixtures::FixturePath("avi_mpeg4_mp3"), std::ios::binary);
  TMemoryStream in(std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {}));
  TMemoryStream out;
  int t = enc_.AddTask(in, "clip.avi");
  ASSERT_EQ(t, 0) << enc_.LastErrMsg();
  TOutputOptions o;
  o.VideoCodec = "mpeg4";
  o.AudioCodec = "aac";
  ASSERT_TRUE(enc_.SetOutputStream(t, out, "clip.mp4", &o)) << enc_.LastErrMsg();
  enc_.Start(0);
  ASSERT_EQ(ev_.Indexes(), (std::vector<int>{0, -1}));
  {
    std::lock_guard lock(ev_.m);
    EXPECT_TRUE(ev_.terminations[0].Finished) << ev_.terminations[0].ExceptionMsg;
  }
  ASSERT_GT(out.Data().size(), 1000u);
  // What landed in memory is a complete MP4 that reads back.
  TFFDecoder probe;
  ASSERT_TRUE(probe.LoadFile(StreamFileName(out, "result.mp4"))) << probe.LastErrMsg();
  EXPECT_EQ(probe.FormatName(), "mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(probe.VideoStreamCount(), 1);
  EXPECT_EQ(probe.AudioStreamCount(), 1);
  EXPECT_NEAR(probe.FileStreamInfo().Duration, 2000000, 100000);
}

// Start and stop at random moments, again and again: every run ends with its events, leaves the
// encoder reusable, and hangs nowhere.
TEST_F(RunControlTest, RandomStopsNeverHangOrLeak) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> delay_us(0, 60000);
  for (int cycle = 0; cycle < 200; ++cycle) {
    SCOPED_TRACE(cycle);
    ev_.final_seen = false;
    {
      std::lock_guard lock(ev_.m);
      ev_.terminations.clear();
    }
    AddJob("mp4_h264_aac", "cycle.mp4");
    enc_.Start(cycle % 3 == 0 ? 2 : 1);
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    enc_.Stop(true);
    ASSERT_TRUE(enc_.Terminated());
    ASSERT_TRUE(WaitForFinal());
    ASSERT_EQ(ev_.Indexes(), (std::vector<int>{0, -1}));
    enc_.ClearTasks();
  }
}

// The preview handler runs on the main thread while the convert thread waits for it. Turning the
// preview off from there must not wait for the convert thread: the handler hands the change to a
// helper and waits for it a bounded time, so that a wait on the convert thread shows as a failure
// and the run can still end.
TEST_F(RunControlTest, APreviewHandlerOnTheMainThreadTurnsThePreviewOff) {
  AddJob("mp4_h264_aac", "preview.mp4");
  enc_.SetPreviewBitmap(true);
  std::vector<std::thread> helpers;
  int previews = 0;
  std::vector<bool> turned_off;
  enc_.OnPreviewBitmap = [&](TCustomEncoder* e, const TPreviewInfo& info) {
    ++previews;
    EXPECT_TRUE(IsMainThread());
    ASSERT_NE(info.Bitmap, nullptr);
    EXPECT_EQ(info.Bitmap->Width(), 160);
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    helpers.emplace_back([e, done] {
      e->SetPreviewBitmap(false);
      done->set_value();
    });
    turned_off.push_back(finished.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
  };
  enc_.Start(1);
  const bool ended = WaitForFinal();
  for (auto& t : helpers) t.join();
  ASSERT_TRUE(ended);
  EXPECT_EQ(turned_off, std::vector<bool>{true});  // one picture, and none once it was off
  EXPECT_EQ(previews, 1);
  EXPECT_FALSE(enc_.PreviewBitmap());
  EXPECT_FALSE(enc_.Task(0).PostHooks.Contains(phBitmap));
  std::lock_guard lock(ev_.m);
  EXPECT_TRUE(ev_.terminations[0].Finished) << ev_.terminations[0].ExceptionMsg;
}

// The preview settings are written from the main thread while the convert thread updates the
// hooks after each picture: no write is lost, and none races with the other (ThreadSanitizer).
TEST_F(RunControlTest, PreviewSettingsChangedWhileConvertingAreKept) {
  AddJob("mp4_h264_aac", "toggle.mp4");
  enc_.SetPreviewBitmap(true);
  std::atomic<int> previews{0};
  enc_.SetTriggerEventInMainThread(false);
  enc_.OnPreviewBitmap = [&](TCustomEncoder*, const TPreviewInfo&) { ++previews; };
  enc_.Start(1);
  bool on = false;
  for (int i = 0; i < 20000 && !ev_.final_seen; ++i) {
    on = i % 2 == 0;
    enc_.SetPreview(on);
    WaitPendingMessages(std::chrono::milliseconds(1));
  }
  ASSERT_TRUE(WaitForFinal());
  EXPECT_GT(previews, 0);
  const TPostHooks expected = on ? TPostHooks{phPreview, phBitmap} : TPostHooks{phBitmap};
  EXPECT_EQ(enc_.Task(0).PostHooks, expected);
}

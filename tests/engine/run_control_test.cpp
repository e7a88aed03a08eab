// Run control: refused and repeated starts, termination signals, stop and pause from other
// threads, stops at random points, and an engine freed by its own termination handler.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "avlib/entry_points.h"
#include "avlib/main_thread.h"
#include "tests/engine/conversion_support.h"
#include "tests/engine/engine_test_support.h"

using namespace qarv;
using namespace qarv::fixtures;
using namespace qarv::testing_support;
using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

class RunControlTest : public EngineTest {
protected:
  // A short clip, so that a whole conversion takes a few frames' work.
  std::string ShortClip() {
    TClipSpec spec;
    spec.video_codec = "mpeg4";
    spec.audio_codec = "aac";
    spec.width = 160;
    spec.height = 120;
    spec.duration = 1.0;
    return MakeClip("short.mkv", spec);
  }
};

// A latch that one thread opens and another waits for.
class TLatch {
public:
  // Notifies under the lock: the waiter may destroy the latch as soon as it sees it open.
  void Open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return open_; });
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// The file was written to its end: every stream decodes without error.
void ExpectPlayable(const std::string& path) {
  const TFileFacts facts = ReadBack(path);
  ASSERT_TRUE(facts.opened) << path;
  EXPECT_EQ(facts.decode_errors, 0) << path;
  EXPECT_EQ(facts.format, "mov,mp4,m4a,3gp,3g2,mj2");
}

}  // namespace

TEST_F(RunControlTest, AStartWithoutInputOrOutputEndsAtOnceWithItsMessage) {
  const struct {
    bool input, output;
    const char* message;
  } cases[] = {{true, false, "At least one output file must be specified"},
               {false, false, "At least one output file must be specified"},
               {false, true, "At least one input file must be specified"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    auto e = NewEngine();
    const std::string out = Out("refused.mp4");
    if (c.input) {
      ASSERT_TRUE(e->OpenInputFile(FixturePath("avi_mpeg4_mp3"))) << e->LastErrMsg;
    }
    if (c.output) {
      ASSERT_EQ(e->OpenOutputFile(out, false), 1) << e->LastErrMsg;
    }
    int terminated = 0;
    std::thread::id raised_on;
    e->OnTerminate = [&](TCustomFFmpeg*) {
      ++terminated;
      raised_on = std::this_thread::get_id();
    };
    EXPECT_FALSE(e->StartConvert(true));
    EXPECT_EQ(terminated, 1);
    EXPECT_EQ(raised_on, std::this_thread::get_id());
    EXPECT_TRUE(e->FatalException);
    EXPECT_EQ(e->FatalMessage, c.message);
    EXPECT_TRUE(e->Terminated);
    EXPECT_FALSE(e->Converting);
    EXPECT_EQ(e->nb_input_files, 0);
    EXPECT_EQ(e->nb_output_files, 0);
    EXPECT_FALSE(fs::exists(out));  // the output that received nothing is gone
    // A terminated engine cannot be started again, and says nothing more.
    EXPECT_FALSE(e->StartConvert(false));
    e->StopOrTerminate(true);
    EXPECT_EQ(terminated, 1);
  }
}

TEST_F(RunControlTest, ASecondStartAfterAConversionDoesNothing) {
  auto e = NewEngine();
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), Out("once.mp4"))) << e->LastErrMsg;
  int terminated = 0;
  e->OnTerminate = [&](TCustomFFmpeg*) { ++terminated; };
  EXPECT_FALSE(e->StartConvert(false));  // inline: the conversion has run when it returns
  EXPECT_TRUE(e->Finished);
  EXPECT_TRUE(e->Terminated);
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(e->StartConvert(true));
  EXPECT_FALSE(e->StartConvert(false));
  e->Stop(true);
  e->StopOrTerminate(true);
  EXPECT_EQ(terminated, 1);
  EXPECT_FALSE(e->FatalException);
  ExpectPlayable(Out("once.mp4"));
}

TEST_F(RunControlTest, ATaskThatNeverStartedIsTerminatedFromAThreadOfTheEngine) {
  auto e = NewEngine();
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), Out("never.mp4"))) << e->LastErrMsg;
  std::atomic<int> terminated{0};
  std::thread::id raised_on;
  e->OnTerminate = [&](TCustomFFmpeg*) {
    raised_on = std::this_thread::get_id();
    ++terminated;
  };
  e->StopOrTerminate(true);
  EXPECT_EQ(terminated, 1);
  EXPECT_NE(raised_on, std::this_thread::get_id());
  EXPECT_TRUE(e->Terminated);
  EXPECT_FALSE(e->Finished);
  EXPECT_FALSE(e->StartConvert(false));
  e->StopOrTerminate(true);
  EXPECT_EQ(terminated, 1);
}

TEST_F(RunControlTest, AThreadedConversionRunsOnItsOwnThreadAndEndsOnce) {
  auto e = NewEngine();
  const std::string out = Out("threaded.mp4");
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), out)) << e->LastErrMsg;
  TLatch ended;
  std::atomic<int> terminated{0};
  std::thread::id raised_on;
  e->OnTerminate = [&](TCustomFFmpeg*) {
    raised_on = std::this_thread::get_id();
    ++terminated;
    ended.Open();
  };
  EXPECT_TRUE(e->StartConvert(true, tpLower));
  EXPECT_FALSE(e->StartConvert(true));  // already converting
  ended.Wait();
  e->Stop(true);  // returns once the thread has left the conversion
  EXPECT_EQ(terminated, 1);
  EXPECT_NE(raised_on, std::this_thread::get_id());
  EXPECT_TRUE(e->Finished);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  ExpectPlayable(out);
}

// The job's priority reaches every thread the conversion makes: the decoder's, the scaler's and
// the encoder's, not only the conversion thread itself.
TEST_F(RunControlTest, EveryThreadOfAThreadedConversionRunsAtTheJobsPriority) {
  auto tasks = [] {
    std::map<int, int> nice;  // thread id -> nice value
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      const int tid = std::stoi(entry.path().filename().string());
      errno = 0;
      const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
      if (errno == 0) nice[tid] = value;
    }
    return nice;
  };
  TClipSpec spec;
  spec.video_codec = "libx264";
  spec.width = 640;
  spec.height = 360;
  spec.duration = 1.0;
  const std::string input = MakeClip("hd.mp4", spec);
  auto run = [&](const std::string& output, const std::function<void()>& at_frame_ten) {
    auto e = NewEngine();
    e->thread_count = 3;
    ASSERT_TRUE(ConfigureJob(*e, input, output)) << e->LastErrMsg;
    e->OnOutputVideoHook = [&](TCustomFFmpeg*, TBitmap&, int frame, int64_t, bool&, bool&) {
      if (frame == 10 && at_frame_ten) at_frame_ten();
    };
    TLatch ended;
    e->OnTerminate = [&](TCustomFFmpeg*) { ended.Open(); };
    ASSERT_TRUE(e->StartConvert(true, tpLower));
    ended.Wait();
    e->Stop(true);
    EXPECT_TRUE(e->Finished) << e->FatalMessage;
  };
  // A first run makes whatever the process keeps for later (the log's thread).
  run(Out("warm.mp4"), nullptr);
  const std::map<int, int> before = tasks();
  std::map<int, int> during;
  run(Out("lower.mp4"), [&] { during = tasks(); });
  int made = 0;
  for (const auto& [tid, nice] : during) {
    if (before.count(tid)) continue;
    made += 1;
    EXPECT_EQ(nice, NiceValueOf(tpLower)) << "thread " << tid;
  }
  // The conversion thread, three decoding threads and the encoder's at least.
  EXPECT_GE(made, 5);
}

// A waiting stop that arrives while the termination handler runs (the engine already reads as
// terminated) returns only after the handler: callers rely on the end having been signalled.
TEST_F(RunControlTest, AWaitingStopDuringTheTerminationHandlerWaitsForIt) {
  for (bool converted : {true, false}) {
    SCOPED_TRACE(converted ? "after a threaded conversion" : "a task that never started");
    auto e = NewEngine();
    ASSERT_TRUE(ConfigureJob(*e, ShortClip(), Out("late_stop.mp4"))) << e->LastErrMsg;
    TLatch entered;
    std::atomic<bool> handler_done{false};
    e->OnTerminate = [&](TCustomFFmpeg*) {
      entered.Open();
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      handler_done = true;
    };
    if (converted)
      ASSERT_TRUE(e->StartConvert(true));
    else
      e->StopOrTerminate(false);
    entered.Wait();
    EXPECT_TRUE(e->Terminated);
    e->StopOrTerminate(true);
    EXPECT_TRUE(handler_done);
  }
}

// Stops from another thread at three moments: before the first packet, while running, while
// paused. Each leaves a complete file and a conversion that did not finish.
TEST_F(RunControlTest, StopWithWaitingFromAnotherThread) {
  enum TMoment { mBeforeFirstPacket, mRunning, mPaused };
  const std::string input = ShortClip();
  for (TMoment moment : {mBeforeFirstPacket, mRunning, mPaused}) {
    SCOPED_TRACE(moment);
    auto e = NewEngine();
    const std::string out = Out("stop" + std::to_string(moment) + ".mp4");
    ASSERT_TRUE(ConfigureJob(*e, input, out)) << e->LastErrMsg;
    e->ReportInterval = 0;
    TLatch reached;
    std::atomic<bool> once{false};
    std::atomic<int> frames_at_progress{-1};
    // The convert thread waits at the chosen moment until the request has been made, so that the
    // moment does not depend on how fast the machine is. The set-up ends with the stream mapping,
    // before the first packet is read.
    auto hold = [&] {
      reached.Open();
      while (!e->Broken && !(moment == mPaused && e->Paused())) std::this_thread::sleep_for(1ms);
    };
    TFFLogger logger;
    logger.SetTriggerEventInMainThread(false);
    logger.SetLogLevel(llDebug);
    logger.OnLog = [&](const void*, uint32_t, TLogLevel, const std::string& line) {
      if (moment == mBeforeFirstPacket && line == "Stream mapping:" && !once.exchange(true)) hold();
    };
    e->OnProgress = [&](TCustomFFmpeg*, int, int frame, int, float, float, int64_t, int64_t, int64_t) {
      if (moment != mBeforeFirstPacket && !once.exchange(true)) {
        frames_at_progress = frame;
        hold();
      }
    };
    std::atomic<int> terminated{0};
    e->OnTerminate = [&](TCustomFFmpeg*) { ++terminated; };
    ASSERT_TRUE(e->StartConvert(true));
    reached.Wait();
    if (moment == mPaused) {
      e->Pause();
      EXPECT_TRUE(e->Paused());
    }
    std::thread stopper([&] { e->Stop(true); });
    stopper.join();
    EXPECT_EQ(terminated, 1);
    EXPECT_FALSE(e->Paused());
    EXPECT_FALSE(e->Finished);
    EXPECT_FALSE(e->FatalException) << e->FatalMessage;
    EXPECT_TRUE(e->Terminated);
    e.reset();
    const TFileFacts facts = ReadBack(out);
    ASSERT_TRUE(facts.opened);
    EXPECT_EQ(facts.decode_errors, 0);
    // A track that never received a sample is not listed by the reader.
    const TStreamFacts* v = facts.First(AVMEDIA_TYPE_VIDEO);
    const int frames = v ? v->frames : 0;
    if (moment == mBeforeFirstPacket) {
      EXPECT_EQ(frames, 0);
    } else {
      EXPECT_GE(frames, frames_at_progress.load());
    }
    EXPECT_LT(frames, 25);  // the clip has 25
  }
}

TEST_F(RunControlTest, StopWaitingOnTheMainThreadServesCallsQueuedForIt) {
  ASSERT_TRUE(IsMainThread());
  auto e = NewEngine();
  const std::string out = Out("main.mp4");
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), out)) << e->LastErrMsg;
  e->ReportInterval = 0;
  TLatch reached;
  std::atomic<int> served{0};
  // Progress handed to the main thread, as the encoder component does: the convert thread
  // blocks until the main thread has run it.
  e->OnProgress = [&](TCustomFFmpeg*, int, int, int, float, float, int64_t, int64_t, int64_t) {
    reached.Open();
    CallInMainThread([&] { ++served; });
  };
  ASSERT_TRUE(e->StartConvert(true));
  reached.Wait();
  e->Stop(true);
  EXPECT_GE(served, 1);
  EXPECT_TRUE(e->Terminated);
  EXPECT_FALSE(e->FatalException) << e->FatalMessage;
  e.reset();
  ExpectPlayable(out);
}

TEST_F(RunControlTest, AHundredStopsAtRandomPointsEachLeaveAPlayableFile) {
  TClipSpec spec;
  spec.video_codec = "mpeg4";
  spec.audio_codec = "aac";
  spec.width = 64;
  spec.height = 48;
  spec.duration = 0.5;
  const std::string input = MakeClip("tiny.mkv", spec);
  // Wider than the player's 720: the job scales it, on the encoder's scaler threads when threaded.
  spec.width = 736;
  const std::string wide = MakeClip("wide.mkv", spec);
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> delay_us(0, 30000);
  const std::string out = Out("random.mp4");
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    auto e = NewEngine();
    e->SetVerbose(-1);
    // Every other round with the job's threads on a picture to scale, so that stops also land
    // while pictures are being scaled or wait for the encoder's thread.
    e->thread_count = round % 2 ? 2 : 1;
    ASSERT_TRUE(ConfigureJob(*e, round % 2 ? wide : input, out)) << e->LastErrMsg;
    ASSERT_TRUE(e->StartConvert(true));
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    e->Stop(true);
    ASSERT_TRUE(e->Terminated);
    ASSERT_FALSE(e->FatalException) << e->FatalMessage;
    e.reset();
    const TFileFacts facts = ReadBack(out);
    ASSERT_TRUE(facts.opened);
    ASSERT_EQ(facts.decode_errors, 0);
  }
}

TEST_F(RunControlTest, AnEngineFreedByItsOwnTerminationHandler) {
  for (bool threaded : {true, false}) {
    SCOPED_TRACE(threaded);
    TCustomFFmpeg* e = new TCustomFFmpeg(20);
    const std::string out = Out(threaded ? "self_t.mp4" : "self_i.mp4");
    ASSERT_TRUE(ConfigureJob(*e, ShortClip(), out)) << e->LastErrMsg;
    TLatch freed;
    e->OnTerminate = [&](TCustomFFmpeg* sender) {
      delete sender;
      freed.Open();
    };
    e->StartConvert(threaded);
    freed.Wait();
    ExpectPlayable(out);
  }
}

TEST_F(RunControlTest, AnEngineFreedFromAnotherThreadRightAfterItEnded) {
  auto e = NewEngine();
  const std::string out = Out("after.mp4");
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), out)) << e->LastErrMsg;
  TLatch ended;
  e->OnTerminate = [&](TCustomFFmpeg*) { ended.Open(); };
  ASSERT_TRUE(e->StartConvert(true));
  ended.Wait();
  std::thread([&] { e.reset(); }).join();
  ExpectPlayable(out);
}

TEST_F(RunControlTest, AnEngineFreedWhileConvertingStopsFirst) {
  auto e = NewEngine();
  const std::string out = Out("freed.mp4");
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), out)) << e->LastErrMsg;
  std::atomic<int> terminated{0};
  e->OnTerminate = [&](TCustomFFmpeg*) { ++terminated; };
  ASSERT_TRUE(e->StartConvert(true));
  e.reset();
  EXPECT_EQ(terminated, 1);
  ExpectPlayable(out);
}

TEST_F(RunControlTest, PauseActsOnlyOnAThreadedConversion) {
  auto e = NewEngine();
  e->Pause();  // nothing to pause yet
  EXPECT_FALSE(e->Paused());
  ASSERT_TRUE(ConfigureJob(*e, ShortClip(), Out("pause.mp4"))) << e->LastErrMsg;
  bool paused_inline = true;
  e->OnProgress = [&](TCustomFFmpeg* sender, int, int, int, float, float, int64_t, int64_t, int64_t) {
    sender->Pause();
    paused_inline = sender->Paused();
  };
  e->StartConvert(false);
  EXPECT_FALSE(paused_inline);
  EXPECT_TRUE(e->Finished);
}

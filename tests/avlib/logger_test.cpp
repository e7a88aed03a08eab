/*
 * Checks how log text travels from the library callback, or from a direct Log call, to the OnLog
 * handler of the current TFFLogger: level conversion, filtering, joining of partial lines,
 * counting of repeats and the choice of the thread that runs the handler. Most tests share a
 * fixture that places its own router and records its lines, while Feed plays the part of the
 * library. A second application router cannot be made while one exists, so a test that needs its
 * own deletes the fixture's first. Where lines go to the main thread, that thread must keep
 * serving its queue, or the logging threads never finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/main_thread.h"

using namespace qarv;

namespace {

// One call of OnLog. The text is copied, because the handler only gets a reference to it.
struct TLine {
  const void* sender;
  uint32_t thread;
  TLogLevel level;
  std::string msg;
};

// An application-placed router that records its lines, delivered on the calling thread.
class LoggerTest : public testing::Test {
protected:
  void SetUp() override {
    logger_ = new TFFLogger;
    // With delivery on the calling thread, a line is recorded by the time Feed or Log returns, so
    // most tests need not serve the queue.
    logger_->SetTriggerEventInMainThread(false);
    logger_->OnLog = [this](const void* s, uint32_t t, TLogLevel l, const std::string& m) {
      // The handler runs on whichever thread logs, so two writers may arrive here at once.
      std::lock_guard lock(mutex_);
      lines_.push_back({s, t, l, m});
    };
  }
  // Deleting a null pointer does nothing, so a test that destroys the router itself must set
  // logger_ to null.
  void TearDown() override { delete logger_; }

  std::vector<TLine> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const auto& l : Lines()) out.push_back(l.msg);
    return out;
  }

  TFFLogger* logger_ = nullptr;
  std::mutex mutex_;
  std::vector<TLine> lines_;
};

// The attribute makes the compiler check the arguments against the format: parameter 3 is the
// format, and the values start at 4.
void Feed(void* avcl, int level, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
void Feed(void* avcl, int level, const char* fmt, ...) {
  va_list vl;
  va_start(vl, fmt);
  LibraryLogCallback(avcl, level, fmt, vl);
  va_end(vl);
}

// A library-style context: its first member points at its class description.
const char* ParentName(void*) { return "parent"; }
const char* ChildName(void*) { return "child"; }
struct TFakeParent {
  const AVClass* cls;
};
// The parent is found through the byte offset stored in kChildClass, so this member may move as
// long as offsetof names it.
struct TFakeChild {
  const AVClass* cls;
  TFakeParent* parent;
};
AVClass MakeClass(const char* name, const char* (*item_name)(void*), int parent_offset) {
  AVClass c{};
  c.class_name = name;
  c.item_name = item_name;
  c.version = LIBAVUTIL_VERSION_INT;
  // To the library a zero offset means that there is no parent context, as for kParentClass.
  c.parent_log_context_offset = parent_offset;
  return c;
}
const AVClass kParentClass = MakeClass("parent", ParentName, 0);
const AVClass kChildClass = MakeClass("child", ChildName, offsetof(TFakeChild, parent));

// Writes an address as the line prefix shows it: upper-case hex, padded with zeros to at least
// eight digits. 0x1A2B gives 00001A2B, and longer addresses keep all their digits.
std::string Hex(const void* p) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%08" PRIXPTR, reinterpret_cast<uintptr_t>(p));
  return buf;
}

}  // namespace

// A library number between two levels counts as the lower one: 39 is below verbose (40) and gives
// llInfo (32). Below zero, -7 is still llPanic and llQuiet begins at -8.
TEST(LogLevels, ConversionsBothWays) {
  const struct {
    int av;
    TLogLevel level;
  } cases[] = {{-100, llQuiet}, {-8, llQuiet}, {-7, llPanic}, {0, llPanic},    {7, llPanic},
               {8, llFatal},    {15, llFatal}, {16, llError}, {24, llWarning}, {32, llInfo},
               {39, llInfo},    {40, llVerbose}, {47, llVerbose}, {48, llDebug}, {56, llDebug}};
  for (const auto& c : cases) EXPECT_EQ(AVToLogLevel(c.av), c.level) << c.av;
  // Counts through the enumerators, so their values must stay consecutive from llQuiet to llDebug.
  for (int l = llQuiet; l <= llDebug; ++l)
    EXPECT_EQ(AVToLogLevel(LogLevelToAV(static_cast<TLogLevel>(l))), l);
  EXPECT_EQ(LogLevelToAV(llQuiet), AV_LOG_QUIET);
  EXPECT_EQ(LogLevelToAV(llDebug), AV_LOG_DEBUG);
}

// Names are accepted in any of the letter cases tried, and numbers are on the library's scale:
// "20" lies between 16 and 24 and gives llError.
TEST_F(LoggerTest, OptLogLevelAcceptsNamesAndNumbers) {
  const struct {
    const char* text;
    TLogLevel level;
  } cases[] = {{"WARNING", llWarning}, {"20", llError},  {"-1", llPanic}, {"quiet", llQuiet},
               {"Debug", llDebug},     {"48", llDebug},  {"-8", llQuiet}, {"info", llInfo}};
  for (const auto& c : cases) {
    logger_->OptLogLevel(c.text);
    EXPECT_EQ(logger_->LogLevel(), c.level) << c.text;
  }
  // Starts from a known level, to show that a refused text leaves it unchanged.
  logger_->SetLogLevel(llInfo);
  for (const char* bad : {"", "loud", "12x", " 3"}) {
    EXPECT_THROW(logger_->OptLogLevel(bad), EConvertError) << bad;
    EXPECT_EQ(logger_->LogLevel(), llInfo);
  }
}

TEST_F(LoggerTest, LogFiltersByLevelWithVerboseAlwaysPassingUnlessQuiet) {
  const struct {
    TLogLevel threshold, message;
    bool passes;
  } cases[] = {{llInfo, llVerbose, true},   {llInfo, llDebug, false},  {llInfo, llError, true},
               {llInfo, llInfo, true},      {llQuiet, llVerbose, false}, {llQuiet, llError, false},
               {llError, llWarning, false}, {llError, llVerbose, true}, {llDebug, llDebug, true}};
  for (const auto& c : cases) {
    logger_->SetLogLevel(c.threshold);
    // Lines pile up over the cases, so each case looks only at the growth of the list.
    size_t before = Lines().size();
    logger_->Log(this, c.message, "message");
    EXPECT_EQ(Lines().size() - before, c.passes ? 1u : 0u) << c.threshold << "/" << c.message;
  }
  logger_->SetLogLevel(llInfo);
  logger_->Log(this, llError, "%d%% of %s", 50, "work");
  ASSERT_FALSE(Lines().empty());
  EXPECT_EQ(Lines().back().msg, "50% of work");
  EXPECT_EQ(Lines().back().sender, this);
  EXPECT_EQ(Lines().back().thread, CurrentThreadID());
  EXPECT_EQ(logger_->LogInfo().LogMsg, "50% of work");
  logger_->Log(this, llError, "100% literal");  // no arguments: not a format
  EXPECT_EQ(Lines().back().msg, "100% literal");
}

TEST_F(LoggerTest, LineSplitOverTwoCallsIsOneLineWithOnePrefix) {
  TFakeParent parent{&kParentClass};
  TFakeChild child{&kChildClass, &parent};
  // There is no newline yet, so the router holds the text back and nothing is delivered.
  Feed(&child, AV_LOG_ERROR, "split %s", "first half, ");
  EXPECT_TRUE(Lines().empty());
  Feed(&child, AV_LOG_ERROR, "second half %d\n", 2);
  ASSERT_EQ(Lines().size(), 1u);
  // The outermost context comes first, each with its item name and address. The second call
  // continues the line and adds no prefix of its own.
  EXPECT_EQ(Lines()[0].msg, "[parent @ " + Hex(&parent) + "] [child @ " + Hex(&child) +
                                "]split first half, second half 2");
  EXPECT_EQ(Lines()[0].level, llError);
  EXPECT_EQ(Lines()[0].sender, logger_);
}

TEST_F(LoggerTest, RepeatedLinesAreCountedOnce) {
  // The first line goes out at once and the other two are only counted. The count is delivered
  // when a different text arrives, just before that text.
  for (int i = 0; i < 3; ++i) Feed(nullptr, AV_LOG_WARNING, "same line\n");
  EXPECT_EQ(Texts(), std::vector<std::string>{"same line"});
  Feed(nullptr, AV_LOG_WARNING, "other line\n");
  EXPECT_EQ(Texts(), (std::vector<std::string>{"same line", "    Last message repeated 2 times",
                                               "other line"}));
  // Two texts within one call give two lines; text above the threshold is dropped.
  Feed(nullptr, AV_LOG_ERROR, "a\nb\n");
  Feed(nullptr, AV_LOG_DEBUG, "too detailed\n");
  // Three lines from the repeat check plus "a" and "b"; the debug line adds none.
  EXPECT_EQ(Texts().size(), 5u);
  EXPECT_EQ(Texts()[3], "a");
  EXPECT_EQ(Texts()[4], "b");
}

TEST_F(LoggerTest, PartialLinesOfTwoThreadsDoNotMix) {
  std::atomic<int> step{0};
  // Each writer waits for its own step and then for the one two later: A writes at 0 and 2, B at 1
  // and 3. Partial text kept in common would give a mixed line here. The scheme works for exactly
  // two writers.
  auto writer = [&](const char* name, int mine) {
    while (step.load() != mine) std::this_thread::yield();
    Feed(nullptr, AV_LOG_ERROR, "%s begins ", name);
    step.fetch_add(1);
    while (step.load() != mine + 2) std::this_thread::yield();
    Feed(nullptr, AV_LOG_ERROR, "%s ends\n", name);
    step.fetch_add(1);
  };
  // Interleaved: A begins, B begins, A ends, B ends.
  std::thread a(writer, "A", 0), b(writer, "B", 1);
  a.join();
  b.join();
  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].msg, "A begins A ends");
  EXPECT_EQ(lines[1].msg, "B begins B ends");
  EXPECT_NE(lines[0].thread, lines[1].thread);
}

TEST_F(LoggerTest, OverlongMessageIsBoundedToTheLineBuffer) {
  std::string big(5000, 'x');
  Feed(nullptr, AV_LOG_ERROR, "%s\n", big.c_str());
  // The newline of the long message lies beyond the 2047 characters kept, so a separate one makes
  // sure that the line is ended.
  Feed(nullptr, AV_LOG_ERROR, "\n");
  ASSERT_GE(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0].msg, std::string(2047, 'x'));
}

TEST_F(LoggerTest, LibraryMessagesReachTheRouterOnceAvutilIsLoaded) {
  // The functions in FF can be called only after this load has bound them.
  ASSERT_TRUE(FFLoader().Load(avUtil)) << FFLoader().LastErrMsg();
  logger_->InstallAVLogCallback();  // this router was made after the load's installation
  logger_->SetLogLevel(llWarning);
  // Setting the router's level also sets the library's own.
  EXPECT_EQ(FF.av_log_get_level(), AV_LOG_WARNING);
  FF.av_log(nullptr, AV_LOG_ERROR, "from the library %d\n", 42);
  FF.av_log(nullptr, AV_LOG_INFO, "below the threshold\n");
  EXPECT_EQ(Texts(), std::vector<std::string>{"from the library 42"});
  // The library's level is global and outlives this router, so it is not left at llWarning.
  logger_->SetLogLevel(llInfo);
}

TEST_F(LoggerTest, MainThreadDeliveryRunsTheHandlerOnTheMainThread) {
  logger_->SetTriggerEventInMainThread(true);
  std::thread::id handler_thread;
  logger_->OnLog = [&](const void*, uint32_t, TLogLevel, const std::string&) {
    handler_thread = std::this_thread::get_id();
  };
  std::atomic<bool> done{false};
  // Feed returns only after the main thread has run the handler. The main thread therefore serves
  // its queue until done is set; joining at once would deadlock.
  std::thread worker([&] {
    Feed(nullptr, AV_LOG_ERROR, "from a worker\n");
    done = true;
  });
  while (!done) WaitPendingMessages(std::chrono::milliseconds(10));
  worker.join();
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_EQ(logger_->LogInfo().LogMsg, "from a worker");
  EXPECT_NE(logger_->LogInfo().ThreadID, CurrentThreadID());  // produced by the worker
}

TEST_F(LoggerTest, OnlyOneApplicationRouter) {
  EXPECT_THROW(TFFLogger second, EAssertionFailed);
  EXPECT_EQ(DefaultLogger(), logger_);
}

// A worker's line waits for the main thread while the main thread destroys the router: the
// queued call must not reach the destroyed router's handler.
TEST_F(LoggerTest, LineQueuedForTheMainThreadIsDroppedWhenItsRouterIsDestroyed) {
  std::atomic<int> calls{0};
  logger_->SetTriggerEventInMainThread(true);
  logger_->OnLog = [&calls](const void*, uint32_t, TLogLevel, const std::string&) { ++calls; };
  std::atomic<bool> posted{false};
  // The hook tells the test that the line is really in the queue before the router is destroyed.
  SetMainThreadWakeup([&posted] { posted = true; });
  std::thread worker([] { Feed(nullptr, AV_LOG_ERROR, "queued for the main thread\n"); });
  while (!posted) std::this_thread::yield();
  // The hook refers to the local flag, so it is removed before that goes out of scope.
  SetMainThreadWakeup(nullptr);
  delete logger_;
  logger_ = nullptr;
  while (ProcessPendingMessages() == 0) std::this_thread::yield();
  worker.join();
  EXPECT_EQ(calls, 0);
}

// Workers log through the library callback and through the default router while the main
// thread keeps replacing the automatically made router with its own and destroying that. No
// handler runs once its router is destroyed. (A race: it shows reliably under the sanitizers.)
TEST_F(LoggerTest, WorkersLogWhileRoutersComeAndGo) {
  // The fixture's router has to go, or making another one below would throw.
  delete logger_;
  logger_ = nullptr;
  std::atomic<int> running{0};
  // A worker may be blocked until its line is served here, so joining comes only after running has
  // dropped to zero.
  auto pump_until_stopped = [&running] {
    while (running > 0) WaitPendingMessages(std::chrono::milliseconds(1));
  };
  for (int round = 0; round < 200; ++round) {
    DefaultLogger();  // the automatically made router is current again
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
      // Counted before the thread starts, so that the pump cannot see zero while a worker has yet
      // to begin.
      ++running;
      workers.emplace_back([&stop, &running, t] {
        while (!stop) {
          if (t == 0)
            DefaultLogger()->Log(nullptr, llError, "through the default router");
          else
            Feed(nullptr, AV_LOG_ERROR, "worker %d\n", t);
        }
        --running;
      });
    }
    auto* mine = new TFFLogger;  // replaces the automatic router a worker may be inside
    // Even rounds deliver on the main thread and odd ones on the worker, so both paths meet the
    // destruction.
    mine->SetTriggerEventInMainThread(round % 2 == 0);
    std::atomic<int> delivered{0};
    std::atomic<bool> destroyed{false};
    std::atomic<int> after_destruction{0};
    mine->OnLog = [&](const void*, uint32_t, TLogLevel, const std::string&) {
      ++delivered;
      if (destroyed) ++after_destruction;
    };
    while (delivered == 0) WaitPendingMessages(std::chrono::milliseconds(1));
    // The workers' direct Log calls may hold the router, so they stop first; library lines
    // keep coming while it is destroyed.
    stop = true;
    pump_until_stopped();
    for (auto& w : workers) w.join();
    ++running;
    std::thread library_only([&running] {
      for (int i = 0; i < 50; ++i) Feed(nullptr, AV_LOG_ERROR, "late line %d\n", i);
      --running;
    });
    delete mine;
    // Set only once the destructor has returned, so a handler call that sees the flag came too
    // late.
    destroyed = true;
    // Serves the calls still queued after the destruction; one that reached the old handler would
    // be counted.
    pump_until_stopped();
    library_only.join();
    ASSERT_EQ(after_destruction, 0) << "round " << round;
  }
}

TEST(DefaultLoggerTest, AutoCreatedRouterIsReplacedByTheApplications) {
  TFFLogger* autoLogger = DefaultLogger();
  EXPECT_TRUE(autoLogger->AutoCreated());
  EXPECT_EQ(DefaultLogger(), autoLogger);
  auto* mine = new TFFLogger;
  EXPECT_FALSE(mine->AutoCreated());
  EXPECT_EQ(DefaultLogger(), mine);
  // With the application's router gone, DefaultLogger falls back to an automatic one. The check
  // does not require it to be the same object as before.
  delete mine;
  EXPECT_TRUE(DefaultLogger()->AutoCreated());
}

// Several reasons differ from the C library's wording, such as "I/O error" for EIO, so they must
// not be taken from strerror. A code without a reason is shown by its number.
TEST(ErrorTextTest, KnownCodesHaveTheirReasons) {
  const struct {
    int code;
    const char* reason;
  } cases[] = {{AVERROR(ENOENT), "No such file or directory"},
               {AVERROR(EIO), "I/O error"},
               {AVERROR(ENOMEM), "Not enough memory"},
               {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
               {AVERROR_EOF, "End of file"},
               {AVERROR(EDOM), "Number syntax expected in filename"},
               {AVERROR_DEMUXER_NOT_FOUND, "Unknown format"},
               {AVERROR_PROTOCOL_NOT_FOUND, "Unsupported network protocol"},
               {AVERROR_PATCHWELCOME, "Not yet implemented in FFmpeg"},
               {AVERROR(EINVAL), "Invalid argument"},
               {AVERROR(EFBIG), "File too large"},
               {-12345, "Error number -12345 occurred"}};
  for (const auto& c : cases) EXPECT_EQ(ErrorText("movie.avi", c.code), std::string("movie.avi: ") + c.reason);
}

#include <gtest/gtest.h>

#include <fenv.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <thread>
#include <vector>

#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/main_thread.h"
#include "avlib/threads.h"
#include <sys/resource.h>
#include "avlib/utils.h"

using namespace qarv;

TEST(MainThread, WorkerCallRunsOnTheMainThreadAndWaitsForIt) {
  ASSERT_TRUE(IsMainThread());
  const auto main_id = std::this_thread::get_id();
  std::atomic<bool> returned{false};
  std::thread::id ran_on;
  // Plain variables suffice: the worker reads `value` after its call has finished, and the main
  // thread reads the result after the join.
  int value = 0;
  int seen_by_worker = -1;
  std::thread worker([&] {
    EXPECT_FALSE(IsMainThread());
    CallInMainThread([&] {
      ran_on = std::this_thread::get_id();
      value = 7;
    });
    seen_by_worker = value;  // the call has finished when CallInMainThread returns
    returned = true;
  });
  while (!returned) WaitPendingMessages(std::chrono::milliseconds(5));
  worker.join();
  EXPECT_EQ(ran_on, main_id);
  EXPECT_EQ(seen_by_worker, 7);
}

// Waiting for a worker that first needs the main thread: on the main thread the wait serves its
// call (a plain wait would never end); on a worker it is a wait for the notification.
TEST(MainThread, WaitServingMainThreadRunsTheCallsOfTheThreadItWaitsFor) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    CallInMainThread([] {});  // a log line, say
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    while (!done) WaitServingMainThread(lock, cv, std::chrono::milliseconds(10));
    EXPECT_TRUE(lock.owns_lock());
  }
  worker.join();

  bool notified = false, returned_unnotified = false;
  std::thread waiter([&] {
    std::unique_lock lock(m);
    WaitServingMainThread(lock, cv, std::chrono::milliseconds(10), std::chrono::milliseconds(20));
    returned_unnotified = true;  // its timeout: nobody notified it yet
    while (!notified) WaitServingMainThread(lock, cv, std::chrono::milliseconds(10));
  });
  while (true) {
    std::lock_guard lock(m);
    if (returned_unnotified) {
      notified = true;
      cv.notify_all();
      break;
    }
  }
  waiter.join();
  EXPECT_EQ(ProcessPendingMessages(), 0);  // the worker's wait served nothing
}

TEST(MainThread, CallOnTheMainThreadRunsDirectly) {
  int calls = 0;
  CallInMainThread([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  // An empty queue shows that the call did not pass through it.
  EXPECT_EQ(ProcessPendingMessages(), 0);
}

// A posted call never holds up its poster: the worker goes on before the main thread has run it,
// posted calls run in order with the waited ones, and a throwing one harms nothing after it.
TEST(MainThread, PostedCallsDoNotWaitAndRunInOrder) {
  // Only calls run by the main thread add to this, and only the main thread reads it, so it needs
  // no lock.
  std::vector<int> order;
  std::atomic<bool> posted{false};
  std::thread worker([&] {
    PostToMainThread([&] { order.push_back(1); });
    PostToMainThread([] { throw EListError("nobody catches this"); });
    PostToMainThread({});  // nothing to run: ignored
    posted = true;         // reached although the main thread has run nothing yet
    CallInMainThread([&] { order.push_back(2); });
    PostToMainThread([&] { order.push_back(3); });
  });
  while (!posted) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(order.empty());
  while (order.size() < 2) WaitPendingMessages(std::chrono::milliseconds(5));
  worker.join();
  // The third call may be posted after the loop has seen two entries. After the join it is
  // certainly queued, so one more turn runs it.
  ProcessPendingMessages();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  // On the main thread a post waits for the next turn of the queue.
  bool ran = false;
  PostToMainThread([&] { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(ProcessPendingMessages(), 1);
  EXPECT_TRUE(ran);
}

// A worker's results posted through its TAlive run on the main thread while it is not cut; those
// still queued when it is cut (a cancel, the worker's end) never run, from any copy.
TEST(MainThread, CallsPostedThroughACutAliveNeverRun) {
  TAlive alive;
  std::vector<int> ran;
  std::thread worker([&, copy = alive] {
    copy.Post([&] { ran.push_back(IsMainThread() ? 1 : -1); });
    copy.Post([&] { ran.push_back(IsMainThread() ? 2 : -2); });
  });
  worker.join();
  ProcessPendingMessages();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  std::thread late([copy = alive, &ran] { copy.Post([&] { ran.push_back(3); }); });
  late.join();
  alive.Cut();  // after the post, before the main thread's turn
  EXPECT_FALSE(alive.Alive());
  ProcessPendingMessages();
  TAlive().Post([&] { ran.push_back(4); });  // a new one runs again
  ProcessPendingMessages();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 4}));
}

TEST(MainThread, ExceptionReachesTheWorkerAndWakeupIsCalled) {
  std::atomic<int> wakeups{0};
  SetMainThreadWakeup([&] { ++wakeups; });
  std::atomic<bool> returned{false};
  bool caught = false;
  std::thread worker([&] {
    try {
      CallInMainThread([] { throw EListError("boom"); });
    } catch (const EListError& e) {
      // The exception crosses threads with its type and text intact.
      caught = std::string(e.what()) == "boom";
    }
    returned = true;
  });
  while (!returned) WaitPendingMessages(std::chrono::milliseconds(5));
  worker.join();
  SetMainThreadWakeup(nullptr);
  EXPECT_TRUE(caught);
  // One queued call gives exactly one wake-up.
  EXPECT_EQ(wakeups.load(), 1);
}

TEST(Utilities, FetchToken) {
  // With `remove`, the token and separator leave the source: "a=b=c" gives "a" and "b=c". If the
  // separator is absent, the whole source is the part and the result is false.
  const struct {
    const char* source;
    const char* sep;
    bool remove;
    const char* part;
    const char* rest;
    bool found;
  } cases[] = {{"a=b=c", "=", true, "a", "b=c", true},    {"a=b", "=", false, "a", "a=b", true},
               {"abc", "=", true, "abc", "", false},      {"abc", "=", false, "abc", "abc", false},
               {"x<CRLF>y", "<CRLF>", true, "x", "y", true}, {"=b", "=", true, "", "b", true},
               {"", "=", true, "", "", false}};
  for (const auto& c : cases) {
    // "stale" proves that the part is overwritten even when it ends up empty.
    std::string source = c.source, part = "stale";
    EXPECT_EQ(FetchToken(source, c.sep, c.remove, part), c.found) << c.source;
    EXPECT_EQ(part, c.part) << c.source;
    EXPECT_EQ(source, c.rest) << c.source;
  }
}

TEST(Utilities, ApplicationFolderHoldsTheRunningProgram) {
  std::string folder = ApplicationFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(folder.back(), '/');
  // Holds only while the test program is called avlib_tests.
  EXPECT_TRUE(std::filesystem::exists(folder + "avlib_tests"));
}

TEST(FloatingPoint, GuardMasksTrapsAndRestoresThem) {
  // Volatile keeps the compiler from working out the division in advance, so it really happens
  // inside the guard.
  volatile double zero = 0.0;
  ::feenableexcept(FE_DIVBYZERO);
  {
    TFloatingPointGuard guard;
    EXPECT_EQ(::fegetexcept() & FE_DIVBYZERO, 0);
    double r = 1.0 / zero;  // would raise SIGFPE with the trap enabled
    EXPECT_TRUE(std::isinf(r));
  }
  EXPECT_NE(::fegetexcept() & FE_DIVBYZERO, 0);
  ::fedisableexcept(FE_ALL_EXCEPT);
}

TEST(Threads, PriorityMapsToTheThreadsNiceValue) {
  // Linux keeps a nice value for each thread, so a thread ID is accepted here.
  const int before = ::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID()));
  std::thread t([] {
    ASSERT_TRUE(SetCurrentThreadPriority(tpLowest));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID())), NiceValueOf(tpLowest));
  });
  t.join();
  // Only that thread changed.
  EXPECT_EQ(::getpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadID())), before);
  // A lower nice value means a higher priority. Only the mapping is compared, as actually lowering
  // the value usually needs privileges.
  EXPECT_LT(NiceValueOf(tpTimeCritical), NiceValueOf(tpNormal));
}

TEST(Threads, ManualResetEventStaysSetUntilReset) {
  TEvent ev(false);
  EXPECT_FALSE(ev.WaitFor(std::chrono::milliseconds(1)));
  std::thread t([&] { ev.Set(); });
  // Returns even if Set came first, because the event keeps its state.
  ev.Wait();
  t.join();
  EXPECT_TRUE(ev.WaitFor(std::chrono::milliseconds(0)));  // still set for every later waiter
  ev.Reset();
  EXPECT_FALSE(ev.IsSet());
}

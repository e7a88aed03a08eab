/*
 * Hands work from other threads to one designated thread through a mutex-guarded first-in,
 * first-out queue. A blocking call lives on its caller's stack, valid because the caller sleeps
 * until it is marked done; a posted call is a heap entry that the draining loop deletes. Calls and
 * the wake-up run with the queue lock released, so they may use the queue themselves.
 */
#include "avlib/main_thread.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace qarv {

namespace {

struct TPendingCall {
  const std::function<void()>* proc;
  std::exception_ptr error;
  bool done = false;
  std::function<void()> owned;  // a posted call: nobody waits for it, the queue owns it
};

struct TQueue {
  std::mutex lock;
  std::condition_variable posted;    // a call was queued
  std::condition_variable finished;  // a call has run
  std::deque<TPendingCall*> calls;
  std::function<void()> wakeup;
  std::thread::id main_thread = std::this_thread::get_id();
};

TQueue& Queue() {
  static TQueue* queue = new TQueue;  // outlives every worker thread at exit
  return *queue;
}

// Pins the main thread to the thread that runs static initialisation.
const bool g_main_thread_pinned = (Queue(), true);

}  // namespace

bool IsMainThread() {
  TQueue& q = Queue();
  std::lock_guard lock(q.lock);
  return q.main_thread == std::this_thread::get_id();
}

void SetMainThread() {
  TQueue& q = Queue();
  std::lock_guard lock(q.lock);
  q.main_thread = std::this_thread::get_id();
}

void CallInMainThread(const std::function<void()>& proc) {
  if (IsMainThread()) {
    proc();
    return;
  }
  TQueue& q = Queue();
  TPendingCall call{&proc, nullptr, false, {}};
  std::function<void()> wakeup;
  {
    std::lock_guard lock(q.lock);
    q.calls.push_back(&call);
    // Copied under the lock because SetMainThreadWakeup may replace it meanwhile.
    wakeup = q.wakeup;
  }
  q.posted.notify_all();
  if (wakeup) wakeup();
  std::unique_lock lock(q.lock);
  q.finished.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void PostToMainThread(std::function<void()> proc) {
  if (!proc) return;
  TQueue& q = Queue();
  auto* call = new TPendingCall{nullptr, nullptr, false, std::move(proc)};
  // Points into the entry itself, so it can be set only once the entry exists. A non-empty `owned`
  // is what marks a posted call when the queue is drained.
  call->proc = &call->owned;
  std::function<void()> wakeup;
  {
    std::lock_guard lock(q.lock);
    q.calls.push_back(call);
    wakeup = q.wakeup;
  }
  q.posted.notify_all();
  if (wakeup) wakeup();
}

int ProcessPendingMessages() {
  TQueue& q = Queue();
  int ran = 0;
  for (;;) {
    TPendingCall* call;
    {
      std::lock_guard lock(q.lock);
      // Checked again before each call, since the previous one may have moved the main thread; any
      // other thread takes nothing and gets 0.
      if (q.calls.empty() || q.main_thread != std::this_thread::get_id()) break;
      call = q.calls.front();
      q.calls.pop_front();
    }
    if (call->owned) {
      // Nobody waits for a posted call: its exception has no receiver.
      try {
        call->owned();
      } catch (...) {
      }
      delete call;
      ++ran;
      continue;
    }
    try {
      (*call->proc)();
    } catch (...) {
      call->error = std::current_exception();
    }
    {
      std::lock_guard lock(q.lock);
      // Last use of `call`: once the lock is released, the waiter may return and end its life on
      // the stack.
      call->done = true;
    }
    q.finished.notify_all();
    ++ran;
  }
  return ran;
}

int WaitPendingMessages(std::chrono::milliseconds timeout) {
  TQueue& q = Queue();
  {
    std::unique_lock lock(q.lock);
    q.posted.wait_for(lock, timeout, [&] { return !q.calls.empty(); });
  }
  return ProcessPendingMessages();
}

void WaitServingMainThread(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::milliseconds poll, std::optional<std::chrono::milliseconds> worker_timeout) {
  if (IsMainThread()) {
    // `cv` is not watched on this branch: with a `poll` of 5 ms and no queued call, a notification
    // is noticed only after about 5 ms.
    lock.unlock();
    WaitPendingMessages(poll);
    lock.lock();
  } else if (worker_timeout) {
    cv.wait_for(lock, *worker_timeout);
  } else {
    cv.wait(lock);
  }
}

void SetMainThreadWakeup(std::function<void()> wakeup) {
  TQueue& q = Queue();
  std::lock_guard lock(q.lock);
  q.wakeup = std::move(wakeup);
}

}  // namespace qarv

// Calls that must run on the main thread (the thread that runs the user interface).
//
// A worker posts a call and waits until the main thread has run it; the main thread runs the
// queue whenever it calls ProcessPendingMessages. A program with an event loop installs a
// wake-up so that its loop drains the queue promptly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace qarv {

// The main thread is the one that started the process, unless SetMainThread names another.
bool IsMainThread();
void SetMainThread();

// Runs `proc` on the main thread and returns when it has run; on the main thread it runs
// directly. An exception thrown by `proc` is rethrown to the caller.
void CallInMainThread(const std::function<void()>& proc);

// Queues `proc` for the main thread and returns at once; on the main thread too (it then runs at
// the next ProcessPendingMessages). For reports that must never hold up the worker.
void PostToMainThread(std::function<void()> proc);

// Runs every queued call (main thread only). Returns how many ran.
int ProcessPendingMessages();

// Waits up to `timeout` for a queued call, then runs the queue. Returns how many ran.
int WaitPendingMessages(std::chrono::milliseconds timeout);

// Waits on `cv` under `lock` (held on entry and on return), as a worker waits for another: on a
// worker for a notification (or `worker_timeout`); on the main thread it serves the queued calls
// for up to `poll` instead, the lock released meanwhile, since the thread it waits for may itself
// wait for the main thread (a log line). It may return with nothing changed: the caller checks
// what it waits for again.
void WaitServingMainThread(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                           std::chrono::milliseconds poll,
                           std::optional<std::chrono::milliseconds> worker_timeout = std::nullopt);

// Whether the calls a worker posts to the main thread may still run. A worker's owner cuts it
// (on the main thread) when it cancels or destroys the worker, so that a result posted before
// then finds it cut and does nothing: results come on the main thread, and never after a cancel
// or the end. Copies share one state; each posted call holds one.
class TAlive {
public:
  TAlive() : alive_(std::make_shared<std::atomic<bool>>(true)) {}
  void Cut() const { alive_->store(false); }
  bool Alive() const { return alive_->load(); }
  // Queues `call` for the main thread, to run there only while this is not cut.
  void Post(std::function<void()> call) const {
    PostToMainThread([alive = alive_, call = std::move(call)] {
      if (alive->load()) call();
    });
  }

private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

// Called (on the posting thread) after each post; empty to remove.
void SetMainThreadWakeup(std::function<void()> wakeup);

}  // namespace qarv

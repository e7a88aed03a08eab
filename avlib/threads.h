// Thread facilities the components share: priorities and a manual-reset event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace qarv {

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Gives the calling thread the nice value of `priority` where the system allows it (raising a
// priority needs the right to); returns whether it took effect.
bool SetCurrentThreadPriority(TThreadPriority priority);
// The nice value a priority maps to.
int NiceValueOf(TThreadPriority priority);
// Names the calling thread as top -H, perf and gdb show it; the system keeps 15 bytes of it.
void NameCurrentThread(const char* name);

// A manual-reset event: once set it stays set until reset; waiters wake when it is set.
class TEvent {
public:
  explicit TEvent(bool initially_set) : set_(initially_set) {}
  void Set() {
    {
      std::lock_guard lock(m_);
      set_ = true;
    }
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard lock(m_);
    set_ = false;
  }
  bool IsSet() const {
    std::lock_guard lock(m_);
    return set_;
  }
  // True when the event is (or becomes) set within `timeout`.
  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [this] { return set_; });
  }
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return set_; });
  }

private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool set_;
};

}  // namespace qarv

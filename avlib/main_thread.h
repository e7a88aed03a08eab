// Calls that must run on the main thread (the thread that runs the user interface).
//
// A worker posts a call and waits until the main thread has run it; the main thread runs the
// queue whenever it calls ProcessPendingMessages. A program with an event loop installs a
// wake-up so that its loop drains the queue promptly.
#pragma once

#include <chrono>
#include <functional>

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

// Called (on the posting thread) after each post; empty to remove.
void SetMainThreadWakeup(std::function<void()> wakeup);

}  // namespace qarv

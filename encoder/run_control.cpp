// Running tasks: starting engines one after another or several at once, relaying their events.
#include <chrono>

#include "avlib/main_thread.h"
#include "avlib/threads.h"
#include "encoder/encoder.h"

namespace qarv {

// Start resets the counters and launches tasks through StartNextTask. Each engine reports its end
// to TaskTerminated, which counts it and, in thread mode, launches a successor, until AllTasksDone
// announces the end of the run. The counters change under FTerminateLock. End events are raised
// directly or put in a queue that one delivery thread empties in order, while progress, preview
// and hook events are raised during the engine's own call, under a lock for their kind.
int TCustomEncoder::IndexOfTask(TCustomFFmpeg* Sender) const {
  return FFFmpegList.IndexOf(static_cast<TFFmpeg*>(Sender));
}

void TCustomEncoder::Start(int AThreadCount) {
  CheckNotWorking("StartTask");
  {
    std::lock_guard lock(FTerminateLock);
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = FFFmpegList.Count();
    FTerminated = false;
    FThreadMode = AThreadCount > 0;
    FWorking = true;
  }
  // Nothing to run: the run is over at once, so that the caller sees its end as always.
  if (FFFmpegList.Count() == 0) {
    AllTasksDone();
    return;
  }
  // With 5 tasks and AThreadCount 2, the loop launches tasks 0 and 1 and leaves 3 pending, which
  // TaskTerminated launches one by one. With 0, thread mode is off, n is not counted down and the
  // loop goes on until nothing is pending.
  for (int n = AThreadCount;;) {
    {
      std::lock_guard lock(FTerminateLock);
      if (FPendingTasks <= 0) break;
    }
    StartNextTask();
    if (FThreadMode && --n <= 0) break;
  }
}

void TCustomEncoder::StartNextTask() {
  TFFmpeg* task;
  {
    // The counters and the choice of the next task belong together: a task ending on a worker
    // thread starts the next one while Start may still be starting others.
    std::lock_guard lock(FTerminateLock);
    // Tested again under the lock, because another thread may have taken the last pending task, or
    // Stop may have zeroed the count, since the caller looked.
    if (FPendingTasks <= 0) return;
    --FPendingTasks;
    task = &FFFmpegList.Items(FCurrentTask++);
    task->ReportInterval = static_cast<int64_t>(FProgressInterval) * 1000;
  }
  // Called without the lock, so that other tasks can report their end while this call runs.
  task->StartConvert(FThreadMode, FThreadPriority);
}

void TCustomEncoder::TaskTerminated(TCustomFFmpeg* Sender) {
  static_cast<TFFmpeg*>(Sender)->ReleaseInputDecoders();
  bool start_next = false, all_done = false;
  {
    std::lock_guard lock(FTerminateLock);
    if (OnTerminate && !FClosing) {
      FTerminateInfo = TTerminateInfo{IndexOfTask(Sender), Sender->Finished, Sender->FatalException,
                                      Sender->FatalMessage, Sender->FatalError};
      if (!FThreadMode && FWorking)
        OnTerminate(this, FTerminateInfo);
      else
        QueueTermination(FTerminateInfo);
    }
    // The task is counted after its own event was raised or queued, so the final event cannot
    // overtake it.
    ++FCompleteTasks;
    if (FPendingTasks > 0)
      start_next = FThreadMode;
    else
      all_done = FFFmpegList.Count() <= FCompleteTasks;
  }
  if (start_next) StartNextTask();
  if (all_done) AllTasksDone();
}

void TCustomEncoder::AllTasksDone() {
  std::lock_guard lock(FTerminateLock);
  FTerminated = true;  // a handler of the final event may already clear the tasks
  if (!OnTerminate || FClosing) return;
  // Index -1 tells the handler that this event is for the whole run and not for a task.
  FTerminateInfo = TTerminateInfo{-1, true, false, "", 0};
  if (!FThreadMode && FWorking)
    OnTerminate(this, FTerminateInfo);
  else
    QueueTermination(FTerminateInfo);
}

void TCustomEncoder::QueueTermination(const TTerminateInfo& info) {
  // The thread holds its own share of the queue, so the queue survives the encoder if the thread
  // gets detached.
  std::shared_ptr<TDeliveryQueue> q = FDeliveries;
  {
    std::lock_guard lock(q->lock);
    q->events.emplace_back(OnTerminate, info);
    // Counts an event from its posting until its handler has returned, so it exceeds the queue's
    // length while a handler runs.
    ++q->in_flight;
  }
  q->posted.notify_all();
  // Both callers hold FTerminateLock, so two tasks ending together cannot each create a thread.
  if (FDeliveryThread.joinable()) return;
  FDeliveryThread = std::thread([q, sender = this] {
    NameCurrentThread("deliver events");
    for (;;) {
      std::pair<TTerminateEvent, TTerminateInfo> next;
      {
        std::unique_lock lock(q->lock);
        q->posted.wait(lock, [&] { return !q->events.empty() || q->closing; });
        // Closing alone does not end the loop: events still queued are delivered first.
        if (q->events.empty()) return;
        next = std::move(q->events.front());
        q->events.pop_front();
      }
      try {
        if (next.first) next.first(sender, next.second);
      } catch (...) {
        // A failing handler must not keep the later events from their receiver.
      }
      std::lock_guard lock(q->lock);
      --q->in_flight;
    }
  });
}

void TCustomEncoder::DiscardQueuedTerminations() {
  std::lock_guard lock(FDeliveries->lock);
  // An event being handled stays counted: with 3 in flight and 2 queued, 1 remains for
  // JoinDeliveryThread to wait for.
  FDeliveries->in_flight -= static_cast<int>(FDeliveries->events.size());
  FDeliveries->events.clear();
}

void TCustomEncoder::JoinDeliveryThread() {
  if (!FDeliveryThread.joinable()) return;
  std::shared_ptr<TDeliveryQueue> q = FDeliveries;
  {
    std::lock_guard lock(q->lock);
    q->closing = true;
  }
  q->posted.notify_all();
  // A thread cannot join itself, so here the loop is left to end alone on its share of the queue.
  if (FDeliveryThread.get_id() == std::this_thread::get_id()) {  // destroyed by one of its own handlers
    FDeliveryThread.detach();
    return;
  }
  // A handler may be waiting for the main thread: keep serving it while the queue drains.
  if (IsMainThread()) {
    for (;;) {
      {
        std::lock_guard lock(q->lock);
        if (q->in_flight == 0) break;
      }
      WaitPendingMessages(std::chrono::milliseconds(10));
    }
  }
  FDeliveryThread.join();
}

void TCustomEncoder::Pause() {
  for (int i = 0; i < FFFmpegList.Count(); ++i) FFFmpegList.Items(i).Pause();
}

void TCustomEncoder::Resume() {
  for (int i = 0; i < FFFmpegList.Count(); ++i) FFFmpegList.Items(i).Resume();
}

void TCustomEncoder::Stop(bool AWaitForStop) {
  {
    std::lock_guard lock(FTerminateLock);
    // Zeroed before the engines are stopped, or each task that ends would launch the next one.
    FPendingTasks = 0;
  }
  if (!FWorking) return;
  for (int i = 0; i < FFFmpegList.Count(); ++i) FFFmpegList.Items(i).StopOrTerminate(AWaitForStop);
}

void TCustomEncoder::TaskProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                                  float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration,
                                  int64_t ATotalDuration) {
  if (!OnProgress || FClosing) return;
  std::lock_guard lock(FProgressLock);
  // One record serves the reports of every task, hence the lock is held while the event is raised.
  FProgressInfo = TProgressInfo{IndexOfTask(Sender), AFileIndex,   AFrameNumber,     AFPS,          AQuality,
                                ABitRate,            ACurrentSize, ACurrentDuration, ATotalDuration};
  auto raise = [this] {
    if (OnProgress) OnProgress(this, &FProgressInfo);
  };
  if (FTriggerEventInMainThread)
    CallInMainThread(raise);
  else
    raise();
}

void TCustomEncoder::TaskPreviewBitmap(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS) {
  if (!OnPreviewBitmap || FClosing) return;
  std::lock_guard lock(FPreviewLock);
  FPreviewInfo = TPreviewInfo{IndexOfTask(Sender), &ABitmap, AFrameNumber, APTS};
  auto raise = [this] {
    if (OnPreviewBitmap) OnPreviewBitmap(this, FPreviewInfo);
  };
  if (FTriggerEventInMainThread)
    CallInMainThread(raise);
  else
    raise();
}

namespace {
void RaiseHook(TCustomEncoder* encoder, std::recursive_mutex& lock, THookInfo& info,
               const TCustomEncoder::TVideoHookEvent& event, int index, TBitmap& bmp, int frame, int64_t pts,
               bool& update, bool& stop) {
  if (!event) return;
  std::lock_guard guard(lock);
  // The flags go in with the engine's current values and come back as the handler left them. Input
  // and output hooks share this record and its lock, so their handlers take turns across tasks.
  info = THookInfo{index, &bmp, frame, pts, update, stop};
  event(encoder, &info);
  update = info.Update;
  stop = info.StopHook;
}
}  // namespace

void TCustomEncoder::TaskInputVideoHook(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS,
                                        bool& AUpdate, bool& AStopHook) {
  if (FClosing) return;
  RaiseHook(this, FVideoHookLock, FVideoHookInfo, OnVideoInputHook, IndexOfTask(Sender), ABitmap, AFrameNumber, APTS,
            AUpdate, AStopHook);
}

void TCustomEncoder::TaskOutputVideoHook(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS,
                                         bool& AUpdate, bool& AStopHook) {
  if (FClosing) return;
  RaiseHook(this, FVideoHookLock, FVideoHookInfo, OnVideoOutputHook, IndexOfTask(Sender), ABitmap, AFrameNumber,
            APTS, AUpdate, AStopHook);
}

void TCustomEncoder::TaskAudioHook(TCustomFFmpeg* Sender, int64_t APTS, const uint8_t* ASample, int ASize,
                                   int ASampleRate, int AChannels, int ASampleFormat) {
  if (!OnAudioHook || FClosing) return;
  std::lock_guard lock(FAudioHookLock);
  OnAudioHook(this, IndexOfTask(Sender), APTS, ASample, ASize, ASampleRate, AChannels, ASampleFormat);
}

}  // namespace qarv

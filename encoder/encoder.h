// The encoder component: builds conversion tasks from option records and runs them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "avlib/component.h"
#include "avlib/media_stream.h"
#include "avlib/threads.h"
#include "decoder/ff_decoder.h"
#include "encoder/option_records.h"
#include "encoder/task.h"

namespace qarv {

// Event payloads. TaskIndex -1 in a termination closes the run.
struct TProgressInfo {
  int TaskIndex = 0;
  int FileIndex = 0;  // input being read; -1 in the last report of a conversion
  int FrameNumber = 0;
  int FPS = 0;
  float Quality = 0;
  float BitRate = 0;
  int64_t CurrentSize = 0;
  int64_t CurrentDuration = 0;  // microseconds of output reached
  int64_t TotalDuration = 0;    // microseconds expected; -1 when unknown
};
using PProgressInfo = TProgressInfo*;

struct TTerminateInfo {
  int TaskIndex = 0;
  bool Finished = false;   // reached the end without a stop request
  bool Exception = false;  // ended by an error ...
  std::string ExceptionMsg;  // ... with this text
  int ErrorCode = 0;         // ... and this library error code (an AVERROR value), 0 when none
};

struct TPreviewInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
};

struct THookInfo {
  int TaskIndex = 0;
  TBitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = false;    // in/out: take the handler's changes to the picture over
  bool StopHook = false;  // in/out: no further hook calls
};
using PHookInfo = THookInfo*;

class TCustomEncoder : public TFFBaseComponent {
public:
  using TProgressEvent = std::function<void(TCustomEncoder* Sender, PProgressInfo AProgressInfo)>;
  using TTerminateEvent = std::function<void(TCustomEncoder* Sender, const TTerminateInfo& ATerminateInfo)>;
  using TPreviewBitmapEvent = std::function<void(TCustomEncoder* Sender, const TPreviewInfo& APreviewInfo)>;
  using TVideoHookEvent = std::function<void(TCustomEncoder* Sender, PHookInfo AHookInfo)>;
  using TAudioHookEvent = std::function<void(TCustomEncoder* Sender, int ATaskIndex, int64_t APTS, const uint8_t* ASample,
                                             int ASize, int ASampleRate, int AChannels, int ASampleFormat)>;

  TCustomEncoder();
  ~TCustomEncoder() override;

  // ---- Libraries ---------------------------------------------------------------------------
  bool LoadAVLib(const std::string& APath);
  bool AVLibLoaded() const;
  void UnloadAVLib();

  // ---- Building tasks (each raises "Cannot %s while working." during a run) ------------------
  // A new task from its first input: the index, or -1 with LastErrMsg. A given record whose
  // FileName is empty receives AFileName.
  int AddTask(const std::string& AFileName, TInputOptions* AOptions = nullptr);
  // The same with the options as name=value lines; "TimeStart" sets the start time.
  int AddTask(const std::string& AFileName, const std::string& AExtOptions);
  // A task reading from a stream of the caller's, named "stream:ID:APrivateData" (the private
  // text may carry an extension for the format guess). The stream must outlive the task.
  int AddTask(TMediaStream& AStream, const std::string& APrivateData, TInputOptions* AOptions = nullptr);
  bool AddInputFile(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions = nullptr);
  bool AddInputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions);
  // Gives the task an output; false with LastErrMsg when it cannot be made.
  bool SetOutputFile(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  // The same with name=value lines; "AudioHook", "VideoInputHook", "VideoOutputHook", "Join",
  // "VideoHookBitsPixel", "TimeStart" and "TimeLength" set record fields.
  bool SetOutputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions);
  // An output written into a stream of the caller's (see AddTask).
  bool SetOutputStream(int ATaskIndex, TMediaStream& AStream, const std::string& APrivateData,
                       TOutputOptions* AOptions = nullptr);
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);

  // ---- Running tasks -----------------------------------------------------------------------
  // AThreadCount > 0: that many tasks at once on worker threads, each further task started when
  // one ends, and Start returns at once. Otherwise every task runs here, one after another, and
  // Start returns when all have ended. A final OnTerminate with TaskIndex -1 closes the run.
  void Start(int AThreadCount);
  void Pause();
  void Resume();
  // No further task starts; running ones are stopped (with AWaitForStop: until they have left
  // their conversion, running main-thread calls meanwhile when called on the main thread).
  void Stop(bool AWaitForStop);
  int ProgressInterval() const { return FProgressInterval; }
  void SetProgressInterval(int ms) { FProgressInterval = ms <= 100 ? 100 : ms; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority p) { FThreadPriority = p; }
  // Whether new tasks turn pictures upright by their display matrix (see the engine's autorotate).
  bool AutoRotate() const { return FAutoRotate; }
  void SetAutoRotate(bool v) { FAutoRotate = v; }
  // Codec threads of new tasks' inputs (0: one per core, a video decoder's chosen from its input);
  // also how many pictures their encoder threads scale at once.
  int Threads() const { return FThreads; }
  void SetThreads(int n) { FThreads = n < 0 ? 1 : n; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool v) { FTriggerEventInMainThread = v; }

  TAudioHookEvent OnAudioHook;
  TVideoHookEvent OnVideoInputHook;
  TVideoHookEvent OnVideoOutputHook;
  TPreviewBitmapEvent OnPreviewBitmap;
  TProgressEvent OnProgress;
  TTerminateEvent OnTerminate;

  // ---- Properties --------------------------------------------------------------------------
  const std::string& LastErrMsg() const { return FLastErrMsg; }
  void* UserData() const { return FData; }
  void SetUserData(void* data) { FData = data; }
  int CustomMaxFiles() const { return FCustomMaxFiles; }
  void SetCustomMaxFiles(int value) { FCustomMaxFiles = value; }
  bool Preview() const { return FPreview; }
  void SetPreview(bool value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool value);
  int Verbose() const { return FVerbose; }
  void SetVerbose(int value) { FVerbose = value; }
  TFFDecoder& Decoder() { return *FDecoder; }
  int TasksCount() const { return FFFmpegList.Count(); }
  TFFmpeg& Task(int ATaskIndex) const { return FFFmpegList.Items(ATaskIndex); }
  bool Working() const { return FWorking; }
  bool Terminated() const { return FTerminated; }

protected:
  // Handlers of the tasks' engine events.
  virtual void TaskInputVideoHook(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS,
                                  bool& AUpdate, bool& AStopHook);
  virtual void TaskOutputVideoHook(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS,
                                   bool& AUpdate, bool& AStopHook);
  virtual void TaskPreviewBitmap(TCustomFFmpeg* Sender, TBitmap& ABitmap, int AFrameNumber, int64_t APTS);
  virtual void TaskProgress(TCustomFFmpeg* Sender, int AFileIndex, int AFrameNumber, int AFPS, float AQuality,
                            float ABitRate, int64_t ACurrentSize, int64_t ACurrentDuration, int64_t ATotalDuration);
  virtual void TaskTerminated(TCustomFFmpeg* Sender);
  void TaskAudioHook(TCustomFFmpeg* Sender, int64_t APTS, const uint8_t* ASample, int ASize, int ASampleRate,
                     int AChannels, int ASampleFormat);
  void StartNextTask();
  void AllTasksDone();
  // Hands a termination event to the delivery thread, which raises them one at a time in the
  // order they were queued.
  void QueueTermination(const TTerminateInfo& info);
  void JoinDeliveryThread();
  // Drops the termination events not yet being raised (the encoder is going away).
  void DiscardQueuedTerminations();
  int IndexOfTask(TCustomFFmpeg* Sender) const;
  // Raises Exception "Cannot %s while working." during a run.
  void CheckNotWorking(const char* operation) const;
  // The task-level steps shared by AddTask and AddInputFile for a given record.
  void ApplyInputOptions(TFFmpeg& task, TInputOptions& AOptions);
  // Opens the task's next input; on success its probe decoder adopts it.
  bool OpenTaskInput(TFFmpeg& task, const std::string& AFileName);

  std::string FLastErrMsg;
  void* FData = nullptr;
  int FCustomMaxFiles = 20;
  bool FPreview = false;
  bool FPreviewBitmap = false;
  int FVerbose = 1;
  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;
  int FCompleteTasks = 0;
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<bool> FTerminated{false};
  bool FThreadMode = false;
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FClosing{false};  // being destroyed: events of the tasks are not raised

  int FProgressInterval = 500;
  TThreadPriority FThreadPriority = tpNormal;
  bool FTriggerEventInMainThread = true;
  bool FAutoRotate = false;
  int FThreads = 1;
  TProgressInfo FProgressInfo;
  TTerminateInfo FTerminateInfo;
  TPreviewInfo FPreviewInfo;
  THookInfo FVideoHookInfo;
  std::recursive_mutex FAudioHookLock, FPreviewLock, FProgressLock, FTerminateLock, FVideoHookLock;

  // Termination delivery in thread mode: one thread raises the queued events in order. The
  // queue lives on with that thread, so a handler may even destroy the encoder.
  struct TDeliveryQueue {
    std::mutex lock;
    std::condition_variable posted;
    std::deque<std::pair<TTerminateEvent, TTerminateInfo>> events;
    bool closing = false;
    int in_flight = 0;  // queued or being raised
  };
  std::shared_ptr<TDeliveryQueue> FDeliveries = std::make_shared<TDeliveryQueue>();
  std::thread FDeliveryThread;
};

class TFFEncoder : public TCustomEncoder {};

// The output side's handling of one record (shared with tests): the codec defaults list, the
// target, and the record's settings in their fixed order.
void BuildCodecDefaults(TCodecDefaults& list, const TOutputOptions& AOptions);
void ApplyTarget(TCustomFFmpeg& engine, const TOutputOptions& AOptions);
void ApplyOutputOptions(TCustomFFmpeg& engine, const TOutputOptions& AOptions);
// What a task does with a record before its input is opened (AddTask, AddInputFile).
void ApplyInputRecord(TCustomFFmpeg& engine, const TInputOptions& AOptions);
// What SetOutputFile does with a record before the output is opened: codec defaults (into
// `list`), target, codecs, presets, extra options and the record's settings, in that order.
void ApplyOutputRecord(TCustomFFmpeg& engine, const TOutputOptions& AOptions, TCodecDefaults& list);
// After the output is open: the streams that "newaudio", "newvideo" and "newsubtitle" lines ask for.
void AddNewStreams(TCustomFFmpeg& engine, const std::string& ext_options, TCodecDefaults& list);

}  // namespace qarv

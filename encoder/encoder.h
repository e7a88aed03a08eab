// The encoder component: builds conversion tasks from option records and runs them.
#pragma once

#include <memory>
#include <string>

#include "avlib/component.h"
#include "decoder/ff_decoder.h"
#include "encoder/option_records.h"
#include "encoder/task.h"

namespace qarv {

class TCustomEncoder : public TFFBaseComponent {
public:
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
  bool AddInputFile(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions = nullptr);
  bool AddInputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions);
  // Gives the task an output; false with LastErrMsg when it cannot be made.
  bool SetOutputFile(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions = nullptr);
  // The same with name=value lines; "AudioHook", "VideoInputHook", "VideoOutputHook", "Join",
  // "VideoHookBitsPixel", "TimeStart" and "TimeLength" set record fields.
  bool SetOutputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions);
  void ClearTasks();
  void Exchange(int ATaskIndex1, int ATaskIndex2);
  void RemoveTask(int ATaskIndex);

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
  bool FTerminated = false;
  bool FThreadMode = false;
  bool FWorking = false;
};

class TFFEncoder : public TCustomEncoder {};

// The output side's handling of one record (shared with tests): the codec defaults list, the
// target, and the record's settings in their fixed order.
void BuildCodecDefaults(TCodecDefaults& list, const TOutputOptions& AOptions);
void ApplyTarget(TCustomFFmpeg& engine, const TOutputOptions& AOptions);
void ApplyOutputOptions(TCustomFFmpeg& engine, const TOutputOptions& AOptions);
// After the output is open: the streams that "newaudio", "newvideo" and "newsubtitle" lines ask for.
void AddNewStreams(TCustomFFmpeg& engine, const std::string& ext_options, TCodecDefaults& list);

}  // namespace qarv

// Building tasks: records and option texts turned into engine settings, inputs and outputs.
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/utils.h"
#include "encoder/encoder.h"

namespace qarv {

// Builds tasks: AddTask creates an engine with the encoder's settings, opens its first input and
// lists it once that has worked, then AddInputFile and SetOutputFile extend it by index. Option
// texts are first parsed into a record, and a record is copied into the task before it is turned
// into engine calls. Output codecs, presets, size and filters pass through a TCodecDefaults list,
// because both the output's defaults and the streams added after opening draw on it. A file that
// cannot be opened gives -1 or false with the reason in FLastErrMsg, while changing tasks during a
// run raises an exception.
TCustomEncoder::TCustomEncoder() : FDecoder(std::make_unique<TFFDecoder>()) {}

TCustomEncoder::~TCustomEncoder() {
  // A run still going is stopped first: its engines read these handlers until they have ended.
  // No event reaches a handler once destruction has begun, not even one queued before.
  {
    std::lock_guard lock(FTerminateLock);  // a termination being queued now lands before the discard
    FClosing = true;
  }
  DiscardQueuedTerminations();
  Stop(true);
  OnAudioHook = nullptr;
  OnVideoInputHook = nullptr;
  OnVideoOutputHook = nullptr;
  OnPreviewBitmap = nullptr;
  OnProgress = nullptr;
  OnTerminate = nullptr;
  // A handler may still be using the encoder, so its thread is waited for before the tasks and the
  // decoder go.
  JoinDeliveryThread();
  FFFmpegList.Clear();
  FDecoder.reset();
}

bool TCustomEncoder::LoadAVLib(const std::string& APath) {
  FFLoader().SetLibraryPath(APath);
  if (FFLoader().Load(EncoderLibraries)) return true;
  FLastErrMsg = FFLoader().LastErrMsg();
  return false;
}

bool TCustomEncoder::AVLibLoaded() const { return FFLoader().Loaded(EncoderLibraries); }

void TCustomEncoder::UnloadAVLib() { FFLoader().Unload(EncoderLibraries); }

void TCustomEncoder::CheckNotWorking(const char* operation) const {
  // Start sets FWorking and the end of the run leaves it set, so a finished run has to be cleared
  // with ClearTasks before tasks can be changed or started again.
  if (FWorking) throw Exception(Format("Cannot %s while working.", operation));
}

void TCustomEncoder::SetPreview(bool value) {
  FFFmpegList.SetPreviewAll(value);
  // Kept for tasks added later: AddTask reads it when it sets a new task's hooks.
  FPreview = value;
}

void TCustomEncoder::SetPreviewBitmap(bool value) {
  FFFmpegList.SetPreviewBitmapAll(value);
  FPreviewBitmap = value;
}

void ApplyInputRecord(TCustomFFmpeg& engine, const TInputOptions& AOptions) {
  // The option lines go first, so that the record's own fields have the last word. An empty
  // ForceFormat is not passed on and leaves alone what a line may have set.
  ApplyExtOptions(engine, AOptions.ExtOptions, true);
  if (!AOptions.ForceFormat.empty()) engine.SetForcedFormat(AOptions.ForceFormat);
  engine.SetStartTime(AOptions.TimeStart);
  engine.SetProgramId(AOptions.ProgramID);
}

void TCustomEncoder::ApplyInputOptions(TFFmpeg& task, TInputOptions& AOptions) {
  // The count of open inputs is also the index of the next free slot, the one the coming open will
  // fill.
  task.StoreInputOptions(task.nb_input_files, AOptions);
  ApplyInputRecord(task, AOptions);
}

bool TCustomEncoder::OpenTaskInput(TFFmpeg& task, const std::string& AFileName) {
  if (!task.OpenInputFile(AFileName)) return false;
  // A successful open has raised the count, so the new input is at count - 1: after the first one
  // the count is 1 and the slot 0.
  const int slot = task.nb_input_files - 1;
  task.GetInputDecoder(slot).SetFileHandle(task.input_files[slot]);
  return true;
}

int TCustomEncoder::AddTask(const std::string& AFileName, TInputOptions* AOptions) {
  CheckNotWorking("AddTask");
  std::unique_ptr<TFFmpeg> task;
  try {
    task = std::make_unique<TFFmpeg>(FCustomMaxFiles);
    task->FParent = this;
    task->SetVerbose(FVerbose);
    task->autorotate = FAutoRotate;
    task->thread_count = FThreads;
    // Starts from the engine's own hooks and changes just the two preview bits, so the others keep
    // their state.
    TPostHooks hooks = task->PostHooks;
    hooks = FPreview ? hooks.With(phPreview) : hooks.Without(phPreview);
    hooks = FPreviewBitmap ? hooks.With(phBitmap) : hooks.Without(phBitmap);
    task->SetPostHooks(hooks);
    task->OnPreviewBitmap = [this](TCustomFFmpeg* s, TBitmap& b, int f, int64_t p) { TaskPreviewBitmap(s, b, f, p); };
    if (AOptions) {
      // The name is written into the caller's record, which therefore shows it after the call too.
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      ApplyInputOptions(*task, *AOptions);
    }
    if (!OpenTaskInput(*task, AFileName)) {
      FLastErrMsg = task->LastErrMsg;
      // Leaving here destroys the half-built task. The list has not seen it, so the indexes of the
      // other tasks stay as they are.
      return -1;
    }
    // Progress and end handlers are attached after the input has opened, so a task given up before
    // that reports neither to the encoder.
    task->OnProgress = [this](TCustomFFmpeg* s, int fi, int fn, int fps, float q, float br, int64_t size,
                              int64_t cur, int64_t total) { TaskProgress(s, fi, fn, fps, q, br, size, cur, total); };
    task->OnTerminate = [this](TCustomFFmpeg* s) { TaskTerminated(s); };
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return -1;
  }
  return FFFmpegList.Add(std::move(task));
}

namespace {

// A local input record from name=value lines: "TimeStart" (any case) is the start time, every
// other line is kept as an option line.
TInputOptions InputOptionsFromText(const std::string& text) {
  TInputOptions options;
  for (const TOptionLine& line : ParseExtOptions(text)) {
    if (LowerAscii(line.Name) == "timestart") {
      // A number that cannot be read counts as no start time. If the name occurs twice, the later
      // line wins.
      if (!TryParseInt64(line.Value, options.TimeStart)) options.TimeStart = NOPTS;
    } else {
      // Written back as name=value with a line end, because ApplyExtOptions parses this text
      // again.
      options.ExtOptions += line.Name + "=" + line.Value + "\n";
    }
  }
  return options;
}

}  // namespace

int TCustomEncoder::AddTask(const std::string& AFileName, const std::string& AExtOptions) {
  TInputOptions options = InputOptionsFromText(AExtOptions);
  // Passing the address of a local is fine here: the task stores a copy of the record and does not
  // keep the pointer.
  return AddTask(AFileName, &options);
}

bool TCustomEncoder::AddInputFile(int ATaskIndex, const std::string& AFileName, TInputOptions* AOptions) {
  CheckNotWorking("AddInputFile");
  // An index outside the list raises EListError to the caller, since this stands before the try
  // block; failures inside the block become false.
  TFFmpeg& task = FFFmpegList.Items(ATaskIndex);
  // Tested before any record is stored, because the next slot's index would lie past the end: with
  // room for 4 inputs the slots are 0 to 3.
  if (task.nb_input_files == task.MaxFiles) {
    FLastErrMsg = Format("max input files %d reached", task.MaxFiles);
    return false;
  }
  try {
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      ApplyInputOptions(task, *AOptions);
    } else {
      // An earlier attempt that ended in an exception may have left its record in this slot;
      // without new options it must not be taken for this input's.
      task.ResetInputOptionsAt(task.nb_input_files);
    }
    if (OpenTaskInput(task, AFileName)) return true;
    task.ResetInputOptionsAt(task.nb_input_files);
    FLastErrMsg = task.LastErrMsg;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
  }
  return false;
}

bool TCustomEncoder::AddInputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions) {
  TInputOptions options = InputOptionsFromText(AExtOptions);
  return AddInputFile(ATaskIndex, AFileName, &options);
}

int TCustomEncoder::AddTask(TMediaStream& AStream, const std::string& APrivateData, TInputOptions* AOptions) {
  // A stream is passed on as a file name made for it, so from here it takes the same path as a
  // file.
  return AddTask(StreamFileName(AStream, APrivateData), AOptions);
}

bool TCustomEncoder::SetOutputStream(int ATaskIndex, TMediaStream& AStream, const std::string& APrivateData,
                                     TOutputOptions* AOptions) {
  return SetOutputFile(ATaskIndex, StreamFileName(AStream, APrivateData), AOptions);
}

void BuildCodecDefaults(TCodecDefaults& list, const TOutputOptions& o) {
  list.Set("def_acodec", o.AudioCodec);
  list.Set("def_vcodec", o.VideoCodec);
  list.Set("def_scodec", o.SubtitleCodec);
  list.Set("def_apre", o.AudioPreset);
  list.Set("def_vpre", o.VideoPreset);
  list.Set("def_spre", o.SubtitlePreset);
  list.Set("def_s", o.FrameSize);
  list.Set("def_vf", o.VideoFilters);
  // For each option the def_ entry holds the record's field or, if that is empty, the first line
  // with a value, while the plain name collects the value of every such line. With AudioCodec
  // empty and the lines acodec=mp3 and acodec=aac, def_acodec becomes mp3 and acodec holds both.
  for (const TOptionLine& line : ParseExtOptions(o.ExtOptions)) {
    std::string name = LowerAscii(line.Name);
    if (name != "acodec" && name != "vcodec" && name != "scodec" && name != "apre" && name != "vpre" &&
        name != "spre" && name != "s" && name != "vfilters" && name != "vf")
      continue;
    if (line.Value.empty()) continue;
    // Both spellings name the same option; folding them lets later lookups use vf alone.
    if (name == "vfilters") name = "vf";
    if (list.Get("def_" + name).empty()) list.Set("def_" + name, line.Value);
    list.Append(name, line.Value);
  }
}

void ApplyTarget(TCustomFFmpeg& engine, const TOutputOptions& o) {
  // A NormType other than PAL or NTSC becomes auto, and the default norm goes along with it: an
  // unset type with NormDefault ntPAL passes auto and pal. A default other than PAL counts as
  // ntsc.
  const char* norm = o.NormType == ntPAL ? "pal" : o.NormType == ntNTSC ? "ntsc" : "auto";
  const char* default_norm = o.NormDefault == ntPAL ? "pal" : "ntsc";
  switch (o.TargetType) {
    case ttVCD: engine.SetTarget("vcd", norm, default_norm); break;
    case ttSVCD: engine.SetTarget("svcd", norm, default_norm); break;
    case ttDVD: engine.SetTarget("dvd", norm, default_norm); break;
    case ttIgnore: break;
  }
}

void ApplyOutputOptions(TCustomFFmpeg& e, const TOutputOptions& o) {
  e.SetForcedFormat(o.ForceFormat);
  // For the numbers tested like this, zero or less means not given, and the engine's value stays.
  if (o.PacketSize > 0) e.SetDefaultOptionInt("packetsize", o.PacketSize);
  if (o.MuxRate > 0) e.SetDefaultOptionInt("muxrate", o.MuxRate);
  e.SetMuxMaxDelay(o.MuxDelay);
  e.SetMuxPreload(o.MuxPreload);
  // The disable flags are only switched on here, so one that is already set is not undone by a
  // record that leaves it false.
  if (o.DisableAudio) e.audio_disable = true;
  e.SetAudioVolume(o.AudioVolume);
  e.SetAudioChannels(o.AudioChannels);
  e.SetAudioSampleRate(o.AudioSampleRate);
  // Bit rates from the record are passed on only without a target, so they cannot override what
  // ApplyTarget has set before. The video bit rate below follows the same rule.
  if (o.AudioBitrate > 0 && o.TargetType == ttIgnore) e.SetDefaultOptionInt("ab", o.AudioBitrate);
  if (o.AudioBitRateTolerance > 0) e.SetDefaultOptionInt("abt", o.AudioBitRateTolerance);
  e.audio_language = o.AudioLanguage;
  e.SetAudioSyncMethod(o.AudioSyncMethod);
  e.SetCodecTag("atag", o.AudioTag);
  if (o.DisableVideo) e.video_disable = true;
  e.SetFrameRate(o.FrameRate);
  e.SetAspectRatio(o.FrameAspectRatio);
  if (o.GroupPictureSize > 0) e.SetDefaultOptionInt("g", o.GroupPictureSize);
  if (o.VideoBitrate > 0 && o.TargetType == ttIgnore) e.SetDefaultOptionInt("vb", o.VideoBitrate);
  if (o.VideoMaxRate > 0) e.SetDefaultOptionInt("maxrate", o.VideoMaxRate);
  if (o.VideoMinRate > 0) e.SetDefaultOptionInt("minrate", o.VideoMinRate);
  if (o.VideoBitRateTolerance > 0) e.SetDefaultOptionInt("bt", o.VideoBitRateTolerance);
  if (o.VideoBufSize > 0) e.SetDefaultOptionInt("bufsize", o.VideoBufSize);
  e.SetVideoSyncMethod(o.VideoSyncMethod);
  e.SetCodecTag("vtag", o.VideoTag);
  e.video_language = o.VideoLanguage;
  if (o.DisableSubtitle) e.subtitle_disable = true;
  e.subtitle_language = o.SubtitleLanguage;
  e.input_sync = o.InputSync;
  if (o.CopyTimestamp) e.copy_ts = true;
  e.SetStartTime(o.TimeStart);
  e.SetRecordingTime(o.TimeLength);
  // A time stamp of 0 stands for the current time, a positive one is converted to UTC, and a
  // negative one leaves the engine's value untouched.
  if (o.Info.TimeStamp == 0) e.recording_timestamp = DateTimeToUnixUTC(NowAsDateTime());
  if (o.Info.TimeStamp > 0) e.recording_timestamp = DateTimeToUnixUTC(o.Info.TimeStamp);
  if (o.Info.Year > 0) e.SetMetadata("year", std::to_string(o.Info.Year));
  if (o.Info.Track > 0) e.SetMetadata("track", std::to_string(o.Info.Track));
  const std::pair<const char*, const std::string*> tags[] = {
      {"title", &o.Info.Title},     {"author", &o.Info.Author}, {"copyright", &o.Info.Copyright},
      {"comment", &o.Info.Comment}, {"album", &o.Info.Album},   {"genre", &o.Info.Genre}};
  for (const auto& [key, value] : tags)
    if (!value->empty()) e.SetMetadata(key, *value);
}

namespace {

void TakeCodecOption(TCustomFFmpeg& engine, TCodecDefaults& list, const std::string& name) {
  std::string value;
  // Without a value of its own in the list, the stream falls back on the output's default. The
  // result is parsed even when it is empty.
  if (!list.Take(name, value)) value = list.Get("def_" + name);
  engine.ParseOption(name, value);
}

}  // namespace

void ApplyOutputRecord(TCustomFFmpeg& task, const TOutputOptions& AOptions, TCodecDefaults& list) {
  // The list has to be filled first, as the codecs, presets, frame size and filters below are read
  // from it.
  BuildCodecDefaults(list, AOptions);
  ApplyTarget(task, AOptions);
  task.SetAudioCodec(list.Get("def_acodec"));
  task.SetVideoCodec(list.Get("def_vcodec"));
  task.SetSubtitleCodec(list.Get("def_scodec"));
  task.ApplyPreset("apre", list.Get("def_apre"));
  task.ApplyPreset("vpre", list.Get("def_vpre"));
  task.ApplyPreset("spre", list.Get("def_spre"));
  // Codec and size lines are refused here because the list already carries them. The lines come
  // before ApplyOutputOptions, so a field that it passes on wins over a line for the same setting.
  ApplyExtOptions(task, AOptions.ExtOptions, false);
  ApplyOutputOptions(task, AOptions);
  // Read from the list and not from the record, so that a size given as an option line counts when
  // FrameSize is empty.
  task.SetFrameSize(list.Get("def_s"));
  task.SetVideoFilters(list.Get("def_vf"));
}

void AddNewStreams(TCustomFFmpeg& engine, const std::string& ext_options, TCodecDefaults& list) {
  for (const TOptionLine& line : ParseExtOptions(ext_options)) {
    const std::string name = LowerAscii(line.Name);
    if (name == "newaudio") {
      // The codec and preset are parsed before the newaudio line itself, so they are in place when
      // the engine gets the request for the stream. The video and subtitle branches keep the same
      // order.
      for (const char* opt : {"acodec", "apre"}) TakeCodecOption(engine, list, opt);
    } else if (name == "newvideo") {
      for (const char* opt : {"vcodec", "vpre", "s", "vf"}) TakeCodecOption(engine, list, opt);
    } else if (name == "newsubtitle") {
      for (const char* opt : {"scodec", "spre"}) TakeCodecOption(engine, list, opt);
    } else {
      // Other lines were dealt with by ApplyExtOptions, which in turn skips the three names
      // handled here.
      continue;
    }
    engine.ParseOption(name, line.Value);
  }
}

bool TCustomEncoder::SetOutputFile(int ATaskIndex, const std::string& AFileName, TOutputOptions* AOptions) {
  CheckNotWorking("SetOutputFile");
  TFFmpeg& task = FFFmpegList.Items(ATaskIndex);
  if (task.nb_output_files == task.MaxFiles) {
    FLastErrMsg = Format("max output files %d reached", task.MaxFiles);
    return false;
  }
  try {
    // Declared outside the branch because it is filled before the output is opened and used again
    // afterwards by AddNewStreams.
    TCodecDefaults list;
    bool join = false;
    if (AOptions) {
      if (AOptions->FileName.empty()) AOptions->FileName = AFileName;
      task.StoreOutputOptions(task.nb_output_files, *AOptions);
      ApplyOutputRecord(task, *AOptions, list);
      // The hooks belong to the task and not to one output: a record that does not ask for a hook
      // leaves in place the handler an earlier output attached.
      if (AOptions->AudioHook)
        task.OnAudioHook = [this](TCustomFFmpeg* s, int64_t pts, const uint8_t* sample, int size, int rate, int ch,
                                  int fmt) { TaskAudioHook(s, pts, sample, size, rate, ch, fmt); };
      if (AOptions->VideoInputHook)
        task.OnInputVideoHook = [this](TCustomFFmpeg* s, TBitmap& b, int f, int64_t p, bool& u, bool& st) {
          TaskInputVideoHook(s, b, f, p, u, st);
        };
      if (AOptions->VideoOutputHook)
        task.OnOutputVideoHook = [this](TCustomFFmpeg* s, TBitmap& b, int f, int64_t p, bool& u, bool& st) {
          TaskOutputVideoHook(s, b, f, p, u, st);
        };
      task.SetVideoHookBitsPixel(AOptions->VideoHookBitsPixel);
      join = AOptions->Join;
    } else {
      task.ResetOutputOptionsAt(task.nb_output_files);
    }
    if (task.OpenOutputFile(AFileName, join) < 0) {
      FLastErrMsg = task.LastErrMsg;
      task.ResetOutputOptionsAt(task.nb_output_files);
      return false;
    }
    // New streams are added to an output that is already open, so this has to follow
    // OpenOutputFile.
    if (AOptions) AddNewStreams(task, AOptions->ExtOptions, list);
    return true;
  } catch (const std::exception& e) {
    FLastErrMsg = e.what();
    return false;
  }
}

bool TCustomEncoder::SetOutputFile(int ATaskIndex, const std::string& AFileName, const std::string& AExtOptions) {
  TOutputOptions options;
  auto read_int64 = [](const std::string& v) {
    int64_t n;
    return TryParseInt64(v, n) ? n : NOPTS;
  };
  for (const TOptionLine& line : ParseExtOptions(AExtOptions)) {
    const std::string name = LowerAscii(line.Name);
    // Anything but 0 switches the option on, even an empty value or the word false. The other yes
    // or no options are read alike.
    if (name == "audiohook") options.AudioHook = line.Value != "0";
    else if (name == "videoinputhook") options.VideoInputHook = line.Value != "0";
    else if (name == "videooutputhook") options.VideoOutputHook = line.Value != "0";
    else if (name == "join") options.Join = line.Value != "0";
    else if (name == "videohookbitspixel") {
      int64_t n = read_int64(line.Value);
      // The range is tested on the 64-bit number before it is narrowed: 5000000000 does not fit an
      // int and gives 24, as does text that is not a number.
      options.VideoHookBitsPixel = n == NOPTS || n < INT32_MIN || n > INT32_MAX ? 24 : static_cast<int>(n);
    } else if (name == "timestart") options.TimeStart = read_int64(line.Value);
    else if (name == "timelength") options.TimeLength = read_int64(line.Value);
    else options.ExtOptions += line.Name + "=" + line.Value + "\n";
  }
  return SetOutputFile(ATaskIndex, AFileName, &options);
}

void TCustomEncoder::ClearTasks() {
  // A run that has ended still counts as working but has FTerminated set, which is what lets this
  // call through.
  if (FWorking && !FTerminated) throw Exception("Cannot ClearTasks while working.");
  FFFmpegList.Clear();  // waits for the tasks' threads: nothing of the run reads the state below after it
  // Taken after the tasks are gone: a task's thread needs this lock to report its end, so holding
  // it while Clear waits for that thread would block both.
  std::lock_guard lock(FTerminateLock);
  FLastErrMsg.clear();
  FCompleteTasks = 0;
  FCurrentTask = -1;
  FPendingTasks = 0;
  FTerminated = FThreadMode = FWorking = false;
}

void TCustomEncoder::Exchange(int ATaskIndex1, int ATaskIndex2) {
  CheckNotWorking("Exchange");
  FFFmpegList.Exchange(ATaskIndex1, ATaskIndex2);
}

void TCustomEncoder::RemoveTask(int ATaskIndex) {
  CheckNotWorking("RemoveTask");
  // Later tasks move down by one: after task 1 of 0 to 3 is removed, the former 2 and 3 answer to
  // 1 and 2.
  FFFmpegList.Delete(ATaskIndex);
}

}  // namespace qarv

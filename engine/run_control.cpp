// Running a conversion: starting it on a convert thread or on the caller's thread, stop and pause
// requests, the guarded steps of the conversion, the termination signal and the release of the
// engine's files and buffers.
#include <chrono>
#include <condition_variable>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/main_thread.h"
#include "avlib/threads.h"
#include "engine/ffmpeg.h"
#include "engine/filter_worker.h"

namespace qarv {

// What the engine's threads still touch after they have left the engine: they hold it shared, so
// an engine destroyed by its own termination handler does not pull it from under them.
struct TCustomFFmpeg::TRunSync {
  TEvent StopEvent{true};  // reset while the convert thread runs the conversion
  TEvent TermEvent{true};  // reset while a termination thread signals the end
  std::mutex pause_lock;
  std::condition_variable pause_changed;
  bool paused = false;
};

std::shared_ptr<TCustomFFmpeg::TRunSync> TCustomFFmpeg::NewRunSync() { return std::make_shared<TRunSync>(); }

namespace {

// Waits for `event`; on the main thread the calls that worker threads queued for it keep running,
// so that an event raised through the main thread cannot block the wait.
void WaitServingMainThread(TEvent& event) {
  using namespace std::chrono_literals;
  if (!IsMainThread()) {
    event.Wait();
    return;
  }
  while (!event.WaitFor(20ms)) ProcessPendingMessages();
}

}  // namespace

int64_t TCustomFFmpeg::Now() const { return TimeSource ? TimeSource() : FF.av_gettime_relative(); }

bool TCustomFFmpeg::StartConvert(bool AUseThread, TThreadPriority APriority) {
  std::string refusal;
  {
    std::lock_guard lock(run_lock_);
    if (Converting || Terminated || terminate_pending_) return false;
    if (nb_output_files <= 0) refusal = "At least one output file must be specified";
    else if (nb_input_files == 0) refusal = "At least one input file must be specified";
    if (!refusal.empty()) {
      terminate_pending_ = true;
    } else {
      Converting = true;
      Broken = false;
      Finished = false;
      Terminated = false;
      thread_mode_ = AUseThread;
    }
  }
  if (!refusal.empty()) {
    FreeConversionState();
    Fatal(refusal);
    DoTerminate();
    return false;
  }
  if (!AUseThread) {
    DoConvert();  // the engine may be gone when this returns (its termination handler may free it)
    return false;
  }

  std::shared_ptr<TRunSync> sync = sync_;
  sync->StopEvent.Reset();
  try {
    std::lock_guard lock(run_lock_);
    convert_thread_ = std::thread([this, sync, APriority] {
      NameCurrentThread("convert");
      SetCurrentThreadPriority(APriority);  // refused quietly where the system does not allow it
      DoConvert();
      // The engine may be gone by now; only the shared state is touched.
      sync->StopEvent.Set();
    });
    convert_thread_id_ = convert_thread_.get_id();
  } catch (const std::system_error& e) {
    sync->StopEvent.Set();
    {
      std::lock_guard lock(run_lock_);
      thread_mode_ = false;
    }
    FreeConversionState();
    Fatal(std::string("Cannot start the convert thread: ") + e.what());
    DoTerminate();
    return false;
  }
  return true;
}

void TCustomFFmpeg::Stop(bool AWaitForStop) {
  Broken = true;
  Resume();  // a paused conversion must reach its next pause point to see the request
  std::thread::id convert_id;
  bool threaded;
  {
    std::lock_guard lock(run_lock_);
    threaded = thread_mode_;
    convert_id = convert_thread_id_;
  }
  if (!threaded || !AWaitForStop || std::this_thread::get_id() == convert_id) return;
  std::shared_ptr<TRunSync> sync = sync_;
  WaitServingMainThread(sync->StopEvent);
}

void TCustomFFmpeg::StopOrTerminate(bool AWaitForStop) {
  bool converting = false, start_terminate = false, wait_terminate = false, wait_convert = false;
  std::thread::id convert_id;
  std::shared_ptr<TRunSync> sync = sync_;
  {
    std::lock_guard lock(run_lock_);
    if (Converting) {
      converting = true;
    } else if (!Terminated && !terminate_pending_) {
      terminate_pending_ = true;
      sync->TermEvent.Reset();
      start_terminate = wait_terminate = true;
    } else {
      // Terminated is set before the handler runs: the thread that signals the end may still be
      // inside it, and a waiting caller must not return before the end has been signalled.
      wait_terminate = true;
      wait_convert = thread_mode_;
      convert_id = convert_thread_id_;
    }
  }
  if (AWaitForStop && wait_convert && std::this_thread::get_id() != convert_id)
    WaitServingMainThread(sync->StopEvent);
  if (converting) {
    Stop(AWaitForStop);
    return;
  }
  if (start_terminate) {
    // A task that never started gets its termination signal from a thread of the engine.
    try {
      std::lock_guard lock(run_lock_);
      terminate_thread_ = std::thread([this, sync] {
        DoTerminate();
        sync->TermEvent.Set();
      });
    } catch (const std::system_error&) {
      DoTerminate();
      sync->TermEvent.Set();
    }
  }
  if (AWaitForStop && wait_terminate && std::this_thread::get_id() != terminate_thread_.get_id())
    WaitServingMainThread(sync->TermEvent);
}

void TCustomFFmpeg::Pause() {
  // Set under the run lock: the termination, which clears the pause after it, cannot come between
  // the check and the pause and leave a finished engine paused.
  std::lock_guard lock(run_lock_);
  if (!thread_mode_ || !Converting) return;  // an inline conversion cannot be paused
  std::lock_guard pause(sync_->pause_lock);
  sync_->paused = true;
}

void TCustomFFmpeg::Resume() {
  {
    std::lock_guard lock(sync_->pause_lock);
    sync_->paused = false;
  }
  sync_->pause_changed.notify_all();
}

bool TCustomFFmpeg::Paused() const {
  std::lock_guard lock(sync_->pause_lock);
  return sync_->paused;
}

void TCustomFFmpeg::PausePoint() {
  std::unique_lock lock(sync_->pause_lock);
  sync_->pause_changed.wait(lock, [this] { return !sync_->paused || Broken; });
}

void TCustomFFmpeg::Fatal(const std::string& message, int av_error) {
  DefaultLogger()->Log(this, llQuiet, message);
  FatalException = true;
  FatalMessage = message;
  FatalError = av_error;
}

void TCustomFFmpeg::DoConvert() {
  Finished = false;
  auto guarded = [this](auto&& step) {
    try {
      step();
    } catch (const FFmpegException& e) {
      Fatal(e.what(), e.AVError());
    } catch (const std::exception& e) {
      Fatal(e.what());
    } catch (...) {
      Fatal("Unknown error");
    }
  };
  guarded([this] {
    TFloatingPointGuard fp;
    Transcode();
  });
  guarded([this] { EncoderList.CloseAll(); });
  guarded([this] { DecoderList.CloseAll(); });
  guarded([this] { FreeConversionState(); });
  DoTerminate();  // last: the termination handler may free the engine
}

void TCustomFFmpeg::DoTerminate() {
  {
    std::lock_guard lock(run_lock_);
    if (Terminated) return;
    Converting = false;
    Terminated = true;
    terminate_pending_ = false;
  }
  Resume();
  TNotifyEvent handler = OnTerminate;
  if (!handler) return;
  const void* sender = this;
  try {
    handler(this);
  } catch (const std::exception& e) {
    // The engine may be gone: only its address is used from here on.
    DefaultLogger()->Log(sender, llError, std::string("Error in the termination event: ") + e.what());
  } catch (...) {
    DefaultLogger()->Log(sender, llError, "Error in the termination event");
  }
}

void TCustomFFmpeg::EndRunControl() {
  Stop(true);
  {
    std::shared_ptr<TRunSync> sync = sync_;
    if (std::this_thread::get_id() != terminate_thread_.get_id()) WaitServingMainThread(sync->TermEvent);
  }
  for (std::thread* t : {&convert_thread_, &terminate_thread_}) {
    if (!t->joinable()) continue;
    // Destroyed from its own termination handler: the thread ends on its own.
    if (t->get_id() == std::this_thread::get_id()) t->detach();
    else t->join();
  }
}

void TCustomFFmpeg::FreeConversionState() {
  if (!LibrariesLoaded()) return;
  ReleaseOutputFiles();
  ReleaseInputFiles();
  intra_matrix.clear();
  inter_matrix.clear();
  if (vstats_file) {
    std::fclose(vstats_file);
    vstats_file = nullptr;
  }
  vstats_filename.clear();
  streamid_map.clear();
  nb_streamid_map = 0;
  input_codecs.clear();
  output_codecs.clear();
  stream_maps.clear();
  meta_data_maps.clear();
  chapter_maps.clear();
  video_codec_name.clear();
  audio_codec_name.clear();
  subtitle_codec_name.clear();
  video_standard.clear();
  FreeOptionTemplates();
  video_rc_override_string.clear();
  if (metadata) FF.av_dict_free(&metadata);
  FreeConversionBuffers();
  InputVideoHook.Reset(VideoHookBitsPixel);
  OutputVideoHook.Context.Reset(VideoHookBitsPixel);
}

void TCustomFFmpeg::FreeConversionBuffers() {
  for (uint8_t** buf : {&audio_buf, &input_tmp, &samples, &subtitle_out})
    if (*buf) FF.av_freep(buf);
  allocated_audio_buf_size = samples_size = 0;
  // The graphs' threads stop before the graphs go.
  for (const auto& ist : ist_table)
    if (ist) ist->filter_worker.reset();
  if (graph) FF.avfilter_graph_free(&graph);
  for (AVFilterGraph*& g : extra_graphs_) FF.avfilter_graph_free(&g);
  extra_graphs_.clear();
  for (AVFrame** f : {&InputPicture, &OutputPicture, &decoded_frame_, &filtered_frame_, &encode_frame_})
    if (*f) FF.av_frame_free(f);
  for (AVPacket** p : {&encode_packet_, &copy_packet_, &read_packet_})
    if (*p) FF.av_packet_free(p);
}

}  // namespace qarv

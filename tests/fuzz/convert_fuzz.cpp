// The player's job on arbitrary bytes, as the window starts it (the encoder component, its probe
// decoder, every core), kept short by a recording time. When the run says it finished, the output
// must read back; whatever happened, the encoder must end and be usable for the next input.
#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/conversion_job.h"
#include "decoder/ff_decoder.h"
#include "encoder/encoder.h"
#include "tests/fuzz/fuzz_input.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

struct TEnd {
  std::mutex m;
  std::condition_variable cv;
  bool all_done = false;
  bool finished = false;
};

const std::string& PlayerFolder() {
  static const std::string dir = [] {
    const fs::path p = fs::temp_directory_path() / ("qarv-fuzz-convert-" + std::to_string(::getpid()));
    fs::create_directories(p);
    return p.string() + "/";
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::LoadLibrariesOnce();
  static TFFEncoder encoder;
  static TEnd end;
  static const bool wired = [] {
    encoder.SetVerbose(-1);
    encoder.OnTerminate = [](TCustomEncoder*, const TTerminateInfo& info) {
      std::lock_guard lock(end.m);
      if (info.TaskIndex >= 0) end.finished = info.Finished;
      else end.all_done = true;
      end.cv.notify_all();
    };
    return true;
  }();
  (void)wired;

  fuzz::TMemoryFile file(data, size);
  if (!encoder.Decoder().LoadFile(file.Path())) return 0;
  if (encoder.Decoder().FirstVideoStreamIndex() < 0) {  // the window takes only videos
    encoder.Decoder().CloseFile();
    return 0;
  }
  TConversionJob job = DeriveJob(encoder.Decoder(), PlayerFolder());
  job.Output.TimeLength = 500000;  // half a second of output keeps one run short
  encoder.SetAutoRotate(true);
  encoder.SetThreads(0);
  {
    std::lock_guard lock(end.m);
    end.all_done = end.finished = false;
  }
  job.TaskIndex = encoder.AddTask(job.Input.FileName, &job.Input);
  if (job.TaskIndex < 0) {
    encoder.Decoder().CloseFile();
    return 0;
  }
  encoder.SetOutputFile(job.TaskIndex, job.Output.FileName, &job.Output);
  encoder.Decoder().CloseFile();
  encoder.Start(1);
  bool finished;
  {
    std::unique_lock lock(end.m);
    end.cv.wait(lock, [] { return end.all_done; });
    finished = end.finished;
  }
  encoder.ClearTasks();
  if (finished) {
    TFFDecoder check;
    if (!check.LoadFile(job.Output.FileName)) {
      std::fprintf(stderr, "a finished conversion left an output that does not open: %s\n", check.LastErrMsg().c_str());
      std::abort();
    }
  }
  std::error_code ignored;
  fs::remove(job.Output.FileName, ignored);
  return 0;
}

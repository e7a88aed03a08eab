#include "app/size_estimate.h"

#include <stdlib.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include "app/conversion_job.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"

namespace qarv {

namespace fs = std::filesystem;

namespace {

// The MPEG-4 encoder's picture group when none is asked for: one intra picture, then predicted
// ones up to the next.
constexpr int kGroupOfPictures = 12;
// Pictures per sample: its intra picture and a few predicted ones after it.
constexpr int kSampleFrames = 5;

struct TPictureSizes {
  std::vector<int64_t> Intra, Predicted;
};

// Splits a raw MPEG-4 Part 2 stream at its picture starts (00 00 01 B6) and files each picture's
// bytes, up to the next one, by its coding type (the two bits after the start code).
void AddPictures(const std::string& path, TPictureSizes& sizes) {
  std::ifstream f(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  const auto* b = reinterpret_cast<const unsigned char*>(data.data());
  std::vector<size_t> starts;
  for (size_t i = 0; i + 4 < data.size(); ++i)
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1 && b[i + 3] == 0xB6) starts.push_back(i);
  for (size_t n = 0; n < starts.size(); ++n) {
    const size_t end = n + 1 < starts.size() ? starts[n + 1] : data.size();
    const int64_t size = static_cast<int64_t>(end - starts[n]);
    ((b[starts[n] + 4] >> 6) == 0 ? sizes.Intra : sizes.Predicted).push_back(size);
  }
}

double Mean(const std::vector<int64_t>& v) {
  double sum = 0;
  for (int64_t x : v) sum += static_cast<double>(x);
  return v.empty() ? 0 : sum / static_cast<double>(v.size());
}

// A private folder for the samples, gone with everything in it when the object goes.
struct TScratch {
  std::string path;
  TScratch() {
    std::string name = (fs::temp_directory_path() / "qarv-estimate-XXXXXX").string();
    if (::mkdtemp(name.data())) path = name + "/";
  }
  ~TScratch() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

}  // namespace

TSizeEstimate EstimateOutputSize(TFFDecoder& decoder, const TProbedInput& input, const std::atomic<bool>* cancel) {
  TSizeEstimate est;
  auto cancelled = [&] { return cancel && cancel->load(); };
  if (input.Duration <= 0) {
    est.Error = input.Path + " does not say how long it lasts";
    return est;
  }
  TScratch scratch;
  if (scratch.path.empty()) {
    est.Error = "no temporary folder for the samples";
    return est;
  }
  const TConversionJob job = DeriveJob(input, scratch.path);
  const double fps = static_cast<double>(job.Picture.Rate.num) / job.Picture.Rate.den;
  if (!(fps > 0)) {
    est.Error = "no frame rate for " + input.Path;
    return est;
  }
  const double seconds = static_cast<double>(input.Duration) / 1e6;

  // Where the samples start: the first key frame at or after evenly spread points, so that the
  // encoder's pictures begin at once. An input that cannot seek gives its start only.
  const int wanted = std::clamp(static_cast<int>(seconds / 8), 2, 4);
  std::vector<int64_t> starts;
  if (!decoder.LoadFile(input.Path, input.ForceFormat)) {
    est.Error = input.Path + " cannot be read: " + decoder.LastErrMsg();
    return est;
  }
  for (int i = 0; i < wanted && !cancelled(); ++i) {
    const int64_t at = input.Duration * (2 * i + 1) / (2 * wanted);
    if (!decoder.Seek(at) || !decoder.Decode()) continue;
    const int64_t key = decoder.FrameInfo().PTS;
    if (key == AV_NOPTS_VALUE || key < 0 || key >= input.Duration) continue;
    if (std::find(starts.begin(), starts.end(), key) == starts.end()) starts.push_back(key);
  }
  decoder.CloseFile();
  if (starts.empty()) starts.push_back(0);
  if (cancelled()) {
    est.Error = "cancelled";
    return est;
  }

  // The samples, two at a time (one per core), each as a raw MPEG-4 stream whose pictures can
  // be told apart; without audio, which is known exactly.
  TFFEncoder encoder;
  if (!encoder.AVLibLoaded() && !encoder.LoadAVLib(ApplicationFolder() + "LibAV")) {
    est.Error = encoder.LastErrMsg();
    return est;
  }
  encoder.SetVerbose(-1);
  encoder.SetThreads(1);
  encoder.SetAutoRotate(job.AutoRotate);
  std::mutex m;
  std::condition_variable cv;
  bool over = false;
  encoder.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) return;
    std::lock_guard lock(m);
    over = true;
    cv.notify_all();
  };
  const AVRational rate = input.Video.FrameRate;
  const int64_t half_picture = rate.num > 0 && rate.den > 0 ? std::min<int64_t>(500000LL * rate.den / rate.num, 50000) : 20000;
  std::vector<std::string> outputs;
  for (size_t i = 0; i < starts.size(); ++i) {
    TInputOptions in = job.Input;
    // Half a picture after the key frame: time stamps rounded to microseconds must not send the
    // engine's seek back to the key frame before, a whole picture group earlier.
    in.TimeStart = starts[i] + half_picture;
    TOutputOptions out = PicturesOnly(job);
    out.FileName = scratch.path + Format("sample%zu.m4v", i);
    out.ForceFormat = "m4v";
    out.DisableAudio = true;
    out.DisableSubtitle = true;
    out.ExtOptions += Format("vframes=%d\r\n", kSampleFrames);
    const int task = encoder.AddTask(in.FileName, &in);
    if (task < 0) continue;
    if (encoder.SetOutputFile(task, out.FileName, &out)) outputs.push_back(out.FileName);
  }
  if (outputs.empty()) {
    est.Error = "the samples could not be set up: " + encoder.LastErrMsg();
    return est;
  }
  encoder.Start(2);
  {
    // Worker threads may wait for the main thread (log lines): serve it when this is it.
    std::unique_lock lock(m);
    bool stopping = false;
    while (!over) {
      if (!stopping && cancelled()) {
        stopping = true;
        lock.unlock();
        encoder.Stop(false);
        lock.lock();
      }
      if (IsMainThread()) {
        lock.unlock();
        WaitPendingMessages(std::chrono::milliseconds(10));
        lock.lock();
      } else {
        cv.wait_for(lock, std::chrono::milliseconds(50));
      }
    }
  }
  encoder.ClearTasks();
  if (cancelled()) {
    est.Error = "cancelled";
    return est;
  }
  TPictureSizes sizes;
  for (const std::string& path : outputs) AddPictures(path, sizes);
  if (sizes.Intra.empty()) {
    est.Error = "no picture of " + input.Path + " could be encoded";
    return est;
  }
  est.Samples = static_cast<int>(sizes.Intra.size());
  // Without a predicted picture (a one-picture input) every picture counts as intra.
  const double intra = Mean(sizes.Intra);
  const double predicted = sizes.Predicted.empty() ? intra : Mean(sizes.Predicted);
  const double pictures = std::max(1.0, std::round(seconds * fps));
  const double groups = std::ceil(pictures / kGroupOfPictures);
  est.VideoBytes = static_cast<int64_t>(groups * intra + (pictures - groups) * predicted);
  if (input.HasAudio) est.AudioBytes = static_cast<int64_t>(64000.0 / 8 * seconds);
  // The MP4 index: a size per picture and per audio frame (1024 samples), a key-frame entry per
  // group, chunk offsets, and the fixed boxes.
  const double audio_frames = input.HasAudio ? seconds * (job.Audio.Rate > 0 ? job.Audio.Rate : 48000) / 1024 : 0;
  est.ContainerBytes = static_cast<int64_t>(2048 + 4 * pictures + 4 * groups + 4 * audio_frames + 16 * seconds);
  est.Bytes = est.VideoBytes + est.AudioBytes + est.ContainerBytes;
  return est;
}

int64_t FreeSpace(const std::string& folder) {
  struct statvfs st;
  if (::statvfs(folder.c_str(), &st) != 0) return -1;
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

TFitCheck CheckFits(int64_t predicted, int64_t free, int64_t cluster, bool fat32) {
  TFitCheck fit;
  fit.Free = free;
  if (predicted < 0) return fit;
  fit.Needed = predicted + predicted * 15 / 100 + 2 * std::max<int64_t>(cluster, 4096);
  if (fat32 && predicted + predicted * 15 / 100 > kFat32MaxFile) {
    fit.Fits = false;
    fit.TooLargeForOneFile = true;
    fit.Why = Format("its conversion would be about %s, and a file on the player's FAT32 file system holds at most "
                     "4.29 GB",
                     SizeText(predicted).c_str());
    return fit;
  }
  if (free >= 0 && fit.Needed > free) {
    fit.Fits = false;
    fit.Why = Format("needs about %lld MB, the player has %lld MB free",
                     static_cast<long long>((fit.Needed + 999999) / 1000000), static_cast<long long>(free / 1000000));
  }
  return fit;
}

TFitCheck CheckFits(const TSizeEstimate& est, const std::string& video_dir) {
  struct statfs fs;
  const bool known = ::statfs(video_dir.c_str(), &fs) == 0;
  constexpr long kMsdosMagic = 0x4d44;  // what the kernel's vfat and msdos drivers report
  return CheckFits(est.Bytes, FreeSpace(video_dir), known ? static_cast<int64_t>(fs.f_bsize) : 0,
                   known && fs.f_type == kMsdosMagic);
}

std::string SizeText(int64_t bytes) {
  if (bytes < 0) return "?";
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return Format("%.1f GB", b / 1e9);
  if (b >= 10e6) return Format("%.0f MB", b / 1e6);
  if (b >= 1e6) return Format("%.1f MB", b / 1e6);
  return Format("%.0f KB", std::max(1.0, std::ceil(b / 1e3)));
}

void TSizeEstimator::Start(const TProbedInput& input, TDone done) {
  Cancel();
  cancelled_ = false;
  thread_ = std::thread([this, input, done = std::move(done)] {
    TFFDecoder decoder;
    TSizeEstimate est;
    if (!decoder.LoadAVLib(ApplicationFolder() + "LibAV")) est.Error = decoder.LastErrMsg();
    else est = EstimateOutputSize(decoder, input, &cancelled_);
    if (!cancelled_ && done) done(est);
  });
}

void TSizeEstimator::Cancel() {
  cancelled_ = true;
  if (thread_.joinable()) thread_.join();
}

}  // namespace qarv

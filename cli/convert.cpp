// Converting a video onto the player from the command line.
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>

#include "app/conversion_job.h"
#include "app/device_detection.h"
#include "app/job_settings.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"
#include "cli/commands.h"

namespace qarv::cli {

namespace {

std::atomic<bool> g_interrupted{false};

void OnInterrupt(int) { g_interrupted = true; }

// Progress on standard error: a bar that redraws itself on a terminal, plain lines otherwise.
class TProgressPrinter {
public:
  TProgressPrinter() : tty_(::isatty(STDERR_FILENO) == 1) {}
  void Show(const TProgressInfo& p) {
    const int pos = ProgressPosition(p.CurrentDuration, p.TotalDuration);
    std::string label = ProgressLabel(p.CurrentDuration, p.TotalDuration, p.FPS);
    if (tty_) {
      std::string bar(static_cast<size_t>(pos / 4), '#');
      bar.resize(25, '.');
      std::fprintf(stderr, "\r[%s] %s ", bar.c_str(), label.c_str());
      drawn_ = true;
    } else {
      std::fprintf(stderr, "%s\n", label.c_str());
    }
  }
  void Done() {
    if (drawn_) std::fputc('\n', stderr);
    drawn_ = false;
  }

private:
  bool tty_;
  bool drawn_ = false;
};

// Whether the folder's file system has (next to) no room left: a failed write there is a full
// player, not a broken conversion.
bool IsFull(const std::string& dir) {
  struct statvfs vfs;
  return ::statvfs(dir.c_str(), &vfs) == 0 && static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize < 256 * 1024;
}

bool IsWritableFolder(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

}  // namespace

int Convert(const std::optional<std::string>& device, const std::string& file) {
  std::optional<std::string> root = FindPlayer(device);
  if (!root) return kNoPlayer;
  const std::string video_dir = *root + "Video/";
  if (!IsWritableFolder(video_dir)) {
    std::fprintf(stderr, "qarv-convert: the player's folder %s is missing or read-only\n", video_dir.c_str());
    return kOutput;
  }

  TFFEncoder encoder;
  if (!encoder.LoadAVLib(ApplicationFolder() + "LibAV")) {
    std::fprintf(stderr, "qarv-convert: %s\n", encoder.LastErrMsg().c_str());
    return kLibraries;
  }
  struct stat st;
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !encoder.Decoder().LoadFile(file)) {
    std::fprintf(stderr, "qarv-convert: %s is not readable as media%s%s\n", file.c_str(),
                 encoder.Decoder().LastErrMsg().empty() ? "" : ": ", encoder.Decoder().LastErrMsg().c_str());
    return kNotMedia;
  }
  if (encoder.Decoder().FirstVideoStreamIndex() < 0) {
    std::fprintf(stderr, "qarv-convert: %s has no video\n", file.c_str());
    return kNotMedia;
  }

  // Unplugging the player stops the conversion. The watcher goes first on every return: its
  // thread reads `mount` and `unplugged`.
  std::atomic<bool> unplugged{false};
  const std::string mount = MountPointOf(*root);
  TDeviceWatcher watcher;
  std::string watch_error;
  auto on_change = [&](const TMountChange& change) {
    for (const auto& m : change.Removed)
      if (m == mount) unplugged = true;
  };
  if (mount != "/" && !watcher.Start(on_change, watch_error))
    std::fprintf(stderr, "qarv-convert: unplugging the player will not be noticed: %s\n", watch_error.c_str());

  TProgressPrinter printer;
  std::atomic<bool> finished{false};
  TTerminateInfo outcome;
  encoder.OnProgress = [&](TCustomEncoder*, PProgressInfo p) { printer.Show(*p); };
  encoder.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) outcome = info;  // the delivery thread; read after `finished`
    else finished = true;
  };

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  TConversionJob job;
  std::string error;
  if (!StartConversionJob(encoder, video_dir, job, error)) {
    std::fprintf(stderr, "qarv-convert: %s\n", error.c_str());
    return kNotMedia;
  }
  bool stopped = false;
  while (!finished) {
    WaitPendingMessages(std::chrono::milliseconds(50));
    if (!stopped && (g_interrupted || unplugged)) {
      stopped = true;
      encoder.Stop(true);
    }
  }
  watcher.Stop();
  printer.Done();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  namespace fs = std::filesystem;
  std::error_code ec;
  // The output name was free when the job began: only the file the conversion made is removed.
  auto remove_output = [&] {
    if (fs::is_regular_file(fs::symlink_status(job.OutFile, ec))) fs::remove(job.OutFile, ec);
  };
  if (unplugged) {
    // What was written stays on the player: it is playable up to the stop.
    std::fprintf(stderr, "qarv-convert: the player was unplugged; the conversion stopped\n");
    return kUnplugged;
  }
  if (g_interrupted) {
    remove_output();
    std::fprintf(stderr, "qarv-convert: cancelled\n");
    return kCancelled;
  }
  if (outcome.Exception || !outcome.Finished) {
    const bool full = IsFull(video_dir);
    remove_output();  // nothing half-written is left behind
    const std::string& why = !job.OutputError.empty() ? job.OutputError : outcome.ExceptionMsg;
    std::fprintf(stderr, "qarv-convert: conversion failed: %s\n", full ? "the player is full" : why.c_str());
    return full ? kOutput : kConversionFailed;
  }
  std::printf("%s\n", job.OutFile.c_str());
  return kOk;
}

}  // namespace qarv::cli

// Converting a video onto the player from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>

#include "app/conversion_session.h"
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
  // Unplugging the player stops the conversion. The watcher goes first on every return: its
  // thread reads the session.
  TConversionSession session(encoder, *root);
  TDeviceWatcher watcher;
  std::string watch_error;
  if (session.PlayerMount() != "/" &&
      !watcher.Start([&](const TMountChange& change) { session.MountChanged(change); }, watch_error))
    std::fprintf(stderr, "qarv-convert: unplugging the player will not be noticed: %s\n", watch_error.c_str());

  TProgressPrinter printer;
  std::atomic<bool> finished{false};
  encoder.OnProgress = [&](TCustomEncoder*, PProgressInfo p) { printer.Show(*p); };
  encoder.OnTerminate = [&](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) session.TaskTerminated(info);  // the delivery thread
    else finished = true;
  };

  std::signal(SIGINT, OnInterrupt);
  std::signal(SIGTERM, OnInterrupt);
  if (!session.Start()) {
    std::fprintf(stderr, "qarv-convert: %s\n", session.Outcome().Message.c_str());
    return kNotMedia;
  }
  bool stopped = false;
  while (!finished) {
    WaitPendingMessages(std::chrono::milliseconds(50));
    if (!stopped && (g_interrupted || session.PlayerGone())) {
      stopped = true;
      session.Stop(session.PlayerGone() ? TSessionEnd::Unplugged : TSessionEnd::Cancelled);
    }
  }
  watcher.Stop();
  printer.Done();
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  const TSessionOutcome& outcome = session.Finish();
  switch (outcome.End) {
    case TSessionEnd::Finished:
      std::printf("%s\n", outcome.OutFile.c_str());
      return kOk;
    case TSessionEnd::Unplugged:
      // What was written stays on the player: it is playable up to the stop.
      std::fprintf(stderr, "qarv-convert: the player was unplugged; the conversion stopped\n");
      return kUnplugged;
    case TSessionEnd::Cancelled:
      std::fprintf(stderr, "qarv-convert: cancelled\n");
      return kCancelled;
    case TSessionEnd::Failed:
      break;
  }
  switch (outcome.Failure) {
    case TFailure::PlayerFull:
      std::fprintf(stderr, "qarv-convert: conversion failed: the player is full\n");
      return kOutput;
    case TFailure::OutputRefused:
      std::fprintf(stderr, "qarv-convert: the output file could not be made: %s\n", outcome.Message.c_str());
      return kOutput;
    case TFailure::Input:
      std::fprintf(stderr, "qarv-convert: %s\n", outcome.Message.c_str());
      return kNotMedia;
    default:
      std::fprintf(stderr, "qarv-convert: conversion failed: %s\n", outcome.Message.c_str());
      return kConversionFailed;
  }
}

}  // namespace qarv::cli

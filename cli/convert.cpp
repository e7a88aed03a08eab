// Converting videos onto the player from the command line.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <thread>

#include "app/conversion_session.h"
#include "app/device_detection.h"
#include "app/input_probe.h"
#include "app/job_settings.h"
#include "app/output_file.h"
#include "app/output_parts.h"
#include "app/size_estimate.h"
#include "avlib/loader.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"
#include "cli/commands.h"
#include "cli/json_output.h"
#include "cli/messages.h"

namespace qarv::cli {

namespace {

// The signal that ended the run (SIGINT, SIGTERM, SIGHUP), 0 while none came: each ends the
// conversion as Ctrl+C does, and the status says which (128 + its number).
std::atomic<int> g_interrupted{0};

void OnInterrupt(int sig) {
  int none = 0;
  g_interrupted.compare_exchange_strong(none, sig);
}

const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool IsWritableFolder(const std::string& dir) {
  struct stat st;
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK) == 0;
}

// One line on standard error saying what became of `file`, and the status it ends with.
int Report(const std::string& file, const TSessionOutcome& outcome) {
  const char* name = file.c_str();
  switch (outcome.End) {
    case TSessionEnd::Finished:
      std::printf("%s\n", outcome.OutFile.c_str());
      return kOk;
    case TSessionEnd::Unplugged:
      // What was written stays on the player: it is playable up to the stop.
      std::fprintf(stderr, "qarv-convert: %s: the player was unplugged; the conversion stopped\n", name);
      return kUnplugged;
    case TSessionEnd::Cancelled:
      std::fprintf(stderr, "qarv-convert: %s: cancelled\n", name);
      return g_interrupted ? 128 + g_interrupted : kCancelled;
    case TSessionEnd::Failed:
      break;
  }
  switch (outcome.Failure) {
    case TFailure::PlayerFull:
      std::fprintf(stderr, "qarv-convert: %s: conversion failed: the player is full\n", name);
      return kOutput;
    case TFailure::OutputRefused:
      std::fprintf(stderr, "qarv-convert: %s: the output file could not be made: %s\n", name, outcome.Message.c_str());
      return kOutput;
    case TFailure::NotSaved:
      std::fprintf(stderr, "qarv-convert: %s: the player did not take the file: %s\n", name, outcome.Message.c_str());
      return kOutput;
    case TFailure::Input:
      std::fprintf(stderr, "qarv-convert: %s\n", outcome.Message.c_str());
      return kNotMedia;
    default:
      std::fprintf(stderr, "qarv-convert: %s: conversion failed: %s\n", name, outcome.Message.c_str());
      return kConversionFailed;
  }
}

// Whether the predicted output can be written on the player (its free space), and in how many
// files (on FAT32 one holds at most 4 GiB).
TFitCheck FitOnPlayer(TFFDecoder& decoder, const TProbedInput& input, const std::string& video_dir) {
  if (FreeSpace(video_dir) < 0) return {};  // nothing to go by: the conversion itself will tell
  TSizeEstimate bound;
  bound.Bytes = OutputSizeBound(input);
  if (bound.Bytes >= 0) {
    const TFitCheck fit = CheckFits(bound, video_dir);
    if (fit.Fits && !fit.TooLargeForOneFile) return fit;
  }
  return CheckFits(EstimateOutputSize(decoder, input), video_dir);
}

// Unfinished files of conversions that were killed or lost their power: removed, and said.
void RemoveLeftoversOf(const std::string& video_dir) {
  // Removed all the same under --quiet: only the saying is left out.
  for (const TLeftover& l : RemoveLeftovers(video_dir))
    if (!Quiet())
      std::fprintf(stderr, "qarv-convert: removed %s, the unfinished file of an interrupted conversion (%s)\n",
                   l.Path.c_str(), SizeText(l.Bytes).c_str());
}

}  // namespace

int Estimate(const std::string& file, bool json) {
  TFFDecoder decoder;
  if (!decoder.LoadAVLib(ApplicationFolder() + "LibAV")) {
    std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
    return kLibraries;
  }
  TProbeResult probe = ProbeInput(decoder, file);
  if (!probe) {
    std::fprintf(stderr, "qarv-convert: %s\n", probe.Message.c_str());
    return kNotMedia;
  }
  const TSizeEstimate est = EstimateOutputSize(decoder, *probe.Input);
  if (est.Bytes < 0) {
    std::fprintf(stderr, "qarv-convert: the size cannot be predicted: %s\n", est.Error.c_str());
    return kConversionFailed;
  }
  if (!json) {
    std::printf("%lld\n", static_cast<long long>(est.Bytes));
    return kOk;
  }
  TJsonWriter w;
  WriteEstimate(w, file, est);
  std::fputs(w.Text().c_str(), stdout);
  return kOk;
}

namespace {

// False after saying that `path` has no `kind` track `request`, with the tracks it has.
template <typename TTrack>
bool NoSuchTrack(const std::string& path, const char* kind, const std::string& request,
                 const std::vector<TTrack>& tracks) {
  std::string list;
  for (const TTrack& t : tracks) list += (list.empty() ? "" : "; ") + t.Description();
  if (list.empty())
    std::fprintf(stderr, "qarv-convert: %s has no %s track\n", path.c_str(), kind);
  else
    std::fprintf(stderr, "qarv-convert: %s has no %s track \"%s\"; its tracks are %s\n", path.c_str(), kind,
                 request.c_str(), list.c_str());
  return false;
}

}  // namespace

bool TakeAudioRequest(TProbedInput& input, const std::string& request) {
  if (!request.empty() && !FindRequestedTrack(input.AudioTracks, request))
    return NoSuchTrack(input.Path, "audio", request, input.AudioTracks);
  input.AudioRequest = request;
  return true;
}

bool TakeSubtitleRequest(TProbedInput& input, const std::string& request) {
  if (!request.empty() && request != "none" && !FindRequestedSubtitles(input.SubtitleTracks, request))
    return NoSuchTrack(input.Path, "subtitle", request, input.SubtitleTracks);
  input.SubtitleRequest = request;
  return true;
}

int Convert(const std::optional<std::string>& device, const std::vector<std::string>& files, bool force, bool eject,
            const std::string& audio, const std::string& subtitles) {
  std::optional<std::string> root = FindPlayer(device);
  if (!root) return kNoPlayer;
  // Told before the conversions rather than after them: no conversion would make it ejectable.
  std::optional<std::string> eject_at;
  if (eject && !(eject_at = EjectableMountPoint(*root))) return kEject;
  const std::string video_dir = *root + "Video/";
  if (!IsWritableFolder(video_dir)) {
    std::fprintf(stderr, "qarv-convert: the player's folder %s is missing or read-only\n", video_dir.c_str());
    return kOutput;
  }
  RemoveLeftoversOf(video_dir);
  TFFDecoder decoder;
  if (!decoder.LoadAVLib(ApplicationFolder() + "LibAV")) {
    std::fprintf(stderr, "qarv-convert: %s\n", decoder.LastErrMsg().c_str());
    return kLibraries;
  }
  // The conversion needs one library more, which takes about as long to load as an input takes
  // to probe: it loads meanwhile. Should it fail, the conversion's own load says why.
  struct TPreload {
    std::thread thread;
    void Join() {
      if (thread.joinable()) thread.join();
    }
    ~TPreload() { Join(); }
  } preload{std::thread([] { FFLoader().Load(avFilter); })};

  // Unplugging the player stops the conversion running then, and the files after it. The
  // watcher's thread reaches the session of the moment through `current`.
  std::mutex current_lock;
  TConversionSession* current = nullptr;
  std::atomic<bool> unplugged{false};
  TDeviceWatcher watcher;
  const std::string mount = MountPointOf(*root);
  std::string watch_error;
  if (mount != "/" && !watcher.Start(
                          [&](const TMountChange& change) {
                            if (!IsRemovalOf(change, mount)) return;
                            unplugged = true;
                            std::lock_guard lock(current_lock);
                            if (current) current->MountChanged(change);
                          },
                          watch_error) &&
      !Quiet())
    std::fprintf(stderr, "qarv-convert: unplugging the player will not be noticed: %s\n", watch_error.c_str());

  for (int sig : kStopSignals) std::signal(sig, OnInterrupt);
  int status = kOk;
  auto note = [&](int s) {
    if (status == kOk) status = s;
  };
  TProgressPrinter printer;
  bool interrupted_work = false;  // the signal stopped a conversion, or kept files from theirs
  for (const std::string& file : files) {
    if (g_interrupted || unplugged) {
      interrupted_work = g_interrupted != 0;
      break;
    }
    TProbeResult probe = ProbeInput(decoder, file);
    preload.Join();
    if (!probe) {
      std::fprintf(stderr, "qarv-convert: %s\n", probe.Message.c_str());
      note(kNotMedia);
      continue;
    }
    if (!TakeAudioRequest(*probe.Input, audio) || !TakeSubtitleRequest(*probe.Input, subtitles)) {
      note(kUsage);
      continue;
    }
    int parts = 1;
    if (!force) {
      const TFitCheck fit = FitOnPlayer(decoder, *probe.Input, video_dir);
      if (!fit.Fits) {
        std::fprintf(stderr, "qarv-convert: %s: %s (--force converts it anyway)\n", file.c_str(), fit.Why.c_str());
        note(kOutput);
        continue;
      }
      parts = fit.Parts;
    }
    const std::vector<TPart> plan = PlanParts(decoder, *probe.Input, parts);
    if (plan.size() > 1 && !Quiet())
      std::fprintf(stderr, "qarv-convert: %s: more than a file on the player's FAT32 file system holds: written in %zu parts\n",
                   file.c_str(), plan.size());
    // Each part is a conversion of its own; one that does not finish ends the video's, and the
    // parts before it stay (each plays on its own).
    for (const TPart& part : plan) {
      if (g_interrupted || unplugged) break;
      TConversionSession session(*root);
      session.SetPart(part);
      session.OnProgress = [&](const TProgressInfo& p) { printer.Show(p); };
      session.OnWriting = [&] { printer.Writing(); };
      if (!session.Start(*probe.Input)) {
        note(Report(file, session.Outcome()));
        break;
      }
      {
        std::lock_guard lock(current_lock);
        current = &session;
      }
      if (unplugged) session.Stop(TSessionEnd::Unplugged);
      bool stopped = false;
      while (session.Running()) {
        WaitPendingMessages(std::chrono::milliseconds(50));
        if (!stopped && g_interrupted) {
          stopped = true;
          session.Stop(TSessionEnd::Cancelled);
        }
      }
      {
        std::lock_guard lock(current_lock);
        current = nullptr;
      }
      printer.Done();
      if (session.Outcome().End == TSessionEnd::Cancelled) interrupted_work = true;
      const int reported = Report(file, session.Outcome());
      note(reported);
      if (reported != kOk) break;
    }
  }
  watcher.Stop();
  for (int sig : kStopSignals) std::signal(sig, SIG_DFL);
  // A signal that came once every file was done changes nothing: the files are there.
  if (const int sig = g_interrupted; sig && interrupted_work) return 128 + sig;
  if (eject_at && status == kOk) return EjectAt(*eject_at);
  return status;
}

}  // namespace qarv::cli

#include "app/conversion_session.h"

#include <cerrno>
#include <filesystem>

#include "avlib/ffmpeg.h"

namespace qarv {

namespace fs = std::filesystem;

bool IsRemovalOf(const TMountChange& change, const std::string& player_mount) {
  if (player_mount.empty() || player_mount == "/") return false;
  for (const auto& m : change.Removed)
    if (m == player_mount) return true;
  return false;
}

TConversionSession::TConversionSession(TFFEncoder& encoder, std::string player_root, TSystemPaths paths)
    : encoder_(encoder), root_(std::move(player_root)) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
  player_mount_ = MountPointOf(root_, paths);
}

bool TConversionSession::Start() {
  TFFDecoder& decoder = encoder_.Decoder();
  outcome_ = TSessionOutcome{};
  if (decoder.FirstVideoStreamIndex() < 0) {
    outcome_ = {TSessionEnd::Failed, TFailure::Input, decoder.FileName() + " has no video", "", false};
    return false;
  }
  // A damaged header can leave the picture without a size: the job could ask for none.
  const TVideoStreamInfo video = decoder.FirstVideoStreamInfo();
  if (video.Width <= 0 || video.Height <= 0) {
    outcome_ = {TSessionEnd::Failed, TFailure::Input, decoder.FileName() + " gives its pictures no size", "", false};
    return false;
  }
  std::string error;
  if (!StartConversionJob(encoder_, root_ + "Video/", job_, error)) {
    outcome_ = {TSessionEnd::Failed, TFailure::Input, error, job_.OutFile, false};
    return false;
  }
  outcome_.OutFile = job_.OutFile;
  started_ = true;
  return true;
}

bool TConversionSession::MountChanged(const TMountChange& change) {
  if (!IsRemovalOf(change, player_mount_)) return false;
  player_gone_ = true;
  return true;
}

void TConversionSession::Stop(TSessionEnd why) {
  int none = -1;
  stop_reason_.compare_exchange_strong(none, static_cast<int>(why));
  if (started_ && !finished_) encoder_.Stop(true);
}

void TConversionSession::TaskTerminated(const TTerminateInfo& info) {
  std::lock_guard lock(task_lock_);
  task_info_ = info;
  task_ended_ = true;
}

const TSessionOutcome& TConversionSession::Finish() {
  if (finished_ || !started_) return outcome_;
  finished_ = true;
  TTerminateInfo info;
  bool ended;
  {
    std::lock_guard lock(task_lock_);
    info = task_info_;
    ended = task_ended_;
  }
  outcome_.OutFile = job_.OutFile;
  outcome_.Message.clear();
  const int stop = stop_reason_;
  if (player_gone_ || stop == static_cast<int>(TSessionEnd::Unplugged)) {
    // What was written stays: it plays up to the stop, and the player is gone anyway.
    outcome_.End = TSessionEnd::Unplugged;
    outcome_.Failure = TFailure::None;
    outcome_.OutputKept = true;
    return outcome_;
  }
  if (stop == static_cast<int>(TSessionEnd::Cancelled)) {
    outcome_.End = TSessionEnd::Cancelled;
    outcome_.Failure = TFailure::None;
    RemoveOutput();
    return outcome_;
  }
  if (ended && info.Finished && !info.Exception && job_.OutputError.empty()) {
    outcome_.End = TSessionEnd::Finished;
    outcome_.Failure = TFailure::None;
    outcome_.OutputKept = true;
    return outcome_;
  }
  outcome_.End = TSessionEnd::Failed;
  if (!job_.OutputError.empty()) {
    outcome_.Failure = TFailure::OutputRefused;
    outcome_.Message = job_.OutputError;
  } else if (info.ErrorCode == AVERROR(ENOSPC) || info.ErrorCode == AVERROR(EDQUOT)) {
    outcome_.Failure = TFailure::PlayerFull;
    outcome_.Message = info.ExceptionMsg;
  } else {
    outcome_.Failure = TFailure::Codec;
    outcome_.Message = ended ? info.ExceptionMsg : "the conversion ended without a result";
    if (outcome_.Message.empty()) outcome_.Message = "the conversion stopped before its end";
  }
  RemoveOutput();  // nothing half-written is left on the player
  return outcome_;
}

void TConversionSession::RemoveOutput() {
  outcome_.OutputKept = false;
  // The name was free when the job began: a regular file there now is the conversion's.
  std::error_code ec;
  if (!job_.OutFile.empty() && fs::is_regular_file(fs::symlink_status(job_.OutFile, ec))) fs::remove(job_.OutFile, ec);
}

}  // namespace qarv

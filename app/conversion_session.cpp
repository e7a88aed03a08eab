#include "app/conversion_session.h"

#include <cerrno>
#include <chrono>

#include "app/output_check.h"
#include "avlib/ffmpeg.h"
#include "avlib/logger.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"

namespace qarv {


// What the conversion's threads share with the session's reports (whose calls on the main thread
// go through the session's TAlive: one that arrives after the session has gone does nothing).
struct TConversionSession::TShared {
  std::mutex lock;
  TProgressInfo progress;        // (lock) the latest report
  bool progress_posted = false;  // (lock) a report is on its way to the main thread
  TSessionOutcome settled;       // (lock) written once by the delivery thread
};

std::string OutcomeText(const std::string& input, const TSessionOutcome& outcome) {
  switch (outcome.End) {
    case TSessionEnd::Finished: return "Converted " + input + " into " + outcome.OutFile;
    case TSessionEnd::Cancelled: return "The conversion of " + input + " was cancelled";
    case TSessionEnd::Unplugged: return "The conversion of " + input + " stopped: the player was unplugged";
    case TSessionEnd::Failed: break;
  }
  const char* kind = outcome.Failure == TFailure::Input           ? "the input"
                     : outcome.Failure == TFailure::OutputRefused ? "the output file could not be made"
                     : outcome.Failure == TFailure::PlayerFull    ? "the player is full"
                     : outcome.Failure == TFailure::NotSaved      ? "the player did not take the file"
                                                                  : "the conversion";
  return "The conversion of " + input + " failed (" + kind + "): " + outcome.Message;
}

bool IsRemovalOf(const TMountChange& change, const std::string& player_mount) {
  if (player_mount.empty() || player_mount == "/") return false;
  for (const auto& m : change.Removed)
    if (m == player_mount) return true;
  return false;
}

TConversionSession::TConversionSession(std::string player_root, TSystemPaths paths)
    : root_(std::move(player_root)), paths_(std::move(paths)), encoder_(std::make_unique<TFFEncoder>()),
      shared_(std::make_shared<TShared>()) {
  if (root_.empty() || root_.back() != '/') root_ += '/';
  player_mount_ = MountPointOf(root_, paths_);
}

TConversionSession::~TConversionSession() {
  alive_.Cut();
  if (started_) {
    Stop(TSessionEnd::Cancelled);
    // The conversion thread may still wait for the main thread (log lines): keep serving it.
    std::unique_lock lock(end_lock_);
    while (!settled_) WaitServingMainThread(lock, end_cv_, std::chrono::milliseconds(10));
  }
  encoder_.reset();  // joins the delivery thread
}

bool TConversionSession::Start(const TProbedInput& input) {
  outcome_ = TSessionOutcome{};
  if (started_) {
    outcome_ = {TSessionEnd::Failed, TFailure::Codec, "a session converts one file", "", false};
    return false;
  }
  if (!encoder_->AVLibLoaded() && !encoder_->LoadAVLib(ApplicationFolder() + "LibAV")) {
    outcome_ = {TSessionEnd::Failed, TFailure::Codec, encoder_->LastErrMsg(), "", false};
    return false;
  }
  const std::string video_dir = root_ + "Video/";
  job_ = DeriveJob(input, video_dir);
  if (time_limit_ > 0) job_.Output.TimeLength = time_limit_;
  if (part_.Number > 0) {
    job_.Input.TimeStart = part_.Start;
    if (part_.Length > 0 && (time_limit_ <= 0 || part_.Length < time_limit_)) job_.Output.TimeLength = part_.Length;
    job_.ExpectedDuration = job_.Output.TimeLength > 0 ? job_.Output.TimeLength : -1;
    job_.OutName = PartFileName(job_.OutName, part_.Number);
  }
  // The engine writes a hidden file of the session's own, made exclusively: no other conversion
  // can take it, and until it is whole it has no name a video could have.
  output_ = std::make_unique<TOutputFile>();
  {
    std::string why;
    int err = 0;
    if (!output_->Create(video_dir, why, err)) {
      const TFailure failure = err == ENOSPC || err == EDQUOT ? TFailure::PlayerFull : TFailure::OutputRefused;
      outcome_ = {TSessionEnd::Failed, failure, why, "", false};
      output_.reset();
      return false;
    }
  }
  job_.Output.FileName = output_->Path();
  job_.Output.ForceFormat = "mp4";  // the hidden name has no extension to tell it
  job_.OutFile = output_->Path();

  // Reports are posted, never waited for: the conversion does not pause for the window to paint.
  encoder_->SetTriggerEventInMainThread(false);
  std::weak_ptr<TShared> weak = shared_;
  encoder_->OnProgress = [this, weak](TCustomEncoder*, PProgressInfo info) {
    std::shared_ptr<TShared> shared = weak.lock();
    if (!shared) return;
    // On the conversion thread: the conversion goes no faster than the medium takes its data,
    // and little is left to write out at the end.
    output_->PushWritten();
    std::lock_guard lock(shared->lock);
    shared->progress = *info;
    if (shared->progress_posted) return;
    shared->progress_posted = true;
    alive_.Post([this, shared] {
      TProgressInfo latest;
      {
        std::lock_guard lock(shared->lock);
        shared->progress_posted = false;
        latest = shared->progress;
      }
      if (!reported_ && OnProgress) OnProgress(latest);
    });
  };
  encoder_->OnTerminate = [this](TCustomEncoder*, const TTerminateInfo& info) {
    if (info.TaskIndex >= 0) TaskEnded(info);
    else RunEnded();
  };

  std::string error;
  {
    std::lock_guard lock(run_lock_);
    if (!StartConversionJob(*encoder_, job_, error)) {
      encoder_->ClearTasks();
      output_->Remove();
      outcome_ = {TSessionEnd::Failed, TFailure::Input, error, "", false};
      return false;
    }
    started_ = true;
  }
  outcome_.OutFile = job_.OutFile;
  DefaultLogger()->Log(nullptr, llInfo, "Converting " + job_.InputFile + " onto the player (" + job_.OutName + ")");
  return true;
}

bool TConversionSession::MountChanged(const TMountChange& change) {
  if (!IsRemovalOf(change, player_mount_)) return false;
  player_gone_ = true;
  Stop(TSessionEnd::Unplugged);
  return true;
}

void TConversionSession::Stop(TSessionEnd why) {
  int none = -1;
  stop_reason_.compare_exchange_strong(none, static_cast<int>(why));
  std::lock_guard lock(run_lock_);
  if (started_ && !run_over_) encoder_->Stop(false);
}

const TSessionOutcome& TConversionSession::Wait() {
  while (started_ && !reported_) WaitPendingMessages(std::chrono::milliseconds(50));
  return outcome_;
}

void TConversionSession::TaskEnded(const TTerminateInfo& info) {
  std::lock_guard lock(end_lock_);
  task_info_ = info;
  task_ended_ = true;
}

void TConversionSession::RunEnded() {
  {
    // The task's thread has left its conversion once its task is gone: the output is closed.
    std::lock_guard lock(run_lock_);
    encoder_->ClearTasks();
    run_over_ = true;
  }
  TSessionOutcome outcome = Settle();
  if (output_) output_->Close();
  // A line for the record of the run: what became of the file, and why when it failed.
  DefaultLogger()->Log(nullptr, llInfo, OutcomeText(job_.InputFile, outcome));
  {
    std::lock_guard lock(shared_->lock);
    shared_->settled = outcome;
  }
  {
    std::lock_guard lock(end_lock_);
    settled_ = true;
  }
  end_cv_.notify_all();
  std::shared_ptr<TShared> shared = shared_;
  alive_.Post([this, shared] {
    if (reported_) return;
    {
      std::lock_guard lock(shared->lock);
      outcome_ = shared->settled;
    }
    // The job names the file as it now stands on the player.
    if (outcome_.OutputKept) job_.OutFile = job_.Output.FileName = outcome_.OutFile;
    reported_ = true;
    if (OnEnded) OnEnded(outcome_);  // may destroy the session: nothing of it is touched after
  });
}

TSessionOutcome TConversionSession::Settle() {
  TTerminateInfo info;
  bool ended;
  {
    std::lock_guard lock(end_lock_);
    info = task_info_;
    ended = task_ended_;
  }
  TSessionOutcome outcome;
  outcome.OutFile = job_.OutFile;
  // A player pulled out makes the last writes fail, and the watcher may tell it only later: the
  // mount table itself says whether the player is still there.
  if (!player_gone_ && player_mount_ != "/" && MountPointOf(root_, paths_) != player_mount_) player_gone_ = true;
  const int stop = stop_reason_;
  if (player_gone_ || stop == static_cast<int>(TSessionEnd::Unplugged)) {
    // What was written stays, under its visible name where the medium still takes the rename:
    // it plays up to the stop, and the player is gone anyway.
    outcome.End = TSessionEnd::Unplugged;
    outcome.OutputKept = true;
    std::string final_path, ignored;
    if (output_->Commit(job_.OutName, final_path, ignored)) outcome.OutFile = final_path;
    return outcome;
  }
  if (stop == static_cast<int>(TSessionEnd::Cancelled)) {
    outcome.End = TSessionEnd::Cancelled;
    RemoveOutput(outcome);
    return outcome;
  }
  outcome.End = TSessionEnd::Failed;
  if (ended && info.Finished && !info.Exception && job_.OutputError.empty()) {
    // Finished only once the bytes are on the medium and read back as the video asked for: the
    // player may be pulled out the moment the window says so.
    TProgressInfo written;
    {
      std::lock_guard lock(shared_->lock);
      written = shared_->progress;
    }
    std::string why;
    int err = 0;
    if (written.FrameNumber != 0) {
      alive_.Post([this] {
        if (!reported_ && OnWriting) OnWriting();
      });
    }
    if (written.FrameNumber == 0) {
      // A damaged input can end the run cleanly without a single picture: nothing to keep.
      outcome.Failure = TFailure::Input;
      why = job_.InputFile + " gives no picture that can be decoded";
    } else if ((err = SyncToMedium(job_.OutFile, why)) == ENOSPC || err == EDQUOT) {
      outcome.Failure = TFailure::PlayerFull;
    } else if (err != 0) {
      outcome.Failure = TFailure::NotSaved;
    } else {
      const TWrittenCheck check = CheckWrittenFile(encoder_->Decoder(), job_, written.CurrentDuration);
      std::string final_path;
      if (!check) {
        outcome.Failure = check.PlayerKept ? TFailure::Input : TFailure::NotSaved;
        why = check.Why;
      } else if (!output_->Commit(job_.OutName, final_path, why)) {
        outcome.Failure = TFailure::NotSaved;
      } else {
        outcome.End = TSessionEnd::Finished;
        outcome.OutputKept = true;
        outcome.OutFile = final_path;
        return outcome;
      }
    }
    outcome.Message = why;
  } else if (!job_.OutputError.empty()) {
    outcome.Failure = TFailure::OutputRefused;
    outcome.Message = job_.OutputError;
  } else if (info.ErrorCode == AVERROR(ENOSPC) || info.ErrorCode == AVERROR(EDQUOT)) {
    outcome.Failure = TFailure::PlayerFull;
    outcome.Message = PlayerErrorText(AVUNERROR(info.ErrorCode));
  } else if (info.ErrorCode == AVERROR(EFBIG) || info.ErrorCode == AVERROR(EIO) || info.ErrorCode == AVERROR(EROFS) ||
             info.ErrorCode == AVERROR(EACCES)) {
    // The medium refused what was written: said as the player's, not as a codec's, fault.
    outcome.Failure = TFailure::NotSaved;
    outcome.Message = PlayerErrorText(AVUNERROR(info.ErrorCode));
  } else {
    outcome.Failure = TFailure::Codec;
    outcome.Message = ended ? info.ExceptionMsg : "the conversion ended without a result";
    if (outcome.Message.empty()) outcome.Message = "the conversion stopped before its end";
  }
  RemoveOutput(outcome);  // nothing half-written is left on the player
  return outcome;
}

void TConversionSession::RemoveOutput(TSessionOutcome& outcome) const {
  outcome.OutputKept = false;
  outcome.OutFile.clear();
  if (output_) output_->Remove();
}

}  // namespace qarv

// One conversion onto the player from the probed input to its outcome, as both front ends run
// it. The session owns the encoder component it runs and hears its events itself; it settles
// what the conversion came to (a finished file is written out to the medium and read back
// before it counts), removes what must not stay, and reports progress and the outcome to the
// main thread without ever holding up the conversion. The front ends only show what it reports.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/conversion_job.h"
#include "app/device_detection.h"
#include "app/input_probe.h"
#include "app/output_file.h"
#include "avlib/main_thread.h"
#include "app/output_parts.h"

namespace qarv {

enum class TSessionEnd { Finished, Failed, Cancelled, Unplugged };

enum class TFailure {
  None,
  Input,          // the file is not a video the engine can read
  OutputRefused,  // the output file could not be made in the player's folder
  PlayerFull,     // the player ran out of room while the file was written or written out
  Codec,          // the conversion itself failed
  NotSaved,       // the player did not take the file whole: writing it out failed, or it reads back wrong
};

struct TSessionOutcome {
  TSessionEnd End = TSessionEnd::Finished;
  TFailure Failure = TFailure::None;
  std::string Message;     // why it failed
  std::string OutFile;     // the output's path: its visible name once kept, else its hidden one
  bool OutputKept = false; // the output file stays on the player
};

// One line saying what became of the conversion of `input`, for the log.
std::string OutcomeText(const std::string& input, const TSessionOutcome& outcome);

// Whether `change` took away the file system mounted at `player_mount`.
bool IsRemovalOf(const TMountChange& change, const std::string& player_mount);

class TConversionSession {
public:
  using TProgressEvent = std::function<void(const TProgressInfo&)>;
  using TEndEvent = std::function<void(const TSessionOutcome&)>;

  // `player_root`: the player's root folder, ending in '/'; the output goes into its Video folder.
  explicit TConversionSession(std::string player_root, TSystemPaths paths = {});
  // A conversion still running is cancelled (its partial file removed) and waited for.
  ~TConversionSession();
  TConversionSession(const TConversionSession&) = delete;
  TConversionSession& operator=(const TConversionSession&) = delete;

  // All raised on the main thread (through its call queue). Progress reports are merged: a
  // slow main thread sees the latest. OnWriting says that the conversion is over and its file
  // is being written out to the medium and read back ("writing to the player…"). OnEnded comes
  // once for a started conversion; the handler may destroy the session.
  TProgressEvent OnProgress;
  std::function<void()> OnWriting;
  TEndEvent OnEnded;

  // Output at most this long (microseconds); for short trial runs.
  void SetTimeLimit(int64_t us) { time_limit_ = us; }
  // Converts one part of a video written in several files (PlanParts): its stretch of the input,
  // into a file named after the part ("Film part 2.mp4").
  void SetPart(const TPart& part) { part_ = part; }
  // Starts converting `input` (main thread) into a new hidden file in the player's Video folder,
  // which becomes the free visible name of the input's once the file is on the medium and reads
  // back whole. False when nothing was started: Outcome() then says why (the file could not be
  // made: OutputRefused or PlayerFull; or the engine refused the input), and OnEnded does not
  // follow.
  bool Start(const TProbedInput& input);
  bool Started() const { return started_; }
  // Started and its outcome not yet reported.
  bool Running() const { return started_ && !reported_; }
  // The job; its OutFile is the hidden file while the conversion runs, and the visible one once
  // a kept file has been reported.
  const TConversionJob& Job() const { return job_; }
  // Where the player is mounted ("/" when it cannot be told apart from the system's root).
  const std::string& PlayerMount() const { return player_mount_; }

  // From any thread: when the change took the player away, its conversion stops and ends as
  // unplugged. True when it did.
  bool MountChanged(const TMountChange& change);
  bool PlayerGone() const { return player_gone_; }

  // From any thread, returning at once: stops the running conversion. `why`: Cancelled (the
  // user) or Unplugged (the player went away). OnEnded follows.
  void Stop(TSessionEnd why);
  // Main thread: runs the main-thread queue until the outcome has been reported.
  const TSessionOutcome& Wait();
  // What the conversion came to: settled once it has been reported (or Start refused).
  const TSessionOutcome& Outcome() const { return outcome_; }

private:
  struct TShared;
  void TaskEnded(const TTerminateInfo& info);  // delivery thread
  void RunEnded();                            // delivery thread
  TSessionOutcome Settle();                   // delivery thread
  void RemoveOutput(TSessionOutcome& outcome) const;

  std::string root_;
  TSystemPaths paths_;
  std::string player_mount_;
  int64_t time_limit_ = 0;
  TPart part_;
  TConversionJob job_;
  std::unique_ptr<TOutputFile> output_;
  std::unique_ptr<TFFEncoder> encoder_;
  std::shared_ptr<TShared> shared_;
  TAlive alive_;  // cut when the session goes: its queued reports then do nothing
  bool started_ = false;
  bool reported_ = false;
  std::atomic<bool> player_gone_{false};
  std::atomic<int> stop_reason_{-1};  // a TSessionEnd, -1 while not stopped
  std::mutex run_lock_;               // Stop against the end of the run clearing the encoder's task
  bool run_over_ = false;             // (run_lock_) the task is gone; nothing left to stop
  std::mutex end_lock_;
  std::condition_variable end_cv_;
  bool settled_ = false;  // (end_lock_) the delivery thread has settled the outcome
  bool task_ended_ = false;
  TTerminateInfo task_info_;
  TSessionOutcome outcome_;
};

}  // namespace qarv

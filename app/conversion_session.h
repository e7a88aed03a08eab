// One conversion onto the player from start to end, as both front ends run it: starting the job,
// stopping it for the user or because the player went away, and settling what it came to and
// what happens to the output file. The front ends only show the outcome.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "app/conversion_job.h"
#include "app/device_detection.h"

namespace qarv {

enum class TSessionEnd { Finished, Failed, Cancelled, Unplugged };

enum class TFailure {
  None,
  Input,          // the file is not a video the engine can read
  OutputRefused,  // the output file could not be made in the player's folder
  PlayerFull,     // the player ran out of room while the file was written
  Codec,          // the conversion itself failed
};

struct TSessionOutcome {
  TSessionEnd End = TSessionEnd::Finished;
  TFailure Failure = TFailure::None;
  std::string Message;     // why it failed, in the engine's words
  std::string OutFile;     // the output path the job chose
  bool OutputKept = false; // the output file stays on the player
};

// Whether `change` took away the file system mounted at `player_mount`.
bool IsRemovalOf(const TMountChange& change, const std::string& player_mount);

class TConversionSession {
public:
  // `player_root`: the player's root folder, ending in '/'; the output goes into its Video folder.
  TConversionSession(TFFEncoder& encoder, std::string player_root, TSystemPaths paths = {});

  // Starts the job on the file the encoder's decoder holds open. False when nothing was started;
  // Outcome() then says why (an input failure: no video stream, or the engine cannot open it).
  bool Start();
  bool Started() const { return started_; }
  const TConversionJob& Job() const { return job_; }
  // Where the player is mounted ("/" when it cannot be told apart from the system's root).
  const std::string& PlayerMount() const { return player_mount_; }

  // From any thread: whether the change took the player away; the session then remembers that
  // its conversion is to stop because of it.
  bool MountChanged(const TMountChange& change);
  bool PlayerGone() const { return player_gone_; }

  // Stops the running conversion and waits until it has left it (main-thread calls run
  // meanwhile). `why`: Cancelled (the user) or Unplugged (the player went away).
  void Stop(TSessionEnd why);

  // The task's own termination event (any thread).
  void TaskTerminated(const TTerminateInfo& info);
  // At the run's final termination event: settles the outcome and removes an output that is
  // not a finished conversion (a cancelled or failed one), keeping what an unplugged player
  // holds. Only the file the job made is ever removed. Once per session.
  const TSessionOutcome& Finish();
  const TSessionOutcome& Outcome() const { return outcome_; }

private:
  void RemoveOutput();

  TFFEncoder& encoder_;
  std::string root_;
  std::string player_mount_;
  TConversionJob job_;
  bool started_ = false;
  bool finished_ = false;
  std::atomic<bool> player_gone_{false};
  std::atomic<int> stop_reason_{-1};  // a TSessionEnd, -1 while not stopped
  std::mutex task_lock_;
  bool task_ended_ = false;
  TTerminateInfo task_info_;
  TSessionOutcome outcome_;
};

}  // namespace qarv

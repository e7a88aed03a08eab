// How large the player's copy of a video will be, told before the conversion starts, so that a
// film that cannot fit is known at the drop and not after many minutes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "app/input_probe.h"
#include "avlib/main_thread.h"
#include "decoder/ff_decoder.h"

namespace qarv {

struct TSizeEstimate {
  int64_t Bytes = -1;  // the whole output file; -1 when it cannot be told (Error says why)
  int64_t VideoBytes = 0, AudioBytes = 0, ContainerBytes = 0;
  int Samples = 0;  // picture samples encoded
  std::string Error;
};

// Predicts the output of the player's job for `input`. The audio part is exact (64000 bit/s over
// the duration); for the pictures, a few stretches of one picture group each, spread over the
// input, are encoded with the job's own settings, and the sizes of their intra and predicted
// pictures are extrapolated over the output's pictures. Each stretch starts at a key picture of
// the input near its point, so that nothing is decoded in vain; where the input has too few key
// pictures for that (one for a whole clip), stretches are decoded to from the key picture before
// them, for at most half the input. The input's length is its stated one, or, where it states
// none or its clock may jump (program and transport streams joined from pieces), read from its
// packets and bytes. `decoder` (libraries loaded) reads the packets, without decoding them. Stops
// early, with an Error, once `cancel` turns true.
TSizeEstimate EstimateOutputSize(TFFDecoder& decoder, const TProbedInput& input,
                                 const std::atomic<bool>* cancel = nullptr);

// The most the player's copy of `input` can take, from its stated length alone (nothing decoded):
// every picture as large as the encoder makes of noise, with room to spare. -1 where the length is
// not stated or the container's clock may jump (the prediction reads the length from packets).
// Where even this fits, the prediction has nothing to decide.
int64_t OutputSizeBound(const TProbedInput& input);

// Bytes an unprivileged program may still write in `folder`; -1 when it cannot be told.
int64_t FreeSpace(const std::string& folder);

// The largest file FAT32 holds (4 GiB less a byte).
constexpr int64_t kFat32MaxFile = 4294967295;

// Whether a predicted output can be written in the player's folder. The prediction is taken with
// a margin for its own error (15 %) and for the clusters the file and its folder entry round up
// to. On FAT32 a conversion larger than one file can be is written in parts (Parts of them, each
// planned at most kPartBytes with the margin, so that a busier stretch still fits in its file).
constexpr int64_t kPartBytes = 3000000000;
struct TFitCheck {
  bool Fits = true;          // true too when nothing can be told (no prediction, no free space)
  bool TooLargeForOneFile = false;
  int Parts = 1;
  int64_t Needed = -1;       // the prediction with its margin
  int64_t Free = -1;
  std::string Why;           // "needs about 23 MB, the player has 20 MB free", ...
};
TFitCheck CheckFits(int64_t predicted, int64_t free, int64_t cluster, bool fat32);
// The same for the folder `video_dir` as it is now (its free space, cluster and file system).
TFitCheck CheckFits(const TSizeEstimate& est, const std::string& video_dir);

// Whether `folder` is on a FAT32 (or FAT16) file system, whose files hold at most 4 GiB.
bool OnFat32(const std::string& folder);

// "35 MB", "1.2 GB": sizes as people read them (powers of 1000, as drives are sold).
std::string SizeText(int64_t bytes);

// Runs one estimate at a time on a thread of its own; a new Start or Cancel drops the one
// running. The callback runs on the main thread (queued there), and never after a Cancel or the
// estimator's end.
class TSizeEstimator {
public:
  using TDone = std::function<void(const TSizeEstimate&)>;
  TSizeEstimator() = default;
  ~TSizeEstimator() { Cancel(); }
  TSizeEstimator(const TSizeEstimator&) = delete;
  TSizeEstimator& operator=(const TSizeEstimator&) = delete;

  void Start(const TProbedInput& input, TDone done);
  // Stops the estimate running (soon: between two pictures) and waits for its thread.
  void Cancel();
  // The estimate started last is over on its thread: its result is queued (or there is none).
  bool Finished() const { return finished_; }

private:
  std::thread thread_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> finished_{false};
  TAlive alive_;
};

}  // namespace qarv

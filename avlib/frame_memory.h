// Memory for the pictures of a video decoder.
//
// libavcodec's own frame pool zeroes each new buffer itself. A decoder that starts on 4K pictures
// fills some 250 MB that way, and where page faults are dear (virtual machines) the zeroing and
// faulting took 40 % of the first 1.5 seconds of a conversion. Here the buffers are cut one after
// another from large reservations: the kernel's fresh memory is already zero, so each page is
// written once. No huge pages are asked for: where the kernel compacts memory to make them
// (its default for memory that asks), that stalled the decoder's threads, and a 4K conversion
// took 0.78 to 1.06 s against a steady 0.79 s without (and 2.54 s against 2.44 s on two cores).
// The pictures are laid out exactly as libavcodec's pool lays them out (line sizes, padding,
// alignment), so what is decoded does not change.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "avlib/ffmpeg.h"

namespace qarv {

// Grows only; shared by the buffer pools cut from it and freed when the last of them is.
class TFrameArena {
public:
  TFrameArena() = default;
  TFrameArena(const TFrameArena&) = delete;
  TFrameArena& operator=(const TFrameArena&) = delete;

  void Ref() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Unref();
  // `size` bytes aligned for any SIMD load, zero on first use; nullptr when the system has no
  // more memory. Thread-safe.
  uint8_t* Take(size_t size);
  // Bytes made accessible so far (the resident set can reach it, no more).
  size_t Committed();

  // Address space reserved at a time; untouched reservations cost no memory.
  static constexpr size_t kReservation = size_t{1} << 30;
  // Made accessible at a time (one system call per step).
  static constexpr size_t kCommitStep = size_t{1} << 20;

private:
  ~TFrameArena();
  struct TRegion {
    uint8_t* base;
    size_t committed, used;
  };
  std::atomic<int> refs_{1};
  std::mutex lock_;
  std::vector<TRegion> regions_;
};

class TDecoderFrameMemory {
public:
  TDecoderFrameMemory() = default;
  // The decoder must be closed or freed first; its pictures may live on.
  ~TDecoderFrameMemory();
  TDecoderFrameMemory(const TDecoderFrameMemory&) = delete;
  TDecoderFrameMemory& operator=(const TDecoderFrameMemory&) = delete;

  // Makes the video decoder `dec`, before it is opened, take its pictures from here. Codecs that
  // cannot take outside buffers and hardware pictures keep libavcodec's own.
  void Attach(AVCodecContext* dec, const AVCodec* codec);
  // Pools made so far: one per picture size and format the decoder asked for.
  int Layouts();
  // Bytes the current layout's pictures have taken.
  size_t Committed();

private:
  static int GetBuffer(AVCodecContext* dec, AVFrame* frame, int flags);
  struct TLayout {
    int format = -1, width = 0, height = 0;
    int linesize[4] = {};
    AVBufferPool* pools[4] = {};
    TFrameArena* arena = nullptr;
  };
  // Makes the layout for the frame's format and size (under lock_); false when it cannot be made.
  bool Prepare(AVCodecContext* dec, const AVFrame* frame);
  void Release();

  std::mutex lock_;  // frame threads ask from their own threads
  TLayout layout_;
  int layouts_ = 0;
};

}  // namespace qarv

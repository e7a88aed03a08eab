// Memory for the pictures of a video decoder.
//
// libavcodec's own frame pool zeroes each new buffer and gets it from the system a page at a time.
// A decoder that starts on 4K pictures fills some 250 MB that way, and where page faults are dear
// (virtual machines) the zeroing and faulting took 40 % of the first 1.5 seconds of a conversion.
// Here the buffers are cut one after another from large reservations that the kernel may back
// with huge pages: the kernel's fresh memory is already zero, a huge page is one fault instead of
// 512, and motion compensation misses the TLB less. The pictures are laid out exactly as
// libavcodec's pool lays them out (line sizes, padding, alignment), so what is decoded does not
// change.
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
  // With `huge_pages`, the kernel is asked to back it with huge pages and it grows a huge page at
  // a time.
  explicit TFrameArena(bool huge_pages);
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
  static constexpr size_t kHugePage = size_t{2} << 20;

private:
  ~TFrameArena();
  struct TRegion {
    void* mapping;
    size_t mapped;
    uint8_t* base;  // aligned to a huge page
    size_t reserved, committed, used;
  };
  const bool huge_pages_;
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

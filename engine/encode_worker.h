// A video encoder on a thread of its own.
//
// The conversion loop hands pictures over through a short queue and takes the finished packets
// back on its own thread, where they are counted and written as before. The encoder sees the
// same pictures in the same order as when the loop calls it itself, so it makes the same packets;
// only the moment they reach the muxer moves, and the muxer orders packets by time anyway.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "avlib/ffmpeg.h"

namespace qarv {

struct TAVOutputStream;

class TEncodeWorker {
public:
  // A finished packet and the output stream whose picture made it.
  struct TDone {
    AVPacket* pkt;
    AVFormatContext* file;
    TAVOutputStream* ost;
  };

  // `depth` pictures may wait for the encoder; more make Send wait. Throws std::system_error when
  // no thread can be made.
  TEncodeWorker(AVCodecContext* enc, size_t depth);
  // Drops what still waits (a stopped conversion) and joins the thread.
  ~TEncodeWorker();
  TEncodeWorker(const TEncodeWorker&) = delete;
  TEncodeWorker& operator=(const TEncodeWorker&) = delete;

  AVCodecContext* Encoder() const { return enc_; }
  // Hands `frame`'s references over (it is left empty); nullptr asks the encoder for what it
  // still holds. Returns false when the encoder has failed (see Error) and took nothing.
  bool Send(AVFrame* frame, AVFormatContext* file, TAVOutputStream* ost);
  // Moves the packets finished so far into `out`, oldest first.
  void Take(std::deque<TDone>& out);
  // Waits until every picture handed over has been through the encoder.
  void Wait();
  // The library's error code of the first failure, 0 while none.
  int Error();

private:
  struct TWork {
    AVFrame* frame;  // nullptr: drain
    AVFormatContext* file;
    TAVOutputStream* ost;
  };
  void Run();
  void Encode(const TWork& work);  // on the worker, without the lock

  AVCodecContext* const enc_;
  const size_t depth_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<TWork> todo_;
  std::deque<TDone> done_;
  bool busy_ = false;
  bool quit_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace qarv

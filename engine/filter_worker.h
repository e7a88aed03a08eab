// A video filter graph on a thread of its own.
//
// The conversion loop hands decoded pictures in and takes the filtered ones out, in the order
// the graph gives them, without waiting for the filters: decoding, filtering (cropping, scaling,
// colour, padding, deinterlacing, tone mapping) and encoding then run side by side. The graph
// sees the same pictures in the same order as when the loop runs it itself, so it gives the same
// pictures. The graph stays its owner's; the worker only uses it between Send and the moment
// Receive has nothing left, and must be destroyed before the graph is freed or replaced.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "avlib/ffmpeg.h"

namespace qarv {

class TFilterWorker {
public:
  // `src` and `sink` are the graph's buffer source and sink. At most `depth` pictures wait to be
  // filtered, and twice as many filtered ones to be taken. Throws std::system_error when no thread
  // can be made.
  // `overlay`: a second source, which takes the picture Send gives with each picture first.
  TFilterWorker(AVFilterContext* src, AVFilterContext* sink, size_t depth, AVFilterContext* overlay = nullptr);
  ~TFilterWorker();  // drops what still waits and joins the thread
  TFilterWorker(const TFilterWorker&) = delete;
  TFilterWorker& operator=(const TFilterWorker&) = delete;

  // Hands a new reference to `frame` to the graph, or the end of the pictures (nullptr); waits
  // while `depth` pictures wait. A negative library error the graph gave earlier instead.
  int Send(const AVFrame* frame, const AVFrame* overlay = nullptr);
  // Moves the next filtered picture into `out` (which holds none): 1. Without one ready: with
  // `wait` false at once, else once the graph has taken every picture sent and given what it
  // could: 0, or the graph's error.
  int Receive(AVFrame* out, bool wait);

private:
  void Run();

  AVFilterContext* const src_;
  AVFilterContext* const sink_;
  AVFilterContext* const overlay_;
  const size_t depth_;
  std::mutex lock_;
  std::condition_variable work_;  // a picture to filter, room for filtered ones, or the end
  std::condition_variable done_;  // room to send, a filtered picture, or the graph idle
  std::deque<AVFrame*> in_;       // nullptr: the end of the pictures
  std::deque<AVFrame*> in_overlay_;  // beside each of in_, for the overlay source
  std::deque<AVFrame*> out_;
  bool busy_ = false;  // the thread is filtering the picture it took
  bool quit_ = false;
  int error_ = 0;
  std::thread thread_;
};

}  // namespace qarv

/*
 * Runs a filter graph on one worker thread between two queues guarded by a single mutex. Send
 * queues references in in_ and in_overlay_, Run feeds them to the graph with the lock released and
 * collects what the sink gives, and Receive takes pictures from out_. Both queues are bounded, so
 * a caller using one thread for both ends has to call Receive between Sends, or Send can wait for
 * good. The first graph error stays in error_ and stops further filtering.
 */
#include "engine/filter_worker.h"

#include "avlib/entry_points.h"
#include "avlib/threads.h"

namespace qarv {

TFilterWorker::TFilterWorker(AVFilterContext* src, AVFilterContext* sink, size_t depth, AVFilterContext* overlay)
    : src_(src), sink_(sink), overlay_(overlay), depth_(depth < 1 ? 1 : depth) {
  // Made on the conversion's thread, so it runs at that thread's priority.
  thread_ = std::thread([this] {
    NameCurrentThread("filter");
    Run();
  });
}

TFilterWorker::~TFilterWorker() {
  {
    // Set under the lock, so that Run cannot test quit_, miss the notification and then sleep
    // through the join.
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  work_.notify_all();
  thread_.join();
  for (AVFrame*& f : in_) FF.av_frame_free(&f);
  for (AVFrame*& f : in_overlay_) FF.av_frame_free(&f);
  for (AVFrame*& f : out_) FF.av_frame_free(&f);
}

int TFilterWorker::Send(const AVFrame* frame, const AVFrame* overlay) {
  AVFrame* ref = nullptr;
  AVFrame* overlay_ref = nullptr;
  // The references are made before the lock is taken. An end mark (null frame) needs none, and an
  // overlay given with it is dropped.
  if ((frame && (!(ref = FF.av_frame_alloc()) || FF.av_frame_ref(ref, frame) < 0)) ||
      (frame && overlay && (!(overlay_ref = FF.av_frame_alloc()) || FF.av_frame_ref(overlay_ref, overlay) < 0))) {
    FF.av_frame_free(&ref);
    FF.av_frame_free(&overlay_ref);
    return AVERROR(ENOMEM);
  }
  std::unique_lock lock(lock_);
  done_.wait(lock, [&] { return in_.size() < depth_ || error_ < 0; });
  if (error_ < 0) {
    FF.av_frame_free(&ref);
    FF.av_frame_free(&overlay_ref);
    return error_;
  }
  // Both queues grow together, a null filling the place of a missing overlay, because Run pops
  // them in pairs.
  in_.push_back(ref);
  in_overlay_.push_back(overlay_ref);
  lock.unlock();
  work_.notify_one();
  return 0;
}

int TFilterWorker::Receive(AVFrame* out, bool wait) {
  std::unique_lock lock(lock_);
  // busy_ covers the time when a picture has left in_ but its results are not yet in out_.
  if (wait) done_.wait(lock, [&] { return !out_.empty() || (in_.empty() && !busy_) || error_ < 0; });
  // Pictures filtered before an error are handed out first; the error shows once out_ is empty.
  if (out_.empty()) return error_ < 0 ? error_ : 0;
  AVFrame* f = out_.front();
  out_.pop_front();
  lock.unlock();
  work_.notify_one();  // room for filtered pictures
  FF.av_frame_move_ref(out, f);
  FF.av_frame_free(&f);
  return 1;
}

void TFilterWorker::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    work_.wait(lock, [&] { return quit_ || (!in_.empty() && out_.size() < 2 * depth_ && error_ == 0); });
    if (quit_) return;
    AVFrame* frame = in_.front();
    in_.pop_front();
    AVFrame* overlay = in_overlay_.front();
    in_overlay_.pop_front();
    busy_ = true;
    lock.unlock();
    done_.notify_all();  // room to send

    // The graph takes the references; nullptr tells it the pictures ended.
    int ret = 0;
    // A picture without an overlay sends nothing to that source, but the end mark must reach both
    // sources.
    if (overlay_ && (overlay || !frame)) ret = FF.av_buffersrc_add_frame_flags(overlay_, overlay, 0);
    FF.av_frame_free(&overlay);
    if (ret >= 0) ret = FF.av_buffersrc_add_frame_flags(src_, frame, 0);
    FF.av_frame_free(&frame);
    std::deque<AVFrame*> filtered;
    // One picture may give none or several, so the sink is drained until it wants more input
    // (EAGAIN) or has ended; neither counts as an error.
    while (ret >= 0) {
      AVFrame* f = FF.av_frame_alloc();
      if (!f) {
        ret = AVERROR(ENOMEM);
        break;
      }
      const int got = FF.av_buffersink_get_frame(sink_, f);
      if (got < 0) {
        FF.av_frame_free(&f);
        if (got != AVERROR(EAGAIN) && got != AVERROR_EOF) ret = got;
        break;
      }
      filtered.push_back(f);
    }

    lock.lock();
    for (AVFrame* f : filtered) out_.push_back(f);
    if (ret < 0 && error_ == 0) error_ = ret;
    busy_ = false;
    done_.notify_all();
  }
}

}  // namespace qarv

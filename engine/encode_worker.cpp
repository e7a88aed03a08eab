#include "engine/encode_worker.h"

#include "avlib/entry_points.h"

namespace qarv {

TEncodeWorker::TEncodeWorker(AVCodecContext* enc, size_t depth) : enc_(enc), depth_(depth < 1 ? 1 : depth) {
  // Made on the conversion's thread, so it runs at that thread's priority.
  thread_ = std::thread([this] { Run(); });
}

TEncodeWorker::~TEncodeWorker() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  changed_.notify_all();
  thread_.join();
  for (TWork& w : todo_) FF.av_frame_free(&w.frame);
  for (TDone& d : done_) FF.av_packet_free(&d.pkt);
}

bool TEncodeWorker::Send(AVFrame* frame, AVFormatContext* file, TAVOutputStream* ost) {
  AVFrame* moved = nullptr;
  if (frame) {
    if (!(moved = FF.av_frame_alloc())) return false;
    FF.av_frame_move_ref(moved, frame);
  }
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return todo_.size() < depth_ || error_ != 0; });
  if (error_ != 0) {
    lock.unlock();
    FF.av_frame_free(&moved);
    return false;
  }
  todo_.push_back({moved, file, ost});
  lock.unlock();
  changed_.notify_all();
  return true;
}

void TEncodeWorker::Take(std::deque<TDone>& out) {
  std::lock_guard lock(lock_);
  while (!done_.empty()) {
    out.push_back(done_.front());
    done_.pop_front();
  }
}

void TEncodeWorker::Wait() {
  std::unique_lock lock(lock_);
  changed_.wait(lock, [this] { return (todo_.empty() && !busy_) || error_ != 0; });
}

int TEncodeWorker::Error() {
  std::lock_guard lock(lock_);
  return error_;
}

void TEncodeWorker::Run() {
  std::unique_lock lock(lock_);
  for (;;) {
    changed_.wait(lock, [this] { return quit_ || !todo_.empty(); });
    if (quit_) return;
    TWork work = todo_.front();
    todo_.pop_front();
    if (error_ != 0) {  // a failed encoder gets nothing more
      FF.av_frame_free(&work.frame);
      continue;
    }
    busy_ = true;
    lock.unlock();
    changed_.notify_all();  // room in the queue
    Encode(work);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

void TEncodeWorker::Encode(const TWork& work) {
  AVFrame* frame = work.frame;
  int ret = FF.avcodec_send_frame(enc_, frame);
  FF.av_frame_free(&frame);
  if (ret == AVERROR_EOF && !work.frame) ret = 0;  // drained before
  while (ret >= 0) {
    AVPacket* pkt = FF.av_packet_alloc();
    if (!pkt) {
      ret = AVERROR(ENOMEM);
      break;
    }
    ret = FF.avcodec_receive_packet(enc_, pkt);
    if (ret < 0) {
      FF.av_packet_free(&pkt);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) ret = 0;
      break;
    }
    std::lock_guard lock(lock_);
    done_.push_back({pkt, work.file, work.ost});
  }
  if (ret < 0) {
    std::lock_guard lock(lock_);
    if (error_ == 0) error_ = ret;
  }
}

}  // namespace qarv

#include "engine/encode_worker.h"

#include <string>
#include <system_error>

#include "avlib/entry_points.h"
#include "avlib/threads.h"

namespace qarv {

TEncodeWorker::TPictureProps TEncodeWorker::PropsOf(const AVFrame* frame) {
  return {frame->pts, frame->quality, frame->pict_type, frame->interlaced_frame, frame->top_field_first};
}

TEncodeWorker::TEncodeWorker(AVCodecContext* enc, size_t depth, TScalerMaker make_scaler, int scalers,
                             bool loop_scales)
    : enc_(enc), depth_(depth < 1 ? 1 : depth), make_scaler_(std::move(make_scaler)), loop_scales_(loop_scales) {
  // Made on the conversion's thread, so they run at that thread's priority.
  const std::string codec = enc && enc->codec ? enc->codec->name : "?";
  encoder_ = std::thread([this, name = "enc " + codec] {
    NameCurrentThread(name.c_str());
    RunEncoder();
  });
  try {
    for (int i = 0; make_scaler_ && i < scalers; ++i)
      scalers_.emplace_back([this, name = "scale " + std::to_string(i + 1)] {
        NameCurrentThread(name.c_str());
        RunScaler();
      });
  } catch (const std::system_error&) {
    // Fewer scaler threads than asked for, or none: the loop and the encoder still scale.
  }
}

TEncodeWorker::~TEncodeWorker() {
  {
    std::lock_guard lock(lock_);
    quit_ = true;
  }
  ready_.notify_all();
  work_.notify_all();
  encoder_.join();
  for (std::thread& t : scalers_) t.join();
  for (TWork& w : todo_) {
    FF.av_frame_free(&w.frame);
    FF.av_frame_free(&w.scaled);
  }
  for (TDone& d : done_) FF.av_packet_free(&d.pkt);
  FF.av_frame_free(&last_scaled_);
  FreeScaler(send_scaler_);
}

bool TEncodeWorker::Send(AVFrame* frame, AVFormatContext* file, TAVOutputStream* ost, TPrepare prepare) {
  if (!frame || !make_scaler_) prepare = TPrepare::None;
  AVFrame* moved = nullptr;
  if (frame) {
    if (!(moved = FF.av_frame_alloc())) return false;
    FF.av_frame_move_ref(moved, frame);
  }
  const bool to_scale = prepare == TPrepare::Scale;
  std::unique_lock lock(lock_);
  if (loop_scales_ && to_scale && holding_ >= depth_ && error_ == 0) {
    // Enough pictures wait for the encoder and the scaler threads: rather than wait as well, the
    // loop scales this one, which it has just decoded.
    lock.unlock();
    TWork work{nullptr, file, ost, prepare};
    work.claimed = true;
    work.error = ScaleAndGiveBack(send_scaler_, moved, &work.scaled, work.props);
    work.ready = true;
    lock.lock();
    room_.wait(lock, [this] { return todo_.size() < 2 * depth_ || error_ != 0; });
    if (error_ != 0) {
      lock.unlock();
      FF.av_frame_free(&work.scaled);
      return false;
    }
    todo_.push_back(work);
    const bool front_ready = todo_.front().ready;
    lock.unlock();
    if (front_ready) ready_.notify_one();
    return true;
  }
  room_.wait(lock, [this] { return (holding_ < depth_ && todo_.size() < 2 * depth_) || error_ != 0; });
  if (error_ != 0) {
    lock.unlock();
    FF.av_frame_free(&moved);
    return false;
  }
  TWork& work = todo_.emplace_back(TWork{moved, file, ost, prepare});
  if (moved) ++holding_;
  work.ready = !to_scale;
  const bool front_ready = todo_.front().ready;
  const bool front_waits = to_scale && todo_.size() == 1;
  lock.unlock();  // `work` may be gone from here on
  // Each thread is woken only for what it waits for: on two cores every needless wake-up costs.
  // A picture to scale goes to a scaler thread, or to the encoder when it is the next one.
  if (to_scale && !scalers_.empty()) work_.notify_one();
  if (front_ready || front_waits) ready_.notify_one();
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
  room_.wait(lock, [this] { return (todo_.empty() && !busy_) || error_ != 0; });
}

int TEncodeWorker::Error() {
  std::lock_guard lock(lock_);
  return error_;
}

void TEncodeWorker::RunEncoder() {
  TScaler scaler;
  std::unique_lock lock(lock_);
  for (;;) {
    ready_.wait(lock, [this] {
      if (quit_) return true;
      if (todo_.empty()) return false;
      const TWork& front = todo_.front();
      return front.ready || (front.prepare == TPrepare::Scale && !front.claimed);
    });
    if (quit_) break;
    // Nobody scales the picture the encoder needs next: it scales it itself rather than wait.
    if (!todo_.front().ready) ScaleClaimed(lock, scaler, todo_.front());
    TWork work = todo_.front();
    todo_.pop_front();
    if (work.frame) --holding_;
    if (error_ == 0 && work.error != 0) error_ = work.error;
    if (error_ != 0) {  // a failed worker encodes nothing more
      FF.av_frame_free(&work.frame);
      FF.av_frame_free(&work.scaled);
      room_.notify_all();
      continue;
    }
    busy_ = true;
    lock.unlock();
    room_.notify_all();
    Encode(work);
    lock.lock();
    busy_ = false;
    room_.notify_all();  // for Wait, and for Send after a failure
  }
  lock.unlock();
  FreeScaler(scaler);
}

void TEncodeWorker::RunScaler() {
  TScaler scaler;
  std::unique_lock lock(lock_);
  for (;;) {
    TWork* work = nullptr;
    work_.wait(lock, [&] {
      if (quit_) return true;
      for (TWork& w : todo_) {
        if (w.prepare == TPrepare::Scale && !w.claimed) {
          work = &w;
          return true;
        }
      }
      return false;
    });
    if (quit_) break;
    ScaleClaimed(lock, scaler, *work);
    const bool front = work == &todo_.front();
    lock.unlock();
    room_.notify_all();
    if (front) ready_.notify_one();
    lock.lock();
  }
  lock.unlock();
  FreeScaler(scaler);
}

void TEncodeWorker::ScaleClaimed(std::unique_lock<std::mutex>& lock, TScaler& scaler, TWork& work) {
  work.claimed = true;
  AVFrame* src = work.frame;
  lock.unlock();
  AVFrame* scaled = nullptr;
  TPictureProps props;
  const int ret = ScaleAndGiveBack(scaler, src, &scaled, props);
  lock.lock();
  work.frame = nullptr;
  --holding_;
  work.props = props;
  work.scaled = scaled;
  work.error = ret;
  work.ready = true;
}

void TEncodeWorker::FreeScaler(TScaler& scaler) {
  if (scaler.sws) FF.sws_freeContext(scaler.sws);
  scaler = {};
}

int TEncodeWorker::ScaleAndGiveBack(TScaler& scaler, AVFrame* src, AVFrame** out, TPictureProps& props) {
  const int ret = Scale(scaler, src, out);
  // The decoded picture goes back to the decoder now rather than when the encoder gets to it:
  // at 4K a picture waiting for the encoder holds 25 MB.
  props = PropsOf(src);
  FF.av_frame_free(&src);
  return ret;
}

int TEncodeWorker::Scale(TScaler& scaler, const AVFrame* src, AVFrame** out) {
  if (!scaler.sws || scaler.width != src->width || scaler.height != src->height || scaler.format != src->format) {
    FreeScaler(scaler);
    if (!(scaler.sws = make_scaler_(src->width, src->height, static_cast<AVPixelFormat>(src->format))))
      return AVERROR(EINVAL);
    scaler.width = src->width;
    scaler.height = src->height;
    scaler.format = src->format;
  }
  AVFrame* dst = FF.av_frame_alloc();
  if (!dst) return AVERROR(ENOMEM);
  dst->format = enc_->pix_fmt;
  dst->width = enc_->width;
  dst->height = enc_->height;
  if (const int ret = FF.av_frame_get_buffer(dst, kScaledPictureAlign); ret < 0) {
    FF.av_frame_free(&dst);
    return ret;
  }
  FF.sws_scale(scaler.sws, src->data, src->linesize, 0, src->height, dst->data, dst->linesize);
  *out = dst;
  return 0;
}

void TEncodeWorker::Encode(TWork& work) {
  AVFrame* frame = work.frame;
  const bool drain = !frame && work.prepare != TPrepare::Scale;
  int ret = 0;
  if (!drain && work.prepare != TPrepare::None) {
    // What the loop decided for this picture.
    TPictureProps props = work.props;
    if (work.prepare == TPrepare::Scale) {
      FF.av_frame_free(&last_scaled_);
      last_scaled_ = work.scaled;
      work.scaled = nullptr;
    } else {
      props = PropsOf(frame);
    }
    AVFrame* picture = FF.av_frame_alloc();
    if (!picture) ret = AVERROR(ENOMEM);
    else if (!last_scaled_) ret = AVERROR(EINVAL);  // nothing to repeat
    else ret = FF.av_frame_ref(picture, last_scaled_);
    if (ret >= 0) {
      picture->pts = props.pts;
      picture->quality = props.quality;
      picture->pict_type = props.pict_type;
      picture->interlaced_frame = props.interlaced_frame;
      picture->top_field_first = props.top_field_first;
    }
    FF.av_frame_free(&frame);
    frame = picture;
  }
  if (ret >= 0) ret = FF.avcodec_send_frame(enc_, frame);
  FF.av_frame_free(&frame);
  if (ret == AVERROR_EOF && drain) ret = 0;  // drained before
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

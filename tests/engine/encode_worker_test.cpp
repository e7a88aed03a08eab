// The encoder's worker with pictures sent at their decoded size: whichever thread scales which
// picture (the loop sending it, the encoder, or scaler threads), the packets are those of one thread
// scaling and encoding every picture in turn, also across a size change and repeated pictures; a
// scaler that cannot be made fails the worker without a hang.
#include "engine/encode_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "avlib/entry_points.h"
#include "avlib/loader.h"

namespace qarv {
namespace {

constexpr int kDstW = 96, kDstH = 64, kPictures = 30;
constexpr int kQuality = 4 * FF_QP2LAMBDA;

class EncodeWorkerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(DecoderLibraries)) << FFLoader().LastErrMsg(); }
};

AVCodecContext* NewEncoder() {
  const AVCodec* codec = FF.avcodec_find_encoder_by_name("mpeg4");
  if (!codec) return nullptr;
  AVCodecContext* enc = FF.avcodec_alloc_context3(codec);
  if (!enc) return nullptr;
  enc->width = kDstW;
  enc->height = kDstH;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, 25};
  enc->gop_size = 12;
  enc->flags |= AV_CODEC_FLAG_QSCALE;
  enc->global_quality = kQuality;
  enc->thread_count = 1;
  if (FF.avcodec_open2(enc, codec, nullptr) < 0) FF.avcodec_free_context(&enc);
  return enc;
}

// Picture `i`: moving noise over a gradient, so that every scaled pixel and motion search counts;
// the second half of the pictures has another size.
AVFrame* Source(int i) {
  AVFrame* f = FF.av_frame_alloc();
  f->format = AV_PIX_FMT_YUV420P;
  f->width = i < kPictures / 2 ? 176 : 162;
  f->height = i < kPictures / 2 ? 144 : 122;
  if (FF.av_frame_get_buffer(f, 0) < 0) {
    FF.av_frame_free(&f);
    return nullptr;
  }
  uint32_t seed = 2166136261u ^ static_cast<uint32_t>(i);
  for (int p = 0; p < 3; ++p) {
    const int w = p ? (f->width + 1) / 2 : f->width, h = p ? (f->height + 1) / 2 : f->height;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        seed = seed * 1664525u + 1013904223u;
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(x * 3 + y * 2 + i * 5 + p * 40 + (seed >> 28));
      }
  }
  f->pts = i;
  f->quality = kQuality;
  return f;
}

SwsContext* Scaler(int w, int h, AVPixelFormat fmt) {
  return FF.sws_getContext(w, h, fmt, kDstW, kDstH, AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
}

// Every fifth picture repeats the one before it, as the frame-rate synchronisation asks.
bool Repeats(int i) { return i % 5 == 4; }

void Drain(AVCodecContext* enc, std::vector<std::string>& packets) {
  AVPacket* pkt = FF.av_packet_alloc();
  while (FF.avcodec_receive_packet(enc, pkt) >= 0) {
    packets.emplace_back(reinterpret_cast<const char*>(pkt->data), pkt->size);
    packets.back() += "@" + std::to_string(pkt->pts);
    FF.av_packet_unref(pkt);
  }
  FF.av_packet_free(&pkt);
}

// One thread scaling and encoding every picture in turn.
std::vector<std::string> Reference() {
  std::vector<std::string> packets;
  AVCodecContext* enc = NewEncoder();
  if (!enc) return packets;
  SwsContext* sws = nullptr;
  AVFrame* scaled = nullptr;
  for (int i = 0; i < kPictures; ++i) {
    AVFrame* src = Source(i);
    if (!Repeats(i)) {
      FF.av_frame_free(&scaled);
      scaled = FF.av_frame_alloc();
      scaled->format = AV_PIX_FMT_YUV420P;
      scaled->width = kDstW;
      scaled->height = kDstH;
      FF.av_frame_get_buffer(scaled, kScaledPictureAlign);
      sws = FF.sws_getCachedContext(sws, src->width, src->height, AV_PIX_FMT_YUV420P, kDstW, kDstH,
                                    AV_PIX_FMT_YUV420P, SWS_BICUBIC, nullptr, nullptr, nullptr);
      FF.sws_scale(sws, src->data, src->linesize, 0, src->height, scaled->data, scaled->linesize);
    }
    AVFrame* picture = FF.av_frame_alloc();
    FF.av_frame_ref(picture, scaled);
    picture->pts = src->pts;
    picture->quality = src->quality;
    picture->pict_type = AV_PICTURE_TYPE_NONE;
    FF.avcodec_send_frame(enc, picture);
    FF.av_frame_free(&picture);
    FF.av_frame_free(&src);
    Drain(enc, packets);
  }
  FF.avcodec_send_frame(enc, nullptr);
  Drain(enc, packets);
  FF.av_frame_free(&scaled);
  FF.sws_freeContext(sws);
  FF.avcodec_free_context(&enc);
  return packets;
}

struct TWorkerRun {
  std::vector<std::string> packets;
  std::set<std::thread::id> scaling_threads;  // those that made a scaler
  int sent = 0;                               // pictures Send took
  int error = 0;
};

// With `loop_scales`, the other threads make their first scaler only once the loop has made its
// own (or after ten seconds): whatever the timing, the loop then scales a picture while the first
// is still held by another thread.
TWorkerRun RunWorker(size_t depth, int scalers, bool loop_scales, bool scaler_fails = false) {
  TWorkerRun run;
  AVCodecContext* enc = NewEncoder();
  if (!enc) return run;
  std::mutex lock;
  std::condition_variable loop_made;
  const std::thread::id loop = std::this_thread::get_id();
  {
    TEncodeWorker worker(
        enc, depth,
        [&](int w, int h, AVPixelFormat fmt) -> SwsContext* {
          {
            std::unique_lock guard(lock);
            run.scaling_threads.insert(std::this_thread::get_id());
            if (std::this_thread::get_id() == loop) loop_made.notify_all();
            else if (loop_scales)
              loop_made.wait_for(guard, std::chrono::seconds(10), [&] { return run.scaling_threads.count(loop) > 0; });
          }
          return scaler_fails ? nullptr : Scaler(w, h, fmt);
        },
        scalers, loop_scales);
    using TPrepare = TEncodeWorker::TPrepare;
    for (int i = 0; i < kPictures; ++i) {
      AVFrame* src = Source(i);
      if (worker.Send(src, nullptr, nullptr, Repeats(i) ? TPrepare::Repeat : TPrepare::Scale)) run.sent += 1;
      FF.av_frame_free(&src);
    }
    worker.Send(nullptr, nullptr, nullptr);
    worker.Wait();
    std::deque<TEncodeWorker::TDone> done;
    worker.Take(done);
    for (TEncodeWorker::TDone& d : done) {
      run.packets.emplace_back(reinterpret_cast<const char*>(d.pkt->data), d.pkt->size);
      run.packets.back() += "@" + std::to_string(d.pkt->pts);
      FF.av_packet_free(&d.pkt);
    }
    run.error = worker.Error();
  }
  FF.avcodec_free_context(&enc);
  return run;
}

// Who scales: the loop and the encoder alone, one scaler thread beside them, or, while the loop
// waits (as beside a decoder's frame threads), the encoder alone or scaler threads. One picture
// may wait where the loop scales: another thread scales the first, the loop the next (the first
// is held until scaled).
struct TWorkerCase {
  const char* name;
  size_t depth;
  int scalers;
  bool loop_scales;
};
constexpr TWorkerCase kWorkerCases[] = {
    {"the loop and the encoder scale", 1, 0, true},
    {"a scaler thread beside them", 1, 1, true},
    {"the encoder scales alone, the loop waits", 1, 0, false},
    {"scaler threads only, the loop waits", 2, 2, false},
};

TEST_F(EncodeWorkerTest, WhoeverScalesThePacketsAreThoseOfOneThread) {
  const std::vector<std::string> reference = Reference();
  ASSERT_GE(reference.size(), static_cast<size_t>(kPictures));
  for (const TWorkerCase& c : kWorkerCases) {
    SCOPED_TRACE(c.name);
    const TWorkerRun run = RunWorker(c.depth, c.scalers, c.loop_scales);
    EXPECT_EQ(run.error, 0);
    EXPECT_EQ(run.sent, kPictures);
    EXPECT_TRUE(run.packets == reference) << run.packets.size() << " packets against " << reference.size();
    const bool loop_scaled = run.scaling_threads.count(std::this_thread::get_id()) > 0;
    EXPECT_EQ(loop_scaled, c.loop_scales);
    EXPECT_GE(run.scaling_threads.size() - (loop_scaled ? 1 : 0), 1u) << "no other thread scaled";
  }
}

TEST_F(EncodeWorkerTest, AScalerThatCannotBeMadeFailsTheWorkerWhoeverScales) {
  for (const TWorkerCase& c : kWorkerCases) {
    SCOPED_TRACE(c.name);
    const TWorkerRun run = RunWorker(c.depth, c.scalers, c.loop_scales, true);
    EXPECT_EQ(run.error, AVERROR(EINVAL));
    EXPECT_LT(run.sent, kPictures);  // Send refuses once the worker failed
    EXPECT_TRUE(run.packets.empty());
  }
}

}  // namespace
}  // namespace qarv

// Helpers shared by the engine's stages: writing a packet through the bitstream filters, time
// options and the forced key frame list.
#include <memory>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

struct TPacketFree {
  void operator()(AVPacket* p) const { FF.av_packet_free(&p); }
};
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;


}  // namespace

void TCustomFFmpeg::WriteFrame(AVFormatContext* s, AVPacket* pkt, AVCodecContext* avctx,
                               TBitstreamFilterChain& bsfs) {
  const int streamIndex = pkt->stream_index;
  AVStream* stream = streamIndex >= 0 && static_cast<unsigned>(streamIndex) < s->nb_streams ? s->streams[streamIndex] : nullptr;

  auto report = [&](const TBitstreamFilterChain::TItem& item, int err) {
    std::string text = ErrorText(Format("%s failed for stream %d, codec %s", item.ctx->filter->name, streamIndex,
                                        avctx && avctx->codec ? avctx->codec->name : "copy"),
                                 err);
    if (exit_on_error) throw FFmpegException(text);
    DefaultLogger()->Log(this, llError, text);
  };

  // Filter i takes the packet and hands each packet it gives to filter i + 1; the writer comes
  // after the last one. A filter that fails passes the packet on as it was.
  auto pass = [&](auto& self, size_t i, AVPacket* p) -> void {
    if (i == bsfs.items.size()) {
      int ret = FF.av_interleaved_write_frame(s, p);
      if (ret < 0) throw FFmpegException(ErrorText("av_interleaved_write_frame()", ret), ret);
      return;
    }
    TBitstreamFilterChain::TItem& item = bsfs.items[i];
    int ret = 0;
    if (!item.initialized) {
      // A filter learns its input from the filter before it, else from the encoder.
      if (i > 0) {
        ret = FF.avcodec_parameters_copy(item.ctx->par_in, bsfs.items[i - 1].ctx->par_out);
        item.ctx->time_base_in = bsfs.items[i - 1].ctx->time_base_out;
      } else {
        if (avctx) ret = FF.avcodec_parameters_from_context(item.ctx->par_in, avctx);
        else if (stream) ret = FF.avcodec_parameters_copy(item.ctx->par_in, stream->codecpar);
        if (stream) item.ctx->time_base_in = stream->time_base;
      }
      if (ret >= 0) ret = FF.av_bsf_init(item.ctx);
      item.initialized = ret >= 0;
    }
    // The filter takes the packet when it is sent and may fail on it only when asked for its
    // output; a reference kept here is what goes on then.
    TPacketPtr kept(FF.av_packet_alloc());
    if (!kept) throw FFmpegException("Could not alloc buffer.");
    if (ret >= 0) ret = FF.av_packet_ref(kept.get(), p);
    if (ret >= 0) ret = FF.av_bsf_send_packet(item.ctx, p);
    if (ret < 0) {
      report(item, ret);
      self(self, i + 1, p);
      return;
    }
    TPacketPtr out(FF.av_packet_alloc());
    if (!out) throw FFmpegException("Could not alloc buffer.");
    while ((ret = FF.av_bsf_receive_packet(item.ctx, out.get())) >= 0) {
      self(self, i + 1, out.get());
      FF.av_packet_unref(out.get());
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      report(item, ret);
      self(self, i + 1, kept.get());
    }
  };
  pass(pass, 0, pkt);
}

int64_t TCustomFFmpeg::ParseTimeOrFail(const std::string& context, const std::string& text, bool is_duration) {
  int64_t us = 0;
  if (FF.av_parse_time(&us, text.c_str(), is_duration ? 1 : 0) < 0 || us == AV_NOPTS_VALUE)
    throw FFmpegException(Format("Invalid %s for %s: %s", is_duration ? "duration" : "date",
                                 context.c_str(), text.c_str()));
  return us;
}

void TCustomFFmpeg::ParseForcedKeyFrames(const std::string& kf, TAVOutputStream* ost, AVCodecContext* avctx) {
  std::vector<int64_t> pts;
  size_t begin = 0;
  for (;;) {
    size_t comma = kf.find(',', begin);
    std::string entry = kf.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin);
    int64_t t = ParseTimeOrFail("force_key_frames", entry, true);
    try {
      pts.push_back(FF.av_rescale_q(t, kMicroseconds, avctx->time_base));
    } catch (const std::bad_alloc&) {
      throw FFmpegException("Could not allocate forced key frames array.");
    }
    if (comma == std::string::npos) break;
    begin = comma + 1;
  }
  ost->forced_kf_pts = std::move(pts);
  ost->forced_kf_count = static_cast<int>(ost->forced_kf_pts.size());
}

}  // namespace qarv

/*
 * Sets up an engine for a conversion and then measures the file it wrote, by decoding that file
 * with the libraries directly. PictureAt, DecodeAudioS16 and ShownFrames are callbacks around
 * DecodeFirstStream, which owns the read loop and the decoder's flush. ReadBack runs its own loop,
 * because it decodes several streams side by side and counts errors that DecodeFirstStream passes
 * over. The small structs at the top own the library objects, so an early return releases them.
 */
#include "tests/engine/conversion_support.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>

#include "app/conversion_job.h"
#include "app/input_probe.h"
#include "app/job_settings.h"
#include "avlib/entry_points.h"
#include "tests/fixtures/media_fixtures.h"

namespace qarv::testing_support {

namespace {

// The pointer goes by address to avformat_open_input, which leaves it null on failure; the
// destructor then has nothing to close.
struct TInput {
  AVFormatContext* ctx = nullptr;
  ~TInput() {
    if (ctx) FF.avformat_close_input(&ctx);
  }
};

// A copy would be a second owner of the same context and free it twice, so ReadBack sizes its
// vector of these once and never grows it.
struct TCodec {
  AVCodecContext* ctx = nullptr;
  ~TCodec() {
    if (ctx) FF.avcodec_free_context(&ctx);
  }
};

struct TFrame {
  AVFrame* f = FF.av_frame_alloc();
  ~TFrame() { FF.av_frame_free(&f); }
};

struct TPacket {
  AVPacket* p = FF.av_packet_alloc();
  ~TPacket() { FF.av_packet_free(&p); }
};

// A failure after the allocation leaves the context in `codec`, whose destructor frees it.
bool OpenDecoder(AVStream* st, TCodec& codec, const TBeforeOpen& before_open = nullptr) {
  const AVCodec* dec = FF.avcodec_find_decoder(st->codecpar->codec_id);
  if (!dec) return false;
  codec.ctx = FF.avcodec_alloc_context3(dec);
  if (!codec.ctx || FF.avcodec_parameters_to_context(codec.ctx, st->codecpar) < 0) return false;
  // avcodec_parameters_to_context does not carry the time base over, so the decoder is told here
  // which unit the packets' time stamps use.
  codec.ctx->pkt_timebase = st->time_base;
  codec.ctx->thread_count = 1;
  // Runs after the defaults so that it can override them, and before avcodec_open2, which is where
  // the thread count takes effect.
  if (before_open) before_open(codec.ctx, dec);
  return FF.avcodec_open2(codec.ctx, dec, nullptr) >= 0;
}

// Opens `path` and a decoder for its first stream of `type`; that stream, or null.
AVStream* OpenFirstStream(const std::string& path, AVMediaType type, TInput& in, TCodec& codec,
                          const TBeforeOpen& before_open = nullptr) {
  if (FF.avformat_open_input(&in.ctx, path.c_str(), nullptr, nullptr) < 0) return nullptr;
  if (FF.avformat_find_stream_info(in.ctx, nullptr) < 0) return nullptr;
  // Only the first stream of the type is tried: if its decoder does not open, the result is null
  // even when a later stream would decode. The returned stream belongs to `in` and lives no longer
  // than it.
  for (unsigned i = 0; i < in.ctx->nb_streams; ++i)
    if (in.ctx->streams[i]->codecpar->codec_type == type)
      return OpenDecoder(in.ctx->streams[i], codec, before_open) ? in.ctx->streams[i] : nullptr;
  return nullptr;
}

}  // namespace

// True means that a stream and its decoder opened, not that a frame was decoded or accepted: a
// packet the decoder refuses is skipped without a report.
bool DecodeFirstStream(const std::string& path, AVMediaType type,
                       const std::function<void(const AVStream*, const AVCodecContext*)>& opened,
                       const std::function<bool(const AVFrame*)>& take, const TBeforeOpen& before_open) {
  TInput in;
  TCodec codec;
  AVStream* st = OpenFirstStream(path, type, in, codec, before_open);
  if (!st) return false;
  if (opened) opened(st, codec.ctx);
  TPacket pkt;
  TFrame frame;
  bool more = true;
  // Waiting for more input, the end of the stream and a decoding error all end this loop alike.
  // `more` is shared with the read loop, so a false from `take` stops both.
  auto drain = [&]() {
    while (more && FF.avcodec_receive_frame(codec.ctx, frame.f) >= 0) {
      more = take(frame.f);
      FF.av_frame_unref(frame.f);
    }
  };
  while (more && FF.av_read_frame(in.ctx, pkt.p) >= 0) {
    // Emptying the decoder after each accepted packet keeps it from refusing the next one because
    // its output is full.
    if (pkt.p->stream_index == st->index && FF.avcodec_send_packet(codec.ctx, pkt.p) >= 0) drain();
    FF.av_packet_unref(pkt.p);
  }
  if (more) {
    // A null packet starts the flush, which releases frames held back for reordering; it is
    // pointless once `take` has stopped.
    FF.avcodec_send_packet(codec.ctx, nullptr);
    drain();
  }
  return true;
}

namespace {

// `frame` scaled to `width` x `height` as packed BGR rows; false when no scaler can be made.
bool ToBGR24(const AVFrame* frame, int width, int height, std::vector<uint8_t>& bgr) {
  // Made anew for each picture from the frame's own size and format, so a change in mid-stream
  // needs no special handling.
  SwsContext* sws = FF.sws_getContext(frame->width, frame->height, static_cast<AVPixelFormat>(frame->format), width,
                                      height, AV_PIX_FMT_BGR24, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (!sws) return false;
  // The scaler's vector code writes whole blocks of pixels past the last one of a row: room after
  // the picture, which is then copied out.
  const size_t size = static_cast<size_t>(width) * height * 3;
  std::vector<uint8_t> padded(size + 256);
  uint8_t* dst[4] = {padded.data(), nullptr, nullptr, nullptr};
  // Rows follow each other without padding, which callers rely on when they step by width * 3: a
  // 4x2 picture has a stride of 12 and fills 24 of the 280 bytes allocated.
  int stride[4] = {width * 3, 0, 0, 0};
  FF.sws_scale(sws, frame->data, frame->linesize, 0, frame->height, dst, stride);
  FF.sws_freeContext(sws);
  bgr.assign(padded.begin(), padded.begin() + static_cast<ptrdiff_t>(size));
  return true;
}

}  // namespace

bool ConfigureJob(TCustomFFmpeg& e, const std::string& input, const std::string& output) {
  TFFDecoder decoder;
  TProbeResult probe = ProbeInput(decoder, input);
  // A refusal for lack of video is let through, to be handled as an audio-only job; other refusals
  // end here with the probe's message.
  if (!probe && probe.Refusal != TInputRefusal::NoVideo) {
    e.LastErrMsg = probe.Message;
    return false;
  }
  TProbedInput audio_only;
  audio_only.Path = input;
  TConversionJob job = DeriveJob(probe ? *probe.Input : audio_only, "");
  if (!probe) {
    // There is no picture to derive these from, so they are emptied before the output record
    // reaches the engine.
    job.Output.FrameSize.clear();
    job.Output.FrameRate.clear();
    job.Output.FrameAspectRatio.clear();
  }
  e.autorotate = job.AutoRotate;
  // The order matters: input settings must be in place before the input opens, and output settings
  // before the output does.
  ApplyInputRecord(e, job.Input);
  if (!e.OpenInputFile(input)) return false;
  TCodecDefaults list;
  ApplyOutputRecord(e, job.Output, list);
  return e.OpenOutputFile(output, false) > 0;
}

// The pointer refers into `streams`, so it is valid only while that vector is alive and unchanged.
const TStreamFacts* TFileFacts::First(AVMediaType type) const {
  for (const auto& s : streams)
    if (s.type == type) return &s;
  return nullptr;
}

TFileFacts ReadBack(const std::string& path) {
  TFileFacts facts;
  TInput in;
  if (FF.avformat_open_input(&in.ctx, path.c_str(), nullptr, nullptr) < 0) return facts;
  if (FF.avformat_find_stream_info(in.ctx, nullptr) < 0) return facts;
  facts.opened = true;
  facts.format = in.ctx->iformat->name;
  const unsigned n = in.ctx->nb_streams;
  // `codecs`, `first`, `end` and `facts.streams` share the container's stream index. The count is
  // fixed here, and packets of streams that appear later are ignored.
  std::vector<TCodec> codecs(n);
  std::vector<int64_t> first(n, AV_NOPTS_VALUE), end(n, AV_NOPTS_VALUE);
  for (unsigned i = 0; i < n; ++i) {
    AVStream* st = in.ctx->streams[i];
    TStreamFacts s;
    s.type = st->codecpar->codec_type;
    s.codec = st->codecpar->codec_id;
    s.width = st->codecpar->width;
    s.height = st->codecpar->height;
    s.sar = FF.av_guess_sample_aspect_ratio(in.ctx, st, nullptr);
    s.rate = st->avg_frame_rate;
    s.bit_rate = st->codecpar->bit_rate;
    s.sample_rate = st->codecpar->sample_rate;
    s.channels = st->codecpar->ch_layout.nb_channels;
    facts.streams.push_back(s);
    // Streams of other types get no decoder: their packets are counted and their frames stay 0.
    if (s.type == AVMEDIA_TYPE_VIDEO || s.type == AVMEDIA_TYPE_AUDIO) {
      if (!OpenDecoder(st, codecs[i])) facts.decode_errors += 1;
    }
  }
  TPacket pkt;
  TFrame frame;
  auto drain = [&](unsigned i) {
    int ret;
    while ((ret = FF.avcodec_receive_frame(codecs[i].ctx, frame.f)) >= 0) {
      facts.streams[i].frames += 1;
      const int64_t ts = frame.f->best_effort_timestamp;
      // A frame without a time stamp is counted but adds no entry, so `pts` can be shorter than
      // `frames`. With a time base of 1/12800, stamp 512 becomes 40000 microseconds.
      if (ts != AV_NOPTS_VALUE)
        facts.streams[i].pts.push_back(FF.av_rescale_q(ts, in.ctx->streams[i]->time_base, AVRational{1, 1000000}));
      FF.av_frame_unref(frame.f);
    }
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) facts.decode_errors += 1;
  };
  while (FF.av_read_frame(in.ctx, pkt.p) >= 0) {
    const unsigned i = static_cast<unsigned>(pkt.p->stream_index);
    if (i < n) {
      facts.streams[i].packets += 1;
      const int64_t ts = pkt.p->pts != AV_NOPTS_VALUE ? pkt.p->pts : pkt.p->dts;
      if (ts != AV_NOPTS_VALUE) {
        // Packets come in decoding order, so the extremes are tracked instead of the first and
        // last: stamps 0, 3, 1, 2 of duration 1 give first 0 and end 4.
        if (first[i] == AV_NOPTS_VALUE || ts < first[i]) first[i] = ts;
        if (end[i] == AV_NOPTS_VALUE || ts + pkt.p->duration > end[i]) end[i] = ts + pkt.p->duration;
      }
      if (codecs[i].ctx) {
        if (FF.avcodec_send_packet(codecs[i].ctx, pkt.p) < 0) facts.decode_errors += 1;
        drain(i);
      }
    }
    FF.av_packet_unref(pkt.p);
  }
  for (unsigned i = 0; i < n; ++i) {
    if (codecs[i].ctx) {
      FF.avcodec_send_packet(codecs[i].ctx, nullptr);
      drain(i);
    }
    AVStream* st = in.ctx->streams[i];
    const double tb = av_q2d(st->time_base);
    // The duration the container states wins; the span of the packets is the fallback. In
    // milliseconds, first 40 and end 2040 give 2.0 seconds.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0) facts.streams[i].duration = st->duration * tb;
    else if (first[i] != AV_NOPTS_VALUE) facts.streams[i].duration = (end[i] - first[i]) * tb;
    if (st->start_time != AV_NOPTS_VALUE) facts.streams[i].start = st->start_time * tb;
  }
  return facts;
}

bool PictureAt(const std::string& path, double seconds, int width, int height, std::vector<uint8_t>& bgr,
               double* shown) {
  AVRational time_base{0, 1};
  double start = 0;
  bool found = false;
  DecodeFirstStream(
      path, AVMEDIA_TYPE_VIDEO,
      [&](const AVStream* st, const AVCodecContext*) {
        time_base = st->time_base;
        if (st->start_time != AV_NOPTS_VALUE) start = st->start_time * av_q2d(time_base);
      },
      [&](const AVFrame* frame) {
        // Time counts from the stream's start: with a start of 1.4 s, a frame stamped 2.4 s is at
        // 1.0.
        const double t = frame->best_effort_timestamp * av_q2d(time_base) - start;
        // The millisecond of tolerance absorbs time base rounding, so a frame at 0.9996 answers a
        // request for 1.0. If scaling fails, the search goes on to the next frame.
        if (t + 1e-3 >= seconds && ToBGR24(frame, width, height, bgr)) {
          found = true;
          if (shown) *shown = t;
        }
        return !found;
      });
  return found;
}

double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Pictures that cannot be compared score 0, the worst value, so a check for a minimum fails on
  // them; identical ones score infinity below.
  if (a.size() != b.size() || a.empty()) return 0;
  double sum = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<double>(a[i]) - b[i];
    sum += d * d;
  }
  if (sum == 0) return std::numeric_limits<double>::infinity();
  const double mse = sum / static_cast<double>(a.size());
  // If all bytes differ by 5, the mean square error is 25 and the result about 34.15 dB.
  return 10.0 * std::log10(255.0 * 255.0 / mse);
}

std::vector<int16_t> DecodeAudioS16(const std::string& path, int* channels, int* sample_rate) {
  std::vector<int16_t> out;
  DecodeFirstStream(
      path, AVMEDIA_TYPE_AUDIO,
      [&](const AVStream*, const AVCodecContext* codec) {
        // Set when the decoder opens, before the first frame; without a decodable audio stream the
        // caller's values stay untouched.
        if (channels) *channels = codec->ch_layout.nb_channels;
        if (sample_rate) *sample_rate = codec->sample_rate;
      },
      [&](const AVFrame* frame) {
        const auto fmt = static_cast<AVSampleFormat>(frame->format);
        const int ch = frame->ch_layout.nb_channels;
        const bool planar = FF.av_sample_fmt_is_planar(fmt);
        const AVSampleFormat packed = FF.av_get_packed_sample_fmt(fmt);
        for (int i = 0; i < frame->nb_samples; ++i) {
          for (int c = 0; c < ch; ++c) {
            // Planar audio has one plane per channel, indexed by sample alone; packed audio
            // interleaves them in plane 0, so stereo sample 3 of channel 1 is at 7.
            const int idx = planar ? i : i * ch + c;
            const uint8_t* plane = frame->extended_data[planar ? c : 0];
            double v = 0;
            // Brings the formats to the 16-bit scale: float 0.5, 32-bit 1073741824 and unsigned
            // 8-bit 192 all become 16384. A format not listed yields zeros, which keeps the sample
            // count right.
            switch (packed) {
              case AV_SAMPLE_FMT_S16: v = reinterpret_cast<const int16_t*>(plane)[idx]; break;
              case AV_SAMPLE_FMT_S32: v = reinterpret_cast<const int32_t*>(plane)[idx] / 65536.0; break;
              case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(plane)[idx] * 32768.0; break;
              case AV_SAMPLE_FMT_DBL: v = reinterpret_cast<const double*>(plane)[idx] * 32768.0; break;
              case AV_SAMPLE_FMT_U8: v = (plane[idx] - 128) * 256.0; break;
              default: break;
            }
            // Clamped before the cast because float 1.0 scales to 32768, one more than int16_t
            // holds.
            out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
          }
        }
        return true;
      });
  return out;
}

// Times are the stream's own stamps, without the start subtracted as PictureAt does. A picture
// that cannot be converted leaves no entry.
std::vector<std::pair<double, int>> ShownFrames(const std::string& path) {
  std::vector<std::pair<double, int>> shown;
  std::vector<uint8_t> bgr;
  AVRational tb{1, AV_TIME_BASE};
  DecodeFirstStream(
      path, AVMEDIA_TYPE_VIDEO, [&](const AVStream* st, const AVCodecContext*) { tb = st->time_base; },
      [&](const AVFrame* frame) {
        const int w = frame->width, h = frame->height;
        if (ToBGR24(frame, w, h, bgr))
          shown.emplace_back(frame->best_effort_timestamp * av_q2d(tb),
                             fixtures::FrameIndexFromBGR24(bgr.data(), w, h, w * 3));
        return true;
      });
  return shown;
}

std::vector<int> ShownFrameNumbers(const std::string& path) {
  std::vector<int> numbers;
  for (const auto& [t, n] : ShownFrames(path)) numbers.push_back(n);
  return numbers;
}

}  // namespace qarv::testing_support

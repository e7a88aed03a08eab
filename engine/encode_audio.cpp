// Decoded samples on their way to an encoder: channel count, rate and sample format converted by
// the resampler, the output kept in step with the input clock (samples dropped, silence inserted,
// or a gentle stretch), whole encoder frames collected in a FIFO and encoded (on the encoder's
// thread when the job has threads). And subtitles, re-timed and encoded.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

// Carries a decoded audio block from DoAudioOut, through clock correction and conversion, into
// QueueAudio, which fills the FIFO directly or by way of a filter graph, and on to
// EncodeAudioFifo, which cuts encoder frames from it. The output stream record keeps the state
// between blocks: converters, FIFO, filter counters and sync_opts, the output position used by
// both the clock comparison and the frame cutting. At the end of the stream FlushEncoders calls
// QueueAudio with null data before the last EncodeAudioFifo, so samples still inside the filters
// reach the encoder. Subtitles take a separate path in DoSubtitleOut, encoded straight into
// packets.
constexpr int kSubtitleBufferSize = 1 << 20;

// Grows an engine buffer (never shrinks it) to hold `count` samples; the plane pointers are laid
// over it.
void SamplesBuffer(uint8_t*& buf, int& allocated, std::vector<uint8_t*>& planes, int channels, int64_t count,
                   AVSampleFormat fmt) {
  // Worked out in 64 bits so that an oversized request is refused before the count is narrowed to
  // int below.
  const int64_t bytes = static_cast<int64_t>(count) * channels * FF.av_get_bytes_per_sample(fmt);
  if (count > INT_MAX || bytes + 64 > INT_MAX) throw FFmpegException("Buffer sizes too large in do_audio_out");
  // The library rejects a count of zero, so at least one sample is sized. Alignment 1 means no
  // padding: 1024 stereo 16-bit samples take exactly 4096 bytes.
  const int size = FF.av_samples_get_buffer_size(nullptr, channels, static_cast<int>(std::max<int64_t>(count, 1)), fmt, 1);
  if (size < 0) throw FFmpegException("Buffer sizes too large in do_audio_out");
  if (allocated < size) {
    // The old contents are dropped, not copied, so callers must fill the buffer afresh. A failed
    // allocation leaves the size at 0, which makes the next call try again.
    FF.av_freep(&buf);
    buf = static_cast<uint8_t*>(FF.av_malloc(size));
    allocated = buf ? size : 0;
  }
  if (!buf) throw FFmpegException("Out of memory in do_audio_out");
  // Entries beyond the planes in use stay null; packed formats fill just the first.
  planes.assign(std::max(channels, AV_NUM_DATA_POINTERS), nullptr);
  FF.av_samples_fill_arrays(planes.data(), nullptr, buf, channels, static_cast<int>(std::max<int64_t>(count, 1)), fmt, 1);
}

}  // namespace

// Measures how far the output is from the input clock, corrects the input block by skipping,
// padding or stretching, then converts and queues it. Correction comes before conversion, so drift
// counted in output samples has to be turned into input samples first.
void TCustomFFmpeg::DoAudioOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, const AVFrame* decoded) {
  AVCodecContext* enc = EncoderOf(ost);
  const auto in_fmt = static_cast<AVSampleFormat>(decoded->format);
  const int in_rate = decoded->sample_rate > 0 ? decoded->sample_rate : ist->dec_ctx->sample_rate;
  AVChannelLayout in_layout{};
  // A layout without a channel order can't be mixed from, so the default layout for that number of
  // channels stands in for it.
  if (decoded->ch_layout.nb_channels > 0 && decoded->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
    FF.av_channel_layout_copy(&in_layout, &decoded->ch_layout);
  else
    FF.av_channel_layout_default(&in_layout, decoded->ch_layout.nb_channels);
  // Releases the layout on the early returns and the throws below as well as at the normal end.
  struct TLayoutGuard {
    AVChannelLayout* l;
    ~TLayoutGuard() { FF.av_channel_layout_uninit(l); }
  } layout_guard{&in_layout};
  const int in_channels = in_layout.nb_channels;
  const AVSampleFormat out_fmt = enc->sample_fmt;
  const int out_rate = enc->sample_rate;
  const int out_channels = enc->ch_layout.nb_channels;
  if (in_channels <= 0 || in_rate <= 0 || decoded->nb_samples <= 0 || out_rate <= 0) return;
  const int isize = FF.av_get_bytes_per_sample(in_fmt);

  // Nothing here clears this flag again: once a block has needed resampling, later blocks go
  // through the resampler even if they match the encoder. A difference in sample format alone
  // doesn't set it; the lighter reformat context handles that.
  if (in_channels != out_channels || FF.av_channel_layout_compare(&in_layout, &enc->ch_layout) != 0 ||
      in_rate != out_rate)
    ost->audio_resample = 1;

  // The resampler is made for what arrives; a damaged stream that changes its audio gets a new one.
  if (ost->audio_resample && (!ost->resample || ost->resample_in_fmt != in_fmt || ost->resample_in_rate != in_rate ||
                              ost->resample_in_channels != in_channels)) {
    if (ost->resample) FF.swr_free(&ost->resample);
    if (in_rate > kMaxResampleRate || out_rate > kMaxResampleRate)
      throw FFmpegException(Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", in_channels, in_rate,
                                   out_channels, out_rate));
    // Allocates a context, as the pointer is null by now. The second call further down finds it
    // set and only rewrites the stream parameters in the same context.
    int ret = FF.swr_alloc_set_opts2(&ost->resample, &enc->ch_layout, out_fmt, out_rate, &in_layout, in_fmt, in_rate,
                                     0, nullptr);
    if (ret >= 0) {
      FF.av_opt_set_int(ost->resample, "filter_size", 16, 0);
      FF.av_opt_set_int(ost->resample, "phase_shift", 10, 0);
      FF.av_opt_set_int(ost->resample, "linear_interp", 0, 0);
      ret = FF.av_opt_set_double(ost->resample, "cutoff", 0.8, 0);  // a text would follow the locale
      // The resampler's own settings given as options (mixing levels, rematrix limits) over the
      // defaults above; the streams' layouts, rates and formats are set again after them, as no
      // option may make the resampler's output disagree with the encoder.
      SetContextOptions(ost->resample, Options.swr_opts, AV_OPT_FLAG_AUDIO_PARAM, nullptr);
      if (ret >= 0)
        ret = FF.swr_alloc_set_opts2(&ost->resample, &enc->ch_layout, out_fmt, out_rate, &in_layout, in_fmt, in_rate,
                                     0, nullptr);
      if (ret >= 0) ret = FF.swr_init(ost->resample);
    }
    // Freeing also nulls the pointer, so a half-configured resampler is not mistaken for a usable
    // one by the test above.
    if (ret < 0) {
      FF.swr_free(&ost->resample);
      throw FFmpegException(Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", in_channels, in_rate,
                                   out_channels, out_rate));
    }
    // Recorded only after success; the next block is compared with these to decide whether the
    // resampler still fits.
    ost->resample_in_fmt = in_fmt;
    ost->resample_in_rate = in_rate;
    ost->resample_in_channels = in_channels;
  }
  if (!ost->audio_resample && in_fmt != out_fmt) {
    // One number for each pair of formats: the input format is scaled by the format count, so no
    // two pairs collide. With 12 formats, planar float (8) to packed 16-bit (1) gives 1 + 12 * 8 =
    // 97.
    const int pair = out_fmt + AV_SAMPLE_FMT_NB * in_fmt;
    if (pair != ost->reformat_pair || !ost->reformat_ctx) {
      if (ost->reformat_ctx) FF.swr_free(&ost->reformat_ctx);
      // The encoder's layout serves for both sides because channels and rate are known to match
      // here.
      int ret = FF.swr_alloc_set_opts2(&ost->reformat_ctx, &enc->ch_layout, out_fmt, out_rate, &enc->ch_layout, in_fmt,
                                       in_rate, 0, nullptr);
      if (ret >= 0) ret = FF.swr_init(ost->reformat_ctx);
      if (ret < 0) {
        FF.swr_free(&ost->reformat_ctx);
        const char* from = FF.av_get_sample_fmt_name(in_fmt);
        const char* to = FF.av_get_sample_fmt_name(out_fmt);
        throw FFmpegException(Format("Cannot convert %s sample format to %s sample format", from ? from : "none",
                                     to ? to : "none"));
      }
      ost->reformat_pair = pair;
    }
  }

  // The input block as plane pointers and a sample count, so that samples can be skipped.
  const bool in_planar = FF.av_sample_fmt_is_planar(in_fmt);
  // Only pointers are copied, so skipping samples moves them and leaves the decoder's frame
  // untouched. Packed audio has a single plane for all channels.
  std::vector<const uint8_t*> in(std::max(in_channels, AV_NUM_DATA_POINTERS), nullptr);
  for (int p = 0; p < (in_planar ? in_channels : 1); ++p) in[p] = decoded->extended_data[p];
  int64_t in_count = decoded->nb_samples;

  // Samples the audio filters still hold (a limiter's look-ahead) wait as those in the FIFO do.
  const int64_t fifo_samples = FF.av_audio_fifo_size(ost->fifo) + ost->afilter_samples - ost->afilter_out;
  const double sync_ipts = static_cast<double>(ost->sync_ist->pts - start_time) / AV_TIME_BASE;
  if (audio_sync_method == 0) {
    // The input clock is simply believed: nothing is dropped or inserted, and the output position
    // is set to that of the oldest waiting sample. At 2 s, 48000 Hz and 1000 waiting samples that
    // is 95000.
    ost->sync_opts = std::llround(sync_ipts * out_rate) - fifo_samples;
  } else {
    // Positive when the input clock has run ahead (a gap), negative when too much has been
    // produced. At 2 s and 48000 Hz, with sync_opts 94000 and 500 waiting, delta is 96000 - 94000
    // - 500 = 1500 output samples; for 44100 Hz input that makes 1378 input samples.
    const double delta = sync_ipts * out_rate - static_cast<double>(ost->sync_opts) - static_cast<double>(fifo_samples);
    const double idelta = delta * in_rate / out_rate;
    int64_t sample_delta = static_cast<int64_t>(idelta);
    // Differences of up to 50 output samples are left alone, about 1 ms at 48000 Hz, so timestamp
    // rounding causes no corrections.
    if (std::fabs(delta) > 50) {
      // Hard correction is for the start of a stream or for drift beyond the threshold, which is
      // in seconds as it multiplies the rate: 0.1 would mean 4800 samples at 48000 Hz.
      if (ist->is_start || std::fabs(delta) > out_rate * audio_drift_threshold) {
        if (sample_delta < 0) {
          // The output is ahead of the input clock: the block loses its first samples.
          sample_delta = std::max(sample_delta, -in_count);
          // At most the whole block is skipped. In that case the function returns with is_start
          // still set, so the next block goes on correcting whatever its drift beyond the 50
          // samples.
          const int64_t skip = -sample_delta;
          for (int p = 0; p < (in_planar ? in_channels : 1); ++p)
            in[p] += skip * isize * (in_planar ? 1 : in_channels);
          in_count -= skip;
          if (verbose > 2)
            DefaultLogger()->Log(this, llVerbose, "discarding %lld audio samples", static_cast<long long>(-delta));
          if (in_count == 0) return;
          ist->is_start = 0;
        } else {
          // A gap: silence in front of the block.
          const int64_t total = sample_delta + in_count;
          std::vector<uint8_t*> tmp;
          int allocated = 0;
          // The size of this buffer isn't kept between calls, so it is freed and made anew with a
          // starting size of 0.
          FF.av_freep(&input_tmp);
          SamplesBuffer(input_tmp, allocated, tmp, in_channels, total, in_fmt);
          FF.av_samples_set_silence(tmp.data(), 0, static_cast<int>(sample_delta), in_channels, in_fmt);
          FF.av_samples_copy(tmp.data(), const_cast<uint8_t* const*>(in.data()), static_cast<int>(sample_delta), 0,
                             static_cast<int>(in_count), in_channels, in_fmt);
          // The block now lives in input_tmp, which outlasts the local vector of plane pointers
          // and stays valid through the conversion.
          for (size_t p = 0; p < in.size(); ++p) in[p] = p < tmp.size() ? tmp[p] : nullptr;
          in_count = total;
          ist->is_start = 0;
          if (verbose > 2)
            DefaultLogger()->Log(this, llVerbose, "adding %lld audio samples of silence", static_cast<long long>(delta));
        }
      } else if (audio_sync_method > 1 && ost->resample) {
        // The sync method doubles as the limit of the stretch. With a method of 1000 and a delta
        // of 1500, 1000 samples are added over the next out_rate output samples, that is one
        // second; the rest is left to later blocks.
        const int comp = static_cast<int>(std::clamp<double>(std::trunc(delta), -audio_sync_method, audio_sync_method));
        if (verbose > 2)
          DefaultLogger()->Log(this, llVerbose, "compensating audio timestamp drift:%f compensation:%d in:%d", delta,
                               comp, out_rate);
        FF.swr_set_compensation(ost->resample, comp, out_rate);
      }
    }
  }

  // Conversion into the encoder's format.
  const uint8_t* const* data = in.data();
  int64_t count = in_count;
  std::vector<uint8_t*> out;
  SwrContext* converter = ost->audio_resample ? ost->resample : in_fmt != out_fmt ? ost->reformat_ctx : nullptr;
  if (converter) {
    // The resampler may still hold samples from earlier blocks, so its own upper bound is used. A
    // pure format change yields as many samples as it gets.
    const int64_t room = ost->audio_resample ? FF.swr_get_out_samples(converter, static_cast<int>(in_count)) : in_count;
    if (room < 0) throw FFmpegException("Buffer sizes too large in do_audio_out");
    SamplesBuffer(audio_buf, allocated_audio_buf_size, out, out_channels, room, out_fmt);
    const int n = FF.swr_convert(converter, out.data(), static_cast<int>(room), const_cast<const uint8_t**>(data),
                                 static_cast<int>(in_count));
    // Without exit_on_error the failing block is dropped and the job goes on with the next one.
    if (n < 0) {
      if (exit_on_error) throw FFmpegException("av_audio_convert() failed");
      DefaultLogger()->Log(this, llError, "av_audio_convert() failed");
      return;
    }
    data = out.data();
    // The number really produced, which may be below the room reserved, or 0 while the resampler
    // is still filling.
    count = n;
  }

  if (count > 0) QueueAudio(ost, enc, data, static_cast<int>(count));
  EncodeAudioFifo(s, ost, enc, false);
}

// Builds abuffer, the user's filter text and abuffersink into one graph, with the encoder's format
// at both ends. The time base of one sample lets QueueAudio use plain sample counts as timestamps.
void TCustomFFmpeg::ConfigureAudioFilters(TAVOutputStream* ost, AVCodecContext* enc) {
  AVFilterGraph* g = ost->afilter_graph = FF.avfilter_graph_alloc();
  if (!g) throw FFmpegException("Cannot allocate the audio filter graph");
  g->nb_threads = 1;
  char layout[128] = "";
  FF.av_channel_layout_describe(&enc->ch_layout, layout, sizeof layout);
  const char* fmt = FF.av_get_sample_fmt_name(enc->sample_fmt);
  const std::string args = Format("time_base=1/%d:sample_rate=%d:sample_fmt=%s:channel_layout=%s", enc->sample_rate,
                                  enc->sample_rate, fmt ? fmt : "", layout);
  // Freeing the graph frees its filters too, so the source and sink pointers are cleared with it
  // rather than left dangling.
  auto fail = [&](const std::string& what, int err) {
    FF.avfilter_graph_free(&ost->afilter_graph);
    ost->afilter_src = ost->afilter_sink = nullptr;
    throw FFmpegException(ErrorText(what.c_str(), err));
  };
  int ret = FF.avfilter_graph_create_filter(&ost->afilter_src, FF.avfilter_get_by_name("abuffer"), "asrc",
                                            args.c_str(), nullptr, g);
  if (ret < 0) fail("abuffer", ret);
  // The sink gives back exactly what the encoder takes.
  AVFilterContext* sink = ost->afilter_sink = FF.avfilter_graph_alloc_filter(g, FF.avfilter_get_by_name("abuffersink"), "aout");
  if (!sink) fail("abuffersink", AVERROR(ENOMEM));
  const AVSampleFormat fmts[] = {enc->sample_fmt};
  const int rates[] = {enc->sample_rate};
  // The sink is allocated without being initialised because these lists have to be set before
  // avfilter_init_str. Sizes are in bytes, and the search flag reaches the filter's private
  // options.
  ret = FF.av_opt_set_bin(sink, "sample_fmts", reinterpret_cast<const uint8_t*>(fmts), sizeof fmts, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0)
    ret = FF.av_opt_set_bin(sink, "sample_rates", reinterpret_cast<const uint8_t*>(rates), sizeof rates, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) ret = FF.av_opt_set(sink, "ch_layouts", layout, AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) ret = FF.avfilter_init_str(sink, nullptr);
  if (ret < 0) fail("abuffersink", ret);
  AVFilterInOut* outputs = FF.avfilter_inout_alloc();
  AVFilterInOut* inputs = FF.avfilter_inout_alloc();
  if (outputs && inputs) {
    // The names are seen from outside the filter text: the source's open output feeds the chain's
    // "in", and the chain's "out" feeds the sink. They are duplicated because avfilter_inout_free
    // releases them.
    outputs->name = FF.av_strdup("in");
    outputs->filter_ctx = ost->afilter_src;
    inputs->name = FF.av_strdup("out");
    inputs->filter_ctx = sink;
    ret = FF.avfilter_graph_parse_ptr(g, afilters.c_str(), &inputs, &outputs, nullptr);
  } else {
    ret = AVERROR(ENOMEM);
  }
  FF.avfilter_inout_free(&outputs);
  FF.avfilter_inout_free(&inputs);
  if (ret >= 0) ret = FF.avfilter_graph_config(g, nullptr);
  if (ret < 0) fail(afilters, ret);
}

// Expects samples already in the encoder's format. Null data marks the end of the stream: without
// filters it does nothing, with them it makes the graph give up what it holds.
void TCustomFFmpeg::QueueAudio(TAVOutputStream* ost, AVCodecContext* enc, const uint8_t* const* data, int count) {
  auto write = [&](uint8_t* const* planes, int n) {
    if (FF.av_audio_fifo_write(ost->fifo, reinterpret_cast<void**>(const_cast<uint8_t**>(planes)), n) < n)
      throw FFmpegException("av_fifo_realloc2() failed");
  };
  if (afilters.empty()) {
    if (data) write(const_cast<uint8_t* const*>(data), count);
    return;
  }
  // No graph means no samples ever entered the filters, so there is nothing to flush and no reason
  // to build one.
  if (!data && !ost->afilter_graph) return;
  if (!ost->afilter_graph) ConfigureAudioFilters(ost, enc);
  int ret = 0;
  if (data) {
    AVFrame* f = FF.av_frame_alloc();
    if (!f) throw FFmpegException("Out of memory in do_audio_out");
    f->nb_samples = count;
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    f->pts = ost->afilter_samples;
    ost->afilter_samples += count;
    ret = FF.av_channel_layout_copy(&f->ch_layout, &enc->ch_layout);
    if (ret >= 0) ret = FF.av_frame_get_buffer(f, 0);
    if (ret >= 0) {
      FF.av_samples_copy(f->extended_data, const_cast<uint8_t* const*>(data), 0, 0, count, enc->ch_layout.nb_channels,
                         enc->sample_fmt);
      // The source takes over the frame's buffer reference; the frame structure itself still has
      // to be freed below.
      ret = FF.av_buffersrc_add_frame_flags(ost->afilter_src, f, 0);
    }
    FF.av_frame_free(&f);
  } else {
    ret = FF.av_buffersrc_add_frame_flags(ost->afilter_src, nullptr, 0);
  }
  if (ret < 0) throw FFmpegException(ErrorText(afilters.c_str(), ret));
  AVFrame* out = FF.av_frame_alloc();
  if (!out) throw FFmpegException("Out of memory in do_audio_out");
  // Takes whatever the graph has ready, which may be nothing or several frames. EAGAIN (more input
  // wanted) and EOF (flushed) are the normal ways out; other errors are thrown.
  while ((ret = FF.av_buffersink_get_frame(ost->afilter_sink, out)) >= 0) {
    write(out->extended_data, out->nb_samples);
    ost->afilter_out += out->nb_samples;
    FF.av_frame_unref(out);
  }
  FF.av_frame_free(&out);
  if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) throw FFmpegException(ErrorText(afilters.c_str(), ret));
}

// Sends whole encoder frames while the FIFO has enough samples; a remainder waits for the next
// block unless `last` is set.
void TCustomFFmpeg::EncodeAudioFifo(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, bool last) {
  if (!ost->fifo) return;
  const int frame_size = enc->frame_size;
  const bool short_last = enc->codec && (enc->codec->capabilities & (AV_CODEC_CAP_SMALL_LAST_FRAME |
                                                                     AV_CODEC_CAP_VARIABLE_FRAME_SIZE));
  for (;;) {
    const int avail = FF.av_audio_fifo_size(ost->fifo);
    int n = 0, samples_in_frame = 0;
    if (frame_size <= 1) {
      // Sample-by-sample codecs take whatever there is.
      if (avail <= 0) break;
      n = samples_in_frame = avail;
    } else if (avail >= frame_size) {
      n = samples_in_frame = frame_size;
    } else if (last && avail > 0) {
      // The end of the stream: a short frame where the encoder takes one, else one filled up with silence.
      n = avail;
      // With 300 samples left and a frame size of 1024, an encoder that accepts short frames gets
      // 300; another gets 1024, of which 724 are silence.
      samples_in_frame = short_last ? avail : frame_size;
    } else {
      break;
    }
    AVFrame* f = encode_frame_;
    FF.av_frame_unref(f);
    f->nb_samples = samples_in_frame;
    f->format = enc->sample_fmt;
    f->sample_rate = enc->sample_rate;
    if (FF.av_channel_layout_copy(&f->ch_layout, &enc->ch_layout) < 0 || FF.av_frame_get_buffer(f, 0) < 0)
      throw FFmpegException("Out of memory in do_audio_out");
    // Reads the real samples only, n and not samples_in_frame; the difference is silenced next, as
    // a new frame buffer has undefined contents.
    if (FF.av_audio_fifo_read(ost->fifo, reinterpret_cast<void**>(f->extended_data), n) < n)
      throw FFmpegException("Audio encoding failed");
    if (samples_in_frame > n)
      FF.av_samples_set_silence(f->extended_data, n, samples_in_frame - n, enc->ch_layout.nb_channels, enc->sample_fmt);
    // Samples are numbered on from where the first one met the input clock, so the encoder's
    // time stamps never step back.
    if (ost->audio_pts == AV_NOPTS_VALUE) ost->audio_pts = ost->sync_opts;
    f->pts = ost->audio_pts;
    ost->audio_pts += samples_in_frame;
    if (TEncodeWorker* worker = EncodeWorkerFor(ost, enc)) {
      const bool taken = worker->Send(f, s, ost);
      FF.av_frame_unref(f);
      CollectEncoded(false);  // throws the encoder's failure
      // Checked after collecting, so that an error recorded by the worker is thrown with its code
      // before this general message.
      if (!taken) throw FFmpegException("Audio encoding failed");
    } else {
      const int ret = FF.avcodec_send_frame(enc, f);
      FF.av_frame_unref(f);
      if (ret < 0) throw FFmpegException("Audio encoding failed");
      // Empties the encoder after each frame, so it is ready to accept the next one.
      ReceiveEncoded(s, ost, enc, nullptr);
    }
    // Moves along with the FIFO so that their sum, which DoAudioOut compares with the clock, holds
    // steady: 94000 + 1500 waiting becomes 95024 + 476 after a frame of 1024. Added silence counts
    // as output too.
    ost->sync_opts += samples_in_frame;
  }
}

// Takes `pts` in the input stream's time base and rewrites the timing fields of the caller's
// subtitle. Encoding happens at once, without a worker.
void TCustomFFmpeg::DoSubtitleOut(AVFormatContext* s, TAVOutputStream* ost, TAVInputStream* ist, AVSubtitle* sub,
                                  int64_t pts) {
  if (pts == AV_NOPTS_VALUE) {
    if (exit_on_error) throw FFmpegException("Subtitle packets must have a pts");
    DefaultLogger()->Log(this, llError, "Subtitle packets must have a pts");
    return;
  }
  // Allocated at the first subtitle and reused for the following ones.
  if (!subtitle_out && !(subtitle_out = static_cast<uint8_t*>(FF.av_malloc(kSubtitleBufferSize))))
    throw FFmpegException("Subtitle encoding failed");
  AVCodecContext* enc = EncoderOf(ost);
  // A DVB subtitle needs one packet to show it and one to clear it.
  const bool dvb = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE;
  const int nb = dvb ? 2 : 1;
  for (int i = 0; i < nb; ++i) {
    sub->pts = FF.av_rescale_q(pts, ist->st->time_base, kMicroseconds);
    sub->pts += FF.av_rescale_q(sub->start_display_time, AVRational{1, 1000}, kMicroseconds);
    // The start offset has moved into the pts, so the end time turns into a duration: a pts of 10
    // s with display from 500 to 2500 ms becomes 10.5 s and 2000 ms.
    sub->end_display_time -= sub->start_display_time;
    sub->start_display_time = 0;
    const int size = FF.avcodec_encode_subtitle(enc, subtitle_out, kSubtitleBufferSize, sub);
    if (size < 0) throw FFmpegException("Subtitle encoding failed");
    AVPacket* pkt = encode_packet_;
    FF.av_packet_unref(pkt);
    if (FF.av_new_packet(pkt, size) < 0) throw FFmpegException("Subtitle encoding failed");
    // Copied out because the encode buffer is overwritten by the next subtitle.
    std::memcpy(pkt->data, subtitle_out, size);
    pkt->stream_index = ost->index;
    pkt->pts = FF.av_rescale_q(sub->pts, kMicroseconds, ost->st->time_base);
    if (dvb) {
      // For a DVB subtitle at 10 s shown from 0 to 3000 ms, the first packet is stamped 10 s and
      // the second 13 s. Other formats carry the length as the packet's duration.
      pkt->pts += FF.av_rescale_q(i == 0 ? sub->start_display_time : sub->end_display_time, AVRational{1, 1000},
                                  ost->st->time_base);
    } else {
      pkt->duration = FF.av_rescale_q(sub->end_display_time, AVRational{1, 1000}, ost->st->time_base);
    }
    pkt->dts = pkt->pts;
    MuxPacket(s, ost, pkt);
  }
}

}  // namespace qarv

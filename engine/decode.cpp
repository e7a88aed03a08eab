// Decoding: the decoders opened, one packet of an input stream decoded (or, with no packet, the
// decoder's remaining output), the stream's clock kept, the audio hook and volume applied, and
// every picture, block of samples or subtitle handed to the output streams it feeds.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/decoder_threads.h"
#include "engine/ffmpeg.h"
#include "engine/filter_worker.h"

namespace qarv {

// Goes through the input streams that need decoding and opens one decoder for each. The order
// inside the loop matters: the codec is settled first, then the thread count and the frame memory,
// because all three must be in place on the context before LockedCodecOpen. Only a decoder that
// opened is entered in DecoderList.
void TCustomFFmpeg::OpenDecoders() {
  for (size_t n = 0; n < ist_table.size(); ++n) {
    TAVInputStream* ist = ist_table[n].get();
    if (!ist->decoding_needed) continue;
    AVCodecContext* dec = ist->dec_ctx;
    const AVMediaType type = TypeOf(ist->st);
    // A codec chosen for this stream position wins; input_codecs may be shorter than ist_table,
    // hence the size check before indexing.
    const AVCodec* codec =
        n < input_codecs.size() && input_codecs[n] ? input_codecs[n] : FF.avcodec_find_decoder(dec->codec_id);
    if (!codec)
      SetupFailure(Format("Decoder (codec id %d) not found for input stream #%d.%d (%s)",
                          static_cast<int>(dec->codec_id), ist->file_index, ist->index, MediaTypeName(type)));
    // A thread count already set on the context is kept. Only video goes through the load
    // estimate; other types get one thread per core.
    if (dec->thread_count <= 0) dec->thread_count = type == AVMEDIA_TYPE_VIDEO ? DecoderThreads(n) : CpuCount();
    if (type == AVMEDIA_TYPE_VIDEO) {
      decoder_frame_memory.push_back(std::make_unique<TDecoderFrameMemory>());
      decoder_frame_memory.back()->Attach(dec, codec);
    }
    if (LockedCodecOpen(dec, codec, nullptr) < 0)
      SetupFailure(Format("Error while opening decoder for input stream #%d.%d (%s)", ist->file_index, ist->index,
                          MediaTypeName(type)));
    DecoderList.Add(ist, &input_codec_contexts[ist->file_index][ist->index]);
  }
}

// Gathers the stream's figures into a TDecodeLoad and lets ChooseDecoderThreads decide. A figure
// that cannot be found stays 0, which leaves the estimate empty, so the decoder is treated as
// costly. The outputs must be set up before this runs, since their encoders' time bases and sizes
// are read here.
int TCustomFFmpeg::DecoderThreads(size_t n) const {
  const TAVInputStream* ist = ist_table[n].get();
  const AVCodecContext* dec = ist->dec_ctx;
  TDecodeLoad load;
  load.codec = dec->codec_id;
  load.width = dec->width;
  load.height = dec->height;
  const AVRational rate = ist->st->avg_frame_rate.num > 0 && ist->st->avg_frame_rate.den > 0 ? ist->st->avg_frame_rate
                                                                                          : ist->st->r_frame_rate;
  if (rate.num > 0 && rate.den > 0) load.frame_rate = av_q2d(rate);
  load.bit_rate = ist->st->codecpar->bit_rate;
  if (load.bit_rate <= 0 && input_files[ist->file_index]) load.bit_rate = input_files[ist->file_index]->bit_rate;
  // Every picture encoder this stream feeds: the most pictures any of them keeps, and all of their
  // pictures' encoding.
  load.kept_share = 0;
  for (const TAVOutputStream* ost : ost_table) {
    if (ost->source_index != static_cast<int>(n) || ost->stream_copy || TypeOf(ost->st) != AVMEDIA_TYPE_VIDEO) continue;
    const AVCodecContext* enc = EncoderOf(ost);
    const AVRational tb = enc->time_base;
    // Share of the decoded pictures this encoder keeps: a time base of 1/25 fed from 50 pictures a
    // second gives 25 / (1 * 50) = 0.5. With a rate or time base missing, every picture counts as
    // kept.
    const double kept = tb.num > 0 && tb.den > 0 && load.frame_rate > 0 ? tb.den / (tb.num * load.frame_rate) : 1;
    load.kept_share = std::max(load.kept_share, kept);  // the estimate counts more than all as all
    load.output_pixels += static_cast<int64_t>(enc->width) * enc->height;
  }
  const int threads = ChooseDecoderThreads(load, CpuCount());
  if (verbose > 0)
    DefaultLogger()->Log(this, llVerbose, "Input stream #%d.%d: %d decoding thread%s", ist->file_index, ist->index, threads,
                         threads == 1 ? "" : "s");
  return threads;
}

namespace {

// Scales 8-bit to 64-bit samples by volume / 256, with the integer rounding and clipping that
// 16-bit samples always had; floating-point samples are clipped to full scale.
void ApplyVolume(AVFrame* frame, int volume) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const bool planar = FF.av_sample_fmt_is_planar(fmt);
  const int channels = frame->ch_layout.nb_channels;
  const int planes = planar ? channels : 1;
  // Values per plane: 1024 stereo samples are 2048 values in the one interleaved plane, or 1024 in
  // each of two planar ones.
  const int count = frame->nb_samples * (planar ? 1 : channels);
  for (int p = 0; p < planes; ++p) {
    uint8_t* data = frame->extended_data[p];
    // Reducing the format to its packed form lets the planar and interleaved variants share a
    // case; the plane loop has already dealt with the layout.
    switch (FF.av_get_packed_sample_fmt(fmt)) {
      // Unsigned samples rest at 128, so the offset is taken off before scaling and put back
      // after. At volume 128, 228 becomes (100 * 128 + 128) >> 8 = 50, then 178; at volume 512 it
      // would reach 328 and is clipped to 255.
      case AV_SAMPLE_FMT_U8:
        for (int i = 0; i < count; ++i)
          data[i] = static_cast<uint8_t>(std::clamp((((data[i] - 128) * volume + 128) >> 8) + 128, 0, 255));
        break;
      case AV_SAMPLE_FMT_S16: {
        auto* s = reinterpret_cast<int16_t*>(data);
        for (int i = 0; i < count; ++i) s[i] = static_cast<int16_t>(std::clamp((s[i] * volume + 128) >> 8, -32768, 32767));
        break;
      }
      // The product of a 32-bit sample and the volume does not fit 32 bits, so it is formed and
      // clipped in 64.
      case AV_SAMPLE_FMT_S32: {
        auto* s = reinterpret_cast<int32_t*>(data);
        for (int i = 0; i < count; ++i)
          s[i] = static_cast<int32_t>(std::clamp<int64_t>((static_cast<int64_t>(s[i]) * volume + 128) >> 8, INT32_MIN, INT32_MAX));
        break;
      }
      case AV_SAMPLE_FMT_S64: {
        auto* s = reinterpret_cast<int64_t*>(data);
        for (int i = 0; i < count; ++i) {
          // No wider integer is at hand, so this goes through floating point. The limits lie a
          // little below 2^63, about 9.223e18, so the cast back never sees a value outside the
          // type; it drops the fraction.
          long double v = static_cast<long double>(s[i]) * volume / 256;
          s[i] = v >= 9.2e18L ? INT64_MAX : v <= -9.2e18L ? INT64_MIN : static_cast<int64_t>(v);
        }
        break;
      }
      case AV_SAMPLE_FMT_FLT: {
        auto* s = reinterpret_cast<float*>(data);
        for (int i = 0; i < count; ++i) s[i] = std::clamp(s[i] * volume / 256.0f, -1.0f, 1.0f);
        break;
      }
      case AV_SAMPLE_FMT_DBL: {
        auto* s = reinterpret_cast<double*>(data);
        for (int i = 0; i < count; ++i) s[i] = std::clamp(s[i] * volume / 256.0, -1.0, 1.0);
        break;
      }
      default: break;
    }
  }
}

}  // namespace

// Entry point for one packet, or for the end of the stream when pkt is null. It keeps two times in
// microseconds: pts, the time of the current data, and next_pts, the time predicted for what
// follows. A packet's dts resets both, so errors in the prediction do not add up: dts 180000 in a
// 1/90000 time base gives 2000000. Returns 0, or DecodePacket's negative result.
int TCustomFFmpeg::OutputPacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt) {
  if (ist->next_pts == AV_NOPTS_VALUE) ist->next_pts = ist->pts;
  if (pkt && pkt->dts != AV_NOPTS_VALUE)
    ist->next_pts = ist->pts = FF.av_rescale_q(pkt->dts, ist->st->time_base, kMicroseconds);

  // A stream that is only copied has no decoder to drive its clock, so the clock is advanced here
  // from the packet.
  if (!ist->decoding_needed) {
    if (!pkt) return 0;
    ist->pts = ist->next_pts;
    AVCodecParameters* par = ist->st->codecpar;
    // The packet's own duration is preferred. Without one, audio uses its frame size, 1024 samples
    // at 48000 Hz being 21333 microseconds, and video one frame period, 40000 at 25 pictures a
    // second.
    if (pkt->duration > 0) {
      ist->next_pts += FF.av_rescale_q(pkt->duration, ist->st->time_base, kMicroseconds);
    } else if (par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0) {
      ist->next_pts += static_cast<int64_t>(AV_TIME_BASE) * par->frame_size / par->sample_rate;
    } else if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
      const AVRational rate = ist->dec_ctx->framerate;
      if (rate.num > 0 && rate.den > 0) ist->next_pts += FF.av_rescale(AV_TIME_BASE, rate.den, rate.num);
    }
    // A start_time of 0 means no start limit. The clock has moved on already, so packets dropped
    // here still count towards reaching the start.
    if (start_time == 0 || ist->pts >= start_time) CopyPacket(ist, ist_index, pkt);
    return 0;
  }

  // Stream copies of a decoded stream take the packet once, whatever the decoder makes of it.
  if (pkt && (start_time == 0 || ist->pts >= start_time)) CopyPacket(ist, ist_index, pkt);
  return DecodePacket(ist, ist_index, pkt);
}

// Decodes one packet and passes on everything the decoder gives for it; a null packet drains the
// decoder and then the filter graph. Returns 0 or -1 for a decoding failure; failures further down
// the line arrive as exceptions.
int TCustomFFmpeg::DecodePacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt) {
  AVCodecContext* dec = ist->dec_ctx;
  if (!dec) return -1;
  const AVMediaType type = TypeOf(ist->st);

  if (type == AVMEDIA_TYPE_SUBTITLE) {
    // A subtitle decoder has nothing delayed to give at the end.
    if (!pkt || pkt->size <= 0) return 0;
    // Subtitles take the time predicted by OutputPacket, while the overlay below uses the packet's
    // own pts and is skipped when there is none.
    ist->pts = ist->next_pts;
    AVSubtitle sub{};
    int got = 0;
    if (FF.avcodec_decode_subtitle2(dec, &sub, &got, const_cast<AVPacket*>(pkt)) < 0) return -1;
    if (!got) return 0;
    if (ist == overlay_ist && pkt->pts != AV_NOPTS_VALUE &&
        !subtitle_overlay.Add(sub, FF.av_rescale_q(pkt->pts, ist->st->time_base, kMicroseconds), dec->width,
                              dec->height)) {
      // This throw lies outside the try block below, so the subtitle has to be freed here.
      FF.avsubtitle_free(&sub);
      throw FFmpegException("Out of memory drawing subtitles");
    }
    try {
      if (start_time == 0 || ist->pts >= start_time) Distribute(ist, ist_index, nullptr, &sub, pkt->pts);
    } catch (...) {
      FF.avsubtitle_free(&sub);
      throw;
    }
    FF.avsubtitle_free(&sub);
    return 0;
  }
  if (type != AVMEDIA_TYPE_VIDEO && type != AVMEDIA_TYPE_AUDIO) return -1;
  // A packet without payload would tell the decoder that the stream has ended.
  if (pkt && pkt->size <= 0 && !pkt->side_data_elems) return 0;

  int frames = 0;
  // Takes pictures or sample blocks until the decoder wants more input or has ended, both of which
  // count as success. It runs up to twice per packet, and the frame count carries over between the
  // runs.
  auto receive = [&]() -> int {
    for (;;) {
      int ret = FF.avcodec_receive_frame(dec, decoded_frame_);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
      if (ret < 0) return ret;
      // Testing for exactly 2 reports a packet once, however many frames it holds. At verbose 1
      // the stream is reported once in all, above that for each such packet.
      if (pkt && ++frames == 2 && ((!ist->showed_multi_packet_warning && verbose > 0) || verbose > 1)) {
        DefaultLogger()->Log(this, llError, "Multiple frames in a packet from stream %d", pkt->stream_index);
        ist->showed_multi_packet_warning = 1;
      }
      // decoded_frame_ is reused for every frame, so its buffers are released on the normal path
      // and on the exception path alike.
      try {
        ProcessDecodedFrame(ist, ist_index, decoded_frame_);
      } catch (...) {
        FF.av_frame_unref(decoded_frame_);
        throw;
      }
      FF.av_frame_unref(decoded_frame_);
    }
  };

  int ret = FF.avcodec_send_packet(dec, pkt);
  if (ret == AVERROR(EAGAIN)) {
    // The decoder wants its output taken first.
    if ((ret = receive()) < 0) return -1;
    // The packet was refused the first time, not queued, so the same one is sent again now that
    // there is room.
    ret = FF.avcodec_send_packet(dec, pkt);
  }
  // End of file here means the decoder was already told to finish; what it still holds is fetched
  // all the same.
  if (ret < 0 && ret != AVERROR_EOF) return -1;
  if (receive() < 0) return -1;

  // At the end a filter graph gives the pictures it still holds.
  if (!pkt && type == AVMEDIA_TYPE_VIDEO && EnableFilter && ist->input_video_filter) {
    if (SendToFilters(ist, nullptr) < 0) return 0;
    DistributeFiltered(ist, ist_index, true);
  }
  return 0;
}

// Sets the stream's clock from a decoded frame, runs the audio hook and volume or the picture
// preprocessing, waits if the input is paced, and sends the frame to the encoders directly or
// through the filter graph. The frame stays the caller's, who releases it.
void TCustomFFmpeg::ProcessDecodedFrame(TAVInputStream* ist, int ist_index, AVFrame* frame) {
  AVCodecContext* dec = ist->dec_ctx;
  const AVRational tb = ist->st->time_base;
  // For audio this prediction is the frame's time. For video it is the fallback when the frame
  // carries no dts.
  ist->pts = ist->next_pts;

  if (TypeOf(ist->st) == AVMEDIA_TYPE_VIDEO) {
    ist->quality = static_cast<float>(frame->quality);
    const int64_t reordered =
        frame->pts != AV_NOPTS_VALUE ? FF.av_rescale_q(frame->pts, tb, kMicroseconds) : AV_NOPTS_VALUE;
    const int64_t dts =
        frame->pkt_dts != AV_NOPTS_VALUE ? FF.av_rescale_q(frame->pkt_dts, tb, kMicroseconds) : ist->pts;
    // CorrectPts settles on a time from the two candidates, and the prediction restarts there
    // before the picture's length is added.
    ist->next_pts = ist->pts = CorrectPts(ist->pts_ctx, reordered, dts);
    // One picture lasts a frame period, longer by half a period per repeated field.
    AVRational rate = dec->framerate;
    if (rate.num <= 0 || rate.den <= 0) rate = ist->st->avg_frame_rate;
    // At 25 pictures a second this adds 1000000 * 2 / 50 = 40000 microseconds, and 60000 when
    // repeat_pict is 1.
    if (rate.num > 0 && rate.den > 0)
      ist->next_pts += FF.av_rescale(static_cast<int64_t>(AV_TIME_BASE) * rate.den, 2 + frame->repeat_pict,
                                     2LL * rate.num);
    else if (frame->pkt_duration > 0)
      ist->next_pts += FF.av_rescale_q(frame->pkt_duration, tb, kMicroseconds);

    PreProcessVideoFrame(ist, frame);
  } else {
    const int rate = frame->sample_rate > 0 ? frame->sample_rate : dec->sample_rate;
    if (rate > 0) ist->next_pts += static_cast<int64_t>(frame->nb_samples) * AV_TIME_BASE / rate;

    // The hook runs before the volume is applied and before the start_time check, so it gets
    // unscaled samples, also from before the start.
    if (OnAudioHook) {
      // The hook gets interleaved samples, as decoders used to give them.
      const auto fmt = static_cast<AVSampleFormat>(frame->format);
      const AVSampleFormat packed = FF.av_get_packed_sample_fmt(fmt);
      const int channels = frame->ch_layout.nb_channels;
      const int size = FF.av_samples_get_buffer_size(nullptr, channels, frame->nb_samples, packed, 1);
      const uint8_t* data = frame->extended_data[0];
      if (size > 0 && FF.av_sample_fmt_is_planar(fmt)) {
        // The buffer only grows and is kept between frames. Its recorded size goes to 0 when the
        // allocation fails, so it never claims memory that is not there.
        if (samples_size < size) {
          FF.av_freep(&samples);
          samples = static_cast<uint8_t*>(FF.av_malloc(size));
          samples_size = samples ? size : 0;
          if (!samples) throw FFmpegException("Out of memory in do_audio_out");
        }
        // Value i of channel c lands at (i * channels + c) * bps: for 16-bit stereo, sample 3 of
        // channel 1 goes to byte 14.
        const int bps = FF.av_get_bytes_per_sample(fmt);
        for (int c = 0; c < channels; ++c)
          for (int i = 0; i < frame->nb_samples; ++i)
            std::memcpy(samples + (static_cast<size_t>(i) * channels + c) * bps,
                        frame->extended_data[c] + static_cast<size_t>(i) * bps, bps);
        data = samples;
      }
      if (size > 0) OnAudioHook(this, ist->pts, data, size, rate, channels, packed);
    }
    // 256 is unity gain. The samples are changed in place, so the frame must first own its
    // buffers: they may be shared with the decoder.
    if (audio_volume != 256) {
      if (FF.av_frame_make_writable(frame) < 0) throw FFmpegException("Out of memory in do_audio_out");
      ApplyVolume(frame, audio_volume);
    }
  }

  // Paces the input to real time: the stream's time is compared with the time elapsed since
  // ist->start, and the lead is slept off in whole milliseconds, 40500 microseconds giving 40.
  if (rate_emu) {
    const int64_t ahead = ist->pts - (Now() - ist->start);
    if (ahead > 1000) std::this_thread::sleep_for(std::chrono::milliseconds(ahead / 1000));
  }

  // Pictures before the start are not wanted: none goes into the filter graph, where it would
  // wait for a reader.
  if (start_time != 0 && ist->pts < start_time) return;
  const bool filtered = TypeOf(ist->st) == AVMEDIA_TYPE_VIDEO && EnableFilter && ist->input_video_filter;
  if (!filtered) {
    Distribute(ist, ist_index, frame, nullptr, 0);
    return;
  }
  // What comes out of the graph has the size and format the graph gives it; the decoded
  // picture tells whether the input changed them.
  bool changed = false;
  TAVOutputStream* filtered_for = nullptr;  // the last one, as when the graph was made
  // Every output stream's remembered size and format is brought up to date before the one message
  // below, so a change is logged once however many outputs there are.
  for (TAVOutputStream* ost : ost_table) {
    if (ost->source_index != ist_index || !ost->encoding_needed) continue;
    filtered_for = ost;
    if (ost->resample_width == frame->width && ost->resample_height == frame->height &&
        ost->resample_pix_fmt == frame->format)
      continue;
    changed = true;
    ost->resample_width = frame->width;
    ost->resample_height = frame->height;
    ost->resample_pix_fmt = frame->format;
  }
  if (changed) {
    const char* name = FF.av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame->format));
    DefaultLogger()->Log(this, llQuiet, "Input Stream #%d.%d frame size changed to %dx%d, %s", ist->file_index,
                         ist->index, frame->width, frame->height, name ? name : "none");
  }
  // The graph was made for pictures of one size and format. For others it is made anew, after
  // giving out what the old one still holds.
  const AVFilterLink* in = ist->input_video_filter->outputs[0];
  if (filtered_for && (in->w != frame->width || in->h != frame->height || in->format != frame->format)) {
    // Draining the old graph moves ist->pts to the times of the pictures it gives out, so the
    // current picture's time is saved and put back.
    const int64_t pts = ist->pts;
    if (SendToFilters(ist, nullptr) >= 0) DistributeFiltered(ist, ist_index, true);
    // The worker was started on the old filters, so it goes before ConfigureFilters makes new ones
    // and a new worker is started.
    ist->filter_worker.reset();
    ist->pts = pts;
    LastErrMsg.clear();
    if (ConfigureFilters(ist, filtered_for) != 0)
      throw FFmpegException(LastErrMsg.empty() ? std::string("Error opening filters!")
                                               : "Error opening filters: " + LastErrMsg);
    StartFilterWorker(ist);
  }
  // The graph is fed the stream's clock in microseconds, not the decoder's timestamps;
  // SendToFilters looks up subtitles by this same value.
  frame->pts = ist->pts;
  if (dec->sample_aspect_ratio.num > 0) frame->sample_aspect_ratio = dec->sample_aspect_ratio;
  int ret = SendToFilters(ist, frame);
  if (ret < 0) throw FFmpegException(ErrorText("av_buffersrc_add_frame_flags()", ret));
  DistributeFiltered(ist, ist_index, false);
}

// Feeds one picture to the graph, by way of the worker when there is one. A null frame marks the
// end of both inputs, picture and overlay. Returns a negative error code on failure.
int TCustomFFmpeg::SendToFilters(TAVInputStream* ist, AVFrame* frame) {
  // The subtitles shown at the picture's time go in first, so the overlay has them at once.
  AVFrame* overlay = nullptr;
  if (ist->overlay_filter && frame) {
    if (!(overlay = subtitle_overlay.At(frame->pts))) return AVERROR(ENOMEM);
    overlay->pts = frame->pts;
  }
  if (ist->filter_worker) return ist->filter_worker->Send(frame, overlay);
  if (ist->overlay_filter) {
    const int ret = FF.av_buffersrc_add_frame_flags(ist->overlay_filter, overlay, overlay ? AV_BUFFERSRC_FLAG_KEEP_REF : 0);
    if (ret < 0) return ret;
  }
  // KEEP_REF leaves the caller its own reference to the picture; without it the filter source
  // would take the frame over.
  return FF.av_buffersrc_add_frame_flags(ist->input_video_filter, frame, frame ? AV_BUFFERSRC_FLAG_KEEP_REF : 0);
}

// Takes finished pictures out of the graph and distributes them. With all set, it is called after
// the end was signalled and empties the graph; otherwise it takes what the graph has to give at
// this point.
void TCustomFFmpeg::DistributeFiltered(TAVInputStream* ist, int ist_index, bool all) {
  if (!ist->picref && !(ist->picref = FF.av_frame_alloc())) throw FFmpegException("av_mallocz fail");
  const AVRational time_base = FF.av_buffersink_get_time_base(ist->output_video_filter);
  // The graph's thread gives its pictures a few behind the decoder: the stream's time stays the
  // decoder's once they are out.
  const int64_t decoded_pts = ist->pts;
  for (;;) {
    if (ist->filter_worker) {
      // Positive means a picture, 0 none for now or no more, negative a failure in the graph.
      const int got = ist->filter_worker->Receive(ist->picref, all);
      if (got < 0) throw FFmpegException(ErrorText("The video filters failed", got));
      if (got == 0) break;
    } else if (FF.av_buffersink_get_frame(ist->output_video_filter, ist->picref) < 0) {
      break;
    }
    // Distribute hands ist to the output functions, so its time must be that of the filtered
    // picture while they run.
    ist->pts = FF.av_rescale_q(ist->picref->pts, time_base, kMicroseconds);
    try {
      if (start_time == 0 || ist->pts >= start_time) Distribute(ist, ist_index, ist->picref, nullptr, 0);
    } catch (...) {
      FF.av_frame_unref(ist->picref);
      throw;
    }
    FF.av_frame_unref(ist->picref);
  }
  if (ist->filter_worker) ist->pts = decoded_pts;
}

// Hands one decoded item to every encoded output fed by this input stream; copied outputs got
// their packet in OutputPacket. Audio and video use frame, subtitles use sub and sub_pts.
void TCustomFFmpeg::Distribute(TAVInputStream* ist, int ist_index, AVFrame* frame, AVSubtitle* sub, int64_t sub_pts) {
  for (TAVOutputStream* ost : ost_table) {
    if (ost->source_index != ist_index || !ost->encoding_needed) continue;
    AVFormatContext* os = output_files[ost->file_index];
    switch (TypeOf(ist->st)) {
      case AVMEDIA_TYPE_AUDIO: DoAudioOut(os, ost, ist, frame); break;
      case AVMEDIA_TYPE_VIDEO: {
        // Only a picture from the graph is held in picref. Its aspect ratio may have been changed
        // by the filters, so the encoder takes it over before encoding; an unset ratio leaves the
        // encoder's alone.
        if (EnableFilter && frame == ist->picref && frame->sample_aspect_ratio.num)
          EncoderOf(ost)->sample_aspect_ratio = frame->sample_aspect_ratio;
        // A size still 0 after DoVideoOut means there is nothing to record in the statistics.
        int frame_size = 0;
        DoVideoOut(os, ost, ist, frame, frame_size);
        if (!vstats_filename.empty() && frame_size) DoVideoStats(os, ost, frame_size);
        break;
      }
      case AVMEDIA_TYPE_SUBTITLE: DoSubtitleOut(os, ost, ist, sub, sub_pts); break;
      default: throw FFmpegException("invalid codec_type");
    }
  }
}

}  // namespace qarv

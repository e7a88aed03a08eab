// Inputs: opening one (forced format and decoders, program selection, probing, start position),
// copying the input's own stream parameters back into the option state so that an output made
// afterwards inherits them, the inputs' starting clocks, and closing them. The packets themselves
// are read by the main loop.
#include <algorithm>
#include <cmath>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "decoder/rotation.h"
#include "engine/ffmpeg.h"

namespace qarv {

// Resolves a codec name to its id. An empty name succeeds with AV_CODEC_ID_NONE, so true does not
// mean that a codec was found: callers test the id. On failure the id stays AV_CODEC_ID_NONE and
// LastErrMsg holds the reason.
bool TCustomFFmpeg::FindCodec(const std::string& name, AVMediaType type, bool encoder, int strict, AVCodecID& id) {
  id = AV_CODEC_ID_NONE;
  if (name.empty()) return true;
  const char* word = encoder ? "encoder" : "decoder";
  const AVCodec* codec =
      encoder ? FF.avcodec_find_encoder_by_name(name.c_str()) : FF.avcodec_find_decoder_by_name(name.c_str());
  if (!codec) {
    LastErrMsg = Format("Unknown %s '%s'", word, name.c_str());
    return false;
  }
  if (codec->type != type) {
    LastErrMsg = Format("Invalid %s type '%s'", word, name.c_str());
    return false;
  }
  // Lower values of `strict` allow more: an experimental codec passes at
  // FF_COMPLIANCE_EXPERIMENTAL or below and is refused at the normal level of 0.
  if ((codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) && strict > FF_COMPLIANCE_EXPERIMENTAL) {
    LastErrMsg = Format("%s '%s' is experimental and might produce bad results.\r\n"
                        "Add '-strict experimental' if you want to use it.",
                        word, codec->name);
    // The library's default codec for the same id is suggested, unless that one is experimental
    // too.
    const AVCodec* other = encoder ? FF.avcodec_find_encoder(codec->id) : FF.avcodec_find_decoder(codec->id);
    if (other && !(other->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
      LastErrMsg += "\r\n" + Format("Or use the non experimental %s '%s'.", word, other->name);
    return false;
  }
  id = codec->id;
  return true;
}

// Reports which stream kinds the open inputs hold, over all of them or just the first. With no
// input open all three flags come back false. Data, attachment and unknown streams are passed
// over; a type outside the listed ones throws.
void TCustomFFmpeg::CheckInputStreamTypes(bool first_only, bool& has_video, bool& has_audio, bool& has_subtitle) {
  has_video = has_audio = has_subtitle = false;
  const int files = first_only ? std::min(nb_input_files, 1) : nb_input_files;
  for (int j = 0; j < files; ++j) {
    AVFormatContext* ic = input_files[j];
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      switch (ic->streams[i]->codecpar->codec_type) {
        case AVMEDIA_TYPE_VIDEO: has_video = true; break;
        case AVMEDIA_TYPE_AUDIO: has_audio = true; break;
        case AVMEDIA_TYPE_SUBTITLE: has_subtitle = true; break;
        case AVMEDIA_TYPE_UNKNOWN:
        case AVMEDIA_TYPE_DATA:
        case AVMEDIA_TYPE_ATTACHMENT: break;
        default: throw FFmpegException("invalid codec_type of input file");
      }
    }
  }
}

namespace {

// The settings the old generation passed to a demuxer in its parameters block, as the options of
// the demuxers that still read them (raw video and audio, grabbing devices); others ignore them.
// The audio ones go only when given: several readers (GSM, G.726, raw PCM, ...) have defaults of
// their own, which the engine's output defaults must not override.
AVDictionary* DemuxerParameters(const TCustomFFmpeg& e) {
  // Stays null until the first av_dict_set allocates it, so the result may be null. The caller
  // owns it and frees it.
  AVDictionary* opts = nullptr;
  if (e.frame_rate.num > 0 && e.frame_rate.den > 0)
    FF.av_dict_set(&opts, "framerate", Format("%d/%d", e.frame_rate.num, e.frame_rate.den).c_str(), 0);
  if (e.audio_sample_rate_given && e.audio_sample_rate > 0)
    FF.av_dict_set(&opts, "sample_rate", std::to_string(e.audio_sample_rate).c_str(), 0);
  // The option takes a layout name, not a count, so the count is turned into the default layout
  // first: 2 channels become "stereo".
  if (e.audio_channels_given && e.audio_channels > 0) {
    AVChannelLayout layout{};
    FF.av_channel_layout_default(&layout, e.audio_channels);
    char text[64];
    if (FF.av_channel_layout_describe(&layout, text, sizeof text) > 0) FF.av_dict_set(&opts, "ch_layout", text, 0);
    FF.av_channel_layout_uninit(&layout);
  }
  if (e.frame_width > 0 && e.frame_height > 0)
    FF.av_dict_set(&opts, "video_size", Format("%dx%d", e.frame_width, e.frame_height).c_str(), 0);
  // Format 0 is a real one (yuv420p), so negative values mean "not set" here, unlike the sizes and
  // rates above.
  if (e.frame_pix_fmt >= 0) {
    if (const char* name = FF.av_get_pix_fmt_name(static_cast<AVPixelFormat>(e.frame_pix_fmt)))
      FF.av_dict_set(&opts, "pixel_format", name, 0);
  }
  if (e.video_channel != 0) FF.av_dict_set(&opts, "channel", std::to_string(e.video_channel).c_str(), 0);
  if (!e.video_standard.empty()) FF.av_dict_set(&opts, "standard", e.video_standard.c_str(), 0);
  return opts;
}

}  // namespace

// Opens one input and appends it to input_files. Most failures return false with the reason in
// LastErrMsg; an unknown forced format, a failed allocation or an invalid stream type throws. The
// file is entered in the table and counted at the very end, so a failed call leaves nb_input_files
// as it was. Several options (format, program, start position, codec names) hold for one input and
// are reset on the way.
bool TCustomFFmpeg::OpenInputFile(const std::string& file_name) {
  if (!LibrariesLoaded()) {
    LastErrMsg = "The media libraries are not loaded.";
    return false;
  }
  if (nb_input_files >= MaxFiles) {
    LastErrMsg = Format("max input files %d reached", MaxFiles);
    return false;
  }
  // The end of a conversion frees the option templates; an engine is not reset for another.
  if (!Options.avformat_opts || !Options.avcodec_opts[AVMEDIA_TYPE_VIDEO] ||
      !Options.avcodec_opts[AVMEDIA_TYPE_AUDIO] || !Options.avcodec_opts[AVMEDIA_TYPE_SUBTITLE]) {
    LastErrMsg = "The option state was released when the conversion ended.";
    return false;
  }

  // Null lets the library detect the format from the data. A forced format is cleared once found,
  // so it applies to this input alone.
  const AVInputFormat* file_iformat = nullptr;
  if (!last_asked_format.empty()) {
    file_iformat = FF.av_find_input_format(last_asked_format.c_str());
    if (!file_iformat) throw FFmpegException(Format("Unknown input format: \"%s\"", last_asked_format.c_str()));
    last_asked_format.clear();
  }

  AVFormatContext* ic = FF.avformat_alloc_context();
  if (!ic) throw FFmpegException("avformat_alloc_context failed");

  // Drops the options meant for this input when it fails, so that the next one does not inherit
  // them. The successful path resets the same fields at its end.
  auto cleanup = [this] {
    video_codec_name.clear();
    audio_codec_name.clear();
    subtitle_codec_name.clear();
    video_channel = 0;
  };

  SetContextOptions(ic, Options.avformat_opts, AV_OPT_FLAG_DECODING_PARAM, nullptr);

  // Each row ties a decoder name to the two fields of the context that force it. The rows point
  // into `ic`, so they serve only until the context is opened or freed.
  struct {
    const std::string& name;
    AVMediaType type;
    AVCodecID* id;
    const AVCodec** codec;
  } forced[] = {{video_codec_name, AVMEDIA_TYPE_VIDEO, &ic->video_codec_id, &ic->video_codec},
                {audio_codec_name, AVMEDIA_TYPE_AUDIO, &ic->audio_codec_id, &ic->audio_codec},
                {subtitle_codec_name, AVMEDIA_TYPE_SUBTITLE, &ic->subtitle_codec_id, &ic->subtitle_codec}};
  for (auto& f : forced) {
    AVCodecID id = AV_CODEC_ID_NONE;
    if (!FindCodec(f.name, f.type, false, Options.avcodec_opts[f.type]->strict_std_compliance, id)) {
      // The context has not been opened yet, so it is freed rather than closed.
      FF.avformat_free_context(ic);
      cleanup();
      return false;
    }
    *f.id = id;
    if (id != AV_CODEC_ID_NONE) *f.codec = FF.avcodec_find_decoder_by_name(f.name.c_str());
  }
  // Asks the demuxer not to block when a packet is read and none is ready.
  ic->flags |= AVFMT_FLAG_NONBLOCK;

  const std::string url = FileNameToURL(file_name);
  AVIOContext* pb = nullptr;
  int err = 0;
  // The I/O context has to be in place before the open call, which then reads through it instead
  // of opening the URL itself. AVFMT_FLAG_CUSTOM_IO leaves its closing to the engine, which is why
  // a failed open closes `pb` separately.
  if (NeedsCustomIO(url)) {
    err = OpenMediaIO(&pb, url, AVIO_FLAG_READ);
    if (err >= 0) {
      ic->pb = pb;
      ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
  }
  if (err >= 0) {
    // The open call replaces the dictionary with the entries that the demuxer did not take, so
    // what is left is freed whether or not it succeeded.
    AVDictionary* params = DemuxerParameters(*this);
    err = FF.avformat_open_input(&ic, url.c_str(), file_iformat, &params);  // frees ic on failure
    FF.av_dict_free(&params);
    if (err < 0) CloseMediaIO(&pb);
  } else {
    FF.avformat_free_context(ic);
  }
  if (err < 0) {
    LastErrMsg = ErrorText(file_name, err);
    cleanup();
    return false;
  }

  // 0 means no program was asked for. All streams are switched off first, then those of the wanted
  // program on again. Other programs get just their own discard flag set, so a stream they share
  // with the wanted one stays on.
  if (opt_programid != 0) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) ic->streams[i]->discard = AVDISCARD_ALL;
    bool found = false;
    for (unsigned i = 0; i < ic->nb_programs; ++i) {
      AVProgram* p = ic->programs[i];
      if (p->id == opt_programid) {
        found = true;
        for (unsigned j = 0; j < p->nb_stream_indexes; ++j) ic->streams[p->stream_index[j]]->discard = AVDISCARD_DEFAULT;
      } else {
        p->discard = AVDISCARD_ALL;
      }
    }
    if (!found) {
      LastErrMsg = "Specified program id not found";
      CloseMediaInput(&ic);
      cleanup();
      return false;
    }
    opt_programid = 0;
  }

  int ret;
  {
    // The block keeps the codec lock for the probing alone; the error handling below runs without
    // it.
    std::lock_guard lock(CodecLock());
    ret = FindStreamInfo(ic);
  }
  if (ret < 0 && verbose >= 0) {
    LastErrMsg = Format("%s: could not find codec parameters", file_name.c_str());
    DefaultLogger()->Log(this, llVerbose, LastErrMsg);
    CloseMediaInput(&ic);
    cleanup();
    return false;
  }
  if (const std::string why = ImpossibleStreamParameter(ic); !why.empty()) {
    LastErrMsg = file_name + ": " + why;
    DefaultLogger()->Log(this, llVerbose, LastErrMsg);
    CloseMediaInput(&ic);
    cleanup();
    return false;
  }

  // The start position counts from the beginning of the file, whose own clock may not start at 0.
  // Asking for 10 s in a file that starts at 1.4 s gives 11400000 in microseconds.
  int64_t timestamp = start_time;
  if (ic->start_time != AV_NOPTS_VALUE) timestamp += ic->start_time;
  if (start_time != 0) {
    // Stream -1 makes the library read the timestamp in AV_TIME_BASE units, and the backward flag
    // prefers a key frame at or before it. A failed seek is logged at most, and the input is still
    // used.
    if (FF.av_seek_frame(ic, -1, timestamp, AVSEEK_FLAG_BACKWARD) < 0 && verbose > 0)
      DefaultLogger()->Log(this, llVerbose, "%s: could not seek to position %0.3f", file_name.c_str(),
                           static_cast<double>(timestamp) / AV_TIME_BASE);
    start_time = 0;
  }

  // One context per stream, made from its parameters: the old library kept one in the stream,
  // and the set-up later decodes with it.
  std::vector<AVCodecContext*>& contexts = input_codec_contexts[nb_input_files];
  // The count that was asked for, or one per core. Audio and other streams take it directly; it
  // also feeds the scaler's thread count below.
  const int threads = thread_count > 0 ? thread_count : CpuCount();
  // input_codecs runs on over all inputs, unlike the contexts kept per file, so the old length is
  // needed to take back this file's entries.
  const size_t codecsBefore = input_codecs.size();
  try {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      AVStream* st = ic->streams[i];
      AVCodecParameters* par = st->codecpar;
      if (par->codec_type < AVMEDIA_TYPE_UNKNOWN || par->codec_type >= AVMEDIA_TYPE_NB)
        throw FFmpegException("invalid codec_type");
      // Stays null when no decoder was named for this type. FindCodec has already checked the
      // names, so the lookups here repeat ones that succeeded.
      const AVCodec* named = nullptr;
      switch (par->codec_type) {
        case AVMEDIA_TYPE_VIDEO: named = video_codec_name.empty() ? nullptr : FF.avcodec_find_decoder_by_name(video_codec_name.c_str()); break;
        case AVMEDIA_TYPE_AUDIO: named = audio_codec_name.empty() ? nullptr : FF.avcodec_find_decoder_by_name(audio_codec_name.c_str()); break;
        case AVMEDIA_TYPE_SUBTITLE: named = subtitle_codec_name.empty() ? nullptr : FF.avcodec_find_decoder_by_name(subtitle_codec_name.c_str()); break;
        default: break;
      }
      AVCodecContext* dec = FF.avcodec_alloc_context3(named);
      if (!dec || FF.avcodec_parameters_to_context(dec, par) < 0) {
        if (dec) FF.avcodec_free_context(&dec);
        throw FFmpegException("avcodec_alloc_context failed");
      }
      // From here the catch block frees the context through the vector; before this point a
      // failure has to free it by hand.
      contexts.push_back(dec);
      // A video decoder left to choose gets its threads once the outputs are known (0 until then).
      dec->thread_count = par->codec_type == AVMEDIA_TYPE_VIDEO && thread_count <= 0 ? 0 : threads;
      // Packets reach the decoder with timestamps in the stream's time base, which it cannot know
      // from the codec parameters.
      dec->pkt_timebase = st->time_base;
      dec->framerate = st->avg_frame_rate.num && st->avg_frame_rate.den ? st->avg_frame_rate : st->r_frame_rate;
      // Pushed even when null, to keep one entry per stream.
      input_codecs.push_back(named);

      if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
        SetContextOptions(dec, Options.avcodec_opts[AVMEDIA_TYPE_VIDEO],
                          AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_DECODING_PARAM, named);
        // From here the stream's parameters overwrite the option state. With several video streams
        // the last one wins, and a stream that is discarded further down still counts.
        frame_height = dec->height;
        frame_width = dec->width;
        // The container's sample aspect ratio goes before the decoder's. Multiplied by width over
        // height it gives the display ratio: 720x576 with 64:45 samples is 1.25 * 1.422 = 1.778,
        // or 16:9. Without a sample ratio the pixels count as square, and with no picture size
        // either 4:3 is assumed.
        AVRational sar = st->sample_aspect_ratio.num ? st->sample_aspect_ratio : dec->sample_aspect_ratio;
        frame_aspect_ratio = sar.num && sar.den ? static_cast<float>(av_q2d(sar)) : 0.0f;
        if (dec->width != 0 && dec->height != 0) {
          if (frame_aspect_ratio != 0) frame_aspect_ratio *= static_cast<float>(dec->width) / dec->height;
          else frame_aspect_ratio = static_cast<float>(dec->width) / dec->height;
        } else if (frame_aspect_ratio == 0) {
          frame_aspect_ratio = 4.0f / 3.0f;
        }
        // An unknown format becomes format 0 (yuv420p), so frame_pix_fmt does not end up negative.
        if (dec->pix_fmt == AV_PIX_FMT_NONE) dec->pix_fmt = static_cast<AVPixelFormat>(0);
        frame_pix_fmt = dec->pix_fmt;
        AVRational rate = st->r_frame_rate;
        // Each lowres step halves both sides: 1920x1080 at 1 becomes 960x540. The aspect ratio
        // computed above is not affected.
        if (dec->lowres > 0) {
          frame_height >>= dec->lowres;
          frame_width >>= dec->lowres;
        }
        AVRational codecRate = dec->framerate;
        // A difference is only logged. The outputs inherit the container's rate either way; the
        // tests on `den` keep av_q2d from dividing by zero.
        if ((codecRate.num != rate.num || codecRate.den != rate.den) && codecRate.den && rate.den && verbose >= 0)
          DefaultLogger()->Log(this, llInfo,
                               "Seems stream %d codec frame rate differs from container frame rate: "
                               "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                               static_cast<int>(i), av_q2d(codecRate), codecRate.num, codecRate.den, av_q2d(rate),
                               rate.num, rate.den);
        frame_rate = rate;
        // Turned upright, the picture is as high as it was wide: so is the output by default.
        if (const int turn = autorotate ? ReadDisplayRotation(st).Turn : 0; turn == 90 || turn == 270) {
          std::swap(frame_width, frame_height);
          // 16:9 (1.778) becomes 9:16 (0.5625). A half turn changes neither the sides nor the
          // ratio, so it is not handled here.
          if (frame_aspect_ratio != 0) frame_aspect_ratio = 1.0f / frame_aspect_ratio;
        }
        if (video_disable) st->discard = AVDISCARD_ALL;
        else if (video_discard) st->discard = static_cast<AVDiscard>(video_discard);
      } else if (par->codec_type == AVMEDIA_TYPE_AUDIO) {
        SetContextOptions(dec, Options.avcodec_opts[AVMEDIA_TYPE_AUDIO],
                          AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_DECODING_PARAM, named);
        // Only a layout in native order has a channel mask. Others are recorded as 0, while the
        // channel count below is still kept.
        channel_layout = dec->ch_layout.order == AV_CHANNEL_ORDER_NATIVE ? static_cast<int64_t>(dec->ch_layout.u.mask) : 0;
        audio_channels = dec->ch_layout.nb_channels;
        audio_sample_rate = dec->sample_rate;
        audio_sample_fmt = dec->sample_fmt;
        if (audio_disable) st->discard = AVDISCARD_ALL;
        if (dec->lowres > 0) audio_sample_rate >>= dec->lowres;
        // The copied values now count as given, so DemuxerParameters passes them on for an input
        // opened later.
        audio_sample_rate_given = audio_channels_given = true;
      } else if (par->codec_type == AVMEDIA_TYPE_SUBTITLE) {
        if (subtitle_disable) st->discard = AVDISCARD_ALL;
      }
    }
  } catch (...) {
    // Takes back all that this file added: its contexts, its entries in input_codecs and the open
    // input itself. The slot is empty again when the exception goes on to the caller.
    for (AVCodecContext*& ctx : contexts) FF.avcodec_free_context(&ctx);
    contexts.clear();
    input_codecs.resize(codecsBefore);
    CloseMediaInput(&ic);
    cleanup();
    throw;
  }

  // The longest input sets the total; inputs without a known duration do not count.
  if (ic->duration != AV_NOPTS_VALUE && ic->duration > TotalOutputDuration) TotalOutputDuration = ic->duration;

  input_files[nb_input_files] = ic;
  // Unless timestamps are copied, the position where reading starts is moved to 0: with 11400000
  // from the example above and no extra offset, the file's timestamps are shifted by -11400000.
  input_files_ts_offset[nb_input_files] = copy_ts ? input_ts_offset : input_ts_offset - timestamp;
  if (verbose >= 0) FF.av_dump_format(ic, nb_input_files, url.c_str(), 0);
  nb_input_files += 1;
  // As many threads scale the pictures for the encoders; the next file has its own thread option.
  scaler_threads_ = std::max(scaler_threads_, threads);
  // One thread, not 0, which would leave the choice open for the next input as well.
  thread_count = 1;
  video_channel = 0;
  video_codec_name.clear();
  audio_codec_name.clear();
  subtitle_codec_name.clear();
  return true;
}

// Sets each input stream's clock to its state before the first packet. The clock starts below zero
// by the decoder's reordering delay: 2 delayed pictures at 25 per second give -80000 microseconds.
// Without a known average rate it starts at 0.
void TCustomFFmpeg::InitInputTimeStamps() {
  for (auto& ist : ist_table) {
    const AVRational rate = ist->st->avg_frame_rate;
    ist->pts = 0;
    if (rate.num != 0 && rate.den != 0)
      ist->pts = -std::llround(static_cast<double>(static_cast<int64_t>(ist->dec_ctx->has_b_frames) * AV_TIME_BASE) /
                               av_q2d(rate));
    ist->next_pts = AV_NOPTS_VALUE;
    ist->pts_ctx.Reset();
    ist->is_start = 1;
  }
}

// Walks all slots, not just the first nb_input_files, and frees the decoders of a file before
// closing the file itself.
void TCustomFFmpeg::ReleaseInputFiles() {
  for (int i = 0; i < MaxFiles; ++i) {
    for (AVCodecContext*& ctx : input_codec_contexts[i]) {
      // The decoder list gets the slot's address and may clear it. A context still there
      // afterwards is freed here.
      DecoderList.CloseSlot(&ctx);
      if (ctx) LockedCodecFree(&ctx);
    }
    input_codec_contexts[i].clear();
    if (input_files[i]) CloseMediaInput(&input_files[i]);
    input_files_ts_scale[i].clear();
  }
  decoder_frame_memory.clear();  // the decoders that used it are gone
  nb_input_files = 0;
}

}  // namespace qarv

// Creating an output: its container, its streams as the inputs and options call for, the file
// itself, and join mode, in which several inputs are written one after another into one output.
// Each stream gets an encoder context set from the option state (or marks a stream copy), after
// which the per-stream settings are reset so that they do not leak into the next stream of its
// kind.
#include <bit>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "engine/conversions.h"
#include "engine/ffmpeg.h"
#include "engine/grow_array.h"

namespace qarv {

namespace fs = std::filesystem;

namespace {

// The old streaming-server feed: an "ffm" output on an http URL, whose streams came from the
// server. Neither the muxer nor the protocol behaviour it needed exist any more.
bool IsServerFeed(const std::string& url, const std::string& asked_format) {
  // An asked format decides before the name does: an http URL ending in .ffm that was asked for as
  // avi is no feed, and one with another ending asked for as ffm is.
  if (url.rfind("http:", 0) != 0) return false;
  if (!asked_format.empty()) return asked_format == "ffm";
  return url.size() >= 4 && LowerCase(url.substr(url.size() - 4)) == ".ffm";
}

// The class test has to come before the lookup, because av_opt_find reads a class pointer at the
// start of the private data, and a muxer without a private class has none there. A muxer that
// lacks the option is left alone, so callers need not know which muxer they have.
void SetMuxerOption(AVFormatContext* oc, const char* name, int64_t value) {
  if (oc->priv_data && oc->oformat->priv_class && FF.av_opt_find(oc->priv_data, name, nullptr, 0, 0))
    FF.av_opt_set_int(oc->priv_data, name, value, 0);
}

}  // namespace

// Returns the number of output slots in use after the call, or -1 with the reason in LastErrMsg; a
// failed allocation of the container throws instead. Streams are made before the file is opened,
// so a refused codec or a missing encoder does not touch the disk.
int TCustomFFmpeg::OpenOutputFile(const std::string& file_name, bool join) {
  // JoinMode is set at the end of a successful joining open, so a later call stops here before it
  // changes anything.
  if (JoinMode) {
    LastErrMsg = "Cannot join more than one output file.";
    return -1;
  }
  if (!LibrariesLoaded()) {
    LastErrMsg = "The media libraries are not loaded.";
    return -1;
  }
  // A joined output takes one slot per input.
  const bool joining = join && nb_input_files > 1;
  // The slots are checked before anything is allocated, because JoinInputs takes the further ones
  // without a test of its own. With one output present, joining three inputs needs room for four.
  if (nb_output_files + (joining ? nb_input_files : 1) > MaxFiles) {
    LastErrMsg = Format("max output files %d reached", MaxFiles);
    return -1;
  }
  EnableFilter = !vfilters.empty();

  const std::string url = FileNameToURL(file_name);
  if (IsServerFeed(url, last_asked_format)) {
    LastErrMsg = Format("%s: streaming server feeds are not supported", file_name.c_str());
    return -1;
  }
  const AVOutputFormat* file_oformat;
  if (!last_asked_format.empty()) {
    file_oformat = FF.av_guess_format(last_asked_format.c_str(), nullptr, nullptr);
    if (!file_oformat) {
      LastErrMsg = Format("Requested output format '%s' is not a suitable output format", last_asked_format.c_str());
      return -1;
    }
    // A resolved format name is used up, so the next output is guessed from its own file name
    // unless a format is asked for again.
    last_asked_format.clear();
  } else {
    file_oformat = FF.av_guess_format(nullptr, url.c_str(), nullptr);
    if (!file_oformat) {
      LastErrMsg = Format("Unable to find a suitable output format for '%s'", file_name.c_str());
      return -1;
    }
  }

  AVFormatContext* oc = nullptr;
  if (FF.avformat_alloc_output_context2(&oc, file_oformat, nullptr, url.c_str()) < 0 || !oc)
    throw FFmpegException("avformat_alloc_context failed");

  // The slot is fixed before nb_output_files goes up. The stream makers file their records under
  // it, and the failure path needs the same number whether or not the output has been counted yet.
  const int slot = nb_output_files;
  const size_t codecsBefore = output_codecs.size();
  // These two flags tell the failure path how far the open has come, so that it takes back only
  // what has been done.
  bool counted = false, createdFile = false;
  // Undoes a partial open and returns -1, so that a caller can return its result directly. The
  // file is closed before it is removed, and it is removed only if this call created it: a file
  // that was there before stays, though opening may have emptied it.
  auto fail = [&](const std::string& message) {
    LastErrMsg = message;
    if (oc->pb && !(file_oformat->flags & AVFMT_NOFILE)) CloseMediaIO(&oc->pb);
    if (createdFile) {
      std::error_code ec;
      fs::remove(URLToFileName(url), ec);
    }
    // The stream records point at streams inside the context, so they go before the context does.
    output_streams_for_file[slot].clear();
    FF.avformat_free_context(oc);
    if (counted) {
      output_files[slot] = nullptr;
      nb_output_files -= 1;
    }
    // Output codecs are matched to output streams by position.
    output_codecs.resize(codecsBefore);
    return -1;
  };

  // A kind of stream is wanted if it is to be copied, if the container has a usual codec for it,
  // or if a codec was named. The inputs then narrow this to what they contain, and the disable
  // options have the last word. Without inputs there is nothing to narrow by.
  bool use_video = video_stream_copy || file_oformat->video_codec != AV_CODEC_ID_NONE || !video_codec_name.empty();
  bool use_audio = audio_stream_copy || file_oformat->audio_codec != AV_CODEC_ID_NONE || !audio_codec_name.empty();
  bool use_subtitle =
      subtitle_stream_copy || file_oformat->subtitle_codec != AV_CODEC_ID_NONE || !subtitle_codec_name.empty();
  if (nb_input_files > 0) {
    bool has_video = false, has_audio = false, has_subtitle = false;
    try {
      CheckInputStreamTypes(join, has_video, has_audio, has_subtitle);
    } catch (const std::exception& e) {
      return fail(Format("check_audio_video_sub_inputs fail: %s", e.what()));
    }
    use_video = use_video && has_video;
    use_audio = use_audio && has_audio;
    use_subtitle = use_subtitle && has_subtitle;
  }
  if (audio_disable) use_audio = false;
  if (video_disable) use_video = false;
  if (subtitle_disable) use_subtitle = false;

  // The order of this table is the order of the streams in the file. With all three kinds in use,
  // video gets index 0, audio 1 and subtitles 2, and stream ids and output codecs are matched by
  // those positions.
  const struct {
    bool use;
    void (TCustomFFmpeg::*make)(AVFormatContext*, int);
    const char* failure;
  } streams[] = {{use_video, &TCustomFFmpeg::NewVideoStream, "new_video_stream fail: %s"},
                 {use_audio, &TCustomFFmpeg::NewAudioStream, "new_audio_stream fail: %s"},
                 {use_subtitle, &TCustomFFmpeg::NewSubtitleStream, "new_subtitle_stream fail: %s"}};
  for (const auto& s : streams) {
    if (!s.use) continue;
    try {
      (this->*s.make)(oc, slot);
    } catch (const std::exception& e) {
      return fail(Format(s.failure, e.what()));
    }
  }

  // Metadata belongs to one output: it is copied into the container and then freed, so the next
  // output starts with none.
  FF.av_dict_copy(&oc->metadata, metadata, 0);
  FF.av_dict_free(&metadata);
  // The recording time stamp that muxers write as the file's creation time.
  if (recording_timestamp != 0) {
    // The value counts seconds since 1970, and 0 means none was given. Formatting is skipped if
    // the time cannot be broken down into a date, and a creation_time that came with the metadata
    // is kept.
    std::time_t t = static_cast<std::time_t>(recording_timestamp);
    std::tm utc{};
    char text[40];
    if (gmtime_r(&t, &utc) && std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000000Z", &utc))
      FF.av_dict_set(&oc->metadata, "creation_time", text, AV_DICT_DONT_OVERWRITE);
  }

  // The output is registered before the file is opened, so from here on a failure must take back
  // the count as well; the counted flag sees to that.
  output_files[slot] = oc;
  nb_output_files += 1;
  counted = true;

  // Such muxers write a numbered series of files and need a number pattern in the name:
  // img%03d.png passes, img.png is refused.
  if ((file_oformat->flags & AVFMT_NEEDNUMBER) && !FF.av_filename_number_test(url.c_str()))
    return fail(ErrorText(file_name, AVERROR(EDOM)));

  if (!(file_oformat->flags & AVFMT_NOFILE)) {
    std::error_code ec;
    // This has to be asked before the open, since opening for writing creates the file and the
    // answer would then be yes in both cases.
    const bool existed = fs::exists(URLToFileName(url), ec);
    int err = OpenMediaIO(&oc->pb, url, AVIO_FLAG_WRITE);
    if (err < 0) {
      // Cleared so that the failure path does not try to close a file that was never opened.
      oc->pb = nullptr;
      return fail(ErrorText(file_name, err));
    }
    createdFile = !existed;
  }

  // The delay is held in seconds and the container wants microseconds: 0.7 becomes 700000.
  oc->max_delay = static_cast<int>(mux_max_delay * AV_TIME_BASE);
  // Preloading and looping are settings of the muxers that have them.
  SetMuxerOption(oc, "preload", static_cast<int64_t>(mux_preload * AV_TIME_BASE));
  SetMuxerOption(oc, "loop", loop_output);
  oc->flags |= AVFMT_FLAG_NONBLOCK;
  SetContextOptions(oc, Options.avformat_opts, AV_OPT_FLAG_ENCODING_PARAM, nullptr);

  // Setting the count to 0 is enough to retire the stream ids, because NewLibraryStream looks only
  // at entries below it.
  nb_streamid_map = 0;
  // NewVideoStream clears this too, but an output without a video stream never gets there, and the
  // key frames would pass to the next output.
  forced_key_frames.clear();

  if (joining) {
    JoinMode = true;
    JoinInputs();
  }
  return nb_output_files;
}

// Expects that OpenOutputFile has just registered the output as the last slot. With three inputs
// and that output in slot 0, slots 1 and 2 are added and the count ends at 3.
void TCustomFFmpeg::JoinInputs() {
  int64_t total = 0;
  for (int i = 0; i < nb_input_files; ++i)
    if (input_files[i]->duration != AV_NOPTS_VALUE) total += input_files[i]->duration;
  // Inputs of unknown length add nothing, and -1 stands for no known length at all. Two inputs of
  // 10 and 5 seconds give 15000000. This replaces a total that SetRecordingTime may have stored.
  TotalOutputDuration = total != 0 ? total : -1;

  // The further slots share the first one's context; their records are empty, the streams and
  // encoder contexts being those of the first block.
  AVFormatContext* oc = output_files[nb_output_files - 1];
  // Starts at 1 because the first input uses the slot that is already there. The same context
  // pointer ends up in several slots, so code that walks the slots to free contexts must free it
  // once.
  for (int i = 1; i < nb_input_files; ++i) {
    const int slot = nb_output_files;
    output_files[slot] = oc;
    auto& block = output_streams_for_file[slot];
    block.clear();
    for (unsigned s = 0; s < oc->nb_streams; ++s) {
      try {
        block.push_back(std::make_unique<TAVOutputStream>());
      } catch (const std::bad_alloc&) {
        throw Exception("Could not alloc output stream");
      }
      block.back()->file_index = slot;
      block.back()->index = static_cast<int>(s);
    }
    nb_output_files += 1;
  }
}

// Must follow directly on the creation of the library stream, because it takes the last stream of
// the context to be the new one. The block is grown to the stream count, so a record's position
// equals its stream index. The block owns the record, and the returned pointer stays valid while
// the block grows, since only the owning pointers move.
TAVOutputStream* TCustomFFmpeg::NewOutputStream(AVFormatContext* oc, int file_idx) {
  auto& block = output_streams_for_file[file_idx];
  GrowArray(block, oc->nb_streams);
  std::unique_ptr<TAVOutputStream> ost;
  try {
    ost = std::make_unique<TAVOutputStream>();
  } catch (const std::bad_alloc&) {
    throw Exception("Could not alloc output stream");
  }
  ost->file_index = file_idx;
  ost->index = static_cast<int>(oc->nb_streams) - 1;
  ost->st = oc->streams[ost->index];
  // Kept apart because ost is empty after the move.
  const int index = ost->index;
  block[index] = std::move(ost);
  return block[index].get();
}

// The new stream takes the option state as it stands now, not as it was when the file was opened.
// Errors of the stream makers pass to the caller as exceptions.
void TCustomFFmpeg::AddStreamToLastOutput(const std::string& opt) {
  if (nb_output_files <= 0) throw FFmpegException("At least one output file must be specified");
  // The blocks of a joined output mirror one another stream by stream; a stream added to the
  // last block alone would break that.
  if (JoinMode) throw FFmpegException("Streams cannot be added to a joined output");
  const int slot = nb_output_files - 1;
  AVFormatContext* oc = output_files[slot];
  if (opt == "newvideo") NewVideoStream(oc, slot);
  else if (opt == "newaudio") NewAudioStream(oc, slot);
  else if (opt == "newsubtitle") NewSubtitleStream(oc, slot);
  else Assert(false, "AddStreamToLastOutput takes newvideo, newaudio or newsubtitle");
}

// Turns the shape of the whole picture into the shape of one pixel. A 16:9 picture of 720x576
// gives 1.7778 * 576 / 720 = 1.4222, or 64/45. Without a size the picture is taken as 4:3, so a
// ratio of 4:3 then gives square pixels. A ratio of 0 stays 0, which means unknown.
AVRational SampleAspect(float ratio, int w, int h) {
  double sar = w != 0 && h != 0 ? static_cast<double>(ratio) * h / w : static_cast<double>(ratio) * 3 / 4;
  return FF.av_d2q(sar, 255);
}

namespace {

// The end of a conversion frees the option templates; an engine is not reset for another.
void RequireTemplate(const AVCodecContext* tmpl) {
  if (!tmpl) throw FFmpegException("The option state was released when the conversion ended.");
}

// The codec may be null, for a stream copy or when no encoder was found. The context then knows no
// media type by itself, so the type is set by hand.
AVCodecContext* NewEncoderContext(const AVCodec* codec, AVMediaType type) {
  AVCodecContext* enc = FF.avcodec_alloc_context3(codec);
  if (!enc) throw FFmpegException("avcodec_alloc_context failed");
  enc->codec_type = type;
  return enc;
}

// A context-owned copy: the context frees its matrices itself.
uint16_t* CopyMatrix(const std::vector<uint16_t>& m) {
  // Callers must pass at least 64 coefficients; OptMatrix stores exactly 64. The library's own
  // allocator is needed because the library will free the block.
  auto* copy = static_cast<uint16_t*>(FF.av_malloc(64 * sizeof(uint16_t)));
  if (!copy) throw FFmpegException("Could not alloc buffer.");
  std::memcpy(copy, m.data(), 64 * sizeof(uint16_t));
  return copy;
}

}  // namespace

AVStream* TCustomFFmpeg::NewLibraryStream(AVFormatContext* oc) {
  const unsigned n = oc->nb_streams;
  AVStream* st = FF.avformat_new_stream(oc, nullptr);
  if (!st) return nullptr;
  // The count was read before the stream was added, so it is the new stream's index. With two ids
  // set and the second being 257, the second stream gets 257 and a third gets 0.
  st->id = static_cast<int>(n) < nb_streamid_map ? streamid_map[n] : 0;
  return st;
}

// The mask counts as matching when it has one bit per channel: 0x3 has two bits and fits two
// channels, but with six channels it is dropped for the default six-channel layout. The old layout
// is released first because a custom one can own memory.
void TCustomFFmpeg::SetChannels(AVCodecContext* enc) {
  FF.av_channel_layout_uninit(&enc->ch_layout);
  // A layout that does not match the channel count is unknown; an unknown layout becomes the
  // usual one for the count, which is what encoders accept.
  if (channel_layout != 0 && std::popcount(static_cast<uint64_t>(channel_layout)) == audio_channels)
    FF.av_channel_layout_from_mask(&enc->ch_layout, static_cast<uint64_t>(channel_layout));
  else
    FF.av_channel_layout_default(&enc->ch_layout, audio_channels);
}

// Gathers the settings of one kind by reference, so the shared steps can work on any kind and
// still write to the engine's own fields, even through a const TStreamKind. Any type other than
// video and audio is treated as subtitles.
TCustomFFmpeg::TStreamKind TCustomFFmpeg::StreamKind(AVMediaType type) {
  switch (type) {
    case AVMEDIA_TYPE_VIDEO:
      return {type, video_disable, video_codec_name, video_stream_copy, video_codec_tag, video_language,
              video_bitstream_filters};
    case AVMEDIA_TYPE_AUDIO:
      return {type, audio_disable, audio_codec_name, audio_stream_copy, audio_codec_tag, audio_language,
              audio_bitstream_filters};
    default:
      return {AVMEDIA_TYPE_SUBTITLE, subtitle_disable, subtitle_codec_name, subtitle_stream_copy, subtitle_codec_tag,
              subtitle_language, subtitle_bitstream_filters};
  }
}

// Does what the three kinds have in common before their own settings: library stream, record,
// codec and encoder context. The caller must end with FinishOutputStream, which passes the
// settings on to the stream and resets the options.
TCustomFFmpeg::TNewStream TCustomFFmpeg::AddOutputStream(AVFormatContext* oc, int file_idx, const TStreamKind& kind) {
  AVCodecContext* tmpl = Options.avcodec_opts[kind.type];
  RequireTemplate(tmpl);
  // A failure leaves nothing of this stream's settings for the next one.
  auto fail = [&kind](const std::string& message) {
    kind.codec_name.clear();
    kind.language.clear();
    throw FFmpegException(message);
  };
  TNewStream made;
  made.st = NewLibraryStream(oc);
  if (!made.st) fail("Could not alloc stream");
  made.ost = NewOutputStream(oc, file_idx);
  // A copied stream takes a place in this list as well, or the later entries would no longer line
  // up with their streams. Only an encoder chosen by name is entered.
  GrowArray(output_codecs, static_cast<int64_t>(output_codecs.size()) + 1);

  if (kind.stream_copy != 1) {
    if (!kind.codec_name.empty()) {
      if (!FindCodec(kind.codec_name, kind.type, true, tmpl->strict_std_compliance, made.codec_id)) fail(LastErrMsg);
      made.codec = FF.avcodec_find_encoder_by_name(kind.codec_name.c_str());
      output_codecs.back() = made.codec;
    } else if (kind.type != AVMEDIA_TYPE_SUBTITLE) {
      // Unnamed, the container's usual codec for the kind; subtitles are only encoded when named.
      made.codec_id = FF.av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, kind.type);
      // If there is no such encoder the codec stays null. The context is made all the same, and
      // the format and rate choosers return early without a codec.
      made.codec = FF.avcodec_find_encoder(made.codec_id);
    }
  }

  // The record and the returned bundle refer to the same context, so what the callers set through
  // made.enc is what the stream will use.
  made.ost->enc_ctx = made.enc = NewEncoderContext(made.codec, kind.type);
  made.enc->codec_id = made.codec_id;
  made.ost->bitstream_filters = std::move(kind.bitstream_filters);
  if (kind.type != AVMEDIA_TYPE_SUBTITLE) made.enc->thread_count = thread_count;
  if (kind.codec_tag) made.enc->codec_tag = kind.codec_tag;
  // Global headers where the container wants them; for video the vglobal option may ask for them
  // (bit 1) or for local ones (bit 2) instead.
  const int global = kind.type == AVMEDIA_TYPE_VIDEO ? video_global_header : 0;
  // With 0 the container decides. 1 asks for global headers whatever the container wants, 2 gives
  // local ones only, even in a container that wants global ones, and 3 sets both. The template is
  // marked too, because the callers hand it to SetContextOptions after this.
  if ((global & 1) || (global == 0 && (oc->oformat->flags & AVFMT_GLOBALHEADER))) {
    made.enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    tmpl->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  }
  if (global & 2) {
    made.enc->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
    tmpl->flags2 |= AV_CODEC_FLAG2_LOCAL_HEADER;
  }
  if (kind.stream_copy) made.ost->stream_copy = 1;
  return made;
}

// Has to be the last step for a stream: the codec parameters are taken from the context here, and
// a later change to the context would not reach them.
void TCustomFFmpeg::FinishOutputStream(const TStreamKind& kind, const TNewStream& made) {
  if (!kind.language.empty()) {
    FF.av_dict_set(&made.st->metadata, "language", kind.language.c_str(), 0);
    kind.language.clear();
  }
  FF.avcodec_parameters_from_context(made.st->codecpar, made.enc);
  // OpenOutputFile skips a disabled kind, so the flag outlasts that output. It is lifted once a
  // stream of the kind is made after all, as AddStreamToLastOutput can do.
  kind.disable = false;
  kind.codec_name.clear();
  kind.stream_copy = 0;
}

void TCustomFFmpeg::NewVideoStream(AVFormatContext* oc, int file_idx) {
  const TStreamKind kind = StreamKind(AVMEDIA_TYPE_VIDEO);
  const TNewStream made = AddOutputStream(oc, file_idx, kind);
  AVCodecContext* enc = made.enc;
  AVStream* st = made.st;
  TAVOutputStream* ost = made.ost;
  if (ost->stream_copy) {
    // A copied stream is not encoded, so of the picture settings only the pixel shape is passed
    // on.
    enc->sample_aspect_ratio = st->sample_aspect_ratio = SampleAspect(frame_aspect_ratio, frame_width, frame_height);
  } else {
    // A rate without a denominator (the creation default before any input or "r") is no rate.
    AVRational fps = frame_rate.num && frame_rate.den ? frame_rate : AVRational{25, 1};
    const AVCodec* codec = made.codec;
    // The general options go in first, so that the rate, size, aspect and format assigned below
    // replace whatever they set.
    SetContextOptions(enc, Options.avcodec_opts[AVMEDIA_TYPE_VIDEO], AV_OPT_FLAG_VIDEO_PARAM | AV_OPT_FLAG_ENCODING_PARAM,
                      codec);
    // Some encoders accept only certain rates. If 25 and 30 are on offer, 26 becomes 25, unless
    // the rate is forced.
    if (codec && codec->supported_framerates && !force_fps)
      fps = codec->supported_framerates[FF.av_find_nearest_q_idx(fps, codec->supported_framerates)];
    // The time base is the length of one frame, so the rate is turned over: 30000/1001 frames a
    // second gives 1001/30000.
    enc->time_base = AVRational{fps.den, fps.num};
    enc->width = frame_width;
    enc->height = frame_height;
    enc->sample_aspect_ratio = SampleAspect(frame_aspect_ratio, enc->width, enc->height);
    enc->pix_fmt = static_cast<AVPixelFormat>(frame_pix_fmt);
    st->sample_aspect_ratio = enc->sample_aspect_ratio;
    // Needs the wanted format in the context already. If none was asked for, that is -1, which no
    // list contains, and the encoder's first format is taken.
    ChoosePixelFormat(enc, codec);

    // A group size of 0 makes the encoder write key frames only.
    if (intra_only) enc->gop_size = 0;
    if (video_qscale != 0 || same_quality) {
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      // The library counts quality in lambda units, 118 to one quantiser step, so a scale of 5
      // becomes 590.
      ost->quality = FF_QP2LAMBDA * video_qscale;
      enc->global_quality = static_cast<int>(ost->quality);
    }
    if (!intra_matrix.empty()) enc->intra_matrix = CopyMatrix(intra_matrix);
    if (!inter_matrix.empty()) enc->inter_matrix = CopyMatrix(inter_matrix);
    SetRateControlOverrides(enc);
    // Only a value the options left at 0 is filled in, with three quarters of the buffer: a buffer
    // of 4000000 bits starts at 3000000.
    if (enc->rc_initial_buffer_occupancy == 0) enc->rc_initial_buffer_occupancy = enc->rc_buffer_size * 3 / 4;
    // The option is given in bits and the context counts from 8, so 10 is stored as 2.
    enc->intra_dc_precision = intra_dc_precision - 8;
    if (do_psnr) enc->flags |= AV_CODEC_FLAG_PSNR;
    if (do_pass == 1) enc->flags |= AV_CODEC_FLAG_PASS1;
    else if (do_pass == 2) enc->flags |= AV_CODEC_FLAG_PASS2;
    if (!forced_key_frames.empty()) ParseForcedKeyFrames(forced_key_frames, ost, enc);
  }
  FinishOutputStream(kind, made);
  // Key frames and pixel format apply to one stream, copied or encoded; -1 means that no format
  // was asked for.
  forced_key_frames.clear();
  frame_pix_fmt = -1;
}

// Reads entries separated by slashes into a list and touches the context only when the whole
// string has been read. In "0,100,5/101,200,-50" the first range gets a fixed quantiser of 5 and
// the second a quality factor of 0.5.
void TCustomFFmpeg::SetRateControlOverrides(AVCodecContext* enc) {
  if (video_rc_override_string.empty()) return;
  std::vector<RcOverride> list;
  std::string rest = video_rc_override_string;
  for (bool more = true; more;) {
    std::string entry;
    more = FetchToken(rest, "/", true, entry);
    // "start,end,q": three whole numbers that fit an int (sscanf's %d would not say when one
    // does not).
    int field[3] = {};
    bool read = true;
    TCScanner sc(entry);
    for (int k = 0; k < 3 && read; ++k) {
      const size_t at = sc.Position();
      const long v = sc.ReadLong();
      // A position that has not moved means there was no number to read. The first two numbers
      // must be followed by a comma, the third need not be.
      read = sc.Position() != at && v >= INT_MIN && v <= INT_MAX && (k == 2 || sc.Peek() == ',');
      field[k] = static_cast<int>(v);
      if (k < 2) sc.SkipOne();
    }
    if (!read) {
      // The exception skips FinishOutputStream, so the codec name is cleared here to keep it from
      // the next video stream.
      video_codec_name.clear();
      throw FFmpegException("error parsing rc_override");
    }
    const int q = field[2];
    RcOverride o{};
    o.start_frame = field[0];
    o.end_frame = field[1];
    // The sign of the third number picks its meaning: above 0 it is the quantiser itself,
    // otherwise a percentage of the normal quality, so -50 gives 0.5 and 0 gives 0.
    if (q > 0) {
      o.qscale = q;
      o.quality_factor = 1.0f;
    } else {
      o.qscale = 0;
      o.quality_factor = static_cast<float>(-static_cast<double>(q) / 100.0);
    }
    list.push_back(o);
  }
  auto* table = static_cast<RcOverride*>(FF.av_malloc(list.size() * sizeof(RcOverride)));
  if (!table) throw FFmpegException("Could not alloc buffer.");
  std::memcpy(table, list.data(), list.size() * sizeof(RcOverride));
  // The context owns its table, so the old one is freed before the new one takes its place.
  FF.av_freep(&enc->rc_override);
  enc->rc_override = table;
  enc->rc_override_count = static_cast<int>(list.size());
}

void TCustomFFmpeg::NewAudioStream(AVFormatContext* oc, int file_idx) {
  const TStreamKind kind = StreamKind(AVMEDIA_TYPE_AUDIO);
  const TNewStream made = AddOutputStream(oc, file_idx, kind);
  AVCodecContext* enc = made.enc;
  // A copied stream keeps the channels and rate as set, since there is no encoder whose limits
  // they would have to meet.
  if (made.ost->stream_copy) {
    SetChannels(enc);
    enc->sample_rate = audio_sample_rate;
  } else {
    SetContextOptions(enc, Options.avcodec_opts[AVMEDIA_TYPE_AUDIO], AV_OPT_FLAG_AUDIO_PARAM | AV_OPT_FLAG_ENCODING_PARAM,
                      made.codec);
    // -99999 stands for no quality given. Here 0 and small negative numbers are real values,
    // unlike the video scale, where 0 means unset.
    if (audio_qscale > -99999) {
      enc->flags |= AV_CODEC_FLAG_QSCALE;
      made.ost->quality = FF_QP2LAMBDA * audio_qscale;
      enc->global_quality = static_cast<int>(made.ost->quality);
    }
    SetChannels(enc);
    enc->sample_fmt = static_cast<AVSampleFormat>(audio_sample_fmt);
    enc->sample_rate = audio_sample_rate;
    // Both choosers compare the wanted value already in the context with the encoder's list, so
    // they must come after the assignments above.
    ChooseSampleFormat(enc, made.codec);
    ChooseSampleRate(enc, made.codec);
  }
  // Samples are counted at the rate the encoder really runs at, which ChooseSampleRate may
  // have changed.
  if (enc->sample_rate > 0) enc->time_base = AVRational{1, enc->sample_rate};
  FinishOutputStream(kind, made);
}

// Without a name and without copying, AddOutputStream leaves the codec null, and the options are
// then applied to a context that has no encoder.
void TCustomFFmpeg::NewSubtitleStream(AVFormatContext* oc, int file_idx) {
  const TStreamKind kind = StreamKind(AVMEDIA_TYPE_SUBTITLE);
  const TNewStream made = AddOutputStream(oc, file_idx, kind);
  if (!made.ost->stream_copy)
    SetContextOptions(made.enc, Options.avcodec_opts[AVMEDIA_TYPE_SUBTITLE],
                      AV_OPT_FLAG_SUBTITLE_PARAM | AV_OPT_FLAG_ENCODING_PARAM, made.codec);
  FinishOutputStream(kind, made);
}

// Keeps the wanted format if the encoder lists it, and otherwise takes the first one listed. An
// encoder without a list is taken to accept the format as it is.
void TCustomFFmpeg::ChoosePixelFormat(AVCodecContext* enc, const AVCodec* codec) {
  if (!codec || !codec->pix_fmts) return;
  for (const AVPixelFormat* p = codec->pix_fmts; *p != AV_PIX_FMT_NONE; ++p)
    if (*p == enc->pix_fmt) return;
  // The MJPEG encoder takes limited-range 4:2:0 and 4:2:2 too when unofficial streams are allowed.
  if (enc->codec_id == AV_CODEC_ID_MJPEG && enc->strict_std_compliance < 0 &&
      (enc->pix_fmt == AV_PIX_FMT_YUV420P || enc->pix_fmt == AV_PIX_FMT_YUV422P))
    return;
  enc->pix_fmt = codec->pix_fmts[0];
}

// Works as ChoosePixelFormat does, without exceptions for any encoder.
void TCustomFFmpeg::ChooseSampleFormat(AVCodecContext* enc, const AVCodec* codec) {
  if (!codec || !codec->sample_fmts) return;
  for (const AVSampleFormat* p = codec->sample_fmts; *p != AV_SAMPLE_FMT_NONE; ++p)
    if (*p == enc->sample_fmt) return;
  enc->sample_fmt = codec->sample_fmts[0];
}

// Takes the listed rate nearest to the wanted one. For 47000 and a list of 44100, 48000 and 32000
// the distances are 2900, 1000 and 15000, so 48000 is used. The list ends with a 0, and on a tie
// the earlier entry stays.
void TCustomFFmpeg::ChooseSampleRate(AVCodecContext* enc, const AVCodec* codec) {
  if (!codec || !codec->supported_samplerates || !codec->supported_samplerates[0]) return;
  int best = codec->supported_samplerates[0];
  int bestDist = std::abs(best - enc->sample_rate);
  for (const int* p = codec->supported_samplerates + 1; *p; ++p) {
    int dist = std::abs(*p - enc->sample_rate);
    if (dist < bestDist) {
      best = *p;
      bestDist = dist;
    }
  }
  if (bestDist != 0)
    DefaultLogger()->Log(this, llWarning, "Requested sampling rate unsupported using closest supported (%d)", best);
  enc->sample_rate = best;
}

}  // namespace qarv

// The first half of a conversion's set-up: the input and output tables, which input stream feeds
// which output stream, the parameters of copied and re-encoded streams, the video filter graph
// and the two-pass statistics files; and the clean-up that releases all of it.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "decoder/rotation.h"
#include "engine/ffmpeg.h"

namespace qarv {

namespace {

// How well a stream is described, to choose among several of one type: the picture size of a
// video stream, the channel count of an audio stream. (The library no longer tells how many
// frames its probe saw, which is what this choice used to weigh.)
int64_t DescriptionScore(const AVStream* st) {
  const AVCodecParameters* par = st->codecpar;
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO: return static_cast<int64_t>(par->width) * par->height;
    case AVMEDIA_TYPE_AUDIO: return par->ch_layout.nb_channels;
    default: return 0;
  }
}

// Cover art shows as a video stream of one picture, often larger than the video itself: it is
// taken only when no other unused stream of the type is left.
bool IsCoverArt(const AVStream* st) { return st->disposition & AV_DISPOSITION_ATTACHED_PIC; }

bool InProgram(const AVFormatContext* ic, int program_id, int stream_index) {
  for (unsigned p = 0; p < ic->nb_programs; ++p) {
    const AVProgram* prog = ic->programs[p];
    if (prog->id != program_id) continue;
    for (unsigned k = 0; k < prog->nb_stream_indexes; ++k)
      if (static_cast<int>(prog->stream_index[k]) == stream_index) return true;
  }
  return false;
}

void DumpOutput(AVFormatContext* os, int index) { FF.av_dump_format(os, index, os->url, 1); }

}  // namespace

void TCustomFFmpeg::Transcode() {
  try {
    TranscodeSetup();
    TranscodeLoop();
  } catch (...) {
    TranscodeCleanup();
    throw;
  }
  TranscodeCleanup();
}

TAVOutputStream* TCustomFFmpeg::LeadOf(const TAVOutputStream* ost) const {
  if (JoinMode && !ost->enc_ctx) {
    AVFormatContext* oc = output_files[ost->file_index];
    for (int j = 0; j < nb_output_files; ++j) {
      if (output_files[j] != oc) continue;
      const auto& block = output_streams_for_file[j];
      if (ost->index >= 0 && static_cast<size_t>(ost->index) < block.size() && block[ost->index])
        return block[ost->index].get();
      break;
    }
  }
  return const_cast<TAVOutputStream*>(ost);
}

AVCodecContext* TCustomFFmpeg::EncoderOf(const TAVOutputStream* ost) const { return LeadOf(ost)->enc_ctx; }

unsigned TCustomFFmpeg::ScalerFlags() const {
  int64_t flags = sws_flags;
  if (Options.sws_opts) FF.av_opt_get_int(Options.sws_opts, "sws_flags", 0, &flags);
  return static_cast<unsigned>(flags);
}

void TCustomFFmpeg::TranscodeSetup() {
  no_packet.assign(MaxFiles, false);
  no_packet_count = 0;
  join_file_ = 0;
  for (AVFrame** f : {&decoded_frame_, &filtered_frame_, &encode_frame_})
    if (!*f && !(*f = FF.av_frame_alloc())) throw FFmpegException("av_mallocz fail");
  for (AVPacket** p : {&encode_packet_, &copy_packet_, &read_packet_})
    if (!*p && !(*p = FF.av_packet_alloc())) throw FFmpegException("av_mallocz fail");

  // Input tables.
  file_table.assign(nb_input_files, TAVInputFile{});
  ist_table.clear();
  int nb_istreams = 0;
  for (int i = 0; i < nb_input_files; ++i) {
    file_table[i].ist_index = nb_istreams;
    file_table[i].nb_streams = static_cast<int>(input_files[i]->nb_streams);
    nb_istreams += file_table[i].nb_streams;
  }
  try {
    ist_table.reserve(nb_istreams);
    for (int j = 0; j < nb_input_files; ++j) {
      AVFormatContext* is = input_files[j];
      for (int k = 0; k < file_table[j].nb_streams; ++k) {
        auto ist = std::make_unique<TAVInputStream>();
        ist->st = is->streams[k];
        ist->file_index = j;
        ist->index = k;
        ist->discard = 1;
        auto& contexts = input_codec_contexts[j];
        if (static_cast<size_t>(k) >= contexts.size()) {
          // A stream that appeared after the input was opened: it gets its context now.
          AVCodecContext* dec = FF.avcodec_alloc_context3(nullptr);
          if (!dec) throw FFmpegException("av_mallocz fail");
          contexts.resize(k + 1, nullptr);
          contexts[k] = dec;
          FF.avcodec_parameters_to_context(dec, ist->st->codecpar);
          dec->pkt_timebase = ist->st->time_base;
        }
        ist->dec_ctx = contexts[k];
        if (rate_emu) ist->start = Now();
        if (autorotate && ist->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
          ist->turn = ReadDisplayRotation(ist->st).Turn;
          // Turning is a filter: the pictures go through a graph even without filters of the user's.
          if (ist->turn) EnableFilter = true;
        }
        ist_table.push_back(std::move(ist));
      }
    }
  } catch (const std::bad_alloc&) {
    throw FFmpegException("av_mallocz fail");
  }

  // Output stream count.
  int nb_ostreams = 0;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    if (os->nb_streams == 0 || output_streams_for_file[i].empty()) {
      DumpOutput(os, i);
      throw FFmpegException(Format("Output file #%d does not contain any stream", i));
    }
    nb_ostreams += static_cast<int>(output_streams_for_file[i].size());
  }
  nb_streams_per_output = static_cast<int>(output_streams_for_file[0].size());

  // Map checks.
  const int nb_stream_maps = static_cast<int>(stream_maps.size());
  if (nb_stream_maps > 0 && nb_stream_maps != nb_ostreams)
    throw FFmpegException("Number of stream maps must match number of output streams");
  for (const TAVStreamMap& m : stream_maps) {
    if (m.file_index < 0 || m.file_index >= nb_input_files || m.stream_index < 0 ||
        m.stream_index >= file_table[m.file_index].nb_streams)
      throw FFmpegException(Format("Could not find input stream #%d.%d", m.file_index, m.stream_index));
    if (m.sync_file_index < 0 || m.sync_file_index >= nb_input_files || m.sync_stream_index < 0 ||
        m.sync_stream_index >= file_table[m.sync_file_index].nb_streams)
      throw FFmpegException(Format("Could not find sync stream #%d.%d", m.sync_file_index, m.sync_stream_index));
  }

  // Mapping.
  ost_table.clear();
  ost_table.reserve(nb_ostreams);
  for (int k = 0, n = 0; k < nb_output_files; ++k) {
    AVFormatContext* os = output_files[k];
    for (size_t i = 0; i < output_streams_for_file[k].size(); ++i, ++n) {
      TAVOutputStream* ost = output_streams_for_file[k][i].get();
      ost->st = os->streams[i];
      ost_table.push_back(ost);
      TAVOutputStream* lead = LeadOf(ost);
      if (lead != ost) {
        // A later block of a joined output: the settings of the stream it continues.
        ost->stream_copy = lead->stream_copy;
        ost->quality = lead->quality;
        ost->forced_kf_pts = lead->forced_kf_pts;
        ost->forced_kf_count = lead->forced_kf_count;
      }
      const AVMediaType type = TypeOf(ost->st);

      TAVInputStream* ist = nullptr;
      if (nb_stream_maps > 0) {
        const TAVStreamMap& m = stream_maps[n];
        ost->source_index = file_table[m.file_index].ist_index + m.stream_index;
        ist = ist_table[ost->source_index].get();
        if (TypeOf(ist->st) != type) {
          DumpOutput(os, k);
          throw FFmpegException(Format("Codec type mismatch for mapping #%d.%d (%s) -> #%d.%d (%s)", m.file_index,
                                       m.stream_index, MediaTypeName(TypeOf(ist->st)), ost->file_index, ost->index,
                                       MediaTypeName(type)));
        }
      } else {
        int found = -1;
        for (int j = 0; j < nb_istreams; ++j) {
          TAVInputStream* cand = ist_table[j].get();
          if (!cand->discard || cand->st->discard >= AVDISCARD_ALL || TypeOf(cand->st) != type) continue;
          if (opt_programid && !InProgram(input_files[cand->file_index], opt_programid, cand->st->index)) continue;
          if (JoinMode && cand->file_index != k) continue;
          if (found < 0) {
            found = j;
            continue;
          }
          // Of equals the first one stays.
          const AVStream* best = ist_table[found]->st;
          if (IsCoverArt(cand->st) != IsCoverArt(best)) {
            if (IsCoverArt(best)) found = j;
          } else if (DescriptionScore(cand->st) > DescriptionScore(best)) {
            found = j;
          }
        }
        if (!opt_programid && !JoinMode && (found < 0 || IsCoverArt(ist_table[found]->st))) {
          // Nothing left unused, or only a cover picture: share the last stream of the type with
          // another output, a moving picture before a cover.
          int shared = -1;
          for (int j = 0; j < nb_istreams; ++j) {
            TAVInputStream* cand = ist_table[j].get();
            if (TypeOf(cand->st) != type || cand->st->discard >= AVDISCARD_ALL) continue;
            if (shared < 0 || IsCoverArt(ist_table[shared]->st) || !IsCoverArt(cand->st)) shared = j;
          }
          if (shared >= 0 && (found < 0 || !IsCoverArt(ist_table[shared]->st))) found = shared;
        }
        if (found < 0) {
          DumpOutput(os, k);
          throw FFmpegException(Format("Could not find input stream matching output stream #%d.%d (%s)",
                                       ost->file_index, ost->index, MediaTypeName(type)));
        }
        ost->source_index = found;
        ist = ist_table[found].get();
      }
      ist->discard = 0;
      if (nb_stream_maps > 0) {
        const TAVStreamMap& m = stream_maps[n];
        ost->sync_ist = ist_table[file_table[m.sync_file_index].ist_index + m.sync_stream_index].get();
      } else {
        ost->sync_ist = ist;
      }
      ost->show_fps = 1;
    }
  }

  // Parameters of every output stream.
  for (size_t n = 0; n < ost_table.size(); ++n) {
    TAVOutputStream* ost = ost_table[n];
    TAVInputStream* ist = ist_table[ost->source_index].get();
    AVCodecContext* enc = EncoderOf(ost);
    AVCodecContext* dec = ist->dec_ctx;
    if (metadata_streams_autocopy) FF.av_dict_copy(&ost->st->metadata, ist->st->metadata, AV_DICT_DONT_OVERWRITE);
    ost->st->disposition = ist->st->disposition;
    enc->bits_per_raw_sample = dec->bits_per_raw_sample;
    enc->chroma_sample_location = dec->chroma_sample_location;
    if (ost->stream_copy) SetCopyParameters(ost, ist, enc, output_files[ost->file_index]);
    else SetEncodingParameters(ost, ist, enc, static_cast<int>(n));
    if (TypeOf(ost->st) == AVMEDIA_TYPE_VIDEO) {
      // What one coded picture may take at most; the encoders size their packets themselves
      // now, so no shared output buffer is made from it.
      const int64_t need = 6LL * enc->width * enc->height + 200;
      if (need > bit_buffer_size && need <= INT_MAX) bit_buffer_size = static_cast<int>(need);
    }
  }

  // Decoders first: a subtitle encoder needs the header its decoder makes when it opens.
  OpenDecoders();
  OpenEncoders();
  InitInputTimeStamps();
  ApplyMetadataMaps();
  ApplyChapterMaps();
  WriteHeaders();
  DumpStreamMapping();
}

void TCustomFFmpeg::SetCopyParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc,
                                      AVFormatContext* os) {
  AVCodecContext* dec = ist->dec_ctx;
  if (static_cast<int64_t>(dec->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT_MAX)
    throw FFmpegException("icodec.extradata_size is invalid (too large)");

  // The copy takes everything the input says about the stream (muxers need more of it than the
  // old library kept per stream), then the rules below. The tag and, for video, the aspect the
  // output was given stay the output's own.
  const uint32_t own_tag = enc->codec_tag;
  const AVRational own_aspect = enc->sample_aspect_ratio;
  AVCodecParameters* par = FF.avcodec_parameters_alloc();
  if (!par) throw FFmpegException("av_mallocz fail");
  int ret = FF.avcodec_parameters_from_context(par, dec);
  if (ret >= 0) ret = FF.avcodec_parameters_to_context(enc, par);
  FF.avcodec_parameters_free(&par);
  if (ret < 0) throw FFmpegException("av_mallocz fail");
  enc->codec_tag = own_tag;
  if (!enc->codec_tag) {
    const AVCodecTag* const* table = os->oformat->codec_tag;
    if (!table || FF.av_codec_get_id(table, dec->codec_tag) == enc->codec_id ||
        FF.av_codec_get_tag(table, dec->codec_id) <= 0)
      enc->codec_tag = dec->codec_tag;
  }
  enc->bit_rate = dec->bit_rate;
  enc->rc_max_rate = dec->rc_max_rate;
  enc->rc_buffer_size = dec->rc_buffer_size;

  enc->time_base = ist->st->time_base;
  if (dec->time_base.num && dec->time_base.den &&
      av_q2d(dec->time_base) * dec->ticks_per_frame > av_q2d(ist->st->time_base) &&
      av_q2d(ist->st->time_base) < 1.0 / 1000) {
    FF.av_reduce(&enc->time_base.num, &enc->time_base.den,
                 static_cast<int64_t>(dec->time_base.num) * dec->ticks_per_frame, dec->time_base.den, INT_MAX);
  }

  switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (audio_volume != 256) throw FFmpegException("-acodec copy and -vol are incompatible (frames are not decoded)");
      if (OnAudioHook)
        throw FFmpegException("-acodec copy and AudioHook are incompatible (frames are not decoded)");
      if ((enc->block_align == 1 && enc->codec_id == AV_CODEC_ID_MP3) || enc->codec_id == AV_CODEC_ID_AC3)
        enc->block_align = 0;
      break;
    case AVMEDIA_TYPE_VIDEO:
      if (OnInputVideoHook || OnOutputVideoHook)
        throw FFmpegException("-vcodec copy and VideoHook are incompatible (frames are not decoded)");
      if (using_vhook) throw FFmpegException("-vcodec copy and -vhook are incompatible (frames are not decoded)");
      if (std::lock_guard guard(PostHookLock()); !PostHooks.Empty())
        throw FFmpegException("-vcodec copy and PostHooks are incompatible (frames are not decoded)");
      if (own_aspect.num > 0 && own_aspect.den > 0) enc->sample_aspect_ratio = own_aspect;
      break;
    case AVMEDIA_TYPE_SUBTITLE: break;
    default: throw FFmpegException("invalid codec_type of output stream");
  }
  ost->encoding_needed = 0;
}

void TCustomFFmpeg::SetEncodingParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc,
                                          int position) {
  AVCodecContext* dec = ist->dec_ctx;
  switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      if (!ost->fifo) {
        ost->fifo = FF.av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1024);
        if (!ost->fifo) throw FFmpegException("av_fifo_alloc fail");
      }
      ost->reformat_pair = -6;
      ost->audio_resample = dec->sample_rate != enc->sample_rate || audio_sync_method > 1;
      break;
    case AVMEDIA_TYPE_VIDEO: {
      if (enc->pix_fmt == AV_PIX_FMT_NONE)
        throw FFmpegException("Video pixel format is unknown, stream cannot be encoded");
      ost->video_resample = dec->width != enc->width || dec->height != enc->height || dec->pix_fmt != enc->pix_fmt;
      if (ost->video_resample) {
        NewScaledPicture(ost, enc);
        if (ost->img_resample_ctx) FF.sws_freeContext(ost->img_resample_ctx);
        ost->img_resample_ctx = NewScaler(dec->width, dec->height, dec->pix_fmt, enc->width, enc->height, enc->pix_fmt);
        if (!ost->img_resample_ctx) throw FFmpegException("Cannot get resampling context");
        if (!EnableFilter) {
          ost->original_height = dec->height;
          ost->original_width = dec->width;
        }
        enc->bits_per_raw_sample = 0;
      }
      ost->resample_height = dec->height;
      ost->resample_width = dec->width;
      ost->resample_pix_fmt = dec->pix_fmt;
      LastErrMsg.clear();
      if (EnableFilter && ConfigureFilters(ist, ost) != 0)
        throw FFmpegException(LastErrMsg.empty() ? std::string("Error opening filters!")
                                                 : "Error opening filters: " + LastErrMsg);
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE: break;
    default: throw FFmpegException("invalid codec_type of output stream");
  }
  ost->encoding_needed = 1;
  ist->decoding_needed = 1;

  if (enc->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)) {
    std::string name = (pass_logfilename_prefix.empty() ? std::string("ffmpeg2pass") : pass_logfilename_prefix) +
                       "-" + std::to_string(position) + ".log";
    if (name.size() > 1023) name.resize(1023);
    if (enc->flags & AV_CODEC_FLAG_PASS1) {
      if (ost->logfile) std::fclose(ost->logfile);
      ost->logfile = std::fopen(name.c_str(), "wb");
      if (!ost->logfile) throw FFmpegException(Format("Cannot write log file %s for pass-1 encoding", name.c_str()));
    } else {
      uint8_t* buf = nullptr;
      int size = 0;
      int ret = ReadFileToBuffer(name, buf, size);
      if (ret == -12)
        throw FFmpegException(Format("Could not allocate file buffer: Error reading log file \"%s\" for pass-2 encoding",
                                     name.c_str()));
      if (ret != 0)
        throw FFmpegException(Format("Cannot read file: Error reading log file \"%s\" for pass-2 encoding", name.c_str()));
      FF.av_freep(&enc->stats_in);
      enc->stats_in = reinterpret_cast<char*>(buf);
    }
  }
}

int TCustomFFmpeg::ReadFileToBuffer(const std::string& file_name, uint8_t*& buf, int& size) {
  buf = nullptr;
  size = 0;
  FILE* f = std::fopen(file_name.c_str(), "rb");
  if (!f) return -1;
  long length = -1;
  if (std::fseek(f, 0, SEEK_END) == 0) length = std::ftell(f);
  std::rewind(f);
  if (length < 0 || length >= INT_MAX) {
    std::fclose(f);
    return -1;
  }
  buf = static_cast<uint8_t*>(FF.av_malloc(static_cast<size_t>(length) + 1));
  if (!buf) {
    std::fclose(f);
    return -12;
  }
  size_t got = std::fread(buf, 1, static_cast<size_t>(length), f);
  buf[got] = 0;
  size = static_cast<int>(got) + 1;
  std::fclose(f);
  return 0;
}

// The graph takes pictures of the size and format in ost->resample_width, resample_height and
// resample_pix_fmt. Once the stream is being encoded, the encoder's size is fixed: the graph then
// replaces the one in use, which is freed, and scales its input to the size the filters had
// before and its output to the encoder's size, so that neither the filters nor the encoder see a
// change.
int TCustomFFmpeg::ConfigureFilters(TAVInputStream* ist, TAVOutputStream* ost) {
  AVCodecContext* enc = EncoderOf(ost);
  AVCodecContext* dec = ist->dec_ctx;
  AVFilterContext* const old_src = ost->encoding_needed ? ist->input_video_filter : nullptr;
  AVFilterGraph* const old = old_src ? old_src->graph : nullptr;
  // One graph per filtered stream; the engine's field holds the first. A replacement waits in the
  // list until it works.
  AVFilterGraph* g = FF.avfilter_graph_alloc();
  if (!g) {
    LastErrMsg = "Cannot allocate the filter graph";
    return AVERROR(ENOMEM);
  }
  if (graph || old) extra_graphs_.push_back(g);
  else graph = g;

  auto fail = [this](const char* what, int err) {
    LastErrMsg = ErrorText(what, err);
    return err;
  };
  // The size the user's filters see: the encoder's at first, afterwards what they saw before.
  int filter_w = enc->width, filter_h = enc->height;
  if (old) {
    // Past the graph's own leading filters (the turn and the input scaler).
    const AVFilterLink* in = old_src->outputs[0];
    while (in->dst && (std::strcmp(in->dst->name, "in_scale") == 0 || std::strncmp(in->dst->name, "turn", 4) == 0))
      in = in->dst->outputs[0];
    filter_w = in->w;
    filter_h = in->h;
  }
  const AVRational sar = dec->sample_aspect_ratio.num > 0 ? dec->sample_aspect_ratio : AVRational{1, 1};
  const std::string args =
      Format("video_size=%dx%d:pix_fmt=%d:time_base=1/%d:pixel_aspect=%d/%d", ost->resample_width,
             ost->resample_height, ost->resample_pix_fmt, AV_TIME_BASE, sar.num, sar.den);
  AVFilterContext* src = nullptr;
  int ret = FF.avfilter_graph_create_filter(&src, FF.avfilter_get_by_name("buffer"), "src", args.c_str(), nullptr, g);
  if (ret < 0) return fail("buffer", ret);
  // The sink offers exactly the encoder's pixel format.
  AVFilterContext* sink = FF.avfilter_graph_alloc_filter(g, FF.avfilter_get_by_name("buffersink"), "out");
  if (!sink) return fail("buffersink", AVERROR(ENOMEM));
  const enum AVPixelFormat fmts[] = {enc->pix_fmt};
  ret = FF.av_opt_set_bin(sink, "pix_fmts", reinterpret_cast<const uint8_t*>(fmts), sizeof fmts,
                          AV_OPT_SEARCH_CHILDREN);
  if (ret >= 0) ret = FF.avfilter_init_str(sink, nullptr);
  if (ret < 0) return fail("buffersink", ret);

  const unsigned flags = ScalerFlags();
  AVFilterContext* first = src;
  // Upright first, then to the size the filters and the encoder expect.
  auto add_turn = [&](const char* name, const char* filter, const char* filter_args) {
    AVFilterContext* f = nullptr;
    int r = FF.avfilter_graph_create_filter(&f, FF.avfilter_get_by_name(filter), name, filter_args, nullptr, g);
    if (r >= 0) r = FF.avfilter_link(first, 0, f, 0);
    if (r >= 0) first = f;
    return r;
  };
  if (ist->turn == 90) ret = add_turn("turn", "transpose", "dir=clock");
  else if (ist->turn == 270) ret = add_turn("turn", "transpose", "dir=cclock");
  else if (ist->turn == 180 && (ret = add_turn("turn_h", "hflip", nullptr)) >= 0) ret = add_turn("turn_v", "vflip", nullptr);
  if (ret < 0) return fail("transpose", ret);
  int turned_w = ost->resample_width, turned_h = ost->resample_height;
  TurnedSize(ist->turn, turned_w, turned_h);
  if (filter_w != turned_w || filter_h != turned_h) {
    AVFilterContext* scale = nullptr;
    const std::string scale_args = Format("%d:%d:flags=%u", filter_w, filter_h, flags);
    ret = FF.avfilter_graph_create_filter(&scale, FF.avfilter_get_by_name("scale"), "in_scale", scale_args.c_str(),
                                          nullptr, g);
    if (ret >= 0) ret = FF.avfilter_link(first, 0, scale, 0);
    if (ret < 0) return fail("scale", ret);
    first = scale;
  }
  // A replacement ends in a scaler that passes pictures of the encoder's size as they are.
  AVFilterContext* last = sink;
  if (old) {
    AVFilterContext* scale = nullptr;
    const std::string scale_args = Format("%d:%d:flags=%u", enc->width, enc->height, flags);
    ret = FF.avfilter_graph_create_filter(&scale, FF.avfilter_get_by_name("scale"), "out_scale", scale_args.c_str(),
                                          nullptr, g);
    if (ret >= 0) ret = FF.avfilter_link(scale, 0, sink, 0);
    if (ret < 0) return fail("scale", ret);
    last = scale;
  }
  g->scale_sws_opts = FF.av_strdup(Format("flags=0x%X", flags).c_str());

  if (!vfilters.empty()) {
    AVFilterInOut* outputs = FF.avfilter_inout_alloc();
    AVFilterInOut* inputs = FF.avfilter_inout_alloc();
    if (!outputs || !inputs) {
      FF.avfilter_inout_free(&outputs);
      FF.avfilter_inout_free(&inputs);
      return fail(vfilters.c_str(), AVERROR(ENOMEM));
    }
    outputs->name = FF.av_strdup("in");
    outputs->filter_ctx = first;
    outputs->pad_idx = 0;
    outputs->next = nullptr;
    inputs->name = FF.av_strdup("out");
    inputs->filter_ctx = last;
    inputs->pad_idx = 0;
    inputs->next = nullptr;
    ret = FF.avfilter_graph_parse_ptr(g, vfilters.c_str(), &inputs, &outputs, nullptr);
    FF.avfilter_inout_free(&outputs);
    FF.avfilter_inout_free(&inputs);
    if (ret < 0) return fail(vfilters.c_str(), ret);
  } else {
    ret = FF.avfilter_link(first, 0, last, 0);
    if (ret < 0) return fail("buffersink", ret);
  }
  ret = FF.avfilter_graph_config(g, nullptr);
  if (ret < 0) return fail(vfilters.empty() ? "scale" : vfilters.c_str(), ret);
  ist->input_video_filter = src;
  ist->output_video_filter = sink;
  if (!old) {
    enc->width = FF.av_buffersink_get_w(sink);
    enc->height = FF.av_buffersink_get_h(sink);
    return 0;
  }
  // The replacement takes the old graph's place.
  extra_graphs_.pop_back();
  auto place = std::find(extra_graphs_.begin(), extra_graphs_.end(), old);
  if (graph == old) graph = g;
  else if (place != extra_graphs_.end()) *place = g;
  else extra_graphs_.push_back(g);
  AVFilterGraph* freed = old;
  FF.avfilter_graph_free(&freed);
  return 0;
}

void TCustomFFmpeg::TranscodeCleanup() {
  if (graph) FF.avfilter_graph_free(&graph);
  for (AVFilterGraph*& g : extra_graphs_) FF.avfilter_graph_free(&g);
  extra_graphs_.clear();
  no_packet.clear();
  no_packet_count = 0;
  file_table.clear();
  if (bit_buffer) FF.av_freep(&bit_buffer);

  // Codecs first, while the records that the lists point at still exist; the encoder threads
  // before the encoders they use.
  StopEncodeWorkers();
  EncoderList.CloseAll();
  DecoderList.CloseAll();

  for (auto& ist : ist_table) {
    ist->input_video_filter = ist->output_video_filter = nullptr;
    ist->dec_ctx = nullptr;
  }
  ist_table.clear();

  for (TAVOutputStream* ost : ost_table) {
    if (ost->logfile) {
      std::fclose(ost->logfile);
      ost->logfile = nullptr;
    }
    if (ost->fifo) {
      FF.av_audio_fifo_free(ost->fifo);
      ost->fifo = nullptr;
    }
    if (ost->pict_tmp) FF.av_frame_free(&ost->pict_tmp);
    ost->forced_kf_pts.clear();
    ost->forced_kf_count = 0;
    if (ost->img_resample_ctx) {
      FF.sws_freeContext(ost->img_resample_ctx);
      ost->img_resample_ctx = nullptr;
    }
    if (ost->resample) FF.swr_free(&ost->resample);
    if (ost->reformat_ctx) FF.swr_free(&ost->reformat_ctx);
    ost->sync_ist = nullptr;
  }
  ost_table.clear();
}

}  // namespace qarv

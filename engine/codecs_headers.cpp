// The second half of a conversion's set-up: encoders and decoders opened under the codec lock,
// the inputs' starting clocks, metadata and chapters copied into the outputs, the headers written
// and the stream mapping printed.
#include <algorithm>
#include <climits>
#include <cstring>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/logger.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"

namespace qarv {

// Finishes the set-up of a conversion, from opening codecs to writing headers, on the stream
// tables and file contexts built before. Encoders have to be open before WriteHeaders, which
// copies their final parameters into the streams, and metadata and chapters have to be in the
// output contexts by then, as muxers write them with the header. Several output slots may share
// one context when outputs are joined, so the loops over outputs take care to treat a context
// once. SetupFailure is the usual way out on an error: it prints the mapping, logs the message and
// throws, so code after a call to it does not run.
void TCustomFFmpeg::SetupFailure(const std::string& message, int av_error) {
  DumpStreamMapping();
  DefaultLogger()->Log(this, llError, message);
  throw FFmpegException(message, av_error);
}

void TCustomFFmpeg::OpenEncoders() {
  for (size_t n = 0; n < ost_table.size(); ++n) {
    TAVOutputStream* ost = ost_table[n];
    // In JoinMode the later blocks share the first block's encoders.
    if (!ost->encoding_needed || !ost->enc_ctx) continue;
    AVCodecContext* enc = ost->enc_ctx;
    TAVInputStream* ist = ist_table[ost->source_index].get();
    const AVMediaType type = TypeOf(ost->st);
    // A codec chosen for this stream goes before a lookup by id. The table of chosen codecs may be
    // shorter than the stream table, hence the size test.
    const AVCodec* codec =
        n < output_codecs.size() && output_codecs[n] ? output_codecs[n] : FF.avcodec_find_encoder(enc->codec_id);
    if (!codec)
      SetupFailure(Format("Encoder (codec id %d) not found for output stream #%d.%d (%s)",
                          static_cast<int>(enc->codec_id), ost->file_index, ost->index, MediaTypeName(type)));
    AVCodecContext* dec = ist->dec_ctx;
    if (dec->subtitle_header && !enc->subtitle_header) {
      // The extra zeroed byte ends the header text with a NUL. It is left out of
      // subtitle_header_size, so readers of the size do not see it.
      enc->subtitle_header = static_cast<uint8_t*>(FF.av_mallocz(static_cast<size_t>(dec->subtitle_header_size) + 1));
      if (!enc->subtitle_header) SetupFailure("av_malloc failed");
      std::memcpy(enc->subtitle_header, dec->subtitle_header, dec->subtitle_header_size);
      enc->subtitle_header_size = dec->subtitle_header_size;
    }
    // Encoders now read the picture rate from here as well as from the time base.
    if (type == AVMEDIA_TYPE_VIDEO && enc->time_base.num > 0 && !enc->framerate.num)
      enc->framerate = AVRational{enc->time_base.den, enc->time_base.num};
    // Every encoder needs a time base now; subtitles are timed in microseconds.
    if (type == AVMEDIA_TYPE_SUBTITLE && (enc->time_base.num <= 0 || enc->time_base.den <= 0))
      enc->time_base = AVRational{1, AV_TIME_BASE};
    if (JoinMode) ost->codec_id = enc->codec_id;
    if (LockedCodecOpen(enc, codec, nullptr) < 0)
      SetupFailure(Format("Error while opening encoder for output stream #%d.%d (%s) - maybe incorrect parameters "
                          "such as bit_rate, rate, width or height. Please check error log message to find out "
                          "more detail information.",
                          ost->file_index, ost->index, MediaTypeName(type)));
    // Added after the open has succeeded, so the list does not get an encoder that failed to open.
    EncoderList.Add(ost, &ost->enc_ctx);
    extra_size += enc->extradata_size;
    // The FIFO holds samples in the format the opened encoder takes.
    if (type == AVMEDIA_TYPE_AUDIO) {
      // Several joined streams can share this encoder, and each has a FIFO of its own, so the
      // whole table is searched. A FIFO made earlier is replaced because its format or channel
      // count may differ; 1024 samples is just the first size, as the FIFO grows when written to.
      for (TAVOutputStream* other : ost_table) {
        if (other->encoding_needed && EncoderOf(other) == enc) {
          if (other->fifo) FF.av_audio_fifo_free(other->fifo);
          other->fifo = FF.av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1024);
          if (!other->fifo) throw FFmpegException("av_fifo_alloc fail");
        }
      }
    }
  }
}

void TCustomFFmpeg::OpenDecoders() {
  for (size_t n = 0; n < ist_table.size(); ++n) {
    TAVInputStream* ist = ist_table[n].get();
    // Streams that are merely copied need no decoder and are passed over.
    if (!ist->decoding_needed) continue;
    AVCodecContext* dec = ist->dec_ctx;
    const AVMediaType type = TypeOf(ist->st);
    const AVCodec* codec =
        n < input_codecs.size() && input_codecs[n] ? input_codecs[n] : FF.avcodec_find_decoder(dec->codec_id);
    if (!codec)
      SetupFailure(Format("Decoder (codec id %d) not found for input stream #%d.%d (%s)",
                          static_cast<int>(dec->codec_id), ist->file_index, ist->index, MediaTypeName(type)));
    if (LockedCodecOpen(dec, codec, nullptr) < 0)
      SetupFailure(Format("Error while opening decoder for input stream #%d.%d (%s)", ist->file_index, ist->index,
                          MediaTypeName(type)));
    // The address of the table entry is handed over and not just the context, so the entry must
    // stay where it is while the list uses it.
    DecoderList.Add(ist, &input_codec_contexts[ist->file_index][ist->index]);
  }
}

void TCustomFFmpeg::InitInputTimeStamps() {
  for (auto& ist : ist_table) {
    const AVRational rate = ist->st->avg_frame_rate;
    // The clock starts early by the decoder's reordering delay, in microseconds: 2 delayed
    // pictures at 25 per second give 2 * 1000000 / 25, so pts begins at -80000. Without a known
    // frame rate it begins at 0.
    ist->pts = 0;
    if (rate.num != 0 && rate.den != 0)
      ist->pts = -std::llround(static_cast<double>(static_cast<int64_t>(ist->dec_ctx->has_b_frames) * AV_TIME_BASE) /
                               av_q2d(rate));
    // Marks the next time as not known yet, which 0 could not do, being a valid time.
    ist->next_pts = AV_NOPTS_VALUE;
    ist->pts_ctx.Reset();
    ist->is_start = 1;
  }
}

void TCustomFFmpeg::ApplyMetadataMaps() {
  for (const auto& pair : meta_data_maps) {
    const TAVMetaDataMap& out = pair[0];
    const TAVMetaDataMap& in = pair[1];
    // A negative file index on either side switches the pair off and is not an error.
    if (out.file_idx < 0 || in.file_idx < 0) continue;
    auto invalid = [this](const char* what, int index) {
      SetupFailure(Format("Invalid %s index %d while processing metadata maps", what, index));
    };
    if (out.file_idx >= nb_output_files) invalid("output file", out.file_idx);
    if (in.file_idx >= nb_input_files) invalid("input file", in.file_idx);
    // Returns the address of the dictionary pointer, because av_dict_copy creates the dictionary,
    // and so changes the pointer, when the target has none. Letters other than s, c and p select
    // the metadata of the file as a whole.
    auto dictionary = [&](AVFormatContext* ctx, const TAVMetaDataMap& m) -> AVDictionary** {
      switch (m.type_) {
        case 's':
          if (m.index < 0 || m.index >= static_cast<int>(ctx->nb_streams)) invalid("stream", m.index);
          return &ctx->streams[m.index]->metadata;
        case 'c':
          if (m.index < 0 || m.index >= static_cast<int>(ctx->nb_chapters)) invalid("chapter", m.index);
          return &ctx->chapters[m.index]->metadata;
        case 'p':
          if (m.index < 0 || m.index >= static_cast<int>(ctx->nb_programs)) invalid("program", m.index);
          return &ctx->programs[m.index]->metadata;
        default: return &ctx->metadata;
      }
    };
    AVDictionary** dst = dictionary(output_files[out.file_idx], out);
    AVDictionary** src = dictionary(input_files[in.file_idx], in);
    // A key the output already has keeps its value; the input just fills the gaps.
    FF.av_dict_copy(dst, *src, AV_DICT_DONT_OVERWRITE);
  }
}

void TCustomFFmpeg::ApplyChapterMaps() {
  for (const TAVChapterMap& m : chapter_maps) {
    if (m.in_file < 0 || m.out_file < 0) continue;
    if (m.in_file >= nb_input_files) SetupFailure(Format("Invalid input file index %d in chapter mapping.", m.in_file));
    if (m.out_file >= nb_output_files)
      SetupFailure(Format("Invalid output file index %d in chapter mapping.", m.out_file));
    CopyChapters(m.in_file, m.out_file);
  }
  // Any explicit map turns the automatic copy off, even if its entries were skipped for a negative
  // index.
  if (!chapter_maps.empty()) return;
  for (int i = 0; i < nb_input_files; ++i) {
    if (!input_files[i]->nb_chapters) continue;
    // Joined slots share one output; it gets the chapters once.
    for (int j = 0; j < nb_output_files; ++j)
      if (std::find(output_files.begin(), output_files.begin() + j, output_files[j]) == output_files.begin() + j)
        CopyChapters(i, j);
    // Chapters come from the first input that has some: if input 0 has none and inputs 1 and 2 do,
    // those of 1 are used, since two sets would overlap.
    break;
  }
}

void TCustomFFmpeg::CopyChapters(int in_file, int out_file) {
  AVFormatContext* is = input_files[in_file];
  AVFormatContext* os = output_files[out_file];
  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in_ch = is->chapters[i];
    // Chapter times are shifted so that the output begins at 0. With start_time 10 s, no file
    // offset and a time base of 1/1000, ts_off is 10000, and a chapter from 8000 to 15000 becomes
    // 0 to 5000; a recording_time of 3 s cuts its end to 3000.
    const int64_t ts_off = FF.av_rescale_q(start_time - input_files_ts_offset[in_file], kMicroseconds, in_ch->time_base);
    // INT64_MAX stands for no limit and is kept as it is, because scaling it would turn it into an
    // ordinary number.
    const int64_t rt =
        recording_time == INT64_MAX ? INT64_MAX : FF.av_rescale_q(recording_time, kMicroseconds, in_ch->time_base);
    if (in_ch->end < ts_off) continue;
    // Leaving the loop relies on chapters being in order of their start; one that merely ends too
    // early is skipped above instead.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;
    // Chapter and array come from the library's allocator, because the output context frees them
    // with its own functions.
    auto* out_ch = static_cast<AVChapter*>(FF.av_mallocz(sizeof(AVChapter)));
    if (!out_ch) throw FFmpegException("av_mallocz fail");
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    out_ch->end = std::min(rt, in_ch->end - ts_off);
    if (metadata_chapters_autocopy) FF.av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    auto* list = static_cast<AVChapter**>(
        FF.av_realloc(os->chapters, (static_cast<size_t>(os->nb_chapters) + 1) * sizeof(AVChapter*)));
    // On failure the old array is still valid and stays with the context. The new chapter belongs
    // to nobody yet, so it is freed here.
    if (!list) {
      FF.av_dict_free(&out_ch->metadata);
      FF.av_free(out_ch);
      throw FFmpegException("av_realloc fail");
    }
    os->chapters = list;
    os->chapters[os->nb_chapters++] = out_ch;
  }
}

void TCustomFFmpeg::WriteHeaders() {
  // The muxer learns each stream's final parameters from its encoder (or the copy's settings).
  for (TAVOutputStream* ost : ost_table) {
    if (!ost->enc_ctx) continue;  // a later block of a joined output: the same stream
    AVCodecContext* enc = ost->enc_ctx;
    if (FF.avcodec_parameters_from_context(ost->st->codecpar, enc) < 0) throw FFmpegException("av_mallocz fail");
    // Set before the header is written, as the muxer takes this as a wish and may replace it with
    // a time base of its own.
    if (enc->time_base.num > 0 && enc->time_base.den > 0) ost->st->time_base = enc->time_base;
    if (ost->encoding_needed && enc->codec_type == AVMEDIA_TYPE_VIDEO && enc->framerate.num > 0)
      ost->st->avg_frame_rate = enc->framerate;
  }
  std::vector<AVFormatContext*> written;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    // Joined slots hold the same context, and its header may be written just once.
    if (std::find(written.begin(), written.end(), os) != written.end()) continue;
    if (const int ret = FF.avformat_write_header(os, nullptr); ret < 0)
      SetupFailure(Format("Could not write header for output file #%d (incorrect codec parameters ?)", i), ret);
    written.push_back(os);
  }
  // A session description is made only when every output is RTP; without outputs the flag starts
  // as false.
  bool all_rtp = !written.empty();
  for (AVFormatContext* os : written) all_rtp = all_rtp && std::strcmp(os->oformat->name, "rtp") == 0;
  if (all_rtp) {
    char sdp[2048] = {};
    FF.av_sdp_create(written.data(), static_cast<int>(written.size()), sdp, sizeof sdp);
    std::string text = sdp;
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks), e = text.find_last_not_of(blanks);
    // Text made up of blanks has no first character to start from, and substr would throw on npos,
    // so it becomes empty.
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    DefaultLogger()->Log(this, llInfo, "SDP:\r\n" + text);
  }
}

void TCustomFFmpeg::DumpStreamMapping() {
  std::vector<AVFormatContext*> dumped;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    // SetupFailure also calls this when the set-up has broken off, so an output that does not
    // exist yet is passed over.
    if (!os || std::find(dumped.begin(), dumped.end(), os) != dumped.end()) continue;
    FF.av_dump_format(os, i, os->url, 1);
    dumped.push_back(os);
  }
  if (verbose < 0) return;
  DefaultLogger()->Log(this, llVerbose, "Stream mapping:");
  for (TAVOutputStream* ost : ost_table) {
    // For the same reason a stream whose source is not in the input table is left out and not
    // looked up.
    if (ost->source_index < 0 || static_cast<size_t>(ost->source_index) >= ist_table.size()) continue;
    const TAVInputStream* ist = ist_table[ost->source_index].get();
    const char* type = MediaTypeName(TypeOf(ost->st));
    // In JoinMode the blocks go to one file, so each is shown under output 0 whatever its own file
    // index.
    DefaultLogger()->Log(this, llVerbose, "  Stream #%d.%d -> #%d.%d (%s)", ist->file_index, ist->index,
                         JoinMode ? 0 : ost->file_index, ost->index, type);
    // The sync source is printed only when the stream takes its timing from another input than its
    // data.
    if (ost->sync_ist && ost->sync_ist != ist)
      DefaultLogger()->Log(this, llVerbose, " [sync #%d.%d (%s)]", ost->sync_ist->file_index, ost->sync_ist->index,
                           type);
  }
}

}  // namespace qarv

// Writing: every outgoing packet goes through MuxPacket (re-timed, through the stream's bitstream
// filters, interleaved into its file); encoded packets are counted on their way there and copied
// streams re-timed. Also the headers with their metadata and chapters, and closing the files.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/logger.h"
#include "avlib/unicode_io.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"

extern "C" {
#include <libavutil/intreadwrite.h>
}

namespace qarv {

namespace {

// Frees the packet on each way out of a scope, exceptions included. av_packet_free clears the
// pointer it is given, here just the parameter's copy.
struct TPacketFree {
  void operator()(AVPacket* p) const { FF.av_packet_free(&p); }
};
using TPacketPtr = std::unique_ptr<AVPacket, TPacketFree>;

}  // namespace

// Empties `pkt` whether the write succeeds or throws, so callers can reuse the same AVPacket but
// must read what they need from it beforehand.
void TCustomFFmpeg::MuxPacket(AVFormatContext* s, TAVOutputStream* ost, AVPacket* pkt) {
  // The stream's current time is where its packets end.
  int64_t end = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (end != AV_NOPTS_VALUE) {
    if (pkt->duration > 0) end += pkt->duration;
    // Packets come in decoding order, so one that ends at 2 may follow one that ends at 4; the
    // maximum keeps the time at 4. TranscodeLoop compares these times to choose its next input.
    ost->mux_time = std::max(ost->mux_time, end);
  }
  // The encoder and the filters come from the lead stream, since a later block of a joined output
  // has no encoder context of its own.
  TAVOutputStream* lead = LeadOf(ost);
  try {
    WriteFrame(s, pkt, lead->enc_ctx, lead->bitstream_filters);
  } catch (...) {
    FF.av_packet_unref(pkt);
    throw;
  }
  FF.av_packet_unref(pkt);
}

void TCustomFFmpeg::WriteFrame(AVFormatContext* s, AVPacket* pkt, AVCodecContext* avctx,
                               TBitstreamFilterChain& bsfs) {
  // The stream index travels beside the packet because DrainBitstreamFilters takes the same path
  // without one.
  FilterAndWrite(s, pkt, pkt->stream_index, avctx, bsfs);
}

void TCustomFFmpeg::DrainBitstreamFilters() {
  // Some filters hold packets back (rechunking audio, merging frames) until they see the next
  // one or the end; without the end their last packets would be lost.
  std::vector<const TBitstreamFilterChain*> done;
  for (TAVOutputStream* ost : ost_table) {
    TAVOutputStream* lead = LeadOf(ost);
    TBitstreamFilterChain& chain = lead->bitstream_filters;
    // Several slots can lead to the same chain; comparing addresses makes sure it gets its end
    // only once.
    if (chain.Empty() || std::find(done.begin(), done.end(), &chain) != done.end()) continue;
    done.push_back(&chain);
    FilterAndWrite(output_files[lead->file_index], nullptr, lead->index, lead->enc_ctx, chain);
  }
}

void TCustomFFmpeg::FilterAndWrite(AVFormatContext* s, AVPacket* pkt, int streamIndex, AVCodecContext* avctx,
                                   TBitstreamFilterChain& bsfs) {
  AVStream* stream = streamIndex >= 0 && static_cast<unsigned>(streamIndex) < s->nb_streams ? s->streams[streamIndex] : nullptr;

  // Returns when exit_on_error is off, so the code after a call must still send the packet on.
  auto report = [&](const TBitstreamFilterChain::TItem& item, int err) {
    std::string text = ErrorText(Format("%s failed for stream %d, codec %s", item.ctx->filter->name, streamIndex,
                                        avctx && avctx->codec ? avctx->codec->name : "copy"),
                                 err);
    if (exit_on_error) throw FFmpegException(text);
    DefaultLogger()->Log(this, llError, text);
  };

  // Filter i takes the packet and hands each packet it gives to filter i + 1; the writer comes
  // after the last one. A filter that fails passes the packet on as it was. A null packet is the
  // end: each filter gives up what it holds, then the end goes on.
  auto pass = [&](auto& self, size_t i, AVPacket* p) -> void {
    if (i == bsfs.items.size()) {
      // The end stops here. A null packet would make av_interleaved_write_frame empty its
      // interleaving queue, which is left to the trailer.
      if (!p) return;
      int ret = FF.av_interleaved_write_frame(s, p);
      if (ret < 0) throw FFmpegException(ErrorText("av_interleaved_write_frame()", ret), ret);
      return;
    }
    TBitstreamFilterChain::TItem& item = bsfs.items[i];
    int ret = 0;
    if (!item.initialized) {
      // A filter that never started holds nothing.
      if (!p) return self(self, i + 1, nullptr);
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
      // Filters start with their first packet. If the start fails, this packet goes on unfiltered
      // and the next one tries again.
      item.initialized = ret >= 0;
    }
    // The filter takes the packet when it is sent and may fail on it only when asked for its
    // output; a reference kept here is what goes on then.
    TPacketPtr kept(FF.av_packet_alloc());
    if (!kept) throw FFmpegException("Could not alloc buffer.");
    // At the end there is nothing to keep, and `kept` stays empty.
    if (ret >= 0 && p) ret = FF.av_packet_ref(kept.get(), p);
    // On success the filter owns the packet's data and `p` is left blank; on failure `p` is
    // untouched, so it can be passed on itself. Null tells the filter that no more input comes.
    if (ret >= 0) ret = FF.av_bsf_send_packet(item.ctx, p);
    if (ret < 0) {
      report(item, ret);
      self(self, i + 1, p);
      return;
    }
    TPacketPtr out(FF.av_packet_alloc());
    if (!out) throw FFmpegException("Could not alloc buffer.");
    // One packet sent may give none, one or several back. Each goes through the rest of the chain
    // before the next is fetched, which keeps their order.
    while ((ret = FF.av_bsf_receive_packet(item.ctx, out.get())) >= 0) {
      // The index is set again because a filter may hand out a packet it built itself.
      out->stream_index = streamIndex;
      self(self, i + 1, out.get());
      FF.av_packet_unref(out.get());
    }
    // EAGAIN means the filter wants more input and EOF that it is empty after the end; neither is
    // a failure.
    if (ret != AVERROR(EAGAIN) && ret != AVERROR_EOF) {
      report(item, ret);
      if (p) self(self, i + 1, kept.get());
    }
    // The end follows only after the held packets, or the next filter would be closed to them.
    if (!p) self(self, i + 1, nullptr);
  };
  pass(pass, 0, pkt);
}

// Takes a packet in the encoder's time base and sends it on in the stream's. Sizes are counted
// before the bitstream filters, so the totals are what the encoder produced.
void TCustomFFmpeg::DeliverEncoded(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, AVPacket* pkt,
                                   int* frame_size) {
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  size_t sd_size = 0;
  if (const uint8_t* sd = FF.av_packet_get_side_data(pkt, AV_PKT_DATA_QUALITY_STATS, &sd_size); sd && sd_size >= 6) {
    ost->coded_quality = static_cast<int>(AV_RL32(sd));
    ost->coded_pict_type = sd[4];
    const int errors = std::min<int>(sd[5], 4);
    // The errors are 8 bytes each from offset 8, so the side data must reach the end of each one
    // read: if 3 are announced in 24 bytes, only two are taken. At most four are read.
    for (int i = 0; i < errors && sd_size >= 8 + 8 * static_cast<size_t>(i + 1); ++i)
      ost->coded_error[i] = AV_RL64(sd + 8 + 8 * i);
  }
  if (video) {
    video_size += pkt->size;
    if (pkt->duration <= 0) pkt->duration = 1;  // one frame in the encoder's time base
  } else {
    audio_size += pkt->size;
  }
  // Read before MuxPacket, which empties the packet.
  if (frame_size) *frame_size = pkt->size;
  // Rescaling comes after the default duration is set: 1 in a 1/25 time base becomes 3600 in
  // 1/90000.
  FF.av_packet_rescale_ts(pkt, enc->time_base, ost->st->time_base);
  pkt->stream_index = ost->index;
  MuxPacket(s, ost, pkt);
  if (ost->logfile && enc->stats_out) std::fputs(enc->stats_out, ost->logfile);
}

// Each output stream that copies this input gets its own reference, so one packet can feed several
// streams and the caller's stays as it was.
void TCustomFFmpeg::CopyPacket(TAVInputStream* ist, int ist_index, const AVPacket* pkt) {
  for (TAVOutputStream* ost : ost_table) {
    if (ost->source_index != ist_index || ost->encoding_needed) continue;
    AVFormatContext* os = output_files[ost->file_index];
    // The start time is taken off both timestamps. With a start of 2 seconds and a 1/1000 output,
    // a pts of 450000 in 1/90000 becomes 5000 - 2000 = 3000.
    const int64_t start = FF.av_rescale_q(start_time, kMicroseconds, ost->st->time_base);
    // A copy begins with a key frame, so that it can be decoded from its start.
    if (ost->frame_number == 0 && !(pkt->flags & AV_PKT_FLAG_KEY) && !copy_initial_nonkeyframes) continue;
    switch (TypeOf(ist->st)) {
      case AVMEDIA_TYPE_AUDIO: audio_size += pkt->size; break;
      case AVMEDIA_TYPE_VIDEO:
        video_size += pkt->size;
        ost->sync_opts += 1;
        break;
      default: break;
    }
    // One packet serves for all copies; MuxPacket leaves it empty for the next turn.
    AVPacket* opkt = copy_packet_;
    if (FF.av_packet_ref(opkt, pkt) < 0) throw FFmpegException("av_mallocz fail");
    opkt->stream_index = ost->index;
    opkt->pts = pkt->pts == AV_NOPTS_VALUE ? AV_NOPTS_VALUE
                                           : FF.av_rescale_q(pkt->pts, ist->st->time_base, ost->st->time_base) - start;
    // A missing pts stays missing, but a missing dts is filled from the input stream's current
    // time, which is in microseconds.
    opkt->dts = (pkt->dts == AV_NOPTS_VALUE ? FF.av_rescale_q(ist->pts, kMicroseconds, ost->st->time_base)
                                            : FF.av_rescale_q(pkt->dts, ist->st->time_base, ost->st->time_base)) -
                start;
    opkt->duration = FF.av_rescale_q(pkt->duration, ist->st->time_base, ost->st->time_base);
    opkt->flags = pkt->flags;
    MuxPacket(os, ost, opkt);
    // While this is still 0 the stream goes on waiting for a key frame.
    ost->frame_number += 1;
  }
}

// Parameters, time bases and frame rates must be in place before the headers, as the muxer reads
// them there. It may then pick another time base, so packets are rescaled to the stream's value
// and not the encoder's.
void TCustomFFmpeg::WriteHeaders() {
  // The muxer learns each stream's final parameters from its encoder (or the copy's settings).
  for (TAVOutputStream* ost : ost_table) {
    if (!ost->enc_ctx) continue;  // a later block of a joined output: the same stream
    AVCodecContext* enc = ost->enc_ctx;
    if (FF.avcodec_parameters_from_context(ost->st->codecpar, enc) < 0) throw FFmpegException("av_mallocz fail");
    if (enc->time_base.num > 0 && enc->time_base.den > 0) ost->st->time_base = enc->time_base;
    if (ost->encoding_needed && enc->codec_type == AVMEDIA_TYPE_VIDEO && enc->framerate.num > 0)
      ost->st->avg_frame_rate = enc->framerate;
  }
  std::vector<AVFormatContext*> written;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    // Slots of a joined output share a context, and its header is written once.
    if (std::find(written.begin(), written.end(), os) != written.end()) continue;
    if (const int ret = FF.avformat_write_header(os, nullptr); ret < 0)
      SetupFailure(Format("Could not write header for output file #%d (incorrect codec parameters ?)", i), ret);
    written.push_back(os);
  }
  // The session description is logged only if each output is RTP; with no output it starts false.
  bool all_rtp = !written.empty();
  for (AVFormatContext* os : written) all_rtp = all_rtp && std::strcmp(os->oformat->name, "rtp") == 0;
  if (all_rtp) {
    char sdp[2048] = {};
    FF.av_sdp_create(written.data(), static_cast<int>(written.size()), sdp, sizeof sdp);
    std::string text = sdp;
    const char* blanks = " \t\r\n";
    size_t b = text.find_first_not_of(blanks), e = text.find_last_not_of(blanks);
    // Text of blanks alone becomes empty; `e` is used only when `b` found something.
    text = b == std::string::npos ? std::string() : text.substr(b, e - b + 1);
    DefaultLogger()->Log(this, llInfo, "SDP:\r\n" + text);
  }
}

void TCustomFFmpeg::ApplyMetadataMaps() {
  for (const auto& pair : meta_data_maps) {
    const TAVMetaDataMap& out = pair[0];
    const TAVMetaDataMap& in = pair[1];
    // A negative file index on either side turns the pair off.
    if (out.file_idx < 0 || in.file_idx < 0) continue;
    auto invalid = [this](const char* what, int index) {
      SetupFailure(Format("Invalid %s index %d while processing metadata maps", what, index));
    };
    if (out.file_idx >= nb_output_files) invalid("output file", out.file_idx);
    if (in.file_idx >= nb_input_files) invalid("input file", in.file_idx);
    // Gives the address of the dictionary pointer, not the dictionary, because av_dict_copy may
    // have to create it. Any other type letter means the file's own metadata.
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
    // Keys already in the output stay, so when two maps bring the same key the earlier one wins.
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
  // Any entry in the list turns the default off, even one skipped for a negative index. By default
  // the first input with chapters supplies them.
  if (!chapter_maps.empty()) return;
  for (int i = 0; i < nb_input_files; ++i) {
    if (!input_files[i]->nb_chapters) continue;
    // Joined slots share one output; it gets the chapters once.
    for (int j = 0; j < nb_output_files; ++j)
      if (std::find(output_files.begin(), output_files.begin() + j, output_files[j]) == output_files.begin() + j)
        CopyChapters(i, j);
    break;
  }
}

void TCustomFFmpeg::CopyChapters(int in_file, int out_file) {
  AVFormatContext* is = input_files[in_file];
  AVFormatContext* os = output_files[out_file];
  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in_ch = is->chapters[i];
    // This is the input's own time at which the output begins: a start of 10 seconds and an offset
    // of -2 give 12, so a chapter from 12 to 20 becomes 0 to 8.
    const int64_t ts_off = FF.av_rescale_q(start_time - input_files_ts_offset[in_file], kMicroseconds, in_ch->time_base);
    const int64_t rt =
        recording_time == INT64_MAX ? INT64_MAX : FF.av_rescale_q(recording_time, kMicroseconds, in_ch->time_base);
    if (in_ch->end < ts_off) continue;
    // Leaving the loop here relies on the chapters being ordered by start.
    if (rt != INT64_MAX && in_ch->start > rt + ts_off) break;
    auto* out_ch = static_cast<AVChapter*>(FF.av_mallocz(sizeof(AVChapter)));
    if (!out_ch) throw FFmpegException("av_mallocz fail");
    out_ch->id = in_ch->id;
    out_ch->time_base = in_ch->time_base;
    // A chapter already running at the output's start is cut to begin at 0, and one running past
    // the recording time ends there: with 30 seconds and no offset, 25 to 40 becomes 25 to 30.
    out_ch->start = std::max<int64_t>(0, in_ch->start - ts_off);
    out_ch->end = std::min(rt, in_ch->end - ts_off);
    if (metadata_chapters_autocopy) FF.av_dict_copy(&out_ch->metadata, in_ch->metadata, 0);
    // The list and the chapters come from the libraries' allocator because avformat_free_context
    // frees them. If the call fails the old list is still valid, so only the new chapter is
    // released.
    auto* list = static_cast<AVChapter**>(
        FF.av_realloc(os->chapters, (static_cast<size_t>(os->nb_chapters) + 1) * sizeof(AVChapter*)));
    if (!list) {
      FF.av_dict_free(&out_ch->metadata);
      FF.av_free(out_ch);
      throw FFmpegException("av_realloc fail");
    }
    os->chapters = list;
    os->chapters[os->nb_chapters++] = out_ch;
  }
}

void TCustomFFmpeg::ReleaseOutputFiles() {
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* oc = output_files[i];
    if (!oc) continue;
    // Joined slots share one context: clear them all before it is freed.
    for (int j = i; j < nb_output_files; ++j)
      if (output_files[j] == oc) output_files[j] = nullptr;
    // Copied now, since the url is freed with the context but is needed afterwards.
    std::string url = oc->url ? oc->url : "";
    bool writesFile = oc->oformat && !(oc->oformat->flags & AVFMT_NOFILE);
    // avformat_free_context does not close the file, so this must come first; the size check below
    // also needs it closed.
    if (writesFile && oc->pb) CloseMediaIO(&oc->pb);
    FF.avformat_free_context(oc);
    if (writesFile && !url.empty()) {
      std::error_code ec;
      std::filesystem::path path = URLToFileName(url);
      // An output that received nothing is deleted. The error_code forms do not throw, and a
      // failed file_size returns the largest value, not 0, so that file stays.
      if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) == 0)
        std::filesystem::remove(path, ec);
    }
  }
  for (auto& block : output_streams_for_file) {
    for (auto& ost : block)
      if (ost) EncoderList.Close(ost.get());
    // The encoders are closed while their stream records still exist; only then are the records
    // dropped.
    block.clear();
  }
  nb_output_files = 0;
}

}  // namespace qarv

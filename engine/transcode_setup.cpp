// A conversion's set-up: the input and output tables, which input stream feeds which output
// stream, the parameters of copied and re-encoded streams, then the encoders, decoders, clocks
// and headers (each stage's own file does its part) and the stream mapping printed; and the
// clean-up that releases all of it.
#include <algorithm>
#include <climits>
#include <cstdio>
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
    // The product is taken in 64 bits so that large dimensions cannot overflow an int. A 1920x1080
    // stream scores 2073600 and beats a 1280x720 one with 921600.
    case AVMEDIA_TYPE_VIDEO: return static_cast<int64_t>(par->width) * par->height;
    case AVMEDIA_TYPE_AUDIO: return par->ch_layout.nb_channels;
    // Other types all score alike, and only a greater score replaces the stream already found, so
    // the first subtitle stream is kept.
    default: return 0;
  }
}

// Cover art shows as a video stream of one picture, often larger than the video itself: it is
// taken only when no other unused stream of the type is left.
bool IsCoverArt(const AVStream* st) { return st->disposition & AV_DISPOSITION_ATTACHED_PIC; }

// `stream_index` is the stream's place in its own container, not in ist_table. A file without the
// program yields false for all its streams, which rules the whole file out.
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

// Cleans up on both ways out: after a failure the tables may be half built, so TranscodeCleanup
// has to cope with any stage of the set-up. The exception then goes on to the caller unchanged.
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

// In a joined output several entries of output_files hold the same context, and only the first
// block's streams have encoders. A stream without one is led by the stream of equal index in that
// first block: with files 0 and 1 joined, stream 1 of block 1 is led by stream 1 of block 0. Any
// other stream leads itself.
TAVOutputStream* TCustomFFmpeg::LeadOf(const TAVOutputStream* ost) const {
  if (JoinMode && !ost->enc_ctx) {
    AVFormatContext* oc = output_files[ost->file_index];
    for (int j = 0; j < nb_output_files; ++j) {
      if (output_files[j] != oc) continue;
      const auto& block = output_streams_for_file[j];
      if (ost->index >= 0 && static_cast<size_t>(ost->index) < block.size() && block[ost->index])
        return block[ost->index].get();
      // Only the first block that shares the context counts; without a stream at that index there,
      // the stream falls back to itself.
      break;
    }
  }
  return const_cast<TAVOutputStream*>(ost);
}

AVCodecContext* TCustomFFmpeg::EncoderOf(const TAVOutputStream* ost) const { return LeadOf(ost)->enc_ctx; }

// Later steps index the tables that earlier ones fill, so the order matters: input tables, map
// checks, mapping, parameters, then opening and headers. Each failure leaves by exception and
// relies on Transcode for the release.
void TCustomFFmpeg::TranscodeSetup() {
  no_packet.assign(MaxFiles, false);
  no_packet_count = 0;
  join_file_ = 0;
  // These frames and packets outlive one conversion: TranscodeCleanup leaves them, so a later run
  // allocates only those still null.
  for (AVFrame** f : {&decoded_frame_, &filtered_frame_, &encode_frame_})
    if (!*f && !(*f = FF.av_frame_alloc())) throw FFmpegException("av_mallocz fail");
  for (AVPacket** p : {&encode_packet_, &copy_packet_, &read_packet_})
    if (!*p && !(*p = FF.av_packet_alloc())) throw FFmpegException("av_mallocz fail");

  // Input tables.
  file_table.assign(nb_input_files, TAVInputFile{});
  ist_table.clear();
  int nb_istreams = 0;
  for (int i = 0; i < nb_input_files; ++i) {
    // The place of the file's first stream in the flat ist_table. With files of 2 and 3 streams
    // the offsets are 0 and 2, so stream #1.2 is entry 4.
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
        // Until an output takes it, a stream counts as unused; the mapping below reads and clears
        // this flag.
        ist->discard = 1;
        auto& contexts = input_codec_contexts[j];
        if (static_cast<size_t>(k) >= contexts.size()) {
          // A stream that appeared after the input was opened: it gets its context now.
          AVCodecContext* dec = FF.avcodec_alloc_context3(nullptr);
          if (!dec) throw FFmpegException("av_mallocz fail");
          contexts.resize(k + 1, nullptr);
          contexts[k] = dec;
          FF.avcodec_parameters_to_context(dec, ist->st->codecpar);
          // The codec parameters do not carry the packets' time base, so it has to be set
          // separately.
          dec->pkt_timebase = ist->st->time_base;
        }
        // Borrowed from input_codec_contexts; the clean-up only clears this pointer.
        ist->dec_ctx = contexts[k];
        if (rate_emu) ist->start = Now();
        if (autorotate && ist->st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
          // EnableFilter is one switch for the whole conversion: a single turned stream sends
          // every re-encoded video output through ConfigureFilters. It has to be set before
          // SetEncodingParameters reads it.
          ist->turn = ReadDisplayRotation(ist->st).Turn;
          // Turning is a filter: the pictures go through a graph even without filters of the user's.
          if (ist->turn) EnableFilter = true;
        }
        ist_table.push_back(std::move(ist));
      }
    }
  } catch (const std::bad_alloc&) {
    // Callers get the engine's own exception for lack of memory here too, as with the library's
    // allocations.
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
    // Blocks of a joined output are counted one by one: three inputs joined into an output of two
    // streams make six records.
    nb_ostreams += static_cast<int>(output_streams_for_file[i].size());
  }
  nb_streams_per_output = static_cast<int>(output_streams_for_file[0].size());

  // Map checks.
  const int nb_stream_maps = static_cast<int>(stream_maps.size());
  // Maps are all or nothing: either none, or one for each output stream, in the order in which
  // ost_table is filled.
  if (nb_stream_maps > 0 && nb_stream_maps != nb_ostreams)
    throw FFmpegException("Number of stream maps must match number of output streams");
  // Checked here once, so that the mapping can index file_table and ist_table directly. The file
  // index is tested before it is used to look up the stream count.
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
  // `k` counts outputs and `n` counts streams across all of them, which is how a stream finds its
  // map: after an output of two streams, the first stream of the next one uses map 2.
  for (int k = 0, n = 0; k < nb_output_files; ++k) {
    AVFormatContext* os = output_files[k];
    for (size_t i = 0; i < output_streams_for_file[k].size(); ++i, ++n) {
      TAVOutputStream* ost = output_streams_for_file[k][i].get();
      ost->st = os->streams[i];
      ost_table.push_back(ost);
      // The lead's settings must be in place before the parameter loop, which chooses between
      // copying and encoding by stream_copy.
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
        // No maps: look through all inputs for the best unused stream of the type. `found` is a
        // place in ist_table, -1 while there is none.
        int found = -1;
        for (int j = 0; j < nb_istreams; ++j) {
          TAVInputStream* cand = ist_table[j].get();
          // A stream set to be discarded entirely by the demuxer delivers no packets, so it is no
          // candidate even when unused.
          if (!cand->discard || cand->st->discard >= AVDISCARD_ALL || TypeOf(cand->st) != type) continue;
          if (opt_programid && !InProgram(input_files[cand->file_index], opt_programid, cand->st->index)) continue;
          // Block k of a joined output continues with input k and may not borrow from another
          // file.
          if (JoinMode && cand->file_index != k) continue;
          if (found < 0) {
            found = j;
            continue;
          }
          // Of equals the first one stays.
          const AVStream* best = ist_table[found]->st;
          // Cover or not is decided before size: a 3000x3000 cover scores 9000000, yet it loses to
          // a 1920x1080 video with 2073600. The score counts only between two covers or two
          // streams that are none.
          if (IsCoverArt(cand->st) != IsCoverArt(best)) {
            if (IsCoverArt(best)) found = j;
          } else if (DescriptionScore(cand->st) > DescriptionScore(best)) {
            found = j;
          }
        }
        // With a program chosen or a joined output there is no sharing: the loop below checks
        // neither the program nor the file, and could take a stream from outside them.
        if (!opt_programid && !JoinMode && (found < 0 || IsCoverArt(ist_table[found]->st))) {
          // Nothing left unused, or only a cover picture: share the last stream of the type with
          // another output, a moving picture before a cover.
          int shared = -1;
          for (int j = 0; j < nb_istreams; ++j) {
            TAVInputStream* cand = ist_table[j].get();
            if (TypeOf(cand->st) != type || cand->st->discard >= AVDISCARD_ALL) continue;
            // A cover never replaces a moving picture, while a later moving picture replaces
            // whatever is held. Video, cover, video gives the third stream; video, cover gives the
            // first.
            if (shared < 0 || IsCoverArt(ist_table[shared]->st) || !IsCoverArt(cand->st)) shared = j;
          }
          // An unused cover already found gives way only to a moving picture, not to another
          // cover. With nothing found, a shared cover is still better than failing.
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
      // Marks the stream as taken, so the next output stream of the type looks for another one
      // first: two audio outputs over two audio inputs get one each.
      ist->discard = 0;
      if (nb_stream_maps > 0) {
        // The stream an output is synchronised to may differ from its source only when a map says
        // so.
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
    // In a joined output each block arrives here with the lead's encoder, so of the values written
    // below those of the last block remain.
    AVCodecContext* enc = EncoderOf(ost);
    AVCodecContext* dec = ist->dec_ctx;
    // Tags the output already has win over the input's; the disposition below is replaced
    // outright.
    if (metadata_streams_autocopy) FF.av_dict_copy(&ost->st->metadata, ist->st->metadata, AV_DICT_DONT_OVERWRITE);
    ost->st->disposition = ist->st->disposition;
    enc->bits_per_raw_sample = dec->bits_per_raw_sample;
    enc->chroma_sample_location = dec->chroma_sample_location;
    if (ost->stream_copy) SetCopyParameters(ost, ist, enc, output_files[ost->file_index]);
    else SetEncodingParameters(ost, ist, enc, static_cast<int>(n));
  }

  // Marks its stream for decoding, so it comes before the decoders are opened. It also needs the
  // finished input table.
  PrepareSubtitleOverlay();
  // Decoders first: a subtitle encoder needs the header its decoder makes when it opens.
  OpenDecoders();
  OpenEncoders();
  InitInputTimeStamps();
  ApplyMetadataMaps();
  ApplyChapterMaps();
  WriteHeaders();
  DumpStreamMapping();
}

void TCustomFFmpeg::PrepareSubtitleOverlay() {
  // ist_table is rebuilt by each set-up, so a pointer kept from an earlier one would refer to a
  // destroyed record.
  overlay_ist = nullptr;
  if (overlay_stream < 0) return;
  // SetupFailure throws and does not return; the lookup after it depends on these bounds.
  if (overlay_file >= static_cast<int>(file_table.size()) || overlay_stream >= file_table[overlay_file].nb_streams)
    SetupFailure(Format("subtitle_overlay: there is no input stream #%d.%d", overlay_file, overlay_stream));
  TAVInputStream* ist = ist_table[file_table[overlay_file].ist_index + overlay_stream].get();
  // The descriptor is null for a codec id the library does not know, and such a stream is refused
  // like a text subtitle, which has no pictures to draw.
  const AVCodecDescriptor* d = FF.avcodec_descriptor_get(ist->st->codecpar->codec_id);
  if (TypeOf(ist->st) != AVMEDIA_TYPE_SUBTITLE || !d || !(d->props & AV_CODEC_PROP_BITMAP_SUB))
    SetupFailure(Format("subtitle_overlay: input stream #%d.%d holds no bitmap subtitles", overlay_file, overlay_stream));
  // Decoded for the pictures, though no output stream takes it.
  ist->discard = 0;
  ist->decoding_needed = 1;
  // Lets the demuxer deliver the packets even if the stream had been switched off. This happens
  // after the mapping, so it does not change which streams the outputs were given.
  ist->st->discard = AVDISCARD_DEFAULT;
  overlay_ist = ist;
}

// Fills an encoder context that only describes the copied stream. `ist->decoding_needed` is left
// as it is, because another output may re-encode the same input.
void TCustomFFmpeg::SetCopyParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc,
                                      AVFormatContext* os) {
  AVCodecContext* dec = ist->dec_ctx;
  // Copies of the extradata are allocated with padding, and the padded size has to fit an int. The
  // sum is made in 64 bits so that the test itself cannot overflow.
  if (static_cast<int64_t>(dec->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT_MAX)
    throw FFmpegException("icodec.extradata_size is invalid (too large)");

  // The copy takes everything the input says about the stream (muxers need more of it than the
  // old library kept per stream), then the rules below. The tag and, for video, the aspect the
  // output was given stay the output's own.
  const uint32_t own_tag = enc->codec_tag;
  const AVRational own_aspect = enc->sample_aspect_ratio;
  AVCodecParameters* par = FF.avcodec_parameters_alloc();
  if (!par) throw FFmpegException("av_mallocz fail");
  // Goes by way of a temporary parameter set, freed on success and failure alike before the result
  // is tested.
  int ret = FF.avcodec_parameters_from_context(par, dec);
  if (ret >= 0) ret = FF.avcodec_parameters_to_context(enc, par);
  FF.avcodec_parameters_free(&par);
  if (ret < 0) throw FFmpegException("av_mallocz fail");
  enc->codec_tag = own_tag;
  // With no tag of its own, the output takes the input's if the container has no tag table, if the
  // table gives that tag the same codec, or if it has no tag for the codec. Otherwise the tag
  // stays 0 and the muxer chooses one: the input's tag could mean another codec there.
  if (!enc->codec_tag) {
    const AVCodecTag* const* table = os->oformat->codec_tag;
    if (!table || FF.av_codec_get_id(table, dec->codec_tag) == enc->codec_id ||
        FF.av_codec_get_tag(table, dec->codec_id) <= 0)
      enc->codec_tag = dec->codec_tag;
  }
  enc->bit_rate = dec->bit_rate;
  // The rate control limits are not part of the codec parameters, so the copy above did not bring
  // them.
  enc->rc_max_rate = dec->rc_max_rate;
  enc->rc_buffer_size = dec->rc_buffer_size;

  enc->time_base = ist->st->time_base;
  // A container tick finer than a millisecond gives way to the decoder's longer frame time. With a
  // decoder time base of 1/50, two ticks a frame and a stream time base of 1/90000, 0.04 s is the
  // longer and the result is 2/50, reduced to 1/25. A stream time base of exactly 1/1000 is kept.
  if (dec->time_base.num && dec->time_base.den &&
      av_q2d(dec->time_base) * dec->ticks_per_frame > av_q2d(ist->st->time_base) &&
      av_q2d(ist->st->time_base) < 1.0 / 1000) {
    FF.av_reduce(&enc->time_base.num, &enc->time_base.den,
                 static_cast<int64_t>(dec->time_base.num) * dec->ticks_per_frame, dec->time_base.den, INT_MAX);
  }

  // Copied packets are not decoded, so settings that work on samples or pictures are refused here
  // rather than silently ignored.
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
      // The lock is held for the whole if statement, so the list is tested under it, and it is
      // released when the exception leaves.
      if (std::lock_guard guard(PostHookLock()); !PostHooks.Empty())
        throw FFmpegException("-vcodec copy and PostHooks are incompatible (frames are not decoded)");
      // The output's aspect counts only when both parts are positive; an unset 0/1 leaves the
      // input's aspect from the copy.
      if (own_aspect.num > 0 && own_aspect.den > 0) enc->sample_aspect_ratio = own_aspect;
      break;
    case AVMEDIA_TYPE_SUBTITLE: break;
    default: throw FFmpegException("invalid codec_type of output stream");
  }
  ost->encoding_needed = 0;
}

// Prepares the converters between decoder and encoder from the format the input declares, and
// marks both ends as needed. `position` is the stream's place among all output streams and goes
// into the name of its pass log.
void TCustomFFmpeg::SetEncodingParameters(TAVOutputStream* ost, TAVInputStream* ist, AVCodecContext* enc,
                                          int position) {
  AVCodecContext* dec = ist->dec_ctx;
  switch (enc->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // Holds samples in the encoder's format and layout; 1024 is only the initial capacity, since
      // the library's FIFO grows when written to.
      if (!ost->fifo) {
        ost->fifo = FF.av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, 1024);
        if (!ost->fifo) throw FFmpegException("av_fifo_alloc fail");
      }
      ost->reformat_pair = -6;
      // Only the rates are compared here: 44100 to 48000 Hz needs resampling, and so does an equal
      // rate when audio_sync_method is above 1.
      ost->audio_resample = dec->sample_rate != enc->sample_rate || audio_sync_method > 1;
      break;
    case AVMEDIA_TYPE_VIDEO: {
      if (enc->pix_fmt == AV_PIX_FMT_NONE)
        throw FFmpegException("Video pixel format is unknown, stream cannot be encoded");
      // No decoder here makes such a picture, and a scaler made for a damaged header's size
      // would take gigabytes before the first packet showed it false.
      if (static_cast<int64_t>(dec->width) * dec->height > kMaxPicturePixels)
        throw FFmpegException(Format("Input picture %dx%d is larger than %lld pixels: it cannot be decoded",
                                     dec->width, dec->height, static_cast<long long>(kMaxPicturePixels)));
      // Any one difference is enough: a picture of the same size in another pixel format still
      // goes through the scaler.
      ost->video_resample = dec->width != enc->width || dec->height != enc->height || dec->pix_fmt != enc->pix_fmt;
      if (ost->video_resample) {
        NewScaledPicture(ost, enc);
        if (ost->img_resample_ctx) FF.sws_freeContext(ost->img_resample_ctx);
        ost->img_resample_ctx = NewScaler(dec->width, dec->height, dec->pix_fmt, enc->width, enc->height, enc->pix_fmt);
        if (!ost->img_resample_ctx) throw FFmpegException("Cannot get resampling context");
        // The parameter loop copied the input's bit depth just before; it no longer describes
        // pictures that have been converted.
        enc->bits_per_raw_sample = 0;
      }
      ost->resample_height = dec->height;
      ost->resample_width = dec->width;
      ost->resample_pix_fmt = dec->pix_fmt;
      // Cleared so that the message below cannot quote an earlier error.
      LastErrMsg.clear();
      if (EnableFilter && ConfigureFilters(ist, ost) != 0)
        throw FFmpegException(LastErrMsg.empty() ? std::string("Error opening filters!")
                                                 : "Error opening filters: " + LastErrMsg);
      // Started only once the graph is configured; a failure above has already thrown.
      if (EnableFilter) StartFilterWorker(ist);
      break;
    }
    case AVMEDIA_TYPE_SUBTITLE: break;
    default: throw FFmpegException("invalid codec_type of output stream");
  }
  ost->encoding_needed = 1;
  ist->decoding_needed = 1;

  // Each stream has its own log, "ffmpeg2pass-0.log" for the first with the default prefix. The
  // second pass finds it by position, so the output streams must come in the same order in both
  // passes.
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
      // This code is reported as lack of memory, any other nonzero result as a file that cannot be
      // read.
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

// Runs after success and after a failure at any stage, so each release tests its pointer first and
// leaves it null. The input records are owned by ist_table and destroyed here; the output records
// belong to output_streams_for_file and stay, emptied of what the conversion gave them.
void TCustomFFmpeg::TranscodeCleanup() {
  if (graph) FF.avfilter_graph_free(&graph);
  for (AVFilterGraph*& g : extra_graphs_) FF.avfilter_graph_free(&g);
  extra_graphs_.clear();
  no_packet.clear();
  no_packet_count = 0;
  file_table.clear();

  // Codecs first, while the records that the lists point at still exist; the encoder threads
  // before the encoders they use.
  StopEncodeWorkers();
  EncoderList.CloseAll();
  DecoderList.CloseAll();

  for (auto& ist : ist_table) {
    // The filters belonged to the graphs freed above, so these pointers are cleared, not released.
    ist->input_video_filter = ist->output_video_filter = nullptr;
    ist->dec_ctx = nullptr;
  }
  ist_table.clear();

  for (TAVOutputStream* ost : ost_table) {
    if (ost->logfile) {
      std::fclose(ost->logfile);
      ost->logfile = nullptr;
    }
    // This function takes the bare pointer, so the field is cleared by hand; av_frame_free and
    // swr_free below clear theirs themselves.
    if (ost->fifo) {
      FF.av_audio_fifo_free(ost->fifo);
      ost->fifo = nullptr;
    }
    if (ost->pict_tmp) FF.av_frame_free(&ost->pict_tmp);
    if (ost->last_picture) FF.av_frame_free(&ost->last_picture);
    ost->forced_kf_pts.clear();
    ost->forced_kf_count = 0;
    if (ost->img_resample_ctx) {
      FF.sws_freeContext(ost->img_resample_ctx);
      ost->img_resample_ctx = nullptr;
    }
    if (ost->resample) FF.swr_free(&ost->resample);
    if (ost->reformat_ctx) FF.swr_free(&ost->reformat_ctx);
    // Its record went with ist_table above.
    ost->sync_ist = nullptr;
  }
  ost_table.clear();
}

// Prints what is mapped so far before it logs and throws, so the user can see which streams the
// message is about. It does not return.
void TCustomFFmpeg::SetupFailure(const std::string& message, int av_error) {
  DumpStreamMapping();
  DefaultLogger()->Log(this, llError, message);
  throw FFmpegException(message, av_error);
}

void TCustomFFmpeg::DumpStreamMapping() {
  std::vector<AVFormatContext*> dumped;
  for (int i = 0; i < nb_output_files; ++i) {
    AVFormatContext* os = output_files[i];
    // Joined outputs share one context, which is dumped only once.
    if (!os || std::find(dumped.begin(), dumped.end(), os) != dumped.end()) continue;
    FF.av_dump_format(os, i, os->url, 1);
    dumped.push_back(os);
  }
  // A negative level silences the mapping list, but not the format dumps above.
  if (verbose < 0) return;
  DefaultLogger()->Log(this, llVerbose, "Stream mapping:");
  for (TAVOutputStream* ost : ost_table) {
    if (ost->source_index < 0 || static_cast<size_t>(ost->source_index) >= ist_table.size()) continue;
    const TAVInputStream* ist = ist_table[ost->source_index].get();
    const char* type = MediaTypeName(TypeOf(ost->st));
    // All blocks of a joined output are shown as file 0, since they end up in the same output.
    DefaultLogger()->Log(this, llVerbose, "  Stream #%d.%d -> #%d.%d (%s)", ist->file_index, ist->index,
                         JoinMode ? 0 : ost->file_index, ost->index, type);
    if (ost->sync_ist && ost->sync_ist != ist)
      DefaultLogger()->Log(this, llVerbose, " [sync #%d.%d (%s)]", ost->sync_ist->file_index, ost->sync_ist->index,
                           type);
  }
}

}  // namespace qarv

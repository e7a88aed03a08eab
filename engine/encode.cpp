// Encoders: opened under the codec lock, the encoder threads (made on first use, their packets
// collected on the loop's thread), the packets taken from an encoder the loop drives itself, the
// end-of-stream drain, the two-pass statistics and the forced key frames.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/utils.h"
#include "engine/ffmpeg.h"
#include "engine/mpeg4_colour.h"

namespace qarv {

namespace {

// The MPEG-4 Part 2 encoder leaves the colour properties it was given out of its headers: they go
// into the visual object header of its global header, where a player reads them.
void WriteColourDescription(AVCodecContext* enc) {
  if (enc->codec_id != AV_CODEC_ID_MPEG4 || !enc->extradata || enc->extradata_size <= 0) return;
  if (enc->color_primaries == AVCOL_PRI_UNSPECIFIED && enc->color_trc == AVCOL_TRC_UNSPECIFIED &&
      enc->colorspace == AVCOL_SPC_UNSPECIFIED && enc->color_range == AVCOL_RANGE_UNSPECIFIED)
    return;
  std::vector<uint8_t> header(enc->extradata, enc->extradata + enc->extradata_size);
  if (!WriteMpeg4ColourDescription(header, enc->color_primaries, enc->color_trc, enc->colorspace,
                                   enc->color_range == AVCOL_RANGE_JPEG))
    return;
  auto* data = static_cast<uint8_t*>(FF.av_mallocz(header.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!data) throw FFmpegException("av_malloc failed");
  std::memcpy(data, header.data(), header.size());
  FF.av_freep(&enc->extradata);
  enc->extradata = data;
  enc->extradata_size = static_cast<int>(header.size());
}

}  // namespace

void TCustomFFmpeg::OpenEncoders() {
  for (size_t n = 0; n < ost_table.size(); ++n) {
    TAVOutputStream* ost = ost_table[n];
    // In JoinMode the later blocks share the first block's encoders.
    if (!ost->encoding_needed || !ost->enc_ctx) continue;
    AVCodecContext* enc = ost->enc_ctx;
    TAVInputStream* ist = ist_table[ost->source_index].get();
    const AVMediaType type = TypeOf(ost->st);
    const AVCodec* codec =
        n < output_codecs.size() && output_codecs[n] ? output_codecs[n] : FF.avcodec_find_encoder(enc->codec_id);
    if (!codec)
      SetupFailure(Format("Encoder (codec id %d) not found for output stream #%d.%d (%s)",
                          static_cast<int>(enc->codec_id), ost->file_index, ost->index, MediaTypeName(type)));
    AVCodecContext* dec = ist->dec_ctx;
    if (dec->subtitle_header && !enc->subtitle_header) {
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
    if (LockedCodecOpen(enc, codec, nullptr) < 0)
      SetupFailure(Format("Error while opening encoder for output stream #%d.%d (%s) - maybe incorrect parameters "
                          "such as bit_rate, rate, width or height. Please check error log message to find out "
                          "more detail information.",
                          ost->file_index, ost->index, MediaTypeName(type)));
    if (type == AVMEDIA_TYPE_VIDEO) WriteColourDescription(enc);
    EncoderList.Add(ost, &ost->enc_ctx);
    extra_size += enc->extradata_size;
    // The FIFO holds samples in the format the opened encoder takes.
    if (type == AVMEDIA_TYPE_AUDIO) {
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

TEncodeWorker* TCustomFFmpeg::EncodeWorkerFor(const TAVOutputStream* ost, AVCodecContext* enc) {
  for (const auto& w : encode_workers_)
    if (w->Encoder() == enc) return w.get();
  // Only where the inputs were given threads: one thread means one thread.
  if (scaler_threads_ <= 1 || ost->logfile || !vstats_filename.empty()) return nullptr;
  try {
    if (enc->codec_type == AVMEDIA_TYPE_VIDEO) {
      // Two cores need no scaler thread: the encoder scales the picture it needs next when nobody
      // has, and scaler threads take the cores beyond two. Threads that would only take turns on
      // the cores with those doing the work cost switches and caches: on 1080p30 H.264 two scaler
      // threads took 3 % more wall time and 2 % more CPU time, on the 4K HEVC clip, beside the
      // decoder's frame threads, 5 % more wall time, 6 % more CPU time and a waiting 4K picture
      // more (whole processes, paired rounds).
      const AVCodecContext* dec = ist_table[ost->source_index]->dec_ctx;
      const bool decoder_threads = dec && dec->thread_count > 1 && dec->active_thread_type != 0;
      const int scalers = std::max(0, scaler_threads_ - 2);
      // Where the loop decodes alone it scales as well, once enough pictures wait: one for each
      // scaler thread and the encoder, and one more. Where the decoder has threads of its own the
      // loop had better go on feeding them packets and waits; a picture for each scaler and, while
      // pictures are small, a few more absorb the jitter between decoder and encoder.
      size_t depth = static_cast<size_t>(scalers) + 2;
      if (decoder_threads) {
        const int picture = FF.av_image_get_buffer_size(dec->pix_fmt, dec->width, dec->height, 1);
        constexpr int kWaitingBytes = 16 << 20;  // five 1080p pictures; 4K ones get one
        const size_t fit = picture > 0 ? std::min<size_t>(2 + 2 * scalers, kWaitingBytes / picture) : 0;
        depth = std::max<size_t>(scalers, fit);  // the worker keeps at least one
      }
      encode_workers_.push_back(
          std::make_unique<TEncodeWorker>(enc, depth, WorkerScalerMaker(enc), scalers, !decoder_threads));
    } else if (enc->codec_type == AVMEDIA_TYPE_AUDIO) {
      // Encoder frames of audio are small: enough for the time a picture takes.
      encode_workers_.push_back(std::make_unique<TEncodeWorker>(enc, 8));
    } else {
      return nullptr;
    }
  } catch (const std::system_error&) {
    return nullptr;  // no thread to be had: the loop encodes itself
  }
  return encode_workers_.back().get();
}

void TCustomFFmpeg::CollectEncoded(bool wait) {
  int error = 0;
  const char* failure = nullptr;
  for (const auto& w : encode_workers_) {
    if (wait) w->Wait();
    w->Take(encoded_);
    if (!error && (error = w->Error()) != 0)
      failure = w->Encoder()->codec_type == AVMEDIA_TYPE_VIDEO ? "Video encoding failed" : "Audio encoding failed";
  }
  while (!encoded_.empty()) {
    TEncodeWorker::TDone done = encoded_.front();
    encoded_.pop_front();
    try {
      DeliverEncoded(done.file, done.ost, EncoderOf(done.ost), done.pkt, nullptr);
    } catch (...) {
      FF.av_packet_free(&done.pkt);
      throw;
    }
    FF.av_packet_free(&done.pkt);
  }
  if (error) throw FFmpegException(failure, error);
}

void TCustomFFmpeg::StopEncodeWorkers() {
  encode_workers_.clear();  // each joins its thread and drops what still waits
  for (TEncodeWorker::TDone& d : encoded_) FF.av_packet_free(&d.pkt);
  encoded_.clear();
}

void TCustomFFmpeg::ReceiveEncoded(AVFormatContext* s, TAVOutputStream* ost, AVCodecContext* enc, int* frame_size) {
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  AVPacket* pkt = encode_packet_;
  for (;;) {
    int ret = FF.avcodec_receive_packet(enc, pkt);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return;
    if (ret < 0) throw FFmpegException(video ? "Video encoding failed" : "Audio encoding failed");
    DeliverEncoded(s, ost, enc, pkt, frame_size);
  }
}

void TCustomFFmpeg::FlushEncoders() {
  // In JoinMode the records of the input being joined hold what is left.
  auto live = [this](size_t position) {
    return !JoinMode || nb_streams_per_output <= 0 ||
           static_cast<int>(position) / nb_streams_per_output == join_file_;
  };
  for (size_t n = 0; n < ost_table.size(); ++n) {
    TAVOutputStream* ost = ost_table[n];
    AVCodecContext* enc = EncoderOf(ost);
    if (!ost->encoding_needed || !live(n) || !enc || enc->codec_type != AVMEDIA_TYPE_AUDIO) continue;
    QueueAudio(ost, enc, nullptr, 0);  // what the audio filters still hold
    EncodeAudioFifo(output_files[ost->file_index], ost, enc, true);
  }
  std::vector<AVCodecContext*> drained;
  for (size_t n = 0; n < ost_table.size(); ++n) {
    TAVOutputStream* ost = ost_table[n];
    AVCodecContext* enc = EncoderOf(ost);
    if (!ost->encoding_needed || !live(n) || !enc) continue;
    if (enc->codec_type != AVMEDIA_TYPE_AUDIO && enc->codec_type != AVMEDIA_TYPE_VIDEO) continue;
    if (std::find(drained.begin(), drained.end(), enc) != drained.end()) continue;
    drained.push_back(enc);
    if (TEncodeWorker* worker = EncodeWorkerFor(ost, enc)) {
      worker->Send(nullptr, output_files[ost->file_index], ost);
      CollectEncoded(true);
      continue;
    }
    int ret = FF.avcodec_send_frame(enc, nullptr);
    if (ret < 0 && ret != AVERROR_EOF)
      throw FFmpegException(enc->codec_type == AVMEDIA_TYPE_VIDEO ? "Video encoding failed" : "Audio encoding failed");
    ReceiveEncoded(output_files[ost->file_index], ost, enc, nullptr);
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

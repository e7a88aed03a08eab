// Audio decoding of the probe decoder: one packet's samples as one block in the wanted layout.
#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "avlib/entry_points.h"
#include "avlib/loader.h"
#include "avlib/utils.h"
#include "decoder/ff_decoder.h"

namespace qarv {

// Reads packets until one of the chosen audio stream yields samples, then turns its frames into
// one block of packed 16-bit samples with the wanted channel count and rate. DecodeAudio guards
// DecodeAudioBlock, which picks the stream, opens the codec and gathers the frames; DeliverAudio
// then copies, reformats or resamples them and fills FWaveInfo. The block's Buffer points into a
// vector owned by the decoder, so FWaveInfo is reset before that memory is written again. The two
// converters live on between blocks and are remade when a layout they were set up for changes.
void TFFDecoder::ResetWave() { FWaveInfo = TWaveInfo{}; }

// swr_free also nulls the pointer, and a null pointer is what makes DeliverAudio build a new
// converter. The cleared key cannot match a later block, because DeliverAudio refuses zero
// channels or a zero rate before it compares.
void TFFDecoder::FreeAudioConverters() {
  if (FAudioResampler) FF.swr_free(&FAudioResampler);
  if (FAudioReformatter) FF.swr_free(&FAudioReformatter);
  FConverterInChannels = FConverterInRate = 0;
  FConverterInFormat = -1;
}

// Only the resampler depends on the wanted layout. The reformatter is used just when input and
// wanted layout agree, so going from 2 channels to 1 and back on a stereo stream can use the same
// reformatter again. The value is not checked here; DeliverAudio refuses zero or less.
void TFFDecoder::SetDesireAudioChannels(int value) {
  if (value == FDesireAudioChannels) return;
  FDesireAudioChannels = value;
  if (FAudioResampler) FF.swr_free(&FAudioResampler);
}

// An unchanged value returns early, which keeps the resampler together with the samples it still
// holds back. The block already in FWaveInfo keeps its old rate.
void TFFDecoder::SetDesireAudioSampleRate(int value) {
  if (value == FDesireAudioSampleRate) return;
  FDesireAudioSampleRate = value;
  if (FAudioResampler) FF.swr_free(&FAudioResampler);
}

int TFFDecoder::SelectAudioStream(int index) {
  if (!CheckOwnHandle()) return -1;
  index = CheckStreamQuery(index, AVMEDIA_TYPE_AUDIO,
                           FDesireAudioIndex >= 0 ? FDesireAudioIndex : FFirstAudioStreamIndex, "audio");
  if (index < 0) return -1;
  // A resampler holds back some input, which would otherwise run into the first block of the new
  // stream.
  if (index != FDesireAudioIndex) {
    ResetWave();
    FreeAudioConverters();
  }
  FDesireAudioIndex = index;
  return index;
}

// When bad_alloc arrives here, unwinding has already run the guards in DecodeAudioBlock, so the
// frames and the packet are released and only the half-made block is left to clear.
bool TFFDecoder::DecodeAudio(int AStreamIndex) {
  try {
    return DecodeAudioBlock(AStreamIndex);
  } catch (const std::bad_alloc&) {
    ResetWave();
    ReportMessage(AV_LOG_ERROR, "Out of memory in DecodeAudio");
    return false;
  }
}

bool TFFDecoder::DecodeAudioBlock(int AStreamIndex) {
  int i = SelectAudioStream(AStreamIndex);
  if (i < 0) return false;
  // Set further down when the input ends; while it stays set, calls stop here without reading.
  if (FEOF) {
    ReportMessage(AV_LOG_INFO, "stream eof reached.");
    return false;
  }
  AVCodecContext* codec = OpenCodec(i, FAudioCodec, FAudioCodecIndex, false);
  if (!codec) return false;
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  ResetWave();  // a call that fails leaves no stale block behind

  // Freed on every way out, an allocation failure included.
  struct TFrames {
    std::vector<AVFrame*> list;
    ~TFrames() {
      for (AVFrame*& f : list) FF.av_frame_free(&f);
    }
  } held;
  std::vector<AVFrame*>& frames = held.list;
  // Keeps the address of FPacket, not its value, because the packet may not exist yet when this
  // guard is made.
  struct TPacketUnref {
    AVPacket** pkt;  // allocated by the first read
    ~TPacketUnref() {
      if (*pkt) FF.av_packet_unref(*pkt);
    }
  } unref{&FPacket};
  for (;;) {
    TRead read = ReadPacket();
    if (read == TRead::Failed) return false;
    if (read == TRead::EndOfInput) {
      ReportMessage(AV_LOG_INFO, "stream eof reached.");
      FEOF = true;
      return false;
    }
    // Packets of other streams are dropped, so an audio call also moves the input past the video
    // packets in between.
    if (FPacket->stream_index != i) {
      FF.av_packet_unref(FPacket);
      continue;
    }
    ResetWave();
    // A packet the decoder refuses does not fail the call: no frames are gathered and reading goes
    // on.
    if (FF.avcodec_send_packet(codec, FPacket) >= 0) {
      for (;;) {
        // One packet may hold several frames, so this runs until the decoder has no more to give.
        // The empty slot goes in before the frame is allocated: if push_back throws, there is no
        // frame yet to leak. The last, unused slot is taken out again.
        frames.push_back(nullptr);
        AVFrame*& f = frames.back();
        f = FF.av_frame_alloc();
        if (!f || FF.avcodec_receive_frame(codec, f) < 0) {
          FF.av_frame_free(&f);
          frames.pop_back();
          break;
        }
      }
    }
    if (!frames.empty()) break;
    FF.av_packet_unref(FPacket);  // no samples: read on
  }
  // The packet is still held here, because its timestamps and stream index describe the block.
  return DeliverAudio(frames, FPacket, i);
}

// Needs a list with at least one frame. On every failure it returns before Ready is set, so the
// reset block stays marked as not ready.
bool TFFDecoder::DeliverAudio(std::vector<AVFrame*>& frames, const AVPacket* pkt, int i) {
  const AVFrame* first = frames.front();
  // One block has one layout: the converters are made for the first frame's. A damaged packet
  // can decode into frames that differ from it (another channel count, rate or format); their
  // planes are not what the first frame's layout reads, so they are left out.
  const size_t given = frames.size();
  // The range starts at the second frame, since the first is the yardstick and must stay alive.
  // The predicate frees what it rejects, as erase drops only the pointers.
  frames.erase(std::remove_if(frames.begin() + 1, frames.end(),
                              [first](AVFrame*& f) {
                                if (f->format == first->format && f->sample_rate == first->sample_rate &&
                                    FF.av_channel_layout_compare(&f->ch_layout, &first->ch_layout) == 0)
                                  return false;
                                FF.av_frame_free(&f);
                                return true;
                              }),
               frames.end());
  if (frames.size() != given)
    ReportMessage(AV_LOG_WARNING, Format("%d frames of another layout left out of the block",
                                         static_cast<int>(given - frames.size())));
  const int ch = first->ch_layout.nb_channels;
  const int rate = first->sample_rate;
  const auto fmt = static_cast<AVSampleFormat>(first->format);
  const int isize = FF.av_get_bytes_per_sample(fmt);
  const int osize = FF.av_get_bytes_per_sample(FDesireAudioSampleFormat);
  const int want_ch = FDesireAudioChannels;
  const int want_rate = FDesireAudioSampleRate;
  int64_t decoded = 0;
  // Bytes in the input format over all channels: 1024 stereo samples of 4-byte float give 1024 * 2
  // * 4 = 8192.
  for (const AVFrame* f : frames) decoded += static_cast<int64_t>(f->nb_samples) * ch * isize;
  ReportMessage(AV_LOG_DEBUG, Format("pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, samples data size=%lld",
                                     pkt->stream_index, static_cast<long long>(pkt->dts),
                                     static_cast<long long>(pkt->pts), pkt->flags, static_cast<long long>(decoded)));
  // The sample size is 0 for a format unknown to the library. Ruling out zeros here also protects
  // the divisions by ch * isize and by rate below.
  if (ch <= 0 || rate <= 0 || isize <= 0) {
    ReportMessage(AV_LOG_ERROR, Format("Cannot convert %s sample format to %s sample format",
                                       FF.av_get_sample_fmt_name(fmt) ? FF.av_get_sample_fmt_name(fmt) : "?",
                                       FF.av_get_sample_fmt_name(FDesireAudioSampleFormat)));
    return false;
  }
  // The rate limit counts only when the rates differ; equal rates above it pass, as they need no
  // rate conversion.
  if (want_ch <= 0 || want_rate <= 0 || (rate != want_rate && (rate > kMaxResampleRate || want_rate > kMaxResampleRate))) {
    ReportMessage(AV_LOG_ERROR, Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", ch, rate,
                                       want_ch, want_rate));
    return false;
  }
  const bool same_layout = ch == want_ch && rate == want_rate;
  // Copied as it is only where the samples sit in one plane.
  const bool same = same_layout && fmt == FDesireAudioSampleFormat && (ch == 1 || !FF.av_sample_fmt_is_planar(fmt));

  if (same) {
    FDecodedAudioBuffer.resize(static_cast<size_t>(decoded));
    size_t at = 0;
    for (const AVFrame* f : frames) {
      // Counted from nb_samples and not from linesize, which may include padding.
      size_t n = static_cast<size_t>(f->nb_samples) * ch * isize;
      std::memcpy(FDecodedAudioBuffer.data() + at, f->data[0], n);
      at += n;
    }
    FWaveInfo.Buffer = FDecodedAudioBuffer.data();
    FWaveInfo.Size = static_cast<int32_t>(decoded);
  } else {
    // Goes back from bytes to samples per channel, then to the wanted rate with up to one sample
    // added: 1024 samples at 48000 Hz become 45206400 / 48000 = 941 at 44100 Hz.
    int64_t samples = (decoded + ch * isize - 1) / (ch * isize);
    samples = (samples * want_rate + rate) / rate;
    // The generous margin leaves room for samples held back from earlier blocks: 941 gives 11882
    // samples, which is 47528 bytes as 16-bit stereo.
    int64_t size = std::max<int64_t>(samples * 2 + 10000, decoded) * osize * want_ch;
    if (size > INT_MAX) {
      ReportMessage(AV_LOG_ERROR, "Buffer sizes too large in DecodeAudio");
      return false;
    }
    if (FResampledAudioBuffer.size() < static_cast<size_t>(size)) FResampledAudioBuffer.resize(static_cast<size_t>(size));

    // One key describes the input of both converters, so a change drops both, even the one this
    // block does not use.
    if (FConverterInChannels != ch || FConverterInRate != rate || FConverterInFormat != fmt) FreeAudioConverters();
    // A reference to the member, so a converter made below serves later calls too.
    SwrContext*& swr = same_layout ? FAudioReformatter : FAudioResampler;
    if (!swr) {
      AVChannelLayout in_layout{}, out_layout{};
      // A layout of unspecified order carries only a channel count, so the default layout for that
      // count stands in.
      if (first->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
        FF.av_channel_layout_default(&in_layout, ch);
      else
        FF.av_channel_layout_copy(&in_layout, &first->ch_layout);
      FF.av_channel_layout_default(&out_layout, want_ch);
      int ret = FF.swr_alloc_set_opts2(&swr, &out_layout, FDesireAudioSampleFormat, want_rate, &in_layout, fmt,
                                       rate, 0, nullptr);
      if (ret >= 0 && !same_layout) {
        // Quality of the resampling filter: 16 taps, 2^10 phases, cut-off at 0.8 of Nyquist.
        FF.av_opt_set_int(swr, "filter_size", 16, 0);
        FF.av_opt_set_int(swr, "phase_shift", 10, 0);
        FF.av_opt_set_int(swr, "linear_interp", 0, 0);
        // As a number: the library reads a text with the locale's decimal separator.
        if (ret >= 0) ret = FF.av_opt_set_double(swr, "cutoff", 0.8, 0);
      }
      if (ret >= 0) ret = FF.swr_init(swr);
      FF.av_channel_layout_uninit(&in_layout);
      FF.av_channel_layout_uninit(&out_layout);
      if (ret < 0) {
        // Leaves the member null, so the next call starts afresh and never meets a converter that
        // failed to initialise.
        FF.swr_free(&swr);
        if (same_layout)
          ReportMessage(AV_LOG_ERROR, Format("Cannot convert %s sample format to %s sample format",
                                             FF.av_get_sample_fmt_name(fmt),
                                             FF.av_get_sample_fmt_name(FDesireAudioSampleFormat)));
        else
          ReportMessage(AV_LOG_ERROR, Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", ch,
                                             rate, want_ch, want_rate));
        return false;
      }
      FConverterInChannels = ch;
      FConverterInRate = rate;
      FConverterInFormat = fmt;
      if (same_layout)
        ReportMessage(AV_LOG_INFO, Format("need convert %s sample format to %s sample format",
                                          FF.av_get_sample_fmt_name(fmt),
                                          FF.av_get_sample_fmt_name(FDesireAudioSampleFormat)));
      else
        ReportMessage(AV_LOG_INFO, Format("need resample %d channels @ %d Hz to %d channels @ %d Hz", ch, rate,
                                          want_ch, want_rate));
    }
    // Counted in samples per channel, not in bytes.
    int64_t produced = 0;
    const int64_t frame_bytes = static_cast<int64_t>(osize) * want_ch;
    for (const AVFrame* f : frames) {
      // Space left after the output of the earlier frames, in samples per channel as swr_convert
      // expects.
      int room = static_cast<int>((static_cast<int64_t>(FResampledAudioBuffer.size()) - produced * frame_bytes) / frame_bytes);
      uint8_t* out = FResampledAudioBuffer.data() + produced * frame_bytes;
      // Packed output needs a single plane pointer. The input uses extended_data because data has
      // room for only eight planes. Samples the resampler keeps back come out in a later call, so
      // m need not match the frame's share exactly.
      int m = FF.swr_convert(swr, &out, room, const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
      if (m < 0) {
        ReportMessage(AV_LOG_ERROR, same_layout ? "av_audio_convert() failed"
                                                : Format("Can not resample %d channels @ %d Hz to %d channels @ %d Hz",
                                                         ch, rate, want_ch, want_rate));
        return false;
      }
      produced += m;
    }
    FWaveInfo.Buffer = FResampledAudioBuffer.data();
    FWaveInfo.Size = static_cast<int32_t>(produced * frame_bytes);
  }

  FWaveInfo.Channels = want_ch;
  FWaveInfo.SampleRate = want_rate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  FWaveInfo.BytesPerSample = osize;
  FWaveInfo.BytesPerSecond = want_rate * want_ch * osize;
  // The decoding time is preferred; the presentation time is used only when it is missing.
  int64_t ts = pkt->dts != AV_NOPTS_VALUE ? pkt->dts : pkt->pts;
  FWaveInfo.PTS = ToMicroseconds(ts, i);
  if (FWaveInfo.PTS != AV_NOPTS_VALUE) ReportMessage(AV_LOG_DEBUG, Format("decode PTS: %0.3f", FWaveInfo.PTS / 1000000.0));
  FWaveInfo.OriginalDTS = pkt->dts;
  FWaveInfo.OriginalPTS = pkt->pts;
  FWaveInfo.StreamIndex = pkt->stream_index;
  FWaveInfo.Ready = true;
  // Multiplies in 64 bits before dividing, to keep precision: 4096 bytes of 16-bit stereo at 44100
  // Hz give 500000 * 4096 / 88200 = 23219 microseconds.
  FWaveInfo.Duration = (1000000 / FWaveInfo.BytesPerSample) * static_cast<int64_t>(FWaveInfo.Size) /
                       (static_cast<int64_t>(want_rate) * want_ch);
  return true;
}

}  // namespace qarv

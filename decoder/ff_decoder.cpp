#include "decoder/ff_decoder.h"
#include "decoder/rotation.h"

#include <strings.h>

#include <climits>
#include <cstdint>
#include <cstring>

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"
#include "avlib/loader.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

bool FrameIsKey(const AVFrame* f) {
#if LIBAVUTIL_VERSION_MAJOR >= 58
  return (f->flags & AV_FRAME_FLAG_KEY) != 0;
#else
  return f->key_frame == 1;
#endif
}
}  // namespace

int64_t FrameDuration(const AVStream* st) {
  AVRational rate = st->avg_frame_rate.num && st->avg_frame_rate.den ? st->avg_frame_rate : st->r_frame_rate;
  // The key-frame searches step by this: a negative rate, or one above a frame per microsecond
  // (a damaged or hand-made header), would make them step by nothing or backwards.
  if (rate.num && rate.den) {
    const int64_t d = 1000000LL * rate.den / rate.num;
    if (d > 0) return d;
  }
  return 1000000 / 25;
}

TFFDecoder::TFFDecoder() = default;

TFFDecoder::~TFFDecoder() {
  CloseFile();
  FRGBContext.Free();
  if (FPicture.Buffer) FF.av_free(FPicture.Buffer);
  if (FFrame) FF.av_frame_free(&FFrame);
  if (FPacket) FF.av_packet_free(&FPacket);
}

void TFFDecoder::UpdateStreamInfo() {
  TCustomDecoder::UpdateStreamInfo();
  FSeekIndex = FFirstVideoStreamIndex >= 0 ? FFirstVideoStreamIndex : FFirstAudioStreamIndex;
  if (!FFileHandle) return;
  int64_t start = FSeekIndex >= 0 ? FFileHandle->streams[FSeekIndex]->start_time : FFileHandle->start_time;
  FStartTime = start == AV_NOPTS_VALUE ? 0 : start;
}

void TFFDecoder::ReleasePicture() {
  ResetFrame();
  if (FPicture.Buffer) FF.av_free(FPicture.Buffer);
  FPicture.Buffer = nullptr;
  FPicture.Size = 0;
  FPicture.Picture = TAVPicture{};
}

void TFFDecoder::CloseFile() {
  FSeekIndex = -1;
  FStartTime = -1;
  FDecodeIndex = -1;
  FEOF = false;
  FDraining = false;
  ResetFrame();
  FLastPTS = AV_NOPTS_VALUE;
  FLastPos = -1;
  ResetWave();
  FDesireAudioIndex = -1;
  FreeAudioConverters();
  LockedCodecFree(&FCodec);
  FCodecIndex = -1;
  FRGBContext.Reset(FBitmapBitsPixel);
  LockedCodecFree(&FAudioCodec);
  FAudioCodecIndex = -1;
  TCustomDecoder::CloseFile();
}

void TFFDecoder::SetBitmapBitsPixel(int value) {
  if (value == FBitmapBitsPixel) return;
  FBitmapBitsPixel = value;
  FRGBContext.Reset(value);
}

bool TFFDecoder::CheckOwnHandle() {
  if (!FFileHandle) {
    ReportMessage(AV_LOG_WARNING, "file not loaded.");
    return false;
  }
  if (!FOwnHandle) {
    ReportMessage(AV_LOG_WARNING, "file cannot be seeked, handle is readonly.");
    throw Exception("file cannot be seeked, handle is readonly.");
  }
  return true;
}

bool TFFDecoder::IsStillImage() const {
  return FFileHandle && FFileHandle->iformat && strcasecmp(FFileHandle->iformat->name, "image2") == 0;
}

bool TFFDecoder::CanSeek() {
  if (!CheckOwnHandle()) return false;
  if (IsStillImage()) {
    ReportMessage(AV_LOG_INFO, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

int TFFDecoder::SelectVideoStream(int index) {
  if (!CheckOwnHandle()) return -1;
  index = CheckStreamQuery(index, AVMEDIA_TYPE_VIDEO, FDecodeIndex >= 0 ? FDecodeIndex : FFirstVideoStreamIndex,
                           "video");
  if (index < 0) return -1;
  if (index != FDecodeIndex) ResetFrame();
  FDecodeIndex = index;
  return index;
}

AVCodecContext* TFFDecoder::OpenCodec(int index, AVCodecContext*& ctx, int& ctx_index, bool video) {
  AVStream* st = FFileHandle->streams[index];
  Assert(st->codecpar->codec_type == (video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO),
         "OpenCodec: stream of the wrong kind");
  if (video && (st->codecpar->width == 0 || st->codecpar->height == 0)) {
    ReportMessage(AV_LOG_ERROR, "frame size of codec is invalid.");
    return nullptr;
  }
  if (ctx && ctx_index == index) return ctx;
  LockedCodecFree(&ctx);
  ctx_index = -1;
  const AVCodec* codec = FF.avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec) {
    ReportMessage(AV_LOG_ERROR, Format("Unsupported codec (id=%d) for input file stream #%d",
                                       static_cast<int>(st->codecpar->codec_id), index));
    return nullptr;
  }
  ctx = FF.avcodec_alloc_context3(codec);
  if (!ctx || FF.avcodec_parameters_to_context(ctx, st->codecpar) < 0) {
    LockedCodecFree(&ctx);
    ReportMessage(AV_LOG_ERROR, Format("Error while opening codec for input file stream #%d", index));
    return nullptr;
  }
  ctx->pkt_timebase = st->time_base;
  // Pictures are wanted one at a time: frame threading would hold several back.
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = 0;
  if (LockedCodecOpen(ctx, codec, nullptr) < 0) {
    LockedCodecFree(&ctx);
    ReportMessage(AV_LOG_ERROR, Format("Error while opening codec for input file stream #%d", index));
    return nullptr;
  }
  ctx_index = index;
  return ctx;
}

TFFDecoder::TRead TFFDecoder::ReadPacket() {
  if (!FPacket) FPacket = FF.av_packet_alloc();
  int ret = FF.av_read_frame(FFileHandle, FPacket);
  if (ret >= 0) return TRead::Packet;
  if (ret == AVERROR(EAGAIN)) {
    ReportMessage(AV_LOG_INFO, "no data, please try again.");
    return TRead::Failed;
  }
  if (ret == AVERROR_EOF || (FFileHandle->pb && FFileHandle->pb->eof_reached)) return TRead::EndOfInput;
  ReportMessage(AV_LOG_INFO, Format("unknown error #%d.", ret));
  return TRead::Failed;
}

void TFFDecoder::ResetFrame() {
  if (FPicture.PTS != AV_NOPTS_VALUE) FLastPTS = FPicture.PTS;
  if (FPicture.Position != -1) FLastPos = FPicture.Position;
  FPicture.PixFmt = FPicture.Width = FPicture.Height = FPicture.StreamIndex = -1;
  FPicture.Position = -1;
  FPicture.IsKeyFrame = false;
  FPicture.Interlaced = false;
  FPicture.PictureType = ptUnknown;
  FPicture.PTS = FPicture.OriginalDTS = FPicture.OriginalPTS = AV_NOPTS_VALUE;
  FPicture.Ready = false;
}

int64_t TFFDecoder::ToMicroseconds(int64_t ts, int stream) const {
  if (ts == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  const AVStream* st = FFileHandle->streams[stream];
  if (st->start_time != AV_NOPTS_VALUE) ts -= st->start_time;
  return FF.av_rescale_q(ts, st->time_base, kMicroseconds);
}

void TFFDecoder::FillFrame(const AVFrame* frame, int64_t pos) {
  auto fmt = static_cast<AVPixelFormat>(frame->format);
  int needed = FF.av_image_get_buffer_size(fmt, frame->width, frame->height, 1);
  if (needed > FPicture.Size) {
    if (FPicture.Buffer) FF.av_free(FPicture.Buffer);
    // The rows are the scaler's source: its vector code reads past the last one (under 32 bytes
    // measured; reading into the next page faulted on half the sizes tried).
    FPicture.Buffer = static_cast<uint8_t*>(FF.av_malloc(static_cast<size_t>(needed) + kScalerPadding));
    FPicture.Size = FPicture.Buffer ? needed : 0;
    if (FPicture.Buffer) std::memset(FPicture.Buffer + needed, 0, kScalerPadding);
  }
  FPicture.PixFmt = frame->format;
  FPicture.Width = frame->width;
  FPicture.Height = frame->height;
  FPicture.IsKeyFrame = FrameIsKey(frame);
  FPicture.Interlaced = frame->interlaced_frame != 0;
  FPicture.PictureType = frame->pict_type >= 0 && frame->pict_type <= 7 ? static_cast<TPictureType>(frame->pict_type)
                                                                        : ptUnknown;
  // The decoder's own estimate of the presentation time, else what the packets carried.
  int64_t ts = frame->best_effort_timestamp;
  if (ts == AV_NOPTS_VALUE) ts = frame->pts;
  if (ts == AV_NOPTS_VALUE) ts = frame->pkt_dts;
  if (FPicture.PTS != AV_NOPTS_VALUE) FLastPTS = FPicture.PTS;
  FPicture.PTS = ToMicroseconds(ts, FDecodeIndex);
  if (FPicture.PTS != AV_NOPTS_VALUE) ReportMessage(AV_LOG_DEBUG, Format("decode PTS: %0.3f", FPicture.PTS / 1000000.0));
  FPicture.OriginalDTS = frame->pkt_dts;
  FPicture.OriginalPTS = frame->pts;
  FPicture.StreamIndex = FDecodeIndex;
  if (FPicture.Position != -1) FLastPos = FPicture.Position;
  FPicture.Position = pos;
  if (needed < 0 || !FPicture.Buffer) return;
  FF.av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer, fmt, frame->width,
                          frame->height, 1);
  FF.av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize, const_cast<const uint8_t**>(frame->data),
                   frame->linesize, fmt, frame->width, frame->height);
  FPicture.Ready = true;
}

int64_t TFFDecoder::IndexedKeyBefore(int64_t APTS) {
  if (!FFileHandle || FSeekIndex < 0) return AV_NOPTS_VALUE;
  AVStream* st = FFileHandle->streams[FSeekIndex];
  int64_t t = FF.av_rescale_q(APTS < 0 ? 0 : APTS, kMicroseconds, st->time_base);
  if (FStartTime > 0) t += FStartTime;
  const int i = FF.av_index_search_timestamp(st, t, AVSEEK_FLAG_BACKWARD);
  const AVIndexEntry* e = i >= 0 ? FF.avformat_index_get_entry(st, i) : nullptr;
  if (!e || e->timestamp == AV_NOPTS_VALUE) return AV_NOPTS_VALUE;
  // Rounded up: a seek to the time lands on this key frame, not on the one before.
  return FF.av_rescale_q_rnd(e->timestamp - (FStartTime > 0 ? FStartTime : 0), st->time_base, kMicroseconds,
                             AV_ROUND_UP);
}

bool TFFDecoder::Seek(int64_t APTS, TSeekFlags ASeekFlags) {
  if (!CanSeek()) return false;
  AVIOContext* pb = FFileHandle->pb;
  if (pb) ReportMessage(AV_LOG_DEBUG, Format("current position %lld bytes", static_cast<long long>(FF.avio_seek(pb, 0, SEEK_CUR))));
  int64_t t = APTS < 0 ? 0 : APTS;
  if (!(ASeekFlags & sfByte)) {
    if (FSeekIndex >= 0) t = FF.av_rescale_q(t, kMicroseconds, FFileHandle->streams[FSeekIndex]->time_base);
    if (FStartTime > 0) t += FStartTime;
  }
  if (FCodec) FF.avcodec_flush_buffers(FCodec);
  if (FAudioCodec) FF.avcodec_flush_buffers(FAudioCodec);
  FEOF = false;
  FDraining = false;
  ResetFrame();
  ResetWave();

  int ret;
  if (APTS > 0) {
    ret = FF.av_seek_frame(FFileHandle, FSeekIndex, t, ASeekFlags);
    // No key frame after the time (a clip with one key frame only): the last one before it.
    if (ret < 0 && !(ASeekFlags & sfBackward))
      ret = FF.av_seek_frame(FFileHandle, FSeekIndex, t, ASeekFlags | sfBackward);
  } else {
    ret = FF.av_seek_frame(FFileHandle, FSeekIndex, 0, ASeekFlags | sfBackward);
    if (ret < 0) ret = FF.av_seek_frame(FFileHandle, FSeekIndex, APTS, ASeekFlags & ~sfBackward);
  }
  bool result = ret >= 0;
  if (!result) {
    if (ASeekFlags & sfByte)
      ReportMessage(AV_LOG_ERROR, Format("could not seek to position %lld bytes", static_cast<long long>(APTS)));
    else
      ReportMessage(AV_LOG_ERROR, Format("could not seek to position %0.3f seconds", APTS / 1000000.0));
  }
  if (pb) ReportMessage(AV_LOG_DEBUG, Format("seek to position %lld bytes", static_cast<long long>(FF.avio_seek(pb, 0, SEEK_CUR))));
  // The I/O context's end-of-input mark is not looked at here: demuxers that read their index
  // from the end of the file (MP4 with the index last) leave it set from probing, and a seek
  // only moves their read position later. A seek past the end shows at the next read.
  return result;
}

bool TFFDecoder::Decode(int AStreamIndex) {
  int i = SelectVideoStream(AStreamIndex);
  if (i < 0) return false;
  if (FPicture.Ready && IsStillImage()) return true;
  if (FEOF) {
    ReportMessage(AV_LOG_INFO, "stream eof reached.");
    return false;
  }
  AVCodecContext* codec = OpenCodec(i, FCodec, FCodecIndex, true);
  if (!codec) return false;
  if (!FFrame) FFrame = FF.av_frame_alloc();
  int64_t pos = FFileHandle->pb ? FF.avio_seek(FFileHandle->pb, 0, SEEK_CUR) : -1;

  for (;;) {
    int ret = FF.avcodec_receive_frame(codec, FFrame);
    if (ret >= 0) {
      ReportMessage(AV_LOG_DEBUG, Format("pkt.st_idx=%d, dts=%lld, pts=%lld, flags=%d, pict_type=%d", i,
                                         static_cast<long long>(FFrame->pkt_dts), static_cast<long long>(FFrame->pts),
                                         FFrame->flags, static_cast<int>(FFrame->pict_type)));
      FillFrame(FFrame, pos);
      FF.av_frame_unref(FFrame);
      return true;
    }
    if (ret == AVERROR_EOF || FDraining) {
      ReportMessage(AV_LOG_INFO, "stream eof reached.");
      FEOF = true;
      return false;
    }
    // EAGAIN, or a broken picture that the decoder recovers from at the next packet.
    switch (ReadPacket()) {
      case TRead::Failed:
        return false;
      case TRead::EndOfInput:
        FDraining = true;
        FF.avcodec_send_packet(codec, nullptr);  // give up the pictures still held back
        continue;
      case TRead::Packet:
        break;
    }
    if (FPacket->stream_index == i) FF.avcodec_send_packet(codec, FPacket);  // damaged packets are skipped
    FF.av_packet_unref(FPacket);
  }
}

bool TFFDecoder::DecodeKeyPicture(int64_t APTS) {
  if (!Seek(APTS, sfBackward)) return false;
  const int i = SelectVideoStream(-1);
  if (i < 0) return false;
  const AVCodecParameters* par = FFileHandle->streams[i]->codecpar;
  const AVCodecID id = par->codec_id;
  // H.264 holds a field in a packet only in a stream that codes fields, which its parameters say;
  // a picture that still comes as fields (the file said otherwise) is decoded the long way.
  const bool h264_frames = id == AV_CODEC_ID_H264 && par->field_order == AV_FIELD_PROGRESSIVE;
  if (id != AV_CODEC_ID_HEVC && id != AV_CODEC_ID_VP9 && id != AV_CODEC_ID_AV1 && !h264_frames) return Decode(i);
  AVCodecContext* codec = OpenCodec(i, FCodec, FCodecIndex, true);
  if (!codec) return false;
  if (!FFrame) FFrame = FF.av_frame_alloc();
  const int64_t pos = FFileHandle->pb ? FF.avio_seek(FFileHandle->pb, 0, SEEK_CUR) : -1;
  // The first key packet of the stream from the seek on (a demuxer may land before it).
  for (bool sent = false; !sent;) {
    if (ReadPacket() != TRead::Packet) return false;
    if (FPacket->stream_index == i && (FPacket->flags & AV_PKT_FLAG_KEY))
      sent = FF.avcodec_send_packet(codec, FPacket) >= 0;
    FF.av_packet_unref(FPacket);
  }
  FF.avcodec_send_packet(codec, nullptr);
  const bool got = FF.avcodec_receive_frame(codec, FFrame) >= 0;
  if (got) {
    FillFrame(FFrame, pos);
    FF.av_frame_unref(FFrame);
  }
  // Drained: the decoder takes packets again only once flushed.
  FF.avcodec_flush_buffers(codec);
  if (got && h264_frames && FPicture.Interlaced) return Seek(APTS, sfBackward) && Decode(i);
  return got;
}

bool TFFDecoder::DecodeNextKeyFrame(int AStreamIndex) {
  int i = SelectVideoStream(AStreamIndex);
  if (i < 0) return false;
  int64_t t = FrameDuration(FFileHandle->streams[i]);
  if (FPicture.PTS > 0) t += FPicture.PTS;
  return Seek(t) && Decode(i);
}

bool TFFDecoder::DecodePreviousKeyFrame(int AStreamIndex) {
  int i = SelectVideoStream(AStreamIndex);
  if (i < 0) return false;
  const int64_t d = FrameDuration(FFileHandle->streams[i]);
  int64_t T = FPicture.PTS != AV_NOPTS_VALUE ? FPicture.PTS
              : FLastPTS != AV_NOPTS_VALUE   ? FLastPTS
              : FFileHandle->duration != AV_NOPTS_VALUE ? FFileHandle->duration
                                                       : 0;
  // Whether a seek went back far enough shows in the time of the picture it gives: demuxers
  // that read their index up front move the read position only at the next read, so the byte
  // position after the seek says nothing. One picture back first; where the seek still lands
  // on this picture or later (an index with gaps, damaged times), twice as far each time: a
  // picture hours into a damaged file then costs a few dozen seeks, not one per picture.
  for (int64_t back = d;; back *= 2) {
    Seek(T >= INT64_MIN + back ? T - back : INT64_MIN, sfBackward);
    if (Decode(i) && (FPicture.PTS < T || FPicture.PTS <= 0)) return true;
    if (back >= T || back > INT64_MAX / 2) break;
  }
  FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
  return false;
}

bool TFFDecoder::DecodePreviousFrame(int AStreamIndex) {
  int i = SelectVideoStream(AStreamIndex);
  if (i < 0) return false;
  const int64_t d = FrameDuration(FFileHandle->streams[i]);
  int64_t reference = FPicture.PTS != AV_NOPTS_VALUE ? FPicture.PTS : FLastPTS != AV_NOPTS_VALUE ? FLastPTS : 0;
  int64_t target = reference - 2 * d;
  if (!DecodePreviousKeyFrame(i)) return false;
  while (FPicture.PTS <= target)
    if (!Decode(i)) return false;
  return true;
}

bool TFFDecoder::CopyToBitmap(TBitmap& ABitmap) { return CopyToBitmap(ABitmap, INT_MAX, INT_MAX); }

bool TFFDecoder::CopyToBitmap(TBitmap& ABitmap, int AMaxWidth, int AMaxHeight) {
  if (!FPicture.Ready) {
    ReportMessage(AV_LOG_ERROR, "picture not ready, please decode first");
    return false;
  }
  // Bitmaps show the picture upright, as a player would: the box is turned the other way for
  // the picture as stored, which is scaled first and turned after.
  const int s = FPicture.StreamIndex;
  const int turn = FFileHandle && s >= 0 && static_cast<unsigned>(s) < FFileHandle->nb_streams
                       ? ReadDisplayRotation(FFileHandle->streams[s]).Turn
                       : 0;
  TurnedSize(turn, AMaxWidth, AMaxHeight);
  int width = FPicture.Width, height = FPicture.Height;
  FitWithin(width, height, AMaxWidth, AMaxHeight);
  if (FRGBContext.ConvertToRGB(FPicture.Picture, static_cast<AVPixelFormat>(FPicture.PixFmt), FPicture.Width,
                               FPicture.Height, width, height, true)) {
    ABitmap = *FRGBContext.Bitmap;
    TurnBitmap(ABitmap, turn);
    return true;
  }
  ABitmap.SetSize(width, height);
  ABitmap.Fill(0);
  ReportMessage(AV_LOG_ERROR, "Cannot initialize the toRGB conversion context");
  return false;
}

const TDIB* TFFDecoder::GetBitmapPtr() {
  if (!FPicture.Ready) {
    ReportMessage(AV_LOG_ERROR, "picture not ready, please decode first");
    return nullptr;
  }
  if (!FRGBContext.ConvertToRGB(FPicture.Picture, static_cast<AVPixelFormat>(FPicture.PixFmt), FPicture.Width,
                                FPicture.Height, false)) {
    ReportMessage(AV_LOG_ERROR, "Cannot initialize the toRGB conversion context");
    return nullptr;
  }
  return &FRGBContext.DIB;
}

int64_t TFFDecoder::Position() {
  if (!FFileHandle || !FFileHandle->pb) {
    ReportMessage(AV_LOG_WARNING, "cannot get position");
    return -1;
  }
  return FF.avio_seek(FFileHandle->pb, 0, SEEK_CUR);
}

}  // namespace qarv

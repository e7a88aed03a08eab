// The probe decoder: seeking, decoding one picture into an RGB bitmap, and decoding audio into
// a wanted layout.
#pragma once

#include <cstdint>
#include <vector>

#include "decoder/bitmap.h"
#include "decoder/custom_decoder.h"
#include "decoder/rgb_convert.h"

namespace qarv {

enum TPictureType { ptUnknown, ptI, ptP, ptB, ptS, ptSI, ptSP, ptBI };

// The last decoded picture, with its own copy of the pixels.
struct TFrameInfo {
  int32_t PixFmt = -1;
  int32_t Width = -1;
  int32_t Height = -1;
  bool IsKeyFrame = false;
  bool Interlaced = false;  // the picture says it holds two fields
  TPictureType PictureType = ptUnknown;
  int64_t PTS = AV_NOPTS_VALUE;          // microseconds from the stream start
  int64_t OriginalDTS = AV_NOPTS_VALUE;  // raw, in the stream time base
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  int64_t Position = -1;  // byte position of the input when the decode began
  bool Ready = false;
  TAVPicture Picture;
  uint8_t* Buffer = nullptr;  // owns the pixels; only grows, until ReleasePicture
  int32_t Size = 0;
};

enum TSeekFlag { sfBackward = 1, sfByte = 2, sfAny = 4, sfFrame = 8 };
using TSeekFlags = int;  // an or-combination of TSeekFlag, passed to the library unchanged

// The last decoded block of audio samples, in the wanted layout.
struct TWaveInfo {
  int32_t Channels = 0;
  int32_t SampleRate = 0;
  int32_t SampleFormat = -1;
  int32_t BytesPerSample = 0;
  int32_t BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;
  int64_t OriginalDTS = AV_NOPTS_VALUE;
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int32_t StreamIndex = -1;
  bool Ready = false;
  const uint8_t* Buffer = nullptr;  // valid until the next audio decode, seek or close
  int32_t Size = 0;
  int64_t Duration = AV_NOPTS_VALUE;  // microseconds
};

// Frame duration of a stream in microseconds, always positive (40000 when its rate is unknown
// or gives no positive whole number of microseconds).
int64_t FrameDuration(const AVStream* st);

class TFFDecoder : public TCustomDecoder {
public:
  TFFDecoder();
  ~TFFDecoder() override;

  void CloseFile() override;
  // Frees the copy of the last picture, which is otherwise kept for the next one: a 4K 10-bit
  // picture is 25 MB, which a probe would hold through the conversion it prepares.
  void ReleasePicture();

  // Seeks to APTS microseconds (bytes with sfByte). Without sfBackward the input is positioned
  // at the first key frame at or after the time.
  bool Seek(int64_t APTS, TSeekFlags ASeekFlags = 0);
  // Where the key frame a backward seek to APTS microseconds lands on stands, in microseconds as
  // Seek takes them (rounded up, so that a seek there lands on it again), read from the
  // container's index without seeking; AV_NOPTS_VALUE where the index does not tell.
  int64_t IndexedKeyBefore(int64_t APTS);
  // Decodes the next picture of the video stream (negative: the current, else the first one).
  bool Decode(int AStreamIndex = -1);
  bool DecodeNextKeyFrame(int AStreamIndex = -1);
  // The key picture a backward seek to APTS microseconds lands on, decoded alone: for codecs whose
  // key packets hold whole pictures (HEVC, VP9, AV1, and H.264 whose stream codes no fields) its
  // packet and then a drain, so that the pictures a decoder holds back after it for reordering
  // are not decoded as well; for others (H.264 and MPEG-2 may hold one field of a pair in a
  // packet) Seek and Decode. What is decoded next must be sought first: a drained decoder has let
  // its reference pictures go.
  bool DecodeKeyPicture(int64_t APTS);
  bool DecodePreviousFrame(int AStreamIndex = -1);
  bool DecodePreviousKeyFrame(int AStreamIndex = -1);

  // A full-size copy of the last picture in the bitmap format of BitmapBitsPixel, upright.
  bool CopyToBitmap(TBitmap& ABitmap);
  // The same, scaled down as it is converted until it fits within AMaxWidth x AMaxHeight once
  // upright (proportions kept; a picture that fits keeps its size): a thumbnail costs no
  // full-size bitmap.
  bool CopyToBitmap(TBitmap& ABitmap, int AMaxWidth, int AMaxHeight);
  // The RGB rows of the last picture, or null.
  const TDIB* GetBitmapPtr();

  int64_t Position();
  bool IsEOF() const { return FEOF; }  // the EOF property (EOF itself is a C macro)
  const TFrameInfo& FrameInfo() const { return FPicture; }
  int BitmapBitsPixel() const { return FBitmapBitsPixel; }
  void SetBitmapBitsPixel(int value);

  bool DecodeAudio(int AStreamIndex = -1);
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int value);

protected:
  void UpdateStreamInfo() override;

private:
  bool CheckOwnHandle();
  bool CanSeek();
  bool IsStillImage() const;
  int SelectVideoStream(int index);
  int SelectAudioStream(int index);
  AVCodecContext* OpenCodec(int index, AVCodecContext*& ctx, int& ctx_index, bool video);
  // Reads the next packet into FPacket; false after reporting why there is none.
  enum class TRead { Packet, EndOfInput, Failed };
  TRead ReadPacket();
  void ResetFrame();
  void FillFrame(const AVFrame* frame, int64_t pos);
  void ResetWave();
  void FreeAudioConverters();
  int64_t ToMicroseconds(int64_t ts, int stream) const;
  bool DecodeAudioBlock(int AStreamIndex);  // DecodeAudio, which turns allocation failures into false
  bool DeliverAudio(std::vector<AVFrame*>& frames, const AVPacket* pkt, int i);

  AVCodecContext* FCodec = nullptr;
  int FCodecIndex = -1;
  TRGBConvertContext FRGBContext;
  int FBitmapBitsPixel = 24;
  int FSeekIndex = -1;
  int64_t FStartTime = -1;
  int FDecodeIndex = -1;
  bool FEOF = false;
  bool FDraining = false;  // end of input met; the video decoder is giving up its last pictures
  TFrameInfo FPicture;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  int64_t FLastPos = -1;
  AVFrame* FFrame = nullptr;
  AVPacket* FPacket = nullptr;

  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  int FDesireAudioIndex = -1;
  AVCodecContext* FAudioCodec = nullptr;
  int FAudioCodecIndex = -1;
  std::vector<uint8_t> FDecodedAudioBuffer;
  std::vector<uint8_t> FResampledAudioBuffer;
  SwrContext* FAudioResampler = nullptr;
  SwrContext* FAudioReformatter = nullptr;
  // The input layout each converter was made for, so a change mid-stream makes a new one.
  int FConverterInChannels = 0, FConverterInRate = 0, FConverterInFormat = -1;
};

}  // namespace qarv

// Conversion of decoded pictures to RGB bitmaps and back, with cached scaler contexts and a
// buffer that only grows. Shared by the probe decoder and the engine's preview and hooks.
#pragma once

#include <cstdint>
#include <memory>

#include "avlib/ffmpeg.h"
#include "decoder/bitmap.h"

namespace qarv {

// Room left after a picture that the scaler writes or reads with rows packed end to end. Its
// vector code converts rows in blocks of up to 16 pixels, so the last row's block can run past
// the picture (up to 56 bytes written and under 32 read, measured with the libraries we use):
// without the room that is a write past the buffer, into the allocator's own records.
constexpr int kScalerPadding = 256;

// A picture: four plane pointers and their line sizes.
struct TAVPicture {
  uint8_t* data[4] = {};
  int linesize[4] = {};
};

// Describes the RGB rows last produced (the Windows DIB fields).
struct TDIB {
  int bmType = 0;
  int bmWidth = 0;
  int bmHeight = 0;
  int bmWidthBytes = 0;
  int bmPlanes = 0;
  int bmBitsPixel = 0;
  uint8_t* bmBits = nullptr;
};

struct TRGBConvertContext {
  int BitsPixel = 0;
  AVPixelFormat RGBPixFmt = AV_PIX_FMT_NONE;
  TPixelFormat BMPPixFmt = TPixelFormat::pf24bit;
  TDIB DIB;
  std::unique_ptr<TBitmap> Bitmap;
  uint8_t* RGBBuf = nullptr;  // av_malloc'ed, with kScalerPadding bytes after RGBBufSize
  int RGBBufSize = 0;         // the largest picture it holds
  TAVPicture RGBPicture;
  const TAVPicture* RGBPictureRef = nullptr;  // RGBPicture, or the source picture itself
  TAVPicture SourceRef;                       // the source when it is used directly
  SwsContext* toRGB_convert_ctx = nullptr;
  SwsContext* fromRGB_convert_ctx = nullptr;
  // What each scaler context was made for: the library's own cache check does not recognise
  // every unchanged set of parameters, so the contexts are reused on this key instead.
  struct TScaleKey {
    int sw = 0, sh = 0, sf = -1, dw = 0, dh = 0, df = -1;
    bool operator==(const TScaleKey&) const = default;
  } toRGB_key, fromRGB_key;

  TRGBConvertContext() = default;
  ~TRGBConvertContext() { Free(); }
  TRGBConvertContext(const TRGBConvertContext&) = delete;
  TRGBConvertContext& operator=(const TRGBConvertContext&) = delete;

  // Frees everything and prepares for `bits` per pixel (8, 15, 16, 24, 32; others mean 24).
  void Reset(int bits);
  void Free();

  // Converts `src` (w x h, `src_fmt`) to RGB; with `with_bitmap`, also into `Bitmap`. A source
  // already in the RGB layout with even sides and matching rows is used without scaling.
  bool ConvertToRGB(const TAVPicture& src, AVPixelFormat src_fmt, int w, int h, bool with_bitmap) {
    return ConvertToRGB(src, src_fmt, w, h, w, h, with_bitmap);
  }
  // The same, scaled to dw x dh by the conversion itself: a small picture of a large one never
  // passes through an RGB copy at the large size.
  bool ConvertToRGB(const TAVPicture& src, AVPixelFormat src_fmt, int w, int h, int dw, int dh, bool with_bitmap);
  // Copies `Bitmap`'s rows back into the RGB rows last produced (after a hook drew on it).
  void CopyBitmapToRGB();
  // Converts the RGB rows last produced into `dst` of `dst_fmt` at w x h.
  bool ConvertFromRGB(const TAVPicture& dst, AVPixelFormat dst_fmt, int w, int h);
};

}  // namespace qarv

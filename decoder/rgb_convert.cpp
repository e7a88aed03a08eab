/*
 * Converts pictures to an RGB form and back through the library's scaler, with an optional bitmap
 * copy of the RGB rows. Reset picks the RGB format, ConvertToRGB fills the rows and describes them
 * in DIB and RGBPictureRef, and the other two conversions rely on that description. To bring a
 * changed bitmap back, call ConvertToRGB with a bitmap, then CopyBitmapToRGB, then ConvertFromRGB.
 * Buffer, bitmap and scalers are reused while they fit.
 */
#include "decoder/rgb_convert.h"

#include <cstring>

#include "avlib/entry_points.h"

namespace qarv {

namespace {
// The scaler context for `key`, kept while the sizes and formats stay the same.
SwsContext* CachedScaler(SwsContext*& ctx, TRGBConvertContext::TScaleKey& current,
                         const TRGBConvertContext::TScaleKey& wanted) {
  if (ctx && current == wanted) return ctx;
  if (ctx) FF.sws_freeContext(ctx);
  ctx = FF.sws_getContext(wanted.sw, wanted.sh, static_cast<AVPixelFormat>(wanted.sf), wanted.dw, wanted.dh,
                          static_cast<AVPixelFormat>(wanted.df), SWS_BICUBIC, nullptr, nullptr, nullptr);
  // After a failure the key is emptied along with the null context, so the next call tries again.
  current = ctx ? wanted : TRGBConvertContext::TScaleKey{};
  return ctx;
}
}  // namespace

void TRGBConvertContext::Free() {
  Bitmap.reset();
  if (RGBBuf) FF.av_free(RGBBuf);
  RGBBuf = nullptr;
  if (toRGB_convert_ctx) FF.sws_freeContext(toRGB_convert_ctx);
  if (fromRGB_convert_ctx) FF.sws_freeContext(fromRGB_convert_ctx);
  toRGB_convert_ctx = fromRGB_convert_ctx = nullptr;
  toRGB_key = fromRGB_key = TScaleKey{};
}

void TRGBConvertContext::Reset(int bits) {
  Free();
  switch (bits) {
    case 8: BitsPixel = 8; RGBPixFmt = AV_PIX_FMT_BGR8; BMPPixFmt = TPixelFormat::pf8bit; break;
    // 15 bits are stored as 16, because such a pixel still fills two bytes; the two formats differ
    // only in RGBPixFmt and BMPPixFmt.
    case 15: BitsPixel = 16; RGBPixFmt = AV_PIX_FMT_RGB555LE; BMPPixFmt = TPixelFormat::pf15bit; break;
    case 16: BitsPixel = 16; RGBPixFmt = AV_PIX_FMT_RGB565LE; BMPPixFmt = TPixelFormat::pf16bit; break;
    case 32: BitsPixel = 32; RGBPixFmt = AV_PIX_FMT_BGRA; BMPPixFmt = TPixelFormat::pf32bit; break;
    default: BitsPixel = 24; RGBPixFmt = AV_PIX_FMT_BGR24; BMPPixFmt = TPixelFormat::pf24bit; break;
  }
  // The descriptions below pointed into the buffer that Free has just released, so they are
  // cleared with it.
  RGBBufSize = 0;
  DIB = TDIB{};
  RGBPicture = TAVPicture{};
  RGBPictureRef = nullptr;
}

bool TRGBConvertContext::ConvertToRGB(const TAVPicture& src, AVPixelFormat src_fmt, int w, int h, int dw, int dh,
                                      bool with_bitmap) {
  if (RGBPixFmt == AV_PIX_FMT_NONE) Reset(24);
  if (dw <= 0 || dh <= 0) return false;
  if (with_bitmap) {
    if (!Bitmap) Bitmap = std::make_unique<TBitmap>();
    if (Bitmap->Width() != dw || Bitmap->Height() != dh || Bitmap->PixelFormat() != BMPPixFmt)
      Bitmap->SetSize(dw, dh, BMPPixFmt);
  }
  const TAVPicture* source;
  // A picture already in the wanted format, size and row length is used in place. DIB then points
  // at the caller's pixels, which must outlive its use, and CopyBitmapToRGB writes into them.
  if (src_fmt == RGBPixFmt && dw == w && dh == h && w % 2 == 0 && h % 2 == 0 &&
      src.linesize[0] == TBitmap::RowSize(w, BitsPixel)) {
    SourceRef = src;
    source = &SourceRef;
  } else {
    int size = FF.av_image_get_buffer_size(RGBPixFmt, dw, dh, 1);
    if (size < 0) return false;
    // Between resets the buffer only grows, so a smaller picture reuses it.
    if (!RGBBuf || RGBBufSize < size) {
      if (RGBBuf) FF.av_free(RGBBuf);
      RGBBuf = static_cast<uint8_t*>(FF.av_malloc(static_cast<size_t>(size) + kScalerPadding));
      RGBBufSize = RGBBuf ? size : 0;
      if (!RGBBuf) return false;
      std::memset(RGBBuf + size, 0, kScalerPadding);  // read back by ConvertFromRGB's vector code
    }
    // Runs on each conversion, since the row length follows dw even when the buffer is kept.
    // Alignment 1 packs the rows: 320 pixels of 24 bits take 960 bytes.
    FF.av_image_fill_arrays(RGBPicture.data, RGBPicture.linesize, RGBBuf, RGBPixFmt, dw, dh, 1);
    if (!CachedScaler(toRGB_convert_ctx, toRGB_key, TScaleKey{w, h, src_fmt, dw, dh, RGBPixFmt})) return false;
    FF.sws_scale(toRGB_convert_ctx, src.data, src.linesize, 0, h, RGBPicture.data, RGBPicture.linesize);
    source = &RGBPicture;
  }
  RGBPictureRef = source;
  DIB = TDIB{0, dw, dh, source->linesize[0], 1, BitsPixel, source->data[0]};
  if (with_bitmap) {
    // The two row lengths can differ by padding, so only the bytes both have are copied, row by
    // row.
    size_t row = std::min<size_t>(Bitmap->Stride(), source->linesize[0]);
    for (int y = 0; y < dh; ++y)
      std::memcpy(Bitmap->ScanLine(y), source->data[0] + static_cast<size_t>(y) * source->linesize[0], row);
  }
  return true;
}

void TRGBConvertContext::CopyBitmapToRGB() {
  if (!Bitmap || !RGBPictureRef) return;
  size_t row = std::min<size_t>(Bitmap->Stride(), RGBPictureRef->linesize[0]);
  // Bounded by both heights, because the bitmap may stem from an earlier conversion of another
  // size.
  for (int y = 0; y < Bitmap->Height() && y < DIB.bmHeight; ++y)
    std::memcpy(RGBPictureRef->data[0] + static_cast<size_t>(y) * RGBPictureRef->linesize[0], Bitmap->ScanLine(y), row);
}

// Takes the source size from DIB, so w and h may differ from it and the picture is scaled. The
// caller provides dst with planes large enough for w x h; without an earlier ConvertToRGB it
// returns false.
bool TRGBConvertContext::ConvertFromRGB(const TAVPicture& dst, AVPixelFormat dst_fmt, int w, int h) {
  if (!RGBPictureRef) return false;
  if (!CachedScaler(fromRGB_convert_ctx, fromRGB_key, TScaleKey{DIB.bmWidth, DIB.bmHeight, RGBPixFmt, w, h, dst_fmt}))
    return false;
  FF.sws_scale(fromRGB_convert_ctx, RGBPictureRef->data, RGBPictureRef->linesize, 0, DIB.bmHeight,
               dst.data, dst.linesize);
  return true;
}

}  // namespace qarv

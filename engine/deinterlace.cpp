/*
 * Copies each even line of a picture and rebuilds each odd one from its neighbours.
 * DeinterlacePicture turns the pixel format into a plane count and chroma shifts, then
 * DeinterlaceBottomField walks each plane two lines at a time and has DeinterlaceLine filter the
 * second. Later lines still read the original odd lines, so working in place would feed filtered
 * lines back in.
 */
#include "engine/deinterlace.h"

#include <algorithm>
#include <cstring>

namespace qarv {

namespace {

void DeinterlaceLine(uint8_t* dst, const uint8_t* m4, const uint8_t* m3, const uint8_t* m2, const uint8_t* m1,
                     const uint8_t* lum, int size) {
  for (int i = 0; i < size; ++i) {
    // The weights add up to 8, so flat areas keep their value. Outer lines at 0 with inner ones at
    // 255 give 2554 >> 3 = 319, hence the clamp.
    int sum = -m4[i] + (m3[i] << 2) + (m2[i] << 1) + (m1[i] << 2) - lum[i];
    dst[i] = static_cast<uint8_t>(std::clamp((sum + 4) >> 3, 0, 255));
  }
}

// Keeps the top field's lines and makes each bottom-field line from the two lines of each field
// around it.
void DeinterlaceBottomField(uint8_t* dst, int dst_wrap, const uint8_t* src, int src_wrap, int width, int height) {
  // Lines repeat at the edges: the first stands in for the one above it, the last for the two
  // below.
  const uint8_t* m2 = src;
  const uint8_t* m1 = src;
  const uint8_t* s0 = src + src_wrap;
  const uint8_t* p1 = s0 + src_wrap;
  const uint8_t* p2 = p1 + src_wrap;
  for (int y = 0; y < height - 2; y += 2) {
    std::memcpy(dst, m1, width);
    dst += dst_wrap;
    DeinterlaceLine(dst, m2, m1, s0, p1, p2, width);
    m2 = s0;
    m1 = p1;
    s0 = p2;
    p1 += 2 * src_wrap;
    p2 += 2 * src_wrap;
    dst += dst_wrap;
  }
  std::memcpy(dst, m1, width);
  dst += dst_wrap;
  DeinterlaceLine(dst, m2, m1, s0, s0, s0, width);
}

}  // namespace

int DeinterlacePicture(uint8_t* const dst[4], const int dst_linesize[4], const uint8_t* const src[4],
                       const int src_linesize[4], AVPixelFormat pix_fmt, int width, int height) {
  int chroma_w_shift = 0, chroma_h_shift = 0, planes = 3;
  switch (pix_fmt) {
    case AV_PIX_FMT_YUV420P:
    case AV_PIX_FMT_YUVJ420P: chroma_w_shift = chroma_h_shift = 1; break;
    case AV_PIX_FMT_YUV422P:
    case AV_PIX_FMT_YUVJ422P: chroma_w_shift = 1; break;
    case AV_PIX_FMT_YUV411P: chroma_w_shift = 2; break;
    case AV_PIX_FMT_YUV444P: break;
    case AV_PIX_FMT_GRAY8: planes = 1; break;
    default: return -1;
  }
  // Multiples of 4 keep the chroma widths whole and the line counts even, as the pairwise loop
  // needs.
  if (width <= 0 || height <= 0 || (width & 3) != 0 || (height & 3) != 0) return -1;
  for (int i = 0; i < planes; ++i) {
    const int w = i == 0 ? width : width >> chroma_w_shift;
    const int h = i == 0 ? height : height >> chroma_h_shift;
    DeinterlaceBottomField(dst[i], dst_linesize[i], src[i], src_linesize[i], w, h);
  }
  return 0;
}

}  // namespace qarv

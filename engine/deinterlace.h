// The engine's own deinterlacer: the bottom field is rebuilt from the lines around it with the
// (-1, 4, 2, 4, -1) / 8 filter that the library's picture deinterlacer used, which the library no
// longer offers.
#pragma once

#include <cstdint>

#include "avlib/ffmpeg.h"

namespace qarv {

// Deinterlaces `src` into `dst` (distinct pictures of the same format and size). Planar 8-bit
// YUV 4:2:0, 4:2:2, 4:4:4, 4:1:1 and grey pictures whose sides are multiples of 4; -1 for
// anything else (nothing is written then).
int DeinterlacePicture(uint8_t* const dst[4], const int dst_linesize[4], const uint8_t* const src[4],
                       const int src_linesize[4], AVPixelFormat pix_fmt, int width, int height);

}  // namespace qarv

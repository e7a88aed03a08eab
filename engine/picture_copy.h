// Pictures the hooks and the deinterlacer work on: a writable copy made where the decoder's or
// the scaler's picture must stay as it is, and handed back in its place. Private to the picture
// path (filter.cpp, encode_video.cpp).
#pragma once

#include "avlib/entry_points.h"
#include "avlib/exceptions.h"

namespace qarv {

// A writable picture of the given format and size in `*frame`, reusing its buffer when nobody
// else holds it. False when it cannot be allocated.
inline bool PrepareCopy(AVFrame** frame, int format, int width, int height) {
  if (!*frame && !(*frame = FF.av_frame_alloc())) return false;
  AVFrame* f = *frame;
  if (f->buf[0] && f->format == format && f->width == width && f->height == height)
    return FF.av_frame_make_writable(f) >= 0;
  FF.av_frame_unref(f);
  f->format = format;
  f->width = width;
  f->height = height;
  return FF.av_frame_get_buffer(f, 0) >= 0;
}

// `target` takes the picture of `copy` and keeps the other properties it had.
inline void TakePicture(AVFrame* target, AVFrame* copy) {
  FF.av_frame_copy_props(copy, target);
  FF.av_frame_unref(target);
  if (FF.av_frame_ref(target, copy) < 0) throw FFmpegException("Out of memory");
}

}  // namespace qarv

/*
 * Draws decoded bitmap subtitles onto transparent RGBA canvases and hands out the canvas due at a
 * given time. Configure sets the sizes and drops all earlier events; Add then queues one event per
 * subtitle, and At moves events that have started from the queue into `current_`. The overlay owns
 * each canvas, including the one At returns, which a later At, Clear or Configure may free.
 */
#include "engine/subtitle_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "avlib/entry_points.h"

namespace qarv {

// Scales by averaging the source pixels that each canvas pixel touches, with colours weighted by
// alpha so that transparent pixels do not tint the edges. One opaque pixel of red 255 beside a
// fully transparent one gives red 255 with alpha 128.
void DrawPalettedRect(uint8_t* canvas, int linesize, int canvas_w, int canvas_h, const uint8_t* indices,
                      int index_linesize, int w, int h, const uint32_t* palette, double x, double y, double dw,
                      double dh) {
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) return;
  const double sx = w / dw, sy = h / dh;  // source pixels per canvas pixel
  // Clipped to the canvas; a rectangle wholly outside leaves an empty range and draws nothing.
  const int x0 = std::max(0, static_cast<int>(std::floor(x))), x1 = std::min(canvas_w, static_cast<int>(std::ceil(x + dw)));
  const int y0 = std::max(0, static_cast<int>(std::floor(y))), y1 = std::min(canvas_h, static_cast<int>(std::ceil(y + dh)));
  for (int cy = y0; cy < y1; ++cy) {
    // The source rows this canvas row covers (at least one).
    const double v0 = (cy - y) * sy, v1 = (cy + 1 - y) * sy;
    const int r0 = std::clamp(static_cast<int>(std::floor(v0)), 0, h - 1);
    // When enlarging, a canvas row covers less than one source row, so at least one is kept: with
    // h = 2 and dh = 4, canvas row 1 spans 0.5 to 1 and reads source row 0.
    const int r1 = std::clamp(static_cast<int>(std::ceil(v1)), r0 + 1, h);
    uint8_t* out = canvas + static_cast<size_t>(cy) * linesize;
    for (int cx = x0; cx < x1; ++cx) {
      const double u0 = (cx - x) * sx, u1 = (cx + 1 - x) * sx;
      const int c0 = std::clamp(static_cast<int>(std::floor(u0)), 0, w - 1);
      const int c1 = std::clamp(static_cast<int>(std::ceil(u1)), c0 + 1, w);
      double r = 0, g = 0, b = 0, a = 0;
      for (int sr = r0; sr < r1; ++sr) {
        const uint8_t* row = indices + static_cast<size_t>(sr) * index_linesize;
        for (int sc = c0; sc < c1; ++sc) {
          const uint32_t p = palette[row[sc]];
          // Palette entries hold alpha in the top byte, then red, green and blue.
          const double pa = (p >> 24) / 255.0;
          a += pa;
          r += ((p >> 16) & 0xff) * pa;
          g += ((p >> 8) & 0xff) * pa;
          b += (p & 0xff) * pa;
        }
      }
      const double n = static_cast<double>(r1 - r0) * (c1 - c0);
      // Leaves what an earlier rectangle drew here and avoids dividing by zero below. A pixel with
      // some alpha replaces the earlier one; it is not blended with it.
      if (a <= 0) continue;
      uint8_t* px = out + 4 * cx;
      px[0] = static_cast<uint8_t>(std::lround(r / a));
      px[1] = static_cast<uint8_t>(std::lround(g / a));
      px[2] = static_cast<uint8_t>(std::lround(b / a));
      // Alpha is averaged over all `n` source pixels, while the colours above are divided by the
      // alpha sum only.
      px[3] = static_cast<uint8_t>(std::lround(255 * a / n));
    }
  }
}

TSubtitleOverlay::~TSubtitleOverlay() {
  Clear();
  if (blank_) FF.av_frame_free(&blank_);
}

// Keeps `blank_`, whose size stays right until Configure changes the canvas.
void TSubtitleOverlay::Clear() {
  for (TEvent& e : pending_)
    if (e.canvas) FF.av_frame_free(&e.canvas);
  pending_.clear();
  if (current_.canvas) FF.av_frame_free(&current_.canvas);
  current_ = TEvent{};
  has_current_ = false;
}

void TSubtitleOverlay::Configure(int canvas_width, int canvas_height, int video_width, int video_height,
                                 const TOverlayArea& area) {
  Clear();
  if (blank_) FF.av_frame_free(&blank_);
  width_ = canvas_width;
  height_ = canvas_height;
  video_w_ = video_width;
  video_h_ = video_height;
  area_ = area;
  if (area_.Width <= 0 || area_.Height <= 0) area_ = {0, 0, video_width, video_height};
}

AVFrame* TSubtitleOverlay::NewCanvas() const {
  AVFrame* f = FF.av_frame_alloc();
  if (!f) return nullptr;
  f->format = AV_PIX_FMT_RGBA;
  f->width = width_;
  f->height = height_;
  if (FF.av_frame_get_buffer(f, 0) < 0) {
    FF.av_frame_free(&f);
    return nullptr;
  }
  // Row by row, since a line may be longer than its pixels; a new buffer's contents are undefined,
  // and zero means transparent.
  for (int y = 0; y < height_; ++y) std::memset(f->data[0] + static_cast<size_t>(y) * f->linesize[0], 0, 4 * width_);
  return f;
}

bool TSubtitleOverlay::Add(const AVSubtitle& sub, int64_t pts, int frame_width, int frame_height) {
  if (width_ <= 0 || height_ <= 0 || area_.Width <= 0 || area_.Height <= 0) return true;
  TEvent e;
  // Display times are in milliseconds, so `pts` has to be in microseconds.
  e.start = pts + static_cast<int64_t>(sub.start_display_time) * 1000;
  // A subtitle without an end lasts until the next one (which may be an empty one clearing it).
  if (sub.end_display_time > sub.start_display_time && sub.end_display_time != UINT32_MAX)
    e.end = pts + static_cast<int64_t>(sub.end_display_time) * 1000;
  // Rectangles in the decoder's frame, taken to the video's, then to the canvas.
  const double fx = frame_width > 0 && video_w_ > 0 ? static_cast<double>(video_w_) / frame_width : 1;
  const double fy = frame_height > 0 && video_h_ > 0 ? static_cast<double>(video_h_) / frame_height : 1;
  // With a 720 wide decoder frame, a 1440 wide video used in full and a 720 wide canvas, x = 100
  // becomes 200 in the video and 100 on the canvas.
  const double sx = static_cast<double>(width_) / area_.Width, sy = static_cast<double>(height_) / area_.Height;
  for (unsigned i = 0; i < sub.num_rects; ++i) {
    const AVSubtitleRect* r = sub.rects[i];
    if (r->type != SUBTITLE_BITMAP || r->w <= 0 || r->h <= 0 || !r->data[0] || !r->data[1]) continue;
    // Made for the first drawable rectangle only. An event without one has no canvas, and At shows
    // the blank picture for it.
    if (!e.canvas && !(e.canvas = NewCanvas())) return false;
    const double w = r->w * fx, h = r->h * fy;
    // Inside the area: a subtitle placed in a bar that was cut off comes up into the picture.
    const double x = std::clamp(r->x * fx, static_cast<double>(area_.X), std::max<double>(area_.X, area_.X + area_.Width - w));
    // The inner max keeps the clamp's bounds in order when the subtitle is taller than the area;
    // it then starts at the area's top.
    const double y = std::clamp(r->y * fy, static_cast<double>(area_.Y), std::max<double>(area_.Y, area_.Y + area_.Height - h));
    DrawPalettedRect(e.canvas->data[0], e.canvas->linesize[0], width_, height_, r->data[0], r->linesize[0], r->w, r->h,
                     reinterpret_cast<const uint32_t*>(r->data[1]), (x - area_.X) * sx, (y - area_.Y) * sy, w * sx,
                     h * sy);
  }
  // Decoded in their order, which is their time's: a later one ends those before it.
  while (!pending_.empty() && pending_.back().start >= e.start) {
    if (pending_.back().canvas) FF.av_frame_free(&pending_.back().canvas);
    pending_.pop_back();
  }
  // Starts now strictly increase along the queue, so At need only look at its front. The queue
  // takes over the canvas.
  pending_.push_back(e);
  return true;
}

// Meant for rising times: events passed over are freed and cannot come back.
AVFrame* TSubtitleOverlay::At(int64_t pts) {
  while (!pending_.empty() && pending_.front().start <= pts) {
    if (current_.canvas) FF.av_frame_free(&current_.canvas);
    current_ = pending_.front();
    has_current_ = true;
    pending_.pop_front();
  }
  // The end itself is excluded. An event that is over stays in `current_` until the next one
  // starts.
  if (has_current_ && pts < current_.end && current_.canvas) return current_.canvas;
  if (!blank_) blank_ = NewCanvas();
  // Null if the blank canvas could not be allocated; the next call that needs it tries again.
  return blank_;
}

}  // namespace qarv

// Bitmap subtitles (PGS, DVD, DVB) drawn into pictures the video filters overlay: each decoded
// subtitle's rectangles are scaled onto a transparent RGBA canvas once, when it arrives, and the
// canvas shown at a picture's time goes into the graph beside that picture (as its "[subtitles]"
// input), so the overlay never waits for a subtitle that is not coming.
#pragma once

#include <cstdint>
#include <deque>

#include "avlib/ffmpeg.h"

namespace qarv {

// Which part of the subtitles' frame the canvas shows, and at what size.
struct TOverlayArea {
  int X = 0, Y = 0, Width = 0, Height = 0;  // in the video's stored pixels; 0 x 0: all of it
};

class TSubtitleOverlay {
public:
  TSubtitleOverlay() = default;
  ~TSubtitleOverlay();
  TSubtitleOverlay(const TSubtitleOverlay&) = delete;
  TSubtitleOverlay& operator=(const TSubtitleOverlay&) = delete;

  // The canvas size (the pictures it is overlaid on), the video frame the subtitles belong to,
  // and the part of it the canvas shows. Clears what was shown.
  void Configure(int canvas_width, int canvas_height, int video_width, int video_height, const TOverlayArea& area);
  // A decoded subtitle; `pts` its packet's time in microseconds, as the pictures' times run.
  // `frame_width` and `frame_height`: the size the decoder says its rectangles are placed in
  // (0: the video's). A rectangle outside the area is moved inside it. False without memory.
  bool Add(const AVSubtitle& sub, int64_t pts, int frame_width, int frame_height);
  // The canvas to show at `pts` (a picture's time): the last subtitle begun by then and not
  // ended, else a transparent one. Owned by the overlay, valid until the next call; nullptr
  // without memory.
  AVFrame* At(int64_t pts);
  int Width() const { return width_; }
  int Height() const { return height_; }

private:
  struct TEvent {
    int64_t start = 0, end = INT64_MAX;
    AVFrame* canvas = nullptr;  // owned; nullptr: nothing shown
  };
  AVFrame* NewCanvas() const;
  void Clear();

  int width_ = 0, height_ = 0, video_w_ = 0, video_h_ = 0;
  TOverlayArea area_;
  std::deque<TEvent> pending_;  // decoded ahead of the pictures, by start
  TEvent current_;
  bool has_current_ = false;
  AVFrame* blank_ = nullptr;
};

// Draws a palettised rectangle (`indices` w x h, `palette` 0xAARRGGBB entries) onto an RGBA
// canvas at (x, y) scaled to dw x dh, each canvas pixel the average of the source pixels it
// covers (premultiplied, so that transparent pixels lend no colour). Exposed for tests.
void DrawPalettedRect(uint8_t* canvas, int linesize, int canvas_w, int canvas_h, const uint8_t* indices,
                      int index_linesize, int w, int h, const uint32_t* palette, double x, double y, double dw,
                      double dh);

}  // namespace qarv

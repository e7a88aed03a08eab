/*
 * Reads a stream's display matrix into a clockwise quarter turn, writes such a matrix, and turns a
 * bitmap's pixels by that turn. Reading and writing go through the stream's side data, whose
 * interface depends on the libavformat version. The libraries report counter-clockwise degrees
 * while Turn is clockwise, so the sign flips in between.
 */
#include "decoder/rotation.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "avlib/entry_points.h"

namespace qarv {

namespace {

// The result points into the stream's own side data, so it must not be freed or kept beyond it.
const int32_t* DisplayMatrix(const AVStream* st) {
  size_t size = 0;
  const uint8_t* data = nullptr;
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  const AVPacketSideData* sd = FF.av_packet_side_data_get(st->codecpar->coded_side_data,
                                                          st->codecpar->nb_coded_side_data, AV_PKT_DATA_DISPLAYMATRIX);
  if (sd) {
    data = sd->data;
    size = sd->size;
  }
#else
  data = FF.av_stream_get_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, &size);
#endif
  // A matrix is nine 32-bit values, 36 bytes; a shorter block counts as none, since reading the
  // angle would run past it.
  return data && size >= 9 * sizeof(int32_t) ? reinterpret_cast<const int32_t*>(data) : nullptr;
}

}  // namespace

TDisplayRotation ReadDisplayRotation(const AVStream* st) {
  TDisplayRotation r;
  const int32_t* matrix = st ? DisplayMatrix(st) : nullptr;
  if (!matrix) return r;
  r.Present = true;
  r.Angle = FF.av_display_rotation_get(matrix);
  if (std::isnan(r.Angle)) {  // a matrix that is no rotation (a degenerate one)
    r.Odd = true;
    return r;
  }
  // The clockwise turn, in [0, 360): a matrix of -90 degrees wants a quarter turn clockwise.
  double theta = -std::round(r.Angle);
  // Brings -90 to 270. An angle of 1 gives -1, then 359, whose nearest quarter is 360; the modulo
  // below makes that 0.
  theta -= 360 * std::floor(theta / 360 + 0.9 / 360);
  const double quarter = 90 * std::round(theta / 90);
  // Up to two degrees off still counts: 88 becomes 90, but 45 is odd.
  if (std::fabs(theta - quarter) > 2) {
    r.Odd = true;
    return r;
  }
  r.Turn = static_cast<int>(quarter) % 360;
  return r;
}

bool WriteDisplayRotation(AVStream* st, double angle) {
  int32_t matrix[9];
  FF.av_display_rotation_set(matrix, -angle);  // it takes clockwise degrees
#if LIBAVFORMAT_VERSION_INT >= AV_VERSION_INT(60, 15, 100)
  AVPacketSideData* sd = FF.av_packet_side_data_new(&st->codecpar->coded_side_data, &st->codecpar->nb_coded_side_data,
                                                    AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix, 0);
  if (!sd) return false;
  std::memcpy(sd->data, matrix, sizeof matrix);
#else
  uint8_t* data = FF.av_stream_new_side_data(st, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix);
  if (!data) return false;
  std::memcpy(data, matrix, sizeof matrix);
#endif
  return true;
}

void TurnBitmap(TBitmap& bitmap, int turn) {
  if ((turn != 90 && turn != 180 && turn != 270) || bitmap.Empty()) return;
  const int w = bitmap.Width(), h = bitmap.Height();
  // Rounds up to whole bytes, so 15-bit pixels take 2.
  const int bytes = (bitmap.BitsPixel() + 7) / 8;
  if (bitmap.BitsPixel() < 8) return;
  int tw = w, th = h;
  TurnedSize(turn, tw, th);
  TBitmap out(tw, th, bitmap.PixelFormat());
  for (int y = 0; y < h; ++y) {
    const uint8_t* src = bitmap.ScanLine(y);
    for (int x = 0; x < w; ++x) {
      // Where the pixel at (x, y) lands after the clockwise turn.
      int dx, dy;
      // In a 4 x 2 picture, (0, 0) lands at (1, 0) of the 2 x 4 result.
      if (turn == 90) {
        dx = h - 1 - y;
        dy = x;
      } else if (turn == 180) {
        dx = w - 1 - x;
        dy = h - 1 - y;
      } else {
        dx = y;
        dy = w - 1 - x;
      }
      std::memcpy(out.ScanLine(dy) + static_cast<size_t>(dx) * bytes, src + static_cast<size_t>(x) * bytes, bytes);
    }
  }
  bitmap = std::move(out);
}

}  // namespace qarv

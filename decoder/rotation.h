// The turn a video is recorded with: phones store their pictures as the sensor saw them and put
// a display matrix beside the stream that says how to turn them upright.
#pragma once

#include "avlib/ffmpeg.h"
#include "decoder/bitmap.h"

namespace qarv {

struct TDisplayRotation {
  bool Present = false;  // the stream carries a display matrix
  double Angle = 0.0;    // the matrix's rotation as the libraries report it (counter-clockwise degrees)
  int Turn = 0;          // clockwise degrees that show the picture upright: 0, 90, 180 or 270
  bool Odd = false;      // the angle is no multiple of 90 degrees; Turn is then 0
};

// The display matrix of `st`, when it has one.
TDisplayRotation ReadDisplayRotation(const AVStream* st);

// Gives `st` a display matrix of `angle` counter-clockwise degrees (the form the libraries use).
// False when the side data cannot be made.
bool WriteDisplayRotation(AVStream* st, double angle);

// The picture size as seen once turned upright.
inline void TurnedSize(int turn, int& width, int& height) {
  if (turn == 90 || turn == 270) std::swap(width, height);
}

// Turns `bitmap` clockwise by `turn` degrees (90, 180 or 270; anything else leaves it as it is).
void TurnBitmap(TBitmap& bitmap, int turn);

}  // namespace qarv

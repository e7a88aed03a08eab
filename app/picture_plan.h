// How a video's pictures become the player's: the player shows every file on a 3:2 screen of
// square pixels, honours neither a sample aspect ratio nor a display matrix, decodes as standard
// definition (BT.601) and has no HDR. The plan is derived once from the probed input and used by
// the conversion, the size prediction and `qarv-convert --probe` alike.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "avlib/ffmpeg.h"

namespace qarv {

struct TProbedInput;

// Black bars around a picture, in pixels.
struct TBorders {
  int Left = 0, Top = 0, Right = 0, Bottom = 0;
  bool Any() const { return Left || Top || Right || Bottom; }
  bool operator==(const TBorders&) const = default;
};

// The black bars of one decoded picture, from its luma plane (`bytes` 1 or 2 per sample, the
// latter little-endian with `depth` significant bits; full-range pictures have black at 0, others
// at 16 scaled to the depth). A row or column is black when at most one sample in a hundred is
// brighter than black by more than a small margin. None for a picture that is black all over
// (a fade), which says nothing about bars.
std::optional<TBorders> MeasureBlackBorders(const uint8_t* luma, int linesize, int width, int height, int bytes,
                                            int depth, bool full_range);

// How much more the rows of a luma plane differ from their neighbours than from the rows two
// below: about 0.5 to 0.8 for a progressive picture, near 1 for pure noise, and clearly above 1
// where the two fields of a moving scene are woven into one picture (each row then differs more
// from the other field's rows around it than from its own field's). 0 for a flat picture.
double CombingRatio(const uint8_t* luma, int linesize, int width, int height, int bytes);
// Whether measured pictures show woven fields: at least two of them, and more than half, above
// the ratio that noise and fine detail stay under.
bool PicturesAreCombed(const std::vector<double>& ratios);
// Whether `more` pictures yet to be measured could still make PicturesAreCombed true.
bool PicturesMayBeCombed(std::vector<double> ratios, int more);

// The bars every measured picture agrees on: for each side the narrowest bar seen, so that a
// picture whose content reaches an edge keeps that edge. Bars under 1 % of the side are left
// (a few dark lines are no letterbox), the rest rounded down to even numbers; bars come in pairs
// (each at most twice the width of the one opposite), and at least a quarter of the picture
// stays. Fewer than two measured pictures give no bars.
TBorders AgreedBorders(const std::vector<TBorders>& pictures, int width, int height);
// Whether `more` pictures yet to be measured could still make AgreedBorders give bars: once each
// pair of opposite sides has one too narrow to cut, no picture can change that.
bool BordersMayShow(const std::vector<TBorders>& pictures, int more, int width, int height);

// The player's frame rate for a source rate: a rate within 0.5 % of a standard one (23.976, 24,
// 25, 29.97, 30, 48, 50, 59.94, 60, 100, 119.88, 120) is that rate exactly, as are other rates;
// above 30 it is divided by the smallest whole number that brings it to 30 or below (50 -> 25,
// 60000/1001 -> 30000/1001, 120 -> 30). An unknown rate gives 30.
AVRational PlayerFrameRate(AVRational source);
// The rate the camera ran at: the average, unless the pictures come at a variable rate whose
// fastest one (`real`, r_frame_rate) is a standard rate above the average (a phone that slowed
// down in the dark): then that one, so that its fast stretches stay smooth.
AVRational CameraFrameRate(AVRational average, AVRational real);

enum class TToneMap { None, PQ, HLG };

// Where the black the player's 3:2 frame adds around the picture goes.
enum class TBarsAround { None, AboveBelow, LeftRight, AllRound };

struct TPicturePlan {
  // The source as the engine hands it to the filters: turned upright, stored pixels.
  int SourceWidth = 0, SourceHeight = 0;
  AVRational SourceSampleAspect{1, 1};  // upright
  TBorders Crop;                         // black bars cut off, upright
  // The picture once scaled (square pixels), and the frame it is centred in.
  int PictureWidth = 0, PictureHeight = 0;
  int Width = 0, Height = 0;
  int PadLeft = 0, PadTop = 0;
  bool Fitted = false;        // the picture was larger than 720x480 and was made smaller
  int SourceMatrix = AVCOL_SPC_BT470BG;  // the matrix the source is read with
  bool WideGamut = false;     // BT.2020 primaries: converted to BT.709's before the matrix
  TToneMap ToneMap = TToneMap::None;
  bool Deinterlace = false;
  bool DeinterlaceAll = false;  // every picture: they were found combed, not flagged interlaced
  AVRational Rate{30, 1};
  // Every Step-th picture makes the player's rate: a steady source rate it divides (60 to 30).
  int Step = 1;

  // The engine's video filter chain ("vf") for the plan; empty when the pictures pass unchanged.
  // With a Step, the pictures the player does not get are left out first, so that they are
  // neither scaled nor converted.
  // `burn_in` (a filter drawing subtitles) goes where the picture has its fitted size and its
  // player's colours, before the frame's black is added: the subtitles stay inside the picture.
  std::string Filters(const std::string& burn_in = "") const;
  // The frame rate as the engine's "r" option takes it: "25", "30000/1001".
  std::string RateText() const;
  // The encoder's colour description of the output: BT.601 at limited range, as "name=value"
  // lines of the engine's options.
  static const char* ColourOptions();
  // One line for people: "1920x1080 -> 720x480 (picture 720x406, bars above and below),
  // BT.709 -> BT.601, 24000/1001 fps".
  std::string Summary() const;
  // For a short line people read before the start: the picture's shape as seen ("16:9", "4:3",
  // "2.39:1", "9:16"; "1.62:1" for one of no common shape) and where the frame's black goes.
  std::string AspectText() const;
  TBarsAround Bars() const;
};

TPicturePlan PlanPicture(const TProbedInput& input);

}  // namespace qarv

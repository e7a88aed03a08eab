#include "app/picture_plan.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "app/input_probe.h"
#include "avlib/utils.h"

namespace qarv {

namespace {

constexpr int kPlayerWidth = 720, kPlayerHeight = 480;

// `bytes` is the distance between samples, 1 or 2. Two-byte samples are put together low byte
// first whatever the machine, so big-endian pictures must be kept out by the caller.
int Sample(const uint8_t* row, int x, int bytes) {
  return bytes == 1 ? row[x] : row[2 * x] | row[2 * x + 1] << 8;
}

// The nearest even number, at least 2 so that a very flat picture keeps a size: 405 gives
// lround(202.5) = 203, hence 406.
int Even(double v) { return std::max(2, 2 * static_cast<int>(std::lround(v / 2))); }

struct TMatrixNames {
  const char* filter;  // the colorspace filter's name for it
  const char* label;   // for people
};

TMatrixNames MatrixNames(int space) {
  switch (space) {
    case AVCOL_SPC_BT709: return {"bt709", "BT.709"};
    case AVCOL_SPC_FCC: return {"bt470m", "FCC"};
    case AVCOL_SPC_SMPTE240M: return {"smpte240m", "SMPTE 240M"};
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: return {"bt2020", "BT.2020"};
    default: return {"bt601-6-525", "BT.601"};
  }
}

// The player's own matrix: nothing to convert.
bool IsBt601(int space) { return space == AVCOL_SPC_BT470BG || space == AVCOL_SPC_SMPTE170M; }

// Takes 64-bit parts so that a multiplied denominator is reduced before it is narrowed to int. The
// two must not both be zero, or the divisor is zero.
AVRational Reduced(int64_t num, int64_t den) {
  const int64_t g = std::gcd(num, den);
  return AVRational{static_cast<int>(num / g), static_cast<int>(den / g)};
}

}  // namespace

std::optional<TBorders> MeasureBlackBorders(const uint8_t* luma, int linesize, int width, int height, int bytes,
                                            int depth, bool full_range) {
  if (!luma || width <= 0 || height <= 0 || (bytes != 1 && bytes != 2)) return std::nullopt;
  // The black limit is set in 8-bit terms and shifted up to the sample depth: limited range gives
  // 40 at 8 bits and 160 at 10.
  const int shift = std::clamp(depth, 8, 16) - 8;
  // cropdetect's default limit (24 of 255) above black, so that noise and compression leave a bar black.
  const int limit = ((full_range ? 0 : 16) + 24) << shift;
  // One sample in a hundred may be bright, 19 in a row of 1920, so specks do not end a bar. Under
  // 100 samples the division gives 0 and a single bright one ends it.
  auto row_black = [&](int y) {
    const uint8_t* row = luma + static_cast<ptrdiff_t>(y) * linesize;
    int bright = 0;
    for (int x = 0; x < width; ++x) bright += Sample(row, x, bytes) > limit;
    return bright <= width / 100;
  };
  auto column_black = [&](int x, int top, int bottom) {
    int bright = 0;
    for (int y = top; y < bottom; ++y) bright += Sample(luma + static_cast<ptrdiff_t>(y) * linesize, x, bytes) > limit;
    return bright <= (bottom - top) / 100;
  };
  TBorders b;
  while (b.Top < height && row_black(b.Top)) ++b.Top;
  // A wholly black picture tells nothing about bars. Leaving here also bounds the scan from below,
  // which stops at row Top at the latest because that row is not black.
  if (b.Top == height) return std::nullopt;
  while (row_black(height - 1 - b.Bottom)) ++b.Bottom;
  // Columns are judged only on the rows between the upper and lower bars, so the one percent is
  // taken of the picture's own height: 8 bright samples for 800 rows.
  const int top = b.Top, bottom = height - b.Bottom;
  while (column_black(b.Left, top, bottom)) ++b.Left;
  while (column_black(width - 1 - b.Right, top, bottom)) ++b.Right;
  return b;
}

namespace {

uint16_t Load16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);  // the decoders' samples are in the machine's order
  return v;
}

// Sums of the differences between neighbouring lines (other field) and lines two apart (same
// field), on every second column: enough to tell, at half the cost. A loop per sample size, so
// that the compiler can vectorise it.
template <int kBytes>
void CombingSums(const uint8_t* luma, int linesize, int width, int height, uint64_t& near, uint64_t& apart) {
  auto at = [](const uint8_t* row, int x) -> int { return kBytes == 1 ? row[x] : Load16(row + 2 * x); };
  for (int y = 0; y + 2 < height; ++y) {
    const uint8_t* r0 = luma + static_cast<ptrdiff_t>(y) * linesize;
    const uint8_t* r1 = r0 + linesize;
    const uint8_t* r2 = r1 + linesize;
    uint64_t n = 0, a = 0;
    for (int x = 0; x < width; x += 2) {
      const int v0 = at(r0, x), v1 = at(r1, x), v2 = at(r2, x);
      n += static_cast<uint32_t>(std::abs(v0 - v1));
      a += static_cast<uint32_t>(std::abs(v0 - v2));
    }
    near += n;
    apart += a;
  }
}

}  // namespace

double CombingRatio(const uint8_t* luma, int linesize, int width, int height, int bytes) {
  if (!luma || width <= 0 || height < 4 || (bytes != 1 && bytes != 2)) return 0;
  uint64_t near = 0, apart = 0;
  if (bytes == 1) CombingSums<1>(luma, linesize, width, height, near, apart);
  else CombingSums<2>(luma, linesize, width, height, near, apart);
  if (apart == 0) return near == 0 ? 0 : 100;
  return static_cast<double>(near) / static_cast<double>(apart);
}

bool PicturesAreCombed(const std::vector<double>& ratios) {
  constexpr double kCombed = 1.2;
  const auto combed = static_cast<size_t>(std::count_if(ratios.begin(), ratios.end(), [](double r) { return r > kCombed; }));
  return combed >= 2 && combed * 2 > ratios.size();
}

namespace {

// For each side the narrowest bar of the pictures (at least one).
TBorders Narrowest(const std::vector<TBorders>& pictures) {
  TBorders least = pictures.front();
  for (const TBorders& p : pictures) {
    least.Left = std::min(least.Left, p.Left);
    least.Top = std::min(least.Top, p.Top);
    least.Right = std::min(least.Right, p.Right);
    least.Bottom = std::min(least.Bottom, p.Bottom);
  }
  return least;
}

bool TooNarrowToCut(int bar, int side) { return bar * 100 < side; }

}  // namespace

TBorders AgreedBorders(const std::vector<TBorders>& pictures, int width, int height) {
  if (pictures.size() < 2 || width <= 0 || height <= 0) return {};
  TBorders agreed = Narrowest(pictures);
  auto settle = [](int& bar, int side) {
    bar = TooNarrowToCut(bar, side) ? 0 : bar & ~1;
  };
  settle(agreed.Left, width);
  settle(agreed.Right, width);
  settle(agreed.Top, height);
  settle(agreed.Bottom, height);
  // Bars come in pairs, about as wide on either side: a dark band along one edge is the picture's.
  auto pair = [](int& a, int& b) {
    if (std::min(a, b) * 2 < std::max(a, b)) a = b = 0;
  };
  pair(agreed.Left, agreed.Right);
  pair(agreed.Top, agreed.Bottom);
  if ((width - agreed.Left - agreed.Right) * 4 < width) agreed.Left = agreed.Right = 0;
  if ((height - agreed.Top - agreed.Bottom) * 4 < height) agreed.Top = agreed.Bottom = 0;
  return agreed;
}

bool BordersMayShow(const std::vector<TBorders>& pictures, int more, int width, int height) {
  if (pictures.size() + static_cast<size_t>(std::max(more, 0)) < 2 || width <= 0 || height <= 0) return false;
  if (pictures.empty()) return true;
  // A bar only narrows with every picture, and a pair goes with its narrower side.
  const TBorders least = Narrowest(pictures);
  const bool sides = !TooNarrowToCut(least.Left, width) && !TooNarrowToCut(least.Right, width);
  const bool ends = !TooNarrowToCut(least.Top, height) && !TooNarrowToCut(least.Bottom, height);
  return sides || ends;
}

bool PicturesMayBeCombed(std::vector<double> ratios, int more) {
  // The most that is still possible: every picture to come combed.
  ratios.insert(ratios.end(), static_cast<size_t>(std::max(more, 0)), std::numeric_limits<double>::infinity());
  return PicturesAreCombed(ratios);
}

namespace {

const AVRational kStandardRates[] = {{24000, 1001}, {24, 1}, {25, 1},  {30000, 1001}, {30, 1},       {48, 1},
                                     {50, 1},       {60000, 1001}, {60, 1}, {100, 1},   {120000, 1001}, {120, 1}};

// The standard rate within 0.5 % of `source`, if there is one.
std::optional<AVRational> StandardRate(AVRational source) {
  const double q = static_cast<double>(source.num) / source.den;
  std::optional<AVRational> rate;
  double nearest = 0.005;  // relative distance
  for (const AVRational& s : kStandardRates) {
    const double v = static_cast<double>(s.num) / s.den;
    if (const double d = std::fabs(q - v) / v; d <= nearest) {
      nearest = d;
      rate = s;
    }
  }
  return rate;
}

}  // namespace

AVRational CameraFrameRate(AVRational average, AVRational real) {
  if (average.num <= 0 || average.den <= 0) return real;
  if (real.num <= 0 || real.den <= 0) return average;
  const std::optional<AVRational> fastest = StandardRate(real);
  if (fastest && av_q2d(*fastest) > av_q2d(average) * 1.005) return *fastest;
  return average;
}

namespace {

// A valid source rate as the player's is taken from: the standard rate within 0.5 %, else itself.
AVRational Standardised(AVRational source) { return StandardRate(source).value_or(Reduced(source.num, source.den)); }

// The smallest whole number that brings a valid rate to 30 or less.
int64_t RateDivisor(AVRational rate) {
  const double r = static_cast<double>(rate.num) / rate.den;
  return r > 30.0 ? static_cast<int64_t>(std::ceil(r / 30.0 - 1e-9)) : 1;
}

}  // namespace

AVRational PlayerFrameRate(AVRational source) {
  if (source.num <= 0 || source.den <= 0) return AVRational{30, 1};
  const AVRational rate = Standardised(source);
  return Reduced(rate.num, static_cast<int64_t>(rate.den) * RateDivisor(rate));
}

TPicturePlan PlanPicture(const TProbedInput& input) {
  const TVideoStreamInfo& v = input.Video;
  TPicturePlan plan;
  const int turn = v.Rotation;
  const bool sideways = turn == 90 || turn == 270;
  plan.SourceWidth = sideways ? v.Height : v.Width;
  plan.SourceHeight = sideways ? v.Width : v.Height;
  AVRational sar = v.SampleAspect.num > 0 && v.SampleAspect.den > 0 ? v.SampleAspect : AVRational{1, 1};
  if (sideways) std::swap(sar.num, sar.den);
  plan.SourceSampleAspect = Reduced(sar.num, sar.den);

  // The bars were measured on the stored pictures: turn them with the picture.
  const TBorders& s = input.Bars;
  switch (turn) {
    case 90: plan.Crop = {s.Bottom, s.Left, s.Top, s.Right}; break;
    case 180: plan.Crop = {s.Right, s.Bottom, s.Left, s.Top}; break;
    case 270: plan.Crop = {s.Top, s.Right, s.Bottom, s.Left}; break;
    default: plan.Crop = s; break;
  }
  const int crop_w = std::max(2, plan.SourceWidth - plan.Crop.Left - plan.Crop.Right);
  const int crop_h = std::max(2, plan.SourceHeight - plan.Crop.Top - plan.Crop.Bottom);

  // Fit the picture as it is meant to be seen inside the player's screen, never enlarging it.
  const double shown_w = crop_w * static_cast<double>(plan.SourceSampleAspect.num) / plan.SourceSampleAspect.den;
  const double shown_h = crop_h;
  const double scale = std::min({1.0, kPlayerWidth / shown_w, kPlayerHeight / shown_h});
  plan.Fitted = scale < 1.0;
  // A picture that keeps its scale loses an odd last column or row rather than being stretched.
  auto even = [&](double v) { return plan.Fitted ? Even(v) : std::max(2, static_cast<int>(v + 1e-6) & ~1); };
  plan.PictureWidth = std::min(kPlayerWidth, even(shown_w * scale));
  plan.PictureHeight = std::min(kPlayerHeight, even(shown_h * scale));
  if (plan.Fitted) {
    plan.Width = kPlayerWidth;
    plan.Height = kPlayerHeight;
  } else {
    // The smallest 3:2 frame of even sides around the picture: 3n x 2n with n even.
    int n = std::max((plan.PictureWidth + 2) / 3, (plan.PictureHeight + 1) / 2);
    n += n & 1;
    plan.Width = std::min(kPlayerWidth, 3 * n);
    plan.Height = std::min(kPlayerHeight, 2 * n);
  }
  plan.PadLeft = (plan.Width - plan.PictureWidth) / 2 & ~1;
  plan.PadTop = (plan.Height - plan.PictureHeight) / 2 & ~1;

  // Colour: untagged high-definition pictures are BT.709, as players and cameras take them.
  const bool hd = v.Width > 1024 || v.Height > 576;
  switch (v.ColorSpace) {
    case AVCOL_SPC_BT709:
    case AVCOL_SPC_FCC:
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
    case AVCOL_SPC_SMPTE240M:
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL: plan.SourceMatrix = v.ColorSpace; break;
    default: plan.SourceMatrix = hd ? AVCOL_SPC_BT709 : AVCOL_SPC_BT470BG; break;
  }
  if (v.ColorTransfer == AVCOL_TRC_SMPTE2084) plan.ToneMap = TToneMap::PQ;
  else if (v.ColorTransfer == AVCOL_TRC_ARIB_STD_B67) plan.ToneMap = TToneMap::HLG;
  plan.WideGamut = v.ColorPrimaries == AVCOL_PRI_BT2020 || plan.ToneMap != TToneMap::None;
  if (plan.WideGamut && plan.SourceMatrix != AVCOL_SPC_BT2020_CL) plan.SourceMatrix = AVCOL_SPC_BT2020_NCL;

  plan.Deinterlace = v.FieldOrder == AV_FIELD_TT || v.FieldOrder == AV_FIELD_BB || v.FieldOrder == AV_FIELD_TB ||
                     v.FieldOrder == AV_FIELD_BT || input.FieldsFlagged;
  // Woven fields in a stream that says nothing of them (or calls itself progressive): its
  // pictures carry no flag either, so every one is deinterlaced.
  if (!plan.Deinterlace && input.Combed) plan.Deinterlace = plan.DeinterlaceAll = true;
  const AVRational camera = CameraFrameRate(v.FrameRate, v.RealFrameRate);
  plan.Rate = PlayerFrameRate(camera);
  // Only where the stream keeps one rate: a phone's varying one is left to the encoder's clock,
  // which takes the picture nearest each of its times.
  const bool steady = v.FrameRate.num > 0 && v.FrameRate.den > 0 && av_cmp_q(v.FrameRate, v.RealFrameRate) == 0;
  if (steady) plan.Step = static_cast<int>(std::min<int64_t>(RateDivisor(Standardised(camera)), 16));
  return plan;
}

std::string TPicturePlan::Filters(const std::string& burn_in) const {
  std::vector<std::string> chain;
  // Fields are woven back before anything mixes their rows.
  if (Deinterlace)
    chain.push_back(std::string("bwdif=mode=send_frame:parity=auto:deint=") + (DeinterlaceAll ? "all" : "interlaced"));
  // By count, not by time: the filters take their times in microseconds, which 1/60 s is no
  // whole number of, and a rate filter then took the wrong neighbour for a third of the pictures.
  if (Step > 1) chain.push_back(Format("framestep=%d", Step));
  const int crop_w = SourceWidth - Crop.Left - Crop.Right, crop_h = SourceHeight - Crop.Top - Crop.Bottom;
  // Relative to the picture's size, should a stream change it midway.
  if (Crop.Any())
    chain.push_back(Format("crop=iw-%d:ih-%d:%d:%d", Crop.Left + Crop.Right, Crop.Top + Crop.Bottom, Crop.Left, Crop.Top));
  const bool resize = PictureWidth != crop_w || PictureHeight != crop_h;
  if (WideGamut) {
    // The expensive steps at the output size: scale first (at the source's depth), then linear
    // light, BT.709 primaries and, for HDR, a tone map to SDR.
    if (resize) chain.push_back(Format("scale=%d:%d:flags=bicubic,format=yuv420p10le", PictureWidth, PictureHeight));
    const char* tin = ToneMap == TToneMap::PQ ? "smpte2084" : ToneMap == TToneMap::HLG ? "arib-std-b67" : "bt709";
    const char* min = SourceMatrix == AVCOL_SPC_BT2020_CL ? "bt2020c" : "bt2020nc";
    if (ToneMap != TToneMap::None) {
      chain.push_back(Format("zscale=tin=%s:min=%s:pin=bt2020:rin=tv:t=linear:npl=100,format=gbrpf32le", tin, min));
      chain.push_back("zscale=p=bt709,tonemap=tonemap=hable:desat=0");
      chain.push_back("zscale=t=bt709:m=bt470bg:r=tv,format=yuv420p");
    } else {
      chain.push_back(Format("zscale=tin=bt709:min=%s:pin=bt2020:rin=tv:t=bt709:p=bt709:m=bt470bg:r=tv,format=yuv420p", min));
    }
  } else {
    // The matrix is converted after scaling, at the output size: the scaler's own conversion
    // between two YUV matrices goes through RGB and took a fifth of a 1080p job's time.
    if (resize) chain.push_back(Format("scale=%d:%d:flags=bicubic:out_range=tv,format=yuv420p", PictureWidth, PictureHeight));
    if (!IsBt601(SourceMatrix))
      chain.push_back(Format("colorspace=iall=%s:all=bt601-6-525:irange=tv:range=tv:fast=1", MatrixNames(SourceMatrix).filter));
  }
  if (!burn_in.empty()) chain.push_back(burn_in);
  if (PictureWidth != Width || PictureHeight != Height)
    chain.push_back(Format("pad=%d:%d:%d:%d:black", Width, Height, PadLeft, PadTop));
  if (chain.empty() && SourceSampleAspect.num == SourceSampleAspect.den) return {};
  chain.push_back("setsar=1");
  std::string text;
  for (const std::string& f : chain) text += (text.empty() ? "" : ",") + f;
  return text;
}

std::string TPicturePlan::RateText() const {
  return Rate.den == 1 ? std::to_string(Rate.num) : Format("%d/%d", Rate.num, Rate.den);
}

// The same text for each plan, one key=value pair to a line ended by \r\n. The smpte170m matrix
// has the same coefficients as the bt470bg that Filters asks of zscale.
const char* TPicturePlan::ColourOptions() {
  return "colorspace=smpte170m\r\ncolor_primaries=smpte170m\r\ncolor_trc=smpte170m\r\ncolor_range=tv\r\n";
}

std::string TPicturePlan::AspectText() const {
  if (PictureWidth <= 0 || PictureHeight <= 0) return "";
  static const struct {
    double ratio;
    const char* name;
  } kShapes[] = {{16.0 / 9, "16:9"}, {4.0 / 3, "4:3"},  {1.5, "3:2"},       {1.85, "1.85:1"}, {2.39, "2.39:1"},
                 {2.0, "2:1"},       {1.25, "5:4"},    {1.0, "1:1"},       {9.0 / 16, "9:16"}, {3.0 / 4, "3:4"},
                 {2.0 / 3, "2:3"}};
  const double r = static_cast<double>(PictureWidth) / PictureHeight;
  // Within 2 %: the rounding of an even-sided picture of a few hundred pixels.
  for (const auto& s : kShapes)
    if (std::fabs(r / s.ratio - 1) <= 0.02) return s.name;
  return Format("%.2f:1", r);
}

TBarsAround TPicturePlan::Bars() const {
  const bool sides = PictureWidth < Width, above = PictureHeight < Height;
  return sides && above ? TBarsAround::AllRound : sides ? TBarsAround::LeftRight : above ? TBarsAround::AboveBelow
                                                                                      : TBarsAround::None;
}

// An untagged 1080p film at 25 fps without bars reads "1920x1080 -> 720x480 (picture 720x406, bars
// above and below), BT.709 -> BT.601, 25 fps".
std::string TPicturePlan::Summary() const {
  std::string text = Format("%dx%d", SourceWidth, SourceHeight);
  if (SourceSampleAspect.num != SourceSampleAspect.den)
    text += Format(" (pixels %d:%d)", SourceSampleAspect.num, SourceSampleAspect.den);
  if (Deinterlace) text += ", deinterlaced";
  if (Crop.Any()) text += Format(", bars cropped to %dx%d", SourceWidth - Crop.Left - Crop.Right, SourceHeight - Crop.Top - Crop.Bottom);
  text += Format(" -> %dx%d", Width, Height);
  if (PictureWidth != Width || PictureHeight != Height)
    text += Format(" (picture %dx%d, %s)", PictureWidth, PictureHeight,
                   PictureHeight == Height ? "bars left and right"
                   : PictureWidth == Width ? "bars above and below"
                                           : "bars all round");
  if (ToneMap != TToneMap::None) text += ToneMap == TToneMap::PQ ? ", HDR (PQ) tone-mapped" : ", HDR (HLG) tone-mapped";
  text += IsBt601(SourceMatrix) ? std::string(", BT.601") : Format(", %s -> BT.601", MatrixNames(SourceMatrix).label);
  text += ", " + RateText() + " fps";
  return text;
}

}  // namespace qarv

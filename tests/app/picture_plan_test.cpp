// The picture plan: what the player gets for a source's size, pixel shape, turn, bars, colour,
// interlacing and rate; and the black bars measured on pictures.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "app/input_probe.h"
#include "app/picture_plan.h"

using namespace qarv;

namespace {

// Describes a source as a probe record, with no file behind it. The defaults are square pixels, no
// turn and 25 frames a second, so a test sets only what it is about; colour tags and field order
// stay as the record starts them.
TProbedInput Input(int w, int h, AVRational sar = {1, 1}, int rotation = 0) {
  TProbedInput in;
  in.Video.Width = w;
  in.Video.Height = h;
  in.Video.SampleAspect = sar;
  in.Video.Rotation = rotation;
  in.Video.FrameRate = {25, 1};
  return in;
}

// A rate above 30 is divided by the smallest whole number that brings it to 30 or less: 100/1
// needs 4, since a third of it is still 33.3, and gives 25/1. Near-standard rates are made exact
// as well, so 5994/100 halves to 29.97 and comes out as 30000/1001.
TEST(PlayerFrameRate, KeepsExactRatesAndDividesFastOnes) {
  const struct {
    AVRational in, out;
  } cases[] = {
      {{24000, 1001}, {24000, 1001}}, {{30000, 1001}, {30000, 1001}}, {{25, 1}, {25, 1}},
      {{30, 1}, {30, 1}},             {{15, 1}, {15, 1}},             {{50, 1}, {25, 1}},
      {{60000, 1001}, {30000, 1001}}, {{60, 1}, {30, 1}},             {{120, 1}, {30, 1}},
      {{100, 1}, {25, 1}},            {{48, 1}, {24, 1}},             {{90, 1}, {30, 1}},
      // A phone's variable rate averages near a standard one: that rate, exactly.
      {{2997, 100}, {30000, 1001}},   {{5994, 100}, {30000, 1001}},   {{2398, 100}, {24000, 1001}},
      // Unknown rates.
      {{0, 1}, {30, 1}},              {{-1, -1}, {30, 1}},            {{1, 0}, {30, 1}},
      // Neither standard nor fast: kept as it is.
      {{125, 10}, {25, 2}},
  };
  for (const auto& c : cases) {
    const AVRational r = PlayerFrameRate(c.in);
    // Both parts are compared, not the quotient, so the fraction must also be in lowest terms:
    // 125/10 has to come back as 25/2.
    EXPECT_EQ(r.num, c.out.num) << c.in.num << "/" << c.in.den;
    EXPECT_EQ(r.den, c.out.den) << c.in.num << "/" << c.in.den;
    EXPECT_LE(static_cast<double>(r.num) / r.den, 30.0);
  }
}

TEST(PlayerFrameRate, AVariableRateTakesItsFastestStandardRate) {
  const struct {
    AVRational average, real, out;
  } cases[] = {
      {{25, 1}, {25, 1}, {25, 1}},                     // steady
      {{45, 2}, {30, 1}, {30, 1}},                     // 30 with a stretch at 15
      {{2997, 100}, {30, 1}, {2997, 100}},             // within the snap of one rate: the average
      {{20, 1}, {500, 33}, {20, 1}},                   // a guess below the average says nothing
      {{20, 1}, {90000, 1}, {20, 1}},                  // a time base, not a rate
      {{25, 1}, {50, 1}, {50, 1}},                     // fields: the player's rate halves it again
      {{0, 0}, {30, 1}, {30, 1}},
      {{24, 1}, {0, 0}, {24, 1}},
  };
  for (const auto& c : cases) {
    const AVRational r = CameraFrameRate(c.average, c.real);
    EXPECT_EQ(av_cmp_q(r, c.out), 0) << c.average.num << "/" << c.average.den << " " << c.real.num << "/"
                                     << c.real.den << " gave " << r.num << "/" << r.den;
  }
}

// PAL 720x576 with 64:45 pixels is seen as 1024x576, shrinks to 720x405 and becomes 406 high to
// stay even. Small pictures are not enlarged, only padded. A 3:2 frame with even sides has a width
// divisible by 6 and a height divisible by 4, hence 642x428 around 640x360.
TEST(PicturePlan, FitsThePictureAsSeenIntoA3By2FrameOfSquarePixels) {
  const struct {
    const char* name;
    TProbedInput in;
    int picture_w, picture_h, frame_w, frame_h;
  } cases[] = {
      {"16:9 HD", Input(1920, 1080), 720, 406, 720, 480},
      {"2.39:1 film", Input(1920, 800), 720, 300, 720, 480},
      {"4:3 VGA keeps its scale", Input(640, 480), 640, 480, 720, 480},
      {"PAL 16:9", Input(720, 576, {64, 45}), 720, 406, 720, 480},
      {"PAL 4:3", Input(720, 576, {16, 15}), 640, 480, 720, 480},
      {"NTSC 4:3", Input(720, 480, {8, 9}), 640, 480, 720, 480},
      {"portrait phone", Input(1080, 1920), 270, 480, 720, 480},
      {"phone turned by its matrix", Input(1280, 720, {1, 1}, 90), 270, 480, 720, 480},
      {"upside down", Input(1280, 720, {1, 1}, 180), 720, 406, 720, 480},
      {"already the player's", Input(720, 480), 720, 480, 720, 480},
      {"small 4:3 padded", Input(320, 240), 320, 240, 360, 240},
      {"small 16:9 padded", Input(640, 360), 640, 360, 642, 428},
      {"tiny", Input(2, 2), 2, 2, 6, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TPicturePlan p = PlanPicture(c.in);
    EXPECT_EQ(p.PictureWidth, c.picture_w);
    EXPECT_EQ(p.PictureHeight, c.picture_h);
    EXPECT_EQ(p.Width, c.frame_w);
    EXPECT_EQ(p.Height, c.frame_h);
    EXPECT_EQ(p.Width * 2, p.Height * 3) << "a 3:2 frame";
    EXPECT_EQ(p.Width % 2 + p.Height % 2 + p.PadLeft % 2 + p.PadTop % 2, 0) << "even sizes and offsets";
    EXPECT_LE(p.PadLeft + p.PictureWidth, p.Width);
    EXPECT_LE(p.PadTop + p.PictureHeight, p.Height);
    // Offsets are even, so opposite bars may differ by 2: 406 rows in 480 leave 74, and 37 on each
    // side is ruled out, which leaves 36 and 38.
    EXPECT_LE(std::abs(2 * p.PadLeft + p.PictureWidth - p.Width), 2) << "centred";
    EXPECT_LE(std::abs(2 * p.PadTop + p.PictureHeight - p.Height), 2) << "centred";
  }
}

TEST(PicturePlan, SummarySaysWhereTheBarsAre) {
  const struct {
    TProbedInput in;
    const char* says;
    TBarsAround bars;
    const char* aspect;
  } cases[] = {{Input(1920, 1080), "bars above and below", TBarsAround::AboveBelow, "16:9"},
               {Input(1080, 1920), "bars left and right", TBarsAround::LeftRight, "9:16"},
               {Input(640, 360), "bars all round", TBarsAround::AllRound, "16:9"},
               {Input(720, 576, {64, 45}), "bars above and below", TBarsAround::AboveBelow, "16:9"},
               {Input(720, 576, {16, 15}), "bars left and right", TBarsAround::LeftRight, "4:3"},
               {Input(1920, 804), "bars above and below", TBarsAround::AboveBelow, "2.39:1"},
               {Input(1000, 618), "bars above and below", TBarsAround::AboveBelow, "1.62:1"},
               {Input(720, 480), "", TBarsAround::None, "3:2"}};
  for (const auto& c : cases) {
    const TPicturePlan plan = PlanPicture(c.in);
    const std::string s = plan.Summary();
    if (*c.says) EXPECT_NE(s.find(c.says), std::string::npos) << s;
    else EXPECT_EQ(s.find("bars"), std::string::npos) << s;
    EXPECT_EQ(plan.Bars(), c.bars) << s;
    EXPECT_EQ(plan.AspectText(), c.aspect) << s;
  }
}

TEST(PicturePlan, TurnsMeasuredBarsWithThePicture) {
  // Bars measured on the stored picture (left 10, top 20, right 30, bottom 40).
  const struct {
    int rotation;
    TBorders upright;
  } cases[] = {{0, {10, 20, 30, 40}}, {90, {40, 10, 20, 30}}, {180, {30, 40, 10, 20}}, {270, {20, 30, 40, 10}}};
  // The plan's crop is in terms of the upright picture. At a clockwise turn of 90 the stored left
  // edge becomes the top and the stored bottom becomes the left, so {10, 20, 30, 40} turns into
  // {40, 10, 20, 30}.
  for (const auto& c : cases) {
    TProbedInput in = Input(1280, 720, {1, 1}, c.rotation);
    in.Bars = {10, 20, 30, 40};
    EXPECT_EQ(PlanPicture(in).Crop, c.upright) << c.rotation;
  }
}

TEST(PicturePlan, FiltersSayWhatThePlanDoes) {
  {
    // The player's own picture passes untouched: no filter, the engine's fast path.
    const TPicturePlan p = PlanPicture(Input(720, 480));
    EXPECT_EQ(p.Filters(), "");
  }
  {
    // HD: BT.709 (untagged HD is taken as BT.709), cropped, fitted and padded, in that order.
    TProbedInput in = Input(1920, 1080);
    in.Bars = {240, 0, 240, 0};
    const std::string f = PlanPicture(in).Filters();
    EXPECT_EQ(f, "crop=iw-480:ih-0:240:0,scale=640:480:flags=bicubic:out_range=tv,format=yuv420p,"
                 "colorspace=iall=bt709:all=bt601-6-525:irange=tv:range=tv:fast=1,pad=720:480:40:0:black,setsar=1");
  }
  {
    // A standard-definition source tagged BT.601 is only scaled.
    TProbedInput in = Input(640, 480);
    in.Video.ColorSpace = AVCOL_SPC_SMPTE170M;
    EXPECT_EQ(PlanPicture(in).Filters(), "pad=720:480:40:0:black,setsar=1");
  }
  {
    // Interlaced: deinterlaced first.
    TProbedInput in = Input(1920, 1080);
    in.Video.FieldOrder = AV_FIELD_TT;
    const TPicturePlan p = PlanPicture(in);
    EXPECT_TRUE(p.Deinterlace);
    EXPECT_EQ(p.Filters().rfind("bwdif=", 0), 0u) << p.Filters();
  }
  {
    // A steady rate the player's divides: every n-th picture is taken before anything else is
    // done to the pictures. A varying rate (a phone's), the fields of an interlaced stream, the
    // player's own rate or a slower one: as they come, the encoder's clock keeps the rate.
    const struct {
      AVRational average, real;
      bool fields;
      const char* starts;
    } cases[] = {
        {{60, 1}, {60, 1}, false, "framestep=2,scale="},
        {{60000, 1001}, {60000, 1001}, false, "framestep=2,scale="},
        {{120, 1}, {120, 1}, false, "framestep=4,scale="},
        {{50, 1}, {50, 1}, false, "framestep=2,scale="},
        {{5970, 100}, {60, 1}, false, "scale="},
        {{25, 1}, {50, 1}, true, "bwdif="},
        {{30, 1}, {30, 1}, false, "scale="},
        {{15, 1}, {15, 1}, false, "scale="},
    };
    for (const auto& c : cases) {
      TProbedInput in = Input(1280, 720);
      in.Video.FrameRate = c.average;
      in.Video.RealFrameRate = c.real;
      if (c.fields) in.Video.FieldOrder = AV_FIELD_TT;
      const std::string f = PlanPicture(in).Filters();
      EXPECT_EQ(f.rfind(c.starts, 0), 0u) << f;
      EXPECT_EQ(f.find("framestep=") != std::string::npos, std::string(c.starts).rfind("framestep=", 0) == 0) << f;
    }
  }
  {
    // HDR: scaled first, then tone-mapped at the output size.
    for (int trc : {AVCOL_TRC_SMPTE2084, AVCOL_TRC_ARIB_STD_B67}) {
      TProbedInput in = Input(3840, 2160);
      in.Video.ColorTransfer = trc;
      in.Video.ColorPrimaries = AVCOL_PRI_BT2020;
      in.Video.ColorSpace = AVCOL_SPC_BT2020_NCL;
      const TPicturePlan p = PlanPicture(in);
      const std::string f = p.Filters();
      EXPECT_EQ(p.ToneMap, trc == AVCOL_TRC_SMPTE2084 ? TToneMap::PQ : TToneMap::HLG);
      EXPECT_EQ(f.rfind("scale=720:406", 0), 0u) << f;
      EXPECT_NE(f.find(trc == AVCOL_TRC_SMPTE2084 ? "tin=smpte2084" : "tin=arib-std-b67"), std::string::npos) << f;
      EXPECT_LT(f.find("scale=720:406"), f.find("tonemap=")) << f;
      EXPECT_NE(f.find("m=bt470bg"), std::string::npos) << f;
    }
  }
}

// A luma plane of `w` x `h` at `black`, with a grey block inside the given bars.
std::vector<uint8_t> Letterboxed(int w, int h, TBorders bars, uint8_t black = 16, uint8_t grey = 120) {
  // Rows are packed without gaps, so the stride to pass along with this plane is its width.
  std::vector<uint8_t> plane(static_cast<size_t>(w) * h, black);
  for (int y = bars.Top; y < h - bars.Bottom; ++y)
    for (int x = bars.Left; x < w - bars.Right; ++x) plane[static_cast<size_t>(y) * w + x] = grey;
  return plane;
}

// Pictures of 320x240: woven fields of a moving bar stand out; smooth pictures, sharp edges,
// noise and a still woven picture do not.
TEST(Combing, WovenFieldsOfAMovingSceneStandOut) {
  const int w = 320, h = 240;
  auto make = [&](auto value) {
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) plane[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(value(x, y));
    return plane;
  };
  uint32_t seed = 1;
  auto noise = [&] {
    seed = seed * 1664525u + 1013904223u;
    return static_cast<int>(seed >> 24) % 40;
  };
  const auto bar_at = [](int x, int left) { return x >= left && x < left + 60 ? 220 : 60; };
  const struct {
    const char* what;
    std::vector<uint8_t> plane;
    bool combed;
  } cases[] = {
      {"a gradient with a circle",
       make([](int x, int y) { return (x - 160) * (x - 160) + (y - 120) * (y - 120) < 3600 ? 230 : 40 + y / 2; }), false},
      {"a bar, progressive", make([&](int x, int) { return bar_at(x, 100); }), false},
      {"grain all over", make([&](int, int y) { return 80 + y / 4 + noise(); }), false},
      {"a moving bar, woven", make([&](int x, int y) { return bar_at(x, y % 2 ? 130 : 100); }), true},
      {"a moving bar, woven, with grain", make([&](int x, int y) { return bar_at(x, y % 2 ? 130 : 100) + noise() / 2; }),
       true},
  };
  for (const auto& c : cases) {
    const double r = CombingRatio(c.plane.data(), w, w, h, 1);
    EXPECT_EQ(r > 1.2, c.combed) << c.what << ": " << r;
  }
  std::vector<uint8_t> flat(static_cast<size_t>(w) * h, 90);
  EXPECT_EQ(CombingRatio(flat.data(), w, w, h, 1), 0);
  // One picture, or a minority, decides nothing: a fast scene at one point of a film.
  EXPECT_FALSE(PicturesAreCombed({2.0}));
  EXPECT_FALSE(PicturesAreCombed({2.0, 2.0, 0.6, 0.7, 0.5}));
  EXPECT_TRUE(PicturesAreCombed({2.0, 1.8, 0.6}));
  EXPECT_TRUE(PicturesAreCombed({1.5, 1.5}));
}

TEST(BlackBorders, MeasuresBarsAndIgnoresNoiseAndFades) {
  const int w = 400, h = 300;
  {
    auto plane = Letterboxed(w, h, {50, 30, 50, 30});
    auto b = MeasureBlackBorders(plane.data(), w, w, h, 1, 8, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (TBorders{50, 30, 50, 30}));
  }
  {
    // A few bright specks in a bar (noise, a logo's edge) keep it a bar.
    auto plane = Letterboxed(w, h, {0, 40, 0, 40});
    // Rows 10 and 12 get one bright sample each among 400. A measurement that stopped at the first
    // bright sample would report a top bar of 10 rows instead of 40.
    plane[static_cast<size_t>(10) * w + 7] = 200;
    plane[static_cast<size_t>(12) * w + 300] = 200;
    auto b = MeasureBlackBorders(plane.data(), w, w, h, 1, 8, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (TBorders{0, 40, 0, 40}));
  }
  {
    // Black all over (a fade) says nothing.
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h, 16);
    EXPECT_FALSE(MeasureBlackBorders(plane.data(), w, w, h, 1, 8, false));
  }
  {
    // Ten bits, little-endian: black is 64.
    std::vector<uint8_t> plane(static_cast<size_t>(w) * h * 2);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int v = (y >= 20 && y < h - 20) ? 500 : 64;
        // 500 is 0x1F4, stored as 0xF4 and then 0x01; 64 is the 8-bit black of 16 times four.
        plane[(static_cast<size_t>(y) * w + x) * 2] = v & 0xff;
        plane[(static_cast<size_t>(y) * w + x) * 2 + 1] = v >> 8;
      }
    // The stride counts bytes, not samples: 800 for a row of 400.
    auto b = MeasureBlackBorders(plane.data(), w * 2, w, h, 2, 10, false);
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (TBorders{0, 20, 0, 20}));
  }
}

// Each side takes its smallest measurement, rounded down to even: right bars of 240 and 239 give
// 238. A bar is cut only with a partner on the opposite edge, so a top of 138 with a bottom of 0
// gives nothing. Thin bars stay in the picture, as 10 of 1920 columns is about 0.5 %, and so do
// excessive ones: 900 on both sides would leave just 120 columns.
TEST(BlackBorders, OnlyWhatEveryPictureAgreesOnIsCut) {
  const int w = 1920, h = 1080;
  const struct {
    const char* name;
    std::vector<TBorders> pictures;
    TBorders agreed;
  } cases[] = {
      {"pillarbox everywhere", {{240, 0, 240, 0}, {240, 0, 240, 0}, {241, 1, 239, 0}}, {240, 0, 238, 0}},
      {"a scene that reaches the edge keeps it", {{0, 138, 0, 138}, {0, 138, 0, 0}, {0, 140, 0, 138}}, {}},
      {"letterbox a little off centre", {{0, 138, 0, 120}, {0, 141, 0, 121}}, {0, 138, 0, 120}},
      {"a dark band along one edge is the picture's", {{0, 200, 0, 0}, {0, 220, 0, 0}}, {}},
      {"one picture is no agreement", {{240, 0, 240, 0}}, {}},
      {"bars under 1 % are left", {{10, 6, 10, 6}, {12, 8, 12, 8}}, {}},
      {"a mostly dark picture does not take three quarters", {{900, 0, 900, 0}, {900, 0, 900, 0}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(AgreedBorders(c.pictures, w, h), c.agreed) << c.name;
}

// The measuring stops early only where it cannot change the outcome: for every sequence of five
// pictures from a small alphabet (bars of every kind, none, thin, one-sided; woven or not), each
// prefix after which it would stop gives the same bars and the same verdict on fields as the
// whole sequence. And it does stop: a film without bars needs one picture to say so.
TEST(BlackBorders, MeasuringStopsOnlyWhereTheRestCannotChangeTheOutcome) {
  const int w = 1920, h = 1080;
  // Among them bars a pair rejects now (200 over 60) that a later picture makes a pair of.
  const TBorders kinds[] = {{},           {0, 138, 0, 138}, {240, 0, 240, 0},     {10, 6, 10, 6},
                            {0, 200, 0, 0}, {0, 200, 0, 60}, {0, 100, 0, 100}, {240, 140, 240, 140}};
  const double ratios[] = {0.6, 2.0};
  constexpr int kPoints = 5, kKinds = 8;
  int stopped = 0;
  std::vector<int> seq(kPoints, 0);
  for (;;) {
    std::vector<TBorders> all;
    for (int i : seq) all.push_back(kinds[i]);
    const TBorders whole = AgreedBorders(all, w, h);
    std::vector<double> woven;
    for (int i : seq) woven.push_back(ratios[i % 2]);
    const bool combed = PicturesAreCombed(woven);
    for (int n = 0; n < kPoints; ++n) {
      const std::vector<TBorders> prefix(all.begin(), all.begin() + n);
      if (!BordersMayShow(prefix, kPoints - n, w, h)) {
        ++stopped;
        ASSERT_EQ(AgreedBorders(prefix, w, h), whole) << "stopped after " << n << " of sequence starting " << seq[0];
      }
      const std::vector<double> some(woven.begin(), woven.begin() + n);
      if (!PicturesMayBeCombed(some, kPoints - n)) ASSERT_EQ(PicturesAreCombed(some), combed) << "stopped after " << n;
    }
    int d = 0;
    while (d < kPoints && ++seq[d] == kKinds) seq[d++] = 0;
    if (d == kPoints) break;
  }
  EXPECT_GT(stopped, 0);
  EXPECT_FALSE(BordersMayShow({{}}, 4, w, h));
  EXPECT_TRUE(BordersMayShow({{0, 138, 0, 138}}, 4, w, h));
  EXPECT_TRUE(BordersMayShow({}, 2, w, h));
  EXPECT_FALSE(BordersMayShow({}, 1, w, h));
  // Three pictures that are not woven leave two that cannot make a majority of five.
  EXPECT_TRUE(PicturesMayBeCombed({0.6, 0.6}, 3));
  EXPECT_FALSE(PicturesMayBeCombed({0.6, 0.6, 0.6}, 2));
}

}  // namespace

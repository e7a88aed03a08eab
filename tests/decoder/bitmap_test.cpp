#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "avlib/loader.h"
#include "decoder/bitmap.h"
#include "decoder/rgb_convert.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

class RGBTest : public testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_TRUE(FFLoader().Load(DecoderLibraries)) << FFLoader().LastErrMsg(); }
};

// A picture of one colour in `fmt`, made by the scaler from a BGR24 picture.
struct TSolidPicture {
  TAVPicture pic;
  uint8_t* buf = nullptr;
  TSolidPicture(AVPixelFormat fmt, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    FF.av_image_alloc(pic.data, pic.linesize, w, h, fmt, 32);
    buf = pic.data[0];
    TAVPicture bgr;
    FF.av_image_alloc(bgr.data, bgr.linesize, w, h, AV_PIX_FMT_BGR24, 32);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        uint8_t* p = bgr.data[0] + y * bgr.linesize[0] + 3 * x;
        p[0] = b, p[1] = g, p[2] = r;
      }
    SwsContext* sws = FF.sws_getContext(w, h, AV_PIX_FMT_BGR24, w, h, fmt, SWS_POINT, nullptr, nullptr, nullptr);
    FF.sws_scale(sws, bgr.data, bgr.linesize, 0, h, pic.data, pic.linesize);
    FF.sws_freeContext(sws);
    FF.av_freep(&bgr.data[0]);
  }
  ~TSolidPicture() { FF.av_free(buf); }
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

uint32_t LE(const std::string& s, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}

}  // namespace

TEST(Bitmap, SaveToBMPWritesBottomUpPaddedRows) {
  TBitmap bmp(3, 2, TPixelFormat::pf24bit);
  EXPECT_EQ(bmp.Stride(), 12);  // 9 bytes padded to 32 bits
  bmp.Fill(0);
  bmp.ScanLine(0)[0] = 1;  // top-left blue
  bmp.ScanLine(1)[8] = 2;  // bottom-right red
  const fixtures::TTempFolder temp("bmp");
  const fs::path file = temp.Path() / "bitmap.bmp";
  std::string error;
  ASSERT_TRUE(bmp.SaveToBMP(file.string(), error)) << error;
  std::string d = ReadFile(file);
  ASSERT_EQ(d.size(), 54u + 2 * 12);
  EXPECT_EQ(d.substr(0, 2), "BM");
  EXPECT_EQ(LE(d, 2, 4), d.size());
  EXPECT_EQ(LE(d, 10, 4), 54u);
  EXPECT_EQ(LE(d, 18, 4), 3u);
  EXPECT_EQ(LE(d, 22, 4), 2u);
  EXPECT_EQ(LE(d, 28, 2), 24u);
  EXPECT_EQ(static_cast<uint8_t>(d[54 + 8]), 2);       // bottom row first
  EXPECT_EQ(static_cast<uint8_t>(d[54 + 12 + 0]), 1);  // then the top row

  EXPECT_FALSE(bmp.SaveToBMP("/nonexistent-dir/x.bmp", error));
  EXPECT_NE(error.find("/nonexistent-dir/x.bmp"), std::string::npos);
}

TEST_F(RGBTest, ResetChoosesTheLayoutForEachDepth) {
  const struct {
    int bits, bits_pixel;
    AVPixelFormat fmt;
    TPixelFormat bmp;
  } cases[] = {{8, 8, AV_PIX_FMT_BGR8, TPixelFormat::pf8bit},
               {15, 16, AV_PIX_FMT_RGB555LE, TPixelFormat::pf15bit},
               {16, 16, AV_PIX_FMT_RGB565LE, TPixelFormat::pf16bit},
               {24, 24, AV_PIX_FMT_BGR24, TPixelFormat::pf24bit},
               {32, 32, AV_PIX_FMT_BGRA, TPixelFormat::pf32bit},
               {12, 24, AV_PIX_FMT_BGR24, TPixelFormat::pf24bit}};
  for (const auto& c : cases) {
    TRGBConvertContext ctx;
    ctx.Reset(c.bits);
    EXPECT_EQ(ctx.BitsPixel, c.bits_pixel) << c.bits;
    EXPECT_EQ(ctx.RGBPixFmt, c.fmt) << c.bits;
    EXPECT_EQ(ctx.BMPPixFmt, c.bmp) << c.bits;
  }
}

// Every depth gives a bitmap whose colours survive the trip to a 24-bit BMP.
TEST_F(RGBTest, EveryDepthKeepsTheColours) {
  TSolidPicture pic(AV_PIX_FMT_YUV420P, 64, 48, 40, 200, 230);  // blue, green, red
  for (int bits : {8, 15, 16, 24, 32}) {
    TRGBConvertContext ctx;
    ctx.Reset(bits);
    ASSERT_TRUE(ctx.ConvertToRGB(pic.pic, AV_PIX_FMT_YUV420P, 64, 48, true)) << bits;
    ASSERT_EQ(ctx.Bitmap->Width(), 64);
    EXPECT_EQ(ctx.Bitmap->BitsPixel(), ctx.BitsPixel);
    const fixtures::TTempFolder temp("depth");
    const fs::path file = temp.Path() / "depth.bmp";
    std::string error;
    ASSERT_TRUE(ctx.Bitmap->SaveToBMP(file.string(), error)) << error;
    std::string d = ReadFile(file);
    int tolerance = bits == 8 ? 70 : 12;  // 2:3:3 bits keep little
    const uint8_t* px = reinterpret_cast<const uint8_t*>(d.data()) + 54 + 10 * (64 * 3) + 30;
    EXPECT_NEAR(px[0], 40, tolerance) << bits;
    EXPECT_NEAR(px[1], 200, tolerance) << bits;
    EXPECT_NEAR(px[2], 230, tolerance) << bits;
  }
}

// The scaler's vector code converts rows in blocks and writes past the last row of a picture
// packed end to end; a picture of the size that first showed it (88x48, a damaged file's) among
// others. Whatever lands past the picture must stay in the buffer's own spare room.
TEST_F(RGBTest, WhatTheScalerWritesPastThePictureStaysInTheBuffer) {
  struct TCase {
    AVPixelFormat fmt;
    int w, h, bits;
  };
  const TCase cases[] = {{AV_PIX_FMT_YUV420P, 88, 48, 24}, {AV_PIX_FMT_YUV420P, 104, 10, 24},
                         {AV_PIX_FMT_YUV420P, 104, 10, 32}, {AV_PIX_FMT_YUV420P, 58, 6, 32},
                         {AV_PIX_FMT_YUV422P, 94, 8, 24},   {AV_PIX_FMT_YUV420P, 2, 2, 32}};
  int farthest = 0;
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "format " << c.fmt << " " << c.w << "x" << c.h << " to "
                                    << c.bits << " bits");
    TSolidPicture pic(c.fmt, c.w, c.h, 40, 200, 230);
    TRGBConvertContext ctx;
    ctx.Reset(c.bits);
    ASSERT_TRUE(ctx.ConvertToRGB(pic.pic, c.fmt, c.w, c.h, false));
    const int size = c.w * c.h * c.bits / 8;
    ASSERT_EQ(ctx.RGBBufSize, size);
    // Marks the spare room, then converts again into the same buffer.
    std::memset(ctx.RGBBuf + size, 0xA5, kScalerPadding);
    ASSERT_TRUE(ctx.ConvertToRGB(pic.pic, c.fmt, c.w, c.h, false));
    ASSERT_EQ(ctx.RGBPicture.data[0], ctx.RGBBuf);
    int reach = 0;
    for (int i = 0; i < kScalerPadding; ++i)
      if (ctx.RGBBuf[size + i] != 0xA5) reach = i + 1;
    EXPECT_LT(reach, kScalerPadding) << "the scaler may write past the spare room";
    farthest = std::max(farthest, reach);
    // The picture's own last pixel is still the colour.
    const uint8_t* last = ctx.RGBBuf + size - c.bits / 8;
    EXPECT_NEAR(last[0], 40, 12);
    EXPECT_NEAR(last[2], 230, 12);
  }
  // Without an overrun in some case the table no longer shows what the spare room is for.
  EXPECT_GT(farthest, 0);
}

TEST_F(RGBTest, PictureAlreadyInTheBitmapLayoutIsUsedWithoutScaling) {
  TSolidPicture even(AV_PIX_FMT_BGR24, 640, 360, 1, 2, 3);
  ASSERT_EQ(even.pic.linesize[0], 1920);
  TRGBConvertContext ctx;
  ctx.Reset(24);
  ASSERT_TRUE(ctx.ConvertToRGB(even.pic, AV_PIX_FMT_BGR24, 640, 360, true));
  EXPECT_EQ(ctx.RGBPictureRef->data[0], even.pic.data[0]);
  EXPECT_EQ(ctx.toRGB_convert_ctx, nullptr);
  EXPECT_EQ(ctx.DIB.bmWidthBytes, 1920);
  EXPECT_EQ(ctx.Bitmap->ScanLine(359)[3 * 639 + 2], 3);

  // One pixel narrower: rows no longer match the bitmap's, so the scaler runs.
  TAVPicture odd = even.pic;
  ASSERT_TRUE(ctx.ConvertToRGB(odd, AV_PIX_FMT_BGR24, 639, 360, true));
  EXPECT_EQ(ctx.RGBPictureRef, &ctx.RGBPicture);
  EXPECT_NE(ctx.toRGB_convert_ctx, nullptr);
  EXPECT_EQ(ctx.Bitmap->Width(), 639);
  EXPECT_EQ(ctx.Bitmap->ScanLine(0)[2], 3);

  // The scaler context and the buffer are reused for the same size.
  SwsContext* cached = ctx.toRGB_convert_ctx;
  uint8_t* buf = ctx.RGBBuf;
  ASSERT_TRUE(ctx.ConvertToRGB(odd, AV_PIX_FMT_BGR24, 639, 360, false));
  EXPECT_EQ(ctx.toRGB_convert_ctx, cached);
  EXPECT_EQ(ctx.RGBBuf, buf);
}

TEST_F(RGBTest, BitmapRoundTripsBackIntoAPicture) {
  TSolidPicture pic(AV_PIX_FMT_YUV420P, 32, 32, 0, 0, 0);
  TRGBConvertContext ctx;
  ctx.Reset(24);
  ASSERT_TRUE(ctx.ConvertToRGB(pic.pic, AV_PIX_FMT_YUV420P, 32, 32, true));
  ctx.Bitmap->Fill(255);  // a hook paints the picture white
  ctx.CopyBitmapToRGB();
  TSolidPicture out(AV_PIX_FMT_YUV420P, 32, 32, 0, 0, 0);
  ASSERT_TRUE(ctx.ConvertFromRGB(out.pic, AV_PIX_FMT_YUV420P, 32, 32));
  EXPECT_GE(out.pic.data[0][5 * out.pic.linesize[0] + 5], 230);  // luma of white
}

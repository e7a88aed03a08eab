// Videos recorded with a display matrix (phones held upright): the probe decoder's record and
// text, the list's thumbnail and details line, and the player's job, which turns the pictures.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "app/conversion_job.h"
#include "app/conversion_session.h"
#include "app/input_probe.h"
#include "app/video_library.h"
#include "avlib/main_thread.h"
#include "decoder/rotation.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {

struct TRotationCase {
  double matrix;       // the display matrix's angle, as the libraries give it
  int turn;            // clockwise turn that shows the pictures upright
  const char* corner;  // where the generator's bottom-left marker is seen then
  const char* angle_text;
};

const TRotationCase kCases[] = {{0, 0, "bottom-left", ""},
                                {-90, 90, "top-left", "displaymatrix: rotation of -90.00 degrees"},
                                {180, 180, "top-right", "displaymatrix: rotation of -180.00 degrees"},
                                {90, 270, "bottom-right", "displaymatrix: rotation of 90.00 degrees"}};

void PrintTo(const TRotationCase& c, std::ostream* os) { *os << "turn " << c.turn; }

class RotationFixture : public ::testing::Test {
protected:
  void SetUp() override {
    dir_ = temp_.Path();
    fs::create_directories(dir_ / "Video");
    ASSERT_TRUE(enc_.LoadAVLib("")) << enc_.LastErrMsg();
  }

  // A clip stored landscape with the given display matrix.
  std::string Clip(const std::string& name, double matrix, int width = 320, int height = 240, double seconds = 2.0) {
    fixtures::TClipSpec spec;
    spec.path = (dir_ / name).string();
    spec.video_codec = "libx264";
    spec.audio_codec = "aac";
    spec.width = width;
    spec.height = height;
    spec.duration = seconds;
    spec.display_rotation = matrix;
    std::string error;
    EXPECT_TRUE(fixtures::MakeClip(spec, error)) << error;
    return spec.path;
  }

  fixtures::TTempFolder temp_{"rotation"};
  fs::path dir_;
  TFFEncoder enc_;
};

class RotationTest : public RotationFixture, public ::testing::WithParamInterface<TRotationCase> {};

TEST_P(RotationTest, ProbeListAndThumbnailShowThePictureUpright) {
  const TRotationCase& c = GetParam();
  const std::string path = Clip("phone.mp4", c.matrix);
  TFFDecoder& decoder = enc_.Decoder();
  ASSERT_TRUE(decoder.LoadFile(path));
  const TVideoStreamInfo info = decoder.FirstVideoStreamInfo();
  EXPECT_EQ(info.Rotation, c.turn);
  EXPECT_EQ(info.Width, 320);  // the stored size
  EXPECT_EQ(info.Height, 240);
  const std::string text = decoder.FileInfoText();
  if (*c.angle_text) EXPECT_NE(text.find(c.angle_text), std::string::npos) << text;
  else EXPECT_EQ(text.find("displaymatrix"), std::string::npos) << text;
  decoder.CloseFile();

  const bool sideways = c.turn == 90 || c.turn == 270;
  // At the decoded size, and made to fit boxes of the window's: the box holds the picture as seen.
  const struct {
    TThumbnailBox box;
    int width, height;                  // the thumbnail of a picture seen landscape (320x240)
    int sideways_width, sideways_height;  // and of one seen upright (240x320)
  } sizes[] = {{kFullSizeThumbnail, 320, 240, 240, 320}, {{120, 120}, 120, 90, 90, 120}, {{200, 100}, 133, 100, 75, 100}};
  for (const auto& size : sizes) {
    SCOPED_TRACE(size.box.Width);
    std::unique_ptr<TQarvVEVideoInfoRec> row = ProbeVideoFile(decoder, path, size.box);
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->VideoOther, sideways ? "00:00:02  240x320  mp4" : "00:00:02  320x240  mp4");
    const TBitmap& thumb = row->VideoImage;
    ASSERT_EQ(thumb.BitsPixel(), 24);
    EXPECT_EQ(thumb.Width(), sideways ? size.sideways_width : size.width);
    EXPECT_EQ(thumb.Height(), sideways ? size.sideways_height : size.height);
    EXPECT_STREQ(fixtures::MarkerCorner(thumb.Bits(), thumb.Width(), thumb.Height(), thumb.Stride()), c.corner);
  }
}

// The job's pictures are turned before they are scaled, and match the generator's picture of the
// same frame (read back by turning the output picture the other way).
TEST_P(RotationTest, JobTurnsThePicturesUpright) {
  const TRotationCase& c = GetParam();
  const std::string path = Clip("phone.mov", c.matrix);
  TProbeResult probe = ProbeInput(enc_.Decoder(), path);
  ASSERT_TRUE(probe) << probe.Message;
  TConversionSession session(dir_.string());
  ASSERT_TRUE(session.Start(*probe.Input)) << session.Outcome().Message;
  const TConversionJob& job = session.Job();
  const bool sideways = c.turn == 90 || c.turn == 270;
  // Upright the picture keeps its scale, between bars on the player's 3:2 frame.
  EXPECT_EQ(job.Picture.PictureWidth, sideways ? 240 : 320);
  EXPECT_EQ(job.Picture.PictureHeight, sideways ? 320 : 240);
  ASSERT_EQ(session.Wait().End, TSessionEnd::Finished) << session.Outcome().Message;

  TFFDecoder out;
  ASSERT_TRUE(out.LoadFile(job.OutFile));
  const TVideoStreamInfo info = out.FirstVideoStreamInfo();
  EXPECT_EQ(info.Rotation, 0);  // no display matrix: the player would not read one
  EXPECT_EQ(info.Width, sideways ? 480 : 360);
  EXPECT_EQ(info.Height, sideways ? 320 : 240);
  int compared = 0;
  for (int64_t at : {300000, 1000000, 1700000}) {
    ASSERT_TRUE(out.Seek(at) && out.Decode(-1));
    TBitmap frame;
    ASSERT_TRUE(out.CopyToBitmap(frame));
    // The picture without its bars.
    TBitmap picture(job.Picture.PictureWidth, job.Picture.PictureHeight, frame.PixelFormat());
    const int bytes = frame.PixelFormat() == TPixelFormat::pf32bit ? 4 : 3;
    for (int y = 0; y < picture.Height(); ++y)
      std::memcpy(picture.ScanLine(y), frame.ScanLine(y + job.Picture.PadTop) + job.Picture.PadLeft * bytes,
                  static_cast<size_t>(picture.Width()) * bytes);
    EXPECT_STREQ(fixtures::MarkerCorner(picture.Bits(), picture.Width(), picture.Height(), picture.Stride()), c.corner);
    TurnBitmap(picture, (360 - c.turn) % 360);  // back as stored, to read the frame number
    ASSERT_EQ(picture.Width(), 320);
    const int n = fixtures::FrameIndexFromBGR24(picture.Bits(), 320, 240, picture.Stride());
    ASSERT_GE(n, 0);
    std::vector<uint8_t> expected(320 * 240 * 3);
    fixtures::DrawFrameBGR24(n, expected.data(), 320, 240, 320 * 3);
    double se = 0;
    for (int y = 0; y < 240; ++y)
      for (int x = 0; x < 320 * 3; ++x) {
        const double d = double(picture.ScanLine(y)[x]) - expected[static_cast<size_t>(y) * 320 * 3 + x];
        se += d * d;
      }
    const double psnr = 10 * std::log10(255.0 * 255.0 / std::max(se / (320.0 * 240 * 3), 1e-9));
    EXPECT_GE(psnr, 28.0) << "frame " << n;
    ++compared;
  }
  EXPECT_EQ(compared, 3);
}

INSTANTIATE_TEST_SUITE_P(Turns, RotationTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return "Turn" + std::to_string(info.param.turn); });

TEST_F(RotationFixture, LargeUprightVideoIsCappedAsSeen) {
  TProbeResult probe = ProbeInput(enc_.Decoder(), Clip("tall.mp4", -90, 1280, 720, 0.2));
  ASSERT_TRUE(probe) << probe.Message;
  const TConversionJob job = DeriveJob(*probe.Input, dir_.string() + "/");
  EXPECT_EQ(job.Width, 720);
  EXPECT_EQ(job.Height, 480);
  // Upright it is 720 wide and 1280 high: 270x480 between bars.
  EXPECT_EQ(job.Picture.PictureWidth, 270);
  EXPECT_EQ(job.Picture.PictureHeight, 480);
}

TEST_F(RotationFixture, OddAnglesAreShownAsStored) {
  ASSERT_TRUE(enc_.Decoder().LoadFile(Clip("tilted.mp4", -30, 320, 240, 0.2)));
  TFFDecoder& decoder = enc_.Decoder();
  EXPECT_EQ(decoder.FirstVideoStreamInfo().Rotation, 0);
  EXPECT_NE(decoder.FileInfoText().find("displaymatrix: rotation of -30.00 degrees"), std::string::npos);
  ASSERT_TRUE(decoder.Decode(-1));
  TBitmap picture;
  ASSERT_TRUE(decoder.CopyToBitmap(picture));
  EXPECT_EQ(picture.Width(), 320);
  EXPECT_STREQ(fixtures::MarkerCorner(picture.Bits(), picture.Width(), picture.Height(), picture.Stride()),
               "bottom-left");
  decoder.CloseFile();
}

}  // namespace

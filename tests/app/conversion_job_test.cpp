#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/conversion_job.h"
#include "tests/fixtures/media_fixtures.h"

using namespace qarv;
namespace fs = std::filesystem;

namespace {
class ConversionJobTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(enc_.LoadAVLib("")) << enc_.LastErrMsg();
    dir_ = fs::temp_directory_path() / ("qarv-job-" + std::to_string(::getpid()));
    fs::create_directories(dir_ / "Video");
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string VideoDir() const { return (dir_ / "Video").string() + "/"; }
  TFFEncoder enc_;
  fs::path dir_;
};
}  // namespace

TEST_F(ConversionJobTest, RecordsCarryTheCapsAndTheFixedSettings) {
  const struct {
    const char* fixture;
    const char* size;
    const char* rate;
    const char* out_name;
  } cases[] = {{"mp4_h264_aac", "320x240", "25.0", "h264_aac.mp4"},
               {"3gp_h263_aac", "176x144", "25.0", "h263_aac.mp4"},
               {"mkv_ffv1_odd_size", "321x241", "25.0", "ffv1_odd_size.mp4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    const std::string path = fixtures::FixturePath(c.fixture);
    ASSERT_TRUE(enc_.Decoder().LoadFile(path));
    TConversionJob job = DeriveJob(enc_.Decoder(), VideoDir());
    EXPECT_EQ(job.Input.FileName, path);
    EXPECT_EQ(job.Input.ForceFormat, "");
    EXPECT_EQ(job.Output.FrameSize, c.size);
    EXPECT_EQ(job.Output.FrameRate, c.rate);
    EXPECT_EQ(job.Output.FrameAspectRatio, "1.5");
    EXPECT_EQ(job.Output.ExtOptions, "qscale=4\r\n");
    EXPECT_EQ(job.Output.AudioBitrate, 64000);
    EXPECT_EQ(job.Output.FileExt, ".mp4");
    EXPECT_EQ(job.Output.VideoCodec, "mpeg4");
    EXPECT_EQ(job.Output.AudioCodec, "aac");
    EXPECT_EQ(job.Output.TargetType, ttIgnore);
    EXPECT_EQ(job.Output.FileName, VideoDir() + c.out_name);
    EXPECT_EQ(job.OutFile, job.Output.FileName);
  }
  // A forced format travels with the input.
  ASSERT_TRUE(enc_.Decoder().LoadFile(fixtures::FixturePath("avi_mpeg4_mp3"), "avi"));
  EXPECT_EQ(DeriveJob(enc_.Decoder(), VideoDir()).Input.ForceFormat, "avi");
}

TEST_F(ConversionJobTest, TaskThatCannotBeMadeIsReportedAndNothingStarts) {
  // The decoder holds a file that has vanished since it was dropped.
  const std::string path = (dir_ / "gone.avi").string();
  fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), path);
  ASSERT_TRUE(enc_.Decoder().LoadFile(path));
  fs::remove(path);
  TConversionJob job;
  std::string error;
  EXPECT_FALSE(StartConversionJob(enc_, VideoDir(), job, error));
  EXPECT_NE(error.find("gone.avi"), std::string::npos) << error;
  EXPECT_EQ(job.TaskIndex, -1);
  EXPECT_FALSE(enc_.Working());
  EXPECT_EQ(enc_.TasksCount(), 0);
  EXPECT_TRUE(fs::is_empty(dir_ / "Video"));
}

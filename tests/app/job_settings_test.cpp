/*
 * Checks the functions that turn a source's size, rate, name and progress into encoder settings,
 * an output path and the texts shown during a conversion. Most tests run a table of inputs and
 * expected results through one or two functions and print the inputs on a mismatch. Two lean on
 * state outside the functions: the frame rate test switches the process's numeric locale, and the
 * name test builds up files in a temporary folder.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>

#include "app/job_settings.h"
#include "avlib/utils.h"
#include "tests/app/locale_support.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

// The size is replaced whole, not scaled, as soon as one side passes its limit: 721x100 becomes
// 720x480 although its height fits. Smaller sizes, odd ones and -1x-1 come back unchanged.
TEST(JobSettings, FrameSizeCap) {
  const struct {
    int w, h;
    const char* text;
  } cases[] = {{1920, 1080, "720x480"}, {720, 576, "720x480"}, {720, 480, "720x480"}, {640, 360, "640x360"},
               {721, 100, "720x480"},   {100, 481, "720x480"}, {-1, -1, "-1x-1"},     {321, 241, "321x241"}};
  for (const auto& c : cases) EXPECT_EQ(CapFrameSize(c.w, c.h), c.text) << c.w << "x" << c.h;
}

TEST(JobSettings, FrameRateCapIsLocaleIndependent) {
  if (!test::UseLocale(LC_NUMERIC, "de_DE.UTF-8")) GTEST_SKIP() << "no comma-decimal locale could be made";
  ASSERT_EQ(Format("%.1f", 2.5), "2,5");  // the locale really writes decimal commas
  // Rates up to 30 keep one decimal, so 30000/1001 (29.97) rounds to "30.0". Higher rates, and
  // fractions with a zero denominator, give a plain "30".
  const struct {
    int num, den;
    const char* text;
  } cases[] = {{25, 1, "25.0"},  {30000, 1001, "30.0"}, {24000, 1001, "24.0"}, {30, 1, "30.0"},
               {60, 1, "30"},    {60000, 1001, "30"},   {0, 0, "30"},          {1, 0, "30"},
               {-1, -1, "1.0"},  {15, 2, "7.5"},        {31, 1, "30"}};
  for (const auto& c : cases) EXPECT_EQ(CapFrameRate(c.num, c.den), c.text) << c.num << "/" << c.den;
  // The locale belongs to the whole process and would otherwise carry over into later tests.
  std::setlocale(LC_NUMERIC, "C");
}

// Each step needs the entries made before it, so their order matters. A taken name gets the next
// number appended to the suffixes already tried, hence "clip(1)(2)" and not "clip(2)".
TEST(JobSettings, FreeOutputNameAccumulatesSuffixes) {
  const fixtures::TTempFolder temp("names");
  const fs::path& dir = temp.Path();
  const std::string folder = dir.string() + "/";
  EXPECT_EQ(FreeOutputName(folder, "/in/clip.avi"), folder + "clip.mp4");
  std::ofstream(dir / "clip.mp4") << "x";
  EXPECT_EQ(FreeOutputName(folder, "/in/clip.avi"), folder + "clip(1).mp4");
  std::ofstream(dir / "clip(1).mp4") << "x";
  EXPECT_EQ(FreeOutputName(folder, "/in/clip.avi"), folder + "clip(1)(2).mp4");
  fs::create_directory(dir / "clip(1)(2).mp4");  // a folder takes the name too: it cannot be written
  EXPECT_EQ(FreeOutputName(folder, "/in/clip.avi"), folder + "clip(1)(2)(3).mp4");
  fs::create_symlink(dir / "elsewhere.mp4", dir / "clip(1)(2)(3).mp4");  // dangling: never followed
  EXPECT_EQ(FreeOutputName(folder, "/in/clip.avi"), folder + "clip(1)(2)(3)(4).mp4");
  EXPECT_EQ(FreeOutputName(folder, "/in/my.video.avi"), folder + "my.video.mp4");
  EXPECT_EQ(FreeOutputName(folder, "/in/noext"), folder + "noext.mp4");
  EXPECT_EQ(FreeOutputName(folder, "/in.d/other"), folder + "other.mp4");  // a dot in a folder is no extension
}

TEST(JobSettings, ProgressTexts) {
  // Times are in microseconds. The position drops the fraction (42.5 gives 42), while the label
  // keeps one decimal and may pass 100. With a total of zero or less the label shows the time
  // converted instead: 3725.9 s reads 01:02:05.
  const struct {
    int64_t cur, total;
    int fps;
    int pos;
    const char* label;
  } cases[] = {
      {30000000, 120000000, 87, 25, "进度:25.0%  FPS:87/秒"},
      {51000000, 120000000, 87, 42, "进度:42.5%  FPS:87/秒"},
      {121000000, 120000000, 5, 100, "进度:100.8%  FPS:5/秒"},
      {0, 120000000, 0, 0, "进度:0.0%  FPS:0/秒"},
      {5000000, 0, 30, 0, "已转换 00:00:05  FPS:30/秒"},
      {3725900000, -1, 30, 0, "已转换 01:02:05  FPS:30/秒"},
      {-40000, -1, 0, 0, "已转换 00:00:00  FPS:0/秒"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPosition(c.cur, c.total), c.pos) << c.cur << "/" << c.total;
    EXPECT_EQ(ProgressLabel(c.cur, c.total, c.fps), c.label) << c.cur << "/" << c.total;
  }
}

// The estimate is elapsed * (total - current) / current: 5 s * 7140 / 60 = 595 s. -1 means no
// estimate and reads "0:00", just as 0 does.
TEST(JobSettings, TimeRemainingFromTheMeasuredSpeed) {
  const struct {
    int64_t current, total, elapsed_us, seconds;
    const char* text;
  } cases[] = {
      {30000000, 120000000, 10000000, 30, "0:30"},        // a quarter in 10 s: 30 s more
      {60000000, 7200000000, 5000000, 595, "9:55"},       // a long film at twelve times its speed
      {1000000, 7200000000, 4000000, 28796, "7:59:56"},   // slow: hours
      {10000000, 120000000, 2000000, -1, "0:00"},         // the first seconds say little
      {10000000, 0, 10000000, -1, "0:00"},                // no known length
      {0, 120000000, 10000000, -1, "0:00"},               // nothing converted yet
      {130000000, 120000000, 10000000, 0, "0:00"},        // past the stated length
  };
  for (const auto& c : cases) {
    const int64_t s = RemainingSeconds(c.current, c.total, c.elapsed_us);
    EXPECT_EQ(s, c.seconds) << c.current << " of " << c.total;
    EXPECT_EQ(DurationText(s), c.text) << s;
  }
  EXPECT_EQ(DurationText(3600), "1:00:00");
}

#include <gtest/gtest.h>

#include <cctype>
#include <clocale>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/video_library.h"
#include "tests/app/locale_support.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/temp_folder.h"

using namespace qarv;
namespace fs = std::filesystem;

TEST(VideoList, ExtensionsAreComparedInLowerCase) {
  const struct {
    const char* ext;
    bool listed;
  } cases[] = {{".avi", true},   {".AVI", true},  {".rm", true},    {".rmvb", true}, {".mpeg", true},
               {".mp4", true},   {".Mpeg4", true}, {".mkv", true},  {".mov", true},  {".wmv", true},
               {".flv", true},   {".swf", true},  {".3gp", true},   {".part", false}, {"avi", false},
               {"", false},      {".mpg", false}, {".avi ", false}, {".ts", false}};
  for (const auto& c : cases) EXPECT_EQ(IsVideoExtension(c.ext), c.listed) << c.ext;
  EXPECT_EQ(ExtractFileExt("/a/movie.mp4.part"), ".part");
  EXPECT_EQ(ExtractFileExt("/a/archive.tar.mpeg4"), ".mpeg4");
  EXPECT_EQ(ExtractFileExt("/a.b/noext"), "");
}

// Under a Turkish locale "I" lowers to a dotless i: extensions must still be compared in ASCII.
TEST(VideoList, ExtensionsAreComparedInAsciiWhateverTheLocale) {
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  if (!test::UseLocale(LC_CTYPE, "tr_TR.UTF-8")) GTEST_SKIP() << "no tr_TR.UTF-8 locale and none could be made";
  ASSERT_NE(std::tolower('I'), 'i');  // the locale really has the rule this test is about
  const bool avi = IsVideoExtension(".AVI"), mkv = IsVideoExtension(".MKV");
  std::setlocale(LC_CTYPE, saved.c_str());
  EXPECT_TRUE(avi);
  EXPECT_TRUE(mkv);
}

TEST(VideoList, FormatDuration) {
  const struct {
    int64_t us;
    const char* text;
  } cases[] = {{3725500000LL, "01:02:05"}, {360000000000LL, "100:00:00"}, {-1, "00:00:00"},
               {0, "00:00:00"},            {59999999, "00:00:59"},       {2000000, "00:00:02"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.us), c.text) << c.us;
}

class VideoFolderTest : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(decoder_.LoadAVLib("")) << decoder_.LastErrMsg();
    root_ = temp_.Path();
    fs::create_directories(root_ / "Video");
  }
  void Copy(const std::string& fixture, const std::string& name) {
    fs::copy_file(fixtures::FixturePath(fixture), root_ / "Video" / name);
  }
  std::string Root() const { return root_.string() + "/"; }

  TFFDecoder decoder_;
  fixtures::TTempFolder temp_{"player"};
  fs::path root_;
};

TEST_F(VideoFolderTest, ListsReadableVideosOfListedExtensions) {
  Copy("avi_mpeg4_mp3", "CLIP.AVI");
  Copy("mp4_h264_aac", "movie.mp4.part");
  Copy("mp4_h264_aac", "archive.tar.mpeg4");
  Copy("mp3_audio_only", "tone.mp4");  // a listed extension without a picture
  Copy("mkv_h264_vorbis", "holiday.mkv");  // no duration per stream: the file's is shown
  std::ofstream(root_ / "Video/notes.txt") << "hello";
  std::ofstream(root_ / "Video/broken.mkv") << "not a video at all";
  fs::create_directory(root_ / "Video/x.avi");
  fs::create_directory_symlink(root_ / "Video/x.avi", root_ / "Video/y.avi");  // judged by its name
  ASSERT_EQ(::mkfifo((root_ / "Video/z.avi").c_str(), 0600), 0);              // must not block the scan

  int probed = 0;
  TVideoLibrary library(decoder_, [&] { ++probed; });
  library.LoadVideoFolder(Root());
  EXPECT_EQ(library.RootDir(), Root() + "Video/");
  std::vector<std::string> names;
  for (const auto& r : library.Rows()) names.push_back(r->VideoName);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CLIP.AVI", "archive.tar.mpeg4", "holiday.mkv", "tone.mp4"}));
  EXPECT_EQ(probed, 4);

  for (const auto& r : library.Rows()) {
    SCOPED_TRACE(r->VideoName);
    if (r->VideoName == "CLIP.AVI") {
      EXPECT_EQ(r->VideoOther, "00:00:02  320x240  AVI");
      EXPECT_EQ(r->VideoImage.Width(), 320);
      EXPECT_EQ(r->VideoImage.Height(), 240);
    } else if (r->VideoName == "archive.tar.mpeg4") {
      EXPECT_EQ(r->VideoOther, "00:00:02  320x240  mpeg4");
      int shown = fixtures::FrameIndexFromBGR24(r->VideoImage.Bits(), r->VideoImage.Width(),
                                                r->VideoImage.Height(), r->VideoImage.Stride());
      EXPECT_NEAR(shown, 25, 10);  // the middle of the clip
    } else if (r->VideoName == "holiday.mkv") {
      EXPECT_EQ(r->VideoOther, "00:00:02  320x240  mkv");
      int shown = fixtures::FrameIndexFromBGR24(r->VideoImage.Bits(), r->VideoImage.Width(),
                                                r->VideoImage.Height(), r->VideoImage.Stride());
      EXPECT_NEAR(shown, 25, 10);
    } else {
      EXPECT_EQ(r->VideoOther, "00:00:02  仅音频  mp4");  // no placeholder size for a file without pictures
      EXPECT_TRUE(r->VideoImage.Empty());
    }
  }

  // A rebuild starts from scratch.
  fs::remove(root_ / "Video/CLIP.AVI");
  library.LoadVideoFolder(Root());
  EXPECT_EQ(library.Rows().size(), 3u);
}

TEST_F(VideoFolderTest, EmptyOrMissingFolderGivesAnEmptyList) {
  TVideoLibrary library(decoder_);
  library.LoadVideoFolder(Root());
  EXPECT_TRUE(library.Rows().empty());
  fs::remove_all(root_ / "Video");
  library.LoadVideoFolder(Root());
  EXPECT_TRUE(library.Rows().empty());
}

// A raw MPEG-4 stream carries no duration: its row says so ("时长未知") and its thumbnail is the
// picture at position 0.
// Without a duration, and in a file the reader cannot seek in at all (an SWF: no index, no
// duration), the row still gets a picture: the first one.
TEST_F(VideoFolderTest, VideoWithoutDurationGetsTheFirstPicture) {
  const struct {
    const char* name;
    const char* format;
    const char* codec;
    const char* details;
  } cases[] = {{"raw.mpeg4", "m4v", "mpeg4", "时长未知  320x240  mpeg4"},
               {"flash.swf", "swf", "flv", "时长未知  320x240  swf"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "Video");
    fs::create_directories(root_ / "Video");
    fixtures::TClipSpec spec;
    spec.path = (root_ / "Video" / c.name).string();
    spec.format = c.format;
    spec.video_codec = c.codec;
    spec.duration = 1.0;
    std::string error;
    ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
    ASSERT_TRUE(decoder_.LoadFile(spec.path));
    ASSERT_EQ(decoder_.FirstVideoStreamInfo().DurationScaled, -1);  // what this test is about
    decoder_.CloseFile();

    TVideoLibrary library(decoder_);
    library.LoadVideoFolder(Root());
    ASSERT_EQ(library.Rows().size(), 1u);
    const TQarvVEVideoInfoRec& row = *library.Rows()[0];
    EXPECT_EQ(row.VideoOther, c.details);
    ASSERT_FALSE(row.VideoImage.Empty());
    EXPECT_EQ(fixtures::FrameIndexFromBGR24(row.VideoImage.Bits(), row.VideoImage.Width(), row.VideoImage.Height(),
                                            row.VideoImage.Stride()),
              0);
  }
}

// The listing thread hands over the same rows a direct listing makes, and stops when cancelled.
TEST_F(VideoFolderTest, ListerHandsOverRowsAndStopsWhenCancelled) {
  for (int i = 0; i < 40; ++i) Copy("avi_mpeg4_mp3", "clip" + std::to_string(i) + ".avi");
  std::ofstream(root_ / "Video/notes.txt") << "hello";
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> names;
  bool done = false;
  TVideoLister lister;
  auto on_row = [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
    std::lock_guard lock(m);
    EXPECT_EQ(rec->VideoOther, "00:00:02  320x240  avi");
    EXPECT_FALSE(rec->VideoImage.Empty());
    names.push_back(rec->VideoName);
    cv.notify_all();
  };
  lister.Start(Root(), on_row, [&] {
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; }));
    EXPECT_EQ(names.size(), 40u);
    names.clear();
    done = false;
  }
  // Cancelled after the first rows: no more rows, no end reported, the thread is gone.
  lister.Start(Root(), on_row, [&] { done = true; });
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return !names.empty(); }));
  }
  lister.Cancel();
  std::lock_guard lock(m);
  EXPECT_LT(names.size(), 40u);
  EXPECT_FALSE(done);
}

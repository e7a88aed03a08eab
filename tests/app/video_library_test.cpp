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
#include <map>
#include <mutex>

#include "app/video_library.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"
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
  // The rows of the player's folder, as the lister hands them over.
  std::vector<std::unique_ptr<TQarvVEVideoInfoRec>> List(TThumbnailBox box) const {
    std::vector<std::unique_ptr<TQarvVEVideoInfoRec>> rows;
    ListVideoFolder(Root(), TListOptions{box, {}},
                    [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) { rows.push_back(std::move(rec)); });
    return rows;
  }
  // The files of the player's folder with a listed extension, in the order the folder gives them.
  std::vector<std::string> FolderOrder() const {
    std::vector<std::string> names;
    for (const TFolderEntry& e : VideoFolderEntries(Root() + "Video/"))
      if (!e.PlainFolder && IsVideoExtension(ExtractFileExt(e.Name))) names.push_back(e.Name);
    return names;
  }
  // `count` copies of a small clip, clip0.avi ... .
  void CopyClips(int count) {
    for (int i = 0; i < count; ++i) Copy("avi_mpeg4_mp3", "clip" + std::to_string(i) + ".avi");
  }

  TFFDecoder decoder_;
  fixtures::TTempFolder temp_{"player"};
  fs::path root_;
};

std::vector<std::string> Names(const std::vector<std::unique_ptr<TQarvVEVideoInfoRec>>& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r->VideoName);
  return names;
}

// Every box gives the same rows in folder order; only the pictures differ (none for an empty box).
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

  std::vector<std::string> expected;
  for (const std::string& name : FolderOrder())
    if (name != "broken.mkv" && name != "y.avi" && name != "z.avi") expected.push_back(name);
  ASSERT_EQ(expected.size(), 4u);
  for (TThumbnailBox box : {kFullSizeThumbnail, TThumbnailBox{}}) {
    SCOPED_TRACE(box.Empty() ? "no pictures" : "full size");
    const auto rows = List(box);
    EXPECT_EQ(Names(rows), expected);
    for (const auto& r : rows) {
      SCOPED_TRACE(r->VideoName);
      const TBitmap& picture = r->VideoImage;
      if (r->VideoName == "CLIP.AVI") {
        EXPECT_EQ(r->VideoOther, "00:00:02  320x240  AVI");
      } else if (r->VideoName == "archive.tar.mpeg4") {
        EXPECT_EQ(r->VideoOther, "00:00:02  320x240  mpeg4");
      } else if (r->VideoName == "holiday.mkv") {
        EXPECT_EQ(r->VideoOther, "00:00:02  320x240  mkv");
      } else {
        EXPECT_EQ(r->VideoOther, "00:00:02  仅音频  mp4");  // no placeholder size for a file without pictures
        EXPECT_TRUE(picture.Empty());
        continue;
      }
      if (box.Empty()) {
        EXPECT_TRUE(picture.Empty());
        continue;
      }
      EXPECT_EQ(picture.Width(), 320);
      EXPECT_EQ(picture.Height(), 240);
      if (r->VideoName != "CLIP.AVI") {  // the middle of the clip
        EXPECT_NEAR(fixtures::FrameIndexFromBGR24(picture.Bits(), picture.Width(), picture.Height(), picture.Stride()),
                    25, 10);
      }
    }
  }

  // A new listing starts from scratch.
  fs::remove(root_ / "Video/CLIP.AVI");
  EXPECT_EQ(List(TThumbnailBox{}).size(), 3u);
}

TEST_F(VideoFolderTest, EmptyOrMissingFolderGivesAnEmptyList) {
  EXPECT_TRUE(List(kFullSizeThumbnail).empty());
  fs::remove_all(root_ / "Video");
  EXPECT_TRUE(List(kFullSizeThumbnail).empty());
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

    const auto rows = List(kFullSizeThumbnail);
    ASSERT_EQ(rows.size(), 1u);
    const TQarvVEVideoInfoRec& row = *rows[0];
    EXPECT_EQ(row.VideoOther, c.details);
    ASSERT_FALSE(row.VideoImage.Empty());
    EXPECT_EQ(fixtures::FrameIndexFromBGR24(row.VideoImage.Bits(), row.VideoImage.Width(), row.VideoImage.Height(),
                                            row.VideoImage.Stride()),
              0);
  }
}

// A row's thumbnail is made at the wanted box: proportions kept, as large as fits, never larger
// than the picture. It is the whole picture, the right way up (the generator's marker stays in
// its corner), and its colours are the full-size picture's.
TEST_F(VideoFolderTest, ThumbnailsFitTheWantedBox) {
  const struct {
    const char* name;
    int width, height;
  } clips[] = {{"wide.mp4", 640, 360}, {"classic.mp4", 320, 240}, {"tall.mp4", 240, 320}, {"small.mp4", 64, 48}};
  for (const auto& c : clips) {
    fixtures::TClipSpec spec;
    spec.path = (root_ / "Video" / c.name).string();
    spec.video_codec = "libx264";
    spec.width = c.width;
    spec.height = c.height;
    spec.duration = 1.0;
    std::string error;
    ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  }
  const struct {
    TThumbnailBox box;
    const char* name;
    int width, height;
  } cases[] = {
      {{60, 60}, "wide.mp4", 60, 34},        {{60, 60}, "classic.mp4", 60, 45},    {{60, 60}, "tall.mp4", 45, 60},
      {{60, 60}, "small.mp4", 60, 45},       {{120, 120}, "wide.mp4", 120, 68},    {{120, 120}, "classic.mp4", 120, 90},
      {{120, 120}, "tall.mp4", 90, 120},     {{120, 120}, "small.mp4", 64, 48},    {{75, 75}, "classic.mp4", 75, 56},
      {{200, 60}, "classic.mp4", 80, 60},    {{60, 200}, "wide.mp4", 60, 34},      {{1000, 1000}, "wide.mp4", 640, 360},
  };
  std::map<std::string, TBitmap> full;
  for (auto& row : List(kFullSizeThumbnail)) full[row->VideoName] = std::move(row->VideoImage);
  ASSERT_EQ(full.size(), std::size(clips));
  auto mean = [](const TBitmap& b, int channel) {
    double sum = 0;
    for (int y = 0; y < b.Height(); ++y)
      for (int x = 0; x < b.Width(); ++x) sum += b.ScanLine(y)[3 * x + channel];
    return sum / (static_cast<double>(b.Width()) * b.Height());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.box.Width) + "x" + std::to_string(c.box.Height));
    const auto rows = List(c.box);
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r->VideoName == c.name; });
    ASSERT_NE(row, rows.end());
    const TBitmap& thumb = (*row)->VideoImage;
    EXPECT_EQ(thumb.Width(), c.width);
    EXPECT_EQ(thumb.Height(), c.height);
    EXPECT_STREQ(fixtures::MarkerCorner(thumb.Bits(), thumb.Width(), thumb.Height(), thumb.Stride()), "bottom-left");
    for (int channel = 0; channel < 3; ++channel) EXPECT_NEAR(mean(thumb, channel), mean(full[c.name], channel), 8);
  }
}

// Two probe threads, and rows handed over in folder order all the same: a first file that is
// slow to probe holds back the rows of the later ones, which the other thread has probed in the
// meantime, until its own row is out.
TEST_F(VideoFolderTest, ListerDeliversRowsInFolderOrder) {
  enum TSlowness { kHeldBack, kLarge };
  const struct {
    const char* what;
    TSlowness slowness;
  } cases[] = {{"first file held back until three later ones are probed", kHeldBack},
               {"first file a 1280x720 H.264 clip, the others 320x240", kLarge}};
  CopyClips(12);
  const std::vector<std::string> order = FolderOrder();
  ASSERT_EQ(order.size(), 12u);
  const fs::path first = root_ / "Video" / order[0];
  {
    // Rewritten in place, so that the folder keeps the order of its entries.
    fixtures::TClipSpec spec;
    spec.path = (temp_.Path() / "large.mp4").string();
    spec.video_codec = "libx264";
    spec.width = 1280;
    spec.height = 720;
    std::string error;
    ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.slowness == kLarge) {
      std::ifstream in(temp_.Path() / "large.mp4", std::ios::binary);
      std::ofstream(first, std::ios::binary | std::ios::trunc) << in.rdbuf();
      ASSERT_EQ(FolderOrder(), order);
    }
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> probed, rows;
    bool done = false;
    TListOptions options{{60, 60}, {}};
    options.OnProbed = [&](const std::string& path) {
      std::unique_lock lock(m);
      if (c.slowness == kHeldBack && path == first.string()) {
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return probed.size() >= 3; }))
            << "the other files were not probed while the first one was";
      }
      probed.push_back(ExtractFileName(path));
      cv.notify_all();
    };
    TVideoLister lister;
    lister.Start(
        Root(), options,
        [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
          std::lock_guard lock(m);
          EXPECT_FALSE(rec->VideoImage.Empty());
          rows.push_back(rec->VideoName);
        },
        [&] {
          std::lock_guard lock(m);
          done = true;
          cv.notify_all();
        });
    // The rows come on this (the main) thread, which serves its queue meanwhile.
    for (int i = 0; i < 12000 && !done; ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    ASSERT_TRUE(done);
    std::unique_lock lock(m);
    EXPECT_EQ(rows, order);
    EXPECT_EQ(probed.size(), order.size());
    if (c.slowness == kHeldBack) {
      EXPECT_NE(probed, order) << "probed in folder order: one thread only?";
    }
  }
}

// A listing cancelled, restarted or destroyed mid-scan stops once the files being probed are:
// nothing more is probed, no row of it is handed over after that, and it never reports its end.
// The probe threads are caught waiting for the main thread (as a log line makes them), which the
// lister serves while it waits for them.
TEST_F(VideoFolderTest, ListerStopsWhenCancelledMidScan) {
  enum TStop { kCancel, kRestart, kDestroy };
  const struct {
    const char* what;
    TStop stop;
  } cases[] = {{"cancelled", kCancel}, {"started again", kRestart}, {"destroyed", kDestroy}};
  CopyClips(12);
  const std::vector<std::string> order = FolderOrder();
  // Serves the main thread's queue (where the rows come) until `ready`, for up to a minute.
  auto serve_until = [](const std::function<bool()>& ready) {
    for (int i = 0; i < 6000 && !ready(); ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    return ready();
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> rows, rows_again;
    int probed = 0, waiting = 0;
    bool done = false, done_again = false, stopped = false, go = false;
    TListOptions options{{60, 60}, {}};
    options.OnProbed = [&](const std::string& path) {
      {
        std::unique_lock lock(m);
        ++probed;
        if (ExtractFileName(path) == order[0] || ExtractFileName(path) == order[1]) return;
        ++waiting;
        cv.wait(lock, [&] { return go; });  // until the first two rows are out
      }
      CallInMainThread([] {});
    };
    auto lister = std::make_unique<TVideoLister>();
    lister->Start(
        Root(), options,
        [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
          std::lock_guard lock(m);
          EXPECT_FALSE(stopped) << rec->VideoName << " handed over after the listing stopped";
          rows.push_back(rec->VideoName);
        },
        [&] {
          std::lock_guard lock(m);
          done = true;
        });
    // Both threads probed a file past the first two and wait; the first two rows are out. Then
    // they go on to wait for the main thread, which only the stop serves.
    const bool caught = serve_until([&] {
      std::lock_guard lock(m);
      return waiting == 2 && rows.size() == 2;
    });
    {
      std::lock_guard lock(m);
      go = true;
    }
    cv.notify_all();
    ASSERT_TRUE(caught);
    switch (c.stop) {
      case kCancel:
        lister->Cancel();
        break;
      case kDestroy:
        lister.reset();
        break;
      case kRestart:
        lister->Start(
            Root(), TListOptions{{60, 60}, {}},
            [&](std::unique_ptr<TQarvVEVideoInfoRec> rec) {
              std::lock_guard lock(m);
              rows_again.push_back(rec->VideoName);
            },
            [&] {
              std::lock_guard lock(m);
              done_again = true;
            });
        break;
    }
    {
      std::lock_guard lock(m);
      stopped = true;
      EXPECT_EQ(rows, std::vector<std::string>(order.begin(), order.begin() + 2));
      EXPECT_EQ(probed, 4);
    }
    if (c.stop == kRestart) {
      ASSERT_TRUE(serve_until([&] {
        std::lock_guard lock(m);
        return done_again;
      }));
      std::lock_guard lock(m);
      EXPECT_EQ(rows_again, order);
      EXPECT_EQ(probed, 4);
    }
    lister.reset();
    for (int i = 0; i < 10; ++i) WaitPendingMessages(std::chrono::milliseconds(10));
    std::lock_guard lock(m);
    EXPECT_FALSE(done);
  }
}

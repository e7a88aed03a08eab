// The window doing its whole job on real media, with the player on a made-up machine: listing,
// drops, conversion, cancel, unplugging, a read-only player and a large folder.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstring>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMimeData>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QThreadPool>
#include <QTimer>
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "decoder/ff_decoder.h"
#include "tests/app/fake_system.h"
#include "tests/fixtures/long_clip.h"
#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/private_bus.h"
#include "ui/main_form.h"

namespace qarv::ui {
namespace {

namespace fs = std::filesystem;
using test_support::TFakeSystem;

QList<QUrl> Urls(std::initializer_list<std::string> paths) {
  QList<QUrl> urls;
  for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
  return urls;
}

std::vector<std::string> VideoFiles(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A player on a made-up machine: a removable drive labelled "Orvan Q3", mounted, with a Video
// folder holding one clip; and the window, waiting until its first scan has listed it.
class WorkflowTest : public ::testing::Test {
protected:
  void SetUp() override {
    device_ = sys_.AddPartition("sdb", true, "Orvan\\x20Q3");
    player_ = sys_.Mount(device_, "Orvan Q3");
    fs::create_directories(Video());
    fs::copy_file(fixtures::FixturePath("avi_mpeg4_mp3"), Video() / "old.avi");
  }

  void Open(std::optional<std::string> device = std::nullopt) {
    form_ = std::make_unique<TfrmQarvVideoEncodeMain>(device, device ? TSystemPaths{} : sys_.Paths());
    form_->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->ScanCount() >= 1 && !form_->Listing(); }, 20000));
  }

  fs::path Video() const { return fs::path(player_) / "Video"; }

  // A clip long enough to be caught in the middle of its conversion.
  std::string LongClip() {
    const std::string path = (fs::path(scratch_.path().toStdString()) / "long.mkv").string();
    std::string error;
    EXPECT_TRUE(fixtures::MakeLongClip(path, error)) << error;
    return path;
  }

  void StartConversionOf(const std::string& path) {
    form_->HandleDroppedFiles(Urls({path}));
    ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
    QTest::mouseClick(form_->btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
    ASSERT_EQ(form_->CurrentScreen(), ScreenProcess);
  }

  bool WaitProgress(int percent) {
    return QTest::qWaitFor([&] { return form_->pbVideo->value() >= percent; }, 60000);
  }

  bool WaitEnd() {
    return QTest::qWaitFor([&] { return form_->Session() && !form_->Converting(); }, 120000);
  }

  TFakeSystem sys_;
  std::string device_;
  std::string player_;
  QTemporaryDir scratch_;
  std::unique_ptr<TfrmQarvVideoEncodeMain> form_;
};

TEST_F(WorkflowTest, DropStartProgressCompleteAndAgain) {
  Open();
  ASSERT_EQ(form_->CurrentScreen(), ScreenVideoList);
  ASSERT_EQ(form_->VideoList().rowCount(), 1);
  EXPECT_EQ(form_->VideoList().Row(0).VideoOther, "00:00:02  320x240  avi");
  EXPECT_FALSE(form_->VideoList().data(form_->VideoList().index(0), TVideoListModel::ThumbnailRole).value<QImage>().isNull());
  // The 320x240 clip's thumbnail is made at the size its row paints it on this window's screen.
  const TBitmap& thumb = form_->VideoList().Row(0).VideoImage;
  const int side = TVideoListDelegate::ThumbnailBox(form_->devicePixelRatioF()).Width;
  EXPECT_EQ(thumb.Width(), side);
  EXPECT_EQ(thumb.Height(), (side * 3 + 2) / 4);

  const std::string source = fixtures::FixturePath("mp4_h264_aac");
  QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
  StartConversionOf(source);
  EXPECT_EQ(form_->pbVideo->value(), 0);
  ASSERT_TRUE(ended.wait(60000));
  EXPECT_EQ(form_->CurrentScreen(), ScreenComplete);
  EXPECT_EQ(form_->pbVideo->value(), 100);
  EXPECT_EQ(form_->lblBFB->text(), "100%");
  EXPECT_TRUE(form_->btnCompletePreview->isVisibleTo(form_.get()));
  EXPECT_EQ(form_->lblSavedAs->text(), QStringLiteral("已存入：h264_aac.mp4"));
  const fs::path out = Video() / "h264_aac.mp4";
  EXPECT_EQ(form_->OutFile(), out.string());

  TFFDecoder probe;
  ASSERT_TRUE(probe.LoadFile(out.string()));
  EXPECT_EQ(probe.FirstVideoStreamInfo().Width, 360);  // 320x240 on the player's 3:2 frame
  EXPECT_GT(probe.FirstVideoStreamInfo().DurationScaled, 1500000);
  probe.CloseFile();

  QTest::mouseClick(form_->btnCompleteAgain, Qt::LeftButton, {}, QPoint(50, 25));
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
  EXPECT_EQ(form_->HintForm()->HintType(), HintDrop);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Listing(); }, 20000));
  ASSERT_EQ(form_->VideoList().rowCount(), 2);
  bool found = false;
  for (int i = 0; i < 2; ++i) {
    if (form_->VideoList().Row(i).VideoName != "h264_aac.mp4") continue;
    found = true;
    EXPECT_FALSE(form_->VideoList().Row(i).VideoImage.Empty());
  }
  EXPECT_TRUE(found);
}

// A video past one FAT32 file's largest size goes in parts, one conversion after another on the
// converting screen, the progress running over the whole video; the done screen names the first
// part and how many there are, and opens the first.
TEST_F(WorkflowTest, AVideoInPartsConvertsPartAfterPart) {
  Open();
  fixtures::TClipSpec spec;
  spec.path = (fs::path(scratch_.path().toStdString()) / "film.mp4").string();
  spec.video_codec = "libx264";
  spec.audio_codec = "aac";
  spec.width = 480;
  spec.height = 320;
  spec.frame_rate = {25, 1};
  spec.duration = 6;
  spec.gop_size = 25;
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  form_->HandleDroppedFiles(Urls({spec.path}));
  ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
  QStringList labels;
  std::vector<int> positions;
  QObject::connect(form_.get(), &TfrmQarvVideoEncodeMain::ProgressShown, [&] {
    labels << form_->lblBFB->text();
    positions.push_back(form_->pbVideo->value());
  });
  form_->ConvertInParts(3);
  ASSERT_EQ(form_->CurrentScreen(), ScreenProcess);
  ASSERT_TRUE(ended.wait(120000));
  EXPECT_EQ(ended.count(), 1);  // one conversion, in three parts
  EXPECT_EQ(form_->CurrentScreen(), ScreenComplete);
  const std::vector<std::string> files = VideoFiles(Video());
  EXPECT_EQ(files, (std::vector<std::string>{"film part 1.mp4", "film part 2.mp4", "film part 3.mp4", "old.avi"}));
  EXPECT_EQ(form_->OutFile(), (Video() / "film part 1.mp4").string());
  EXPECT_EQ(form_->lblSavedAs->text(), QStringLiteral("已存入 3 个文件：film part 1.mp4 …"));
  EXPECT_EQ(form_->lblSavedAs->toolTip(), QStringLiteral("film part 1.mp4\nfilm part 2.mp4\nfilm part 3.mp4"));
  // The bar never went back as a new part began.
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  bool third = false;
  for (const QString& l : labels) third |= l.startsWith(QStringLiteral("第 3/3 部分"));
  EXPECT_TRUE(third) << labels.join(" | ").toStdString();
  for (const std::string& f : files) {
    if (f == "old.avi") continue;
    TFFDecoder probe;
    ASSERT_TRUE(probe.LoadFile((Video() / f).string())) << f;
    EXPECT_NEAR(probe.FileStreamInfo().Duration / 1e6, 2.0, 0.1) << f;
    probe.CloseFile();
  }
}

TEST_F(WorkflowTest, RefusedDropsShowTheirHintAndStay) {
  Open();
  const fs::path dir(scratch_.path().toStdString());
  std::ofstream(dir / "notes.txt") << "not a video";
  fs::create_directory(dir / "folder");
  const std::string clip = fixtures::FixturePath("mp4_h264_aac");
  struct Case {
    const char* what;
    QList<QUrl> urls;
    int hint;
  } cases[] = {
      {"two files", Urls({clip, fixtures::FixturePath("avi_mpeg4_mp3")}), HintSelectOne},
      {"a file and a folder", Urls({clip, (dir / "folder").string()}), HintSelectOne},
      {"a text file", Urls({(dir / "notes.txt").string()}), HintFormatError},
      {"a folder", Urls({(dir / "folder").string()}), HintFormatError},
      {"a vanished file", Urls({(dir / "gone.mp4").string()}), HintFormatError},
      {"a remote address", {QUrl("https://example.org/video.mp4")}, HintFormatError},
      {"an audio file", Urls({fixtures::FixturePath("mp3_audio_only")}), HintNoVideo},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    form_->HintForm()->ProcShowHint(HintDrop);
    form_->HandleDroppedFiles(c.urls);
    EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
    EXPECT_EQ(form_->HintForm()->HintType(), c.hint);
  }
}

TEST_F(WorkflowTest, DropOnTheListViewReachesTheWindow) {
  Open();
  QMimeData mime;
  mime.setUrls(Urls({fixtures::FixturePath("mp4_h264_aac")}));
  QWidget* target = form_->lvVideo->viewport();
  const QPoint at(150, 40);
  QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(target, &enter);
  EXPECT_TRUE(enter.isAccepted());
  QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, {});
  QApplication::sendEvent(target, &drop);
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  EXPECT_EQ(form_->lblFileName->text(), "h264_aac.mp4");
  // What the player will get: a 4:3 picture between bars on its 3:2 screen, the stereo kept.
  EXPECT_EQ(form_->lblPlan->text(), QStringLiteral("4:3 · 左右黑边 · 立体声"));
  EXPECT_EQ(form_->lblPlan->accessibleName(), form_->lblPlan->text());
  QTest::mouseClick(form_->btnResizeBegin, Qt::LeftButton, {}, QPoint(60, 25));
  EXPECT_EQ(form_->CurrentScreen(), ScreenVideoList);
}

// The ready screen says at once that it is estimating, then the predicted size beside the
// player's free space, or a warning when the video may not fit (the start still works).
TEST_F(WorkflowTest, ReadyScreenTellsWhetherTheVideoFits) {
  Open();
  QSignalSpy shown(form_.get(), &TfrmQarvVideoEncodeMain::EstimateShown);
  form_->HandleDroppedFiles(Urls({fixtures::FixturePath("mp4_h264_aac")}));
  ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  EXPECT_EQ(form_->lblEstimate->text(), QStringLiteral("正在估算…"));
  ASSERT_TRUE(shown.wait(60000));
  const QString line = form_->lblEstimate->text();
  EXPECT_TRUE(line.startsWith(QStringLiteral("约 "))) << line.toStdString();
  EXPECT_TRUE(line.contains(QStringLiteral(" · 播放器剩余 "))) << line.toStdString();
  auto offered = [&] {
    return form_->btnBeginEncode->isEnabled() && form_->imgReadyCaption->isVisibleTo(form_.get()) &&
           !form_->lblNoRoom->isVisibleTo(form_.get()) &&
           form_->imgReadyTitle->accessibleName() == QStringLiteral("视频已就绪");
  };
  EXPECT_TRUE(offered());
  // A prediction past the free space: not offered as ready, and back again for one that fits.
  TSizeEstimate huge;
  huge.Bytes = 120'000'000'000;
  form_->ShowEstimate(huge);
  EXPECT_FALSE(offered());
  EXPECT_TRUE(form_->lblEstimate->text().startsWith(QStringLiteral("放不下：还差约 "))) << form_->lblEstimate->text().toStdString();
  EXPECT_FALSE(form_->lblNoRoom->text().isEmpty());
  EXPECT_EQ(form_->imgReadyTitle->accessibleName(), QStringLiteral("视频放不下"));  // not "ready"
  QTest::mouseClick(form_->btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  TSizeEstimate fits;
  fits.Bytes = 1000;
  form_->ShowEstimate(fits);
  EXPECT_TRUE(offered());
  QTest::mouseClick(form_->btnResizeBegin, Qt::LeftButton, {}, QPoint(60, 25));

  if (::geteuid() != 0) GTEST_SKIP() << "a nearly full player needs a mount";
  const fs::path small = fs::path(scratch_.path().toStdString()) / "small";
  fs::create_directories(small);
  if (::mount("qarvsmall", small.c_str(), "tmpfs", 0, "size=4m") != 0) GTEST_SKIP() << "mount refused here";
  fs::create_directories(small / "Video");
  {
    // Full to the last block, by something that is not a video.
    std::ofstream filler(small / "Video" / "filler.bin", std::ios::binary);
    const std::string block(4096, 'x');
    while (filler.write(block.data(), block.size())) {
    }
  }
  Open(small.string());
  QSignalSpy shown_small(form_.get(), &TfrmQarvVideoEncodeMain::EstimateShown);
  form_->HandleDroppedFiles(Urls({fixtures::FixturePath("mp4_h264_aac")}));
  ASSERT_TRUE(shown_small.wait(60000));
  // By how much it will not fit; Convert is off, the way back is the main button.
  const QString no_room = form_->lblEstimate->text();
  EXPECT_TRUE(no_room.startsWith(QStringLiteral("放不下：还差约 "))) << no_room.toStdString();
  EXPECT_FALSE(form_->btnBeginEncode->isEnabled());
  EXPECT_EQ(form_->focusWidget(), form_->btnResizeBegin);
  EXPECT_EQ(form_->lblNoRoom->text(), QStringLiteral("删除播放器上的一些视频后再试，或另选一个"));
  QTest::mouseClick(form_->btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
  EXPECT_EQ(form_->CurrentScreen(), ScreenReady);
  // Room made on the player meanwhile: the same screen offers the conversion.
  fs::remove(small / "Video" / "filler.bin");
  EXPECT_TRUE(QTest::qWaitFor(offered, 5000)) << form_->lblEstimate->text().toStdString();
  EXPECT_TRUE(form_->lblEstimate->text().startsWith(QStringLiteral("约 "))) << form_->lblEstimate->text().toStdString();
  form_.reset();
  ::umount2(small.c_str(), MNT_DETACH);
}

TEST_F(WorkflowTest, CancelRemovesThePartialFileAndReturnsToTheList) {
  Open();
  StartConversionOf(LongClip());
  ASSERT_TRUE(WaitProgress(3));
  // Written under a hidden name until it is whole.
  ASSERT_TRUE(fs::exists(form_->OutFile()));
  EXPECT_EQ(fs::path(form_->OutFile()).filename().string().rfind(".qarv-", 0), 0u) << form_->OutFile();
  EXPECT_FALSE(fs::exists(Video() / "long.mp4"));
  QTest::mouseClick(form_->btnProcessCanel, Qt::LeftButton, {}, QPoint(50, 25));
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenVideoList; }, 5000));
  EXPECT_EQ(form_->HintForm()->HintType(), HintDrop);
  EXPECT_TRUE(form_->OutFile().empty());
  EXPECT_EQ(VideoFiles(Video()), std::vector<std::string>{"old.avi"});
  // A line says so, and what to do next, until the next step; the list ends above it.
  EXPECT_EQ(form_->StatusText(),
            QStringLiteral("转换已取消，转换了一半的文件已从播放器删除。把视频拖到列表上可以重新开始。"));
  EXPECT_LE(form_->lvVideo->geometry().bottom(), form_->lblStatus->geometry().top());
  // The drop hint, which would only cover the line, goes before its time.
  EXPECT_TRUE(QTest::qWaitFor([&] { return form_->HintForm()->Alpha() == 0; }, TfrmQarvVideoEncodeHintForm::kShowMs / 2));
  QTest::qWait(TfrmQarvVideoEncodeHintForm::kShowMs + 1000);  // the hint is gone, the line is not
  EXPECT_FALSE(form_->StatusText().isEmpty());
  form_->HandleDroppedFiles(Urls({fixtures::FixturePath("mp4_h264_aac")}));
  EXPECT_TRUE(form_->StatusText().isEmpty());
  form_->btnResizeBegin->click();
  EXPECT_TRUE(form_->StatusText().isEmpty());
  EXPECT_EQ(form_->lvVideo->geometry().bottom(), form_->btnChooseVideo->y() - 5);
}

TEST_F(WorkflowTest, UnpluggedPlayerStopsTheConversionAndKeepsWhatWasWritten) {
  Open();
  StartConversionOf(LongClip());
  ASSERT_TRUE(WaitProgress(3));
  sys_.Unmount(player_);
  ASSERT_TRUE(WaitEnd());
  QTest::qWait(100);  // a late event must not bring up the completion screen
  EXPECT_EQ(form_->CurrentScreen(), ScreenCheck);
  EXPECT_EQ(form_->HintForm()->HintType(), HintUnplugged);  // says why the conversion stopped
  EXPECT_EQ(form_->HintForm()->VisiblePicture(), HintUnplugged);
  EXPECT_EQ(form_->VideoList().rowCount(), 0);
  // A line stays, naming the file that stays; the hint covers neither it nor the screen's words.
  const QString status = form_->StatusText();
  EXPECT_TRUE(status.contains(QStringLiteral("“long.mp4”，可以播放到停止的地方"))) << status.toStdString();
  EXPECT_TRUE(status.contains(QStringLiteral("重新连接播放器"))) << status.toStdString();
  const QRect hint = form_->HintForm()->geometry();
  for (QWidget* words : {static_cast<QWidget*>(form_->lblStatus), static_cast<QWidget*>(form_->imgCheckTitle)}) {
    if (words->isVisibleTo(form_.get())) {
      EXPECT_FALSE(hint.intersects(QRect(words->mapTo(form_->HintForm()->parentWidget(), QPoint()), words->size())))
          << words->objectName().toStdString();
    }
  }
  QTest::qWait(TfrmQarvVideoEncodeHintForm::kShowMs + 1000);
  EXPECT_EQ(form_->StatusText(), status);
  // The part written before the stop plays.
  TFFDecoder probe;
  ASSERT_TRUE(probe.LoadFile((Video() / "long.mp4").string()));
  EXPECT_TRUE(probe.Decode(-1));
  probe.CloseFile();
  // The player comes back: found and listed again, the stopped file among its videos.
  player_ = sys_.Mount(device_, "Orvan Q3");
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenVideoList && !form_->Listing(); }, 20000));
  EXPECT_EQ(form_->VideoList().rowCount(), 2);
  EXPECT_TRUE(form_->StatusText().isEmpty());
}

TEST_F(WorkflowTest, AnotherDriveComingAndGoingChangesNothing) {
  Open();
  const std::string stick = sys_.Mount(sys_.AddPartition("sdc", true, "USBSTICK"), "USBSTICK");
  StartConversionOf(LongClip());
  ASSERT_TRUE(WaitProgress(3));
  sys_.Unmount(stick);
  ASSERT_TRUE(WaitEnd());
  EXPECT_EQ(form_->CurrentScreen(), ScreenComplete);
  EXPECT_TRUE(form_->btnCompletePreview->isVisibleTo(form_.get()));
  // The arrival during the job rescans once it has ended: the list is current again.
  QTest::mouseClick(form_->btnCompleteAgain, Qt::LeftButton, {}, QPoint(50, 25));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Listing(); }, 20000));
  EXPECT_EQ(form_->VideoList().rowCount(), 2);
}

TEST_F(WorkflowTest, ClosingDuringAConversionRemovesThePartialFile) {
  Open();
  StartConversionOf(LongClip());
  ASSERT_TRUE(WaitProgress(3));
  form_->close();
  EXPECT_FALSE(form_->Converting());
  EXPECT_EQ(VideoFiles(Video()), std::vector<std::string>{"old.avi"});
}

// A player whose folder cannot be written: the failure is shown and nothing is left behind.
TEST_F(WorkflowTest, ReadOnlyPlayerShowsTheFailure) {
  const fs::path root = fs::path(scratch_.path().toStdString()) / "ro";
  fs::create_directories(root / "Video");
  bool mounted = false;
  if (::geteuid() == 0) {  // root writes through permissions: a read-only file system it is
    // A player with its Video folder, write-protected.
    mounted = ::mount("qarvro", root.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (!mounted) GTEST_SKIP() << "mount refused here";
    fs::create_directories(root / "Video");
    ASSERT_EQ(::mount("qarvro", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0) << std::strerror(errno);
  } else {
    fs::permissions(root / "Video", fs::perms::owner_read | fs::perms::owner_exec);
  }
  Open(root.string());
  ASSERT_EQ(form_->CurrentScreen(), ScreenVideoList);
  form_->HandleDroppedFiles(Urls({fixtures::FixturePath("mp4_h264_aac")}));
  // Said on the ready screen, before anything is converted.
  EXPECT_TRUE(form_->lblEstimate->text().startsWith(QStringLiteral("播放器是只读的")))
      << form_->lblEstimate->text().toStdString();
  QTest::mouseClick(form_->btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenComplete; }, 20000));
  EXPECT_EQ(form_->Session()->Outcome().End, TSessionEnd::Failed);
  EXPECT_EQ(form_->Session()->Outcome().Failure, TFailure::OutputRefused);
  EXPECT_FALSE(form_->btnCompletePreview->isVisibleTo(form_.get()));
  EXPECT_TRUE(form_->OutFile().empty());
  form_.reset();
  EXPECT_TRUE(fs::is_empty(root / "Video"));
  if (mounted) ::umount(root.c_str());
  else fs::permissions(root / "Video", fs::perms::owner_all);
}

// A mount of the test's own, detached however the test ends (again, when it was already).
struct TDetachAtEnd {
  std::string at;
  bool mounted;
  ~TDetachAtEnd() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
};

// A real mount taken away during a conversion, seen through the kernel's own table.
TEST_F(WorkflowTest, RealUnplugStopsTheConversion) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  const fs::path mnt = fs::path(scratch_.path().toStdString()) / "mnt";
  fs::create_directories(mnt);
  if (::mount("qarvplayer", mnt.c_str(), "tmpfs", 0, "size=256m") != 0) GTEST_SKIP() << "mount refused here";
  const TDetachAtEnd player{mnt.string(), true};  // should the test stop before it unplugs
  fs::create_directories(mnt / "Video");
  Open(mnt.string());
  StartConversionOf(LongClip());
  ASSERT_TRUE(WaitProgress(3));
  // Another drive comes meanwhile: the window looks again once the job is over, and must not take
  // the empty folder the pulled player leaves behind for the player.
  const fs::path other = fs::path(scratch_.path().toStdString()) / "other";
  fs::create_directories(other);
  const TDetachAtEnd drive{other.string(), ::mount("qarvother", other.c_str(), "tmpfs", 0, "size=1m") == 0};
  QTest::qWait(300);
  ASSERT_EQ(::umount2(mnt.c_str(), MNT_DETACH), 0);
  ASSERT_TRUE(WaitEnd());
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenCheck; }, 5000));
  QTest::qWait(500);
  EXPECT_EQ(form_->CurrentScreen(), ScreenCheck);
}

// Two hundred videos: rows come in while the event loop keeps turning.
TEST_F(WorkflowTest, LargeFolderIsListedWithoutHoldingTheWindow) {
  const std::string clip = fixtures::FixturePath("avi_mpeg4_mp3");
  for (int i = 0; i < 200; ++i) fs::create_symlink(clip, Video() / ("clip" + std::to_string(i) + ".avi"));
  form_ = std::make_unique<TfrmQarvVideoEncodeMain>(std::nullopt, sys_.Paths());
  form_->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->Listing(); }, 20000));
  int turns = 0;
  std::set<int> counts_seen;
  QTimer tick;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    ++turns;
    counts_seen.insert(form_->VideoList().rowCount());
  });
  tick.start(0);
  QEventLoop loop;  // the window's own loop, not a test helper that sleeps between its turns
  QObject::connect(form_.get(), &TfrmQarvVideoEncodeMain::ListingDone, &loop, &QEventLoop::quit);
  QTimer::singleShot(120000, &loop, &QEventLoop::quit);
  QElapsedTimer listing;
  listing.start();
  if (form_->Listing()) loop.exec();
  const qint64 listed_ms = listing.elapsed();
  tick.stop();
  ASSERT_FALSE(form_->Listing());
  EXPECT_EQ(form_->VideoList().rowCount(), 201);
  // A turn every 20 ms on average, however fast the machine lists (a loop held while listing
  // turns once or twice in all).
  EXPECT_GT(turns, std::max<qint64>(10, listed_ms / 20)) << listed_ms << " ms";
  // The list grew in steps the window showed: one that held its loop while listing would show it
  // in one or two. How many depends on how fast the probes run against the loop's turns (19 of
  // 201 rows on an idle 2-core machine, where several rows come in between two turns).
  EXPECT_GT(counts_seen.size(), 5u);
}

// What the program holds on the heap, in KiB. Resident memory would also count what the allocator
// keeps free for later in the heaps of each conversion's threads, which on many cores varies by
// more than a leak would add.
long HeapInUseKiB() {
  const struct mallinfo2 m = ::mallinfo2();
  return static_cast<long>((m.uordblks + m.hblkhd) / 1024);
}
long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}
// What each open descriptor is, for the message of a failed count.
std::string Descriptors() {
  std::string text;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    text += e.path().filename().string() + " -> " + fs::read_symlink(e.path(), ec).string() + "\n";
  }
  return text;
}
std::string ThreadNames() {
  std::string text;
  for (const auto& e : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(e.path() / "comm");
    std::string name;
    std::getline(comm, name);
    text += name + "\n";
  }
  return text;
}
size_t Entries(const char* dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Thirty conversions in a row, each with its estimate and the list rebuilt after it, as a person
// working through a folder would: no descriptor or thread is left over, and the memory stays put.
TEST_F(WorkflowTest, ThirtyConversionsInARowLeaveNothingBehind) {
  fixtures::TClipSpec spec;
  spec.path = (fs::path(scratch_.path().toStdString()) / "short.mp4").string();
  spec.video_codec = "mpeg4";
  spec.audio_codec = "aac";
  spec.width = 64;
  spec.height = 48;
  spec.duration = 0.5;
  std::string error;
  ASSERT_TRUE(fixtures::MakeClip(spec, error)) << error;
  Open();
  // Measured once the allocator's heaps for the conversions' threads have been made (by the tenth
  // on many cores): what grows after that stays.
  long rss_tenth = 0, heap_tenth = 0;
  size_t fds_tenth = 0, threads_tenth = 0;
  for (int i = 1; i <= 30; ++i) {
    SCOPED_TRACE(i);
    QSignalSpy estimated(form_.get(), &TfrmQarvVideoEncodeMain::EstimateShown);
    form_->HandleDroppedFiles(Urls({spec.path}));
    ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
    ASSERT_TRUE(estimated.count() > 0 || estimated.wait(60000));
    QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
    QTest::mouseClick(form_->btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
    ASSERT_TRUE(ended.count() > 0 || ended.wait(60000));
    ASSERT_EQ(form_->CurrentScreen(), ScreenComplete);
    QTest::mouseClick(form_->btnCompleteAgain, Qt::LeftButton, {}, QPoint(50, 25));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Listing(); }, 20000));
    QTest::qWait(50);  // threads that have just said goodbye are gone from the list
    // Qt scales and converts large images on its own pool, whose idle threads (each with a
    // wake-up descriptor) linger for half a minute: they are not the window's.
    QThreadPool::globalInstance()->waitForDone();
    if (i == 10) {
      rss_tenth = ResidentKiB();
      heap_tenth = HeapInUseKiB();
      fds_tenth = Entries("/proc/self/fd");
      threads_tenth = Entries("/proc/self/task");
    }
  }
  EXPECT_EQ(form_->VideoList().rowCount(), 31);
  // Threads that are ending (the last run's delivery, Qt's pool) may take a moment to go: what
  // leaked never does.
  QTest::qWaitFor(
      [&] {
        QThreadPool::globalInstance()->waitForDone();
        return Entries("/proc/self/fd") <= fds_tenth && Entries("/proc/self/task") <= threads_tenth;
      },
      5000);
  // No more than after the tenth (which may have counted a thread on its way out): a leak grows
  // with every conversion.
  EXPECT_LE(Entries("/proc/self/fd"), fds_tenth) << Descriptors();
  EXPECT_LE(Entries("/proc/self/task"), threads_tenth) << ThreadNames();
#if !defined(__SANITIZE_ADDRESS__)  // the address sanitizer keeps freed memory in quarantine
  const long rss = ResidentKiB(), heap = HeapInUseKiB();
  std::printf("[ soak ] after the 10th: heap %ld KiB, resident %ld KiB; after the 30th: heap %ld KiB, resident %ld KiB\n",
              heap_tenth, rss_tenth, heap, rss);
  EXPECT_LE(heap, heap_tenth * 11 / 10);
#endif
}

// The done screen's eject button against a stand-in udisks2 on a bus of the test's own: what the
// button and the line under it say for each answer, and the waiting screen once the mount goes.
TEST_F(WorkflowTest, EjectButtonSaysWhatBecameOfThePlayer) {
  if (std::string why = fixtures::TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  fixtures::TPrivateBus bus;
  ASSERT_TRUE(bus.Running()) << bus.Error();
  fixtures::TScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
  const struct {
    const char* what;
    const char* unmount_error;  // "": the mock unmounts; nullptr: no udisks2 on the bus
    const char* line;
    bool ejected;
  } cases[] = {
      {"busy", "org.freedesktop.UDisks2.Error.DeviceBusy",
       "播放器正在使用，无法弹出。关闭正在使用它的程序或窗口，再按“安全弹出”。", false},
      {"not allowed", "org.freedesktop.UDisks2.Error.NotAuthorizedCanObtain",
       "无法弹出播放器。请在文件管理器中弹出它，或稍后再试。", false},
      {"no service", nullptr, "无法弹出播放器。请在文件管理器中弹出它，或稍后再试。", false},
      {"ejected", "", "现在可以拔下播放器了", true},
  };
  Open();
  TSessionOutcome done;
  done.OutFile = (Video() / "old.mp4").string();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<fixtures::TMockService> udisks;
    if (c.unmount_error) {
      udisks.emplace(bus, "org.freedesktop.UDisks2", fixtures::Udisks2Template(),
                     std::string(R"({"mount_point": ")") + player_ + R"(", "unmount_error": ")" + c.unmount_error +
                         R"(", "can_power_off": true})");
      ASSERT_TRUE(udisks->Running()) << udisks->Error();
    }
    form_->ShowOutcome(done);
    ASSERT_TRUE(form_->btnCompleteEject->isVisibleTo(form_.get()));
    EXPECT_FALSE(form_->lblEjectState->isVisibleTo(form_.get()));
    QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::EjectEnded);
    form_->btnCompleteEject->setFocus(Qt::TabFocusReason);  // as a keyboard user reaches it
    QTest::mouseClick(form_->btnCompleteEject, Qt::LeftButton, {}, QPoint(50, 25));
    EXPECT_TRUE(form_->Ejecting());
    EXPECT_EQ(form_->lblEjectState->text(), QStringLiteral("正在弹出…"));
    EXPECT_FALSE(form_->btnCompleteEject->isEnabled());
    EXPECT_NE(form_->focusWidget(), form_->btnClose);  // while it runs, Return must not quit
    ASSERT_TRUE(ended.wait(30000));
    EXPECT_EQ(form_->CurrentScreen(), ScreenComplete);
    EXPECT_EQ(form_->lblEjectState->text(), QString::fromUtf8(c.line));
    EXPECT_TRUE(form_->lblEjectState->isVisibleTo(form_.get()));
    EXPECT_EQ(form_->btnCompleteEject->isVisibleTo(form_.get()), !c.ejected);
    if (!c.ejected) {
      EXPECT_TRUE(form_->btnCompleteEject->isEnabled());  // a second try is open
      EXPECT_EQ(form_->focusWidget(), form_->btnCompleteEject);  // not Close, which Return would press
    }
    EXPECT_EQ(form_->btnCompletePreview->isVisibleTo(form_.get()), !c.ejected);
    EXPECT_EQ(form_->btnCompleteAgain->isVisibleTo(form_.get()), !c.ejected);  // the player is on its way out
    if (udisks) {
      const std::vector<std::string> calls = udisks->CalledMethods();
      EXPECT_NE(std::find(calls.begin(), calls.end(), "Unmount"), calls.end()) << udisks->CallLog();
      EXPECT_EQ(std::find(calls.begin(), calls.end(), "PowerOff") != calls.end(), c.ejected) << udisks->CallLog();
    }
  }
  // The mount goes: the waiting screen, as for any removal.
  sys_.Unmount(player_);
  ASSERT_TRUE(QTest::qWaitFor([&] { return form_->CurrentScreen() == ScreenCheck; }, 10000));
}

// A folder given with --device that is no mount point of its own has nothing to eject.
TEST_F(WorkflowTest, NoEjectButtonForAFolderOnTheSystemDisk) {
  const fs::path folder = fs::path(scratch_.path().toStdString()) / "folder-player";
  fs::create_directories(folder / "Video");
  Open(folder.string());
  EXPECT_FALSE(form_->CanEject());
  TSessionOutcome done;
  done.OutFile = (folder / "Video/x.mp4").string();
  form_->ShowOutcome(done);
  EXPECT_FALSE(form_->btnCompleteEject->isVisibleTo(form_.get()));
  EXPECT_TRUE(form_->imgCompleteClose->isVisibleTo(form_.get()));
}

// A conversion that ends while another window is in front is told to the desktop; clicking the
// notification brings the window back. None while the window is in front.
TEST_F(WorkflowTest, ConversionEndedBehindAnotherWindowIsNotified) {
  if (std::string why = fixtures::TPrivateBus::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  fixtures::TPrivateBus bus;
  ASSERT_TRUE(bus.Running()) << bus.Error();
  fixtures::TMockService daemon(bus, "org.freedesktop.Notifications", "notification_daemon", "{}",
                                fixtures::TMockService::TBusKind::Session);
  ASSERT_TRUE(daemon.Running()) << daemon.Error();
  fixtures::TScopedEnv session_bus("DBUS_SESSION_BUS_ADDRESS", bus.Address());
  Open();
  QWidget other;
  for (bool in_front : {true, false}) {
    SCOPED_TRACE(in_front ? "in front" : "behind another window");
    if (in_front) {
      form_->activateWindow();
      QApplication::setActiveWindow(form_.get());
    } else {
      other.show();
      QApplication::setActiveWindow(&other);
    }
    ASSERT_EQ(form_->isActiveWindow(), in_front);
    QSignalSpy ended(form_.get(), &TfrmQarvVideoEncodeMain::ConversionEnded);
    QSignalSpy delivered(&form_->Notifier(), &TDesktopNotifier::Delivered);
    StartConversionOf(fixtures::FixturePath("mp4_h264_aac"));
    ASSERT_TRUE(ended.wait(60000));
    ASSERT_EQ(form_->CurrentScreen(), ScreenComplete);
    if (in_front) {
      EXPECT_FALSE(delivered.wait(500));
      EXPECT_EQ(daemon.CallLog().find("Notify"), std::string::npos) << daemon.CallLog();
      QTest::mouseClick(form_->btnCompleteAgain, Qt::LeftButton, {}, QPoint(50, 25));
      ASSERT_TRUE(QTest::qWaitFor([&] { return !form_->Listing(); }, 20000));
      continue;
    }
    ASSERT_TRUE(delivered.wait(10000)) << daemon.Output();
    const std::string log = daemon.CallLog();
    EXPECT_NE(log.find("转换完成"), std::string::npos) << log;
    EXPECT_NE(log.find("h264_aac(1).mp4"), std::string::npos) << log;
    QDBusMessage click = QDBusMessage::createMethodCall(
        "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Mock", "EmitSignal");
    click << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked") << QStringLiteral("us")
          << QVariantList{QVariant::fromValue(form_->Notifier().LastId()), QStringLiteral("default")};
    QDBusConnection probe = QDBusConnection::connectToBus(QString::fromStdString(bus.Address()), "click");
    ASSERT_NE(probe.call(click).type(), QDBusMessage::ErrorMessage);
    EXPECT_TRUE(QTest::qWaitFor([&] { return form_->isActiveWindow(); }, 5000));
    QDBusConnection::disconnectFromBus("click");
  }
}

}  // namespace
}  // namespace qarv::ui

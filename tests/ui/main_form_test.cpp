#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QFile>
#include <QProcess>
#include <QScreen>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <filesystem>
#include <cstdlib>
#include <fstream>

#include "avlib/loader.h"
#include "ui/main_form.h"
#include "ui/secondary_forms.h"
#include "ui/skin.h"
#include "ui/text_fit.h"

namespace qarv::ui {
namespace {

struct MainFormFixture : ::testing::Test {
  QTemporaryDir player;  // a player's root with an empty Video folder
  // Declared after the folder, so it is destroyed first, while the folder still exists.
  std::unique_ptr<TfrmQarvVideoEncodeMain> form;
  // The Video folder has to be there before the form is given the root.
  void SetUp() override {
    ASSERT_TRUE(QDir(player.path()).mkpath("Video"));
    form = std::make_unique<TfrmQarvVideoEncodeMain>(player.path().toStdString());
  }
  // Needs both full alpha and a stopped fader, so a test that goes on to start another fade does
  // not meet the tail of this one.
  bool WaitFadeIn() {
    return QTest::qWaitFor([&] { return form->Alpha() == 255 && !form->WindowFader().Fading(); }, 5000);
  }
};

// What one ShowScreen call must leave behind; the picture columns also depend on the calls before
// it.
struct ScreenCase {
  int n;
  const char* panel;      // the only visible panel, or "" for none
  const char* background; // the panel imgBackGround lies on afterwards
  const char* logo;       // the panel imgLogoICO lies on afterwards
};

TEST_F(MainFormFixture, ShowScreenShowsOnePanelAndMovesTheSharedPictures) {
  form->show();
  // The order matters, because the shared pictures stay where they were last put. Screen 4 brings
  // both to pnlComplete; screen 0 then takes only the background, so the logo is still on
  // pnlComplete. Screen 1 takes neither, and 5, an unknown number, hides every panel and reads
  // back as -1.
  const ScreenCase cases[] = {
      {2, "pnlReady", "pnlReady", "pnlReady"},         {3, "pnlProcess", "pnlProcess", "pnlProcess"},
      {4, "pnlComplete", "pnlComplete", "pnlComplete"}, {0, "pnlCheck", "pnlCheck", "pnlComplete"},
      {1, "pnlVideoList", "pnlCheck", "pnlComplete"},  {5, "", "pnlCheck", "pnlComplete"},
  };
  for (const ScreenCase& c : cases) {
    form->ShowScreen(c.n);
    for (QWidget* p : {form->pnlCheck, form->pnlVideoList, form->pnlReady, form->pnlProcess, form->pnlComplete})
      EXPECT_EQ(p->isVisibleTo(form.get()), p->objectName() == c.panel) << c.n << " " << p->objectName().toStdString();
    // One background and one logo serve several panels, so their parent tells which panel has them
    // now.
    EXPECT_EQ(form->imgBackGround->parentWidget()->objectName(), c.background) << c.n;
    EXPECT_EQ(form->imgLogoICO->parentWidget()->objectName(), c.logo) << c.n;
    // The panel background lies behind everything else on its panel.
    EXPECT_EQ(form->imgBackGround->parentWidget()->children().first(), form->imgBackGround) << c.n;
    EXPECT_EQ(form->CurrentScreen(), c.n <= 4 ? c.n : -1);
  }
}

TEST_F(MainFormFixture, PanelsSitAtTheirPlace) {
  for (QWidget* p : {form->pnlCheck, form->pnlReady, form->pnlProcess, form->pnlComplete})
    EXPECT_EQ(p->geometry(), QRect(31, 106, 311, 464)) << p->objectName().toStdString();
  EXPECT_EQ(form->pnlVideoList->geometry(), QRect(31, 106, 311, 463));
  EXPECT_EQ(form->size(), QSize(374, 681));
  EXPECT_EQ(form->btnClose->geometry(), QRect(132, 582, 115, 73));
  EXPECT_EQ(form->btnClose->toolTip(), QStringLiteral("关闭程序"));
}

TEST_F(MainFormFixture, ProcessScreenResetsProgressAndListScreenAsksForTheDrop) {
  form->show();
  // Values left over from an earlier run, so that the reset is visible.
  form->pbVideo->setValue(57);
  form->lblBFB->setText("x");
  form->ShowScreen(ScreenProcess);
  EXPECT_EQ(form->pbVideo->value(), 0);
  EXPECT_EQ(form->pbVideo->parentWidget(), form->pnlProcess);
  EXPECT_TRUE(form->lblBFB->text().isEmpty());
  form->ShowScreen(ScreenVideoList);
  EXPECT_EQ(form->HintForm()->HintType(), HintDrop);
  EXPECT_EQ(form->HintForm()->VisiblePicture(), HintDrop);
  // Asking for the list screen starts the hint's fade within the same call, so no waiting is
  // needed.
  EXPECT_TRUE(form->HintForm()->Fader().Fading());
}

// The done screen names the file it wrote; a long name loses its middle, never its start or
// its extension, and fits the line.
TEST_F(MainFormFixture, DoneScreenNamesTheFileWritten) {
  const std::string long_name(60, 'x');
  const std::string cjk = "\xe6\x88\x91\xe7\x9a\x84\xe8\xa7\x86\xe9\xa2\x91";  // 我的视频
  std::string cjk_long;
  // Twelve times four characters make 48 ideographs, too wide for the line.
  for (int i = 0; i < 12; ++i) cjk_long += cjk;
  const struct {
    std::string file;
    bool elided;
  } cases[] = {{"portrait(1).mp4", false}, {long_name + "(1).mp4", true}, {cjk_long + ".mp4", true}};
  // The same form takes the outcomes one after another, so each name must replace the one before.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TSessionOutcome done;
    done.OutFile = "/media/player/Video/" + c.file;
    form->ShowOutcome(done);
    ASSERT_EQ(form->CurrentScreen(), ScreenComplete);
    const QString text = form->lblSavedAs->text();
    // Compared as QString so that left(2) takes two characters; in UTF-8 an ideograph here is
    // three bytes, and cutting by bytes could split one.
    const QString name = QString::fromStdString(c.file);
    EXPECT_TRUE(text.startsWith(QStringLiteral("已存入：") + name.left(2))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(c.elided ? QStringLiteral(".mp4") : name)) << text.toStdString();
    // U+2026 is the ellipsis that stands for the lost middle.
    EXPECT_EQ(text.contains(QChar(0x2026)), c.elided) << text.toStdString();
    EXPECT_LE(form->lblSavedAs->fontMetrics().horizontalAdvance(text), form->lblSavedAs->width());
  }
  // Follows successful outcomes on the same form, so the line that named a file must be hidden
  // again.
  TSessionOutcome failed;
  failed.End = TSessionEnd::Failed;
  failed.Failure = TFailure::NotSaved;
  form->ShowOutcome(failed);
  EXPECT_FALSE(form->lblSavedAs->isVisibleTo(form.get()));
}

// Names on the ready screen: at most two lines that fit, the start and the extension kept, the
// middle given up only when two lines cannot hold the whole name.
TEST(TextFit, NamesTakeAtMostTwoLinesAndKeepTheirExtension) {
  QFont font("Noto Sans CJK SC");
  font.setPixelSize(13);
  const QFontMetrics metrics(font);
  const int width = 263;
  QString cjk60;
  // Ten ideographs and a space, six times. At about 13 pixels each, 60 ideographs need some 780
  // pixels, while two lines of 263 hold 526, so this name has to lose its middle.
  for (int i = 0; i < 6; ++i) cjk60 += QStringLiteral("我们一家人的夏天旅行 ");
  const struct {
    QString name;
    bool whole;  // fits on its two lines without losing anything
  } cases[] = {
      {QStringLiteral("portrait.mp4"), true},
      {QStringLiteral("Birthday party 2026 - the whole evening.mkv"), true},
      {cjk60.trimmed() + QStringLiteral(".mp4"), false},
      {QString(120, QChar('x')) + QStringLiteral(".mkv"), false},
      {QString(50, QChar('y')) + QStringLiteral(".avi"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.toStdString());
    const QString fitted = FitNameInTwoLines(c.name, metrics, width);
    const QStringList lines = fitted.split('\n');
    ASSERT_LE(lines.size(), 2);
    for (const QString& line : lines) EXPECT_LE(metrics.horizontalAdvance(line), width) << line.toStdString();
    EXPECT_TRUE(fitted.startsWith(c.name.left(4)));
    EXPECT_TRUE(fitted.endsWith(c.name.right(4))) << fitted.toStdString();
    // Whole: the lines are the name, broken at a space (which the break takes) or anywhere.
    QString joined = fitted;
    // Undoes the line break: in a name with spaces the break took the place of one, so a space
    // goes back; in a name without spaces it was put between two characters and is simply dropped.
    // For the 50 y's this gives back the exact name.
    joined.replace('\n', c.name.contains(' ') ? QStringLiteral(" ") : QString());
    EXPECT_EQ(joined == c.name, c.whole) << fitted.toStdString();
    EXPECT_EQ(fitted.contains(QChar(0x2026)), !c.whole);
  }
}

// The window on screens of several sizes and scales, each in a copy of this test program of its
// own (the scale is the program's from its start): it opens inside the screen's available area
// from where it was asked to be, the header and Close in sight; on a screen too short for it, it
// takes the area's height, scrolls its screens, and brings each screen's control into view.
TEST(WindowPlace, InsideTheAvailableAreaAtAnyScale) {
  if (const char* child = std::getenv("QARV_PLACE_CHILD")) {
    const int expected_height = std::atoi(child);
    QTemporaryDir player;
    ASSERT_TRUE(QDir(player.path()).mkpath("Video"));
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    for (const QPoint asked : {area.center() - QPoint(187, 340), QPoint(-400, 5000), area.bottomRight()}) {
      SCOPED_TRACE(::testing::Message() << "asked at " << asked.x() << "," << asked.y());
      TfrmQarvVideoEncodeMain form(player.path().toStdString());
      form.move(asked);
      form.show();
      ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
      EXPECT_TRUE(area.contains(form.geometry())) << form.geometry().y() << " " << form.geometry().height();
      EXPECT_EQ(form.height(), expected_height);
      EXPECT_EQ(form.ScrollOffset(), 0);  // the header first
      EXPECT_EQ(form.findChild<QWidget*>("sbWindow")->isVisible(), expected_height < TfrmQarvVideoEncodeMain::kHeight);
      const QRect close(form.btnClose->mapTo(&form, QPoint()), form.btnClose->size());
      EXPECT_TRUE(form.rect().contains(close));
      EXPECT_EQ(form.childAt(close.center()), form.btnClose);
      // Every screen's control is seen, above the foot.
      const QRect seen(0, 0, form.width(), form.height() - (TfrmQarvVideoEncodeMain::kHeight - TfrmQarvVideoEncodeMain::kFooterTop));
      const struct {
        int screen;
        QWidget* control;
      } screens[] = {{ScreenReady, form.btnResizeBegin}, {ScreenProcess, form.btnProcessCanel},
                     {ScreenComplete, form.btnCompleteEject}, {ScreenVideoList, form.btnChooseVideo}};
      for (const auto& c : screens) {
        form.ShowScreen(c.screen);
        form.EnsureVisible(c.control);
        EXPECT_TRUE(seen.contains(QRect(c.control->mapTo(&form, QPoint()), c.control->size()))) << c.screen;
        EXPECT_EQ(form.childAt(c.control->mapTo(&form, QPoint(10, 10))), c.control) << c.screen;
      }
      // The list scrolls itself: its whole panel, header and all, fits what shows.
      EXPECT_EQ(form.ScrollOffset(), 0);
      EXPECT_TRUE(seen.contains(QRect(form.pnlVideoList->mapTo(&form, QPoint()), form.pnlVideoList->size())));
      form.ShowScreen(ScreenCheck);
      EXPECT_EQ(form.ScrollOffset(), 0);
    }
    return;
  }
  QTemporaryDir dir;
  const struct {
    const char* scale;
    int x, y, width, height;  // the screen, in pixels
    int window_height;        // expected, in the window's points
  } cases[] = {{"1", 0, 0, 1280, 1024, 681}, {"2", 0, 0, 1280, 1024, 512}, {"2", 1280, 0, 1920, 1080, 540},
               {"1.5", 0, 0, 1366, 768, 512}, {"2", 0, 0, 2560, 1440, 681}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " at scale " << c.scale);
    const QString config = dir.filePath(QStringLiteral("screen-%1x%2-%3.json").arg(c.width).arg(c.height).arg(c.x));
    QFile f(config);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QStringLiteral(R"({"screens": [{"name": "s", "x": %1, "y": %2, "width": %3, "height": %4, "logicalDpi": 96, "dpr": 1}]})")
                .arg(c.x).arg(c.y).arg(c.width).arg(c.height).toUtf8());
    f.close();
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config);
    env.insert("QT_SCALE_FACTOR", c.scale);
    env.insert("QARV_PLACE_CHILD", QString::number(c.window_height));
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=WindowPlace.InsideTheAvailableAreaAtAnyScale"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromUtf8(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
  }
}

TEST_F(MainFormFixture, FadesInThenWaitsBeforeTheFirstScan) {
  EXPECT_EQ(form->Alpha(), 0);
  EXPECT_EQ(form->LoadTimer().interval(), 1);
  // What holds when the fade ends and when the scan's timer fires, seen from those moments
  // themselves, whatever the machine's load makes of the time between.
  int scans_when_opaque = -1, alpha_at_scan = -1;
  // Both connections are made before show(), ahead of the fade and the scan they watch.
  QObject::connect(&form->WindowFader(), &TFader::Finished, [&] { scans_when_opaque = form->ScanCount(); });
  QObject::connect(&form->ScanDelayTimer(), &QTimer::timeout, [&] { alpha_at_scan = form->Alpha(); });
  form->show();
  EXPECT_EQ(form->CurrentScreen(), ScreenCheck);
  ASSERT_TRUE(WaitFadeIn());
  // 255 over 51 steps is 5 a step, and at 10 ms a step the fade takes about half a second.
  EXPECT_EQ(form->WindowFader().Steps(), 51);
  EXPECT_EQ(form->WindowFader().IntervalMs(), 10);
  EXPECT_EQ(scans_when_opaque, 0);
  EXPECT_EQ(form->ScanDelayTimer().interval(), 500);
  EXPECT_TRUE(form->ScanDelayTimer().isSingleShot());
  ASSERT_TRUE(QTest::qWaitFor([&] { return form->ScanCount() == 1; }, 5000));
  EXPECT_EQ(alpha_at_scan, 255);
  EXPECT_EQ(form->CurrentScreen(), ScreenVideoList);  // the --device folder stands for the player
}

TEST_F(MainFormFixture, CloseFadesOutBeforeClosing) {
  form->show();
  ASSERT_TRUE(WaitFadeIn());
  QTest::mouseClick(form->btnClose, Qt::LeftButton, {}, QPoint(50, 30));
  // The click only starts the fade; the window stays visible until the fade is done.
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(form->WindowFader().Fading());
  ASSERT_TRUE(QTest::qWaitFor([&] { return !form->isVisible(); }, 5000));
  EXPECT_EQ(form->Alpha(), 0);
  EXPECT_EQ(form->WindowFader().Steps(), 51);
}

TEST_F(MainFormFixture, OnlyTheBackgroundMovesTheWindow) {
  form->show();
  QTest::mousePress(form->btnClose, Qt::LeftButton, {}, QPoint(50, 30));
  // Released outside the 115x73 button, so the press does not become a click and the window stays
  // open for the rest of the test.
  QTest::mouseRelease(form->btnClose, Qt::LeftButton, {}, QPoint(300, 300));
  form->ShowScreen(ScreenReady);
  // QTest sends the press to the widget it is given, whatever lies above it, so this tests the
  // panel itself and must not count as a move.
  QTest::mousePress(form->pnlReady, Qt::LeftButton, {}, QPoint(150, 250));
  EXPECT_EQ(form->MoveRequests(), 0);
  // Buttons other than the left one move the window too: two presses, two requests.
  QTest::mousePress(form->imgMain, Qt::RightButton, {}, QPoint(10, 300));
  QTest::mousePress(form->imgMain, Qt::MiddleButton, {}, QPoint(180, 40));
  EXPECT_EQ(form->MoveRequests(), 2);
}

TEST(SecondaryForms, PreviewClosesFromItsButton) {
  TfrmQarvVideoEncodePreview preview;
  EXPECT_EQ(preview.size(), QSize(681, 374));
  EXPECT_EQ(preview.Panel1->geometry(), QRect(106, 32, 464, 313));
  EXPECT_FALSE(preview.imgMain->Picture().isNull());
  preview.show();
  // Looked up by object name, so renaming the button breaks the test at the null check.
  auto* button = preview.findChild<QPushButton*>("Button1");
  ASSERT_NE(button, nullptr);
  button->click();
  EXPECT_FALSE(preview.isVisible());
}

// Every picture of the skin exists at the size its place on the window asks for.
TEST(Skin, PicturesHaveTheirSizes) {
  const std::pair<const char*, QSize> pictures[] = {
      {"main", {374, 681}}, {"background", {311, 464}}, {"logo", {224, 182}}, {"pls_input_usb", {275, 43}},
      {"title", {258, 80}}, {"proc_top", {311, 23}}, {"video_list_dir", {87, 66}}, {"logo_ico", {75, 87}},
      {"video_encode_begin", {237, 28}}, {"wyzbhlnn", {200, 26}}, {"process_title1", {158, 28}},
      {"process", {270, 26}}, {"process_title2", {260, 166}}, {"video_encode_end", {211, 28}},
      {"video_encode_fail", {211, 28}}, {"complete_title1", {216, 27}}, {"complete_close", {311, 47}},
      {"hint_drop", {312, 87}}, {"hint_select_one", {312, 87}}, {"hint_format_error", {312, 87}}, {"hint_no_video", {312, 87}}, {"fail_not_saved", {216, 27}},
      {"complete_back_normal", {109, 48}}, {"hint_cannot_open", {312, 87}}, {"complete_eject_normal", {109, 48}},
      {"hint_unplugged", {312, 87}},
      {"preview_main", {681, 374}}, {"close_normal", {115, 73}}, {"begin_encode_down", {133, 53}},
      {"resize_begin_hover", {133, 53}}, {"process_cancel_normal", {109, 48}}, {"complete_preview_down", {109, 48}},
      {"complete_again_hover", {109, 48}}};
  // At a scale of 2 the pixmap has twice the pixels but the same logical size: hint_drop is
  // 624x174 pixels and still 312x87 on the window.
  for (const auto& [name, size] : pictures) {
    const QPixmap p = SkinPicture(name, 2.0);  // rendered for a HiDPI screen
    ASSERT_FALSE(p.isNull()) << name;
    EXPECT_EQ(p.deviceIndependentSize().toSize(), size) << name;
    EXPECT_EQ(p.size(), size * 2) << name;
  }
  // Hint pictures: black is see-through.
  const QImage hint = SkinPictureBlackTransparent("hint_drop", 1.0).toImage();
  // The corner is black and must be transparent, while (156, 43), the middle of the 312x87
  // picture, must stay opaque.
  EXPECT_EQ(qAlpha(hint.pixel(0, 0)), 0);
  EXPECT_EQ(qAlpha(hint.pixel(156, 43)), 255);
}

// A LibAV folder beside the program holding a broken library: one message, and the program goes
// on. Runs in a copy of this test program, since libraries load once per process.
TEST(Startup, BrokenLibraryFolderShowsTheMessageOnce) {
  // The child's half of the test: the variable is set only by the parent below, and the return at
  // the end keeps the child from launching a copy in turn.
  if (qEnvironmentVariableIsSet("QARV_UI_LOAD_FAILURE_CHILD")) {
    QStringList texts;
    QTimer watcher;
    // A modal message box holds up the code that opened it but still runs the event loop, so the
    // timer keeps firing, notes the text and closes the box. Without it the child would hang
    // there.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
      if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
        texts << box->text();
        box->accept();
      }
    });
    watcher.start(20);
    TfrmQarvVideoEncodeMain form;
    form.show();
    // Leaves time for about fifteen more ticks, so a second message would be noted and fail the
    // count.
    QTest::qWait(300);
    ASSERT_EQ(texts.size(), 1);
    EXPECT_EQ(texts[0], QStringLiteral("加载文件出错！"));
    EXPECT_FALSE(form.LibrariesLoaded());
    EXPECT_TRUE(form.isVisible());
    return;
  }
  QTemporaryDir dir;
  namespace fs = std::filesystem;
  // The copy gets a folder of its own, so the LibAV folder beside it affects neither this program
  // nor its build folder.
  const fs::path bin = fs::path(dir.path().toStdString()) / "ui_tests";
  fs::copy_file("/proc/self/exe", bin);
  fs::create_directory(bin.parent_path() / "LibAV");
  // Has the file name the loader looks for but is no ELF file, so loading it fails.
  std::ofstream(bin.parent_path() / "LibAV" / LibraryFileName(avUtil)) << "not a library";
  QProcess child;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QARV_UI_LOAD_FAILURE_CHILD", "1");
  // The child needs no display.
  env.insert("QT_QPA_PLATFORM", "offscreen");
  child.setProcessEnvironment(env);
  // Joins error output to the normal output, so readAll() returns both for the failure message.
  child.setProcessChannelMode(QProcess::MergedChannels);
  child.start(QString::fromStdString(bin.string()),
              {"--gtest_filter=Startup.BrokenLibraryFolderShowsTheMessageOnce"});
  ASSERT_TRUE(child.waitForFinished(60000));
  const QByteArray out = child.readAll();
  EXPECT_EQ(child.exitCode(), 0) << out.toStdString();
  // The exit code alone is not enough: a filter that matches no test, say after a rename, can also
  // end with 0.
  EXPECT_TRUE(out.contains("[  PASSED  ] 1 test")) << out.toStdString();
}

}  // namespace
}  // namespace qarv::ui

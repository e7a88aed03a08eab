// The ready screen's line on the sound and subtitles, and its menu: what it offers, and that a
// choice made there is the one the conversion and the size prediction then take.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAction>
#include <QMenu>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <cstdlib>
#include <string>

#include "app/conversion_job.h"
#include "tests/fixtures/media_fixtures.h"
#include "ui/language.h"
#include "ui/main_form.h"

namespace qarv::ui {
namespace {

class TrackChooserTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The user's language is Chinese: Japanese sound brings the Chinese subtitles with it.
    saved_ = std::getenv("LC_ALL") ? std::getenv("LC_ALL") : "";
    ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
    ASSERT_TRUE(QDir(player_.path()).mkpath("Video"));
    form_ = std::make_unique<TfrmQarvVideoEncodeMain>(player_.path().toStdString());
    form_->show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return form_->ScanCount() >= 1 && !form_->Listing(); }, 20000));
  }
  void TearDown() override {
    form_.reset();
    saved_.empty() ? ::unsetenv("LC_ALL") : ::setenv("LC_ALL", saved_.c_str(), 1);
  }

  // A one-second clip made by the ffmpeg program with these inputs and maps after its picture;
  // empty (the test skipped) without the program.
  std::string Make(const std::string& name, const std::string& inputs_and_maps) {
    if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0) return {};
    const std::string path = scratch_.filePath(QString::fromStdString(name)).toStdString();
    const std::string cmd = "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i color=c=gray:s=160x120:r=10:d=1 " +
                            inputs_and_maps + " -c:v mpeg4 -c:a aac '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }

  // Japanese stereo (the first, so flagged default), English mono, Chinese text subtitles.
  std::string Film() {
    const std::string srt = scratch_.filePath("cues.srt").toStdString();
    FILE* f = std::fopen(srt.c_str(), "w");
    std::fputs("1\n00:00:00,200 --> 00:00:00,800\nHELLO\n", f);
    std::fclose(f);
    return Make("film.mkv", "-f lavfi -i sine=r=48000:d=1 -f lavfi -i sine=r=44100:d=1 -i '" + srt +
                                "' -map 0 -map 1 -map 2 -map 3 -ac:a:0 2 -ac:a:1 1 -c:s srt"
                                " -metadata:s:a:0 language=jpn -metadata:s:a:1 language=eng -metadata:s:s:0 language=chi");
  }

  void Drop(const std::string& path) {
    form_->HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(path))});
    ASSERT_EQ(form_->CurrentScreen(), ScreenReady);
  }

  // The menu's entries as "text", a heading as "[text]", a checked one as "text *".
  QStringList Entries() const {
    QStringList entries;
    for (QAction* a : form_->btnTracks->Menu()->actions()) {
      if (a->isSeparator()) continue;
      entries << (!a->isEnabled() ? "[" + a->text() + "]" : a->isChecked() ? a->text() + " *" : a->text());
    }
    return entries;
  }

  void Choose(const QString& entry) {
    for (QAction* a : form_->btnTracks->Menu()->actions())
      if (a->text() == entry) return a->trigger();
    ADD_FAILURE() << "no entry " << entry.toStdString();
  }

  TConversionJob Job() const { return DeriveJob(*form_->Dropped(), player_.path().toStdString() + "/Video/"); }

  std::string saved_;
  QTemporaryDir player_, scratch_;
  std::unique_ptr<TfrmQarvVideoEncodeMain> form_;
};

// A chooser only where there is a choice; a plain line for one track in a known language; nothing
// for one track that says no language (the picture line says all there is).
TEST_F(TrackChooserTest, TheLineIsAChooserOnlyWhereThereIsAChoice) {
  const std::string film = Film();
  if (film.empty()) GTEST_SKIP() << "the ffmpeg program is not installed: it makes the sources";
  const std::string english = Make("english.mp4", "-f lavfi -i sine=r=48000:d=1 -map 0 -map 1 -metadata:s:a:0 language=eng");
  const struct {
    std::string file;
    bool chooser, line;
    const char* text;
  } cases[] = {{film, true, false, "日语 · 中文字幕"},
               {english, false, true, "英语"},
               {fixtures::FixturePath("mp4_h264_aac"), false, false, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Drop(c.file);
    EXPECT_EQ(form_->btnTracks->isVisibleTo(form_.get()), c.chooser);
    EXPECT_EQ(form_->lblTracks->isVisibleTo(form_.get()), c.line);
    QWidget* shown = c.chooser ? static_cast<QWidget*>(form_->btnTracks) : form_->lblTracks;
    if (!c.chooser && !c.line) continue;
    QAccessibleInterface* node = QAccessible::queryAccessibleInterface(shown);
    EXPECT_EQ(node->text(QAccessible::Name), QString::fromUtf8(c.text));
    EXPECT_EQ(node->role(), c.chooser ? QAccessible::ButtonMenu : QAccessible::StaticText);
    // Only the chooser takes the keyboard, and it says it can be changed.
    EXPECT_EQ(shown->focusPolicy() != Qt::NoFocus, c.chooser);
    if (c.chooser) {
      EXPECT_TRUE(node->text(QAccessible::Description).contains(QStringLiteral("更改")));
    }
    // Above the buttons, on the panel.
    EXPECT_LT(shown->geometry().bottom(), form_->btnBeginEncode->y());
    EXPECT_GT(shown->y(), form_->lblPlan->geometry().bottom());
  }
}

// The menu offers each sound track and the subtitles (none, then each), the ones in use checked;
// a choice changes the line, the job the window would start and the size prediction.
TEST_F(TrackChooserTest, AChoiceChangesTheLineTheJobAndThePrediction) {
  const std::string film = Film();
  if (film.empty()) GTEST_SKIP() << "the ffmpeg program is not installed: it makes the sources";
  QSignalSpy estimated(form_.get(), &TfrmQarvVideoEncodeMain::EstimateShown);
  Drop(film);
  EXPECT_EQ(Entries(), QStringList({"[声音]", "1. 日语 · 立体声 *", "2. 英语 · 单声道", "[字幕]", "无字幕", "1. 中文 *"}));
  // A screen reader hears the entries, which of them are in use, and that the headings are none.
  QAccessibleInterface* menu = QAccessible::queryAccessibleInterface(form_->btnTracks->Menu());
  ASSERT_EQ(menu->childCount(), 7);
  const struct {
    int child;
    const char* name;
    bool checked, enabled;
  } read[] = {{0, "声音", false, false}, {1, "1. 日语 · 立体声", true, true}, {2, "2. 英语 · 单声道", false, true},
              {5, "无字幕", false, true}, {6, "1. 中文", true, true}};
  for (const auto& r : read) {
    QAccessibleInterface* entry = menu->child(r.child);
    EXPECT_EQ(entry->text(QAccessible::Name), QString::fromUtf8(r.name));
    EXPECT_EQ(bool(entry->state().checked), r.checked) << r.name;
    EXPECT_EQ(!entry->state().disabled, r.enabled) << r.name;
  }
  TConversionJob job = Job();
  EXPECT_NE(job.Output.ExtOptions.find("map=0:1\r\n"), std::string::npos) << job.Output.ExtOptions;
  EXPECT_NE(job.Output.ExtOptions.find("subtitles="), std::string::npos) << job.Output.ExtOptions;
  ASSERT_TRUE(QTest::qWaitFor([&] { return estimated.count() == 1; }, 60000));

  // By keyboard: Tab reaches the chooser just before Convert; Return opens the menu, the arrows
  // pass over the heading to the second sound track, Return takes it.
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  form_->btnBeginEncode->setFocus();
  QTest::keyClick(form_->btnBeginEncode, Qt::Key_Backtab);
  ASSERT_EQ(form_->focusWidget(), form_->btnTracks);
  bool seen_open = false;
  QTimer::singleShot(0, [&] {
    QMenu* menu = form_->btnTracks->Menu();
    seen_open = QTest::qWaitFor([&] { return menu->isVisible(); }, 5000);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Down);
    QTest::keyClick(menu, Qt::Key_Return);
    if (menu->isVisible()) menu->close();
  });
  QTest::keyClick(form_->btnTracks, Qt::Key_Return);
  EXPECT_TRUE(seen_open);
  // English sound is not the user's language either: the Chinese subtitles stay.
  EXPECT_EQ(form_->btnTracks->Line(), QStringLiteral("英语 · 中文字幕"));
  EXPECT_EQ(form_->btnTracks->accessibleName(), form_->btnTracks->Line());
  EXPECT_EQ(form_->lblPlan->text(), QStringLiteral("4:3 · 左右黑边 · 单声道"));
  job = Job();
  EXPECT_EQ(job.Audio.Stream, 2);
  EXPECT_NE(job.Output.ExtOptions.find("map=0:2\r\n"), std::string::npos) << job.Output.ExtOptions;
  EXPECT_EQ(job.Output.AudioChannels, 1);
  // The prediction starts again for the new sound.
  EXPECT_EQ(form_->lblEstimate->text(), QStringLiteral("正在估算…"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return estimated.count() == 2; }, 60000));

  // By mouse (the menu's entry taken): no subtitles.
  Choose(QStringLiteral("无字幕"));
  EXPECT_EQ(form_->btnTracks->Line(), QStringLiteral("英语"));
  EXPECT_EQ(Entries(), QStringList({"[声音]", "1. 日语 · 立体声", "2. 英语 · 单声道 *", "[字幕]", "无字幕 *", "1. 中文"}));
  job = Job();
  EXPECT_EQ(job.Subtitles.Stream, -1);
  EXPECT_EQ(job.Output.ExtOptions.find("subtitles="), std::string::npos) << job.Output.ExtOptions;
  // Back to the Japanese sound: the subtitles stay off, as chosen.
  Choose(QStringLiteral("1. 日语 · 立体声"));
  EXPECT_EQ(form_->btnTracks->Line(), QStringLiteral("日语"));
  EXPECT_NE(Job().Output.ExtOptions.find("map=0:1\r\n"), std::string::npos);
  // Only the last choice's prediction is told.
  ASSERT_TRUE(QTest::qWaitFor([&] { return estimated.count() == 3; }, 60000));
  QTest::qWait(200);
  EXPECT_EQ(estimated.count(), 3);
}

// On an English desktop the line, the menu and what screen readers hear of them are English.
TEST_F(TrackChooserTest, EnglishDesktopGetsEnglishTrackNames) {
  const std::string film = Film();
  if (film.empty()) GTEST_SKIP() << "the ffmpeg program is not installed: it makes the sources";
  ASSERT_EQ(InstallLanguage(QLocale(QLocale::English, QLocale::UnitedStates)), "en");
  struct TRestore {
    ~TRestore() { InstallLanguage(QLocale(QLocale::Chinese, QLocale::China)); }
  } restore;
  form_ = std::make_unique<TfrmQarvVideoEncodeMain>(player_.path().toStdString());
  form_->show();
  Drop(film);
  EXPECT_EQ(form_->btnTracks->Line(), QStringLiteral("Japanese · Chinese subtitles"));
  EXPECT_EQ(Entries(), QStringList({"[Sound]", "1. Japanese · stereo *", "2. English · mono", "[Subtitles]", "No subtitles",
                                    "1. Chinese *"}));
  EXPECT_EQ(form_->btnTracks->accessibleDescription(), QStringLiteral("Sound and subtitles; press to change them"));
  EXPECT_EQ(QAccessible::queryAccessibleInterface(form_->btnTracks->Menu())->text(QAccessible::Name),
            QStringLiteral("Sound and subtitles"));
}

}  // namespace
}  // namespace qarv::ui

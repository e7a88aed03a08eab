#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QTest>

#include "ui/hint_form.h"

namespace qarv::ui {
namespace {

// A stand-in main window at a known place; the hint lives inside it.
struct HintFixture : ::testing::Test {
  QWidget window;
  TfrmQarvVideoEncodeHintForm* hint;
  HintFixture() {
    window.setGeometry(200, 100, 374, 681);
    hint = new TfrmQarvVideoEncodeHintForm(&window);
    hint->SetParentRect(QRect(window.geometry().topLeft(), QSize(0, 0)));
  }
  // Waits for the alpha and for the fader to stop, since the value alone can be reached while the
  // fade still counts as running. Gives false after five seconds.
  bool WaitAlpha(int alpha) {
    return QTest::qWaitFor([&] { return hint->Alpha() == alpha && !hint->Fader().Fading(); }, 5000);
  }
};

TEST_F(HintFixture, PlacedInsideTheWindowPerType) {
  struct Case {
    int type;
    QPoint pos;
  } cases[] = {{HintSelectOne, {31, 481}}, {HintDrop, {31, 300}}, {HintFormatError, {31, 481}}, {HintDrop, {31, 300}},
               {HintNoVideo, {31, 481}}, {HintDrop, {31, 300}}, {7, {31, 300}}, {HintUnplugged, {31, 150}}};
  for (const Case& c : cases) {
    hint->ProcShowHint(c.type);
    EXPECT_EQ(hint->pos(), c.pos) << c.type;  // an unknown type keeps the top it had
    EXPECT_TRUE(window.rect().contains(hint->geometry())) << c.type;
  }
  // A window shorter than its screens shows a band of them: a hint is moved into it.
  const struct {
    int top, bottom, type, y;
  } bands[] = {{0, 401, HintSelectOne, 314}, {0, 401, HintDrop, 268}, {169, 570, HintUnplugged, 169},
               {169, 570, HintFormatError, 481}};
  for (const auto& b : bands) {
    hint->SetVisibleBand(b.top, b.bottom);
    hint->ProcShowHint(b.type);
    EXPECT_EQ(hint->pos(), QPoint(31, b.y)) << b.type << " in " << b.top << ".." << b.bottom;
  }
  hint->SetVisibleBand(0, 0);
  hint->ProcShowHint(HintDrop);
  window.move(260, 40);  // the main window hands its new place on as it moves
  hint->SetParentRect(QRect(window.geometry().topLeft(), QSize(0, 0)));
  EXPECT_EQ(hint->pos(), QPoint(31, 300));
}

TEST_F(HintFixture, FadesInTo200InFortyStepsAndShowsOnePicture) {
  EXPECT_EQ(hint->Alpha(), 0);
  EXPECT_FALSE(hint->isVisibleTo(&window));  // see-through and click-through while no hint shows
  hint->ProcShowHint(HintFormatError);
  EXPECT_EQ(hint->VisiblePicture(), HintFormatError);
  ASSERT_TRUE(WaitAlpha(TfrmQarvVideoEncodeHintForm::kShownAlpha));
  // 200 over 40 steps is 5 a step, and at 10 ms a step the fade takes about 0.4 s.
  EXPECT_EQ(hint->Fader().Steps(), 40);
  EXPECT_EQ(hint->Fader().IntervalMs(), 10);
  EXPECT_TRUE(hint->isVisibleTo(&window));
}

TEST_F(HintFixture, SecondHintSwitchesPictureWithoutNewFadeOrLongerTime) {
  hint->ProcShowHint(HintDrop);
  ASSERT_TRUE(WaitAlpha(200));
  // Read before the second hint: a restarted timer would jump back towards 3000 and fail the
  // comparison below.
  const int left_before = hint->Timer1().remainingTime();
  hint->ProcShowHint(HintSelectOne);
  EXPECT_FALSE(hint->Fader().Fading());
  EXPECT_EQ(hint->VisiblePicture(), HintSelectOne);
  EXPECT_LE(hint->Timer1().remainingTime(), left_before);
  EXPECT_EQ(hint->Timer1().interval(), 3000);
}

TEST_F(HintFixture, TimerRunsFromCreationAndFadesOut) {
  EXPECT_TRUE(hint->Timer1().isActive());
  EXPECT_EQ(hint->Timer1().interval(), 3000);
  hint->ProcShowHint(HintDrop);
  ASSERT_TRUE(WaitAlpha(200));
  QSignalSpy finished(&hint->Fader(), &TFader::Finished);
  QMetaObject::invokeMethod(&hint->Timer1(), "timeout", Qt::DirectConnection);  // the tick, without waiting three seconds
  EXPECT_FALSE(hint->Timer1().isActive());
  ASSERT_TRUE(WaitAlpha(0));
  EXPECT_EQ(hint->Fader().Steps(), 40);
  EXPECT_FALSE(hint->isVisibleTo(&window));
}

TEST_F(HintFixture, ClickFadesOutAtOnceAndTheNextHintGetsItsFullTime) {
  window.show();
  hint->ProcShowHint(HintDrop);
  ASSERT_TRUE(WaitAlpha(200));
  QTest::mouseClick(hint, Qt::LeftButton, {}, QPoint(100, 40));
  EXPECT_TRUE(hint->Fader().Fading());
  ASSERT_TRUE(WaitAlpha(0));
  hint->ProcShowHint(HintFormatError);  // a later hint starts a fresh display time
  EXPECT_TRUE(hint->Timer1().isActive());
  EXPECT_GT(hint->Timer1().remainingTime(), 2000);
}

// Each hint's words reach a screen reader as its name: the picture alone is an unnamed filler.
TEST_F(HintFixture, EachHintIsNamedByItsWords) {
  window.show();
  const struct {
    int type;
    const char* words;
  } cases[] = {{HintDrop, "把视频拖到这里"},           {HintSelectOne, "一次只能转换一个文件"},
               {HintFormatError, "不支持这种文件格式"},  {HintNoVideo, "这个文件没有视频画面"},
               {HintUnplugged, "播放器已拔出，转换已停止"}, {HintCannotOpen, "没有可以播放这个视频的程序"}};
  for (const auto& c : cases) {
    hint->ProcShowHint(c.type);
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(hint);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->text(QAccessible::Name), QString::fromUtf8(c.words)) << c.type;
  }
}

}  // namespace
}  // namespace qarv::ui

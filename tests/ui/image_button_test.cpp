/*
 * Feeds mouse events to the picture button and checks its state, the picture it shows and its
 * clicks. A table of step sequences runs through Do on a button with three coloured pictures;
 * further tests cover missing pictures, the bare state setter and the buttons made from the skin.
 * Pictures are mostly told apart by cache key, which copies of one QPixmap share, so the tests see
 * which picture was chosen without comparing pixels.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QSignalSpy>
#include <QTest>

#include "ui/image_button.h"

namespace qarv::ui {
namespace {

// Each call makes a separate pixmap with a cache key of its own. The 20x10 size matches the button
// in the table test, so (5, 5) is inside it.
QPixmap Solid(Qt::GlobalColor c) {
  QPixmap p(20, 10);
  p.fill(c);
  return p;
}

struct Pictures {
  QPixmap normal = Solid(Qt::green), move = Solid(Qt::yellow), down = Solid(Qt::red);
};

// The event is sent straight to the widget, so the test depends neither on the real pointer nor on
// a shown window.
void Enter(QWidget* w) {
  QEnterEvent e(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(w, &e);
}

void Leave(QWidget* w) {
  QEvent e(QEvent::Leave);
  QApplication::sendEvent(w, &e);
}

enum Step { kEnter, kLeave, kLeftDown, kRightDown, kUpInside, kUpOutside, kDragOut, kDragIn };

void Do(TQarvImageButtonEx& b, Step s) {
  // The table's button is 20x10, so (50, 50) lies outside it on both axes.
  const QPoint inside(5, 5), outside(50, 50);
  switch (s) {
    case kEnter: Enter(&b); break;
    case kLeave: Leave(&b); break;
    case kLeftDown: QTest::mousePress(&b, Qt::LeftButton, {}, inside); break;
    case kRightDown: QTest::mousePress(&b, Qt::RightButton, {}, inside); break;
    case kUpInside: QTest::mouseRelease(&b, Qt::LeftButton, {}, inside); break;
    case kUpOutside: QTest::mouseRelease(&b, Qt::LeftButton, {}, outside); break;
    // Built by hand so that the move carries the left button as held; the changed button is
    // NoButton, as Qt has it for moves.
    case kDragOut: {
      QMouseEvent e(QEvent::MouseMove, QPointF(outside), b.mapToGlobal(QPointF(outside)), Qt::NoButton,
                    Qt::LeftButton, {});
      QApplication::sendEvent(&b, &e);
      break;
    }
    case kDragIn: {
      QMouseEvent e(QEvent::MouseMove, QPointF(inside), b.mapToGlobal(QPointF(inside)), Qt::NoButton, Qt::LeftButton,
                    {});
      QApplication::sendEvent(&b, &e);
      break;
    }
  }
}

struct StateCase {
  const char* name;
  bool auto_type;
  std::vector<Step> steps;
  TQarvImageButtonExType state;
  char picture;  // 'n', 'm', 'd'
  int clicks;
};

// GoogleTest finds this overload by its name and signature and prints the case's name in failures
// instead of the struct's raw bytes.
void PrintTo(const StateCase& c, std::ostream* os) { *os << c.name; }

class ImageButtonStates : public ::testing::TestWithParam<StateCase> {};

// Plays the steps on a fresh button, then checks the end result only; states passed on the way are
// covered by shorter rows of the table.
TEST_P(ImageButtonStates, FollowTheMouse) {
  const StateCase& c = GetParam();
  Pictures pics;
  TQarvImageButtonEx b;
  b.resize(20, 10);
  b.SetPictureNormal(pics.normal);
  b.SetPictureMove(pics.move);
  b.SetPictureDown(pics.down);
  b.SetAutoType(c.auto_type);
  // Connected before the first step so that no click goes uncounted.
  QSignalSpy clicked(&b, &TQarvImageButtonEx::clicked);
  for (Step s : c.steps) Do(b, s);
  EXPECT_EQ(b.ImageButtonExType(), c.state);
  const QPixmap& expected = c.picture == 'n' ? pics.normal : c.picture == 'm' ? pics.move : pics.down;
  EXPECT_EQ(b.Picture().cacheKey(), expected.cacheKey());
  EXPECT_EQ(clicked.count(), c.clicks);
}

// Rows grow step by step: Enter gives the hover picture, Press the pressed one, Click ends on
// hover with one click. Dragging out shows the rest picture, and dragging back in shows hover, not
// pressed, though the button is still held. With auto type off the state and picture stay normal,
// yet a press and release inside still counts one click.
INSTANTIATE_TEST_SUITE_P(
    Table, ImageButtonStates,
    ::testing::Values(
        StateCase{"Created", true, {}, qarvimgNormal, 'n', 0},
        StateCase{"Enter", true, {kEnter}, qarvimgMove, 'm', 0},
        StateCase{"EnterLeave", true, {kEnter, kLeave}, qarvimgNormal, 'n', 0},
        StateCase{"Press", true, {kEnter, kLeftDown}, qarvimgDown, 'd', 0},
        StateCase{"RightPressShowsDown", true, {kEnter, kRightDown}, qarvimgDown, 'd', 0},
        StateCase{"Click", true, {kEnter, kLeftDown, kUpInside}, qarvimgMove, 'm', 1},
        StateCase{"DragOutShowsRest", true, {kEnter, kLeftDown, kDragOut}, qarvimgNormal, 'n', 0},
        StateCase{"DragBackInShowsHover", true, {kEnter, kLeftDown, kDragOut, kDragIn}, qarvimgMove, 'm', 0},
        StateCase{"ReleaseOutsideNoClick", true, {kEnter, kLeftDown, kDragOut, kUpOutside}, qarvimgNormal, 'n', 0},
        StateCase{"ManualEnter", false, {kEnter}, qarvimgNormal, 'n', 0},
        StateCase{"ManualPressStillClicks", false, {kEnter, kLeftDown, kUpInside}, qarvimgNormal, 'n', 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The state moves on even when it has no picture of its own, and the picture shown last stays.
// Here hover is left unset, so entering keeps the normal picture and releasing keeps the pressed
// one.
TEST(ImageButton, EmptyPictureLeavesTheDisplay) {
  Pictures pics;
  TQarvImageButtonEx b;
  b.SetPictureNormal(pics.normal);
  b.SetPictureDown(pics.down);
  Enter(&b);  // no hover picture: the rest picture stays
  EXPECT_EQ(b.ImageButtonExType(), qarvimgMove);
  EXPECT_EQ(b.Picture().cacheKey(), pics.normal.cacheKey());
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(b.Picture().cacheKey(), pics.down.cacheKey());
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(1, 1));
  EXPECT_EQ(b.Picture().cacheKey(), pics.down.cacheKey());  // hover is empty: pressed picture stays
}

TEST(ImageButton, StateSetterAloneChangesNothingUntilNextSetter) {
  Pictures pics;
  TQarvImageButtonEx b;
  b.SetPictureNormal(pics.normal);
  b.SetPictureMove(pics.move);
  // Stores the state without redrawing, so the picture is still the normal one until
  // SetPictureDown below.
  b.SetImageButtonExType(qarvimgMove);
  EXPECT_EQ(b.Picture().cacheKey(), pics.normal.cacheKey());
  b.SetPictureDown(pics.down);  // any picture setter refreshes for the stored state
  EXPECT_EQ(b.Picture().cacheKey(), pics.move.cacheKey());
}

TEST(ImageButton, SkinButtonsHaveThreeDistinctPictures) {
  for (const char* name : {"close", "begin_encode", "resize_begin", "process_cancel", "complete_preview",
                           "complete_again"}) {
    // The name alone must bring all three pictures, the size and the hand cursor.
    TQarvImageButtonEx b(name, nullptr);
    ASSERT_FALSE(b.PictureNormal().isNull()) << name;
    ASSERT_FALSE(b.PictureMove().isNull()) << name;
    ASSERT_FALSE(b.PictureDown().isNull()) << name;
    EXPECT_NE(b.PictureNormal().toImage(), b.PictureMove().toImage()) << name;
    EXPECT_NE(b.PictureNormal().toImage(), b.PictureDown().toImage()) << name;
    EXPECT_EQ(b.size(), b.PictureNormal().deviceIndependentSize().toSize()) << name;
    EXPECT_EQ(b.cursor().shape(), Qt::PointingHandCursor) << name;
  }
}

}  // namespace
}  // namespace qarv::ui

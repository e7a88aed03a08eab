#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QTest>
#include <QToolTip>

#include "ui/skin.h"

namespace qarv::ui {
namespace {

// The skin's style for one test, and the application's own again afterwards.
class SkinStyle : public ::testing::Test {
protected:
  void SetUp() override {
    sheet_ = qApp->styleSheet();
    style_ = qApp->style()->name();
    InstallSkinStyle(*qApp);
  }
  void TearDown() override {
    QToolTip::hideText();
    qApp->setStyleSheet(sheet_);
    qApp->setStyle(QStyleFactory::create(style_));
  }

private:
  QString sheet_, style_;
};

QWidget* ShownToolTip() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->inherits("QTipLabel") && w->isVisible()) return w;
  return nullptr;
}

// Where the platform composites (the off-screen one does), a tooltip's window is see-through:
// outside its rounded border nothing of it shows, inside it is the panel's colour.
TEST_F(SkinStyle, ToolTipCornersAreSeeThrough) {
  QToolTip::showText(QPoint(100, 100), QStringLiteral("关闭程序"));
  ASSERT_TRUE(QTest::qWaitFor([] { return ShownToolTip() != nullptr; }, 2000));
  QWidget* tip = ShownToolTip();
  EXPECT_TRUE(tip->testAttribute(Qt::WA_TranslucentBackground));
  const QImage image = tip->grab().toImage().convertToFormat(QImage::Format_ARGB32);
  const int w = image.width(), h = image.height();
  ASSERT_GT(w, 20);
  ASSERT_GT(h, 12);
  for (const QPoint corner : {QPoint(0, 0), QPoint(w - 1, 0), QPoint(0, h - 1), QPoint(w - 1, h - 1)})
    EXPECT_EQ(qAlpha(image.pixel(corner)), 0) << corner.x() << "," << corner.y();
  // Inside the border, away from the text: the panel, opaque.
  EXPECT_EQ(image.pixel(3, h / 2), qRgb(0x22, 0x30, 0x40));
  // The border's middle at the top edge: the accent, opaque.
  EXPECT_EQ(qAlpha(image.pixel(w / 2, 0)), 255);
}

// Where it does not, the window is cut to the rounded outline: its corners are outside the mask,
// its edges' middles and its inside are in.
TEST_F(SkinStyle, ToolTipMaskFollowsTheRoundedBorder) {
  QLabel tip(nullptr, Qt::ToolTip);
  tip.resize(120, 30);
  QStyleOption option;
  option.initFrom(&tip);
  QStyleHintReturnMask mask;
  ASSERT_TRUE(tip.style()->styleHint(QStyle::SH_ToolTip_Mask, &option, &tip, &mask));
  const struct {
    QPoint point;
    bool inside;
  } cases[] = {
      {{0, 0}, false},   {{119, 0}, false}, {{0, 29}, false}, {{119, 29}, false}, {{1, 1}, false},
      {{60, 0}, true},   {{60, 29}, true},  {{0, 15}, true},  {{119, 15}, true},  {{6, 6}, true},
      {{113, 23}, true}, {{60, 15}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mask.region.contains(c.point), c.inside) << c.point.x() << "," << c.point.y();
}

}  // namespace
}  // namespace qarv::ui

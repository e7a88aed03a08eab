#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOption>
#include <QSvgRenderer>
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

// The skin's pictures in English for one test, and in Chinese again afterwards.
class SkinInEnglish : public ::testing::Test {
protected:
  void SetUp() override { SetSkinLanguage(QStringLiteral("en")); }
  void TearDown() override { SetSkinLanguage({}); }
};

// The pictures in a resource folder, by name without ".svg".
QStringList PicturesIn(const QString& folder) {
  QStringList names = QDir(folder).entryList({QStringLiteral("*.svg")}, QDir::Files, QDir::Name);
  for (QString& name : names) name.chop(4);
  return names;
}

QImage Rendered(const QString& name, const QString& language, bool black_transparent = false) {
  SetSkinLanguage(language);
  return (black_transparent ? SkinPictureBlackTransparent(name, 2.0) : SkinPicture(name, 2.0)).toImage();
}

TEST_F(SkinInEnglish, LanguageIsKept) {
  EXPECT_EQ(SkinLanguage(), QStringLiteral("en"));
  SetSkinLanguage({});
  EXPECT_TRUE(SkinLanguage().isEmpty());
}

// The script writes a twin only where the words change the drawing: so every twin, taken when
// English is set, renders otherwise than its Chinese picture, at the Chinese picture's size.
TEST_F(SkinInEnglish, EveryTwinIsTakenAndHasItsPicturesSize) {
  const QStringList twins = PicturesIn(QStringLiteral(":/skin/en"));
  ASSERT_FALSE(twins.isEmpty());
  for (const QString& name : twins) {
    SCOPED_TRACE(name.toStdString());
    const QSvgRenderer twin(QStringLiteral(":/skin/en/%1.svg").arg(name));
    const QSvgRenderer chinese(QStringLiteral(":/skin/%1.svg").arg(name));
    ASSERT_TRUE(twin.isValid());
    ASSERT_TRUE(chinese.isValid()) << "a twin without its Chinese picture";
    EXPECT_EQ(twin.defaultSize(), chinese.defaultSize());

    const QImage english = Rendered(name, QStringLiteral("en"));
    EXPECT_EQ(english.deviceIndependentSize().toSize(), twin.defaultSize());
    EXPECT_NE(english, Rendered(name, {}));
    // Hints are shown with black made see-through, from the same twin.
    if (name.startsWith(QStringLiteral("hint_"))) {
      EXPECT_NE(Rendered(name, QStringLiteral("en"), true), Rendered(name, {}, true));
    }
  }
}

// Pictures without a twin are the Chinese ones in English too.
TEST_F(SkinInEnglish, PicturesWithoutTwinsStayChinese) {
  const QStringList twins = PicturesIn(QStringLiteral(":/skin/en"));
  int shared = 0;
  for (const QString& name : PicturesIn(QStringLiteral(":/skin"))) {
    if (twins.contains(name)) continue;
    SCOPED_TRACE(name.toStdString());
    const QImage english = Rendered(name, QStringLiteral("en"));
    ASSERT_FALSE(english.isNull());
    EXPECT_EQ(english, Rendered(name, {}));
    ++shared;
  }
  EXPECT_GT(shared, 0);
}

// Which pictures carry words: those have twins, drawings and the product's name do not.
TEST_F(SkinInEnglish, PicturesWithWordsHaveTwins) {
  const QStringList twins = PicturesIn(QStringLiteral(":/skin/en"));
  const struct {
    const char* name;
    bool twin;
  } cases[] = {
      {"main", true},                  // the header's "视频转换"
      {"close_hover", true},           {"begin_encode_normal", true}, {"resize_begin_down", true},
      {"process_cancel_normal", true}, {"complete_preview_hover", true}, {"complete_again_normal", true},
      {"complete_eject_down", true},   {"complete_back_normal", true}, {"complete_back_hover", true},
      {"complete_back_down", true},    {"pls_input_usb", true},        {"title", true},
      {"proc_top", true},              {"video_encode_begin", true},   {"wyzbhlnn", true},
      {"process_title1", true},        {"process_title2", true},       {"video_encode_end", true},
      {"video_encode_fail", true},     {"complete_title1", true},      {"fail_player_full", true},
      {"fail_output_refused", true},   {"fail_conversion", true},      {"fail_not_saved", true},
      {"complete_close", true},        {"hint_drop", true},            {"hint_select_one", true},
      {"hint_format_error", true},     {"hint_no_video", true},        {"hint_unplugged", true},
      {"hint_cannot_open", true},
      {"background", false},           {"preview_main", false},        {"process", false},
      {"video_list_dir", false},       {"app_icon", false},            {"logo", false},  // "Orvan Q3" only
      {"logo_ico", false},  // "Q3" only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(twins.contains(QLatin1String(c.name)), c.twin) << c.name;
    EXPECT_TRUE(QFile::exists(QStringLiteral(":/skin/%1.svg").arg(QLatin1String(c.name)))) << c.name;
  }
}

// A language without pictures of its own gets the Chinese ones.
TEST_F(SkinInEnglish, LanguageWithoutTwinsFallsBackToChinese) {
  for (const char* name : {"begin_encode_normal", "hint_drop", "background"}) {
    const QImage french = Rendered(QLatin1String(name), QStringLiteral("fr"));
    ASSERT_FALSE(french.isNull()) << name;
    EXPECT_EQ(french, Rendered(QLatin1String(name), {})) << name;
  }
}

}  // namespace
}  // namespace qarv::ui

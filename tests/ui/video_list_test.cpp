#include <gtest/gtest.h>

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QStyleOptionViewItem>

#include "ui/video_list.h"

namespace qarv::ui {
namespace {

constexpr int kWidth = 311;  // the list's width on the window
constexpr int kInset = 12;   // the header title's and the separators' inset
constexpr int kThumbRight = kInset + 60;
constexpr int kThumbBottom = 3 + 60;  // centred in the 66 px row

struct TRowShot {
  QImage image;
  QRgb ground;
};

TRowShot PaintRow(const QString& name, bool highlighted) {
  TVideoListModel model;
  auto rec = std::make_unique<TQarvVEVideoInfoRec>();
  rec->VideoName = name.toStdString();
  rec->VideoOther = "00:00:02  1280x720  mkv";
  model.Append(std::move(rec));
  if (highlighted) model.SetHighlighted(0);
  TVideoListDelegate delegate;
  QStyleOptionViewItem option;
  QFont font("Tahoma");
  font.setPixelSize(11);
  option.font = font;
  option.rect = QRect(0, 0, kWidth, TVideoListDelegate::kRowHeight);
  QImage image(option.rect.size(), QImage::Format_RGB32);
  image.fill(Qt::magenta);
  QPainter p(&image);
  delegate.paint(&p, option, model.index(0));
  p.end();
  return {image, image.pixel(kWidth - 2, 1)};
}

// A row's thumbnail stands at the list's inset, and its texts keep 8 px from it and the inset
// from the right edge; the details line sits under the name, inside the row.
TEST(ListRow, TextsKeepTheirGaps) {
  const struct {
    const char* name;
    bool highlighted;
  } rows[] = {
      {"CLIP0042.AVI", false},
      {"海边日落.mp4", false},
      {"Birthday party 2026 - the whole evening with grandma and everyone who came.mkv", false},
      {"Wide WWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWWW.mp4", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const TRowShot shot = PaintRow(QString::fromUtf8(row.name), row.highlighted);
    const QImage& img = shot.image;
    const int mid = img.height() / 2;
    EXPECT_EQ(img.pixel(kInset, mid), qRgb(0x1b, 0x27, 0x33));
    EXPECT_EQ(img.pixel(kThumbRight - 1, mid), qRgb(0x1b, 0x27, 0x33));
    EXPECT_EQ(img.pixel(kInset - 1, mid), shot.ground);
    EXPECT_EQ(img.pixel(kThumbRight, mid), shot.ground);

    // Ink right of the thumbnail, above the separator line.
    int left = kWidth, right = -1, top = img.height(), bottom = -1;
    std::vector<bool> inked_rows(static_cast<size_t>(img.height()), false);
    for (int y = 0; y < img.height() - 1; ++y)
      for (int x = kThumbRight; x < kWidth; ++x)
        if (img.pixel(x, y) != shot.ground) {
          left = std::min(left, x);
          right = std::max(right, x);
          top = std::min(top, y);
          bottom = std::max(bottom, y);
          inked_rows[static_cast<size_t>(y)] = true;
        }
    ASSERT_GE(right, 0) << "no text drawn";
    EXPECT_GE(left - kThumbRight, 8);
    EXPECT_LE(left - kThumbRight, 10);
    EXPECT_LT(right, kWidth - kInset);
    EXPECT_GE(top, 1);
    EXPECT_LT(bottom, kThumbBottom);
    // The name and the details line are apart: a blank row between two inked runs.
    int runs = 0;
    for (int y = top; y <= bottom; ++y)
      if (inked_rows[static_cast<size_t>(y)] && (y == top || !inked_rows[static_cast<size_t>(y - 1)])) ++runs;
    EXPECT_GE(runs, 2);
  }
}

// The window asks for thumbnails at the size they are painted: the row's square in device pixels,
// rounded up for fractional ratios.
TEST(ListRow, ThumbnailBoxIsThePaintedSquareInDevicePixels) {
  const struct {
    qreal ratio;
    int side;
  } cases[] = {{1, 60}, {1.1, 66}, {1.25, 75}, {1.5, 90}, {1.75, 105}, {2, 120}, {3, 180}};
  for (const auto& c : cases) {
    const TThumbnailBox box = TVideoListDelegate::ThumbnailBox(c.ratio);
    EXPECT_EQ(box.Width, c.side) << c.ratio;
    EXPECT_EQ(box.Height, c.side) << c.ratio;
  }
}

// A thumbnail made to fit that box is painted pixel for pixel on a screen of that ratio: every one
// of its pixels (a checkerboard of pure red and pure blue) reaches the screen unblended.
TEST(ListRow, ThumbnailOfTheBoxSizeIsPaintedPixelForPixel) {
  const struct {
    qreal ratio;
    int width, height;  // a 4:3 and a 16:9 picture fitted into ThumbnailBox(ratio)
  } cases[] = {{1, 60, 45}, {2, 120, 90}, {2, 120, 68}, {3, 180, 101}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.ratio << ": " << c.width << "x" << c.height);
    ASSERT_EQ(TVideoListDelegate::ThumbnailBox(c.ratio).Width, c.width);
    TVideoListModel model;
    auto rec = std::make_unique<TQarvVEVideoInfoRec>();
    rec->VideoName = "clip.mp4";
    rec->VideoOther = "00:00:02  1920x1080  mp4";
    rec->VideoImage.SetSize(c.width, c.height, TPixelFormat::pf24bit);
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        uint8_t* px = rec->VideoImage.ScanLine(y) + 3 * x;
        const bool red = (x + y) % 2 == 0;
        px[0] = red ? 0 : 255;  // blue first
        px[1] = 0;
        px[2] = red ? 255 : 0;
      }
    model.Append(std::move(rec));
    TVideoListDelegate delegate;
    QStyleOptionViewItem option;
    option.rect = QRect(0, 0, kWidth, TVideoListDelegate::kRowHeight);
    QImage image(QSize(kWidth, TVideoListDelegate::kRowHeight) * c.ratio, QImage::Format_RGB32);
    image.setDevicePixelRatio(c.ratio);
    image.fill(Qt::white);
    QPainter p(&image);
    delegate.paint(&p, option, model.index(0));
    p.end();
    int pure = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (image.pixel(x, y) == qRgb(255, 0, 0) || image.pixel(x, y) == qRgb(0, 0, 255)) ++pure;
    EXPECT_EQ(pure, c.width * c.height);
  }
}

}  // namespace
}  // namespace qarv::ui

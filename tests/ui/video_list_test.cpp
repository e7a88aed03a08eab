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

}  // namespace
}  // namespace qarv::ui

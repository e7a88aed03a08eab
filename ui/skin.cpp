#include "ui/skin.h"

#include <QFont>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <cmath>

namespace qarv::ui {

namespace {

QImage Render(const QString& name, qreal dpr) {
  QSvgRenderer svg(QStringLiteral(":/skin/%1.svg").arg(name));
  if (!svg.isValid()) return {};
  const QSize size = svg.defaultSize();
  QImage image(QSize(std::lround(size.width() * dpr), std::lround(size.height() * dpr)),
               QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing | QPainter::SmoothPixmapTransform);
  svg.render(&painter);
  painter.end();
  image.setDevicePixelRatio(dpr);
  return image;
}

}  // namespace

QPixmap SkinPicture(const QString& name, qreal dpr) { return QPixmap::fromImage(Render(name, dpr)); }

QPixmap SkinPictureBlackTransparent(const QString& name, qreal dpr) {
  QImage image = Render(name, dpr);
  if (image.isNull()) return {};
  image = image.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x)
      if ((row[x] & 0x00ffffff) == 0) row[x] = 0;
  }
  return QPixmap::fromImage(image);
}

void InstallFontSubstitutions() {
  const QStringList cjk{"Noto Sans CJK SC", "WenQuanYi Zen Hei", "Noto Sans", "DejaVu Sans"};
  QFont::insertSubstitutions("Tahoma", cjk);
}

}  // namespace qarv::ui

#include "ui/skin.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QStyleOption>
#include <QSvgRenderer>
#include <cmath>

#include "ui/window_shape.h"

namespace qarv::ui {

namespace {

QString& Language() {
  static QString language;
  return language;
}

QString PicturePath(const QString& name) {
  if (!Language().isEmpty()) {
    const QString twin = QStringLiteral(":/skin/%1/%2.svg").arg(Language(), name);
    if (QFile::exists(twin)) return twin;
  }
  return QStringLiteral(":/skin/%1.svg").arg(name);
}

QImage Render(const QString& name, qreal dpr) {
  QSvgRenderer svg(PicturePath(name));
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

constexpr int kToolTipRadius = 6;
constexpr int kMenuRadius = 8;

class TSkinStyle : public QProxyStyle {
public:
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* ret) const override {
    // The close button's hint comes up at once, as a balloon.
    if (hint == SH_ToolTip_WakeUpDelay) return 1;
    // A tooltip or a menu (the ready screen's track chooser has one) that cannot be see-through
    // is cut to its rounded outline, so that no square corners stand outside its border.
    const int radius = hint == SH_ToolTip_Mask ? kToolTipRadius : hint == SH_Menu_Mask ? kMenuRadius : 0;
    if (radius && option && widget && !widget->testAttribute(Qt::WA_TranslucentBackground)) {
      if (auto* mask = qstyleoption_cast<QStyleHintReturnMask*>(ret)) {
        QPainterPath path;
        path.addRoundedRect(QRectF(option->rect), radius, radius);
        mask->region = QRegion(path.toFillPolygon().toPolygon());
        return 1;
      }
    }
    return QProxyStyle::styleHint(hint, option, widget, ret);
  }

  void polish(QWidget* widget) override {
    QProxyStyle::polish(widget);
    // Qt's tooltip and a menu are windows of their own, polished before their first show: made
    // see-through here, the style sheet's rounded panel is all that shows of them.
    if ((widget->inherits("QTipLabel") || widget->inherits("QMenu")) && PlatformComposites())
      widget->setAttribute(Qt::WA_TranslucentBackground);
  }
};

}  // namespace

void SetSkinLanguage(const QString& language) { Language() = language; }

QString SkinLanguage() { return Language(); }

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
  // The skin's pictures name only Noto Sans CJK SC (the SVG renderer takes no list of families).
  QFont::insertSubstitutions("Noto Sans CJK SC", cjk.mid(1));
}

void InstallSkinStyle(QApplication& app) {
  app.setStyle(new TSkinStyle);
  app.setStyleSheet(QStringLiteral("QToolTip { color: #ffffff; background: #223040; border: 1px solid #1fb6c9;"
                                   " border-radius: %1px; padding: 0 4px; font: 13px \"Noto Sans CJK SC\"; }")
                        .arg(kToolTipRadius));
}

}  // namespace qarv::ui

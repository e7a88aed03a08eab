// The window's pictures: SVG files compiled into the program's resources, rendered at the
// screen's device-pixel ratio so that they stay sharp on HiDPI screens.
#pragma once

#include <QPixmap>
#include <QString>

class QApplication;

namespace qarv::ui {

// The language of the pictures' words: "en", or empty for Chinese, the skin's own. A picture
// is taken from :/skin/<language>/ when it has a twin there, else from :/skin/ (pictures
// without words have no twins). Set it before the window is built: pictures already made keep
// their words.
void SetSkinLanguage(const QString& language);
QString SkinLanguage();

// The skin picture `name` (the file name under :/skin without ".svg") at its own size, in the
// skin's language, rendered for `dpr` device pixels per logical pixel. A null pixmap when there
// is no such picture.
QPixmap SkinPicture(const QString& name, qreal dpr);

// The same picture with its black pixels made see-through (the hint pictures are drawn on black).
QPixmap SkinPictureBlackTransparent(const QString& name, qreal dpr);

// Names the fonts the skin and the labels ask for ("Tahoma" and the skin's CJK font) after fonts
// this system has.
void InstallFontSubstitutions();

// The application's style: tooltips come up at once, as small rounded dark panels with the accent
// edge, their corners (and a menu's) see-through where the platform composites and cut away where
// it does not.
void InstallSkinStyle(QApplication& app);

}  // namespace qarv::ui

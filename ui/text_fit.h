// Fitting a file's name into the lines a screen has for it: the start and the extension say
// which file it is, so a name too long loses its middle.
#pragma once

#include <QFontMetrics>
#include <QString>

namespace qarv::ui {

// `text` on at most two lines of `width` pixels: whole when it fits on one; else broken where the
// first line is full (names often have no spaces); and when the rest does not fit the second line
// either, that line is "…" and as much of the end as fits, so the extension stays.
QString FitNameInTwoLines(const QString& text, const QFontMetrics& metrics, int width);

}  // namespace qarv::ui

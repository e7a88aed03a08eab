// The window's language: Chinese (the source texts) unless the desktop's language is English,
// for which the translated texts and the English skin pictures are used.
#pragma once

#include <QLocale>
#include <QString>

namespace qarv::ui {

// The language the window uses for `locale`: "en" for English, "" for the Chinese source.
QString WindowLanguage(const QLocale& locale);

// Installs the translation and the skin pictures of `locale`'s language on the running
// application (before the first window is made). Returns the language installed.
QString InstallLanguage(const QLocale& locale = QLocale());

}  // namespace qarv::ui

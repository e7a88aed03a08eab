#include "ui/language.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QTranslator>

#include "ui/skin.h"

namespace qarv::ui {

QString WindowLanguage(const QLocale& locale) {
  // Only the language counts: en_US and en_GB both give "en", while de_DE gives the empty string.
  return locale.language() == QLocale::English ? QStringLiteral("en") : QString();
}

QString InstallLanguage(const QLocale& locale) {
  static QTranslator* translator = nullptr;  // one per program, owned by the application
  static QTranslator* qt_translator = nullptr;  // Qt's own dialogs and buttons
  const QString language = WindowLanguage(locale);
  for (QTranslator** t : {&translator, &qt_translator}) {
    if (!*t) continue;
    QCoreApplication::removeTranslator(*t);
    delete *t;
    *t = nullptr;
  }
  if (!language.isEmpty()) {
    translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral(":/i18n/qarv-video-encode_%1.qm").arg(language)))
      QCoreApplication::installTranslator(translator);
  }
  // Qt speaks English unless told otherwise: a Chinese window gets Qt's Chinese (a file dialog in
  // the middle of it in English would be out of place), from the system's Qt translations.
  const QLocale qt_locale = language.isEmpty() && locale.language() != QLocale::Chinese
                                ? QLocale(QLocale::Chinese, QLocale::China)
                                : locale;
  if (qt_locale.language() != QLocale::English) {
    qt_translator = new QTranslator(QCoreApplication::instance());
    if (qt_translator->load(qt_locale, QStringLiteral("qtbase"), QStringLiteral("_"),
                            QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      QCoreApplication::installTranslator(qt_translator);
  }
  SetSkinLanguage(language);
  return language;
}

}  // namespace qarv::ui

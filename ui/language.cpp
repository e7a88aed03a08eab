/*
 * Turns a locale into a language code and applies that code to both the translated texts and the
 * skin pictures, so the two change together.
 */
#include "ui/language.h"

#include <QCoreApplication>
#include <QTranslator>

#include "ui/skin.h"

namespace qarv::ui {

QString WindowLanguage(const QLocale& locale) {
  // Only the language counts: en_US and en_GB both give "en", while de_DE gives the empty string.
  return locale.language() == QLocale::English ? QStringLiteral("en") : QString();
}

QString InstallLanguage(const QLocale& locale) {
  static QTranslator* translator = nullptr;  // one per program, owned by the application
  const QString language = WindowLanguage(locale);
  // A repeat call drops the earlier translator first, so a switch back to Chinese leaves no
  // English texts installed.
  if (translator) {
    QCoreApplication::removeTranslator(translator);
    delete translator;
    translator = nullptr;
  }
  if (!language.isEmpty()) {
    translator = new QTranslator(QCoreApplication::instance());
    if (translator->load(QStringLiteral(":/i18n/qarv-video-encode_%1.qm").arg(language)))
      QCoreApplication::installTranslator(translator);
  }
  SetSkinLanguage(language);
  return language;
}

}  // namespace qarv::ui

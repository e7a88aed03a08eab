// qarv-video-encode: the player's video converter as a window.
#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <QUrl>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "ui/language.h"
#include "ui/main_form.h"
#include "ui/secondary_forms.h"
#include "ui/skin.h"
#include "ui/window_log.h"

namespace {

void PrintUsage(FILE* out) {
  std::fputs("usage: qarv-video-encode [--device DIR] [FILE]\n"
             "  --device DIR   take DIR as the player's root instead of looking for the player\n"
             "  FILE           a video to convert: ready to start once the player is there\n",
             out);
}

}  // namespace

int main(int argc, char** argv) {
  // Help and misspelt long options are answered before Qt starts, so that they work without a
  // display. Qt's own options (single dash: -platform, -style, ...) are Qt's to take.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;  // the rest are files, whatever their names
    if (arg == "--help" || arg == "-h") {
      PrintUsage(stdout);
      return 0;
    }
    if (arg == "--device") {
      ++i;
      continue;
    }
    if (arg.rfind("--", 0) == 0) {
      std::fprintf(stderr, "qarv-video-encode: unknown option %s\n", arg.c_str());
      PrintUsage(stderr);
      return 2;
    }
  }
  QApplication app(argc, argv);
  // Numbers in option texts are read in the C locale whatever the user's locale.
  std::setlocale(LC_NUMERIC, "C");
  std::optional<std::string> device, file;
  const QStringList args = app.arguments().mid(1);
  bool options_end = false;
  for (int i = 0; i < args.size(); ++i) {
    if (!options_end && args[i] == "--device" && i + 1 < args.size()) {
      device = args[++i].toStdString();
    } else if (!options_end && (args[i] == "--help" || args[i] == "-h")) {
      PrintUsage(stdout);
      return 0;
    } else if (!options_end && args[i] == "--") {
      options_end = true;
    } else if (!file && (options_end || !args[i].startsWith('-'))) {
      // A file manager's "Open with" hands a path; a URL of a local file is taken too.
      const QUrl url(args[i]);
      file = (url.isLocalFile() ? url.toLocalFile() : args[i]).toStdString();
    } else {
      std::fprintf(stderr, "qarv-video-encode: %s %s\n", file ? "one file at a time; also given" : "unknown argument",
                   args[i].toLocal8Bit().constData());
      PrintUsage(stderr);
      return 2;
    }
  }
  // Chinese unless the desktop speaks English.
  qarv::ui::InstallLanguage();
  // The desktop finds the program's entry and icon by this name (and by the window class, the same).
  QGuiApplication::setDesktopFileName(QStringLiteral("qarv-video-encode"));
  app.setWindowIcon(QIcon(QStringLiteral(":/skin/app_icon.svg")));
  qarv::ui::InstallSkinStyle(app);
  qarv::ui::InstallFontSubstitutions();

  // From before the libraries load (the window loads them), so that their first words are kept.
  qarv::ui::TWindowLog log;
  qarv::ui::TfrmQarvVideoEncodeMain main_form(device);
  // The program's three secondary windows: made after the main window, in this order, and never
  // shown (the preview's player opens no file). They have always been part of the program and
  // cost next to nothing: kept, not shown.
  qarv::ui::TForm1 form1;
  qarv::ui::TfrmQarvVideoEncodePlsInputUsb pls_input_usb;
  qarv::ui::TfrmQarvVideoEncodePreview preview;
  if (QScreen* screen = app.primaryScreen())
    main_form.move(screen->availableGeometry().center() - main_form.rect().center());
  main_form.show();
  if (file) main_form.OpenWhenPlayerIsThere(*file);
  return app.exec();
}

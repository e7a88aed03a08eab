// Takes the window's screenshots on a real display: each screen, each hint, and a button in each
// of its states, as PNG files in the folder given. scripts/screenshots.sh runs it under Xvfb.
// `--language en` shows the window as on an English desktop (its texts and skin pictures).
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QTimer>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QToolTip>
#include <cstdio>
#include <cstdlib>

#include "tests/fixtures/media_fixtures.h"
#include "tests/fixtures/private_bus.h"
#include "ui/language.h"
#include "ui/main_form.h"
#include "ui/skin.h"

using namespace qarv::ui;

namespace {

QString g_out;
constexpr int kMargin = 16;  // a strip of desktop around the window shows its outline

void Settle(int ms = 150) { QTest::qWait(ms); }

void Grab(QWidget* window, const QString& name, QRect area = {}) {
  Settle();
  QScreen* screen = window->screen();
  if (area.isNull()) area = QRect(QPoint(-kMargin, -kMargin), window->size() + QSize(2 * kMargin, 2 * kMargin));
  const QPoint origin = window->geometry().topLeft() + area.topLeft();
  const QPixmap shot = screen->grabWindow(0, origin.x(), origin.y(), area.width(), area.height());
  const QString path = QDir(g_out).filePath(name + ".png");
  if (!shot.save(path)) std::fprintf(stderr, "could not write %s\n", qPrintable(path));
  else std::printf("%s\n", qPrintable(path));
}

bool WaitHint(TfrmQarvVideoEncodeMain& form, int alpha) {
  return QTest::qWaitFor([&] { return form.HintForm()->Alpha() == alpha && !form.HintForm()->Fader().Fading(); }, 10000);
}

void HideHint(TfrmQarvVideoEncodeMain& form) {
  if (form.HintForm()->Alpha() == 0) return;
  QTest::mouseClick(form.HintForm(), Qt::LeftButton, {}, QPoint(150, 40));
  WaitHint(form, 0);
}

// A few videos on the player and one to drop (the last), each made when missing.
bool MakeClips(const std::string& root, const std::string& source) {
  struct Clip {
    std::string path;
    const char* codec;
    int w, h;
    double seconds;
  } clips[] = {{root + "Video/海边日落.mp4", "mpeg4", 640, 360, 3},
               {root + "Video/Birthday party 2026 - the whole evening with grandma.mkv", "libx264", 1280, 720, 2},
               {root + "Video/CLIP0042.AVI", "mpeg4", 320, 240, 2},
               {source, "libx264", 1280, 720, 60}};  // long enough to be caught converting on many cores
  std::string error;
  for (const Clip& c : clips) {
    if (QFileInfo::exists(QString::fromStdString(c.path))) continue;
    qarv::fixtures::TClipSpec spec;
    spec.path = c.path;
    spec.video_codec = c.codec;
    spec.audio_codec = "aac";
    spec.width = c.w;
    spec.height = c.h;
    spec.duration = c.seconds;
    spec.gop_size = 50;
    if (!qarv::fixtures::MakeClip(spec, error)) return std::fprintf(stderr, "%s\n", error.c_str()), false;
  }
  return true;
}

// Beside `source`: a film with Japanese and French sound and Chinese and English subtitles,
// made by the ffmpeg program when missing; empty without the program.
std::string MakeFilm(const std::string& source) {
  const std::string dir = QFileInfo(QString::fromStdString(source)).absolutePath().toStdString();
  const std::string film = dir + "/film.mkv";
  if (QFileInfo::exists(QString::fromStdString(film))) return film;
  if (std::system("ffmpeg -hide_banner -loglevel quiet -version >/dev/null 2>&1") != 0) return {};
  const std::string srt = dir + "/film.srt";
  if (FILE* f = std::fopen(srt.c_str(), "w")) {
    std::fputs("1\n00:00:01,000 --> 00:00:04,000\nHello\n", f);
    std::fclose(f);
  }
  const std::string cmd =
      "ffmpeg -hide_banner -loglevel error -nostdin -y -f lavfi -i testsrc=s=1280x720:r=25:d=6 -f lavfi -i sine=d=6 "
      "-f lavfi -i sine=f=220:d=6 -i '" + srt + "' -i '" + srt + "' -map 0 -map 1 -map 2 -map 3 -map 4 -c:v libx264 "
      "-preset ultrafast -c:a aac -ac 2 -c:s srt -metadata:s:a:0 language=jpn -metadata:s:a:1 language=fre "
      "-metadata:s:a:1 title=Commentary -metadata:s:s:0 language=chi -metadata:s:s:1 language=eng '" + film + "'";
  return std::system(cmd.c_str()) == 0 ? film : std::string();
}

void ButtonStates(TfrmQarvVideoEncodeMain& form, TQarvImageButtonEx* button, const QString& name) {
  const QRect area(button->mapTo(&form, QPoint(-6, -6)), button->size() + QSize(12, 12));
  Grab(&form, name + "-normal", area);
  QEnterEvent enter(QPointF(10, 10), QPointF(10, 10), button->mapToGlobal(QPointF(10, 10)));
  QApplication::sendEvent(button, &enter);
  Grab(&form, name + "-hover", area);
  QTest::mousePress(button, Qt::RightButton, {}, QPoint(10, 10));  // no click: any button shows pressed
  Grab(&form, name + "-down", area);
  QTest::mouseRelease(button, Qt::RightButton, {}, QPoint(10, 10));
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
}

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = QCoreApplication::arguments().mid(1);
  // The window's language as on a desktop of that language: texts and skin pictures.
  QLocale locale(QLocale::Chinese, QLocale::China);
  if (args.size() >= 2 && args[0] == QLatin1String("--language")) {
    locale = QLocale(args[1]);
    args = args.mid(2);
  }
  InstallLanguage(locale);
  if (args.size() < 3) {
    std::fprintf(stderr, "usage: qarv-ui-screenshots [--language en] OUTDIR PLAYER_ROOT SOURCE_CLIP\n");
    return 2;
  }
  g_out = args[0];
  QDir().mkpath(g_out);
  InstallFontSubstitutions();
  InstallSkinStyle(app);
  std::string root = QFile::encodeName(args[1]).toStdString();
  if (root.back() != '/') root += '/';
  const std::string source = QFile::encodeName(args[2]).toStdString();
  QDir().mkpath(QString::fromStdString(root + "Video"));
  // The conversion of the last run is taken off again, so that every run shows the same list.
  QFile::remove(QString::fromStdString(root + "Video/" + QFileInfo(QString::fromStdString(source)).completeBaseName().toStdString() + ".mp4"));
  if (!MakeClips(root, source)) return 1;
  std::optional<std::string> device = root;

  // A plain desktop behind the window, so that its outline shows as on a user's screen.
  QWidget desktop(nullptr, Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint);
  desktop.setGeometry(QGuiApplication::primaryScreen()->geometry());
  desktop.setStyleSheet("background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #6f8296, stop:1 #4c5b6b);");
  desktop.show();
  QTest::qWait(100);

  TfrmQarvVideoEncodeMain form(device);
  form.move(form.screen()->availableGeometry().center() - form.rect().center());
  form.show();
  if (!QTest::qWaitFor([&] { return form.Alpha() == 255 && !form.WindowFader().Fading(); }, 10000)) return 1;
  // Screen 0 before the first scan finds the player.
  form.ShowScreen(ScreenCheck);
  Grab(&form, "screen0-waiting");
  if (!QTest::qWaitFor([&] { return form.ScanCount() > 0 && !form.Listing(); }, 30000)) return 1;

  WaitHint(form, 200);
  Grab(&form, "screen1-list-with-drop-hint");
  for (auto [type, name] : {std::pair{HintSelectOne, "hint-select-one"}, std::pair{HintFormatError, "hint-format-error"},
                            std::pair{HintNoVideo, "hint-no-video"}, std::pair{HintCannotOpen, "hint-cannot-open"},
                            std::pair{HintDrop, "hint-drop"}}) {
    form.HintForm()->ProcShowHint(type);
    WaitHint(form, 200);
    Grab(&form, name);
  }
  HideHint(form);
  Grab(&form, "screen1-list");
  form.SetListOrder(qarv::TListOrder::ByName);
  Grab(&form, "screen1-list-by-name");
  form.SetListOrder(qarv::TListOrder::NewestFirst);
  // The window's foot on a screen shorter than the window: the list scrolled to its end.
  if (form.height() < TfrmQarvVideoEncodeMain::kHeight) {
    form.ScrollContentTo(TfrmQarvVideoEncodeMain::kHeight);
    Grab(&form, "screen1-list-scrolled");
    form.ScrollContentTo(0);
  }

  // A film with two sound tracks and two subtitle tracks: the ready screen's track chooser, in
  // the user's own language (Japanese sound brings the subtitles of the desktop's language), its
  // focus ring and its menu open, the second entry under the keys.
  if (const std::string film = MakeFilm(source); !film.empty()) {
    const QByteArray saved = qgetenv("LC_ALL");
    qputenv("LC_ALL", locale.language() == QLocale::Chinese ? "zh_CN.UTF-8" : "en_US.UTF-8");
    QSignalSpy film_estimated(&form, &TfrmQarvVideoEncodeMain::EstimateShown);
    form.HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(film))});
    if (film_estimated.isEmpty() && !film_estimated.wait(60000)) return 1;
    Grab(&form, "screen2-ready-tracks");
    form.activateWindow();
    if (!QTest::qWaitForWindowActive(&form)) std::fprintf(stderr, "the window did not become active: no focus ring\n");
    form.btnTracks->setFocus(Qt::TabFocusReason);
    Grab(&form, "screen2-ready-tracks-focus");
    QTimer::singleShot(0, [&] {
      QMenu* menu = form.btnTracks->Menu();
      if (!QTest::qWaitFor([&] { return menu->isVisible(); }, 5000)) std::fprintf(stderr, "the track menu did not open\n");
      QTest::keyClick(menu, Qt::Key_Down);
      QTest::keyClick(menu, Qt::Key_Down);
      Grab(&form, "screen2-ready-tracks-menu");
      menu->close();
    });
    QTest::keyClick(form.btnTracks, Qt::Key_Space);
    saved.isNull() ? qunsetenv("LC_ALL") : qputenv("LC_ALL", saved);
  } else {
    std::fprintf(stderr, "no track chooser screenshots: the ffmpeg program makes their film\n");
  }

  QSignalSpy estimated(&form, &TfrmQarvVideoEncodeMain::EstimateShown);
  form.HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(source))});
  Grab(&form, "screen2-ready-estimating");
  if (estimated.isEmpty() && !estimated.wait(60000)) return 1;
  Grab(&form, "screen2-ready");
  {
    // The same line when the prediction exceeds the free space.
    qarv::TSizeEstimate huge;
    huge.Bytes = 120'000'000'000;
    form.ShowEstimate(huge);
    Grab(&form, "screen2-ready-will-not-fit");
    // The real prediction again, which fits.
    QSignalSpy again(&form, &TfrmQarvVideoEncodeMain::EstimateShown);
    form.HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(source))});
    if (!again.wait(60000)) return 1;
  }
  ButtonStates(form, form.btnBeginEncode, "button-begin-encode");
  ButtonStates(form, form.btnResizeBegin, "button-resize-begin");

  QTest::mouseClick(form.btnBeginEncode, Qt::LeftButton, {}, QPoint(60, 25));
  if (!QTest::qWaitFor([&] { return form.pbVideo->value() >= 30; }, 60000)) return 1;
  Grab(&form, "screen3-process");
  ButtonStates(form, form.btnProcessCanel, "button-process-cancel");

  if (!QTest::qWaitFor([&] { return form.CurrentScreen() == ScreenComplete; }, 120000)) return 1;
  Grab(&form, "screen4-complete");
  // Ejecting, against a stand-in udisks2 on a bus of our own: only where the player folder is a
  // mount point of its own (the script mounts one when it may).
  if (form.CanEject() && qarv::fixtures::TPrivateBus::Unavailable().empty()) {
    qarv::fixtures::TPrivateBus bus;
    qarv::fixtures::TScopedEnv system_bus("DBUS_SYSTEM_BUS_ADDRESS", bus.Address());
    const std::string mount = root.substr(0, root.size() - 1);
    for (auto [error, name] : {std::pair{"org.freedesktop.UDisks2.Error.DeviceBusy", "screen4-eject-busy"},
                               std::pair{"", "screen4-ejected"}}) {
      qarv::fixtures::TMockService udisks(bus, "org.freedesktop.UDisks2", qarv::fixtures::Udisks2Template(),
                                          std::string(R"({"mount_point": ")") + mount + R"(", "unmount_error": ")" +
                                              error + R"(", "unmount_seconds": 1.5})");
      if (!udisks.Running()) return 1;
      QSignalSpy ended(&form, &TfrmQarvVideoEncodeMain::EjectEnded);
      QTest::mouseClick(form.btnCompleteEject, Qt::LeftButton, {}, QPoint(50, 25));
      if (*error) Grab(&form, "screen4-ejecting");
      if (!ended.wait(30000)) return 1;
      Grab(&form, name);
    }
    qarv::TSessionOutcome done;
    done.OutFile = root + "Video/holiday.mp4";
    form.ShowOutcome(done);
  } else {
    std::fprintf(stderr, "no eject screenshots: the player folder is no mount point of its own, or no private bus\n");
  }
  ButtonStates(form, form.btnCompletePreview, "button-complete-preview");
  ButtonStates(form, form.btnCompleteAgain, "button-complete-again");
  if (form.btnCompleteEject->isVisible()) ButtonStates(form, form.btnCompleteEject, "button-complete-eject");
  ButtonStates(form, form.btnClose, "button-close");
  {
    // The close button's hint, over the window's background.
    QToolTip::showText(form.btnClose->mapToGlobal(QPoint(20, 40)), form.btnClose->toolTip(), form.btnClose);
    const QRect area(form.btnClose->mapTo(&form, QPoint(-10, -10)), QSize(form.btnClose->width() + 90, 140));
    Grab(&form, "tooltip-close", area);
    QToolTip::hideText();  // it fades: gone before the next screenshot
    const bool gone = QTest::qWaitFor([] {
      for (QWidget* w : QApplication::topLevelWidgets())
        if (w->inherits("QTipLabel") && w->isVisible()) return false;
      return true;
    }, 3000);
    if (!gone) std::fprintf(stderr, "the tooltip did not go away\n");
  }

  QTest::mouseClick(form.btnCompleteAgain, Qt::LeftButton, {}, QPoint(50, 25));
  if (!QTest::qWaitFor([&] { return form.CurrentScreen() == ScreenVideoList && !form.Listing(); }, 30000)) return 1;
  HideHint(form);
  Grab(&form, "screen1-list-after-conversion");
  {
    qarv::TSessionOutcome cancelled;
    cancelled.End = qarv::TSessionEnd::Cancelled;
    form.ShowOutcome(cancelled);
    HideHint(form);
    Grab(&form, "screen1-list-cancelled");
  }
  for (auto [failure, name] : {std::pair{qarv::TFailure::PlayerFull, "screen4-failed-player-full"},
                               std::pair{qarv::TFailure::OutputRefused, "screen4-failed-output-refused"},
                               std::pair{qarv::TFailure::Codec, "screen4-failed-conversion"},
                               std::pair{qarv::TFailure::NotSaved, "screen4-failed-not-saved"}}) {
    qarv::TSessionOutcome failed;
    failed.End = qarv::TSessionEnd::Failed;
    failed.Failure = failure;
    form.ShowOutcome(failed);
    Grab(&form, name);
  }
  if (form.btnCompleteBack->isVisible()) ButtonStates(form, form.btnCompleteBack, "button-complete-back");
  // The player pulled out in the middle of a conversion.
  qarv::TSessionOutcome unplugged;
  unplugged.End = qarv::TSessionEnd::Unplugged;
  unplugged.OutputKept = true;
  unplugged.OutFile = root + "Video/Birthday party 2026 - the whole evening with grandma.mp4";
  form.ShowOutcome(unplugged);
  WaitHint(form, 200);
  Grab(&form, "screen0-unplugged-hint");
  HideHint(form);
  Grab(&form, "screen0-unplugged");
  unplugged.OutFile = root + "Video/.qarv-abc123.part";
  form.ShowOutcome(unplugged);
  HideHint(form);
  Grab(&form, "screen0-unplugged-not-kept");
  return 0;
}

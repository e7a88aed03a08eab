// Takes the window's screenshots on a real display: each screen, each hint, and a button in each
// of its states, as PNG files in the folder given. scripts/screenshots.sh runs it under Xvfb.
#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QTest>
#include <cstdio>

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
  if (argc < 2) {
    std::fprintf(stderr, "usage: qarv-ui-screenshots OUTDIR [PLAYER_ROOT]\n");
    return 2;
  }
  g_out = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(g_out);
  InstallFontSubstitutions();
  std::optional<std::string> device;
  if (argc > 2) device = argv[2];

  TfrmQarvVideoEncodeMain form(device);
  form.move(form.screen()->availableGeometry().center() - form.rect().center());
  form.show();
  if (!QTest::qWaitFor([&] { return form.Alpha() == 255 && !form.WindowFader().Fading(); }, 10000)) return 1;
  // Screen 0 before the first scan finds the player.
  form.ShowScreen(ScreenCheck);
  Grab(&form, "screen0-waiting");
  QTest::qWaitFor([&] { return form.ScanCount() > 0; }, 10000);

  form.ShowScreen(ScreenVideoList);
  WaitHint(form, 200);
  Grab(&form, "screen1-list-with-drop-hint");
  for (auto [type, name] : {std::pair{HintSelectOne, "hint-select-one"}, std::pair{HintFormatError, "hint-format-error"},
                            std::pair{HintDrop, "hint-drop"}}) {
    form.HintForm()->ProcShowHint(type);
    WaitHint(form, 200);
    Grab(&form, name);
  }
  HideHint(form);
  Grab(&form, "screen1-list");

  form.ShowScreen(ScreenReady);
  Grab(&form, "screen2-ready");
  ButtonStates(form, form.btnBeginEncode, "button-begin-encode");
  ButtonStates(form, form.btnResizeBegin, "button-resize-begin");

  form.ShowScreen(ScreenProcess);
  form.pbVideo->setValue(42);
  form.lblBFB->setText(QStringLiteral("进度:42.5%  FPS:87/秒"));
  Grab(&form, "screen3-process");
  ButtonStates(form, form.btnProcessCanel, "button-process-cancel");

  form.ShowScreen(ScreenComplete);
  Grab(&form, "screen4-complete");
  ButtonStates(form, form.btnCompletePreview, "button-complete-preview");
  ButtonStates(form, form.btnCompleteAgain, "button-complete-again");
  ButtonStates(form, form.btnClose, "button-close");
  return 0;
}

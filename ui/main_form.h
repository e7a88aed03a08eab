// The program's window: a frameless, rounded, picture-painted panel that fades in, looks for the
// player and hosts the five screens (waiting, video list, ready, converting, finished).
#pragma once

#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "encoder/encoder.h"
#include "ui/fader.h"
#include "ui/hint_form.h"
#include "ui/image.h"
#include "ui/image_button.h"

class QGraphicsOpacityEffect;

namespace qarv::ui {

enum TScreen { ScreenCheck = 0, ScreenVideoList = 1, ScreenReady = 2, ScreenProcess = 3, ScreenComplete = 4 };

class TfrmQarvVideoEncodeMain : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 374;
  static constexpr int kHeight = 681;
  static constexpr int kScanDelayMs = 500;

  // `device`: a folder that stands for the player's root instead of scanning the drives.
  explicit TfrmQarvVideoEncodeMain(std::optional<std::string> device = std::nullopt, QWidget* parent = nullptr);
  ~TfrmQarvVideoEncodeMain() override;

  void ShowScreen(int n);
  // The screen shown now (whichever panel is visible), or -1.
  int CurrentScreen() const;
  void ScanForDevice();

  TFFEncoder& FFEncoder() { return FFEncoder_; }
  TfrmQarvVideoEncodeHintForm* HintForm() { return frmQarvVideoEncodeHintForm; }
  TFader& WindowFader() { return fader_; }
  QTimer& LoadTimer() { return tmrLoad; }
  QTimer& ScanDelayTimer() { return tmrScanDelay; }
  int ScanCount() const { return scan_count_; }
  int MoveRequests() const { return move_requests_; }
  // The alpha the window (or its content) is shown with, 0..255.
  int Alpha() const { return fader_.Alpha(); }

  // The screens and their controls, named as on the form.
  QWidget* pnlCheck;
  QWidget* pnlVideoList;
  QWidget* pnlReady;
  QWidget* pnlProcess;
  QWidget* pnlComplete;
  TQarvImage* imgMain;
  TQarvImage* imgBackGround;
  TQarvImage* imgLogoICO;
  TQarvImageButtonEx* btnClose;
  TQarvImageButtonEx* btnBeginEncode;
  TQarvImageButtonEx* btnResizeBegin;
  TQarvImageButtonEx* btnProcessCanel;
  TQarvImageButtonEx* btnCompletePreview;
  TQarvImageButtonEx* btnCompleteAgain;
  TQarvImage* imgVideoEncodeEnd;
  TQarvImage* imgCompleteTitle1;
  QListView* lvVideo;
  QProgressBar* pbVideo;
  QLabel* lblBFB;
  // Never visible: kept for checking screens by hand in a debugger session.
  QPushButton* btnDefault;
  QPushButton* btnVideoList;
  QPushButton* btnPriview;
  QPushButton* btnBegin;
  QPushButton* btnProc;
  QPushButton* btnEnd;
  QPushButton* Button3;

protected:
  void showEvent(QShowEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void FormCreate();
  void FormShow();
  void tmrLoadTimer();
  void imgMainMouseDown();
  void btnCloseClick();
  void btnPriviewClick();
  void ApplyAlpha(int alpha);
  QWidget* MakePanel(const char* name, int height = 464);

  std::optional<std::string> device_;
  std::string FRootDir;
  std::string FOutFile;
  TFFEncoder FFEncoder_;
  QWidget* content_;  // everything drawn; faded where the window itself cannot be
  QGraphicsOpacityEffect* content_opacity_ = nullptr;
  TfrmQarvVideoEncodeHintForm* frmQarvVideoEncodeHintForm = nullptr;
  QTimer tmrLoad;
  QTimer tmrScanDelay;
  TFader fader_{0};
  bool fades_window_;
  bool closing_ = false;
  bool shown_once_ = false;
  int scan_count_ = 0;
  int move_requests_ = 0;
};

}  // namespace qarv::ui

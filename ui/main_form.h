// The program's window: a frameless, rounded, picture-painted panel that fades in, looks for the
// player and hosts the five screens (waiting, video list, ready, converting, finished).
#pragma once

#include <QElapsedTimer>
#include <QLabel>
#include <QListView>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/conversion_session.h"
#include "app/device_detection.h"
#include "app/eject.h"
#include "app/input_probe.h"
#include "app/size_estimate.h"
#include "app/video_library.h"
#include "decoder/ff_decoder.h"
#include "ui/desktop_notifier.h"
#include "ui/drop_target.h"
#include "ui/eject_runner.h"
#include "ui/fader.h"
#include "ui/hint_form.h"
#include "ui/image.h"
#include "ui/image_button.h"
#include "ui/player_list.h"
#include "ui/track_chooser.h"
#include "ui/video_list.h"

class QFileSystemWatcher;
class QGraphicsOpacityEffect;
class QScrollBar;

namespace qarv::ui {

enum TScreen { ScreenCheck = 0, ScreenVideoList = 1, ScreenReady = 2, ScreenProcess = 3, ScreenComplete = 4 };

class TfrmQarvVideoEncodeMain : public QWidget {
  Q_OBJECT
public:
  static constexpr int kWidth = 374;
  static constexpr int kHeight = 681;
  static constexpr int kScanDelayMs = 500;
  // The strip under the screens' panels, with the close button: it stays at the window's foot
  // when the window is shorter than the panel (see FitToScreen).
  static constexpr int kFooterTop = 570;

  // `device`: a folder that stands for the player's root instead of scanning the drives.
  // `paths`: where the system's mount table, sysfs and udev data are read (tests root them elsewhere).
  explicit TfrmQarvVideoEncodeMain(std::optional<std::string> device = std::nullopt, TSystemPaths paths = {},
                                   QWidget* parent = nullptr);
  ~TfrmQarvVideoEncodeMain() override;

  void ShowScreen(int n);
  // Keeps the window inside its screen's available area: placed inside it and, on a screen
  // shorter than the window, as tall as the area with the screens scrolled above a fixed foot.
  void FitToScreen();
  // How far the screens are scrolled up (0 while the window has its whole height).
  int ScrollOffset() const { return scroll_offset_; }
  void ScrollContentTo(int offset);
  // Scrolls just enough for `w` (a control of the screens) to be seen whole.
  void EnsureVisible(QWidget* w);
  // The line that says what happened last (a cancel, an unplug) and what to do next; empty when
  // nothing is said. It stays until the screen changes.
  QString StatusText() const;
  // The list's order, which the header's switch changes.
  TListOrder ListOrder() const;
  void SetListOrder(TListOrder order);
  // The screen shown now, or -1 before the first.
  int CurrentScreen() const { return screen_; }
  // The title of the screen shown now, as screen readers are told it.
  QString ScreenTitle() const;
  void ScanForDevice();
  // A video given on the command line (or by "Open with"): taken as if dropped once the player is
  // there, which the window may have to wait for.
  void OpenWhenPlayerIsThere(const std::string& path);
  // Rebuilds the list from `root` + "Video/"; the rows arrive while the window goes on working.
  void LoadVideoFolder(const std::string& root);
  // What the drop of these entries on the list does.
  void HandleDroppedFiles(const QList<QUrl>& urls);
  // "选择视频…": asks for a file (the desktop's file dialog, unless a test gives its own way) and
  // takes it as a drop.
  void ChooseVideo();
  void SetFileChooser(std::function<QString()> chooser) { file_chooser_ = std::move(chooser); }
  // How "打开视频" opens a file (the desktop's handler unless a test gives its own); false when
  // nothing could open it.
  void SetUrlOpener(std::function<bool(const QUrl&)> opener) { url_opener_ = std::move(opener); }
  // A change of the mount table, on the main thread.
  void WMDeviceChange(const TMountChange& change);
  // Shows what a conversion came to: done, failed (and why), or back to the list or the waiting screen.
  void ShowOutcome(const TSessionOutcome& outcome);
  // The ready screen's line under the name: the predicted size beside the player's free space.
  void ShowEstimate(const TSizeEstimate& estimate);
  // One line on what the player will get of the dropped video: its shape and bars, its sound.
  QString PlanLine(const TProbedInput& input) const;

  const std::string& RootDir() const { return player_list_->VideoDir(); }
  const std::string& OutFile() const { return FOutFile; }
  // The file dropped last and ready to convert, as probed at the drop.
  const std::optional<TProbedInput>& Dropped() const { return dropped_; }
  TVideoListModel& VideoList() { return *list_model_; }
  bool Listing() const { return player_list_->Listing(); }
  // The conversion now or last run; null before the first.
  const TConversionSession* Session() const { return session_.get(); }
  // Converts the ready video in `count` parts of about equal length, one after another (what
  // Convert does for a video past one FAT32 file's largest size).
  void ConvertInParts(int count);
  bool Converting() const { return session_ && session_->Running(); }
  // Whether the player is a drive of its own that can be ejected (a --device folder that is not a
  // mount point of its own cannot).
  bool CanEject() const;
  bool Ejecting() const { return eject_runner_->Running(); }
  TDesktopNotifier& Notifier() { return *notifier_; }
  // The libraries the window converts with were loaded at start-up.
  bool LibrariesLoaded() const { return probe_decoder_.AVLibLoaded(); }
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
  TQarvImageButtonEx* btnCompleteEject;
  TQarvImageButtonEx* btnCompleteBack;  // a failure: back to the ready screen, to try again
  TQarvImage* imgCompleteClose;  // the footer: eject before unplugging
  QLabel* lblEjectState;         // in its place while ejecting: what became of it
  TQarvImage* imgVideoEncodeEnd;
  TQarvImage* imgCompleteTitle1;
  TQarvImage* imgVideoListDir;  // the empty player's drawing ...
  QLabel* lblEmptyList;         // ... and its words, while the list has no row
  QPushButton* btnChooseVideo;  // the file dialog, for those who cannot drag
  TDropTarget* pnlDropTarget;   // over the list while files are dragged over it
  QLabel* lblFileName;  // the dropped file's name on the ready screen
  QLabel* lblEstimate;  // under it: the predicted size and the player's free space
  QLabel* lblPlan;      // above the buttons: what the player will get ("16:9 · letterboxed · stereo")
  // Under it, which sound and subtitles ("日语 · 中文字幕"): a button with a menu where the file
  // offers a choice, else a plain line (none for a single track without a language).
  TTrackChooser* btnTracks;
  QLabel* lblTracks;
  QLabel* lblSavedAs;   // the done screen's name of the file written
  QLabel* lblNoRoom;     // in place of the ready screen's caption when the video will not fit
  TQarvImage* imgReadyTitle;    // "视频已就绪", or "视频放不下"
  TQarvImage* imgReadyCaption;  // "我已准备好了，你呢？"
  TQarvImage* imgCheckTitle;    // the waiting screen's promise, given up to the status line
  QLabel* lblStatus;     // the lasting line: what happened, what to do next
  QPushButton* btnSort;  // the list header's switch: newest first or by name
  TVideoListView* lvVideo;
  QProgressBar* pbVideo;
  QLabel* lblBFB;
  TQarvImage* imgFooter;  // the window's foot, drawn from the background picture
  QScrollBar* sbWindow;   // shown only while the screens scroll

signals:
  // The list has every row of the folder.
  void ListingDone();
  // The conversion's end has been shown.
  void ConversionEnded();
  // The ready screen's size line has its prediction (or says it has none).
  void EstimateShown();
  // Ejecting the player has ended (ejected or not), and the done screen says so.
  void EjectEnded();
  // A progress report of the conversion is shown.
  void ProgressShown();

protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void moveEvent(QMoveEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void wheelEvent(QWheelEvent* event) override;

private:
  void BuildScreens();
  void ConnectControls();
  void FormCreate();
  void UpdateEmptyState();
  void ShowNewFileInList();
  // A drive came: looked for the player again, unless the one shown is still the one found.
  void DrivesChanged();
  void VideoFolderChanged();
  void WatchForDeviceFolder();
  void FormShow();
  void tmrLoadTimer();
  void imgMainMouseDown();
  void btnCloseClick();
  void btnBeginEncodeClick();
  bool StartPart();  // the session of parts_[part_]; false when it did not start (said)
  void btnResizeBeginClick();
  void btnProcessCanelClick();
  void btnCompletePreviewClick();
  void btnCompleteAgainClick();
  void btnCompleteEjectClick();
  void btnCompleteBackClick();
  void StartEstimate();
  // The ready screen's lines on what the player gets of the dropped video, as it is planned now.
  void ShowPlanLines();
  // A track chosen on the ready screen: the video is planned (and its size predicted) again.
  void ChooseTrack(bool audio, const QString& request);
  // The ready screen with a video that will not fit (`why`, what to do `instead`), or that may.
  void ShowRoom(const QString& why, const QString& instead);
  // The player's Video folder cannot be written (write protection, or no right to).
  bool PlayerReadOnly() const;
  void ShowEjectResult(const TEjectOutcome& outcome);
  void ResetEjectState();
  void FFEncoderProgress(const TProgressInfo& info);
  void SessionEnded(const TSessionOutcome& outcome);
  void StopConversionForClose();
  void SetStatus(const QString& text);
  void ClearStatus();
  void UpdateSortSwitch();
  void ApplyShape();
  // The list's panel ending at `bottom` (the window's points), or at its own height.
  void LayoutListPanel(int bottom);
  // Where what the shown screen draws ends: the window scrolls only as far as that.
  int ScreensBottom() const;
  void ApplyAlpha(int alpha);
  bool CanFade() const;
  QWidget* MakePanel(const char* name, int height = 464);

  std::optional<std::string> device_;
  TSystemPaths paths_;
  TPlayerList* player_list_;  // the player, its list's rows and its folder followed
  TVideoListModel* list_model_;
  std::unique_ptr<TConversionSession> session_;
  // A video past one FAT32 file's largest size converts part after part, as the prediction
  // planned; one part (the whole) otherwise.
  std::vector<TPart> parts_;
  size_t part_ = 0;
  std::vector<std::string> part_files_;  // the parts finished, as they stand on the player
  bool start_when_estimated_ = false;    // Convert pressed on FAT32 before the prediction came
  bool rescan_after_job_ = false;
  std::string FOutFile;
  std::optional<std::string> pending_file_;  // OpenWhenPlayerIsThere's, until the player is found
  QElapsedTimer converting_since_;            // the time remaining is told from the speed so far
  bool folder_dirty_ = false;          // changed while the list was not shown
  std::string select_after_listing_;   // the row selected before the folder was listed again
  TFFDecoder probe_decoder_;  // probes dropped files; closed again after each
  std::optional<TProbedInput> dropped_;
  TSizeEstimator estimator_;
  std::optional<TSizeEstimate> last_estimate_;  // the ready screen's, told again when the room changes
  unsigned estimate_generation_ = 0;
  TDesktopNotifier* notifier_;
  TEjectRunner* eject_runner_;
  QWidget* content_;  // everything drawn; faded where the window itself cannot be
  QWidget* canvas_;   // the background and the screens, at their whole height; scrolls in content_
  int scroll_offset_ = 0;
  QGraphicsOpacityEffect* content_opacity_ = nullptr;
  TfrmQarvVideoEncodeHintForm* frmQarvVideoEncodeHintForm = nullptr;
  QTimer tmrLoad;
  QTimer tmrScanDelay;
  TFader fader_{0};
  int screen_ = -1;
  std::function<QString()> file_chooser_;
  std::function<bool(const QUrl&)> url_opener_;
  QFileSystemWatcher* device_folder_watcher_ = nullptr;  // a --device folder that is not there yet
  std::string highlight_after_listing_;  // the file just written, to be shown once listed
  bool fades_window_;
  bool closing_ = false;
  bool shown_once_ = false;
  int scan_count_ = 0;
  int move_requests_ = 0;
  TDeviceWatcher watcher_;  // reports changes of the mount table; stopped before the rest goes
};

}  // namespace qarv::ui

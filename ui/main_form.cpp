#include "ui/main_form.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QStandardPaths>
#include <QFileSystemWatcher>
#include <QShortcut>
#include <QCoreApplication>
#include <QDesktopServices>
#include <QFileInfo>
#include <QGraphicsOpacityEffect>
#include <QMessageBox>
#include <QMimeData>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QWheelEvent>
#include <QWindow>
#include <sys/stat.h>

#include <filesystem>

#include "app/audio_plan.h"
#include "app/job_settings.h"
#include "app/picture_plan.h"
#include "avlib/logger.h"
#include "avlib/main_thread.h"
#include "avlib/utils.h"
#include "ui/accessible_tree.h"
#include "ui/skin.h"
#include "ui/text_fit.h"
#include "ui/window_shape.h"

namespace qarv::ui {

namespace fs = std::filesystem;

namespace {

const char* const kNotifierBus = "qarv-video-encode-notifications";

// What a failure is called on the done screen and in the desktop's notification.
QString FailureText(TFailure failure) {
  switch (failure) {
    case TFailure::PlayerFull:
      return QCoreApplication::translate("qarv::ui::TfrmQarvVideoEncodeMain", "播放器空间不足");
    case TFailure::OutputRefused:
      return QCoreApplication::translate("qarv::ui::TfrmQarvVideoEncodeMain", "无法写入播放器");
    case TFailure::NotSaved:
      return QCoreApplication::translate("qarv::ui::TfrmQarvVideoEncodeMain", "文件未能完整存入播放器");
    default:
      return QCoreApplication::translate("qarv::ui::TfrmQarvVideoEncodeMain", "这个视频无法转换");
  }
}

}  // namespace

TfrmQarvVideoEncodeMain::TfrmQarvVideoEncodeMain(std::optional<std::string> device, TSystemPaths paths,
                                                 QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), device_(std::move(device)), paths_(std::move(paths)),
      fades_window_(PlatformFadesWindows()), watcher_(paths_) {
  setObjectName("frmQarvVideoEncodeMain");
  setWindowTitle(tr("Orvan Q3 视频转换"));
  setWindowIcon(QIcon(QStringLiteral(":/skin/app_icon.svg")));
  setFixedSize(kWidth, kHeight);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  eject_runner_ = new TEjectRunner(this);
  player_list_ = new TPlayerList(paths_, this);
  connect(player_list_, &TPlayerList::Listed, this, [this] {
    UpdateEmptyState();
    ShowNewFileInList();
    emit ListingDone();
  });
  connect(player_list_, &TPlayerList::FolderChanged, this, &TfrmQarvVideoEncodeMain::VideoFolderChanged);
  BuildScreens();
  ConnectControls();
  FitToScreen();

  tmrLoad.setInterval(1);
  tmrLoad.setSingleShot(true);
  connect(&tmrLoad, &QTimer::timeout, this, &TfrmQarvVideoEncodeMain::tmrLoadTimer);
  tmrScanDelay.setInterval(kScanDelayMs);
  tmrScanDelay.setSingleShot(true);
  connect(&tmrScanDelay, &QTimer::timeout, this, &TfrmQarvVideoEncodeMain::ScanForDevice);
  connect(&fader_, &TFader::AlphaChanged, this, &TfrmQarvVideoEncodeMain::ApplyAlpha);

  FormCreate();
  tmrLoad.start();
}

void TfrmQarvVideoEncodeMain::ConnectControls() {
  connect(imgMain, &TQarvImage::MouseDown, this, &TfrmQarvVideoEncodeMain::imgMainMouseDown);
  connect(btnClose, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnCloseClick);
  connect(lvVideo, &TVideoListView::FilesDropped, this, &TfrmQarvVideoEncodeMain::HandleDroppedFiles);
  connect(lvVideo, &TVideoListView::DragActive, this, [this](bool active) {
    pnlDropTarget->setVisible(active);
    if (active) pnlDropTarget->raise();
  });
  connect(btnChooseVideo, &QPushButton::clicked, this, &TfrmQarvVideoEncodeMain::ChooseVideo);
  connect(list_model_, &QAbstractItemModel::rowsInserted, this, &TfrmQarvVideoEncodeMain::UpdateEmptyState);
  connect(list_model_, &QAbstractItemModel::modelReset, this, &TfrmQarvVideoEncodeMain::UpdateEmptyState);
  connect(btnBeginEncode, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnBeginEncodeClick);
  connect(btnResizeBegin, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnResizeBeginClick);
  connect(btnTracks, &TTrackChooser::Chosen, this, &TfrmQarvVideoEncodeMain::ChooseTrack);
  connect(btnProcessCanel, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnProcessCanelClick);
  connect(btnCompletePreview, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnCompletePreviewClick);
  connect(btnCompleteAgain, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnCompleteAgainClick);
  connect(btnCompleteEject, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnCompleteEjectClick);
  connect(btnCompleteBack, &TQarvImageButtonEx::clicked, this, &TfrmQarvVideoEncodeMain::btnCompleteBackClick);
  connect(imgFooter, &TQarvImage::MouseDown, this, &TfrmQarvVideoEncodeMain::imgMainMouseDown);
  connect(eject_runner_, &TEjectRunner::Ended, this, &TfrmQarvVideoEncodeMain::ShowEjectResult);
  connect(sbWindow, &QScrollBar::valueChanged, this, &TfrmQarvVideoEncodeMain::ScrollContentTo);
  // A control reached by Tab (or given the focus) in the part scrolled away comes into view.
  connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) {
    if (now && canvas_->isAncestorOf(now)) EnsureVisible(now);
  });
  connect(btnSort, &QPushButton::clicked, this, [this] {
    SetListOrder(ListOrder() == TListOrder::NewestFirst ? TListOrder::ByName : TListOrder::NewestFirst);
  });
  UpdateSortSwitch();

  // Keys: Escape steps back (ready) or cancels (converting), as the buttons there do; Ctrl+Q
  // closes as the close button does. Return and Space press the focused button.
  auto* escape = new QShortcut(QKeySequence(Qt::Key_Escape), this);
  connect(escape, &QShortcut::activated, this, [this] {
    if (screen_ == ScreenReady) btnResizeBegin->click();
    else if (screen_ == ScreenProcess) btnProcessCanel->click();
  });
  auto* quit = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q), this);
  connect(quit, &QShortcut::activated, btnClose, &TQarvImageButtonEx::click);
}

TfrmQarvVideoEncodeMain::~TfrmQarvVideoEncodeMain() {
  watcher_.Stop();
  player_list_->Cancel();
  estimator_.Cancel();
  StopConversionForClose();
  delete notifier_;
  QDBusConnection::disconnectFromBus(kNotifierBus);
}

void TfrmQarvVideoEncodeMain::FormCreate() {
  // Rounded outline: painted on a see-through window where the platform composites, cut out
  // with a mask where it does not.
  if (PlatformComposites()) setAttribute(Qt::WA_TranslucentBackground);
  ApplyShape();
  setAutoFillBackground(false);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, QColor(116, 117, 118));
  setPalette(pal);

  frmQarvVideoEncodeHintForm = new TfrmQarvVideoEncodeHintForm(canvas_);
  // Files dropped where a hint covers the list are the list's.
  connect(frmQarvVideoEncodeHintForm, &TfrmQarvVideoEncodeHintForm::DragEntered, this, [this](QDragEnterEvent* e) {
    if (CurrentScreen() == ScreenVideoList && e->mimeData()->hasUrls()) {
      e->acceptProposedAction();
      pnlDropTarget->show();
      pnlDropTarget->raise();
    } else {
      e->ignore();
    }
  });
  connect(frmQarvVideoEncodeHintForm, &TfrmQarvVideoEncodeHintForm::DragLeft, pnlDropTarget, &QWidget::hide);
  connect(frmQarvVideoEncodeHintForm, &TfrmQarvVideoEncodeHintForm::DropReceived, this, [this](QDropEvent* e) {
    pnlDropTarget->hide();
    if (CurrentScreen() != ScreenVideoList || !e->mimeData()->hasUrls()) return e->ignore();
    e->acceptProposedAction();
    HandleDroppedFiles(e->mimeData()->urls());
  });

  // Invisible until the fade-in.
  if (fades_window_) {
    setWindowOpacity(0.0);
  } else {
    content_opacity_ = new QGraphicsOpacityEffect(content_);
    content_opacity_->setOpacity(0.0);
    content_->setGraphicsEffect(content_opacity_);
  }

  // Main-thread calls of the workers (progress events, log lines) are run by Qt's event loop.
  SetMainThreadWakeup([] {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, [] { ProcessPendingMessages(); }, Qt::QueuedConnection);
  });
  std::string watch_error;
  if (!watcher_.Start([this](const TMountChange& change) { WMDeviceChange(change); }, watch_error))
    DefaultLogger()->Log(nullptr, llWarning, "Drives plugged in or out will not be noticed: " + watch_error);

  // Clicking the notification of a conversion's end brings the window back.
  // A connection of the window's own: the session bus is looked up when the window opens.
  notifier_ = new TDesktopNotifier(QDBusConnection::connectToBus(QDBusConnection::SessionBus, kNotifierBus), this);
  connect(notifier_, &TDesktopNotifier::Activated, this, [this] {
    showNormal();
    raise();
    activateWindow();
  });

  if (!probe_decoder_.AVLibLoaded() && !probe_decoder_.LoadAVLib(ApplicationFolder() + "LibAV")) {
    QMessageBox box(QMessageBox::Critical, windowTitle(), tr("加载文件出错！"), QMessageBox::Ok);
    box.setObjectName("msgLoadError");
    box.exec();
  }
}

void TfrmQarvVideoEncodeMain::showEvent(QShowEvent* event) {
  // Sent before the window is mapped: it appears where it fits.
  FitToScreen();
  QWidget::showEvent(event);
  if (!shown_once_) {
    shown_once_ = true;
    if (QWindow* w = windowHandle()) {
      // Another screen, or a panel that grows, may leave less room.
      auto follow = [this](QScreen* s) {
        if (s) connect(s, &QScreen::availableGeometryChanged, this, &TfrmQarvVideoEncodeMain::FitToScreen, Qt::UniqueConnection);
      };
      follow(w->screen());
      connect(w, &QWindow::screenChanged, this, [this, follow](QScreen* s) {
        follow(s);
        FitToScreen();
      });
    }
    FormShow();
  }
}

void TfrmQarvVideoEncodeMain::FitToScreen() {
  // On a screen shorter than the window (1280x1024 at scale 2 leaves 512 of its 681 points), the
  // window takes the available height and its screens scroll under a foot that stays put with
  // the close button. Scrolling rather than shrinking: every picture stays at its own size, drawn
  // pixel for pixel at the screen's ratio (a window drawn smaller would blur them and its words),
  // and the rounded mask only follows the shorter outline. The top comes first, so the header
  // and the screen's title show, and the whole background still moves the window.
  QScreen* s = screen();
  if (!s) return;
  const QRect area = s->availableGeometry();
  const int h = std::min(kHeight, area.height());
  if (height() != h) setFixedSize(kWidth, h);
  const QPoint at(std::clamp(x(), area.left(), std::max(area.left(), area.right() + 1 - kWidth)),
                  std::clamp(y(), area.top(), std::max(area.top(), area.bottom() + 1 - h)));
  if (at != pos()) move(at);
}

void TfrmQarvVideoEncodeMain::ApplyShape() {
  // A cut-down window's own outline is straight at the top when scrolled: the mask rounds it
  // even where the platform would paint a see-through edge.
  if (!PlatformComposites() || height() < kHeight) setMask(RoundedWindowRegion(width(), height()));
  else clearMask();
}

void TfrmQarvVideoEncodeMain::ScrollContentTo(int offset) {
  const int seen = height() - (kHeight - kFooterTop);
  const int range = std::max(0, ScreensBottom() - seen);
  scroll_offset_ = std::clamp(offset, 0, range);
  canvas_->move(0, -scroll_offset_);
  {
    const QSignalBlocker quiet(sbWindow);
    sbWindow->setRange(0, range);
    sbWindow->setPageStep(height());
    sbWindow->setSingleStep(24);
    sbWindow->setValue(scroll_offset_);
  }
  sbWindow->setVisible(range > 0);
  // A hint stays where it can be read, above the foot.
  if (frmQarvVideoEncodeHintForm)
    frmQarvVideoEncodeHintForm->SetVisibleBand(scroll_offset_, scroll_offset_ + height() - (kHeight - kFooterTop));
}

void TfrmQarvVideoEncodeMain::EnsureVisible(QWidget* w) {
  if (scroll_offset_ == 0 && height() >= kHeight) return;
  const QRect r(w->mapTo(canvas_, QPoint(0, 0)), w->size());
  const int margin = 8;
  const int seen = height() - (kHeight - kFooterTop);  // what the foot leaves of the window
  int offset = scroll_offset_;
  // Its top first; one taller than what shows (the list) is left where its top is seen.
  if (r.top() - margin < offset) offset = r.top() - margin;
  else if (r.bottom() + margin > offset + seen && r.height() + 2 * margin <= seen) offset = r.bottom() + margin - seen;
  ScrollContentTo(offset);
}

void TfrmQarvVideoEncodeMain::wheelEvent(QWheelEvent* event) {
  // What the list does not scroll itself comes here.
  if (sbWindow->isHidden()) return event->ignore();
  const int step = !event->pixelDelta().isNull() ? event->pixelDelta().y() : event->angleDelta().y() / 120 * 48;
  ScrollContentTo(scroll_offset_ - step);
  event->accept();
}

void TfrmQarvVideoEncodeMain::FormShow() {
  frmQarvVideoEncodeHintForm->SetParentRect(QRect(geometry().left(), geometry().top(), 0, 0));
  ShowScreen(ScreenCheck);
}

void TfrmQarvVideoEncodeMain::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  if (frmQarvVideoEncodeHintForm) frmQarvVideoEncodeHintForm->SetParentRect(QRect(geometry().topLeft(), QSize(0, 0)));
}

void TfrmQarvVideoEncodeMain::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  content_->setGeometry(rect());
  const int foot = height() - (kHeight - kFooterTop);
  imgFooter->move(0, foot);
  btnClose->move(btnClose->x(), foot + 12);
  sbWindow->setGeometry(kWidth - 16, 40, 6, std::max(0, foot - 56));
  imgFooter->raise();
  btnClose->raise();
  sbWindow->raise();
  ApplyShape();
  LayoutListPanel(foot);
  ScrollContentTo(scroll_offset_);
}

void TfrmQarvVideoEncodeMain::ApplyAlpha(int alpha) {
  if (fades_window_) {
    setWindowOpacity(alpha / 255.0);
  } else if (content_opacity_) {
    content_opacity_->setOpacity(alpha / 255.0);
    // An opacity effect renders the content off-screen: only while it is partly see-through.
    content_opacity_->setEnabled(alpha < 255);
  }
}

bool TfrmQarvVideoEncodeMain::CanFade() const {
  // Fading the content of a window that cannot be see-through would pass through its grey.
  return fades_window_ || PlatformComposites();
}

void TfrmQarvVideoEncodeMain::tmrLoadTimer() {
  tmrLoad.stop();
  if (!CanFade()) {
    fader_.SetAlpha(255);
    ApplyAlpha(255);
    tmrScanDelay.start();
    return;
  }
  disconnect(&fader_, &TFader::Finished, this, nullptr);
  connect(&fader_, &TFader::Finished, this, [this](int) {
    disconnect(&fader_, &TFader::Finished, this, nullptr);
    tmrScanDelay.start();
  });
  fader_.FadeTo(255);
}

void TfrmQarvVideoEncodeMain::ShowScreen(int n) {
  screen_ = n >= ScreenCheck && n <= ScreenComplete ? n : -1;
  ClearStatus();  // what the last screen said is over with the next step
  pnlDropTarget->hide();
  // The new screen shows, and its control takes the focus, before the old one goes: hiding the
  // focused control first would pass the focus on down the chain (to Close) on its way, and a
  // screen reader would say so.
  QWidget* panels[] = {pnlCheck, pnlVideoList, pnlReady, pnlProcess, pnlComplete};
  for (int i = 0; i <= ScreenComplete; ++i)
    if (i == n) panels[i]->setVisible(true);
  auto put = [](QWidget* w, QWidget* panel) {
    if (w->parentWidget() != panel) w->setParent(panel);
    w->show();
  };
  switch (n) {
    case ScreenCheck:
      put(imgBackGround, pnlCheck);
      imgBackGround->lower();
      break;
    case ScreenVideoList:
      frmQarvVideoEncodeHintForm->ProcShowHint(HintDrop);
      if (folder_dirty_ && !player_list_->Root().empty()) QTimer::singleShot(0, this, &TfrmQarvVideoEncodeMain::VideoFolderChanged);
      break;
    case ScreenReady:
      put(imgBackGround, pnlReady);
      put(imgLogoICO, pnlReady);
      imgBackGround->lower();
      break;
    case ScreenProcess:
      put(imgBackGround, pnlProcess);
      put(imgLogoICO, pnlProcess);
      pbVideo->setRange(0, 100);
      pbVideo->setValue(0);
      put(pbVideo, pnlProcess);
      lblBFB->clear();
      imgBackGround->lower();
      break;
    case ScreenComplete:
      put(imgBackGround, pnlComplete);
      put(imgLogoICO, pnlComplete);
      imgBackGround->lower();
      break;
    default:
      break;
  }
  frmQarvVideoEncodeHintForm->raise();
  // Each screen's default control takes the focus, so that Return does what the screen is for;
  // the waiting screen has only Close.
  QWidget* focus = btnClose;
  if (n == ScreenVideoList) focus = list_model_->rowCount() ? static_cast<QWidget*>(lvVideo) : btnChooseVideo;
  else if (n == ScreenReady) focus = btnBeginEncode->isEnabled() ? btnBeginEncode : btnResizeBegin;
  else if (n == ScreenProcess) focus = btnProcessCanel;
  else if (n == ScreenComplete)
    focus = btnCompletePreview->isVisibleTo(this) ? btnCompletePreview
            : btnCompleteBack->isVisibleTo(this)  ? btnCompleteBack
                                                  : btnCompleteAgain;
  focus->setFocus(Qt::OtherFocusReason);
  for (int i = 0; i <= ScreenComplete; ++i)
    if (i != n) panels[i]->setVisible(false);
  // A new screen starts at its top (its title), unless its control lies below what shows.
  ScrollContentTo(0);
  if (focus != btnClose) EnsureVisible(focus);
  // Screen readers hear which screen this is.
  setAccessibleDescription(ScreenTitle());
  QAccessibleEvent changed(this, QAccessible::DescriptionChanged);
  QAccessible::updateAccessibility(&changed);
}

QString TfrmQarvVideoEncodeMain::StatusText() const { return lblStatus->isVisibleTo(this) ? lblStatus->text() : QString(); }

void TfrmQarvVideoEncodeMain::SetStatus(const QString& text) {
  // On the list: a pale band above the choose button, the list ending over it. On the waiting
  // screen: in place of the program's promise, which has nothing to say after an unplug.
  if (screen_ == ScreenVideoList) {
    lblStatus->setParent(pnlVideoList);
    lblStatus->setStyleSheet(
        "QLabel { color: #24323f; background: #eaf0f4; border: 1px solid #c9d6df; border-radius: 8px; padding: 4px 8px; }");
    lblStatus->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    lblStatus->setText(text);
    const int w = pnlVideoList->width() - 24;
    const int h = lblStatus->heightForWidth(w);
    lblStatus->setGeometry(12, btnChooseVideo->y() - 6 - h, w, h);
    lvVideo->setFixedHeight(lblStatus->y() - 4 - lvVideo->y());
    // The line says where to drop: the drop hint would only cover it.
    if (frmQarvVideoEncodeHintForm->HintType() == HintDrop) frmQarvVideoEncodeHintForm->Dismiss();
  } else {
    lblStatus->setParent(pnlCheck);
    lblStatus->setStyleSheet("QLabel { color: #ffd27a; background: transparent; }");
    lblStatus->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    lblStatus->setText(text);
    lblStatus->setGeometry(16, imgCheckTitle->y() - 6, pnlCheck->width() - 32, pnlCheck->height() - imgCheckTitle->y());
    imgCheckTitle->hide();
  }
  lblStatus->setAccessibleName(text);
  lblStatus->show();
  lblStatus->raise();
  EnsureVisible(lblStatus);
  QAccessibleEvent alert(lblStatus, QAccessible::Alert);
  QAccessible::updateAccessibility(&alert);
}

void TfrmQarvVideoEncodeMain::ClearStatus() {
  if (lblStatus->isHidden()) return;
  lblStatus->hide();
  lblStatus->clear();
  imgCheckTitle->show();
  lvVideo->setFixedHeight(btnChooseVideo->y() - 4 - lvVideo->y());
}

TListOrder TfrmQarvVideoEncodeMain::ListOrder() const { return list_model_->Order(); }

void TfrmQarvVideoEncodeMain::SetListOrder(TListOrder order) {
  // The rows move; the selected one stays selected and in view.
  list_model_->SetOrder(order);
  UpdateSortSwitch();
  if (lvVideo->currentIndex().isValid()) lvVideo->scrollTo(lvVideo->currentIndex());
}

void TfrmQarvVideoEncodeMain::UpdateSortSwitch() {
  const bool newest = ListOrder() == TListOrder::NewestFirst;
  const QString text = newest ? tr("排序：最新在前") : tr("排序：按名称");
  btnSort->setText(text + QStringLiteral(" \u25BE"));
  btnSort->setAccessibleName(text);
  btnSort->setAccessibleDescription(newest ? tr("改为按名称排序") : tr("改为最新的在前"));
  btnSort->setToolTip(btnSort->accessibleDescription());
}

QString TfrmQarvVideoEncodeMain::ScreenTitle() const {
  const QWidget* panels[] = {pnlCheck, pnlVideoList, pnlReady, pnlProcess, pnlComplete};
  return screen_ < 0 ? QString() : panels[screen_]->accessibleName();
}

void TfrmQarvVideoEncodeMain::ScanForDevice() {
  ++scan_count_;
  rescan_after_job_ = false;
  std::optional<std::string> root = device_ ? device_ : TDeviceScanner(paths_).ScanForDevice();
  if (!root) return;
  // A folder given for the player that is not there (yet) is a player not plugged in: wait for it.
  // So is one without its Video folder: a mount point whose player was pulled out is an empty
  // folder that stays behind.
  struct stat st;
  if (device_ && (::stat((*root + "/Video").c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
    WatchForDeviceFolder();
    return;
  }
  if (root->empty() || root->back() != '/') *root += '/';
  LoadVideoFolder(*root);
  ShowScreen(ScreenVideoList);
  if (pending_file_) {
    const std::string path = *pending_file_;
    pending_file_.reset();
    HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(path))});
  }
}

void TfrmQarvVideoEncodeMain::OpenWhenPlayerIsThere(const std::string& path) {
  pending_file_ = path;
  // A player listed already takes it now; else the scan that finds the player does.
  if (screen_ == ScreenVideoList && !Converting()) {
    pending_file_.reset();
    HandleDroppedFiles({QUrl::fromLocalFile(QString::fromStdString(path))});
  }
}

void TfrmQarvVideoEncodeMain::WatchForDeviceFolder() {
  // The nearest folder above it that exists says when something is made in it: no polling.
  if (!device_folder_watcher_) {
    device_folder_watcher_ = new QFileSystemWatcher(this);
    connect(device_folder_watcher_, &QFileSystemWatcher::directoryChanged, this, [this] {
      if (screen_ == ScreenCheck || screen_ < 0) ScanForDevice();
    });
  }
  if (!device_folder_watcher_->directories().isEmpty())
    device_folder_watcher_->removePaths(device_folder_watcher_->directories());
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(*device_) / "Video", ec);
  for (fs::path up = p.parent_path(); !up.empty(); up = up.parent_path()) {
    if (fs::is_directory(up, ec)) {
      device_folder_watcher_->addPath(QString::fromStdString(up.string()));
      break;
    }
    if (up == up.root_path()) break;
  }
}

void TfrmQarvVideoEncodeMain::UpdateEmptyState() {
  const bool empty = list_model_->rowCount() == 0 && !player_list_->Listing();
  imgVideoListDir->setVisible(empty);
  lblEmptyList->setVisible(empty);
}

void TfrmQarvVideoEncodeMain::ChooseVideo() {
  QString path;
  if (file_chooser_) {
    path = file_chooser_();
  } else {
    const QString patterns = QStringLiteral(
        "*.mp4 *.m4v *.mov *.mkv *.avi *.wmv *.asf *.flv *.webm *.mpg *.mpeg *.ts *.m2ts *.3gp *.rm *.rmvb *.vob *.ogv *.swf");
    // Videos are where people keep them, else at home; never the folder the program was started in.
    QString start = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
    if (start.isEmpty() || !QFileInfo(start).isDir()) start = QDir::homePath();
    path = QFileDialog::getOpenFileName(this, tr("选择视频"), start,
                                        tr("视频 (%1)").arg(patterns) + QStringLiteral(";;") + tr("所有文件 (*)"));
  }
  if (path.isEmpty()) return;  // the dialog was closed without a choice
  HandleDroppedFiles({QUrl::fromLocalFile(path)});
}

void TfrmQarvVideoEncodeMain::ShowNewFileInList() {
  const bool highlight = !highlight_after_listing_.empty();
  const std::string name = highlight ? highlight_after_listing_ : select_after_listing_;
  highlight_after_listing_.clear();
  select_after_listing_.clear();
  if (name.empty()) return;
  for (int i = 0; i < list_model_->rowCount(); ++i) {
    if (list_model_->Row(i).VideoName != name) continue;
    if (highlight) list_model_->SetHighlighted(i);
    lvVideo->setCurrentIndex(list_model_->index(i));
    lvVideo->scrollTo(list_model_->index(i), highlight ? QAbstractItemView::PositionAtCenter
                                                       : QAbstractItemView::EnsureVisible);
    break;
  }
}

void TfrmQarvVideoEncodeMain::VideoFolderChanged() {
  // Videos deleted (or copied) while the ready screen shows change the player's room: whether the
  // video fits is told again from the same prediction.
  if (screen_ == ScreenReady && last_estimate_) ShowEstimate(*last_estimate_);
  // Only the list shows the folder; elsewhere it is looked at again when the list comes back.
  if (screen_ != ScreenVideoList || Converting() || player_list_->Root().empty()) {
    folder_dirty_ = true;
    return;
  }
  // Without a row selected now, one a listing cut short by this change was to select stays pending.
  const QModelIndex current = lvVideo->currentIndex();
  if (current.isValid()) select_after_listing_ = list_model_->Row(current.row()).VideoName;
  LoadVideoFolder(std::string(player_list_->Root()));  // a copy: the listing takes its place
}

void TfrmQarvVideoEncodeMain::LoadVideoFolder(const std::string& root) {
  // The same player listed again keeps its selected row.
  if (root + "Video/" == player_list_->VideoDir() && select_after_listing_.empty() && lvVideo->currentIndex().isValid())
    select_after_listing_ = list_model_->Row(lvVideo->currentIndex().row()).VideoName;
  folder_dirty_ = false;
  // Thumbnails are made at the size they are painted on this window's screen.
  player_list_->Load(root, TVideoListDelegate::ThumbnailBox(devicePixelRatioF()));
  UpdateEmptyState();
}

void TfrmQarvVideoEncodeMain::HandleDroppedFiles(const QList<QUrl>& urls) {
  if (urls.size() != 1) {
    frmQarvVideoEncodeHintForm->ProcShowHint(HintSelectOne);
    return;
  }
  // Only a local file that the probe decoder opens; folders, remote addresses, files gone since
  // the drag began and anything not media get the format hint, and media without a picture a
  // hint of its own: nothing is called ready that cannot be converted.
  const QUrl& url = urls.first();
  const std::string path = url.isLocalFile() ? url.toLocalFile().toStdString() : std::string();
  TProbeResult probe = ProbeInput(probe_decoder_, path);
  if (!probe) {
    frmQarvVideoEncodeHintForm->ProcShowHint(probe.Refusal == TInputRefusal::NoVideo ? HintNoVideo : HintFormatError);
    return;
  }
  dropped_ = std::move(probe.Input);
  const QString name = QFileInfo(url.toLocalFile()).fileName();
  lblFileName->setText(FitNameInTwoLines(name, lblFileName->fontMetrics(), lblFileName->width()));
  lblFileName->setToolTip(name);
  lblFileName->setAccessibleName(name);
  ShowPlanLines();
  StartEstimate();
  ShowScreen(ScreenReady);
}

void TfrmQarvVideoEncodeMain::ShowPlanLines() {
  const QString plan = PlanLine(*dropped_);
  lblPlan->setText(lblPlan->fontMetrics().elidedText(plan, Qt::ElideRight, lblPlan->width()));
  lblPlan->setToolTip(plan);
  lblPlan->setAccessibleName(plan);
  btnTracks->Show(*dropped_);
  const QString tracks = btnTracks->Line();
  const bool choice = HasTrackChoice(*dropped_);
  // One track without a language says nothing the picture line does not.
  const bool said = choice || (!dropped_->AudioTracks.empty() && !LanguageKey(dropped_->AudioTracks.front().Language).empty());
  lblTracks->setText(lblTracks->fontMetrics().elidedText(tracks, Qt::ElideRight, lblTracks->width()));
  lblTracks->setToolTip(tracks == lblTracks->text() ? QString() : tracks);
  lblTracks->setAccessibleName(tracks);
  lblTracks->setVisible(said && !choice);
  btnTracks->setVisible(choice);
  if (choice) {
    // As wide as its words, centred; a long line loses its end.
    constexpr int kMaxWidth = 263, kPadding = 24;
    const QFontMetrics metrics = btnTracks->fontMetrics();
    const QString arrow = QStringLiteral(" \u25BE");
    const QString shown = metrics.elidedText(tracks, Qt::ElideRight, kMaxWidth - kPadding - metrics.horizontalAdvance(arrow));
    btnTracks->setText(shown + arrow);
    const int width = std::min(kMaxWidth, metrics.horizontalAdvance(btnTracks->text()) + kPadding);
    btnTracks->setGeometry((pnlReady->width() - width) / 2, btnTracks->y(), width, btnTracks->height());
  }
  // Alone, the picture line sits midway between the caption and the buttons.
  const int caption_end = imgReadyCaption->geometry().bottom() + 1;
  lblPlan->move(lblPlan->x(), said ? lblTracks->y() - 4 - lblPlan->height()
                                   : (caption_end + btnBeginEncode->y() - lblPlan->height()) / 2);
}

void TfrmQarvVideoEncodeMain::ChooseTrack(bool audio, const QString& request) {
  if (!dropped_ || Converting()) return;
  (audio ? dropped_->AudioRequest : dropped_->SubtitleRequest) = request.toStdString();
  ShowPlanLines();
  // The sound and the subtitles change the size: predicted again for the new choice.
  StartEstimate();
}

QString TfrmQarvVideoEncodeMain::PlanLine(const TProbedInput& input) const {
  const TPicturePlan picture = PlanPicture(input);
  const TAudioPlan sound = PlanAudio(input);
  QStringList parts;
  if (const std::string aspect = picture.AspectText(); !aspect.empty()) parts << QString::fromStdString(aspect);
  switch (picture.Bars()) {
    case TBarsAround::AboveBelow: parts << tr("上下黑边"); break;
    case TBarsAround::LeftRight: parts << tr("左右黑边"); break;
    case TBarsAround::AllRound: parts << tr("四周黑边"); break;
    case TBarsAround::None: parts << tr("全屏"); break;
  }
  if (sound.Stream < 0) {
    parts << tr("无声音");
    return parts.join(QStringLiteral(" · "));
  }
  if (sound.Downmix) {
    const int channels = sound.Track.Channels;
    const QString from = channels == 6 ? QStringLiteral("5.1") : channels == 8 ? QStringLiteral("7.1")
                                                                               : QString::number(channels);
    parts << tr("%1 声道转立体声").arg(from);
  } else {
    parts << (sound.Channels == 1 ? tr("单声道") : tr("立体声"));
  }
  return parts.join(QStringLiteral(" · "));
}

bool TfrmQarvVideoEncodeMain::PlayerReadOnly() const {
  // A write-protected stick is mounted read-only; a folder may also be closed to this user.
  struct statvfs st;
  return (::statvfs(player_list_->VideoDir().c_str(), &st) == 0 && (st.f_flag & ST_RDONLY)) || ::access(player_list_->VideoDir().c_str(), W_OK) != 0;
}

void TfrmQarvVideoEncodeMain::StartEstimate() {
  last_estimate_.reset();
  ShowRoom(QString(), QString());
  // Told before anything is converted: nothing can be saved on this player.
  if (PlayerReadOnly()) {
    ++estimate_generation_;
    estimator_.Cancel();
    lblEstimate->setText(tr("播放器是只读的，视频无法存入\n（写保护开关打开了吗？）"));
    lblEstimate->setStyleSheet("color: #ff8a80; background: transparent;");
    emit EstimateShown();
    return;
  }
  // The prediction comes from a thread of its own: the ready screen never waits for it.
  lblEstimate->setText(tr("正在估算…"));
  lblEstimate->setStyleSheet("color: #a9b6c2; background: transparent;");
  const unsigned generation = ++estimate_generation_;
  estimator_.Start(*dropped_, [this, generation](const TSizeEstimate& est) {
    if (generation == estimate_generation_) ShowEstimate(est);
  });
}

void TfrmQarvVideoEncodeMain::ShowEstimate(const TSizeEstimate& est) {
  last_estimate_ = est;
  const TFitCheck fit = CheckFits(est, player_list_->VideoDir());
  const int64_t free = fit.Free;
  const QString size = QString::fromStdString(SizeText(est.Bytes));
  const QString left = tr("播放器剩余 ") + QString::fromStdString(SizeText(free));
  QString line;
  if (!fit.Fits) {
    // By how much: beside the prediction itself, or, where only its margin does not fit, the margin.
    const int64_t short_by = est.Bytes > free ? est.Bytes - free : fit.Needed - free;
    line = tr("放不下：还差约 %1\n约 %2 · 剩余 %3")
               .arg(QString::fromStdString(SizeText(short_by)), size, QString::fromStdString(SizeText(free)));
    ShowRoom(tr("播放器空间不足，这个视频放不下"), tr("删除播放器上的一些视频后再试，或另选一个"));
  } else {
    ShowRoom(QString(), QString());
    // Past one FAT32 file's largest size it goes in parts, each playing on its own.
    if (fit.TooLargeForOneFile)
      line = tr("约 %1，将分成 %2 个文件存入\n（FAT32 每个文件最大 4 GB）").arg(size).arg(fit.Parts);
    else if (est.Bytes >= 0) line = tr("约 ") + size + (free >= 0 ? " · " + left : QString());
    else if (free >= 0) line = left;
  }
  lblEstimate->setText(line);
  lblEstimate->setStyleSheet(!fit.Fits ? "color: #ff8a80; background: transparent;"
                                       : "color: #a9b6c2; background: transparent;");
  emit EstimateShown();
  if (start_when_estimated_) {
    start_when_estimated_ = false;
    if (fit.Fits) btnBeginEncodeClick();
  }
}

void TfrmQarvVideoEncodeMain::ShowRoom(const QString& why, const QString& instead) {
  // A video that will not fit is not offered as ready: Convert is off with its reason, the way
  // back is the main button, and the caption says what to do instead. Empty: it fits (or is
  // being estimated).
  const bool fits = why.isEmpty();
  if (!fits && btnBeginEncode->hasFocus()) btnResizeBegin->setFocus(Qt::OtherFocusReason);
  imgReadyTitle->SetPicture(SkinPicture(fits ? "video_encode_begin" : "video_encode_no_room", devicePixelRatioF()));
  imgReadyTitle->setAccessibleName(fits ? tr("视频已就绪") : tr("视频放不下"));
  imgReadyCaption->setVisible(fits);
  lblNoRoom->setVisible(!fits);
  lblNoRoom->setText(instead);
  btnBeginEncode->setEnabled(fits);
  btnBeginEncode->setAccessibleDescription(fits ? tr("把这个视频转换后存入播放器") : why);
  btnBeginEncode->setToolTip(fits ? QString() : why);
  pnlReady->setAccessibleName(fits ? tr("视频已就绪") : why);
}

void TfrmQarvVideoEncodeMain::btnBeginEncodeClick() {
  if (Converting() || !dropped_) return;
  // On FAT32 the prediction says whether the video needs parts: the start waits for it.
  if (!last_estimate_ && OnFat32(player_list_->VideoDir())) {
    start_when_estimated_ = true;
    btnBeginEncode->setEnabled(false);
    lblEstimate->setText(tr("正在估算…\n估算完成后开始转换"));
    return;
  }
  start_when_estimated_ = false;
  ConvertInParts(last_estimate_ ? CheckFits(*last_estimate_, player_list_->VideoDir()).Parts : 1);
}

void TfrmQarvVideoEncodeMain::ConvertInParts(int count) {
  if (Converting() || !dropped_) return;
  estimator_.Cancel();
  ++estimate_generation_;
  parts_ = PlanParts(probe_decoder_, *dropped_, count);
  part_ = 0;
  part_files_.clear();
  if (!StartPart()) return;
  converting_since_.start();
  ShowScreen(ScreenProcess);
}

bool TfrmQarvVideoEncodeMain::StartPart() {
  session_ = std::make_unique<TConversionSession>(player_list_->Root(), paths_);
  session_->SetPart(parts_[part_]);
  session_->OnProgress = [this](const TProgressInfo& info) { FFEncoderProgress(info); };
  session_->OnWriting = [this] { lblBFB->setText(tr("正在写入播放器…")); };
  session_->OnEnded = [this](const TSessionOutcome& outcome) { SessionEnded(outcome); };
  if (!session_->Start(*dropped_)) {
    const TSessionOutcome outcome = session_->Outcome();
    DefaultLogger()->Log(nullptr, llError, outcome.Message);
    if (outcome.Failure != TFailure::Input || part_ > 0) {
      // The player's folder refused the file (read-only, full): said as any failed conversion.
      ShowOutcome(outcome);
      return false;
    }
    // Nothing started: the engine cannot read the file after all. The ready screen stays.
    frmQarvVideoEncodeHintForm->ProcShowHint(HintFormatError);
    return false;
  }
  FOutFile = session_->Job().OutFile;
  return true;
}

void TfrmQarvVideoEncodeMain::FFEncoderProgress(const TProgressInfo& reported) {
  // Parts count as one conversion: the part's time goes on from where it starts in the video.
  TProgressInfo info = reported;
  const bool parted = parts_.size() > 1 && dropped_ && dropped_->Duration > 0;
  if (parted) {
    info.CurrentDuration += parts_[part_].Start;
    info.TotalDuration = dropped_->Duration;
  }
  // A file that does not say how long it is gets a moving bar: no percentage can be told.
  const bool known = info.TotalDuration > 0;
  if (known != (pbVideo->maximum() > 0)) pbVideo->setRange(0, known ? 100 : 0);
  if (known) pbVideo->setValue(ProgressPosition(info.CurrentDuration, info.TotalDuration));
  // The label's words in the window's language; its numbers as the job formats them.
  QString label = QString::fromStdString(ProgressLabel(info.CurrentDuration, info.TotalDuration, info.FPS));
  if (parted) label = tr("第 %1/%2 部分  ").arg(part_ + 1).arg(parts_.size()) + label;
  label.replace(QStringLiteral("进度:"), tr("进度:")).replace(QStringLiteral("/秒"), tr("/秒"))
      .replace(QStringLiteral("已转换"), tr("已转换"));
  const int64_t remaining =
      RemainingSeconds(info.CurrentDuration, info.TotalDuration, converting_since_.isValid() ? converting_since_.elapsed() * 1000 : 0);
  if (remaining >= 0) label += tr("  剩余 %1").arg(QString::fromStdString(DurationText(remaining)));
  lblBFB->setText(label);
  emit ProgressShown();
}

void TfrmQarvVideoEncodeMain::SessionEnded(const TSessionOutcome& outcome) {
  if (closing_) return;
  if (outcome.End == TSessionEnd::Finished && parts_.size() > 1) {
    part_files_.push_back(outcome.OutFile);
    // The next part starts at once; the converting screen stays.
    if (part_ + 1 < parts_.size()) {
      ++part_;
      if (StartPart()) return;
      emit ConversionEnded();
      return;
    }
  }
  // The file now has its visible name (or none is left): the one to open and to show; of parts,
  // the first.
  if (outcome.OutputKept) FOutFile = part_files_.empty() ? outcome.OutFile : part_files_.front();
  if (outcome.End == TSessionEnd::Finished) {
    pbVideo->setRange(0, 100);
    pbVideo->setValue(100);
    lblBFB->setText(QString::fromUtf8(kProgressDoneLabel));
  }
  ShowOutcome(outcome);
  // Long conversions are left to run in the background: say when one is over, unless the
  // window is in front anyway or the user stopped it.
  if (!isActiveWindow() && outcome.End != TSessionEnd::Cancelled) {
    const QString name = QFileInfo(QString::fromStdString(outcome.OutFile)).fileName();
    switch (outcome.End) {
      case TSessionEnd::Finished:
        notifier_->Notify(tr("转换完成"), name);
        break;
      case TSessionEnd::Unplugged:
        notifier_->Notify(tr("转换已停止"), tr("播放器已拔出，已写入的部分留在播放器上"));
        break;
      default:
        notifier_->Notify(tr("转换失败"), FailureText(outcome.Failure));
        break;
    }
  }
  emit ConversionEnded();
  // Drives that came during the job are looked at now, unless the completion screen is up: its
  // "again" button rescans.
  if (rescan_after_job_ && outcome.End != TSessionEnd::Finished && outcome.End != TSessionEnd::Failed) {
    rescan_after_job_ = false;
    DrivesChanged();
  }
}

void TfrmQarvVideoEncodeMain::ShowOutcome(const TSessionOutcome& outcome) {
  const qreal dpr = devicePixelRatioF();
  switch (outcome.End) {
    case TSessionEnd::Finished: {
      imgVideoEncodeEnd->SetPicture(SkinPicture("video_encode_end", dpr));
      imgCompleteTitle1->SetPicture(SkinPicture("complete_title1", dpr));
      imgVideoEncodeEnd->setAccessibleName(tr("转换完成！"));
      imgCompleteTitle1->setAccessibleName(tr("视频已存入播放器"));
      pnlComplete->setAccessibleName(tr("转换完成！视频已存入播放器"));
      btnCompletePreview->show();
      btnCompleteBack->hide();
      // A long name loses its middle: its start and its extension say which file it is. Parts:
      // the first, and how many there are; the tooltip names them all.
      const QString name =
          QFileInfo(QString::fromStdString(part_files_.empty() ? outcome.OutFile : part_files_.front())).fileName();
      QString text = tr("已存入：") + name;
      QStringList names;
      for (const std::string& f : part_files_) names << QFileInfo(QString::fromStdString(f)).fileName();
      if (names.size() > 1) text = tr("已存入 %1 个文件：%2 …").arg(names.size()).arg(name);
      lblSavedAs->setText(lblSavedAs->fontMetrics().elidedText(text, Qt::ElideMiddle, lblSavedAs->width()));
      lblSavedAs->setToolTip(names.size() > 1 ? names.join(QLatin1Char('\n')) : name);
      lblSavedAs->setAccessibleName(names.size() > 1 ? tr("已存入：") + names.join(tr("、")) : text);
      lblSavedAs->show();
      ResetEjectState();
      ShowScreen(ScreenComplete);
      break;
    }
    case TSessionEnd::Failed: {
      FOutFile.clear();  // nothing to open
      const char* why = outcome.Failure == TFailure::PlayerFull      ? "fail_player_full"
                        : outcome.Failure == TFailure::OutputRefused ? "fail_output_refused"
                        : outcome.Failure == TFailure::NotSaved      ? "fail_not_saved"
                                                                     : "fail_conversion";
      imgVideoEncodeEnd->SetPicture(SkinPicture("video_encode_fail", dpr));
      imgCompleteTitle1->SetPicture(SkinPicture(why, dpr));
      imgVideoEncodeEnd->setAccessibleName(tr("转换失败"));
      imgCompleteTitle1->setAccessibleName(FailureText(outcome.Failure));
      pnlComplete->setAccessibleName(tr("转换失败：") + FailureText(outcome.Failure));
      btnCompletePreview->hide();
      btnCompleteBack->setVisible(dropped_.has_value());
      lblSavedAs->hide();
      ResetEjectState();
      ShowScreen(ScreenComplete);
      break;
    }
    case TSessionEnd::Cancelled:
      FOutFile.clear();
      ShowScreen(ScreenVideoList);
      SetStatus(tr("转换已取消，转换了一半的文件已从播放器删除。把视频拖到列表上可以重新开始。") +
                (part_files_.empty() ? QString()
                                     : QLatin1Char('\n') + tr("已完成的前 %1 个部分留在播放器上，每个都能单独播放。")
                                                             .arg(part_files_.size())));
      break;
    case TSessionEnd::Unplugged: {
      FOutFile.clear();
      ShowScreen(ScreenCheck);
      // The hint is the moment's signal; the line stays, with what became of the file.
      frmQarvVideoEncodeHintForm->ProcShowHint(HintUnplugged);
      const QString name = QFileInfo(QString::fromStdString(outcome.OutFile)).fileName();
      QString kept;
      if (outcome.OutputKept && !name.isEmpty() && !name.startsWith('.')) {
        const QFontMetrics fm(lblStatus->font());
        kept = tr("已转换的部分留在播放器上，名为“%1”，可以播放到停止的地方。")
                   .arg(fm.elidedText(name, Qt::ElideMiddle, pnlCheck->width() - 60));
      } else {
        // Its rename needed the medium: the hidden part is removed when the player comes back.
        kept = tr("转换了一半的文件没能保存，下次连接播放器时会被删除。");
      }
      SetStatus(tr("播放器在转换时被拔出，转换已停止。") + QLatin1Char('\n') + kept + QLatin1Char('\n') +
                tr("重新连接播放器后可以再转换一次。"));
      break;
    }
  }
}

void TfrmQarvVideoEncodeMain::btnProcessCanelClick() {
  if (!Converting()) return;
  FOutFile.clear();
  session_->Stop(TSessionEnd::Cancelled);  // the session reports the end when the engine has left
}

void TfrmQarvVideoEncodeMain::btnCompletePreviewClick() {
  if (FOutFile.empty()) return;
  const QUrl url = QUrl::fromLocalFile(QString::fromStdString(FOutFile));
  const bool opened = url_opener_ ? url_opener_(url) : QDesktopServices::openUrl(url);
  // Nothing happening at all would leave the user guessing.
  if (!opened) frmQarvVideoEncodeHintForm->ProcShowHint(HintCannotOpen);
}

void TfrmQarvVideoEncodeMain::btnCompleteBackClick() {
  if (!dropped_) return ScanForDevice();
  // The same video, ready again: the player's room may have changed since.
  StartEstimate();
  ShowScreen(ScreenReady);
}

void TfrmQarvVideoEncodeMain::btnCompleteAgainClick() {
  // The file just written is shown once the list has it again.
  if (!FOutFile.empty()) highlight_after_listing_ = fs::path(FOutFile).filename().string();
  ScanForDevice();
}

bool TfrmQarvVideoEncodeMain::CanEject() const {
  if (player_list_->Mount().empty() || player_list_->Mount() == "/") return false;
  std::string root = player_list_->Root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root == player_list_->Mount();
}

void TfrmQarvVideoEncodeMain::ResetEjectState() {
  btnCompleteAgain->show();
  btnCompleteEject->setVisible(CanEject() && !Ejecting());
  btnCompleteEject->setEnabled(true);
  if (Ejecting()) return;  // the running eject reports when it ends
  lblEjectState->hide();
  imgCompleteClose->show();
}

void TfrmQarvVideoEncodeMain::btnCompleteEjectClick() {
  if (Ejecting() || !CanEject()) return;
  // Disabled, the button would hand the focus on to Close, which the next Return would press.
  if (btnCompleteEject->hasFocus()) btnCompleteAgain->setFocus(Qt::OtherFocusReason);
  btnCompleteEject->setEnabled(false);
  imgCompleteClose->hide();
  lblEjectState->setStyleSheet("color: #a9b6c2; background: transparent;");
  lblEjectState->setText(tr("正在弹出…"));
  lblEjectState->show();
  eject_runner_->Start(player_list_->Mount());
}

void TfrmQarvVideoEncodeMain::ShowEjectResult(const TEjectOutcome& outcome) {
  if (outcome.Result == TEjectResult::Ejected) {
    // The player stays listed until its mount goes; then the waiting screen follows, as for any
    // removal. Nothing on it can be opened any more.
    btnCompleteEject->hide();
    btnCompletePreview->hide();
    btnCompleteAgain->hide();
    lblEjectState->setStyleSheet("color: #45cddd; background: transparent;");
    lblEjectState->setText(tr("现在可以拔下播放器了"));
  } else {
    DefaultLogger()->Log(nullptr, llWarning, "The player was not ejected: " + outcome.Message);
    btnCompleteEject->setEnabled(true);
    // Disabled while it ran, the button lost the focus to the next control, Close: the next Return
    // would have quit. It gets it back, for a second try.
    btnCompleteEject->setFocus(Qt::OtherFocusReason);
    lblEjectState->setStyleSheet("color: #ff8a80; background: transparent;");
    // It stays until the next step, with what to do about it; the video itself is whole.
    lblEjectState->setText(outcome.Result == TEjectResult::Busy
                               ? tr("播放器正在使用，无法弹出。关闭正在使用它的程序或窗口，再按“安全弹出”。")
                               : tr("无法弹出播放器。请在文件管理器中弹出它，或稍后再试。"));
  }
  lblEjectState->show();
  imgCompleteClose->hide();
  EnsureVisible(lblEjectState);
  emit EjectEnded();
}

void TfrmQarvVideoEncodeMain::btnResizeBeginClick() {
  estimator_.Cancel();
  ++estimate_generation_;
  dropped_.reset();
  ShowScreen(ScreenVideoList);
}

void TfrmQarvVideoEncodeMain::WMDeviceChange(const TMountChange& change) {
  if (IsRemovalOf(change, player_list_->Mount())) {
    // The player went away: its conversion stops (what was written stays on it), and the window
    // waits for it again. The run's final event then shows the waiting screen too.
    if (Converting()) session_->MountChanged(change);
    player_list_->Forget();
    ShowScreen(ScreenCheck);
    return;
  }
  if (change.Added.empty()) return;  // another drive went away: nothing of ours changed
  if (scan_count_ == 0) return;  // still fading in: the first look, once shown, finds it
  if (Converting()) rescan_after_job_ = true;  // the list is rebuilt once the job has ended
  else DrivesChanged();
}

void TfrmQarvVideoEncodeMain::DrivesChanged() {
  // Another drive coming is no news while the player is there: whatever the window shows of it
  // (the list, a dropped video, a result) stays, and its folder is followed anyway.
  if (!player_list_->Root().empty() && screen_ != ScreenCheck && screen_ >= 0) {
    std::optional<std::string> root = device_ ? device_ : TDeviceScanner(paths_).ScanForDevice();
    if (root && (root->empty() || root->back() != '/')) *root += '/';
    if (root && *root == player_list_->Root()) return;
  }
  ScanForDevice();
}

void TfrmQarvVideoEncodeMain::StopConversionForClose() {
  if (!Converting()) return;
  FOutFile.clear();
  // The partial file goes now: the window is going away.
  session_->Stop(TSessionEnd::Cancelled);
  session_->Wait();
}

void TfrmQarvVideoEncodeMain::closeEvent(QCloseEvent* event) {
  closing_ = true;
  StopConversionForClose();
  QWidget::closeEvent(event);
}

void TfrmQarvVideoEncodeMain::imgMainMouseDown() {
  // Any button on the background moves the whole window, as if its caption were dragged.
  ++move_requests_;
  if (QWindow* w = windowHandle()) w->startSystemMove();
}

void TfrmQarvVideoEncodeMain::btnCloseClick() {
  if (closing_) return;
  closing_ = true;
  // A running conversion stops and its partial file goes before the window fades away.
  StopConversionForClose();
  if (!CanFade()) {
    close();
    return;
  }
  disconnect(&fader_, &TFader::Finished, this, nullptr);
  connect(&fader_, &TFader::Finished, this, [this](int) { close(); });
  fader_.FadeTo(0);
}

}  // namespace qarv::ui

// The window's screens as they are built: every control in its place, named for screen readers
// and in its keyboard order. What the controls do is in main_form.cpp.
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <algorithm>

#include "ui/accessible_tree.h"
#include "ui/main_form.h"
#include "ui/skin.h"
#include "ui/window_shape.h"

namespace qarv::ui {

namespace {

// Positions inside the 374 by 681 window: a panel spans x 31 to 342, and at MakePanel's default
// height it ends at 106 + 464 = 570, 12 pixels above the close button at y 582. No layout manages
// these screens, so a changed constant has to be checked against its neighbours by hand.
constexpr int kPanelLeft = 31;
constexpr int kPanelTop = 106;
constexpr int kPanelWidth = 311;
constexpr int kListPanelHeight = 463;
constexpr int kChooseTop = 421;  // the "choose a video" control at the foot of the list panel

// The video list's panel: white, with the skin's corner radius.
class TWhitePanel : public QWidget {
public:
  using QWidget::QWidget;

protected:
  // Only the rounded shape is filled, so the window's picture stays visible at the four corners.
  // Without a pen no outline is added around the white.
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(rect()), 12, 12);
  }
};

// Hands back the pointer with its own type, so a control can be made, moved and stored in one
// expression. Only the position is set; the size stays as the widget has it.
template <typename T>
T* Place(T* widget, int x, int y) {
  widget->move(x, y);
  return widget;
}

// A picture that carries words: screen readers read them as its name.
TQarvImage* Caption(const char* skin, const QString& words, QWidget* parent, int x, int y) {
  auto* picture = Place(new TQarvImage(skin, parent), x, y);
  ListShownChildrenOnly(picture, QAccessible::StaticText);  // before the name, which may ask for it
  picture->setAccessibleName(words);
  return picture;
}

// An empty description falls back to the name, so screen readers have something for both: the
// progress bar, given only its name, reports that name twice.
void Name(QWidget* w, const QString& name, const QString& description = {}) {
  w->setAccessibleName(name);
  w->setAccessibleDescription(description.isEmpty() ? name : description);
}

// A picture button in its place, with its object name and what screen readers say of it.
TQarvImageButtonEx* Button(const char* skin, const char* object_name, QWidget* parent, int x, int y,
                           const QString& name, const QString& description) {
  auto* b = Place(new TQarvImageButtonEx(skin, parent), x, y);
  b->setObjectName(object_name);
  Name(b, name, description);
  return b;
}

}  // namespace

void TfrmQarvVideoEncodeMain::LayoutListPanel(int bottom) {
  // The list scrolls itself: on a window too short for the whole panel, the panel ends where the
  // window's foot begins, its choose button and the empty player's drawing keeping their places
  // from its foot, so that the list screen never needs the window scrolled.
  const int height = std::clamp(bottom - kPanelTop, kChooseTop - 200, kListPanelHeight);
  const int up = kListPanelHeight - height;
  pnlVideoList->setGeometry(kPanelLeft, kPanelTop, kPanelWidth, height);
  btnChooseVideo->move(12, kChooseTop - up);
  imgVideoListDir->move((kPanelWidth - 87) / 2, 150 - up / 2);
  lblEmptyList->move(0, 226 - up / 2);
  pnlDropTarget->setGeometry(pnlVideoList->rect());
  if (lblStatus->isHidden() || lblStatus->parentWidget() != pnlVideoList) lvVideo->setFixedHeight(btnChooseVideo->y() - 4 - lvVideo->y());
  else SetStatus(lblStatus->text());
}

int TfrmQarvVideoEncodeMain::ScreensBottom() const {
  return screen_ == ScreenVideoList ? pnlVideoList->geometry().bottom() + 1 : kFooterTop;
}

QWidget* TfrmQarvVideoEncodeMain::MakePanel(const char* name, int height) {
  auto* panel = new QWidget(canvas_);
  panel->setObjectName(name);
  ListShownChildrenOnly(panel, QAccessible::Pane);
  panel->setGeometry(kPanelLeft, kPanelTop, kPanelWidth, height);
  return panel;
}

void TfrmQarvVideoEncodeMain::BuildScreens() {
  TQarvImageButtonEx::InstallAccessibility();
  InstallWindowAccessibility();
  // Screen readers see a frame, and of its parts only those shown.
  ListShownChildrenOnly(this, QAccessible::Window);
  content_ = new QWidget(this);
  content_->setObjectName("content");
  content_->setGeometry(0, 0, kWidth, kHeight);
  ListShownChildrenOnly(content_, QAccessible::Pane);
  canvas_ = new QWidget(content_);
  canvas_->setObjectName("canvas");
  canvas_->setGeometry(0, 0, kWidth, kHeight);
  ListShownChildrenOnly(canvas_, QAccessible::Pane);

  imgMain = new TQarvImage("main", canvas_);
  imgMain->setObjectName("imgMain");
  imgMain->SetStretch(true);
  imgMain->setGeometry(0, 0, kWidth, kHeight);
  imgMain->SetReportsMouseDown(true);

  // The foot of the background with the close button, over the screens: it stays put at the
  // bottom of a window shorter than the panel, so that closing is always at hand. The same
  // pixels as the background's foot, cut from its picture at the screen's pixel ratio.
  imgFooter = new TQarvImage(content_);
  imgFooter->setObjectName("imgFooter");
  {
    const qreal dpr = devicePixelRatioF();
    const QPixmap main = SkinPicture("main", dpr);
    QPixmap foot = main.copy(QRect(0, qRound(kFooterTop * main.devicePixelRatio()), main.width(),
                                   main.height() - qRound(kFooterTop * main.devicePixelRatio())));
    foot.setDevicePixelRatio(main.devicePixelRatio());
    imgFooter->SetPicture(foot);
  }
  imgFooter->setGeometry(0, kFooterTop, kWidth, kHeight - kFooterTop);
  imgFooter->SetReportsMouseDown(true);
  btnClose = Button("close", "btnClose", content_, 132, 582, tr("关闭"), tr("关闭程序"));
  btnClose->setToolTip(tr("关闭程序"));
  // A thin bar in the outline's right margin, for a window that scrolls.
  sbWindow = new QScrollBar(Qt::Vertical, content_);
  sbWindow->setObjectName("sbWindow");
  sbWindow->setStyleSheet(
      "QScrollBar:vertical { background: transparent; width: 6px; margin: 0; }"
      "QScrollBar::handle:vertical { background: #6b7c8d; border-radius: 3px; min-height: 32px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
  sbWindow->setFocusPolicy(Qt::NoFocus);
  Name(sbWindow, tr("窗口内容"), tr("窗口比屏幕高：滚动可以看到其余部分"));
  sbWindow->hide();

  QFont small_font("Noto Sans CJK SC");
  small_font.setPixelSize(12);

  // Screen 0: waiting for the player.
  pnlCheck = MakePanel("pnlCheck");
  imgBackGround = new TQarvImage("background", pnlCheck);
  imgBackGround->setObjectName("imgBackGround");
  Caption("logo", QStringLiteral("Orvan Q3"), pnlCheck, 45, 32);
  Caption("pls_input_usb", tr("请连接 Orvan Q3 播放器"), pnlCheck, 17, 250);
  imgCheckTitle = Caption("title", tr("视频转换助手：一拖即转，直接存入播放器"), pnlCheck, 26, 328);
  pnlCheck->setAccessibleName(tr("请连接 Orvan Q3 播放器"));

  // Screen 1: the player's videos.
  pnlVideoList = new TWhitePanel(canvas_);
  pnlVideoList->setObjectName("pnlVideoList");
  ListShownChildrenOnly(pnlVideoList, QAccessible::Pane);
  pnlVideoList->setGeometry(kPanelLeft, kPanelTop, kPanelWidth, kListPanelHeight);
  pnlVideoList->setAccessibleName(tr("播放器中的视频"));
  // The empty player's invitation, centred, seen only while there is no row.
  imgVideoListDir = Place(new TQarvImage("video_list_dir", pnlVideoList), (kPanelWidth - 87) / 2, 150);
  imgVideoListDir->setObjectName("imgVideoListDir");
  lblEmptyList = new QLabel(tr("把视频拖到这里"), pnlVideoList);
  lblEmptyList->setObjectName("lblEmptyList");
  lblEmptyList->setGeometry(0, 226, kPanelWidth, 24);
  lblEmptyList->setAlignment(Qt::AlignCenter);
  QFont empty_font("Noto Sans CJK SC");
  empty_font.setPixelSize(15);
  lblEmptyList->setFont(empty_font);
  lblEmptyList->setStyleSheet("color: #5b6673; background: transparent;");
  lvVideo = new TVideoListView(pnlVideoList);
  lvVideo->setObjectName("lvVideo");
  lvVideo->setGeometry(0, 23, kPanelWidth, kChooseTop - 4 - 23);
  lvVideo->setFrameShape(QFrame::NoFrame);
  lvVideo->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  lvVideo->setEditTriggers(QAbstractItemView::NoEditTriggers);
  lvVideo->setSelectionMode(QAbstractItemView::NoSelection);
  lvVideo->setUniformItemSizes(true);
  lvVideo->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
  // See-through, so that the empty-folder drawing behind the list shows while it has no rows.
  lvVideo->setAutoFillBackground(false);
  lvVideo->viewport()->setAutoFillBackground(false);
  lvVideo->setStyleSheet(
      "QListView { background: transparent; border: none; }"
      "QListView:focus { border: 2px solid #1fb6c9; border-radius: 4px; }"
      "QScrollBar:vertical { background: transparent; width: 8px; margin: 2px 2px 12px 0; }"
      "QScrollBar::handle:vertical { background: #c3ccd4; border-radius: 3px; min-height: 24px; }"
      "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
      "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }");
  list_model_ = &player_list_->Model();
  lvVideo->setModel(list_model_);
  lvVideo->setItemDelegate(new TVideoListDelegate(lvVideo));
  QFont list_font("Tahoma");
  list_font.setPixelSize(11);
  lvVideo->setFont(list_font);
  Name(lvVideo, tr("播放器中的视频"), tr("把视频拖到这个列表上即可转换"));
  Caption("proc_top", tr("播放器中的视频"), pnlVideoList, 0, 0);
  // The header's right end switches the order: newest first or by name.
  btnSort = new QPushButton(pnlVideoList);
  btnSort->setObjectName("btnSort");
  btnSort->setGeometry(kPanelWidth - 150, 0, 146, 22);
  btnSort->setCursor(Qt::PointingHandCursor);
  btnSort->setFont(small_font);
  btnSort->setStyleSheet(
      "QPushButton { color: #ffffff; background: transparent; border: none; text-align: right; padding: 0 8px; }"
      "QPushButton:hover { text-decoration: underline; }"
      "QPushButton:focus { border: 2px solid #1fb6c9; border-radius: 4px; }");
  // For people who cannot drag, or would rather not: the desktop's file dialog.
  btnChooseVideo = new QPushButton(tr("选择视频…"), pnlVideoList);
  btnChooseVideo->setObjectName("btnChooseVideo");
  btnChooseVideo->setGeometry(12, kChooseTop, kPanelWidth - 24, 32);
  btnChooseVideo->setCursor(Qt::PointingHandCursor);
  btnChooseVideo->setFont(small_font);
  btnChooseVideo->setStyleSheet(
      "QPushButton { color: #0b5f6a; background: #eef7f8; border: 1px solid #9fd3da; border-radius: 8px; }"
      "QPushButton:hover { background: #dff1f3; }"
      "QPushButton:pressed { background: #cbe9ed; padding-top: 1px; }"
      "QPushButton:focus { border: 2px solid #1fb6c9; }");
  Name(btnChooseVideo, tr("选择视频…"), tr("从文件夹中选择一个视频来转换"));
  // Shown while files are dragged over the list: where to let go.
  pnlDropTarget = new TDropTarget(pnlVideoList);
  pnlDropTarget->setObjectName("pnlDropTarget");
  pnlDropTarget->setGeometry(pnlVideoList->rect());
  pnlDropTarget->hide();

  // Screen 2: ready to convert.
  pnlReady = MakePanel("pnlReady");
  pnlReady->setAccessibleName(tr("视频已就绪"));
  imgLogoICO = Place(new TQarvImage("logo_ico", pnlReady), 119, 32);
  imgLogoICO->setObjectName("imgLogoICO");
  imgReadyTitle = Caption("video_encode_begin", tr("视频已就绪"), pnlReady, 39, 150);
  imgReadyCaption = Caption("wyzbhlnn", tr("我已准备好了，你呢？"), pnlReady, 59, 290);
  // In the caption's place when the video will not fit: what to do instead.
  lblNoRoom = new QLabel(pnlReady);
  lblNoRoom->setObjectName("lblNoRoom");
  lblNoRoom->setGeometry(24, 284, 263, 34);
  lblNoRoom->setAlignment(Qt::AlignCenter);
  lblNoRoom->setWordWrap(true);
  lblNoRoom->setFont(small_font);
  lblNoRoom->setStyleSheet("color: #a9b6c2; background: transparent;");
  lblNoRoom->hide();
  btnBeginEncode = Button("begin_encode", "btnBeginEncode", pnlReady, 24, 376, tr("开始转换"), tr("把这个视频转换后存入播放器"));
  btnResizeBegin = Button("resize_begin", "btnResizeBegin", pnlReady, 154, 376, tr("重新选择"), tr("回到视频列表，另选一个视频"));
  lblFileName = new QLabel(pnlReady);
  lblFileName->setObjectName("lblFileName");
  lblFileName->setGeometry(24, 196, 263, 44);
  lblFileName->setAlignment(Qt::AlignCenter);
  lblFileName->setStyleSheet("color: #a9b6c2; background: transparent;");
  QFont name_font("Noto Sans CJK SC");
  name_font.setPixelSize(13);
  lblFileName->setFont(name_font);
  lblEstimate = new QLabel(pnlReady);
  lblEstimate->setObjectName("lblEstimate");
  lblEstimate->setGeometry(24, 244, 263, 36);
  lblEstimate->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  lblEstimate->setFont(small_font);
  lblPlan = new QLabel(pnlReady);
  lblPlan->setObjectName("lblPlan");
  lblPlan->setGeometry(24, 318, 263, 20);
  lblPlan->setAlignment(Qt::AlignCenter);
  lblPlan->setStyleSheet("color: #a9b6c2; background: transparent;");
  lblPlan->setFont(small_font);
  // Under it, the sound and subtitles: a chooser (placed and sized by ShowPlanLines) or a line.
  btnTracks = new TTrackChooser(pnlReady);
  btnTracks->setObjectName("btnTracks");
  btnTracks->setGeometry(24, 342, 263, 26);
  btnTracks->setFont(small_font);
  btnTracks->hide();
  lblTracks = new QLabel(pnlReady);
  lblTracks->setObjectName("lblTracks");
  lblTracks->setGeometry(24, 342, 263, 26);
  lblTracks->setAlignment(Qt::AlignCenter);
  lblTracks->setStyleSheet("color: #a9b6c2; background: transparent;");
  lblTracks->setFont(small_font);
  lblTracks->hide();

  // Screen 3: converting.
  pnlProcess = MakePanel("pnlProcess");
  pnlProcess->setAccessibleName(tr("正在转换…"));
  Caption("process_title1", tr("正在转换…"), pnlProcess, 76, 150);
  Place(new TQarvImage("process", pnlProcess), 22, 187);
  pbVideo = new QProgressBar(pnlProcess);
  pbVideo->setObjectName("pbVideo");
  pbVideo->setGeometry(30, 198, 253, 4);
  pbVideo->setRange(0, 100);
  pbVideo->setTextVisible(false);
  pbVideo->setStyleSheet(
      "QProgressBar { border: none; background: transparent; }"
      "QProgressBar::chunk { background: qlineargradient(x1:0, y1:0, x2:1, y2:0, stop:0 #168a99, stop:1 #45cddd);"
      " border-radius: 2px; }");
  Name(pbVideo, tr("转换进度"));
  lblBFB = new QLabel(pnlProcess);
  lblBFB->setObjectName("lblBFB");
  lblBFB->setGeometry(26, 216, 263, 16);
  lblBFB->setAlignment(Qt::AlignCenter);
  QFont label_font("Tahoma");
  label_font.setPointSize(10);
  lblBFB->setFont(label_font);
  lblBFB->setStyleSheet("color: #ffffff; background: transparent;");
  Caption("process_title2", tr("转换完成前请不要拔出播放器"), pnlProcess, 26, 238);
  btnProcessCanel = Button("process_cancel", "btnProcessCanel", pnlProcess, 101, 411, tr("取消"), tr("停止转换，不留下转换了一半的文件"));

  // Screen 4: finished (or failed).
  pnlComplete = MakePanel("pnlComplete");
  imgVideoEncodeEnd = Place(new TQarvImage("video_encode_end", pnlComplete), 51, 151);
  imgVideoEncodeEnd->setObjectName("imgVideoEncodeEnd");
  ListShownChildrenOnly(imgVideoEncodeEnd, QAccessible::StaticText);
  imgCompleteTitle1 = Place(new TQarvImage("complete_title1", pnlComplete), 48, 190);
  imgCompleteTitle1->setObjectName("imgCompleteTitle1");
  ListShownChildrenOnly(imgCompleteTitle1, QAccessible::StaticText);
  lblSavedAs = new QLabel(pnlComplete);
  lblSavedAs->setObjectName("lblSavedAs");
  lblSavedAs->setGeometry(24, 218, 263, 20);
  lblSavedAs->setAlignment(Qt::AlignCenter);
  lblSavedAs->setFont(small_font);
  lblSavedAs->setStyleSheet("color: #a9b6c2; background: transparent;");
  btnCompletePreview = Button("complete_preview", "btnCompletePreview", pnlComplete, 102, 254,
                                    tr("打开视频"), tr("用电脑上的播放程序打开转换好的视频"));
  // After a failure the open button's place is the way back, to try again.
  btnCompleteBack = Button("complete_back", "btnCompleteBack", pnlComplete, 102, 254, tr("返回"), tr("回到就绪的视频，再试一次"));
  btnCompleteBack->hide();
  btnCompleteAgain = Button("complete_again", "btnCompleteAgain", pnlComplete, 102, 306,
                                  tr("再转一个"), tr("回到视频列表，再转换一个视频"));
  btnCompleteEject = Button("complete_eject", "btnCompleteEject", pnlComplete, 102, 358,
                                  tr("安全弹出"), tr("弹出播放器，然后就可以拔下它了"));
  btnCompleteEject->setToolTip(tr("弹出播放器，然后就可以拔下它了"));
  imgCompleteClose = Caption("complete_close", tr("拔下播放器前请先安全弹出"), pnlComplete, 0, 417);
  lblEjectState = new QLabel(pnlComplete);
  lblEjectState->setObjectName("lblEjectState");
  lblEjectState->setGeometry(16, 422, 279, 40);
  lblEjectState->setAlignment(Qt::AlignCenter);
  lblEjectState->setWordWrap(true);
  lblEjectState->setFont(small_font);
  lblEjectState->hide();

  // The lasting line, placed on the screen it speaks on (SetStatus).
  lblStatus = new QLabel(pnlCheck);
  lblStatus->setObjectName("lblStatus");
  lblStatus->setWordWrap(true);
  lblStatus->setFont(small_font);
  lblStatus->hide();

  // The keyboard goes top to bottom; only the shown screen's controls take part.
  QWidget* order[] = {btnSort,          lvVideo,         btnChooseVideo,     btnTracks,          btnBeginEncode,
                      btnResizeBegin,   btnProcessCanel, btnCompletePreview, btnCompleteBack,
                      btnCompleteAgain, btnCompleteEject, btnClose};
  for (size_t i = 1; i < std::size(order); ++i) setTabOrder(order[i - 1], order[i]);
}

}  // namespace qarv::ui

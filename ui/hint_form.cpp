#include "ui/hint_form.h"

#include <QAccessible>

#include <QAbstractButton>
#include <QDropEvent>
#include <QMouseEvent>
#include <QPainter>

#include "ui/accessible_tree.h"
#include "ui/image_button.h"
#include "ui/skin.h"

namespace qarv::ui {

namespace {
constexpr int kLeft = 31;
constexpr int kTopDrop = 300;
constexpr int kTopOther = 481;
// The unplugged hint shows on the waiting screen: over the player's drawing, clear of the lines
// under it that say what happened.
constexpr int kTopUnplugged = 150;
constexpr int kListFoot = 46;  // the list panel's choose button and its margins
}  // namespace

TfrmQarvVideoEncodeHintForm::TfrmQarvVideoEncodeHintForm(QWidget* parent) : QWidget(parent) {
  setObjectName("frmQarvVideoEncodeHintForm");
  resize(311, 87);
  setAttribute(Qt::WA_TranslucentBackground);
  setAcceptDrops(true);
  // Read as the words it shows (its name), and only while it shows.
  ListShownChildrenOnly(this, QAccessible::StaticText);
  const qreal dpr = devicePixelRatioF();
  pictures_[HintDrop] = SkinPictureBlackTransparent("hint_drop", dpr);
  pictures_[HintSelectOne] = SkinPictureBlackTransparent("hint_select_one", dpr);
  pictures_[HintFormatError] = SkinPictureBlackTransparent("hint_format_error", dpr);
  pictures_[HintNoVideo] = SkinPictureBlackTransparent("hint_no_video", dpr);
  pictures_[HintUnplugged] = SkinPictureBlackTransparent("hint_unplugged", dpr);
  pictures_[HintCannotOpen] = SkinPictureBlackTransparent("hint_cannot_open", dpr);
  connect(&fader_, &TFader::AlphaChanged, this, &TfrmQarvVideoEncodeHintForm::AlphaChanged);
  // The timer runs from creation: its first tick fades out whatever hint shows by then.
  timer1_.setInterval(kShowMs);
  connect(&timer1_, &QTimer::timeout, this, &TfrmQarvVideoEncodeHintForm::Timer1Timer);
  timer1_.start();
  hide();  // shown while its alpha is above 0; see-through and click-through otherwise
}

int TfrmQarvVideoEncodeHintForm::VisiblePicture() const {
  for (int i = 0; i < kHintCount; ++i)
    if (visible_[i]) return i;
  return -1;
}

void TfrmQarvVideoEncodeHintForm::PlaceHint() {
  QWidget* host = parentWidget();
  const QPoint origin = host && host->window() ? host->window()->geometry().topLeft() : QPoint();
  QPoint pos = this->pos() + origin;
  pos.setX(FParentRect.left() + kLeft);
  if (FHintType == HintDrop) pos.setY(FParentRect.top() + kTopDrop);
  else if (FHintType == HintUnplugged) pos.setY(FParentRect.top() + kTopUnplugged);
  else if (FHintType > HintDrop && FHintType < kHintCount) pos.setY(FParentRect.top() + kTopOther);
  pos -= origin;
  if (band_bottom_ > band_top_) {
    // Over the list, the drop hint keeps clear of the choose button at the list's foot.
    const int bottom = band_bottom_ - (FHintType == HintDrop ? kListFoot : 0);
    pos.setY(std::max(band_top_, std::min(pos.y(), bottom - height())));
  }
  move(pos);
}

void TfrmQarvVideoEncodeHintForm::SetVisibleBand(int top, int bottom) {
  band_top_ = top;
  band_bottom_ = bottom;
  PlaceHint();
}

void TfrmQarvVideoEncodeHintForm::SetParentRect(const QRect& ParentRect) {
  FParentRect = ParentRect;
  PlaceHint();
}

QString TfrmQarvVideoEncodeHintForm::HintText(int iHintType) {
  switch (iHintType) {
    case HintDrop: return tr("把视频拖到这里");
    case HintSelectOne: return tr("一次只能转换一个文件");
    case HintFormatError: return tr("不支持这种文件格式");
    case HintNoVideo: return tr("这个文件没有视频画面");
    case HintUnplugged: return tr("播放器已拔出，转换已停止");
    case HintCannotOpen: return tr("没有可以播放这个视频的程序");
    default: return QString();
  }
}

void TfrmQarvVideoEncodeHintForm::ProcShowHint(int iHintType) {
  FHintType = iHintType;
  // A picture says nothing to a screen reader: its words are the hint's name, announced.
  setAccessibleName(HintText(iHintType));
  if (QAccessible::isActive()) {
    QAccessibleEvent changed(this, QAccessible::NameChanged);
    QAccessible::updateAccessibility(&changed);
    QAccessibleEvent alert(this, QAccessible::Alert);
    QAccessible::updateAccessibility(&alert);
  }
  PlaceHint();
  for (int i = 0; i < kHintCount; ++i) visible_[i] = i == iHintType;
  update();
  if (fader_.Alpha() < kShownAlpha) {
    show();
    raise();
    fader_.FadeTo(kShownAlpha);
  }
  // A timer that already runs keeps running: a second hint does not extend the time.
  if (!timer1_.isActive()) timer1_.start();
}

void TfrmQarvVideoEncodeHintForm::Timer1Timer() {
  timer1_.stop();
  if (fader_.Alpha() > 0 || fader_.Fading()) fader_.FadeTo(0);
}

void TfrmQarvVideoEncodeHintForm::AlphaChanged(int alpha) {
  setVisible(alpha > 0);
  update();
}

void TfrmQarvVideoEncodeHintForm::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  // Fully shown is opaque: the words must not mix with the rows and buttons beneath.
  painter.setOpacity(std::min(1.0, fader_.Alpha() / static_cast<double>(kShownAlpha)));
  for (int i = 0; i < kHintCount; ++i)  // stacked in creation order, the last on top
    if (visible_[i] && !pictures_[i].isNull()) painter.drawPixmap(QPointF(0, 0), pictures_[i]);
}

void TfrmQarvVideoEncodeHintForm::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  imgHintClick();
  // A click meant for a button the hint lies over reaches that button.
  QWidget* host = parentWidget();
  if (!host) return;
  const QPoint at = mapTo(host, event->position().toPoint());
  setAttribute(Qt::WA_TransparentForMouseEvents, true);
  QWidget* under = host->childAt(at);
  setAttribute(Qt::WA_TransparentForMouseEvents, false);
  for (QWidget* w = under; w && w != host; w = w->parentWidget()) {
    if (auto* b = qobject_cast<TQarvImageButtonEx*>(w)) return b->click();
    if (auto* b = qobject_cast<QAbstractButton*>(w)) return b->click();
  }
}

void TfrmQarvVideoEncodeHintForm::dragEnterEvent(QDragEnterEvent* event) { emit DragEntered(event); }

void TfrmQarvVideoEncodeHintForm::dragMoveEvent(QDragMoveEvent* event) { event->accept(); }

void TfrmQarvVideoEncodeHintForm::dropEvent(QDropEvent* event) { emit DropReceived(event); }

void TfrmQarvVideoEncodeHintForm::dragLeaveEvent(QDragLeaveEvent*) { emit DragLeft(); }

}  // namespace qarv::ui

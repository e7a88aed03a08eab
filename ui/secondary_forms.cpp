/*
 * Builds four small forms whose constructors do all the work: a frameless picture dialog with a
 * row of disabled player buttons, two bare frameless windows of fixed size, and a widget showing a
 * single hint picture. Child controls belong to their form and are freed with it. The only signal
 * connected is the click of the dialog's one enabled button.
 */
#include "ui/secondary_forms.h"

#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QToolButton>

#include "ui/image.h"
#include "ui/skin.h"

namespace qarv::ui {

TfrmQarvVideoEncodePreview::TfrmQarvVideoEncodePreview(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::FramelessWindowHint) {
  setObjectName("frmQarvVideoEncodePreview");
  setFixedSize(681, 374);
  // Pixels that nothing paints stay see-through, so the stretched picture gives the frameless
  // dialog its outline.
  setAttribute(Qt::WA_TranslucentBackground);
  imgMain = new TQarvImage("preview_main", this);
  imgMain->setGeometry(0, 0, 681, 374);
  imgMain->SetStretch(true);
  Panel1 = new QWidget(this);
  Panel1->setObjectName("Panel1");
  Panel1->setGeometry(106, 32, 464, 313);
  Panel1->setStyleSheet("background: #0b1117; border-radius: 8px;");
  MediaPlayer1 = new QWidget(this);
  MediaPlayer1->setObjectName("MediaPlayer1");
  // A later sibling of Panel1, so it lies on top of it: both end at y 345, and the button row
  // covers the panel's lowest 30 pixels.
  MediaPlayer1->setGeometry(216, 315, 253, 30);
  auto* bar = new QHBoxLayout(MediaPlayer1);
  bar->setContentsMargins(0, 0, 0, 0);
  bar->setSpacing(2);
  // No file is ever opened: the player's buttons stay idle.
  for (QStyle::StandardPixmap icon : {QStyle::SP_MediaPlay, QStyle::SP_MediaPause, QStyle::SP_MediaStop,
                                      QStyle::SP_MediaSkipBackward, QStyle::SP_MediaSkipForward}) {
    auto* b = new QToolButton(MediaPlayer1);
    b->setIcon(style()->standardIcon(icon));
    b->setEnabled(false);
    b->setAutoRaise(true);
    bar->addWidget(b);
  }
  auto* button1 = new QPushButton("Button1", this);
  button1->setObjectName("Button1");
  button1->setGeometry(592, 160, 75, 25);
  connect(button1, &QPushButton::clicked, this, &TfrmQarvVideoEncodePreview::Button1Click);
  // Without a screen the dialog keeps its default position. On a free area of 1920 by 1080 at the
  // origin the centres are 959, 539 and 340, 186, so it moves to 619, 353.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

TForm1::TForm1(QWidget* parent) : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName("Form1");
  setWindowTitle("Form1");
  setFixedSize(374, 681);
  // Fully transparent from the start: showing the window reveals nothing until its opacity is
  // raised.
  setWindowOpacity(0.0);
}

TfrmQarvVideoEncodePlsInputUsb::TfrmQarvVideoEncodePlsInputUsb(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint) {
  setObjectName("frmQarvVideoEncodePlsInputUsb");
  setFixedSize(275, 43);
}

TfreQarvVideoEncodeHint::TfreQarvVideoEncodeHint(QWidget* parent) : QWidget(parent) {
  imgHintFormatError = new TQarvImage(this);
  // The pixel ratio is read once, here; the widget's size stays 312 by 87 logical pixels whatever
  // the ratio.
  imgHintFormatError->SetPicture(SkinPictureBlackTransparent("hint_format_error", devicePixelRatioF()));
  imgHintFormatError->resize(312, 87);
  resize(312, 87);
}

}  // namespace qarv::ui

// The program's other windows. None takes part in the user's work: three are made at start-up
// and stay hidden, and the preview window is shown only from a button that is never visible.
#pragma once

#include <QDialog>
#include <QWidget>

namespace qarv::ui {

class TQarvImage;

// A video preview: the skin's landscape background, an empty display area and an idle media bar.
class TfrmQarvVideoEncodePreview : public QDialog {
  Q_OBJECT
public:
  explicit TfrmQarvVideoEncodePreview(QWidget* parent = nullptr);

  TQarvImage* imgMain;
  QWidget* Panel1;
  QWidget* MediaPlayer1;

private:
  void Button1Click() { close(); }
};

class TForm1 : public QWidget {
  Q_OBJECT
public:
  explicit TForm1(QWidget* parent = nullptr);
};

class TfrmQarvVideoEncodePlsInputUsb : public QWidget {
  Q_OBJECT
public:
  explicit TfrmQarvVideoEncodePlsInputUsb(QWidget* parent = nullptr);
};

// A frame with the format-error picture; nothing creates it.
class TfreQarvVideoEncodeHint : public QWidget {
  Q_OBJECT
public:
  explicit TfreQarvVideoEncodeHint(QWidget* parent = nullptr);

  TQarvImage* imgHintFormatError;
};

}  // namespace qarv::ui

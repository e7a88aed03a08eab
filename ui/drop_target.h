// What the video list shows while files are dragged over it: an outline in the skin's accent and
// the words "release to convert", so that the drop target is plain before the drop.
#pragma once

#include <QWidget>

namespace qarv::ui {

class TDropTarget : public QWidget {
  Q_OBJECT
public:
  explicit TDropTarget(QWidget* parent = nullptr);
  QString Text() const;

protected:
  void paintEvent(QPaintEvent*) override;
};

}  // namespace qarv::ui

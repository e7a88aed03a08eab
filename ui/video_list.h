// The player's video list: the rows' records, the painting of a row, and the list control that
// takes the dropped file.
#pragma once

#include <QAbstractListModel>
#include <QImage>
#include <QListView>
#include <QStyledItemDelegate>
#include <QUrl>
#include <memory>
#include <vector>

#include "app/video_library.h"

namespace qarv::ui {

// The thumbnail of a row as a picture that shares the record's pixels (null when there is none).
QImage ThumbnailImage(const TBitmap& bitmap);

class TVideoListModel : public QAbstractListModel {
  Q_OBJECT
public:
  enum Roles { NameRole = Qt::UserRole + 1, DetailsRole, ThumbnailRole, HighlightRole };
  using QAbstractListModel::QAbstractListModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Taken in at its place in the order; `written` is when the file was last written (ns).
  void Append(std::unique_ptr<TQarvVEVideoInfoRec> rec, int64_t written = 0);
  void Clear();
  // Newest first (by when written) or by name, letter case aside; rows equal in the order keep
  // the order they came in. A new order moves the rows, and every index kept (the view's
  // current row) moves with its row.
  TListOrder Order() const { return order_; }
  void SetOrder(TListOrder order);
  const TQarvVEVideoInfoRec& Row(int i) const { return *rows_[static_cast<size_t>(i)].rec; }
  // The row drawn as the one just written (-1: none); a new list has none.
  void SetHighlighted(int row);
  int Highlighted() const { return highlighted_; }

private:
  struct TRow {
    std::unique_ptr<TQarvVEVideoInfoRec> rec;
    QImage thumbnail;
    int64_t written = 0;
  };
  QString Details(const TQarvVEVideoInfoRec& rec) const;
  bool Before(const TRow& a, const TRow& b) const;

  std::vector<TRow> rows_;
  int highlighted_ = -1;
  TListOrder order_ = TListOrder::NewestFirst;
};

// Paints a row: the thumbnail in a 60x60 square, the name in bold over up to two lines, and the
// details line in grey beneath; a faint line between rows.
class TVideoListDelegate : public QStyledItemDelegate {
  Q_OBJECT
public:
  static constexpr int kRowHeight = 66;
  static constexpr int kThumbnailSide = 60;  // the thumbnail's square, in the window's pixels
  // The box a row's thumbnail is made to fit on a screen of `device_pixel_ratio`: its square in
  // device pixels, so that it is painted without being scaled again.
  static TThumbnailBox ThumbnailBox(qreal device_pixel_ratio);
  using QStyledItemDelegate::QStyledItemDelegate;
  void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
};

// The list control: read-only, no horizontal scroll bar; files dropped on it are reported.
class TVideoListView : public QListView {
  Q_OBJECT
public:
  explicit TVideoListView(QWidget* parent = nullptr);

signals:
  void FilesDropped(const QList<QUrl>& urls);
  // Files are being dragged over the list (true) or no longer are (false).
  void DragActive(bool active);

protected:
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;
};

}  // namespace qarv::ui

#include "ui/video_list.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

namespace qarv::ui {

QImage ThumbnailImage(const TBitmap& bitmap) {
  if (bitmap.Empty()) return {};
  switch (bitmap.PixelFormat()) {
    case TPixelFormat::pf24bit:
      return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Stride(), QImage::Format_BGR888);
    case TPixelFormat::pf32bit:
      return QImage(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.Stride(), QImage::Format_RGB32);
    default:
      return {};  // the list asks the decoder for 24 bits
  }
}

int TVideoListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TVideoListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TRow& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case NameRole:
    case Qt::AccessibleTextRole:
      return QString::fromStdString(row.rec->VideoName);
    case DetailsRole:
      return QString::fromStdString(row.rec->VideoOther);
    case ThumbnailRole:
      return row.thumbnail;
    default:
      return {};
  }
}

Qt::ItemFlags TVideoListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void TVideoListModel::Append(std::unique_ptr<TQarvVEVideoInfoRec> rec) {
  const int n = rowCount();
  beginInsertRows({}, n, n);
  QImage thumbnail = ThumbnailImage(rec->VideoImage);
  rows_.push_back({std::move(rec), std::move(thumbnail)});
  endInsertRows();
}

void TVideoListModel::Clear() {
  beginResetModel();
  rows_.clear();
  endResetModel();
}

namespace {

// `text` wrapped at word boundaries into at most `lines` lines of `width`, the last one cut with
// an ellipsis when the text goes on.
void DrawWrapped(QPainter* p, const QString& text, const QFont& font, const QRect& box, int lines) {
  const QFontMetrics fm(font);
  QTextLayout layout(text, font);
  QTextOption opt;
  opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(opt);
  layout.beginLayout();
  int y = box.top();
  for (int i = 0; i < lines; ++i) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(box.width());
    const QString part = text.mid(line.textStart(), line.textLength());
    const bool last = i == lines - 1;
    const QString shown = last ? fm.elidedText(text.mid(line.textStart()), Qt::ElideRight, box.width()) : part;
    p->drawText(QRect(box.left(), y, box.width(), fm.height()), Qt::AlignLeft | Qt::AlignVCenter, shown.trimmed());
    y += fm.height();
  }
  layout.endLayout();
}

}  // namespace

void TVideoListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  p->save();
  p->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  // Rows are opaque: the empty-folder drawing behind the list shows only while it has none.
  p->fillRect(r, Qt::white);

  // The thumbnail keeps its proportions inside its 60x60 square, on a dark ground.
  const QRectF square(r.left() + 3, r.top() + 3, 60, 60);
  QPainterPath clip;
  clip.addRoundedRect(square, 4, 4);
  p->fillPath(clip, QColor("#1b2733"));
  const QImage thumb = index.data(TVideoListModel::ThumbnailRole).value<QImage>();
  if (!thumb.isNull()) {
    QSizeF size = thumb.size();
    size.scale(square.size(), Qt::KeepAspectRatio);
    const QRectF target(square.center().x() - size.width() / 2, square.center().y() - size.height() / 2, size.width(),
                        size.height());
    p->setClipPath(clip);
    p->drawImage(target, thumb);
    p->setClipping(false);
  }

  QFont name_font = option.font;
  name_font.setPointSize(10);
  name_font.setBold(true);
  const int h = QFontMetrics(name_font).height();
  p->setFont(name_font);
  p->setPen(Qt::black);
  DrawWrapped(p, index.data(TVideoListModel::NameRole).toString(), name_font,
              QRect(r.left() + 66, r.top() + 5, r.width() - 66 - 20, 2 * h), 2);

  QFont details_font = option.font;
  details_font.setPointSize(9);
  details_font.setBold(false);
  const QFontMetrics dm(details_font);
  p->setFont(details_font);
  p->setPen(QColor(68, 68, 68));
  const QRect details(r.left() + 66, r.bottom() - dm.height() - 4, r.width() - 66 - 8, dm.height());
  p->drawText(details, Qt::AlignLeft | Qt::AlignVCenter,
              dm.elidedText(index.data(TVideoListModel::DetailsRole).toString(), Qt::ElideRight, details.width()));

  p->setPen(QColor("#e3e8ec"));
  p->drawLine(QPointF(r.left() + 8, r.bottom() + 0.5), QPointF(r.right() - 8, r.bottom() + 0.5));
  p->restore();
}

QSize TVideoListDelegate::sizeHint(const QStyleOptionViewItem& option, const QModelIndex&) const {
  return {option.rect.width() > 0 ? option.rect.width() : 300, kRowHeight};
}

TVideoListView::TVideoListView(QWidget* parent) : QListView(parent) {
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDragDropMode(QAbstractItemView::DropOnly);
}

void TVideoListView::dragEnterEvent(QDragEnterEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  else event->ignore();
}

void TVideoListView::dragMoveEvent(QDragMoveEvent* event) {
  if (event->mimeData()->hasUrls()) event->acceptProposedAction();
  else event->ignore();
}

void TVideoListView::dropEvent(QDropEvent* event) {
  if (!event->mimeData()->hasUrls()) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  emit FilesDropped(event->mimeData()->urls());
}

}  // namespace qarv::ui

#include "ui/video_list.h"

#include "ui/text_fit.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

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

QString TVideoListModel::Details(const TQarvVEVideoInfoRec& rec) const {
  // The details' words in the window's language.
  return QString::fromStdString(rec.VideoOther)
      .replace(QString::fromUtf8(kUnknownDuration), tr("时长未知"))
      .replace(QString::fromUtf8(kAudioOnly), tr("仅音频"));
}

int TVideoListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

QVariant TVideoListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() >= rowCount()) return {};
  const TRow& row = rows_[static_cast<size_t>(index.row())];
  switch (role) {
    case NameRole:
      return QString::fromStdString(row.rec->VideoName);
    case Qt::AccessibleTextRole: {
      // "name, duration, size": the details without the extension the name already says.
      QStringList parts = Details(*row.rec).split(QStringLiteral("  "), Qt::SkipEmptyParts);
      if (parts.size() > 2) parts.removeLast();
      parts.prepend(QString::fromStdString(row.rec->VideoName));
      return parts.join(QStringLiteral(", "));
    }
    case HighlightRole:
      return index.row() == highlighted_;
    case DetailsRole:
      return Details(*row.rec);
    case ThumbnailRole:
      return row.thumbnail;
    default:
      return {};
  }
}

Qt::ItemFlags TVideoListModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

bool TVideoListModel::Before(const TRow& a, const TRow& b) const {
  switch (order_) {
    case TListOrder::NewestFirst: return a.written > b.written;
    case TListOrder::ByName: return QString::fromStdString(a.rec->VideoName).compare(QString::fromStdString(b.rec->VideoName), Qt::CaseInsensitive) < 0;
    default: return false;
  }
}

void TVideoListModel::Append(std::unique_ptr<TQarvVEVideoInfoRec> rec, int64_t written) {
  TRow row{std::move(rec), {}, written};
  row.thumbnail = ThumbnailImage(row.rec->VideoImage);
  // After every row that is not behind it: rows that come in the order go to the end at once.
  const auto at = std::upper_bound(rows_.begin(), rows_.end(), row, [this](const TRow& a, const TRow& b) { return Before(a, b); });
  const int n = static_cast<int>(at - rows_.begin());
  beginInsertRows({}, n, n);
  rows_.insert(at, std::move(row));
  if (highlighted_ >= n) ++highlighted_;
  endInsertRows();
}

void TVideoListModel::SetOrder(TListOrder order) {
  if (order == order_) return;
  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  order_ = order;
  std::vector<int> from(rows_.size());
  for (size_t i = 0; i < from.size(); ++i) from[i] = static_cast<int>(i);
  std::stable_sort(from.begin(), from.end(), [this](int a, int b) {
    return Before(rows_[static_cast<size_t>(a)], rows_[static_cast<size_t>(b)]);
  });
  std::vector<TRow> sorted;
  sorted.reserve(rows_.size());
  std::vector<int> to(rows_.size());
  for (size_t i = 0; i < from.size(); ++i) {
    to[static_cast<size_t>(from[i])] = static_cast<int>(i);
    sorted.push_back(std::move(rows_[static_cast<size_t>(from[i])]));
  }
  rows_ = std::move(sorted);
  if (highlighted_ >= 0) highlighted_ = to[static_cast<size_t>(highlighted_)];
  const QModelIndexList kept = persistentIndexList();
  QModelIndexList moved;
  for (const QModelIndex& i : kept) moved << index(to[static_cast<size_t>(i.row())]);
  changePersistentIndexList(kept, moved);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}

void TVideoListModel::Clear() {
  beginResetModel();
  rows_.clear();
  highlighted_ = -1;
  endResetModel();
}

void TVideoListModel::SetHighlighted(int row) {
  const int before = highlighted_;
  highlighted_ = row >= 0 && row < rowCount() ? row : -1;
  for (int r : {before, highlighted_})
    if (r >= 0) emit dataChanged(index(r), index(r), {HighlightRole});
}


void TVideoListDelegate::paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const {
  const QRect r = option.rect;
  p->save();
  p->setRenderHints(QPainter::Antialiasing | QPainter::SmoothPixmapTransform | QPainter::TextAntialiasing);
  // Rows are opaque: the empty-folder drawing behind the list shows only while it has none. The
  // file just written stands out in a pale accent.
  p->fillRect(r, index.data(TVideoListModel::HighlightRole).toBool() ? QColor("#e2f5f7") : QColor(Qt::white));

  // The thumbnail keeps its proportions inside its 60x60 square, on a dark ground, centred in the
  // row's height and set in as far as the header's title and the separators.
  constexpr int kInset = 12, kThumb = kThumbnailSide, kGap = 8;
  const int pad = (r.height() - kThumb) / 2;
  const QRectF square(r.left() + kInset, r.top() + pad, kThumb, kThumb);
  QPainterPath clip;
  clip.addRoundedRect(square, 4, 4);
  p->fillPath(clip, QColor("#1b2733"));
  const QImage thumb = index.data(TVideoListModel::ThumbnailRole).value<QImage>();
  if (!thumb.isNull()) {
    QSizeF size = thumb.size();
    size.scale(square.size(), Qt::KeepAspectRatio);
    // On whole device pixels: a thumbnail made at its painted size is then copied as it is, not
    // blurred by half a pixel.
    const qreal ratio = p->device() ? p->device()->devicePixelRatioF() : 1;
    const QRectF target(std::round((square.center().x() - size.width() / 2) * ratio) / ratio,
                        std::round((square.center().y() - size.height() / 2) * ratio) / ratio, size.width(),
                        size.height());
    p->setClipPath(clip);
    p->drawImage(target, thumb);
    p->setClipping(false);
  }

  // The texts run from the thumbnail's gap to the same inset on the right: the name from the
  // thumbnail's top, the details line ending at its bottom. Colours: ui/skin/make_skin.py checks them.
  const int left = r.left() + kInset + kThumb + kGap;
  const int width = r.right() - kInset - left + 1;
  QFont name_font = option.font;
  name_font.setPixelSize(13);
  name_font.setBold(true);
  const int h = QFontMetrics(name_font).height();
  p->setFont(name_font);
  p->setPen(QColor("#000000"));
  // A long name loses its middle, not its end: the "(1)" and the extension tell a copy from the
  // video it copies.
  const QStringList name_lines =
      FitNameInTwoLines(index.data(TVideoListModel::NameRole).toString(), QFontMetrics(name_font), width).split('\n');
  for (int i = 0; i < std::min<int>(2, name_lines.size()); ++i)
    p->drawText(QRect(left, r.top() + pad + i * h, width, h), Qt::AlignLeft | Qt::AlignVCenter, name_lines[i]);

  QFont details_font = option.font;
  details_font.setPixelSize(12);
  details_font.setBold(false);
  const QFontMetrics dm(details_font);
  p->setFont(details_font);
  p->setPen(QColor("#444444"));
  const QRect details(left, r.top() + pad + kThumb - dm.height(), width, dm.height());
  p->drawText(details, Qt::AlignLeft | Qt::AlignVCenter,
              dm.elidedText(index.data(TVideoListModel::DetailsRole).toString(), Qt::ElideRight, details.width()));

  p->setPen(QColor("#e3e8ec"));
  p->drawLine(QPointF(r.left() + kInset, r.bottom() + 0.5), QPointF(r.right() - kInset, r.bottom() + 0.5));
  p->restore();
}

TThumbnailBox TVideoListDelegate::ThumbnailBox(qreal device_pixel_ratio) {
  // Rounded up (past a rounding error's worth), so that a fractional ratio never enlarges it.
  const int side = std::max(1, static_cast<int>(std::ceil(kThumbnailSide * device_pixel_ratio - 1e-6)));
  return {side, side};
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
  if (event->mimeData()->hasUrls()) {
    event->acceptProposedAction();
    emit DragActive(true);
  } else {
    event->ignore();
  }
}

void TVideoListView::dragLeaveEvent(QDragLeaveEvent* event) {
  QListView::dragLeaveEvent(event);
  emit DragActive(false);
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
  emit DragActive(false);
  emit FilesDropped(event->mimeData()->urls());
}

}  // namespace qarv::ui

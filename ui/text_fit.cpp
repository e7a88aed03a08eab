#include "ui/text_fit.h"

#include <algorithm>

namespace qarv::ui {

namespace {

// The number of characters from the start of `text` that fit in `width`, not splitting a
// surrogate pair.
qsizetype PrefixThatFits(const QString& text, const QFontMetrics& metrics, int width) {
  qsizetype n = 0;
  while (n < text.size()) {
    const qsizetype next = n + (text[n].isHighSurrogate() && n + 1 < text.size() ? 2 : 1);
    if (metrics.horizontalAdvance(text.left(next)) > width) break;
    n = next;
  }
  return n;
}

}  // namespace

QString FitNameInTwoLines(const QString& text, const QFontMetrics& metrics, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  const qsizetype first = std::max<qsizetype>(1, PrefixThatFits(text, metrics, width));
  // Break after a space when the first line has one, and never inside the extension.
  qsizetype cut = first;
  const qsizetype space = text.lastIndexOf(' ', first - 1);
  const qsizetype dot = text.lastIndexOf('.');
  if (space > 0) cut = space + 1;
  else if (dot > 0 && dot < first) cut = std::min(cut, dot);
  if (dot > 0 && cut > dot) cut = dot;
  const QString rest = text.mid(cut);
  if (cut > 0 && metrics.horizontalAdvance(rest) <= width) return text.left(cut).trimmed() + '\n' + rest;
  const QString rest_after_first = text.mid(first);
  const QString ellipsis(QChar(0x2026));
  qsizetype keep = 0;  // characters kept from the end
  while (keep < rest_after_first.size()) {
    qsizetype next = keep + 1;
    if (next < rest_after_first.size() && rest_after_first[rest_after_first.size() - next].isLowSurrogate()) ++next;
    if (metrics.horizontalAdvance(ellipsis + rest_after_first.right(next)) > width) break;
    keep = next;
  }
  return text.left(first) + '\n' + ellipsis + rest_after_first.right(keep);
}

}  // namespace qarv::ui

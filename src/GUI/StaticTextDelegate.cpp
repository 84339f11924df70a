/*
 * Paints each cell of a list or tree in two passes. First the style draws the cell's background,
 * selection, focus, check box and icon with the text removed. Then paint draws the display text
 * and, after a gap, the static text in grey, each cut to the width that is left. ElideName and
 * ElideParts do the middle cutting for names and for lists of parts, and the two per-column maps
 * choose which cutting a column gets. TextRect is the measure of the text area that paint and
 * IsClipped share, so a cell offers its whole text as a tool tip when that text is wider than the
 * area paint draws into.
 */
#include "GUI/StaticTextDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QPainter>
#include <QToolTip>
#include <QTreeView>

#include <algorithm>
#include <vector>

namespace {

// The gap between the display text and the static text. FullText, paint and sizeHint all use it,
// so the measured, drawn and tool-tip forms agree.
const QString cSeparator = QStringLiteral("  ");

QStyle* StyleOf(const QStyleOptionViewItem& iOption)
{
  // A cell drawn without a widget in its option falls back to the application's style.
  return iOption.widget != nullptr ? iOption.widget->style() : QApplication::style();
}

QString StaticTextOf(const QModelIndex& iIndex)
{
  return iIndex.data(cStaticTextRole).toString();
}

} // namespace

QString TStaticTextDelegate::ElideName(const QFontMetrics& iMetrics, const QString& iText, int iWidth)
{
  if (iMetrics.horizontalAdvance(iText) <= iWidth) return iText;
  // Names of one device share their beginning and differ towards the end
  // ("mixer/fader/1/level", "mixer/fader/2/level"): keep the first element
  // and as much of the end as fits, cut in between.
  const QString ellipsis(QChar(0x2026));
  const qsizetype slash = iText.indexOf(QLatin1Char('/'));
  // Worked: "mixer/fader/1/level" has its first "/" at 5, before half of its 19 characters, so the
  // head is "mixer/". A first "/" at position 0 or past the middle gives no head, and the cut is
  // then a plain start, "…", end.
  const QString head = slash > 0 && slash < iText.size() / 2 ? iText.left(slash + 1) : QString();
  // The first candidate keeps 12 end characters ("mixer/…ader/1/level"), and each pass drops one
  // more until a candidate fits, so the longest fitting end is kept.
  for (qsizetype tail = iText.size() - head.size() - 1; tail > 0; --tail) {
    const QString candidate = head + ellipsis + iText.right(tail);
    if (iMetrics.horizontalAdvance(candidate) <= iWidth) return candidate;
  }
  // Reached only when not even one end character fits after the head; Qt's own middle elision then
  // decides.
  return iMetrics.elidedText(iText, Qt::ElideMiddle, iWidth);
}

QString TStaticTextDelegate::ElideParts(const QFontMetrics& iMetrics, const QStringList& iParts, int iWidth)
{
  const QString separator = QStringLiteral(", ");
  const QString joined = iParts.join(separator);
  // A single part, or a list that fits as it is, needs no sharing; ElideName returns a text that
  // fits unchanged.
  if (iParts.size() < 2 || iMetrics.horizontalAdvance(joined) <= iWidth) return ElideName(iMetrics, joined, iWidth);
  // Equal shares; a part narrower than its share leaves the rest to the others.
  const size_t count = static_cast<size_t>(iParts.size());
  std::vector<int> needed(count);
  std::vector<bool> whole(count, false);
  for (size_t i = 0; i < count; ++i) needed[i] = iMetrics.horizontalAdvance(iParts[static_cast<qsizetype>(i)]);
  // The width left for the parts alone, because the separators between them are never cut.
  int available = iWidth - iMetrics.horizontalAdvance(separator) * static_cast<int>(count - 1);
  size_t open = count;
  // Worked: width 100, separator 10 px, parts needing 20, 50 and 60 px give available 80. The
  // first share of 26 keeps the 20-px part whole and leaves 60. The next share of 30 fits neither
  // other part, so the loop stops and each of them is cut to 30. Keeping a part whole never lowers
  // the share of the parts still open, so one pass can use the share it began with.
  for (bool changed = true; changed && open > 0;) {
    changed = false;
    const int share = available / static_cast<int>(open);
    for (size_t i = 0; i < count; ++i)
      if (!whole[i] && needed[i] <= share) {
        whole[i] = true;
        available -= needed[i];
        --open;
        changed = true;
      }
  }
  // available goes negative when the separators alone are wider than iWidth; the share is then
  // held at 0.
  const int share = open > 0 ? std::max(0, available / static_cast<int>(open)) : 0;
  const QString ellipsis(QChar(0x2026));
  QStringList shown;
  for (size_t i = 0; i < count; ++i) {
    const QString& part = iParts[static_cast<qsizetype>(i)];
    QString cut = whole[i] ? part : ElideName(iMetrics, part, share);
    // A part cut to nothing still shows as "…", so the reader can see that a part is there.
    shown << (cut.isEmpty() ? ellipsis : cut);
  }
  return shown.join(separator);
}

void TStaticTextDelegate::SetColumnElideMode(int iColumn, Qt::TextElideMode iMode)
{
  // Applies in paint to the display text only; the static text is governed by the map below.
  fColumnElideModes[iColumn] = iMode;
}

void TStaticTextDelegate::SetStaticTextElideMode(int iColumn, Qt::TextElideMode iMode)
{
  fStaticTextElideModes[iColumn] = iMode;
}

TStaticTextDelegate* TStaticTextDelegate::Install(QAbstractItemView& ioView)
{
  // Parenting the delegate to the view makes the view delete it.
  auto* delegate = new TStaticTextDelegate(&ioView);
  ioView.setItemDelegate(delegate);
  return delegate;
}

QColor TStaticTextDelegate::StaticTextColor(const QPalette& iPalette)
{
  return iPalette.color(QPalette::Disabled, QPalette::Text);
}

QString TStaticTextDelegate::FullText(const QModelIndex& iIndex)
{
  const QString text = iIndex.data(Qt::DisplayRole).toString();
  const QString extra = StaticTextOf(iIndex);
  if (extra.isEmpty()) return text;
  // When only one of the two texts is non-empty, it stands alone with no separator.
  return text.isEmpty() ? extra : text + cSeparator + extra;
}

QRect TStaticTextDelegate::TextRect(QStyleOptionViewItem& ioOption, const QModelIndex& iIndex) const
{
  // initStyleOption fills the option's text, font, metrics and alignment from the index, and paint
  // and IsClipped then read them; this is why callers pass their own copy.
  initStyleOption(&ioOption, iIndex);
  const QStyle* style = StyleOf(ioOption);
  // The style keeps this margin on both sides of an item's text.
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, ioOption.widget) + 1;
  return style->subElementRect(QStyle::SE_ItemViewItemText, &ioOption, ioOption.widget).adjusted(margin, 0, -margin, 0);
}

int TStaticTextDelegate::ColumnWidthFor(const QAbstractItemView& iView, const QString& iSample, bool iWithIcon)
{
  const QFontMetrics metrics(iView.font());
  int widestDigit = 0;
  // Every digit is counted at the width of the widest one. With the sample "0000" and a widest
  // digit of 8 px, the text takes 32 px, so any four-digit number fits in a proportional font.
  for (char digit = '0'; digit <= '9'; ++digit)
    widestDigit = std::max(widestDigit, metrics.horizontalAdvance(QLatin1Char(digit)));
  int width = 0;
  for (const QChar c : iSample) width += c.isDigit() ? widestDigit : metrics.horizontalAdvance(c);
  const QStyle* style = iView.style();
  const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, &iView) + 1;
  width += 2 * margin + 4;  // the text's margins, and a little air for kerning
  if (iWithIcon) {
    // When the view has no icon size set, the style's small icon size is used.
    const int icon = iView.iconSize().isValid() ? iView.iconSize().width()
                                                : style->pixelMetric(QStyle::PM_SmallIconSize, nullptr, &iView);
    width += icon + 2 * margin;
  }
  return width;
}

void TStaticTextDelegate::EnsureColumnWidth(QAbstractItemView& ioView, int iColumn, const QString& iSample,
                                            bool iWithIcon)
{
  auto* tree = qobject_cast<QTreeView*>(&ioView);
  // Only tree views are widened; other views are left as they are.
  if (!tree) return;
  const int needed = ColumnWidthFor(ioView, iSample, iWithIcon);
  // The column is only ever widened, so a wider width the user chose is kept.
  if (tree->columnWidth(iColumn) < needed) tree->setColumnWidth(iColumn, needed);
}

bool TStaticTextDelegate::IsClipped(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const
{
  // Works on a copy because TextRect completes the option, and the view's option stays as given.
  QStyleOptionViewItem option(iOption);
  const QRect rect = TextRect(option, iIndex);
  const QString full = FullText(iIndex);
  if (full.isEmpty()) return false;
  // The whole text, separator included, is measured against the same area that paint cuts into.
  return option.fontMetrics.horizontalAdvance(full) > rect.width();
}

void TStaticTextDelegate::paint(QPainter* iPainter, const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const
{
  QStyleOptionViewItem option(iOption);
  const QRect rect = TextRect(option, iIndex);
  // The display text is read from the completed option before it is cleared for the style.
  const QString text = option.text;
  const QString extra = StaticTextOf(iIndex);
  // A column's own elide mode replaces the view's mode for the display text.
  if (auto mode = fColumnElideModes.find(iIndex.column()); mode != fColumnElideModes.end())
    option.textElideMode = mode->second;
  const QVariant parts = iIndex.data(cTextPartsRole);
  // Background, selection, focus, check box and icon as the style paints
  // them; the texts ourselves.
  option.text.clear();
  StyleOf(option)->drawControl(QStyle::CE_ItemViewItem, &option, iPainter, option.widget);

  const bool selected = (option.state & QStyle::State_Selected) != 0;
  // The colour group follows the enabled and active state, so a selection in an inactive window
  // uses the inactive highlight colours.
  const QPalette::ColorGroup group = (option.state & QStyle::State_Enabled) == 0 ? QPalette::Disabled
                                     : (option.state & QStyle::State_Active) != 0 ? QPalette::Active
                                                                                 : QPalette::Inactive;
  // The horizontal alignment is always left, because the static text is placed after the measured
  // end of the display text; the vertical alignment is the model's.
  const int alignment = static_cast<int>(option.displayAlignment & Qt::AlignVertical_Mask) | Qt::AlignLeft;
  iPainter->save();
  iPainter->setFont(option.font);
  // Clipping to the cell keeps text drawn past the text area out of the neighbouring cells.
  iPainter->setClipRect(option.rect);
  QRect textRect = rect;
  if (!text.isEmpty()) {
    // The parts role wins over the elide mode, and ElideMiddle uses ElideName's cut instead of
    // Qt's plain middle cut.
    const QString shown =
        parts.isValid()                        ? ElideParts(option.fontMetrics, parts.toStringList(), textRect.width())
        : option.textElideMode == Qt::ElideMiddle ? ElideName(option.fontMetrics, text, textRect.width())
                                               : option.fontMetrics.elidedText(text, option.textElideMode, textRect.width());
    iPainter->setPen(option.palette.color(group, selected ? QPalette::HighlightedText : QPalette::Text));
    iPainter->drawText(textRect, alignment, shown);
    // The static text starts after the text actually shown, cut or not, plus the separator. When
    // this leaves no width, the static text below is skipped.
    textRect.setLeft(textRect.left() + option.fontMetrics.horizontalAdvance(shown + cSeparator));
  }
  if (!extra.isEmpty() && textRect.width() > 0) {
    // A selected cell draws its static text in the highlight text colour, since grey would not
    // stand out on the selection.
    iPainter->setPen(selected ? option.palette.color(group, QPalette::HighlightedText) : StaticTextColor(option.palette));
    const auto mode = fStaticTextElideModes.find(iIndex.column());
    // Only ElideMiddle is taken from the map; any other mode, or no entry at all, cuts at the end.
    const QString shownExtra = mode != fStaticTextElideModes.end() && mode->second == Qt::ElideMiddle
                                   ? ElideName(option.fontMetrics, extra, textRect.width())
                                   : option.fontMetrics.elidedText(extra, Qt::ElideRight, textRect.width());
    iPainter->drawText(textRect, alignment, shownExtra);
  }
  iPainter->restore();
}

QSize TStaticTextDelegate::sizeHint(const QStyleOptionViewItem& iOption, const QModelIndex& iIndex) const
{
  QSize size = QStyledItemDelegate::sizeHint(iOption, iIndex);
  const QString extra = StaticTextOf(iIndex);
  // The base hint knows nothing of the static text, so the separator and the static text are added
  // to its width.
  if (!extra.isEmpty()) size.rwidth() += iOption.fontMetrics.horizontalAdvance(cSeparator + extra);
  return size;
}

bool TStaticTextDelegate::helpEvent(QHelpEvent* iEvent, QAbstractItemView* iView, const QStyleOptionViewItem& iOption,
                                    const QModelIndex& iIndex)
{
  // A tool tip of the model's own wins; otherwise a cut cell shows its text.
  if (iEvent == nullptr || iView == nullptr || iEvent->type() != QEvent::ToolTip || !iIndex.isValid() ||
      iIndex.data(Qt::ToolTipRole).isValid() || !IsClipped(iOption, iIndex))
    return QStyledItemDelegate::helpEvent(iEvent, iView, iOption, iIndex);
  // Passing the cell's rectangle makes Qt hide the tip once the mouse leaves the cell; returning
  // true marks the event as handled.
  QToolTip::showText(iEvent->globalPos(), FullText(iIndex), iView->viewport(), iView->visualRect(iIndex));
  return true;
}

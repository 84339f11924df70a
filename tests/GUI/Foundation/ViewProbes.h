#pragma once
// Looking at item views the way the user does: what a cell paints (its
// pixels) and which tool tip it offers under the pointer.

#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/StaticTextDelegate.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QHelpEvent>
#include <QImage>
#include <QToolTip>

#include <optional>

namespace viewprobes {

// What a cell painted, column by column of pixels: where its darkest pixels
// have the text colour and where they have the static-text grey.
struct TPaintedCell {
  std::optional<int> LastTextColumn;  // x of the rightmost column inked in the text colour
  std::optional<int> FirstGreyColumn;
  std::optional<int> LastGreyColumn;
  int GreyColumns = 0;
};

inline int Luminance(QRgb iColour)
{
  return (qRed(iColour) * 299 + qGreen(iColour) * 587 + qBlue(iColour) * 114) / 1000;
}

// The cell as painted on screen now (the view must be shown, nothing
// selected in that row). A column counts when its darkest pixel is within a
// small distance of the colour: anti-aliased edges are lighter than the pen,
// the stems of letters are the pen's own colour.
inline TPaintedCell PaintCell(QAbstractItemView& ioView, const QModelIndex& iIndex)
{
  const QImage image = ioView.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const qreal ratio = image.devicePixelRatio();
  const QRect cell = ioView.visualRect(iIndex).intersected(ioView.viewport()->rect());
  const int text = Luminance(ioView.palette().color(QPalette::Active, QPalette::Text).rgb());
  const int grey = Luminance(TStaticTextDelegate::StaticTextColor(ioView.palette()).rgb());
  TPaintedCell result;
  for (int x = cell.left(); x <= cell.right(); ++x) {
    int darkest = 255;
    for (int y = cell.top(); y <= cell.bottom(); ++y)
      darkest = std::min(darkest, Luminance(image.pixel(int(x * ratio), int(y * ratio))));
    if (std::abs(darkest - text) <= 24) result.LastTextColumn = x;
    if (std::abs(darkest - grey) <= 12 && std::abs(darkest - text) > 24) {
      if (!result.FirstGreyColumn) result.FirstGreyColumn = x;
      result.LastGreyColumn = x;
      ++result.GreyColumns;
    }
  }
  return result;
}

// True when the cell shows grey static text after text in the text colour.
inline bool PaintsGreyAfterText(QAbstractItemView& ioView, const QModelIndex& iIndex)
{
  const TPaintedCell cell = PaintCell(ioView, iIndex);
  return cell.LastTextColumn && cell.LastGreyColumn && cell.GreyColumns >= 4 &&
         *cell.LastGreyColumn > *cell.LastTextColumn;
}

// The tool tip the cell offers when the pointer rests on it; empty for none.
inline QString ToolTipOf(QAbstractItemView& ioView, const QModelIndex& iIndex)
{
  QToolTip::hideText();
  ProcessEventsUntil([] { return !QToolTip::isVisible(); });
  const QPoint pos = ioView.visualRect(iIndex).center();
  QHelpEvent event(QEvent::ToolTip, pos, ioView.viewport()->mapToGlobal(pos));
  QApplication::sendEvent(ioView.viewport(), &event);
  return QToolTip::isVisible() ? QToolTip::text() : QString();
}

} // namespace viewprobes

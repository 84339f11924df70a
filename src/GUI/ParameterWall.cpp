/*
 * Draws the wall into an off-screen image the size of the control and copies that image to the
 * screen on each paint. A full redraw of the background, the index strips and every cell happens
 * only when the image is invalid, after a resize or a new binding. Incoming declarations and
 * states repaint just their cell in the image and ask Qt to update only that rectangle.
 * fParametersMap maps each bound ID to its cell index, so updates find their cell and an ID
 * occupies at most one cell. Painting, hit testing and the strips all take their geometry from
 * GridRect and CellRect.
 */
#include "GUI/ParameterWall.h"

#include "Classes/Values/GlobalTypes.h"
#include "GUI/GuiShared.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QToolTip>

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

// Nearest integer, halves to even (the default rounding mode).
int RoundHalfEven(double iValue)
{
  // std::nearbyint follows the current rounding mode, so by default 2.5 gives 2 and 3.5 gives 4.
  return static_cast<int>(std::nearbyint(iValue));
}

// "ddddd ttt": the user's short date and long time.
std::string DateTimeText(TDateTime iTime)
{
  // TDateTime counts local wall-clock time, so its seconds read as UTC give
  // the local calendar fields.
  const std::time_t wall = std::chrono::floor<std::chrono::seconds>(iTime).time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&wall, &tm);
  char buffer[128];
  // strftime returns 0 when the text does not fit the buffer (or is empty); the result is then an
  // empty string rather than unterminated bytes.
  return std::strftime(buffer, sizeof buffer, "%x %X", &tm) > 0 ? std::string(buffer) : std::string();
}

} // namespace

// Both sizes are clamped to at least 1, so the later divisions by fSizeX and fSizeY never divide
// by zero. fParameters is declared after them, so it is sized from the clamped values, and every
// cell starts unbound.
TParameterWall::TParameterWall(QWidget* iParent, int iSizeX, int iSizeY, std::string iConnectionID)
    : QWidget(iParent), fConnectionID(std::move(iConnectionID)), fSizeX(std::max(1, iSizeX)),
      fSizeY(std::max(1, iSizeY)), fParameters(static_cast<size_t>(fSizeX) * static_cast<size_t>(fSizeY))
{
  // The paint event copies a full-size image, so Qt need not erase the background first; mouse
  // tracking delivers moves without a pressed button, so the hint follows the pointer.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void TParameterWall::SetParameter(int iIndex, const std::string& iID)
{
  if (iIndex < 0 || iIndex >= static_cast<int>(fParameters.size()))
    throw EMessage(fmt::sprintf("Parameter wall index %d out of range", iIndex));
  // Rebinding an ID to the cell it already has is allowed and just resets that cell; an ID bound
  // elsewhere throws before anything changes.
  const auto bound = fParametersMap.find(iID);
  if (bound != fParametersMap.end() && bound->second != iIndex)
    throw EMessage(fmt::sprintf("Parameter %s is already bound to cell %d", iID, bound->second));
  TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  // The cell's previous ID is removed from the map, so its later updates no longer land here.
  if (cell.IsDefined) fParametersMap.erase(cell.ID);
  cell = TParameterWallInfo{};
  cell.IsDefined = true;
  cell.ID = iID;
  fParametersMap[iID] = iIndex;
  // A binding invalidates the whole picture rather than drawing the one cell.
  fImageValid = false;
  update();
}

void TParameterWall::ParameterInfoReceived(const TParameterInfo& iInfo)
{
  const auto found = fParametersMap.find(iInfo.ID);
  // Declarations for IDs that are not bound are ignored.
  if (found == fParametersMap.end()) return;
  fParameters[static_cast<size_t>(found->second)].Info = iInfo;
  CellChanged(found->second);
}

void TParameterWall::ParameterStateReceived(const std::string& iParameterID, const TParameterState& iState)
{
  const auto found = fParametersMap.find(iParameterID);
  if (found == fParametersMap.end()) return;
  fParameters[static_cast<size_t>(found->second)].State = iState;
  CellChanged(found->second);
}

QRect TParameterWall::CellRect(int iIndex, int iWidth, int iHeight) const
{
  // The cell size is single precision; the products with the (small) cell
  // numbers are exact in double, then rounded halves to even.
  const float cellWidth = static_cast<float>(iWidth) / static_cast<float>(fSizeX);
  const float cellHeight = static_cast<float>(iHeight) / static_cast<float>(fSizeY);
  const int column = iIndex % fSizeX;
  const int row = iIndex / fSizeX;
  // Example: width 100 and SizeX 8 give 12.5 per cell. Column 0 spans 0..11 (12.5 rounds to 12),
  // column 1 spans 12..24, and column 2 spans 25..37 (37.5 rounds to 38). Each right edge is the
  // next left edge minus one, so the cells neither overlap nor leave holes.
  const int left = RoundHalfEven(column * static_cast<double>(cellWidth));
  const int right = RoundHalfEven((column + 1) * static_cast<double>(cellWidth)) - 1;
  const int top = RoundHalfEven(row * static_cast<double>(cellHeight));
  const int bottom = RoundHalfEven((row + 1) * static_cast<double>(cellHeight)) - 1;
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

namespace {

// Height of the column strip and width of the row strip for a control of
// that size: the index text in the wall's small font, or nothing when the
// control is too small to spare the room.
QFont IndexFont()
{
  QFont font(QStringLiteral("Arial"));
  font.setPixelSize(9);
  return font;
}

QSize IndexStrips(int iWidth, int iHeight, int iLargestRowStart)
{
  // Below 120 pixels in either direction there are no strips, so GridRect covers the whole control
  // and DrawIndexStrips draws nothing.
  if (iWidth < 120 || iHeight < 120) return {0, 0};
  const QFontMetrics metrics(IndexFont());
  // The width is that of the widest row label, which is the largest row start plus 6; the height
  // is one line plus 2.
  return {metrics.horizontalAdvance(QString::number(iLargestRowStart)) + 6, metrics.height() + 2};
}

// Every how many columns (rows) an index fits without touching its neighbour.
int IndexStep(double iCellExtent, int iTextExtent)
{
  // Doubles the step until it spans the text plus 3 pixels. For example, 5-pixel cells with
  // 12-pixel text need 15 pixels, so the steps go 1, 2, 4 and the result is 4. The step is capped
  // at 64.
  int step = 1;
  while (step * iCellExtent < iTextExtent + 3 && step < 64) step *= 2;
  return step;
}

} // namespace

QRect TParameterWall::GridRect() const
{
  const int w = std::max(1, width());
  const int h = std::max(1, height());
  // The largest row start sets the strip width; a 10 x 10 wall labels its last row 90.
  const QSize strips = IndexStrips(w, h, (fSizeY - 1) * fSizeX);
  return QRect(strips.width(), strips.height(), std::max(1, w - strips.width()), std::max(1, h - strips.height()));
}

QRect TParameterWall::CellRect(int iIndex) const
{
  const QRect grid = GridRect();
  return CellRect(iIndex, grid.width(), grid.height()).translated(grid.topLeft());
}

QRect TParameterWall::CellFace(const QRect& iCell)
{
  // One pixel of gap on the right and at the bottom once the cells are big
  // enough to spare it, two from 14 pixels.
  const int gapX = iCell.width() >= 14 ? 2 : iCell.width() >= 5 ? 1 : 0;
  const int gapY = iCell.height() >= 14 ? 2 : iCell.height() >= 5 ? 1 : 0;
  return iCell.adjusted(0, 0, -gapX, -gapY);
}

int TParameterWall::CellAt(QPoint iPosition) const
{
  const QRect grid = GridRect();
  const QPoint at = iPosition - grid.topLeft();
  // Example: a grid 100 wide, SizeX 8 and x = 30 give floor(2.4) = 2. The clamp maps points
  // outside the grid to the edge cells.
  const int column = std::clamp(static_cast<int>(std::floor(static_cast<double>(at.x()) * fSizeX / grid.width())), 0, fSizeX - 1);
  const int row = std::clamp(static_cast<int>(std::floor(static_cast<double>(at.y()) * fSizeY / grid.height())), 0, fSizeY - 1);
  return column + row * fSizeX;
}

QString TParameterWall::HintText(int iIndex) const
{
  if (iIndex < 0 || iIndex >= static_cast<int>(fParameters.size())) return {};
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  if (!cell.IsDefined) return {};
  std::string hint = std::to_string(iIndex);
  const std::string summary = cell.Info.GetSummary();
  if (!summary.empty()) hint += " - " + summary;
  hint += "\n" + fmt::sprintf("State: %s", cell.State.GetCurrentValueCaption());
  // The update time is shown only when it is later than a default TDateTime.
  if (cell.State.StateUpdated > TDateTime{}) hint += "\nUpdated: " + DateTimeText(cell.State.StateUpdated);
  return ToQString(hint);
}

const QImage& TParameterWall::Picture()
{
  // The size is at least 1 so the image is never null; a new size reallocates the buffer and
  // forces a full redraw.
  const QSize size(std::max(1, width()), std::max(1, height()));
  if (fDoubleBuffer.size() != size) {
    fDoubleBuffer = QImage(size, QImage::Format_RGB32);
    fImageValid = false;
  }
  if (!fImageValid) {
    DrawAll();
    fImageValid = true;
  }
  return fDoubleBuffer;
}

void TParameterWall::DrawAll()
{
  QPainter painter(&fDoubleBuffer);
  painter.fillRect(fDoubleBuffer.rect(), cBackgroundColor);
  const QRect grid = GridRect();
  DrawIndexStrips(painter, grid);
  // This is set before any cell is drawn, because DrawCell reads it, and CellChanged reuses it
  // until the next full drawing. For example, a 240-pixel grid with 20 rows gives 12 per row, so
  // the labels are shown.
  fWallLabels = static_cast<double>(grid.height()) / fSizeY >= 12;
  // Runs after the strips, which restore the painter to its state before their font and pen.
  PreparePainter(painter);
  for (int i = 0; i < static_cast<int>(fParameters.size()); ++i) DrawCell(painter, i);
}

void TParameterWall::DrawIndexStrips(QPainter& ioPainter, const QRect& iGrid)
{
  // A grid at the origin means IndexStrips left no room for the strips.
  if (iGrid.left() == 0 && iGrid.top() == 0) return;
  ioPainter.save();
  ioPainter.setFont(IndexFont());
  ioPainter.setPen(cIndexColor);
  const QFontMetrics metrics(ioPainter.font());
  const double cellWidth = static_cast<double>(iGrid.width()) / fSizeX;
  const double cellHeight = static_cast<double>(iGrid.height()) / fSizeY;
  // Columns: their number over every column that has room (the last one
  // always, so the strip shows where it ends).
  const int columnStep = IndexStep(cellWidth, metrics.horizontalAdvance(QString::number(fSizeX - 1)));
  for (int column = 0; column < fSizeX; column += columnStep) {
    const QRect cell = CellRect(column, iGrid.width(), iGrid.height()).translated(iGrid.left(), 0);
    // A 41-pixel box centred on the column spans the strip's height, so the label may run past a
    // narrow cell.
    const QRect text(cell.center().x() - 20, 0, 41, iGrid.top());
    ioPainter.drawText(text, Qt::AlignCenter | Qt::TextSingleLine, QString::number(column));
  }
  // Rows: the number of the row's first cell, right-aligned before it.
  const int rowStep = IndexStep(cellHeight, metrics.height());
  for (int row = 0; row < fSizeY; row += rowStep) {
    const QRect cell = CellRect(row * fSizeX, iGrid.width(), iGrid.height()).translated(0, iGrid.top());
    // The label ends 3 pixels before the grid and is centred vertically on the row's first cell.
    const QRect text(0, cell.center().y() - 20, iGrid.left() - 3, 41);
    ioPainter.drawText(text, Qt::AlignRight | Qt::AlignVCenter | Qt::TextSingleLine, QString::number(row * fSizeX));
  }
  ioPainter.restore();
}

void TParameterWall::PreparePainter(QPainter& ioPainter) const
{
  QFont font(QStringLiteral("Arial"));
  const double cellHeight = static_cast<double>(GridRect().height()) / fSizeY;
  // The point size is the cell height truncated and capped at 6, with at least 1: 4.7 gives 4 and
  // 20 gives 6.
  font.setPointSize(std::max(1, static_cast<int>(std::trunc(std::min(cellHeight, 6.0)))));
  ioPainter.setFont(font);
  ioPainter.setPen(Qt::black);
}

void TParameterWall::DrawCell(QPainter& ioPainter, int iIndex)
{
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  // Unbound cells and unknown values draw alike.
  const bool known = cell.IsDefined && cell.State.ValueKnown;
  const bool value = known && cell.State.CurrentValue.ToBoolean();
  const QRect grid = GridRect();
  const QRect rect = CellRect(iIndex, grid.width(), grid.height()).translated(grid.topLeft());
  const QRect face = CellFace(rect);
  // The whole rectangle is cleared first so the gap is right when one cell is redrawn over old
  // pixels.
  ioPainter.fillRect(rect, cBackgroundColor);
  ioPainter.fillRect(face, !known ? cUnknownColor : value ? cTrueColor : cFalseColor);
  if (!known) {
    // Unknown (or unbound): hatched, so it differs from a false cell in
    // more than colour.
    ioPainter.fillRect(face, QBrush(cHatchColor, Qt::BDiagPattern));
  } else if (value && face.width() >= 4 && face.height() >= 4) {
    // True: a dark frame inside the cell.
    const int thickness = std::min(face.width(), face.height()) >= 10 ? 2 : 1;
    ioPainter.fillRect(QRect(face.left(), face.top(), face.width(), thickness), cMarkColor);
    ioPainter.fillRect(QRect(face.left(), face.bottom() - thickness + 1, face.width(), thickness), cMarkColor);
    ioPainter.fillRect(QRect(face.left(), face.top(), thickness, face.height()), cMarkColor);
    ioPainter.fillRect(QRect(face.right() - thickness + 1, face.top(), thickness, face.height()), cMarkColor);
  }
  if (fWallLabels) {
    // A plain band over the middle half covers the hatching behind the number; a face 20 high is
    // inset 5 at the top and 5 at the bottom.
    if (!known) ioPainter.fillRect(face.adjusted(2, face.height() / 4, -2, -face.height() / 4), cUnknownColor);
    ioPainter.drawText(face, Qt::AlignCenter | Qt::TextSingleLine, QString::number(iIndex));
  }
}

void TParameterWall::CellChanged(int iIndex)
{
  // Without a valid buffer a full repaint is requested, and Picture will then run DrawAll; drawing
  // one cell into a stale or null image would be lost.
  if (!fImageValid || fDoubleBuffer.isNull()) {
    update();
    return;
  }
  QPainter painter(&fDoubleBuffer);
  // A new painter starts with default font and pen, so the cell font is set again here.
  PreparePainter(painter);
  DrawCell(painter, iIndex);
  update(CellRect(iIndex));
}

void TParameterWall::paintEvent(QPaintEvent*)
{
  const QImage& picture = Picture();
  QPainter painter(this);
  painter.drawImage(0, 0, picture);
}

void TParameterWall::resizeEvent(QResizeEvent* iEvent)
{
  QWidget::resizeEvent(iEvent);
  // Picture also notices a new size; invalidating here also covers a resize that leaves the size
  // unchanged.
  fImageValid = false;
  update();
}

void TParameterWall::mouseMoveEvent(QMouseEvent* iEvent)
{
  QWidget::mouseMoveEvent(iEvent);
  const QPoint position = iEvent->position().toPoint();
  // Over the strips, and over unbound cells, the current tooltip is left as it is.
  if (!GridRect().contains(position)) return;
  const QString hint = HintText(CellAt(position));
  if (hint.isEmpty()) return;
  setToolTip(hint);
  QToolTip::showText(iEvent->globalPosition().toPoint(), hint, this);
}

#include "GUI/ParameterWall.h"

#include "Classes/GlobalTypes.h"
#include "GUI/GuiShared.h"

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
  return std::strftime(buffer, sizeof buffer, "%x %X", &tm) > 0 ? std::string(buffer) : std::string();
}

} // namespace

TParameterWall::TParameterWall(QWidget* iParent, int iSizeX, int iSizeY, std::string iConnectionID)
    : QWidget(iParent), fConnectionID(std::move(iConnectionID)), fSizeX(std::max(1, iSizeX)),
      fSizeY(std::max(1, iSizeY)), fParameters(static_cast<size_t>(fSizeX) * static_cast<size_t>(fSizeY))
{
  setAttribute(Qt::WA_OpaquePaintEvent);
  setMouseTracking(true);
}

void TParameterWall::SetParameter(int iIndex, const std::string& iID)
{
  if (iIndex < 0 || iIndex >= static_cast<int>(fParameters.size()))
    throw EMessage(fmt::sprintf("Parameter wall index %d out of range", iIndex));
  const auto bound = fParametersMap.find(iID);
  if (bound != fParametersMap.end() && bound->second != iIndex)
    throw EMessage(fmt::sprintf("Parameter %s is already bound to cell %d", iID, bound->second));
  TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  if (cell.IsDefined) fParametersMap.erase(cell.ID);
  cell = TParameterWallInfo{};
  cell.IsDefined = true;
  cell.ID = iID;
  fParametersMap[iID] = iIndex;
  fImageValid = false;
  update();
}

void TParameterWall::ParameterInfoReceived(const TParameterInfo& iInfo)
{
  const auto found = fParametersMap.find(iInfo.ID);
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
  const int left = RoundHalfEven(column * static_cast<double>(cellWidth));
  const int right = RoundHalfEven((column + 1) * static_cast<double>(cellWidth)) - 1;
  const int top = RoundHalfEven(row * static_cast<double>(cellHeight));
  const int bottom = RoundHalfEven((row + 1) * static_cast<double>(cellHeight)) - 1;
  return QRect(QPoint(left, top), QPoint(right, bottom));
}

int TParameterWall::CellAt(QPoint iPosition) const
{
  const int w = std::max(1, width());
  const int h = std::max(1, height());
  const int column = static_cast<int>(std::trunc(static_cast<double>(iPosition.x()) * fSizeX / w));
  const int row = static_cast<int>(std::trunc(static_cast<double>(iPosition.y()) * fSizeY / h));
  return std::clamp(column + row * fSizeX, 0, fSizeX * fSizeY - 1);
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
  if (cell.State.StateUpdated > TDateTime{}) hint += "\nUpdated: " + DateTimeText(cell.State.StateUpdated);
  return ToQString(hint);
}

const QImage& TParameterWall::Picture()
{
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
  fWallLabels = static_cast<double>(fDoubleBuffer.height()) / fSizeY >= 12;
  PreparePainter(painter);
  for (int i = 0; i < static_cast<int>(fParameters.size()); ++i) DrawCell(painter, i);
}

void TParameterWall::PreparePainter(QPainter& ioPainter) const
{
  QFont font(QStringLiteral("Arial"));
  const double cellHeight = static_cast<double>(fDoubleBuffer.height()) / fSizeY;
  font.setPointSize(std::max(1, static_cast<int>(std::trunc(std::min(cellHeight, 6.0)))));
  ioPainter.setFont(font);
  ioPainter.setPen(Qt::black);
}

void TParameterWall::DrawCell(QPainter& ioPainter, int iIndex)
{
  const TParameterWallInfo& cell = fParameters[static_cast<size_t>(iIndex)];
  QColor color = cUnknownColor;
  if (cell.IsDefined && cell.State.ValueKnown)
    color = cell.State.CurrentValue.ToBoolean() ? cTrueColor : cFalseColor;
  const QRect rect = CellRect(iIndex, fDoubleBuffer.width(), fDoubleBuffer.height());
  ioPainter.fillRect(rect, color);
  if (fWallLabels) ioPainter.drawText(rect, Qt::AlignCenter | Qt::TextSingleLine, QString::number(iIndex));
}

void TParameterWall::CellChanged(int iIndex)
{
  if (!fImageValid || fDoubleBuffer.isNull()) {
    update();
    return;
  }
  QPainter painter(&fDoubleBuffer);
  PreparePainter(painter);
  DrawCell(painter, iIndex);
  update(CellRect(iIndex, fDoubleBuffer.width(), fDoubleBuffer.height()));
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
  fImageValid = false;
  update();
}

void TParameterWall::mouseMoveEvent(QMouseEvent* iEvent)
{
  QWidget::mouseMoveEvent(iEvent);
  const QPoint position = iEvent->position().toPoint();
  const QString hint = HintText(CellAt(position));
  if (hint.isEmpty()) return;
  setToolTip(hint);
  QToolTip::showText(iEvent->globalPosition().toPoint(), hint, this);
}

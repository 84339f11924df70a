#pragma once
// A grid of SizeX x SizeY coloured cells, each bound to one parameter of a
// connection: grey while unbound or unknown, green while true, red while
// false, numbered when the cells are at least 12 pixels high, with the
// parameter's details as a hint under the mouse. The owner feeds it
// declarations and states; the wall reads neither the bus nor the cache.
//
// Legible at small cells too: a gap of background between the cells; the
// three states differ in more than colour (unknown is hatched, true carries a
// dark frame, false is plain); a strip above the grid numbers the columns
// and one on its left gives the number of each row's first cell, so a cell's
// number is the row's number plus the column's.
//
// Drawing goes into a buffer the size of the control; a state change redraws
// one cell there, so thousands of cells can change without a full repaint.

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Parameters/ParameterInfo.h"
#endif

#include <QImage>
#include <QWidget>

#include <string>
#include <unordered_map>
#include <vector>

struct TParameterWallInfo {
  bool IsDefined = false;
  std::string ID;
  TParameterInfo Info;
  TParameterState State;
};

class TParameterWall : public QWidget {
  Q_OBJECT
public:
  static inline const QColor cBackgroundColor{64, 64, 64};
  static inline const QColor cUnknownColor{149, 165, 166};
  static inline const QColor cTrueColor{46, 204, 113};
  static inline const QColor cFalseColor{231, 76, 60};
  // The frame of true cells and the (lighter) hatching of unknown ones.
  static inline const QColor cMarkColor{40, 40, 40};
  static inline const QColor cHatchColor{105, 115, 116};
  static inline const QColor cIndexColor{220, 220, 220};

  TParameterWall(QWidget* iParent, int iSizeX, int iSizeY, std::string iConnectionID);

  // Binds cell iIndex (0 .. SizeX*SizeY-1) to parameter iID; its value becomes
  // unknown. Raises EMessage for an index outside the grid or an ID bound to
  // another cell.
  void SetParameter(int iIndex, const std::string& iID);
  // For a bound ID: store and redraw its cell; otherwise nothing.
  void ParameterInfoReceived(const TParameterInfo& iInfo);
  void ParameterStateReceived(const std::string& iParameterID, const TParameterState& iState);

  int SizeX() const { return fSizeX; }
  int SizeY() const { return fSizeY; }
  const std::string& ConnectionID() const { return fConnectionID; }
  const TParameterWallInfo& Cell(int iIndex) const { return fParameters.at(static_cast<size_t>(iIndex)); }

  // The pixels a cell covers (inclusive, gap included) in a grid of
  // iWidth x iHeight pixels whose top left is (0, 0).
  QRect CellRect(int iIndex, int iWidth, int iHeight) const;
  // The same in the control: the grid lies right of and below the index strips.
  QRect CellRect(int iIndex) const;
  // The part of a cell's rectangle that shows its state (the rest is the gap).
  static QRect CellFace(const QRect& iCell);
  // The area of the cells in the control (the control less the index strips).
  QRect GridRect() const;
  // The cell under a point of the control, clamped to the grid.
  int CellAt(QPoint iPosition) const;
  // The hint of a bound cell; empty for an unbound one.
  QString HintText(int iIndex) const;
  // The current picture (drawn first when invalid), the control's size.
  const QImage& Picture();
  // Whether the last full drawing printed cell numbers.
  bool WallLabels() const { return fWallLabels; }

protected:
  void paintEvent(QPaintEvent* iEvent) override;
  void resizeEvent(QResizeEvent* iEvent) override;
  void mouseMoveEvent(QMouseEvent* iEvent) override;

private:
  void DrawAll();
  void DrawIndexStrips(QPainter& ioPainter, const QRect& iGrid);
  void PreparePainter(QPainter& ioPainter) const;
  void DrawCell(QPainter& ioPainter, int iIndex);
  void CellChanged(int iIndex);

  std::string fConnectionID;
  int fSizeX;
  int fSizeY;
  std::vector<TParameterWallInfo> fParameters;
  std::unordered_map<std::string, int> fParametersMap;
  QImage fDoubleBuffer;
  bool fImageValid = false;
  bool fWallLabels = false;
};

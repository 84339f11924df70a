// Parameter wall: geometry, colours, hints, binding.

#include "Classes/Values/GlobalTypes.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/ParameterWall.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

// Marks the value as known, so the wall paints the cell as true or false instead of hatching it as
// unknown. The update time defaults to an empty TDateTime, which the hint then reports.
TParameterState BoolState(bool iValue, TDateTime iUpdated = {})
{
  TParameterState state;
  state.CurrentValue = TParameterValue::FromBoolean(iValue);
  state.ValueKnown = true;
  state.StateUpdated = iUpdated;
  return state;
}

// Every pixel of the rectangle has the colour.
bool Filled(const QImage& iImage, const QRect& iRect, const QColor& iColor)
{
  // Both bounds are inclusive, matching QRect's inclusive corners. An empty QRect has bottom below
  // top, so no pixel is checked and the result is true.
  for (int y = iRect.top(); y <= iRect.bottom(); ++y)
    for (int x = iRect.left(); x <= iRect.right(); ++x)
      if (iImage.pixelColor(x, y) != iColor) return false;
  return true;
}

// Cell edges are the products index * (size / count), computed in single precision and rounded
// half to even. For example, at 1000 px with 64 cells, cell 4 starts at 62.5, which rounds to 62.
// Cell 5 starts at 78.125, which rounds to 78, so cell 4's right edge is 77. Cell 12 starts at
// 187.5, rounds up to 188, and ends at 202 because cell 13 starts at 203.125.
TEST(ParameterWall, CellsCoverRoundedProductsOfTheSinglePrecisionSize)
{
  struct TCase {
    int Width, Height, SizeX, SizeY, Index;
    QRect Expected;  // inclusive corners
  } cases[] = {
      {640, 640, 64, 64, 0, QRect(QPoint(0, 0), QPoint(9, 9))},
      {640, 640, 64, 64, 65, QRect(QPoint(10, 10), QPoint(19, 19))},
      {640, 640, 64, 64, 4095, QRect(QPoint(630, 630), QPoint(639, 639))},
      // 1000 / 64 = 15.625: 4 x = 62.5 rounds down to even, 12 x = 187.5 up to even.
      {1000, 1000, 64, 64, 4, QRect(QPoint(62, 0), QPoint(77, 15))},
      {1000, 1000, 64, 64, 11, QRect(QPoint(172, 0), QPoint(187, 15))},
      {1000, 1000, 64, 64, 12, QRect(QPoint(188, 0), QPoint(202, 15))},
      {1000, 1000, 64, 64, 64 * 4, QRect(QPoint(0, 62), QPoint(15, 77))},
      // 100 / 3 in single precision is 33.333332: 3 x is 99.999996.
      {100, 10, 3, 1, 1, QRect(QPoint(33, 0), QPoint(66, 9))},
      {100, 10, 3, 1, 2, QRect(QPoint(67, 0), QPoint(99, 9))},
      // 10 / 4 = 2.5: cells 2, 3, 2, 3 pixels wide (2.5 -> 2, 7.5 -> 8).
      {10, 4, 4, 1, 0, QRect(QPoint(0, 0), QPoint(1, 3))},
      {10, 4, 4, 1, 1, QRect(QPoint(2, 0), QPoint(4, 3))},
      {10, 4, 4, 1, 2, QRect(QPoint(5, 0), QPoint(7, 3))},
      {10, 4, 4, 1, 3, QRect(QPoint(8, 0), QPoint(9, 3))},
  };
  // CellRect is given the width and height explicitly, so no resize is needed. Each case builds
  // its own wall with that case's column and row counts.
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " cell " << c.Index);
    // Cell index runs row by row: index = row * SizeX + column. So 65 is row 1, column 1, and 64 *
    // 4 is row 4, column 0.
    TParameterWall wall(nullptr, c.SizeX, c.SizeY, "dhd");
    EXPECT_EQ(wall.CellRect(c.Index, c.Width, c.Height), c.Expected);
  }
}

// How a cell's face looks with the colours taken away: which of its pixels
// carry the dark mark (frame or hatching).
struct TFaceMarks {
  // Counts over the one-pixel outer ring of the face: all of its pixels, and those that have the
  // mark colour.
  int Border = 0, BorderMarked = 0;  // the face's outermost ring
  // The same counts for the pixels inside that ring. A face one or two pixels wide has no inner
  // pixels.
  int Inner = 0, InnerMarked = 0;    // the rest
};
// Sorts each face pixel into ring or inside and counts exact colour matches. The default colour is
// the frame mark; callers pass cHatchColor to count hatching instead.
TFaceMarks MarksOf(const QImage& iImage, const QRect& iFace, const QColor& iMark = TParameterWall::cMarkColor)
{
  TFaceMarks marks;
  for (int y = iFace.top(); y <= iFace.bottom(); ++y)
    for (int x = iFace.left(); x <= iFace.right(); ++x) {
      const bool border = x == iFace.left() || x == iFace.right() || y == iFace.top() || y == iFace.bottom();
      const bool marked = iImage.pixelColor(x, y) == iMark;
      (border ? marks.Border : marks.Inner)++;
      if (marked) (border ? marks.BorderMarked : marks.InnerMarked)++;
    }
  return marks;
}

TEST(ParameterWall, StatesDifferBeyondColourWithGapsAndIndexStrips)
{
  // 64 x 64 gives 4096 cells, numbered 0 to 4095. At 640 x 640 the row and column number strips
  // take space, so the grid starts right of and below them.
  TParameterWall wall(nullptr, 64, 64, "dhd");
  wall.resize(640, 640);
  wall.SetParameter(0, "logic/1");
  wall.SetParameter(1, "logic/2");
  wall.SetParameter(2, "logic/3");
  wall.ParameterStateReceived("logic/1", BoolState(true));
  wall.ParameterStateReceived("logic/2", BoolState(false));
  // Declared, value unknown.
  wall.ParameterInfoReceived(TParameterInfo::Create("logic/3", "Logic 3", "", TParameterValueDefinition::NewBoolean(), paRead));
  // Only CurrentValue is set. ValueKnown stays at its default, so despite the true value the
  // expectations below require this cell to look unknown.
  TParameterState unknown;
  unknown.CurrentValue = TParameterValue::FromBoolean(true);
  wall.ParameterStateReceived("logic/3", unknown);

  const QImage picture = wall.Picture();
  ASSERT_EQ(picture.size(), QSize(640, 640));
  // At this height the cells are too small to carry numbers. The on-cell labels only appear at the
  // 12-pixel cell height reached further down.
  EXPECT_FALSE(wall.WallLabels());
  const QRect grid = wall.GridRect();
  EXPECT_GT(grid.left(), 0);
  EXPECT_GT(grid.top(), 0);
  // Without a size, CellRect lays the cells out inside GridRect rather than the whole widget.
  EXPECT_EQ(wall.CellRect(0).topLeft(), grid.topLeft());

  const QRect trueFace = TParameterWall::CellFace(wall.CellRect(0));
  const QRect falseFace = TParameterWall::CellFace(wall.CellRect(1));
  const QRect unknownFace = TParameterWall::CellFace(wall.CellRect(2));
  // A gap of background right of and below every cell.
  EXPECT_LT(trueFace.width(), wall.CellRect(0).width());
  EXPECT_LT(trueFace.height(), wall.CellRect(0).height());
  // The cell's bottom-right pixel lies in the gap, so it must keep the background colour.
  EXPECT_EQ(picture.pixelColor(wall.CellRect(0).bottomRight()), TParameterWall::cBackgroundColor);
  // Colours as before...
  EXPECT_EQ(picture.pixelColor(trueFace.center()), TParameterWall::cTrueColor);
  EXPECT_TRUE(Filled(picture, falseFace, TParameterWall::cFalseColor));
  // ...and shapes: true is framed, false plain, unknown (and unbound) hatched.
  const TFaceMarks trueMarks = MarksOf(picture, trueFace);
  // True is framed: every pixel of the ring has the mark colour, while the interior does not.
  EXPECT_EQ(trueMarks.BorderMarked, trueMarks.Border);
  EXPECT_LT(trueMarks.InnerMarked, trueMarks.Inner);
  // False is plain: no mark-coloured ring pixel and no hatch-coloured inner pixel, so the sum must
  // be zero.
  EXPECT_EQ(MarksOf(picture, falseFace).BorderMarked + MarksOf(picture, falseFace, TParameterWall::cHatchColor).InnerMarked, 0);
  const TFaceMarks unknownMarks = MarksOf(picture, unknownFace, TParameterWall::cHatchColor);
  EXPECT_GT(unknownMarks.InnerMarked, 0);
  // Hatching fills the inside but never covers the whole ring, which keeps unknown apart from the
  // framed true cell.
  EXPECT_LT(unknownMarks.BorderMarked, unknownMarks.Border);
  // Cell 4095 was never bound, yet it is hatched like a declared cell with an unknown value.
  const TFaceMarks unboundMarks = MarksOf(picture, TParameterWall::CellFace(wall.CellRect(4095)), TParameterWall::cHatchColor);
  EXPECT_GT(unboundMarks.InnerMarked, 0);

  // Column numbers above the grid, row numbers left of it.
  auto inked = [&](const QRect& iArea) {
    for (int y = iArea.top(); y <= iArea.bottom(); ++y)
      for (int x = iArea.left(); x <= iArea.right(); ++x)
        if (picture.pixelColor(x, y) != TParameterWall::cBackgroundColor) return true;
    return false;
  };
  const QRect first = wall.CellRect(0);
  // The strip runs from the widget's top edge down to the grid, directly above the first column.
  EXPECT_TRUE(inked(QRect(first.left(), 0, first.width(), grid.top())));
  EXPECT_TRUE(inked(QRect(0, first.top(), grid.left(), first.height())));

  // Numbers on the cells from 12 pixels of cell height.
  wall.resize(640, 768 + grid.top());
  const QImage labelled = wall.Picture();
  EXPECT_TRUE(wall.WallLabels());
  const QRect cell = wall.CellRect(1);
  EXPECT_EQ(cell.height(), 12);
  int darkest = 255;
  const QRect face = TParameterWall::CellFace(cell);
  for (int y = face.top(); y <= face.bottom(); ++y)
    for (int x = face.left(); x <= face.right(); ++x) darkest = std::min(darkest, labelled.pixelColor(x, y).lightness());
  // Cell 1 is unbound and hatched, not false. A label on it must still produce a pixel darker than
  // half the false colour's lightness.
  EXPECT_LT(darkest, TParameterWall::cFalseColor.lightness() / 2);
}

TEST(ParameterWall, SingleCellUpdatesGiveTheSamePictureAsAFullDrawing)
{
  // 16 x 8 = 128 cells on an odd widget size, so cell widths and heights vary by a pixel and
  // rounding edges get exercised.
  TParameterWall wall(nullptr, 16, 8, "dhd");
  wall.resize(333, 217);
  for (int i = 0; i < 128; ++i) wall.SetParameter(i, "logic/" + std::to_string(i + 1));
  // Drawing once before the state changes sends the later updates through the single-cell path.
  // The second wall instead gets every state before its first and only full drawing.
  wall.Picture();
  for (int i = 0; i < 128; i += 3) wall.ParameterStateReceived("logic/" + std::to_string(i + 1), BoolState(i % 2 == 0));
  // copy() takes a deep copy, so the compared image cannot change when the wall draws again.
  const QImage updated = wall.Picture().copy();

  TParameterWall fresh(nullptr, 16, 8, "dhd");
  fresh.resize(333, 217);
  for (int i = 0; i < 128; ++i) fresh.SetParameter(i, "logic/" + std::to_string(i + 1));
  for (int i = 0; i < 128; i += 3) fresh.ParameterStateReceived("logic/" + std::to_string(i + 1), BoolState(i % 2 == 0));
  EXPECT_EQ(updated, fresh.Picture());
}

TEST(ParameterWall, UnboundIDsAndRebindingLeaveCellsAlone)
{
  // 4 x 4 = 16 cells, so only indices 0 to 15 are valid; -1 and 16 below must throw.
  TParameterWall wall(nullptr, 4, 4, "dhd");
  wall.resize(40, 40);
  wall.SetParameter(5, "a");
  const QImage before = wall.Picture().copy();
  // State and info for an ID bound to no cell must not alter a single pixel.
  wall.ParameterStateReceived("unbound", BoolState(true));
  wall.ParameterInfoReceived(TParameterInfo::Create("unbound", "U", "", TParameterValueDefinition::NewBoolean(), paRead));
  EXPECT_EQ(wall.Picture(), before);

  // Rebinding cell 5 drops "a". Its later state reaches no cell, so cell 5's value stays unknown
  // and the picture is unchanged.
  wall.SetParameter(5, "b");
  wall.ParameterStateReceived("a", BoolState(true));
  EXPECT_FALSE(wall.Cell(5).State.ValueKnown);
  EXPECT_EQ(wall.Picture(), before);
  wall.ParameterStateReceived("b", BoolState(false));
  EXPECT_TRUE(Filled(wall.Picture(), TParameterWall::CellFace(wall.CellRect(5)), TParameterWall::cFalseColor));
  // "a" is free again; "b" cannot go to a second cell.
  EXPECT_NO_THROW(wall.SetParameter(6, "a"));
  EXPECT_THROW(wall.SetParameter(7, "b"), EMessage);
  EXPECT_THROW(wall.SetParameter(-1, "c"), EMessage);
  EXPECT_THROW(wall.SetParameter(16, "c"), EMessage);
  // A failed SetParameter leaves the target cell undefined.
  EXPECT_FALSE(wall.Cell(7).IsDefined);
}

TEST(ParameterWall, HintShowsNumberCaptionStateAndTime)
{
  TParameterWall wall(nullptr, 64, 64, "dhd");
  wall.resize(640, 640);
  wall.SetParameter(17, "logic/18");
  // CellAt counts the right and bottom gap as part of its cell. Points outside the grid clamp to
  // the nearest cell: above-left gives 0, beyond the bottom-right gives 4095.
  EXPECT_EQ(wall.CellAt(wall.CellRect(17).center()), 17);
  EXPECT_EQ(wall.CellAt(wall.CellRect(81).center()), 81);
  EXPECT_EQ(wall.CellAt(wall.CellRect(81).bottomRight()), 81);  // the gap belongs to its cell
  EXPECT_EQ(wall.CellAt(QPoint(-5, -5)), 0);
  EXPECT_EQ(wall.CellAt(QPoint(5000, 5000)), 4095);

  // Before info or state arrives, the hint is the cell number and an empty state line, with no
  // caption and no time.
  EXPECT_EQ(wall.HintText(17), "17\nState: ");
  wall.ParameterInfoReceived(TParameterInfo::Create("logic/18", "Logic 18", "", TParameterValueDefinition::NewBoolean(), paRead));
  const TDateTime updated = *EncodeDateTime({.Year = 2024, .Month = 3, .Day = 5, .Hour = 10, .Minute = 4, .Second = 5});
  wall.ParameterStateReceived("logic/18", BoolState(true, updated));
  // With a caption and a timed state there are three lines. The time's date format is left open,
  // so only the prefix and the clock time are checked.
  const QStringList lines = wall.HintText(17).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "17 - Logic 18");
  EXPECT_EQ(lines[1], "State: true");
  EXPECT_TRUE(lines[2].startsWith("Updated: ")) << lines[2].toStdString();
  EXPECT_TRUE(lines[2].contains("10:04:05")) << lines[2].toStdString();
  // Cell 18 is unbound, so its hint is empty.
  EXPECT_TRUE(wall.HintText(18).isEmpty());
}

} // namespace

// Parameter wall: geometry, colours, hints, binding.

#include "Classes/GlobalTypes.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/ParameterWall.h"

#include <QImage>

#include <gtest/gtest.h>

namespace {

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
  for (int y = iRect.top(); y <= iRect.bottom(); ++y)
    for (int x = iRect.left(); x <= iRect.right(); ++x)
      if (iImage.pixelColor(x, y) != iColor) return false;
  return true;
}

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
  for (const TCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.Width << "x" << c.Height << " cell " << c.Index);
    TParameterWall wall(nullptr, c.SizeX, c.SizeY, "dhd");
    EXPECT_EQ(wall.CellRect(c.Index, c.Width, c.Height), c.Expected);
  }
}

TEST(ParameterWall, PictureShowsStatesAndNumbersOnlyFromTwelvePixels)
{
  TParameterWall wall(nullptr, 64, 64, "dhd");
  wall.resize(640, 640);
  wall.SetParameter(0, "logic/1");
  wall.SetParameter(1, "logic/2");
  wall.SetParameter(2, "logic/3");
  wall.ParameterStateReceived("logic/1", BoolState(true));
  wall.ParameterStateReceived("logic/2", BoolState(false));
  // Declared, value unknown.
  wall.ParameterInfoReceived(TParameterInfo::Create("logic/3", "Logic 3", "", TParameterValueDefinition::NewBoolean(), paRead));
  TParameterState unknown;
  unknown.CurrentValue = TParameterValue::FromBoolean(true);
  wall.ParameterStateReceived("logic/3", unknown);

  const QImage picture = wall.Picture();
  ASSERT_EQ(picture.size(), QSize(640, 640));
  EXPECT_FALSE(wall.WallLabels());
  EXPECT_TRUE(Filled(picture, QRect(0, 0, 10, 10), TParameterWall::cTrueColor));
  EXPECT_TRUE(Filled(picture, QRect(10, 0, 10, 10), TParameterWall::cFalseColor));
  EXPECT_TRUE(Filled(picture, QRect(20, 0, 10, 10), TParameterWall::cUnknownColor));
  EXPECT_TRUE(Filled(picture, QRect(30, 0, 610, 640), TParameterWall::cUnknownColor));  // unbound

  wall.resize(640, 768);
  const QImage labelled = wall.Picture();
  EXPECT_TRUE(wall.WallLabels());
  const QRect cell = wall.CellRect(0);
  EXPECT_EQ(cell, QRect(0, 0, 10, 12));
  // The number is printed in black (smoothed) on the cell; without numbers
  // the same cell is plain.
  int darkest = 255;
  for (int y = cell.top(); y <= cell.bottom(); ++y)
    for (int x = cell.left(); x <= cell.right(); ++x) darkest = std::min(darkest, labelled.pixelColor(x, y).lightness());
  EXPECT_LT(darkest, TParameterWall::cTrueColor.lightness() / 2);
}

TEST(ParameterWall, SingleCellUpdatesGiveTheSamePictureAsAFullDrawing)
{
  TParameterWall wall(nullptr, 16, 8, "dhd");
  wall.resize(333, 217);
  for (int i = 0; i < 128; ++i) wall.SetParameter(i, "logic/" + std::to_string(i + 1));
  wall.Picture();
  for (int i = 0; i < 128; i += 3) wall.ParameterStateReceived("logic/" + std::to_string(i + 1), BoolState(i % 2 == 0));
  const QImage updated = wall.Picture().copy();

  TParameterWall fresh(nullptr, 16, 8, "dhd");
  fresh.resize(333, 217);
  for (int i = 0; i < 128; ++i) fresh.SetParameter(i, "logic/" + std::to_string(i + 1));
  for (int i = 0; i < 128; i += 3) fresh.ParameterStateReceived("logic/" + std::to_string(i + 1), BoolState(i % 2 == 0));
  EXPECT_EQ(updated, fresh.Picture());
}

TEST(ParameterWall, UnboundIDsAndRebindingLeaveCellsAlone)
{
  TParameterWall wall(nullptr, 4, 4, "dhd");
  wall.resize(40, 40);
  wall.SetParameter(5, "a");
  const QImage before = wall.Picture().copy();
  wall.ParameterStateReceived("unbound", BoolState(true));
  wall.ParameterInfoReceived(TParameterInfo::Create("unbound", "U", "", TParameterValueDefinition::NewBoolean(), paRead));
  EXPECT_EQ(wall.Picture(), before);

  wall.SetParameter(5, "b");
  wall.ParameterStateReceived("a", BoolState(true));
  EXPECT_FALSE(wall.Cell(5).State.ValueKnown);
  EXPECT_EQ(wall.Picture(), before);
  wall.ParameterStateReceived("b", BoolState(false));
  EXPECT_TRUE(Filled(wall.Picture(), wall.CellRect(5), TParameterWall::cFalseColor));
  // "a" is free again; "b" cannot go to a second cell.
  EXPECT_NO_THROW(wall.SetParameter(6, "a"));
  EXPECT_THROW(wall.SetParameter(7, "b"), EMessage);
  EXPECT_THROW(wall.SetParameter(-1, "c"), EMessage);
  EXPECT_THROW(wall.SetParameter(16, "c"), EMessage);
  EXPECT_FALSE(wall.Cell(7).IsDefined);
}

TEST(ParameterWall, HintShowsNumberCaptionStateAndTime)
{
  TParameterWall wall(nullptr, 64, 64, "dhd");
  wall.resize(640, 640);
  wall.SetParameter(17, "logic/18");
  EXPECT_EQ(wall.CellAt(QPoint(175, 5)), 17);
  EXPECT_EQ(wall.CellAt(QPoint(175, 15)), 81);
  EXPECT_EQ(wall.CellAt(QPoint(-5, -5)), 0);
  EXPECT_EQ(wall.CellAt(QPoint(5000, 5000)), 4095);

  EXPECT_EQ(wall.HintText(17), "17\nState: ");
  wall.ParameterInfoReceived(TParameterInfo::Create("logic/18", "Logic 18", "", TParameterValueDefinition::NewBoolean(), paRead));
  const TDateTime updated = *EncodeDateTime({.Year = 2024, .Month = 3, .Day = 5, .Hour = 10, .Minute = 4, .Second = 5});
  wall.ParameterStateReceived("logic/18", BoolState(true, updated));
  const QStringList lines = wall.HintText(17).split('\n');
  ASSERT_EQ(lines.size(), 3);
  EXPECT_EQ(lines[0], "17 - Logic 18");
  EXPECT_EQ(lines[1], "State: true");
  EXPECT_TRUE(lines[2].startsWith("Updated: ")) << lines[2].toStdString();
  EXPECT_TRUE(lines[2].contains("10:04:05")) << lines[2].toStdString();
  EXPECT_TRUE(wall.HintText(18).isEmpty());
}

} // namespace

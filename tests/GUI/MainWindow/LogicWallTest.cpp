// The logic wall of the DHD ECP and VirtualCore status windows: cell n shows
// logic n from the cache when the window opens and follows its changes; cell
// 0 is never bound.

#include "MainWindowFixture.h"

#include "Classes/Engine/Engine.h"
#include "GUI/ParameterWall.h"
#include "Protocols/DHD/DHDECPConnectionStatus.h"
#include "Protocols/VirtualCore/VirtualCoreConnection.h"

#include <QTabWidget>

class LogicWall : public MainWindowFixture {};

TEST_F(LogicWall, ShowsEveryLogicOfAVirtualCore)
{
  fRegistry.RegisterConnectionType(
      TConnectionTypeInfo::Create<TVirtualCoreConnection, TVirtualCoreConnectionConfigData>());
  // Logic 2 is on from the start: it follows logic 1 being low.
  WriteConfig(R"({"Connections": [{"Type": "VirtualCore", "ID": "vc", "Description": "Core",
    "Logics": {"2": {"Name": "Not 1", "Sources": [{"Logic": 1, "Condition": "Low"}]}}}]})");
  Open();
  fWindow->show();
  fWindow->SelectConnections({"vc"});
  auto* form = dynamic_cast<TLogicWallStatusForm*>(fWindow->StatusFormOf("vc"));
  ASSERT_NE(form, nullptr);
  EXPECT_EQ(form->pcMain->tabText(form->pcMain->count() - 1), "Logic Wall");

  TParameterWall& wall = *form->fLogicWall;
  EXPECT_EQ(wall.SizeX(), 64);
  EXPECT_FALSE(wall.Cell(0).IsDefined);
  EXPECT_EQ(wall.Cell(1).ID, "logic/1");
  EXPECT_EQ(wall.Cell(4095).ID, "logic/4095");
  EXPECT_TRUE(Until([&] { return wall.Cell(2).State.ValueKnown && wall.Cell(2).State.CurrentValue.ToBoolean(); }));
  EXPECT_EQ(wall.Cell(2).Info.Description, "Not 1");

  Engine().SendSetParameterValue(TSetParameterValueMessage::Create("vc", "logic/1", TParameterValue::FromBoolean(true), ""));
  EXPECT_TRUE(Until([&] { return wall.Cell(1).State.ValueKnown && !wall.Cell(2).State.CurrentValue.ToBoolean(); }));
}

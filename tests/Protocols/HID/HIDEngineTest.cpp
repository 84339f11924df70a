// An IOWarrior board in a running engine: a grounded pin drives a rule into a
// Dummy, and a Dummy value drives a rule that pulls a pin low.

#include "Classes/Engine/Engine.h"
#include "Protocols/HID/IOWarriorProtocol.h"
#include "support/EngineOnFolder.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(HIDEngine, IOWarriorPinsThroughConverterRules)
{
  auto usb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride useFakes(usb);
  auto board = usb->AddDevice(FakeDeviceInfo("1-4:1.0", cIOWarriorVendorID, 0x1501, "00001234", 0));
  TTempDir dir{"ordalink-iowarrior"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "IOWarrior", "ID": "io", "VendorID": 1984, "ProductID": 5377},
      {"Type": "Dummy", "ID": "d", "Parameters": ["door,B", "light,B"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "io/pin/1/3", "Destinations": [{"Parameter": "d/door"}]},
      {"Source": "d/light", "Destinations": [{"Parameter": "io/pin/0/2"}]}
    ]}
  })json");
  ASSERT_TRUE(board->WaitForReader());
  board->PushInput({0xFF, 0xF7});
  ASSERT_TRUE(WaitUntil([&] { return running.Value("d", "door") == std::optional<std::string>("true"); }));

  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "light", TParameterValue::FromBoolean(true), ""));
  ASSERT_TRUE(board->WaitForWrites(1));
  EXPECT_EQ(board->Writes(), (std::vector<THIDBytes>{{0x00, 0xFB, 0xFF}}));
}

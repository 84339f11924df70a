// A Stream Deck in a running engine: a key press drives a rule into a Dummy,
// and a Dummy value drives a rule that lights a key.

#include "Classes/Engine/Engine.h"
#include "Protocols/StreamDeck/StreamDeckProtocol.h"
#include "support/EngineOnFolder.h"
#include "support/FakeHID.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(StreamDeckEngine, KeysThroughConverterRules)
{
  auto usb = std::make_shared<TFakeHIDBackend>();
  THIDBackendOverride useFakes(usb);
  auto deck = usb->AddDevice(FakeDeviceInfo("2-1:1.0", cStreamDeckVendorID, 0x006D));
  TTempDir dir{"ordalink-streamdeck"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "StreamDeckHID", "ID": "deck", "VendorID": 4057, "ProductID": 109},
      {"Type": "Dummy", "ID": "d", "Parameters": ["held,B", "onair,B"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "deck/key/2/down", "Destinations": [{"Parameter": "d/held"}]},
      {"Source": "d/onair", "Destinations": [{"Parameter": "deck/key/15/state/hot"}]}
    ]}
  })json");
  // Last pages of the key images written, by slot.
  auto lastPages = [&] {
    std::vector<int> slots;
    for (const THIDBytes& report : deck->Writes())
      if (report[3] == 1) slots.push_back(report[2]);
    return slots;
  };
  ASSERT_TRUE(deck->WaitForReader());
  THIDBytes report(4 + 15, 0);
  report[0] = 0x01;
  report[4 + 1] = 1;
  deck->PushInput(report);
  ASSERT_TRUE(WaitUntil([&] { return running.Value("d", "held") == std::optional<std::string>("true"); }));

  ASSERT_TRUE(WaitUntil([&] { return lastPages().size() == 15; }));  // every key drawn at the start
  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "onair", TParameterValue::FromBoolean(true), ""));
  ASSERT_TRUE(WaitUntil([&] { return running.Value("deck", "key/15/state/hot") == std::optional<std::string>("true"); }));
  const std::vector<int> slots = lastPages();
  ASSERT_EQ(slots.size(), 16u);
  EXPECT_EQ(slots.back(), 14) << "key 15 drawn again";
}

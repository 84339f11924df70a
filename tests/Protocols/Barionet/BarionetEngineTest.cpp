// A Barionet connection in a running engine: a device input drives a rule
// into a Dummy, and a Dummy value drives a rule that switches a relay.

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(BarionetEngine, DeviceInputsAndRelaysThroughConverterRules)
{
  TFakeTcpPeer device;
  TTempDir dir{"ordalink-barionet"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "Barionet", "ID": "io", "Host": "127.0.0.1", "Port": )json" + std::to_string(device.Port()) + R"json(,
       "IOList": {"DigitalIn": 2, "Relay": 2}},
      {"Type": "Dummy", "ID": "d", "Parameters": ["door,B", "light,I"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "io/digital/in/2", "Destinations": [{"Parameter": "d/door"}]},
      {"Source": "d/light", "Destinations": [{"Parameter": "io/relay/2"}]}
    ]}
  })json");
  TEngine& engine = running.Engine();

  auto value = [&](const std::string& iConnection, const std::string& iParameter) {
    return running.Value(iConnection, iParameter).value_or("");
  };
  ASSERT_TRUE(WaitUntil([&] { return device.Connected(); }));
  ASSERT_TRUE(WaitUntil([&] {
    device.Send("statechange,202,1\r");  // until the link is up on both sides
    return value("d", "door") == "true";
  }));
  EXPECT_EQ(value("io", "raw/202"), "1");

  ASSERT_TRUE(WaitUntil([&] { return value("io", "_status/connected") != "false"; }));
  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "light", TParameterValue::FromInteger(1), ""));
  EXPECT_TRUE(device.WaitForReceived("setio,2,1\r")) << device.Received();
  EXPECT_TRUE(WaitUntil([&] { return !value("io", "relay/2").empty(); }));  // the echo
}

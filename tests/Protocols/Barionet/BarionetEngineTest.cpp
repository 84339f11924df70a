// A Barionet connection in a running engine: a device input drives a rule
// into a Dummy, and a Dummy value drives a rule that switches a relay.

#include "Classes/Engine.h"
#include "Classes/Globals.h"
#include "Classes/ParameterCache.h"
#include "Classes/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(BarionetEngine, DeviceInputsAndRelaysThroughConverterRules)
{
  TFakeTcpPeer device;
  TTempDir dir{"ordalink-barionet"};
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  CreateDataFolder(dir.Path().string());
  WriteFile(dir.Path() / "config.json", R"json({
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
  TEngineOptions options;
  options.DataFolder = dir.Path().string();
  options.Registry = &registry;
  options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
  TEngine engine(std::move(options));
  engine.Initialize();
  engine.StartEnabledConnections();

  auto value = [&](const std::string& iConnection, const std::string& iParameter) -> std::string {
    TParameterState state;
    if (!engine.ParameterCache().TryGetParameterState(iConnection, iParameter, state) || !state.ValueKnown) return "";
    return state.CurrentValue.ToString();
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
  engine.Finalize();
}

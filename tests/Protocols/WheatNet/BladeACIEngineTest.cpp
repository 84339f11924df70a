// A Blade ACI connection inside a running engine: a port event from a fake
// blade drives a rule into a Dummy, and a Dummy value fires a salvo through
// another rule.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/TestedTypes.h"
#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <optional>

using namespace testutil;

TEST(BladeACIEngine, EventsAndWritesPassConverterRules)
{
  TFakeTcpPeer peer;
  peer.SetLineRule([](const std::string& iLine) -> std::string {
    // Only the system query is answered, with a model and blade ID 4; the keep-alive goes
    // unanswered.
    return iLine == "<SYS?>" ? "<SYS?MODEL:Blade,BLID:4>\r\n" : "";
  });
  TTempDir dir("ordalink-bladeaci");
  // MQTT is off for both connections. Port 3 is the single tally output, and the rules join it to
  // d/onair and d/fire to salvo 9.
  std::string config = R"json({
    "Connections": [
      {"Type": "BladeACI", "ID": "b", "Host": "127.0.0.1", "Port": $PORT, "MQTT": {"Enabled": false},
       "SLIOCount": 3, "SLIO": [{}, {}, {"Mode": "Tally", "Direction": "Output"}]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["onair,B", "fire,T"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "b/slio/3", "Destinations": [{"Parameter": "d/onair"}]},
      {"Source": "d/fire", "Destinations": [{"Parameter": "b/salvo/9"}]}
    ]}
  })json";
  config.replace(config.find("$PORT"), 5, std::to_string(peer.Port()));
  TEngineOnFolder running(dir, config);
  TEngine& engine = running.Engine();

  // Gives nullopt when the cache has no state for the parameter or its value is not yet known. A
  // wait can then tell "no value" apart from a wrong one.
  const auto value = [&](const std::string& iConnection, const std::string& iParameter) -> std::optional<std::string> {
    TParameterState state;
    if (!engine.ParameterCache().TryGetParameterState(iConnection, iParameter, state) || !state.ValueKnown)
      return std::nullopt;
    return state.CurrentValue.ToString();
  };

  // Waiting for the subscriptions keeps the event from being sent before the link is set up.
  ASSERT_TRUE(peer.WaitForReceived("<SALVOSUB:*>\r\n"));
  // The blade ID reaching the engine's cache shows that the connection's values pass through the
  // engine.
  EXPECT_TRUE(WaitUntil([&] { return value("b", "system/bladeid") == "4"; }));
  peer.Send("<SLIOEVENT:3|LVL:1>\r\n");
  // The streamed text shows the last value when the wait fails.
  EXPECT_TRUE(WaitUntil([&] { return value("d", "onair") == "true"; })) << value("d", "onair").value_or("(unknown)");

  // The second rule carries a trigger on d/fire to b/salvo/9, which the blade connection sends as
  // a fire line.
  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "fire", TParameterValue::FromTrigger(), ""));
  EXPECT_TRUE(peer.WaitForReceived("<SALVO:9|FIRE:1>\r\n"));
}

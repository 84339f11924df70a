// A DHD Control API connection in a running engine: a Dummy level drives a
// rule that sets a fader on the core, and values the core pushes land in the
// parameter cache.

#include "Classes/Engine/Engine.h"
#include "support/Requirements.h"
#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(DHDControlAPIEngine, ADummyLevelSetsAFaderThroughAConverterRule)
{
  ORDALINK_REQUIRE(WsPeerAvailable(), "node with the npm package ws in tests/peers (scripts/peers-setup)");
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  TTempDir dir{"ordalink-dhdcontrolapi"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "DHDControlAPI", "ID": "core", "URL": "127.0.0.1:)json" + std::to_string(core.Port()) + R"json(",
       "Token": "t", "Subscriptions": ["/audio/faders"]},
      {"Type": "Dummy", "ID": "d", "Parameters": ["level,F"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "d/level", "Destinations": [{"Parameter": "core/audio/faders/1/level"}]}
    ]}
  })json");
  TEngine& engine = running.Engine();
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"t"})"));
  core.Command(R"(SEND {"method":"auth","success":true})");
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"subscribe","path":"/audio/faders"})"));
  core.Command(R"(SEND {"method":"get","path":"/audio/faders","payload":{"1":{"level":-10}}})");
  EXPECT_TRUE(WaitUntil([&] { return running.Value("core", "audio/faders/1/level") == "-10"; }));

  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "level", TParameterValue::FromFloat(-3.5), ""));
  EXPECT_TRUE(core.WaitForLine(R"(RECV {"method":"set","path":"/audio/faders/1/level","payload":-3.5})"));
}

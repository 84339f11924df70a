// A DHD2200 connection in a running engine: a console lamp drives a rule into
// a Dummy, and a Dummy value drives a rule that switches a fader on.

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(DHD2200Engine, ConsoleLampsAndFaderSwitchesThroughConverterRules)
{
  TFakeTcpPeer console;
  // Fader 3's status report: cue lamp on; a write switching channel 3 on is
  // answered with its lamp.
  console.SetByteRule([](std::string& ioPending) {
    const std::string statusRequest("\xFD\x02\xC9\x03", 4);
    const std::string channelOn("\xFD\x03\x4A\x03\x01", 5);
    std::string reply;
    if (const size_t at = ioPending.find(statusRequest); at != std::string::npos) {
      ioPending.erase(0, at + statusRequest.size());
      reply += std::string("\xFD\x06\xC9\x03\x10\x00\x00\x00", 8);
    }
    if (const size_t at = ioPending.find(channelOn); at != std::string::npos) {
      ioPending.erase(0, at + channelOn.size());
      reply += std::string("\xFD\x06\xC9\x03\x50\x00\x00\x00", 8);
    }
    return reply;
  });
  TTempDir dir{"ordalink-dhd2200"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "DHD2200", "ID": "rm", "Host": "127.0.0.1", "Port": )json" + std::to_string(console.Port()) + R"json(},
      {"Type": "Dummy", "ID": "d", "Parameters": ["cue,B", "live,B"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "rm/fader/3/cue", "Destinations": [{"Parameter": "d/cue"}]},
      {"Source": "d/live", "Destinations": [{"Parameter": "rm/fader/3/on"}]}
    ]}
  })json");
  TEngine& engine = running.Engine();

  auto value = [&](const std::string& iConnection, const std::string& iParameter) {
    return running.Value(iConnection, iParameter).value_or("");
  };
  ASSERT_TRUE(WaitUntil([&] { return value("d", "cue") == "true"; }));
  EXPECT_EQ(value("rm", "fader/3/on"), "false");

  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "live", TParameterValue::FromBoolean(true), ""));
  EXPECT_TRUE(console.WaitForReceived(std::string("\xFD\x03\x4A\x03\x01", 5)));
  EXPECT_TRUE(WaitUntil([&] { return value("rm", "fader/3/led/channelon") == "true"; }));
  EXPECT_EQ(value("rm", "fader/3/on"), "true");
}

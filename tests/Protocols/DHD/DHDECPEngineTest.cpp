// A DHD ECP connection in a running engine: a logic the console reports
// drives a rule into a Dummy, and a Dummy value drives a rule that sets a
// fader level on the console.

#include "Classes/Engine.h"
#include "Protocols/DHD/DHDECPProtocol.h"
#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(DHDECPEngine, ConsoleLogicsAndFaderLevelsThroughConverterRules)
{
  TFakeTcpPeer console;
  // Asked for logic 10, the console reports it on.
  const std::string request = ECPFrameToBytes(MakeECPFrame(0x110E0000, {0x00, 0x0A}));
  console.SetByteRule([&](std::string& ioPending) {
    const size_t at = ioPending.find(request);
    if (at == std::string::npos) return std::string();
    ioPending.erase(0, at + request.size());
    return ECPFrameToBytes(MakeECPFrame(0x110E0000, {0x00, 0x0A, 0x01}));
  });
  TTempDir dir{"ordalink-dhdecp"};
  TEngineOnFolder running(dir, R"json({
    "Connections": [
      {"Type": "DHDECP", "ID": "desk", "Host": "127.0.0.1", "Port": )json" + std::to_string(console.Port()) + R"json(,
       "Logics": {"10": {"Request": true}}},
      {"Type": "Dummy", "ID": "d", "Parameters": ["onair,B", "gain,F"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "desk/logic/10", "Destinations": [{"Parameter": "d/onair"}]},
      {"Source": "d/gain", "Destinations": [{"Parameter": "desk/mixer/1/fader/2/level"}]}
    ]}
  })json");

  auto value = [&](const std::string& iConnection, const std::string& iParameter) {
    return running.Value(iConnection, iParameter).value_or("");
  };
  ASSERT_TRUE(WaitUntil([&] { return value("d", "onair") == "true"; }));

  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "gain", TParameterValue::FromFloat(-0.29), ""));
  EXPECT_TRUE(console.WaitForReceived(ECPFrameToBytes(MakeECPFrame(0x11030000, {0x00, 0x01, 0xFF, 0xE3}))));
  EXPECT_TRUE(WaitUntil([&] { return value("desk", "mixer/1/fader/2/level") == "-0.29"; }));
}

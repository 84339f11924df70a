// A DHD ECP connection in a running engine: a logic the console reports
// drives a rule into a Dummy, and a Dummy value drives a rule that sets a
// fader level on the console.

#include "Classes/Engine/Engine.h"
#include "Protocols/DHD/DHDECPConnection.h"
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

// A console (or anything on its port) reporting logics and crosspoints beyond
// the configured ones makes parameters of them only up to the connection's
// cap: reaching it is an error in the log and in the connection's state, once,
// and the configured elements go on reporting.
TEST(DHDECPEngine, ParametersFromReportsStopAtTheCapWithAnError)
{
  TFakeTcpPeer console;
  TTempDir dir{"ordalink-dhdecp-flood"};
  TEngineOnFolder running(dir, R"json({"Connections": [
      {"Type": "DHDECP", "ID": "desk", "Host": "127.0.0.1", "Port": )json" + std::to_string(console.Port()) + R"json(}
    ]})json");
  ASSERT_TRUE(console.WaitForConnections(1));
  const size_t declared = running.Engine().ParameterCache().GetParameterCache("desk").size();

  // Logic 0 and 4096..65535 (61,441 names no configuration declares), then
  // 4,100 routing outputs nobody configured: 5 names more than the cap.
  std::string flood;
  const auto logic = [](int iNumber, uint8_t iState) {
    return ECPFrameToBytes(MakeECPFrame(0x110E0000, {uint8_t(iNumber >> 8), uint8_t(iNumber & 0xFF), iState}));
  };
  flood += logic(0, 1);
  for (int n = 4096; n <= 65535; ++n) flood += logic(n, 1);
  for (int i = 0; i < 4100; ++i)
    flood += ECPFrameToBytes(MakeECPFrame(0x01F50000, {0x00, 0x01, uint8_t(i >> 8), uint8_t(i & 0xFF), 0, 0, 0, 8}));
  ASSERT_TRUE(console.Send(flood));
  // A configured logic afterwards still gets through (and, arriving last,
  // shows that the flood has been taken).
  ASSERT_TRUE(console.Send(logic(10, 1)));
  ASSERT_TRUE(WaitUntil([&] { return running.Value("desk", "logic/10") == "true"; }, std::chrono::seconds(60)));

  EXPECT_EQ(running.Engine().ParameterCache().GetParameterCache("desk").size(),
            declared + cDHDECPMaxReportedParameters);
  EXPECT_EQ(running.Value("desk", "logic/65535"), "true");
  EXPECT_FALSE(running.Value("desk", "routing/00011003"));  // beyond the cap
  const TConnectionStateInfo state = running.Engine().GetConnectionState("desk");
  EXPECT_EQ(state.State, csRunning);
  EXPECT_EQ(state.ErrorMessage, "Parameter limit reached: the device reported more than 65536 parameters; "
                                "\"routing/00010fff\" and further new ones are ignored");
  // In the log as an error, once.
  const auto limitErrors = [&] {
    size_t count = 0;
    for (const TLogMessage& log : running.LoggedMessages())
      count += log.Origin == "desk" && log.Level == llError && log.Text == state.ErrorMessage;
    return count;
  };
  EXPECT_TRUE(WaitUntil([&] { return limitErrors() > 0; }));
  EXPECT_EQ(limitErrors(), 1u);
}

// A Telos VX connection inside a running engine: a line event from a fake VX
// drives a rule into a Dummy, and a number written to the Dummy is dialled on
// a line through another rule.

#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <optional>

using namespace testutil;

TEST(VXLWCPEngine, LineEventsAndCallsPassConverterRules)
{
  TFakeTcpPeer peer;
  peer.SetLineRule([](const std::string& iLine) -> std::string {
    return iLine.rfind("login cc ", 0) == 0 ? "ack cc logged=TRUE\r\n" : "";
  });
  TTempDir dir("ordalink-vxlwcp");
  std::string config = R"json({
    "Connections": [
      {"Type": "VXLWCP", "ID": "vx", "Host": "127.0.0.1", "Port": $PORT, "MQTT": {"Enabled": false},
       "User": "op", "Password": "pw", "StudioID": 2, "LineCount": 1},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["callstate,S", "dial,S"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "vx/line/1/callstate", "Destinations": [{"Parameter": "d/callstate"}]},
      {"Source": "d/dial", "Destinations": [{"Parameter": "vx/line/1/call"}]}
    ]}
  })json";
  config.replace(config.find("$PORT"), 5, std::to_string(peer.Port()));
  TEngineOnFolder running(dir, config);
  ASSERT_TRUE(peer.WaitForReceived("select studio id=2\r\n"));
  peer.Send("event studio.line#1 state=ACTIVE, callstate=RINGING\r\n");
  EXPECT_TRUE(WaitUntil([&] { return running.Value("d", "callstate") == "RINGING"; }))
      << running.Value("d", "callstate").value_or("(unknown)");

  running.Engine().SendSetParameterValue(TSetParameterValueMessage::Create("d", "dial", TParameterValue::FromString("555 1234"), ""));
  EXPECT_TRUE(peer.WaitForReceived("call studio.line#1 number=\"555 1234\"\r\n"));
}

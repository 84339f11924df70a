// An LWRP connection inside a running engine: a GPI report from a fake node
// drives a rule into a Dummy, and a Dummy text renames a source on the node
// through another rule.

#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

using namespace testutil;

TEST(LWRPEngine, ReportsAndWritesPassConverterRules)
{
  TFakeTcpPeer node;
  node.SetLineRule([](const std::string& iLine) -> std::string {
    if (iLine == "VER") return "VER LWRP:1.4.4 DEVN:\"Node\"\r\n";
    if (iLine == "ADD GPI") return "GPI 2 hhhhh\r\n";
    return "";
  });
  TTempDir dir("ordalink-lwrp");
  std::string config = R"json({
    "Connections": [
      {"Type": "LWRP", "ID": "lw", "Host": "127.0.0.1", "Port": $PORT, "MQTT": {"Enabled": false},
       "GPICount": 2, "SourceCount": 1, "InvertLogic": false},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["onair,B", "label,S"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "lw/gpi/2/pin/3", "Destinations": [{"Parameter": "d/onair"}]},
      {"Source": "d/label", "Destinations": [{"Parameter": "lw/source/1/name"}]}
    ]}
  })json";
  config.replace(config.find("$PORT"), 5, std::to_string(node.Port()));
  TEngineOnFolder running(dir, config);

  ASSERT_TRUE(node.WaitForReceived("ADD GPI\r\n"));
  EXPECT_TRUE(WaitUntil([&] { return running.Value("d", "onair") == "true"; }));
  node.Send("GPI 2 xxLxx\r\n");
  EXPECT_TRUE(WaitUntil([&] { return running.Value("d", "onair") == "false"; }));

  running.Engine().SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "label", TParameterValue::FromString("Guest \"2\""), ""));
  EXPECT_TRUE(node.WaitForReceived("SRC 1 PSNM:\"Guest \\\"2\\\"\"\r\n"));
}

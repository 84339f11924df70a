// Videohub connection against a fake router on the loopback: declared
// parameters, the router's blocks reported, writes sent as whole blocks, and
// the dialog's retrieval of the device properties.

#include "Protocols/Videohub/VideohubConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <map>

using namespace std::chrono_literals;

namespace {

const char* const cGreeting =
    "PROTOCOL PREAMBLE:\r\nVersion: 2.8\r\n\r\n"
    "VIDEOHUB DEVICE:\r\nDevice present: true\r\nModel name: Smart Videohub 12x12\r\n"
    "Friendly name: MCR Router\r\nUnique ID: 7C2E0D021714\r\nVideo inputs: 12\r\n"
    "Video processing units: 0\r\nVideo outputs: 4\r\nVideo monitoring outputs: 0\r\nSerial ports: 0\r\n\r\n"
    "INPUT LABELS:\r\n0 Cam 1\r\n1 Cam 2\r\n\r\n"
    "OUTPUT LABELS:\r\n0 TX\r\n1 Monitor wall\r\n2 Record\r\n3 Spare\r\n\r\n"
    "VIDEO OUTPUT LOCKS:\r\n0 U\r\n1 L\r\n2 U\r\n3 U\r\n\r\n"
    "VIDEO OUTPUT ROUTING:\r\n0 5\r\n1 7\r\n2 0\r\n3 11\r\n\r\n"
    "END PRELUDE:\r\n\r\n";

class VideohubConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  VideohubConnection()
  {
    fContext.Timings.RetryInterval = 50ms;
    fContext.Timings.LinkCheckInterval = 20ms;
  }

  TVideohubConnection& Connect()
  {
    TVideohubConnection& hub = AddConnection<TVideohubConnection>(
        R"({"ID":"hub","Host":"127.0.0.1","Port":)" + std::to_string(fPeer.Port()) + "}");
    hub.Start();
    EXPECT_TRUE(fPeer.WaitForConnections(1));
    return hub;
  }

  // The latest reported value of each parameter, as text.
  std::map<std::string, std::string> Values()
  {
    std::map<std::string, std::string> values;
    for (const TParameterStateChangeMessage& state : States())
      values[state.Parameter] = state.State.CurrentValue.ToString();
    return values;
  }

  testutil::TFakeTcpPeer fPeer;
};

}  // namespace

TEST(VideohubConfiguration, OutputsDeclareRoutingAndLockWithTheirLabels)
{
  TVideohubConnectionConfigData config;
  config.ConnectionTypeInfo[ctOutputs] = {4, {"TX", "Monitor wall"}};
  config.ConnectionTypeInfo[ctInputs] = {12, {}};
  std::vector<std::string> rows;
  for (const TParameterInfo& info : config.EnumerateParameters())
    rows.push_back(info.ID + "|" + info.Caption + "|" + info.Description + "|" +
                   (info.ValueDefinition.ValueType == pvtInteger ? "Integer" : "String"));
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "output/0/routing|Output 0 Routing|TX|Integer", "output/0/locked|Output 0 Locked|TX|String",
                      "output/1/routing|Output 1 Routing|Monitor wall|Integer",
                      "output/1/locked|Output 1 Locked|Monitor wall|String",
                      "output/2/routing|Output 2 Routing||Integer", "output/2/locked|Output 2 Locked||String",
                      "output/3/routing|Output 3 Routing||Integer", "output/3/locked|Output 3 Locked||String"}));
}

TEST(VideohubConfiguration, DevicePropertiesJsonForm)
{
  TVideohubConnectionConfigData config;
  EXPECT_EQ(config.Port, 9990);
  config.ConnectionTypeInfo[ctOutputs] = {2, {"TX", "Rec"}};
  const std::string json = config.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("DeviceProperties":{"Inputs":{"Count":0,"Labels":[]},"ProcessingUnits":{"Count":0,"Labels":[]},)"
                      R"("Outputs":{"Count":2,"Labels":["TX","Rec"]},"MonitoringOutputs":{"Count":0,"Labels":[]},)"
                      R"("SerialPorts":{"Count":0,"Labels":[]}})"),
            std::string::npos)
      << json;

  // Missing kinds are empty; labels that are no texts are read as their text.
  TVideohubConnectionConfigData read;
  read.SetConfig(ParsePersistentStorage(R"({"DeviceProperties":{"Outputs":{"Count":288,"Labels":["A",7,true]}}})")
                     ->AsObject());
  EXPECT_EQ(read.NumOutputs(), 288);
  EXPECT_EQ(read.ConnectionTypeInfo[ctOutputs].Labels, (std::vector<std::string>{"A", "7", "true"}));
  EXPECT_EQ(read.NumInputs(), 0);
  EXPECT_EQ(read.NumSerialPorts(), 0);
  EXPECT_EQ(read.RangeProblem(), "");

  // An impossible count declares nothing and is the connection's range problem.
  TVideohubConnectionConfigData wrong;
  wrong.SetConfig(ParsePersistentStorage(R"({"DeviceProperties":{"Outputs":{"Count":3000000000}}})")->AsObject());
  EXPECT_EQ(wrong.NumOutputs(), 0);
  EXPECT_EQ(wrong.RangeProblem(), "DeviceProperties/Outputs/Count 3000000000 is out of range 0..288");
}

TEST_F(VideohubConnection, ReportsTheRoutersBlocksSentOneByteAtATime)
{
  Connect();
  ASSERT_TRUE(fPeer.Send(cGreeting, 1));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Values().count("output/3/routing") == 1; }));
  const std::map<std::string, std::string> values = Values();
  EXPECT_EQ(values.at("device/present"), "true");
  EXPECT_EQ(values.at("device/name"), "MCR Router");
  EXPECT_EQ(values.at("device/model"), "Smart Videohub 12x12");
  EXPECT_EQ(values.at("device/uniqueid"), "7C2E0D021714");
  EXPECT_EQ(values.at("output/0/routing"), "5");
  EXPECT_EQ(values.at("output/1/routing"), "7");
  EXPECT_EQ(values.at("output/3/routing"), "11");
  EXPECT_EQ(values.at("output/1/locked"), "L");
  EXPECT_EQ(values.count("input/0/label"), 0u);  // label blocks report nothing

  // A later change arrives alone; a stray blank line and an acknowledgement
  // before it do not swallow it. Every report counts, also an unchanged value.
  ClearStates();
  ASSERT_TRUE(fPeer.Send("\nACK\n\nVIDEO OUTPUT ROUTING:\n2 9\n\nVIDEO OUTPUT ROUTING:\n2 9\n\n"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return States().size() >= 2; }));
  EXPECT_EQ(Names(States()), (std::vector<std::string>{"output/2/routing", "output/2/routing"}));
}

TEST_F(VideohubConnection, AHalfBlockIsForgottenWithTheLink)
{
  Connect();
  ASSERT_TRUE(fPeer.Send("VIDEO OUTPUT ROUTING:\n0 1\n"));
  fPeer.CloseClient();
  ASSERT_TRUE(fPeer.WaitForConnections(2));
  // On the new link "0 3" would be a header if the old block were still open.
  ASSERT_TRUE(fPeer.Send("VIDEO OUTPUT LOCKS:\n0 O\n\n"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return Values().count("output/0/locked") == 1; }));
  EXPECT_EQ(Values().count("output/0/routing"), 0u);
}

TEST_F(VideohubConnection, WritesSendOneWholeBlock)
{
  TVideohubConnection& hub = Connect();
  // The peer sees the link before the connection has taken it up; a write in
  // between would fail as not connected.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fPeer.Connected() && hub.GetState() == cssConnected; }));
  // Writes to other parameters, and values that cannot be sent, send nothing.
  Write("device/name", TParameterValue::FromString("x"));
  Write("output/1/locked", TParameterValue::FromString("O\r\n0 U"));
  Write("output/2/routing", TParameterValue::FromInteger(3));
  Write("output/1/locked", TParameterValue::FromString("O"));
  const std::string expected = "VIDEO OUTPUT ROUTING:\r\n2 3\r\n\r\nVIDEO OUTPUT LOCKS:\r\n1 O\r\n\r\n";
  ASSERT_TRUE(fPeer.WaitForReceived(expected));
  EXPECT_EQ(fPeer.Received(), expected);
  // The new routing comes with the router's next block, not as an echo.
  EXPECT_EQ(Values().count("output/2/routing"), 0u);
}

TEST(VideohubRetrieval, ReadsCountsAndLabelsUntilEndPrelude)
{
  testutil::TFakeTcpPeer peer;
  std::thread greet([&] {
    if (peer.WaitForConnections(1)) peer.Send(cGreeting, 7);
  });
  TVideohubPreludeReader reader;
  RetrieveVideohubDeviceProperties("127.0.0.1", peer.Port(), reader);
  greet.join();
  EXPECT_TRUE(reader.Finished());
  EXPECT_EQ(reader.Properties()[ctInputs], (TVideohubConnectionTypeInfo{12, {"Cam 1", "Cam 2"}}));
  EXPECT_EQ(reader.Properties()[ctOutputs], (TVideohubConnectionTypeInfo{4, {"TX", "Monitor wall", "Record", "Spare"}}));
}

TEST(VideohubRetrieval, ARouterThatStopsSendingEndsAtTheTimeLimitWithWhatCame)
{
  testutil::TFakeTcpPeer peer;
  std::thread greet([&] {
    if (peer.WaitForConnections(1)) peer.Send("VIDEOHUB DEVICE:\nVideo outputs: 40\n\n");
  });
  TVideohubPreludeReader reader;
  RetrieveVideohubDeviceProperties("127.0.0.1", peer.Port(), reader, 2s, 300ms);
  greet.join();
  EXPECT_FALSE(reader.Finished());
  EXPECT_EQ(reader.Properties()[ctOutputs].Count, 40);
}

TEST(VideohubRetrieval, ARefusedConnectionIsAnError)
{
  int port = 0;
  {
    testutil::TFakeTcpPeer peer;
    port = peer.Port();
    peer.StopListening();
  }
  TVideohubPreludeReader reader;
  EXPECT_THROW(RetrieveVideohubDeviceProperties("127.0.0.1", port, reader, 2s, 300ms), ESocketError);
}

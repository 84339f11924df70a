// Barionet connection: the ASCII protocol as tables, the configuration, a fake
// device over TCP and over UDP (a stranger's datagrams ignored), and the
// "iolist" query of the dialog.

#include "Classes/Net/SimpleTCPClient.h"
#include "Protocols/Barionet/BarionetConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include "support/DeclaredParameters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testutil;

namespace {

// Builds a TBarionetIOList by assigning each count to its type in turn, so a type given twice
// keeps its last count and types not named are left out.
TBarionetIOList IOList(std::initializer_list<std::pair<TBarionetIOType, int32_t>> iCounts)
{
  TBarionetIOList list;
  for (const auto& [type, count] : iCounts) list[type] = count;
  return list;
}

// 4 relays, 8 digital inputs, 2 analog inputs, 2 digital outputs.
const TBarionetIOList cDevice = IOList({{iotRelay, 4}, {iotDigitalIn, 8}, {iotAnalogIn, 2}, {iotDigitalOut, 2}});

// Each report becomes "Parameter=Value " with a trailing space, so an empty vector gives "", which
// is how the case table says a line produced no reports.
std::string ReportsText(const std::vector<TBarionetReport>& iReports)
{
  std::string text;
  for (const TBarionetReport& report : iReports) text += report.Parameter + "=" + report.Value.ToString() + " ";
  return text;
}

}  // namespace

// Each line is checked two ways: ParseBarionetStateChange must accept it exactly when reports are
// expected, and BarionetLineReports must give raw/<address> first and then, if the address falls
// inside cDevice, the named parameter. For example, 205 is digital input 5 of 8, while 200 and 503
// fall outside the device. The analog expectations fit value × 5 / 1024: 512 gives 2.5 and 1023
// gives 4.9951171875.
TEST(BarionetProtocol, NotificationsBecomeParameterValues)
{
  const struct {
    std::string Line;
    std::string Reports;  // "" when the line is no notification
  } cases[] = {
      {"statechange,3,1", "raw/3=1 relay/3=true "},
      {"statechange,205,0", "raw/205=0 digital/in/5=false "},
      {"statechange,9,1", "raw/9=1 "},                        // beyond the 4 relays
      {"statechange,502,512", "raw/502=512 analog/in/2=2.5 "},
      {"statechange,501,1023", "raw/501=1023 analog/in/1=4.9951171875 "},
      {"statechange,503,512", "raw/503=512 "},                // only 2 analog inputs
      {"statechange,200,1", "raw/200=1 "},                    // digital input 0 does not exist
      {"statechange,0,7", "raw/0=7 "},
      {"statechange,2147483647,2147483647", "raw/2147483647=2147483647 "},
      {"statechange,2147483648,1", ""},                       // beyond 32 bits: not a device address
      {"statechange,1,99999999999999999999", ""},
      {"statechange,1,-1", ""},
      {"statechange,1,1,", ""},
      {"statechange,1", ""},
      {"statechange,,1", ""},
      {" statechange,1,1", ""},
      {"statechange,1,1 ", ""},
      {"STATECHANGE,1,1", ""},
      {"statechange,+1,1", ""},
      {"statechange,\xD9\xA1,1", ""},                          // a non-ASCII digit
      {"", ""},
  };
  for (const auto& c : cases) {
    // PrintToString escapes the line, so a failure names the empty line or the non-ASCII bytes
    // readably.
    SCOPED_TRACE(testing::PrintToString(c.Line));
    EXPECT_EQ(ParseBarionetStateChange(c.Line).has_value(), !c.Reports.empty());
    EXPECT_EQ(ReportsText(BarionetLineReports(c.Line, cDevice)), c.Reports);
  }
}

// The expected addresses show the mapping. relay/N gives N for 1..4. digital/out/N gives 100 + N
// for the 2 configured outputs, so digital/out/1 is 101. raw/N passes any non-negative 32-bit N.
// Every other name, and anything past the configured counts, gives no address.
TEST(BarionetProtocol, WritesGoToDeviceAddresses)
{
  const struct {
    std::string Parameter;
    std::optional<int32_t> Address;
  } cases[] = {
      {"relay/2", 2},           {"relay/4", 4},
      {"relay/5", std::nullopt},  // 4 relays configured
      {"relay/0", std::nullopt},  {"digital/out/1", 101},
      {"digital/out/3", std::nullopt},
      {"raw/300", 300},         {"raw/0", 0},
      {"raw/2147483648", std::nullopt},
      {"raw/", std::nullopt},   {"raw/1/x", std::nullopt},
      {"xraw/1", std::nullopt}, {"relay/1\n", std::nullopt},
      {"analog/out/1", std::nullopt},  // analog and IR outputs are declared but not carried out
      {"ir/1", std::nullopt},   {"digital/in/1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BarionetWriteAddress(c.Parameter, cDevice), c.Address) << c.Parameter;

  // A command is "setio,<address>,<value>". The line end is added by the connection, as the TCP
  // test shows.
  EXPECT_EQ(BarionetSetIOCommand(300, 7), "setio,300,7");
  // Conversions checked here: booleans become 1 and 0, floats are cut toward zero (2.9 gives 2,
  // -2.9 gives -2), integers keep their low 32 bits (0x100000005 gives 5), and numeric strings are
  // parsed.
  const struct {
    TParameterValue Value;
    int32_t Sent;
  } values[] = {
      {TParameterValue::FromBoolean(true), 1},       {TParameterValue::FromBoolean(false), 0},
      {TParameterValue::FromFloat(2.9), 2},          {TParameterValue::FromFloat(-2.9), -2},
      {TParameterValue::FromInteger(0x100000005LL), 5},  // the low 32 bits
      {TParameterValue::FromInteger(-1), -1},        {TParameterValue::FromString("12"), 12},
  };
  for (const auto& v : values) EXPECT_EQ(BarionetCommandValue(v.Value), v.Sent) << v.Value.ToString();
}

// A reply must be "io" followed by exactly seven fields. Fields with a count of zero do not appear
// in the resulting list.
TEST(BarionetProtocol, IOListReply)
{
  EXPECT_EQ(ParseBarionetIOListReply("io,2,8,0,4,0,4,1"),
            IOList({{iotAnalogIn, 2}, {iotDigitalIn, 8}, {iotDigitalOut, 4}, {iotRelay, 4}, {iotTemperature, 1}}));
  // An empty field or one that is not a number is dropped, and the other counts are still taken.
  EXPECT_EQ(ParseBarionetIOListReply("io,x,8,,4,0,4,1"),
            IOList({{iotDigitalIn, 8}, {iotDigitalOut, 4}, {iotRelay, 4}, {iotTemperature, 1}}));
  // Three fields or eight fields both fail: only exactly seven are accepted.
  EXPECT_EQ(ParseBarionetIOListReply("io,1,2,3"), std::nullopt);
  EXPECT_EQ(ParseBarionetIOListReply("io,1,2,3,4,5,6,7,8"), std::nullopt);
  EXPECT_EQ(ParseBarionetIOListReply("version,1"), std::nullopt);
}

// Covers the defaults (Port 12302, UDPPort 7777), the JSON key order Host, Port, UDPMode, UDPPort,
// IOList (with IOList as an object keyed by type name), the round trip, and the declared
// parameters.
TEST(BarionetConfig, KeysDefaultsAndDeclaredParameters)
{
  TBarionetConnectionConfigData config;
  EXPECT_EQ(config.Port, 12302);
  EXPECT_EQ(config.UDPPort, 7777);
  config.ID = "b1";
  config.Host = "10.0.0.5";
  config.UDPMode = true;
  config.UDPPort = 8000;
  config.IOList = IOList({{iotDigitalIn, 2}, {iotRelay, 1}, {iotTemperature, 1}});
  const IPersistentObjectPtr json = config.GetConfig();
  const std::string text = json->AsJSon(false, false);
  EXPECT_NE(text.find(R"("Host":"10.0.0.5","Port":12302,"UDPMode":true,"UDPPort":8000,)"
                      R"("IOList":{"DigitalIn":2,"Relay":1,"Temperature":1})"),
            std::string::npos)
      << text;

  TBarionetConnectionConfigData back;
  back.SetConfig(json);
  EXPECT_EQ(back.UDPPort, 8000);
  EXPECT_TRUE(back.UDPMode);
  EXPECT_EQ(back.IOList, config.IOList);

  // back was loaded with UDPMode true and UDPPort 8000 just above, so this shows that keys missing
  // from the object go back to their defaults rather than keeping the earlier values.
  back.SetConfig(ParsePersistentStorage(R"({"ID":"b1"})")->AsObject());
  EXPECT_FALSE(back.UDPMode);
  EXPECT_EQ(back.UDPPort, 7777);
  EXPECT_EQ(back.Port, 12302);
  EXPECT_EQ(back.IOList, TBarionetIOList{});
  EXPECT_NE(back.GetConfig()->AsJSon(false, false).find(R"("UDPMode":false,"UDPPort":7777,"IOList":{})"),
            std::string::npos);

  // One of every IO type. The expected list below fixes each type's caption, value type and
  // access: inputs are read-only, outputs write-only, and relays read-write.
  config.IOList = IOList({{iotAnalogIn, 1}, {iotDigitalIn, 1}, {iotAnalogOut, 1}, {iotDigitalOut, 1}, {iotIROut, 1},
                          {iotRelay, 2}, {iotTemperature, 1}});
  const std::vector<TExpectedParameter> expected = {
      {"analog/in/1", "Analog Input 1", pvtFloat, paRead},
      {"digital/in/1", "Digital Input 1", pvtBoolean, paRead},
      {"analog/out/1", "Analog Output 1", pvtFloat, paWrite},
      {"digital/out/1", "Digital Output 1", pvtBoolean, paWrite},
      {"ir/1", "IR Output 1", pvtBoolean, paWrite},
      {"relay/1", "Relay 1", pvtBoolean, paReadWrite},
      {"relay/2", "Relay 2", pvtBoolean, paReadWrite},
      {"temperature/1", "Temperature Sensor 1", pvtFloat, paRead},
  };
  ExpectDeclaredParameters(config.EnumerateParameters(), expected);
}

namespace {

// The fixture adds connections through TConnectionsOnBus, and its States, Write and Logs are what
// the tests below inspect.
class BarionetConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // The JSON is loaded first and IOList is set afterwards, so every connection started here has
  // cDevice's counts whatever the JSON says. An ID of "c1" is filled in when the JSON has none or
  // an empty one.
  TBarionetConnection& Start(const std::string& iConfig)
  {
    TBarionetConnectionConfigData config;
    config.SetConfig(ParsePersistentStorage(iConfig)->AsObject());
    config.IOList = cDevice;
    IPersistentObjectPtr stored = config.GetConfig();
    if (!stored->HasName("ID") || stored->FindString("ID", "").empty()) stored->SetString("ID", "c1");
    TBarionetConnection& connection = AddConnection<TBarionetConnection>(stored);
    connection.Start();
    return connection;
  }

  // "name=value" of every report so far, in order.
  std::string ReportsSoFar()
  {
    std::string text;
    for (const auto& state : States()) text += state.Parameter + "=" + state.State.CurrentValue.ToString() + " ";
    return text;
  }
  // The needle is matched as a substring of all reports so far, so callers include the "=value"
  // part to pin down a single report.
  bool WaitForReport(const std::string& iNeedle)
  {
    return WaitUntil([&] { return ReportsSoFar().find(iNeedle) != std::string::npos; });
  }
};

// A datagram from 127.0.0.2, a loopback address other than the device's.
void SendFromStranger(int iPort, const std::string& iBytes)
{
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.2", &local.sin_addr);
  // sin_port is left zero, so the system picks the source port; only the address matters here.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(iPort));
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  EXPECT_EQ(::sendto(fd, iBytes.data(), iBytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
            ssize_t(iBytes.size()));
  ::close(fd);
}

}  // namespace

TEST_F(BarionetConnection, TcpLinesInAnyLineEndAndCommandsEndingInCR)
{
  TFakeTcpPeer device;
  TBarionetConnection& connection =
      Start(R"({"Host":"127.0.0.1","Port":)" + std::to_string(device.Port()) + "}");
  // Both sides must see the link before sending, or the device's bytes could arrive before the
  // connection reads.
  ASSERT_TRUE(WaitUntil([&] { return connection.GetState() == cssConnected && device.Connected(); }));

  // CR, LF and CR LF end lines; a line cut across pieces counts once whole.
  ASSERT_TRUE(device.Send("statechange,3,1\rstatechange,205,0\nhello\r\nstatechange,502,512\r\nstatechange,9,1\r", 5));
  // Waiting for the last line's report and then comparing everything checks the order. "hello"
  // gives nothing, and address 9 gives only a raw report because it lies beyond the 4 relays.
  ASSERT_TRUE(WaitForReport("raw/9=1"));
  EXPECT_EQ(ReportsSoFar(),
            "raw/3=1 relay/3=true raw/205=0 digital/in/5=false raw/502=512 analog/in/2=2.5 raw/9=1 ");
  // Reports are not filtered for change: the same notification reports again.
  ClearStates();
  ASSERT_TRUE(device.Send("statechange,3,1\r"));
  ASSERT_TRUE(WaitForReport("relay/3=true"));

  ClearStates();
  // Five writes are made, but relay/5 and analog/out/1 have no device address, so only three
  // commands should reach the device.
  Write("relay/2", TParameterValue::FromBoolean(true));
  Write("relay/5", TParameterValue::FromBoolean(true));  // only 4 relays: nothing sent, no echo
  Write("digital/out/1", TParameterValue::FromBoolean(false));
  Write("raw/300", TParameterValue::FromInteger(7));
  Write("analog/out/1", TParameterValue::FromFloat(1.5));
  // Waiting for the last command and then comparing the whole stream proves that nothing was sent
  // for the two unaddressable writes and that every command ends in CR alone.
  ASSERT_TRUE(device.WaitForReceived("setio,300,7\r"));
  EXPECT_EQ(device.Received(), "setio,2,1\rsetio,101,0\rsetio,300,7\r");
  ASSERT_TRUE(WaitForReport("raw/300=7"));
  // An echo reports only the written parameter: writing relay/2 gives no raw/2 report, unlike a
  // notification.
  EXPECT_EQ(ReportsSoFar(), "relay/2=true digital/out/1=false raw/300=7 ");
}

TEST_F(BarionetConnection, TcpWriteWhileDisconnectedFailsAndIsLogged)
{
  TFakeTcpPeer device;
  // With nothing listening, the connection cannot connect, so the write below finds it
  // disconnected.
  device.StopListening();
  Start(R"({"Host":"127.0.0.1","Port":)" + std::to_string(device.Port()) + "}");
  Write("relay/1", TParameterValue::FromBoolean(true));
  EXPECT_TRUE(WaitUntil([&] {
    for (const TLogMessage& log : Logs())
      if (log.Text.find("Not connected") != std::string::npos) return true;
    return false;
  }));
  EXPECT_EQ(ReportsSoFar().find("relay/1"), std::string::npos);  // a failed write is not echoed
}

TEST_F(BarionetConnection, UdpTakesNotificationsOnlyFromTheDevice)
{
  TFakeUdpPeer device;
  TBarionetConnection& connection =
      Start(R"({"Host":"127.0.0.1","Port":)" + std::to_string(device.Port()) + R"(,"UDPMode":true,"UDPPort":)" + std::to_string(FreeTcpPort()) + "}");
  // In UDP mode the state is connected as soon as Start returns, with no wait as in the TCP test.
  EXPECT_EQ(connection.GetState(), cssConnected);
  // UDPLocalPort reports the notification socket's bound port; a positive value means the bind
  // succeeded.
  const int port = connection.UDPLocalPort();
  ASSERT_GT(port, 0);

  // Sent first, so it is received first: a stranger cannot switch relay 1.
  SendFromStranger(port, "statechange,1,1");
  device.SendTo(port, "statechange,2,1");
  device.SendTo(port, "statechange,201,1\n");  // one line end after the text is allowed
  device.SendTo(port, "statechange,3,1\rstatechange,4,1");  // a datagram is one line
  device.SendTo(port, "statechange,501,256");
  ASSERT_TRUE(WaitForReport("analog/in/1"));
  // Neither the stranger's relay 1 nor either half of the two-line datagram appears among the
  // reports.
  EXPECT_EQ(ReportsSoFar(), "raw/2=1 relay/2=true raw/201=1 digital/in/1=true raw/501=256 analog/in/1=1.25 ");

  Write("relay/1", TParameterValue::FromBoolean(true));
  Write("raw/300", TParameterValue::FromInteger(7));
  ASSERT_TRUE(device.WaitForDatagrams(2));
  const auto datagrams = device.Received();
  EXPECT_EQ(datagrams[0].second, "setio,1,1");
  EXPECT_EQ(datagrams[1].second, "setio,300,7");
  // The first element of each received pair is the sender's port, and it equals the notification
  // port.
  EXPECT_EQ(datagrams[0].first, port);  // sent from the notification socket
}

// A device given by name: its notifications are taken once the name is
// looked up (the start does not wait for the lookup), a stranger's never.
TEST_F(BarionetConnection, UdpDeviceByNameIsKnownOnceItsNameIsLookedUp)
{
  TFakeUdpPeer device;
  TBarionetConnection& connection =
      Start(R"({"Host":"localhost","Port":)" + std::to_string(device.Port()) + R"(,"UDPMode":true,"UDPPort":)" +
            std::to_string(FreeTcpPort()) + "}");
  const int port = connection.UDPLocalPort();
  ASSERT_GT(port, 0);
  // Datagrams are sent again on every poll, because those arriving before the lookup finishes are
  // not taken. The loop ends once one from the device gets through.
  ASSERT_TRUE(WaitUntil([&] {
    SendFromStranger(port, "statechange,1,1");
    device.SendTo(port, "statechange,2,1");
    return ReportsSoFar().find("relay/2=true") != std::string::npos;
  }));
  // Across all the repeated sends, the stranger's notification never turns into a report.
  EXPECT_EQ(ReportsSoFar().find("relay/1"), std::string::npos);
  for (const TLogMessage& log : Logs()) EXPECT_NE(log.Level, llError) << log.Text;
}

// A device whose name cannot be resolved: the lookup's failure is logged
// naming the host, a write fails with "Error setting" (never per datagram
// looked up again on the write lane), and the connection lives on: a second
// write fails the same way.
TEST_F(BarionetConnection, UdpDeviceWhoseNameCannotBeResolvedFailsItsWritesAndLivesOn)
{
  // Names under .invalid never resolve, so the lookup is sure to fail.
  TBarionetConnection& connection =
      Start(R"({"Host":"barionet.studio.invalid","Port":12302,"UDPMode":true,"UDPPort":)" + std::to_string(FreeTcpPort()) +
            "}");
  const auto logged = [&](const std::string& iNeedle) {
    for (const TLogMessage& log : Logs())
      if (log.Text.find(iNeedle) != std::string::npos) return true;
    return false;
  };
  // Each write must log its own error, which shows that the first failure did not stop later
  // writes from being handled.
  for (const char* parameter : {"relay/1", "relay/2"}) {
    Write(parameter, TParameterValue::FromBoolean(true));
    EXPECT_TRUE(WaitUntil([&] { return logged(std::string("Error setting ") + parameter + ": "); }, std::chrono::seconds(15)))
        << parameter;
  }
  EXPECT_TRUE(WaitUntil([&] { return logged("Cannot resolve barionet.studio.invalid: "); }, std::chrono::seconds(15)));
  EXPECT_EQ(connection.GetState(), cssConnected);
  EXPECT_EQ(ReportsSoFar().find("relay/"), std::string::npos);  // failed writes are not echoed
}

TEST_F(BarionetConnection, StopsWithWritesQueued)
{
  TFakeUdpPeer device;
  Start(R"({"Host":"127.0.0.1","Port":)" + std::to_string(device.Port()) + R"(,"UDPMode":true,"UDPPort":)" + std::to_string(FreeTcpPort()) + "}");
  // The value of each write equals its address, so every datagram should read "setio,i,i" and can
  // be checked on its own.
  for (int i = 0; i < 2000; ++i) Write("raw/" + std::to_string(i), TParameterValue::FromInteger(i));
  // The queue ends before the socket closes: the stop neither waits for the
  // writes still queued nor sends a torn or reordered one. (Loopback UDP may
  // drop datagrams when the peer reads slowly, so what arrived is checked as
  // an ordered selection of the writes.)
  std::atomic<bool> stopped{false};
  // The stop runs on another thread so that the main thread can bound it with the five-second
  // wait.
  std::thread stopper([&] {
    // The last connection added is the one Start created above.
    RemoveConnection(*fConnections.back());
    stopped = true;
  });
  EXPECT_TRUE(testutil::WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(5)));
  stopper.join();
  // Starting at -1 lets address 0 pass the ordering check.
  int last = -1;
  for (const auto& datagram : device.Received()) {
    const std::string& text = datagram.second;
    int index = -1;
    ASSERT_EQ(std::sscanf(text.c_str(), "setio,%d,", &index), 1) << text;
    // Rebuilding the text from the parsed address catches a datagram that is torn or carries a
    // mismatched value.
    EXPECT_EQ(text, "setio," + std::to_string(index) + "," + std::to_string(index));
    // Addresses must strictly increase: gaps left by dropped datagrams are allowed, but reordering
    // is not.
    EXPECT_GT(index, last) << "out of order: " << text;
    last = index;
  }
}

TEST(BarionetRetrieve, AsksTheDeviceForItsIOList)
{
  TFakeTcpPeer device;
  // The reply puts a banner line before the io line, so the retrieval must skip lines that are not
  // the io reply.
  device.SetLineRule([](const std::string& iLine) -> std::string {
    if (iLine == "iolist") return "Barionet ready\rio,2,8,0,4,0,4,1\r";
    return "";
  });
  EXPECT_EQ(RetrieveBarionetIOList("127.0.0.1", device.Port()),
            IOList({{iotAnalogIn, 2}, {iotDigitalIn, 8}, {iotDigitalOut, 4}, {iotRelay, 4}, {iotTemperature, 1}}));
  // The query ends in CR LF, unlike the setio commands, which end in CR alone.
  EXPECT_EQ(device.Received(), "iolist\r\n");
}

TEST(BarionetRetrieve, ErrorsAreTheTextsToShow)
{
  // An io line that fails to parse is quoted without its CR. No reply and a non-io reply both end
  // in the same read timeout.
  const struct {
    std::string Reply;
    std::string Error;
  } cases[] = {
      {"io,1,2,3\r", "Cannot parse reply: io,1,2,3"},
      {"", "Error: Read timeout"},
      {"something else\r", "Error: Read timeout"},
  };
  for (const auto& c : cases) {
    TFakeTcpPeer device;
    // A fresh device for each case, answering every line with that case's reply.
    device.SetLineRule([&](const std::string&) { return c.Reply; });
    try {
      // The third argument is given only here, so the timeout cases end quickly.
      RetrieveBarionetIOList("127.0.0.1", device.Port(), 100);
      ADD_FAILURE() << "no error for " << c.Reply;
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.Error);
    }
  }
  TFakeTcpPeer closed;
  closed.StopListening();
  // A refused connection surfaces as ESocketError rather than as one of the error texts above.
  EXPECT_THROW(RetrieveBarionetIOList("127.0.0.1", closed.Port()), ESocketError);
}

// VirtualCore connection: configuration and parameters, writes through the
// bus, and its ECP server on loopback against our own DHD ECP client and
// against raw sockets (half frames, a state request, a client that stops
// reading).

#include "Classes/Net/IOReactor.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "Protocols/DHD/DHDECPConnection.h"
#include "Protocols/VirtualCore/VirtualCoreConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

std::string LogicFrame(int iLogic, int iValue)
{
  return ECPFrameToBytes(MakeECPFrame(cECPLogic, {HighByte(iLogic), LowByte(iLogic), uint8_t(iValue)}));
}

// Logic 3 = AND(1, 2); logic 6 follows logic 5.
constexpr std::string_view cLogics =
    R"("Logics":{"3":{"Name":"Both","Sources":[{"Logic":1,"Condition":"High"},{"Logic":2,"Condition":"High"}]},)"
    R"("6":{"Sources":[{"Logic":5,"Condition":"High"}]}})";

class VirtualCoreConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // A core with its ECP server on a free loopback port.
  TVirtualCoreConnection& StartCore()
  {
    auto& core = AddConnection<TVirtualCoreConnection>(R"({"ID":"core","ECPServerEnabled":true,)" +
                                                       std::string(cLogics) + "}");
    auto& config = static_cast<TVirtualCoreConnectionConfigData&>(*fConfigs.back());
    config.ECPServerBindIP = "127.0.0.1";
    config.ECPServerPort = 0;
    core.Start();
    return core;
  }
  std::vector<std::string> Reports(const std::string& iConnection)
  {
    std::vector<std::string> reports;
    for (const auto& state : States())
      if (state.Connection == iConnection)
        reports.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
    return reports;
  }
};

}  // namespace

TEST_F(VirtualCoreConnection, ConfigurationAndParameters)
{
  CheckRegistration<TVirtualCoreConnection>("VirtualCore", "Internal", "Virtual Core");
  const std::string json = R"({"Type":"VirtualCore","ID":"vc","Description":"Virtual Core","MQTT":{"Enabled":false},)"
                           R"("Logics":{"3":{"Name":"Both","Sources":[{"Logic":1,"Condition":"High"},)"
                           R"({"Logic":2,"Condition":"High"}]},"7":{"Name":"Input","Sources":[]}},)"
                           R"("ECPServerEnabled":true,"ECPServerPort":2010})";
  TVirtualCoreConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(json)->AsObject());
  EXPECT_EQ(config.GetConfig()->AsJSon(false, false), json);

  config.StatusParameters = false;
  const std::vector<TParameterInfo> declared = config.EnumerateParameters();
  ASSERT_EQ(declared.size(), 4095u);
  ExpectDeclaredParameters({declared[2], declared[6], declared[4094]},
                           {{"logic/3", "Logic 3", pvtBoolean, paRead},
                            {"logic/7", "Logic 7", pvtBoolean, paReadWrite},
                            {"logic/4095", "Logic 4095", pvtBoolean, paReadWrite}});
  EXPECT_EQ(declared[2].Description, "Both");

  TVirtualCoreConnectionConfigData fresh;
  EXPECT_FALSE(fresh.ECPServerEnabled);
  EXPECT_EQ(fresh.ECPServerPort, 2008);
}

TEST_F(VirtualCoreConnection, WritesSetInputLogicsOnly)
{
  auto& core = AddConnection<TVirtualCoreConnection>(R"({"ID":"core",)" + std::string(cLogics) + "}");
  core.Start();
  for (const char* name : {"logic/3", "logic/0", "logic/4096", "logic/99999999999", "logic/x"})
    Write(name, TParameterValue::FromBoolean(true));
  Write("logic/1", TParameterValue::FromBoolean(true));
  Write("logic/2", TParameterValue::FromString("true"));
  ASSERT_TRUE(WaitUntil([&] { return Reports("core").size() >= 3; }));
  EXPECT_EQ(Reports("core"), (std::vector<std::string>{"logic/1=true", "logic/2=true", "logic/3=true"}));
  EXPECT_TRUE(core.LogicValue(3));
}

TEST_F(VirtualCoreConnection, OurECPClientDrivesTheCoreOverLoopback)
{
  auto& core = StartCore();
  AddConnection<TDHDECPConnection>(R"({"ID":"desk","Host":"127.0.0.1","Port":)" +
                                   std::to_string(core.ECPServerPort()) +
                                   R"(,"LevelNotification":"None","Logics":{"6":{"Request":true}}})")
      .Start();
  // The client's write turns input logic 5 on; the core reports 5 and its
  // follower 6 to every client, ours included. The state request is not answered.
  ASSERT_TRUE(WaitUntil([&] {
    Write("logic/5", TParameterValue::FromBoolean(true));  // again until the link is up
    return core.LogicValue(5);
  }));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> desk = Reports("desk");
    return std::find(desk.begin(), desk.end(), "logic/6=true") != desk.end();
  }));
  EXPECT_EQ(Reports("desk"), (std::vector<std::string>{"logic/5=true", "logic/6=true"}));
  EXPECT_EQ(Reports("core"), (std::vector<std::string>{"logic/5=true", "logic/6=true"}));

  // A change made on the core's own side reaches the client too.
  WriteTo("core", "logic/2", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> desk = Reports("desk");
    return std::find(desk.begin(), desk.end(), "logic/2=true") != desk.end();
  }));
}

// A write of the value a logic has (a never-set logic is off) changes nothing:
// no state is published and no ECP client gets a frame, by a parameter write
// or by a client's frame.
TEST_F(VirtualCoreConnection, EqualWritesPublishAndSendNothing)
{
  auto& core = StartCore();
  auto client = ConnectTCPLink("127.0.0.1", core.ECPServerPort(), 5000, 5000);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<TLogMessage> logs = Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [](const TLogMessage& iLog) { return iLog.Text == "ECP Connect from 127.0.0.1"; });
  }));
  Write("logic/1", TParameterValue::FromBoolean(false));
  client->WriteBytes(LogicFrame(2, 0));
  Write("logic/5", TParameterValue::FromBoolean(true));
  Write("logic/5", TParameterValue::FromBoolean(true));
  client->WriteBytes(LogicFrame(5, 1));
  // The one change (5 and its follower 6) is all the client reads; the
  // frames behind it prove nothing was sent for the equal writes after it.
  Write("logic/7", TParameterValue::FromBoolean(true));
  const std::string expected = LogicFrame(5, 1) + LogicFrame(6, 1) + LogicFrame(7, 1);
  EXPECT_EQ(client->ReadBytes(expected.size()), expected);
  ASSERT_TRUE(WaitUntil([&] { return Reports("core").size() >= 3; }));
  EXPECT_EQ(Reports("core"), (std::vector<std::string>{"logic/5=true", "logic/6=true", "logic/7=true"}));
  EXPECT_TRUE(client->ReadAvailable(200).empty());
}

// A client that only listens stays connected, however long it is silent:
// our own DHD ECP connection without a keep-alive logic stays on our own
// core past many frame times.
TEST_F(VirtualCoreConnection, OurSilentECPClientStaysConnected)
{
  fContext.Timings.ServerRequestTimeout = 50ms;
  auto& core = StartCore();
  AddConnection<TDHDECPConnection>(R"({"ID":"desk","Host":"127.0.0.1","Port":)" +
                                   std::to_string(core.ECPServerPort()) + R"(,"LevelNotification":"None"})")
      .Start();
  const auto count = [&](std::string_view iText) {
    const std::vector<TLogMessage> logs = Logs();
    return std::count_if(logs.begin(), logs.end(),
                         [&](const TLogMessage& iLog) { return iLog.Text.find(iText) != std::string::npos; });
  };
  ASSERT_TRUE(WaitUntil([&] { return count("ECP Connect from 127.0.0.1") == 1; }));
  std::this_thread::sleep_for(1s);  // twenty frame times of silence
  WriteTo("core", "logic/2", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> desk = Reports("desk");
    return std::find(desk.begin(), desk.end(), "logic/2=true") != desk.end();
  }));
  EXPECT_EQ(count("ECP Connect from"), 1);
  EXPECT_EQ(count("ECP Disconnect from"), 0);
  EXPECT_EQ(count("dropped"), 0);
  EXPECT_EQ(count("Connection lost"), 0);
}

TEST_F(VirtualCoreConnection, RawClientsGetEveryChangeAndHalfFramesWait)
{
  auto& core = StartCore();
  auto sender = ConnectTCPLink("127.0.0.1", core.ECPServerPort(), 5000, 5000);
  auto listener = ConnectTCPLink("127.0.0.1", core.ECPServerPort(), 5000, 5000);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<TLogMessage> logs = Logs();
    return std::count_if(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
             return iLog.Text == "ECP Connect from 127.0.0.1";
           }) == 2;
  }));

  // Half a frame waits for its other half, also while another client sends
  // whole frames; a state request gets no answer; a frame for a computed
  // logic changes nothing. Every client, the sender too, gets each change.
  auto stuck = ConnectTCPLink("127.0.0.1", core.ECPServerPort(), 5000, 5000);
  stuck->WriteBytes(LogicFrame(1, 1).substr(0, 5));
  const std::string on5 = LogicFrame(5, 1);
  sender->WriteBytes(on5.substr(0, 7));
  sender->WriteBytes(on5.substr(7) + ECPFrameToBytes(MakeECPFrame(cECPLogic, {0, 5})) + LogicFrame(3, 1) +
                     LogicFrame(7, 1));
  const std::string expected = LogicFrame(5, 1) + LogicFrame(6, 1) + LogicFrame(7, 1);
  EXPECT_EQ(listener->ReadBytes(expected.size()), expected);
  EXPECT_EQ(sender->ReadBytes(expected.size()), expected);
  EXPECT_FALSE(core.LogicValue(3));
  EXPECT_FALSE(core.LogicValue(1));

  sender.reset();
  EXPECT_TRUE(WaitUntil([&] {
    const std::vector<TLogMessage> logs = Logs();
    return std::any_of(logs.begin(), logs.end(),
                       [](const TLogMessage& iLog) { return iLog.Text == "ECP Disconnect from 127.0.0.1"; });
  }));
}

TEST(VirtualCoreECPServer, AClientThatStopsReadingIsDroppedAndTheOthersGoOn)
{
  TECPServerOptions options;
  options.BindIP = "127.0.0.1";
  options.Port = 0;
  options.MaxQueuedFrames = 4096;
  TVirtualCoreECPServer server(options, [](int, bool) {}, [](TLogLevel, const std::string&) {});
  server.Start();
  auto reader = ConnectTCPLink("127.0.0.1", server.Port(), 5000, 10000);
  auto stalled = ConnectTCPLink("127.0.0.1", server.Port(), 5000, 10000);
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 2; }));

  std::atomic<size_t> received{0};
  std::thread reading([&] {
    try {
      for (;;) received += reader->ReadAvailable(1000).size();
    } catch (...) {
      // closed at the end
    }
  });
  // Batches the reading client takes in full before the next one, until the
  // stalled client's socket buffers and queue are full and it is dropped.
  size_t sent = 0;
  while (server.ClientCount() == 2 && sent < 4'000'000) {
    for (int i = 0; i < 1000; ++i, ++sent) server.Broadcast(static_cast<int>(sent % 4095) + 1, true);
    ASSERT_TRUE(WaitUntil([&] { return received.load() == sent * 16 || server.ClientCount() < 2; }));
  }
  EXPECT_TRUE(WaitUntil([&] { return server.ClientCount() == 1; }));
  server.Broadcast(1, false);
  ++sent;
  EXPECT_TRUE(WaitUntil([&] { return received.load() == sent * 16; })) << received.load() << " " << sent;
  server.Stop();
  reading.join();
}

TEST(VirtualCoreECPServer, LogicFramesReachTheCoreOneAtATimeInOrderOffTheIOThreads)
{
  std::mutex lock;
  std::vector<int> logics;
  std::atomic<int> busy{0}, overlaps{0}, onIOThread{0};
  TECPServerOptions options;
  options.BindIP = "127.0.0.1";
  options.Port = 0;
  TVirtualCoreECPServer server(
      options,
      [&](int iLogic, bool) {
        if (busy++ != 0) ++overlaps;
        if (TIOReactor::Shared().OnIOThread()) ++onIOThread;
        std::this_thread::sleep_for(1ms);  // a slow core: the others wait
        {
          std::lock_guard guard(lock);
          logics.push_back(iLogic);
        }
        --busy;
      },
      [](TLogLevel, const std::string&) {});
  server.Start();
  auto a = ConnectTCPLink("127.0.0.1", server.Port(), 5000, 5000);
  auto b = ConnectTCPLink("127.0.0.1", server.Port(), 5000, 5000);
  ASSERT_TRUE(WaitUntil([&] { return server.ClientCount() == 2; }));
  std::string fromA, fromB;
  for (int i = 1; i <= 50; ++i) {
    fromA += LogicFrame(i, 1);
    fromB += LogicFrame(1000 + i, 1);
  }
  a->WriteBytes(fromA);
  b->WriteBytes(fromB);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return logics.size() == 100;
  }));
  server.Stop();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(onIOThread, 0);
  // Each client's frames in the order it sent them.
  std::vector<int> seenA, seenB;
  for (int logic : logics) (logic < 1000 ? seenA : seenB).push_back(logic);
  ASSERT_EQ(seenA.size(), 50u);
  ASSERT_EQ(seenB.size(), 50u);
  EXPECT_TRUE(std::is_sorted(seenA.begin(), seenA.end()));
  EXPECT_TRUE(std::is_sorted(seenB.begin(), seenB.end()));
}

TEST_F(VirtualCoreConnection, APortInUseFailsTheStart)
{
  auto& first = StartCore();
  auto& second = AddConnection<TVirtualCoreConnection>(R"({"ID":"second","ECPServerEnabled":true})");
  auto& config = static_cast<TVirtualCoreConnectionConfigData&>(*fConfigs.back());
  config.ECPServerBindIP = "127.0.0.1";
  config.ECPServerPort = first.ECPServerPort();
  EXPECT_THROW(second.Start(), std::runtime_error);
}

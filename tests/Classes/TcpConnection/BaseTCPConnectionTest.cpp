// The TCP connection base on a real bus against a scripted peer: configuration
// keys, the sub-state following the link, log lines, and a small line protocol.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Storage/PersistentStorage.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/NetworkNamespace.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

class TLineDeviceConfigData final : public TTCPConnectionConfigDataClass<TLineDeviceConfigData> {
public:
  static constexpr std::string_view ClassID = "LineDevice";
  static constexpr std::string_view ClassDescription = "Line Device";
  static constexpr int DefaultPort = 4321;
};

// A device speaking "name=value" lines both ways; it greets each new link
// with "hello".
class TLineDeviceConnection final : public TConnectionOf<TLineDeviceConfigData, TBaseTCPConnection> {
public:
  TLineDeviceConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
      : TConnectionOf(iContext, iConfigData)
  {
    SetFraming(std::make_unique<TLineFraming>(
      TLineFramingOptions{.Terminator = TLineTerminator::ltAny, .MaxLength = 64}));
  }
  void SetReadTimeout(uint32_t iMs) { fTCPClient->SetReadTimeout(iMs); }
  int IdleTicks() const { return fIdleTicks.load(); }
  std::atomic<int> Greetings{0};

protected:
  void ClientNewConnection() override
  {
    ++Greetings;
    SendFrame("hello");
  }
  void ClientNoDataReceived() override { ++fIdleTicks; }
  void ClientFrameReceived(const std::string& iLine) override
  {
    if (iLine == "throw") throw std::runtime_error("handler failed");
    const size_t equals = iLine.find('=');
    if (equals != std::string::npos)
      UpdateParameter(iLine.substr(0, equals), TParameterValue::FromString(iLine.substr(equals + 1)), true);
  }
  void DoSetParameter(TSetParameterInfo& ioInfo) override
  {
    if (ioInfo.Parameter == "ask") {
      // A request that waits (long) for its answer.
      ++Asking;
      fAnswers.Exchange([](const std::string& iFrame) { return iFrame.starts_with("answer"); },
                        [&] { SendFrame("ask"); }, 60s);
    } else {
      SendFrame(ioInfo.Parameter + "=" + ioInfo.Value.ToString());
    }
    ioInfo.Handled = true;
  }

public:
  std::atomic<int> Asking{0};

private:
  std::atomic<int> fIdleTicks{0};
};

// A type that forgot its framing.
class TUnframedDeviceConnection final : public TConnectionOf<TLineDeviceConfigData, TBaseTCPConnection> {
public:
  using TConnectionOf::TConnectionOf;
};

class TCPConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  TCPConnection()
  {
    fContext.Timings.RetryInterval = 50ms;
    fContext.Timings.LinkCheckInterval = 20ms;
    fContext.Timings.NoDataInterval = 50ms;
  }

  template <class TConnection = TLineDeviceConnection>
  TConnection& Make(int iPort, bool iStatusParameters = true, const std::string& iHost = "127.0.0.1")
  {
    return AddConnection<TConnection>(fmt::format(R"({{"ID":"dev1","Description":"Desk","Host":"{}",
        "Port":{},"StatusParameters":{}}})",
                                                            iHost, iPort, iStatusParameters ? "true" : "false"));
  }

  std::vector<TConnectionSubState> SubStates()
  {
    fRecorder.Drain();
    std::vector<TConnectionSubState> result;
    for (const auto& m : fRecorder.SubStates()) result.push_back(m.State);
    return result;
  }
  std::vector<std::string> StatusValues()
  {
    fRecorder.Drain();
    std::vector<std::string> result;
    for (const auto& m : fRecorder.States())
      if (m.Parameter == "_status/connected") result.push_back(m.State.CurrentValue.ToString());
    return result;
  }
  std::string Value(const std::string& iParameter)
  {
    fRecorder.Drain();
    std::string value = "(none)";
    for (const auto& m : fRecorder.States())
      if (m.Parameter == iParameter) value = m.State.CurrentValue.ToString();
    return value;
  }
  std::vector<std::string> LogTexts()
  {
    fRecorder.Drain();
    std::vector<std::string> result;
    for (const auto& m : fRecorder.Logs()) result.push_back(m.Text);
    return result;
  }
};

TEST(TCPConnectionConfig, HostAndPortAreAlwaysWrittenAndPortDefaults)
{
  TLineDeviceConfigData fresh;
  EXPECT_EQ(fresh.Port, 4321);
  EXPECT_EQ(fresh.GetDefaultPort(), 4321);

  TLineDeviceConfigData loaded;
  loaded.SetConfig(ParsePersistentStorage(R"({"ID":"d","Port":2008.6})")->AsObject());
  EXPECT_EQ(loaded.Port, 2009); // rounded
  loaded.SetConfig(ParsePersistentStorage(R"({"ID":"d"})")->AsObject());
  EXPECT_EQ(loaded.Port, 4321);
  EXPECT_EQ(loaded.Host, "");
  const std::string json = loaded.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("Host":"","Port":4321)"), std::string::npos) << json;
}

TEST_F(TCPConnection, SubStateFollowsTheLinkWithoutRepeats)
{
  TFakeTcpPeer peer;
  peer.StopListening(); // unreachable at first
  TLineDeviceConnection& connection = Make(peer.Port());
  EXPECT_EQ(connection.GetState(), cssNotConnected);
  connection.Start();
  ASSERT_TRUE(WaitUntil([&] {
    auto logs = LogTexts();
    return std::count_if(logs.begin(), logs.end(), [](auto& t) { return t.rfind("Unable to connect: ", 0) == 0; }) >= 3;
  }));
  EXPECT_TRUE(SubStates().empty()); // still cssNotConnected: nothing to publish

  peer.Listen();
  ASSERT_TRUE(peer.WaitForReceived("hello\r\n"));
  ASSERT_TRUE(WaitUntil([&] { return SubStates().size() == 1; }));
  EXPECT_EQ(SubStates(), std::vector<TConnectionSubState>{cssConnected});
  EXPECT_EQ(StatusValues(), (std::vector<std::string>{"false", "true"}));

  // The peer closes: one cssNotConnected, and it comes back by itself.
  peer.CloseClient();
  ASSERT_TRUE(peer.WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return SubStates().size() == 3; }));
  EXPECT_EQ(SubStates(), (std::vector<TConnectionSubState>{cssConnected, cssNotConnected, cssConnected}));
  EXPECT_TRUE(WaitUntil([&] { return connection.Greetings.load() == 2; })); // greeted after the state change
}

TEST_F(TCPConnection, LinesBecomeValuesAndWritesBecomeLines)
{
  TFakeTcpPeer peer;
  TLineDeviceConnection& connection = Make(peer.Port(), false);
  connection.Start();
  ASSERT_TRUE(peer.WaitForReceived("hello\r\n"));
  peer.Send("fader/1/level=0.5\r\n");
  ASSERT_TRUE(WaitUntil([&] {
    fRecorder.Drain();
    for (const auto& m : fRecorder.States())
      if (m.Parameter == "fader/1/level" && m.State.CurrentValue.ToString() == "0.5") return true;
    return false;
  }));
  fBus.PublishData(TSimpleMQGuid{},
                   TSetParameterValueMessage::Create("dev1", "fader/2/on", TParameterValue::FromBoolean(true), "rule"));
  EXPECT_TRUE(peer.WaitForReceived("fader/2/on=true\r\n"));
}

TEST_F(TCPConnection, StoppingLogsConnectionClosedAndOriginIsTheConnection)
{
  TFakeTcpPeer peer;
  TLineDeviceConnection& connection = Make(peer.Port());
  connection.Start();
  ASSERT_TRUE(WaitUntil([&] { return SubStates().size() == 1; }));
  RemoveConnection(connection); // ordered stop, then destruction
  ASSERT_TRUE(peer.WaitForDisconnect());
  const auto logs = LogTexts();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "Connection closed");
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "Connection lost"), 0);
  for (const auto& m : fRecorder.Logs()) EXPECT_EQ(m.Origin, "dev1");
  EXPECT_EQ(fRecorder.Logs().back().Level, llError);
  EXPECT_EQ(SubStates().back(), cssNotConnected);
}

// The link goes first when a connection stops: a write waiting for a peer
// that never answers ends at once instead of holding the stop.
TEST_F(TCPConnection, StoppingDoesNotWaitForAWriteThatAwaitsThePeer)
{
  TFakeTcpPeer peer;
  TLineDeviceConnection& connection = Make(peer.Port(), false);
  connection.Start();
  ASSERT_TRUE(peer.WaitForReceived("hello\r\n"));
  fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::Create("dev1", "ask", TParameterValue::FromInteger(1), ""));
  ASSERT_TRUE(peer.WaitForReceived("ask\r\n"));
  ASSERT_EQ(connection.Asking.load(), 1);
  const auto stopping = std::chrono::steady_clock::now();
  RemoveConnection(connection);
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST_F(TCPConnection, StartingWithoutAFramingIsRefused)
{
  TFakeTcpPeer peer;
  auto& connection = Make<TUnframedDeviceConnection>(peer.Port(), false);
  EXPECT_THROW(connection.Start(), std::logic_error);
  EXPECT_EQ(peer.Connections(), 0);
}

TEST_F(TCPConnection, FramedConnectionGetsWholeLinesAndItsWritesCannotAddLines)
{
  TFakeTcpPeer peer;
  Make(peer.Port(), false).Start();
  ASSERT_TRUE(peer.WaitForReceived("hello\r\n"));
  peer.ClearReceived();
  // One byte at a time, CR LF split, a handler that fails on one line.
  peer.Send("a=1\r\nthrow\rb=2\n", 1, std::chrono::milliseconds(1));
  ASSERT_TRUE(WaitUntil([&] { return Value("b") == "2"; }));
  EXPECT_EQ(Value("a"), "1");

  fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::Create("dev1", "x", TParameterValue::FromString("1\r\ny=2"), "rule"));
  fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::Create("dev1", "z", TParameterValue::FromString("3"), "rule"));
  ASSERT_TRUE(peer.WaitForReceived("z=3\r\n"));
  EXPECT_EQ(peer.Received(), "z=3\r\n"); // the refused write sent nothing
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& t : LogTexts())
      if (t.find("Line contains CR, LF or NUL") != std::string::npos) return true;
    return false;
  }));

  // An overlong line drops the link; the next link reads cleanly from its start.
  peer.Send(std::string(100, 'x'));
  ASSERT_TRUE(peer.WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  const auto logs = LogTexts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Read error: Line too long (more than 64 bytes)"), logs.end());
  peer.Send("c=3\n");
  EXPECT_TRUE(WaitUntil([&] { return Value("c") == "3"; }));
}

// A silent link gives idle ticks and, past the read time-out, is dropped and
// connected again; bytes that keep coming, even without a whole frame, keep it.
TEST_F(TCPConnection, FramedConnectionTicksWhileSilentAndDropsALinkSilentPastTheReadTimeout)
{
  TFakeTcpPeer peer;
  auto& connection = Make(peer.Port(), false);
  connection.SetReadTimeout(1000);
  connection.Start();
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send(std::string(20, 'x'), 1, std::chrono::milliseconds(100));  // one line's bytes for 2 s
  EXPECT_EQ(peer.Connections(), 1);
  EXPECT_TRUE(WaitUntil([&] { return connection.IdleTicks() >= 2; }));
  ASSERT_TRUE(peer.WaitForConnections(2));
  const auto logs = LogTexts();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "Read error: Read timeout"), logs.end());
}

struct TProbeCase {
  const char* Name;
  TTcpClientProbes Probes;  // what the context's timings say
};

void PrintTo(const TProbeCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class TCPConnectionProbes : public TCPConnection, public ::testing::WithParamInterface<TProbeCase> {};

// A live client link asks the system for the probes the context's timings
// give (keep-alive on a silent link, a deadline for unacknowledged bytes).
TEST_P(TCPConnectionProbes, TheLinkAsksTheSystemForTheContextsProbes)
{
  const TTcpClientProbes& probes = GetParam().Probes;
  fContext.Timings.ClientProbes = probes;
  TFakeTcpPeer peer;
  Make(peer.Port(), false).Start();
  ASSERT_TRUE(peer.WaitForReceived("hello\r\n"));
  const int socket = SocketLinkedTo("127.0.0.1", peer.Port());
  ASSERT_GE(socket, 0);
  EXPECT_EQ(SocketOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SocketOption(socket, IPPROTO_TCP, TCP_KEEPIDLE), probes.KeepAlive.Idle.count());
  EXPECT_EQ(SocketOption(socket, IPPROTO_TCP, TCP_KEEPINTVL), probes.KeepAlive.Interval.count());
  EXPECT_EQ(SocketOption(socket, IPPROTO_TCP, TCP_KEEPCNT), probes.KeepAlive.Probes);
  EXPECT_EQ(SocketOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), probes.AckTimeout.count());
  EXPECT_EQ(SocketOption(socket, IPPROTO_TCP, TCP_NODELAY), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Timings, TCPConnectionProbes,
    ::testing::Values(TProbeCase{"Defaults", TConnectionTimings{}.ClientProbes},
                      TProbeCase{"Shortened", {.KeepAlive = {.Idle = 2s, .Interval = 1s, .Probes = 3}, .AckTimeout = 1500ms}}),
    [](const ::testing::TestParamInfo<TProbeCase>& iInfo) { return std::string(iInfo.param.Name); });

struct TPulledCableCase {
  const char* Name;
  bool Writing;      // a rule writes to the device while the cable is out
  const char* Drop;  // the line that ends the link
};

void PrintTo(const TPulledCableCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class TCPConnectionPulledCable : public TCPConnection, public ::testing::WithParamInterface<TPulledCableCase> {};

// A pulled cable (the device's end of a veth pair down: no FIN, no RST) is
// found by the probes: a link with bytes waiting goes after the deadline for
// unacknowledged bytes with a "Write error" line, a silent one after its
// keep-alive probes; writes after that fail with a line, reconnecting fails
// while the cable is out, and the link is "established" again once it is back.
TEST_P(TCPConnectionPulledCable, IsFoundByTheProbesAndTheLinkComesBack)
{
  ORDALINK_REQUIRE(IpToolAvailable(), "the ip program (Debian package iproute2)");
  TNetworkNamespace network;
  ORDALINK_REQUIRE_HARDWARE(network.Available(), THardware::NetworkNamespace);
  std::unique_ptr<TFakeTcpPeer> peer;
  network.RunInside([&] { peer = std::make_unique<TFakeTcpPeer>(network.PeerAddress()); });
  fContext.Timings.ClientProbes = {.KeepAlive = {.Idle = 1s, .Interval = 1s, .Probes = 2}, .AckTimeout = 2000ms};
  fContext.Timings.ConnectTimeout = 500ms;
  fContext.Timings.MinReconnectDelay = 50ms;
  fContext.Timings.MaxReconnectDelay = 200ms;
  const std::string established = fmt::format("Connection to {}:{} established", network.PeerAddress(), peer->Port());
  const auto count = [&](const std::string& iPrefix) {
    const auto logs = LogTexts();
    return std::count_if(logs.begin(), logs.end(), [&](const std::string& t) { return t.starts_with(iPrefix); });
  };
  const auto write = [&](int iValue) {
    fBus.PublishData(TSimpleMQGuid{},
                     TSetParameterValueMessage::Create("dev1", "fader", TParameterValue::FromInteger(iValue), "rule"));
  };
  Make(peer->Port(), false, network.PeerAddress()).Start();
  ASSERT_TRUE(peer->WaitForReceived("hello\r\n"));
  peer->Send("ready=1\r\n");  // the greeting was taken and answered
  ASSERT_TRUE(WaitUntil([&] { return Value("ready") == "1"; }));
  ASSERT_EQ(count(established), 1);

  network.PullCable(true);
  if (GetParam().Writing) write(1);
  ASSERT_TRUE(WaitUntil([&] { return count(GetParam().Drop) == 1; }, 30s)) << fmt::format("{}", fmt::join(LogTexts(), "\n"));
  ASSERT_TRUE(WaitUntil([&] { return count("Unable to connect: ") >= 1; }, 30s));
  write(2);
  EXPECT_TRUE(WaitUntil([&] { return count("Error setting fader: Not connected") >= 1; }));

  network.PullCable(false);
  ASSERT_TRUE(WaitUntil([&] { return count(established) == 2; }, 30s)) << fmt::format("{}", fmt::join(LogTexts(), "\n"));
  ASSERT_TRUE(peer->WaitForConnections(2));
  peer->ClearReceived();
  write(3);
  EXPECT_TRUE(peer->WaitForReceived("fader=3\r\n"));
  peer.reset();  // its sockets live in the namespace
}

INSTANTIATE_TEST_SUITE_P(
    Links, TCPConnectionPulledCable,
    ::testing::Values(TPulledCableCase{"Writing", true, "Write error: no byte acknowledged for 2 s"},
                      TPulledCableCase{"Silent", false, "Read error: Connection timed out"}),
    [](const ::testing::TestParamInfo<TPulledCableCase>& iInfo) { return std::string(iInfo.param.Name); });

} // namespace

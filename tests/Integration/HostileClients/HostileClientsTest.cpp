// Every listening server (the REST API's HTTP server, the TCP server under the
// Ember+ provider, the VirtualCore's ECP server) against floods of idle
// clients on loopback: the per-address share, the total, the loopback
// exemption, the refusal report, the idle deadline and how peers are written.

#include "Classes/Net/TCPServer.h"
#include "Protocols/RESTAPI/RESTAPIServer.h"
#include "Protocols/VirtualCore/VirtualCoreECPServer.h"
#include "Protocols/DHD/DHDECPProtocol.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"
#include "Protocols/EmberPlus/EmberPlusProviderConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A plain TCP client from a chosen loopback address.
class TIdleClient {
public:
  // Binds to the given loopback address before connecting, so the server sees that address as the
  // peer; the local port stays 0 and the kernel picks it. On Linux any 127.0.0.x works as a
  // source, which lets one machine play several hosts. fConnected is true only when both bind and
  // the blocking connect succeed.
  TIdleClient(uint16_t iPort, const std::string& iLocalAddress)
  {
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, iLocalAddress.c_str(), &local.sin_addr);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(iPort);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    fConnected = ::bind(fFd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
                 ::connect(fFd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  // Each client owns its descriptor; copying is deleted so only one destructor closes it.
  ~TIdleClient() { ::close(fFd); }
  TIdleClient(const TIdleClient&) = delete;
  TIdleClient& operator=(const TIdleClient&) = delete;

  bool Connected() const { return fConnected; }
  // MSG_NOSIGNAL keeps a send on a connection the server already closed from raising SIGPIPE in
  // the test process; the result is ignored because closure is checked through Closed.
  void Send(std::string_view iBytes) { (void)!::send(fFd, iBytes.data(), iBytes.size(), MSG_NOSIGNAL); }
  // True once the server has closed the connection (whatever it sent before);
  // looks for up to iWait.
  bool Closed(int iWaitMs = 10)
  {
    // Waits up to iWaitMs for readability; a timeout or poll error counts as not closed yet.
    pollfd p{fFd, POLLIN, 0};
    if (::poll(&p, 1, iWaitMs) <= 0) return false;
    char buffer[4096];
    // A recv of 0 (orderly close) or below 0 (error such as a reset) counts as closed. Bytes the
    // server sent are read and dropped, so a reply followed by a close takes two calls to show up,
    // which WaitClosed's repeated polling covers.
    return ::recv(fFd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
  }
  // Repeats Closed, 10 ms each, until it reports a close or iTimeout passes.
  bool WaitClosed(std::chrono::milliseconds iTimeout = 10s)
  {
    return testutil::WaitUntil([&] { return Closed(); }, iTimeout);
  }

private:
  int fFd = -1;
  bool fConnected = false;
};

// Collects server log texts; the mutex is there because servers call the event from their own
// threads while the test reads.
class TLogLines {
public:
  TServerLogEvent Event()
  {
    // The returned callback keeps this, so the TLogLines must outlive every server holding it.
    return [this](TLogLevel, const std::string& iText) {
      std::lock_guard guard(fLock);
      fLines.push_back(iText);
    };
  }
  // Counts lines containing iPart, not occurrences within a line.
  size_t Count(std::string_view iPart)
  {
    std::lock_guard guard(fLock);
    return static_cast<size_t>(std::count_if(fLines.begin(), fLines.end(), [&](const std::string& l) {
      return l.find(iPart) != std::string::npos;
    }));
  }
  std::string All()
  {
    std::lock_guard guard(fLock);
    std::string all;
    for (const auto& l : fLines) all += l + "\n";
    return all;
  }

private:
  std::mutex fLock;
  std::vector<std::string> fLines;
};

// One running server, seen from outside.
class TServerUnderTest {
public:
  // A common view of the three servers so each test case runs unchanged against all of them.
  virtual ~TServerUnderTest() = default;
  virtual uint16_t Port() const = 0;
  // Clients admitted and still open.
  virtual size_t Clients() const = 0;
  virtual uint64_t Refused() const = 0;
  // Declared in the base, Log is built before any derived fServer and destroyed after it, keeping
  // the callback's this valid while the server runs.
  TLogLines Log;
};

class TECPServerUnderTest final : public TServerUnderTest {
public:
  TECPServerUnderTest(TServerLimits iLimits, std::chrono::milliseconds iFrameTimeout)
  {
    TECPServerOptions options;
    options.Port = 0;  // every interface: IPv4 peers arrive on an IPv6 socket
    options.Limits = iLimits;
    options.FrameTimeout = iFrameTimeout;
    // The first callback does nothing here; only the log event is observed.
    fServer = std::make_unique<TVirtualCoreECPServer>(options, [](int, bool) {}, Log.Event());
    fServer->Start();
  }
  uint16_t Port() const override { return fServer->Port(); }
  size_t Clients() const override { return fServer->ClientCount(); }
  uint64_t Refused() const override { return fServer->RefusedCount(); }

private:
  std::unique_ptr<TVirtualCoreECPServer> fServer;
};

class TTCPServerUnderTest final : public TServerUnderTest, public ITCPServerHandler {
public:
  explicit TTCPServerUnderTest(TServerLimits iLimits)
  {
    TTCPServerOptions options;
    options.Limits = iLimits;
    options.Name = "Ember+ provider";
    options.OnLog = Log.Event();
    fServer = std::make_unique<TTCPServer>(options, *this);
    fServer->Start();
  }
  // Stops the server before this object, which the server was given as its handler, is torn down.
  ~TTCPServerUnderTest() override { fServer->Stop(); }
  uint16_t Port() const override { return fServer->GetPort(); }
  size_t Clients() const override { return fServer->ClientCount(); }
  uint64_t Refused() const override { return fServer->RefusedCount(); }

private:
  void ClientConnected(TTCPServerClient& iClient) override { Log.Event()(llInfo, "Connect from " + iClient.PeerIP()); }
  void ClientDisconnected(TTCPServerClient&) override {}
  void ClientDataReceived(TTCPServerClient&, std::span<const uint8_t>) override {}
  void ClientNoDataReceived(TTCPServerClient&) override {}
  // Returns no bytes, so the server never writes anything to these clients.
  std::vector<uint8_t> TakeClientOutput(TTCPServerClient&) override { return {}; }
  void ClientFailed(TTCPServerClient&, const std::string&, bool) override {}

  std::unique_ptr<TTCPServer> fServer;
};

class TRESTServerUnderTest final : public TServerUnderTest, public IRESTAPIBackend {
public:
  explicit TRESTServerUnderTest(TServerLimits iLimits)
  {
    TRESTAPISettings settings;
    settings.Port = 0;
    THTTPServerOptions options;
    options.Limits = iLimits;
    options.Name = "REST API";
    options.OnLog = Log.Event();
    // Idle clients stay until the test ends.
    options.HeaderTimeout = 60s;
    options.RequestTimeout = 60s;
    fServer = std::make_unique<TRESTAPIServer>(settings, *this, options);
    fServer->Start();
  }
  uint16_t Port() const override { return fServer->GetPort(); }
  size_t Clients() const override { return fServer->HTTPConnectionCount(); }
  uint64_t Refused() const override { return fServer->RefusedCount(); }

private:
  // The backend knows no parameters; the tests only open connections and never send requests.
  bool TryGetParameterInfo(const std::string&, const std::string&, TParameterInfo&) override { return false; }
  bool TryGetParameterState(const std::string&, const std::string&, TParameterState&) override { return false; }
  void PublishSetParameterValue(TSetParameterValueMessage) override {}

  std::unique_ptr<TRESTAPIServer> fServer;
};

struct TServerKind {
  // Must match the prefix of the server's own refusal lines, since the expected log text is built
  // from it.
  const char* Name;  // begins the server's refusal lines
  std::function<std::unique_ptr<TServerUnderTest>(TServerLimits)> Make;
};

// ECP gets a 60 s frame time so idle clients are not dropped while a case runs.
const TServerKind cServerKinds[] = {
    {"ECP server", [](TServerLimits l) { return std::make_unique<TECPServerUnderTest>(l, 60s); }},
    {"Ember+ provider", [](TServerLimits l) { return std::make_unique<TTCPServerUnderTest>(l); }},
    {"REST API", [](TServerLimits l) { return std::make_unique<TRESTServerUnderTest>(l); }},
};

// Case one traced: total 5, share 2, applied to loopback. Two clients from .2 get in, the next two
// from .2 hit the share, .3 adds two (4 open), .4 makes 5, and .5 is refused by the total. So the
// first refusal names the share. Case two: the share of 1 does not bind loopback, so four clients
// from .2 get in and the fifth meets the total of 4.
TEST(HostileClients, ShareAndTotalHoldOnEveryServer)
{
  struct Step {
    const char* From;
    bool Admitted;
  };
  struct Case {
    const char* Name;
    TServerLimits Limits;
    std::vector<Step> Steps;
    const char* FirstBound;  // named by the line of the first refusal
  };
  const Case cases[] = {
      // 127.0.0.x play separate hosts here.
      {"a flooding address stops at its share, others get in up to the total",
       {.MaxClients = 5, .MaxClientsPerAddress = 2, .ShareAppliesToLoopback = true},
       {{"127.0.0.2", true},
        {"127.0.0.2", true},
        {"127.0.0.2", false},
        {"127.0.0.2", false},
        {"127.0.0.3", true},
        {"127.0.0.3", true},
        {"127.0.0.4", true},
        {"127.0.0.5", false}},
       "at most 2 clients per address"},
      {"loopback is exempt from the share, not from the total",
       {.MaxClients = 4, .MaxClientsPerAddress = 1},
       {{"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", true}, {"127.0.0.2", false}},
       "at most 4 clients in all"},
  };
  for (const TServerKind& kind : cServerKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(kind.Name) + ": " + c.Name);
      auto server = kind.Make(c.Limits);
      std::vector<std::unique_ptr<TIdleClient>> clients;
      size_t admitted = 0;
      uint64_t refused = 0;
      for (const Step& step : c.Steps) {
        // A new client per step, kept open in clients so admitted ones keep holding their slots.
        clients.push_back(std::make_unique<TIdleClient>(server->Port(), step.From));
        ASSERT_TRUE(clients.back()->Connected()) << step.From;
        (step.Admitted ? admitted : refused) += 1;
        // Admission and refusal happen on the server's thread, so the test polls until both counts
        // equal the running totals.
        ASSERT_TRUE(testutil::WaitUntil(
            [&] { return server->Clients() == admitted && server->Refused() == refused; }))
            << step.From << ": " << server->Clients() << " clients, " << server->Refused() << " refused";
        // A refused client must be closed by the server; admitted ones are left open.
        if (!step.Admitted) {
          EXPECT_TRUE(clients.back()->WaitClosed()) << step.From;
        }
      }
      // Refusals are one report, with the count, not a line each; it names
      // the bound that refused.
      EXPECT_EQ(server->Log.Count(std::string(kind.Name) + ": 1 connection refused (" + c.FirstBound + ")"), 1u)
          << server->Log.All();
      // Three refusals in case one, still exactly one line containing "refused" in the whole log.
      EXPECT_EQ(server->Log.Count("refused"), 1u) << server->Log.All();
    }
  }
}

TEST(HostileClients, PeersOnADualStackSocketAreLoggedAsIPv4)
{
  TECPServerUnderTest server({.MaxClients = 4, .MaxClientsPerAddress = 4}, 60s);
  TIdleClient client(server.Port(), "127.0.0.2");
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Log.Count("ECP Connect from") == 1; }));
  EXPECT_EQ(server.Log.Count("ECP Connect from 127.0.0.2"), 1u) << server.Log.All();
  EXPECT_EQ(server.Log.Count("::ffff:"), 0u) << server.Log.All();
}

TEST(HostileClients, ECPClientsMayListenForEverButAFrameBegunMustBeWholeInTime)
{
  TECPServerUnderTest server({.MaxClients = 4, .MaxClientsPerAddress = 4}, 200ms);
  TIdleClient silent(server.Port(), "127.0.0.2");
  TIdleClient half(server.Port(), "127.0.0.3");
  TIdleClient trickling(server.Port(), "127.0.0.4");
  ASSERT_TRUE(silent.Connected() && half.Connected() && trickling.Connected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.Clients() == 3; }));
  // Half a frame, and a frame a byte at a time slower than the frame time
  // allows (each byte within it): both go; the client that only listens stays.
  const std::string frame = ECPFrameToBytes(MakeECPFrame(cECPLogic, {0, 1, 1}));
  half.Send(frame.substr(0, 8));
  // One byte every 50 ms: each gap is under the 200 ms frame time, but the whole frame takes
  // longer, so only a deadline counted from the frame's first byte drops it.
  for (size_t i = 0; i < frame.size(); ++i) {
    trickling.Send(frame.substr(i, 1));
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(half.WaitClosed());
  EXPECT_TRUE(trickling.WaitClosed());
  std::this_thread::sleep_for(1s);  // five frame times of silence
  EXPECT_EQ(server.Clients(), 1u);
  EXPECT_EQ(server.Log.Count("ECP client 127.0.0.3 dropped: a frame begun was not whole within 200 ms"), 1u)
      << server.Log.All();
  EXPECT_EQ(server.Log.Count("ECP client 127.0.0.4 dropped"), 1u) << server.Log.All();
  EXPECT_EQ(server.Log.Count("ECP client 127.0.0.2"), 0u) << server.Log.All();
}

// TConnectionsOnBus supplies AddConnection and the Logs checked below.
class HostileEmberClients : public ::testing::Test, protected TConnectionsOnBus {};

// The Ember+ provider's read time-out runs from the last whole frame: a client
// trickling a frame that never ends is dropped however often bytes come,
// while one that sends whole frames stays.
TEST_F(HostileEmberClients, AFrameTrickledPastTheReadTimeoutIsDropped)
{
  // A ReadTimeout of 1, which the test expects to drop the trickler no sooner than about 900 ms
  // after its first byte.
  auto& provider = AddConnection<TEmberPlusProviderConnection>(
      R"({"ID": "ember", "Port": )" + std::to_string(testutil::FreeTcpPort()) + R"(, "ReadTimeout": 1})");
  provider.Start();
  TIdleClient trickler(provider.GetPort(), "127.0.0.2");
  TIdleClient talker(provider.GetPort(), "127.0.0.3");
  ASSERT_TRUE(trickler.Connected() && talker.Connected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return provider.ClientCount() == 2; }));
  const auto keepAlive = emberplus::s101::KeepAliveResponse();
  const std::string wholeFrame(keepAlive.begin(), keepAlive.end());
  trickler.Send("\xFE");  // a frame begins, and never ends
  const auto start = std::chrono::steady_clock::now();
  bool dropped = false;
  // At most 50 ticks of up to 100 ms each, about 5 s in all. Each tick the trickler adds a zero
  // byte to its unfinished frame and the talker sends a whole keep-alive frame, so both keep
  // sending and only the unfinished frame should cost a slot.
  for (int tick = 0; tick < 50 && !dropped; ++tick) {
    trickler.Send(std::string_view("\0", 1));
    talker.Send(wholeFrame);
    dropped = trickler.Closed(100);
  }
  ASSERT_TRUE(dropped) << "the trickler kept its slot";
  // 900 ms rather than the full second leaves room for timer granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 900ms) << "dropped before its time-out";
  // A wait of 0 only checks the current state; the talker must still be open.
  EXPECT_FALSE(talker.Closed(0));
  EXPECT_TRUE(testutil::WaitUntil([&] { return provider.ClientCount() == 1; }));
  size_t timeouts = 0;
  // Any line naming the talker may only be its connect line, so it was never timed out, and the
  // trickler's read time-out must appear exactly once.
  for (const auto& log : Logs()) {
    if (log.Text.find("127.0.0.3") != std::string::npos) {
      EXPECT_EQ(log.Text, "Connect from 127.0.0.3");
    }
    timeouts += log.Text == "Read timeout from 127.0.0.2" ? 1 : 0;
  }
  EXPECT_EQ(timeouts, 1u);
}

}  // namespace

// MQTT brokers on a studio's worst day, against the real program started
// headless: brokers that stop reading under a burst of writes, brokers that
// drop connection requests for a hundred bridges, and a broker that sends a
// 200 MB message. Beside them a healthy MQTT connection to another broker
// delivers on time, memory stays bounded, and SIGTERM ends the program in
// order within 5 s.

#include "support/FakePeer.h"
#include "support/HeadlessProgram.h"
#include "support/MosquittoBroker.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// How long the program may take to start its connections.
const auto kMQTTStartWait = std::chrono::seconds(120);

// A broker of our own on 127.0.0.1 that speaks just enough MQTT for the
// program's clients (CONNACK, SUBACK, PINGRESP; publishes are counted). Once
// Stall() is called it reads no more from any client, so their sockets fill.
// SendPublish sends every client one PUBLISH of a given size, in pieces, as a
// broker relaying a huge message would.
class TFakeMQTTBroker {
public:
  TFakeMQTTBroker()
  {
    fListen = ListenWithSmallBuffer(64, fPort);
    fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fThread = std::thread([this] { Run(); });
  }
  ~TFakeMQTTBroker()
  {
    fStop = true;
    Wake();
    fThread.join();
    if (fSender.joinable()) fSender.join();
    for (const TClient& client : fClients) ::close(client.Fd);
    ::close(fWake);
    ::close(fListen);
  }
  int Port() const { return fPort; }
  int Subscribed() const { return fSubscribed.load(); }
  void Stall()
  {
    fStalled = true;
    Wake();
  }
  void SendPublish(const std::string& iTopic, size_t iPayloadSize)
  {
    std::vector<int> fds;
    {
      std::lock_guard lock(fLock);
      for (const TClient& client : fClients) fds.push_back(::dup(client.Fd));
    }
    fSender = std::thread([fds, iTopic, iPayloadSize] {
      std::string header(1, '\x30');
      for (size_t remaining = 2 + iTopic.size() + iPayloadSize; remaining > 0;) {
        uint8_t digit = remaining % 128;
        remaining /= 128;
        header += char(remaining ? digit | 0x80 : digit);
      }
      header += char(iTopic.size() >> 8);
      header += char(iTopic.size() & 0xFF);
      header += iTopic;
      const std::string piece(64 * 1024, 'x');
      for (const int fd : fds) {
        bool ok = ::send(fd, header.data(), header.size(), MSG_NOSIGNAL) == ssize_t(header.size());
        for (size_t sent = 0; ok && sent < iPayloadSize;) {
          const size_t size = std::min(piece.size(), iPayloadSize - sent);
          const ssize_t rc = ::send(fd, piece.data(), size, MSG_NOSIGNAL);
          ok = rc > 0;
          if (ok) sent += size_t(rc);
        }
        ::close(fd);
      }
    });
  }

private:
  struct TClient {
    int Fd;
    std::string Input;
  };

  void Wake()
  {
    const uint64_t one = 1;
    (void)!::write(fWake, &one, sizeof one);
  }

  static void Answer(int iFd, const std::string& iBytes) { (void)!::send(iFd, iBytes.data(), iBytes.size(), MSG_NOSIGNAL); }

  // Answers the whole packets in ioClient's input; false when it said DISCONNECT.
  bool Serve(TClient& ioClient)
  {
    std::string& in = ioClient.Input;
    for (;;) {
      size_t length = 0, at = 1, shift = 0;
      for (; at < in.size() && at < 5; ++at, shift += 7) {
        length |= size_t(uint8_t(in[at]) & 0x7F) << shift;
        if (!(uint8_t(in[at]) & 0x80)) break;
      }
      if (at >= in.size() || in.size() < at + 1 + length) return true;
      const uint8_t type = uint8_t(in[0]) >> 4;
      const std::string body = in.substr(at + 1, length);
      in.erase(0, at + 1 + length);
      if (type == 1) Answer(ioClient.Fd, std::string("\x20\x02\x00\x00", 4));
      if (type == 12) Answer(ioClient.Fd, std::string("\xd0\x00", 2));
      if (type == 14) return false;
      if (type == 8) {
        std::string suback = "\x90" + std::string(1, char(2)) + body.substr(0, 2);
        for (size_t i = 2; i + 2 <= body.size();) {
          i += 2 + (size_t(uint8_t(body[i])) << 8 | uint8_t(body[i + 1])) + 1;
          suback += '\0';
        }
        suback[1] = char(suback.size() - 2);
        Answer(ioClient.Fd, suback);
        ++fSubscribed;
      }
    }
  }

  void Run()
  {
    while (!fStop) {
      std::vector<pollfd> fds{{fListen, POLLIN, 0}, {fWake, POLLIN, 0}};
      for (const TClient& client : fClients) fds.push_back({client.Fd, short(fStalled ? 0 : POLLIN), 0});
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      uint64_t drained;
      (void)!::read(fWake, &drained, sizeof drained);
      size_t i = 2;
      for (auto client = fClients.begin(); client != fClients.end(); ++i) {
        bool open = true;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
          char buffer[65536];
          const ssize_t got = ::recv(client->Fd, buffer, sizeof buffer, MSG_DONTWAIT);
          open = got > 0 || (got < 0 && (errno == EAGAIN || errno == EINTR));
          if (got > 0) {
            client->Input.append(buffer, size_t(got));
            open = Serve(*client);
          }
        }
        if (open) {
          ++client;
          continue;
        }
        std::lock_guard lock(fLock);
        ::close(client->Fd);
        client = fClients.erase(client);
      }
      if (fds[0].revents & POLLIN) {
        const int fd = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(fLock);
        fClients.push_back({fd, {}});
      }
    }
  }

  int fListen = -1;
  int fWake = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<bool> fStalled{false};
  std::atomic<int> fSubscribed{0};
  std::mutex fLock;  // fClients' list, for SendPublish
  std::list<TClient> fClients;
  std::thread fThread;
  std::thread fSender;
};

// Holds a free port, bound but not listening, from when a configuration names
// it until a peer listens there (SO_REUSEPORT, as TPortForwarder): no test
// beside this one takes it meanwhile, and a connect to it is refused as to a
// port nobody holds.
class TPortReservation {
public:
  TPortReservation() : fPort(FreeTcpPort())
  {
    fSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fSocket, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    const sockaddr_in address = Loopback(fPort);
    if (::bind(fSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("cannot hold port " + std::to_string(fPort));
  }
  ~TPortReservation() { ::close(fSocket); }
  TPortReservation(const TPortReservation&) = delete;
  TPortReservation& operator=(const TPortReservation&) = delete;
  int Port() const { return fPort; }

private:
  int fPort;
  int fSocket = -1;
};

// Forwards the links it accepts on iPort (chosen before, taken now) to
// iTarget: a peer whose own port cannot be chosen (the ws peer) comes up
// where a connection already looks for it.
class TPortForwarder {
public:
  TPortForwarder(int iPort, int iTarget) : fTarget(iTarget)
  {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fListen, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);  // beside its TPortReservation
    const sockaddr_in address = Loopback(iPort);
    if (::bind(fListen, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fListen, 16) != 0)
      throw std::runtime_error("cannot listen on " + std::to_string(iPort));
    fThread = std::thread([this] {
      for (;;) {
        const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        const int target = ConnectLoopback(fTarget);
        std::lock_guard lock(fLock);
        fFds.push_back(client);
        fFds.push_back(target);
        fPumps.emplace_back([client, target] { Pump(client, target); });
        fPumps.emplace_back([client, target] { Pump(target, client); });
      }
    });
  }
  ~TPortForwarder()
  {
    ::shutdown(fListen, SHUT_RDWR);
    fThread.join();
    {
      std::lock_guard lock(fLock);
      for (const int fd : fFds) ::shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& pump : fPumps) pump.join();
    for (const int fd : fFds) ::close(fd);
    ::close(fListen);
  }

private:
  static void Pump(int iFrom, int iTo)
  {
    char buffer[65536];
    for (ssize_t got; (got = ::recv(iFrom, buffer, sizeof buffer, 0)) > 0;)
      if (::send(iTo, buffer, size_t(got), MSG_NOSIGNAL) != got) break;
    ::shutdown(iTo, SHUT_WR);
  }

  const int fTarget;
  int fListen = -1;
  std::mutex fLock;
  std::vector<int> fFds;
  std::vector<std::thread> fPumps;
  std::thread fThread;
};

// The lines of iLog holding iText (and iAlso).
size_t CountLines(const std::string& iLog, const std::string& iText, const std::string& iAlso = "")
{
  size_t count = 0;
  std::istringstream lines(iLog);
  for (std::string line; std::getline(lines, line);)
    if (line.find(iText) != std::string::npos && line.find(iAlso) != std::string::npos) ++count;
  return count;
}

struct TBurstCase {
  const char* Name;
  bool Stalled;  // the brokers stop reading; else real, healthy brokers
};

void PrintTo(const TBurstCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class StalledMQTTBurst : public ::testing::TestWithParam<TBurstCase> {};

// Five MQTT connections written by one rule for 15 s, as fast as the REST API
// takes the writes: to brokers that read, no write is refused; to brokers
// that stop reading, the links go at their write time-out. Either way a
// healthy MQTT connection to another broker delivers every probe within 2 s,
// and SIGTERM ends the program within 5 s.
TEST_P(StalledMQTTBurst, HealthyBrokerDeliversAndTheStopIsQuick)
{
  const TBurstCase& c = GetParam();
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");

  constexpr int kTargets = 5;
  std::vector<std::unique_ptr<TFakeMQTTBroker>> fakes;
  std::vector<std::unique_ptr<TMosquittoBroker>> brokers;
  TMosquittoBroker probeBroker;
  probeBroker.Start();
  TTempDir dir("ordalink-stalled-mqtt");
  const int restPort = FreeTcpPort();
  std::string connections = R"({"Type":"Dummy","ID":"d","Parameters":["in,S,x"],"MQTT":{"Enabled":false}},)"
                            R"({"Type":"RESTAPI","ID":"rest","MQTT":{"Enabled":false},"Port":)" +
                            std::to_string(restPort) + "}," + ProbeConnectionsJson(probeBroker.Port());
  std::string destinations;
  for (int i = 0; i < kTargets; ++i) {
    int port = 0;
    if (c.Stalled) {
      fakes.push_back(std::make_unique<TFakeMQTTBroker>());
      port = fakes.back()->Port();
    } else {
      brokers.push_back(std::make_unique<TMosquittoBroker>());
      brokers.back()->Start();
      port = brokers.back()->Port();
    }
    const std::string id = "m" + std::to_string(i);
    connections += "," + MQTTConnectionJson(id, port, R"("PublishedTopics":["burst/v"],"SubscribedTopics":["in/#"])");
    destinations += std::string(i ? "," : "") + R"({"Parameter":")" + id + R"(/burst/v"})";
  }
  std::filesystem::create_directories(dir.Path() / "root");
  WriteFile(dir.Path() / "root" / "config.json",
            R"({"Connections":[)" + connections + R"(],"ConverterRules":{"Rules":[{"NoLogging":true,"Source":"d/in","Destinations":[)" +
                destinations + "]}]}}");
  const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
  TChildProcess child;
  StartHeadlessProgram(child, dir.Path());
  ASSERT_TRUE(WaitUntil([&] { return ProbeRoundTrip(restPort, "start", 1s).has_value(); }, kMQTTStartWait)) << output();
  if (c.Stalled) {
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& fake : fakes)
        if (fake->Subscribed() == 0) return false;
      return true;
    }, kMQTTStartWait)) << output();
    for (const auto& fake : fakes) fake->Stall();
  } else {
    ASSERT_TRUE(WaitUntil([&] { return CountLines(output(), "MQTT client connected") == kTargets + 2; }, kMQTTStartWait))
        << output();
  }

  // The burst: writers as fast as the REST API takes them, 1 KB each.
  std::atomic<bool> bursting{true};
  std::atomic<long> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&, w] {
      for (long n = 0; bursting.load(); ++n)
        if (RestUpdate(restPort, "d/in", std::to_string(w) + "-" + std::to_string(n) + std::string(1000, 'v')).find(" 200 ") !=
            std::string::npos)
          ++written;
    });
  const auto burstEnd = std::chrono::steady_clock::now() + 15s;
  int probes = 0;
  while (std::chrono::steady_clock::now() < burstEnd) {
    const std::string value = "p" + std::to_string(++probes);
    EXPECT_TRUE(ProbeRoundTrip(restPort, value, 2s).has_value()) << "probe " << value;
    std::this_thread::sleep_for(500ms);
  }
  bursting = false;
  for (std::thread& writer : writers) writer.join();
  EXPECT_GT(written.load(), 1000);

  const std::string log = output();
  if (c.Stalled) {
    EXPECT_TRUE(WaitUntil([&] { return output().find("Write error: no byte taken for 10 s") != std::string::npos; }, 20s))
        << output();
  } else {
    EXPECT_EQ(log.find("Error setting"), std::string::npos) << log.substr(0, 4000);
    EXPECT_EQ(log.find("MQTTClient_publish"), std::string::npos);
  }
  EXPECT_EQ(CountLines(log, "probe-", "Connection lost"), 0u) << log.substr(0, 4000);
  ExpectOrderlyHeadlessEnd(child, dir.Path());
}

INSTANTIATE_TEST_SUITE_P(Cases, StalledMQTTBurst,
                         ::testing::Values(TBurstCase{"BrokersThatStopReading", true},
                                           TBurstCase{"HealthyBrokers", false}),
                         [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// A broker that sends a subscribed connection a 200 MB message: the message
// is skipped as it arrives (the program grows by less than 50 MB), said once,
// and a healthy MQTT connection to another broker delivers within 2 s
// meanwhile.
TEST(StalledMQTT, HugeMessageIsSkippedAsItArrives)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  TMosquittoBroker probeBroker;
  probeBroker.Start();
  TFakeMQTTBroker huge;
  TTempDir dir("ordalink-huge-mqtt");
  const int restPort = FreeTcpPort();
  TChildProcess child;
  StartHeadlessProgram(child, dir.Path(),
                    R"({"Type":"RESTAPI","ID":"rest","MQTT":{"Enabled":false},"Port":)" + std::to_string(restPort) + "}," +
                        ProbeConnectionsJson(probeBroker.Port()) + "," +
                        MQTTConnectionJson("big", huge.Port(), R"("SubscribedTopics":["a/#"])"));
  const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
  ASSERT_TRUE(WaitUntil([&] { return huge.Subscribed() > 0 && ProbeRoundTrip(restPort, "start", 1s).has_value(); },
                        kMQTTStartWait))
      << output();
  const long rss = ProcessStatusField(child.Pid(), "VmRSS");
  long mostRss = rss;
  huge.SendPublish("a/x", size_t(200) << 20);
  const std::string said = "Value of a/x dropped: 209715200 bytes, more than the limit of 1048576 bytes";
  int probes = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (output().find(said) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    mostRss = std::max(mostRss, ProcessStatusField(child.Pid(), "VmRSS"));
    const std::string value = "h" + std::to_string(++probes);
    EXPECT_TRUE(ProbeRoundTrip(restPort, value, 2s).has_value()) << "probe " << value;
    mostRss = std::max(mostRss, ProcessStatusField(child.Pid(), "VmRSS"));
  }
  ASSERT_NE(output().find(said), std::string::npos) << output();
  mostRss = std::max(mostRss, ProcessStatusField(child.Pid(), "VmRSS"));
  EXPECT_LT(mostRss - rss, 50 * 1024) << "KiB";
  EXPECT_TRUE(ProbeRoundTrip(restPort, "after", 2s).has_value());
  EXPECT_EQ(output().find("Connection lost"), std::string::npos) << output();
  ExpectOrderlyHeadlessEnd(child, dir.Path());
}

// A hundred bridges at a broker whose accept queue is full (its connection
// requests are dropped, so every connect waits for its time-out): a healthy
// MQTT connection and a WebSocket connection, whose peers come up later,
// connect within 5 s of their peer coming up (the retry interval), and
// SIGTERM ends the program within 5 s.
TEST(StalledMQTT, BridgesAtABrokerThatDropsConnectionRequests)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  ORDALINK_REQUIRE(WsPeerAvailable(), "node with the npm package ws in tests/peers (scripts/peers-setup)");
  TSilentListener dropping(0);
  // Fill its accept queue: later requests get no answer at all.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_in remote = Loopback(dropping.Port());
    (void)!::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    fillers.push_back(fd);
  }
  TMosquittoBroker late;  // started once for its port, it comes up again later
  late.Start();
  late.Stop();
  TTempDir dir("ordalink-dropping-mqtt");
  const int restPort = FreeTcpPort();
  const TPortReservation wsReserved;
  const int wsPort = wsReserved.Port();
  std::string connections = R"({"Type":"RESTAPI","ID":"rest","MQTT":{"Enabled":false},"Port":)" +
                            std::to_string(restPort) + "}," +
                            MQTTConnectionJson("healthy", late.Port(), "") + "," +
                            R"({"Type":"DHDControlAPI","ID":"ws","MQTT":{"Enabled":false},)"
                            R"("URL":"ws://127.0.0.1:)" + std::to_string(wsPort) + R"(/api/ws","Token":"t"})";
  for (int i = 0; i < 100; ++i)
    connections += R"(,{"Type":"Dummy","ID":"b)" + std::to_string(i) + R"(","Parameters":["x,I,1"]})";
  std::filesystem::create_directories(dir.Path() / "root");
  WriteFile(dir.Path() / "root" / "config.json", R"({"Settings":{"MQTT":{"Host":"127.0.0.1","Port":)" +
                                                     std::to_string(dropping.Port()) + R"(}},"Connections":[)" +
                                                     connections + "]}");
  const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
  TChildProcess child;
  StartHeadlessProgram(child, dir.Path());
  ASSERT_TRUE(WaitUntil([&] { return output().find("MQTT bridge connecting") != std::string::npos &&
                                     output().find("MQTT client connection failed") != std::string::npos; },
                        kMQTTStartWait))
      << output();
  std::this_thread::sleep_for(3s);  // the bridges' attempts are under way

  // Its line after the peer came up: "MQTT client connected", "Connected".
  const size_t logBefore = output().size();
  const auto connected = [&](const std::string& iID) {
    const std::string log = output().substr(logBefore);
    return log.find(iID == "ws" ? "  Connected\n" : "  MQTT client connected\n") != std::string::npos;
  };
  TWsPeer ws;
  ASSERT_NE(ws.Port(), 0);
  late.Start();
  TPortForwarder wsUp(wsPort, ws.Port());
  const auto up = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::duration> mqttTook, wsTook;
  EXPECT_TRUE(WaitUntil([&] {
    if (!mqttTook && connected("healthy")) mqttTook = std::chrono::steady_clock::now() - up;
    if (!wsTook && connected("ws")) wsTook = std::chrono::steady_clock::now() - up;
    return mqttTook && wsTook;
  }, 20s)) << output();
  // The retry interval is 5 s: an attempt after the peer came up may wait that long.
  EXPECT_LT(mqttTook.value_or(20s), 5500ms);
  EXPECT_LT(wsTook.value_or(20s), 5500ms);
  ExpectOrderlyHeadlessEnd(child, dir.Path());
  for (const int fd : fillers) ::close(fd);
}

}  // namespace

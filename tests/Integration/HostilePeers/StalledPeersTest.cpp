// Peers that stop reading, against the real program started headless: each
// stalled peer lets the program log in, then pauses its socket (it takes no
// more bytes while it may keep sending). Over the four kinds of links that
// write to a peer (TCP line, TCP framed, WebSocket, Ember+ consumer), with one
// and with twenty stalled peers, and over the types that wait on a server's
// answer (ControlCenter-IP command links, Webhooks, e-mail, HTTP polls) with
// twenty servers that accept and never answer, while writes pile up for them:
// a Dummy rule still fires at once, the REST API and the Ember+ provider
// answer, no thread of the shared pool waits on a peer, the pool stays short
// of its bound and memory within the links' bounds, and SIGTERM ends it in
// order within 5 s, config.json untouched.

#include "Protocols/EmberPlus/Codec/EmberS101.h"
#include "support/Requirements.h"
#include "support/SmtpPeer.h"
#include "support/FakePeer.h"
#include "support/HeadlessProgram.h"
#include "support/HttpTestServer.h"
#include "support/SlowHttpPeers.h"
#include "support/TestUtil.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// A peer on 127.0.0.1 for the program's client links. Each link it accepts
// is passed on to iTarget (a real peer: the log-in needs one) or, without a
// target, simply read. Once Stall() is called it no longer reads from the
// program, on every link it has and takes later, while what the target sends
// still goes to the program. Its sockets' small buffers fill at once.
class TStallingPeer {
public:
  explicit TStallingPeer(int iTarget = 0) : fTarget(iTarget)
  {
    fListen = ListenWithSmallBuffer(64, fPort);
    fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    fThread = std::thread([this] { Run(); });
  }
  ~TStallingPeer()
  {
    fStop = true;
    Wake();
    fThread.join();
    for (const TLink& link : fLinks) {
      ::close(link.Program);
      if (link.Target >= 0) ::close(link.Target);
    }
    ::close(fWake);
    ::close(fListen);
  }
  int Port() const { return fPort; }
  int Links() const { return fLinkCount.load(); }
  void Stall()
  {
    fStalled = true;
    Wake();
  }

private:
  struct TLink {
    int Program;
    int Target;
  };

  void Wake()
  {
    const uint64_t one = 1;
    (void)!::write(fWake, &one, sizeof one);
  }

  // Moves what is there from iFrom to iTo (the rest of a chunk waits for
  // room); false once iFrom has closed.
  static bool Pass(int iFrom, int iTo)
  {
    char buffer[65536];
    const ssize_t got = ::recv(iFrom, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got == 0) return false;
    if (got < 0) return errno == EAGAIN || errno == EINTR;
    if (iTo >= 0) {
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t rc = ::send(iTo, buffer + sent, size_t(got - sent), MSG_NOSIGNAL);
        if (rc <= 0) return false;
        sent += rc;
      }
    }
    return true;
  }

  void Run()
  {
    while (!fStop) {
      std::vector<pollfd> fds{{fListen, POLLIN, 0}, {fWake, POLLIN, 0}};
      for (const TLink& link : fLinks) {
        fds.push_back({link.Program, short(fStalled ? 0 : POLLIN), 0});
        fds.push_back({link.Target, short(link.Target >= 0 ? POLLIN : 0), 0});
      }
      if (::poll(fds.data(), fds.size(), 1000) < 0) continue;
      uint64_t drained;
      (void)!::read(fWake, &drained, sizeof drained);
      size_t i = 2;
      for (auto link = fLinks.begin(); link != fLinks.end(); i += 2) {
        bool open = true;
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) open = Pass(link->Program, link->Target);
        if (open && (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) open = Pass(link->Target, link->Program);
        if (open) {
          ++link;
          continue;
        }
        ::close(link->Program);
        if (link->Target >= 0) ::close(link->Target);
        link = fLinks.erase(link);
      }
      if (fds[0].revents & POLLIN) {
        const int program = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
        if (program < 0) continue;
        const int target = fTarget ? ConnectLoopback(fTarget) : -1;
        if (fTarget && target < 0) {
          ::close(program);
          continue;
        }
        fLinks.push_back({program, target});
        ++fLinkCount;
      }
    }
  }

  const int fTarget;
  int fListen = -1;
  int fWake = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<bool> fStalled{false};
  std::atomic<int> fLinkCount{0};
  std::list<TLink> fLinks;  // the thread's
  std::thread fThread;
};

// Whether the Ember+ provider answers a keep-alive request.
bool EmberAnswers(int iPort)
{
  const int fd = ConnectLoopback(iPort);
  if (fd < 0) return false;
  timeval timeout{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  const std::vector<uint8_t> request = emberplus::s101::KeepAliveRequest();
  bool answered = false;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == ssize_t(request.size())) {
    uint8_t buffer[256];
    answered = ::recv(fd, buffer, sizeof buffer, 0) > 0;
  }
  ::close(fd);
  return answered;
}

// The shared worker pool's threads ("Worker n") of process iPid. The connect pool ("Connect n")
// may grow on its own bound while reconnects wait for a stalled handshake.
long PoolThreads(pid_t iPid)
{
  long count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(iPid) + "/task"))
    if (ReadFile(task.path() / "comm").rfind("Worker ", 0) == 0) ++count;
  return count;
}

// The pool's bound on its threads in a process on this machine (one per core,
// at least two, and a fixed few more for handlers held up by slow peers).
long PoolThreadBound()
{
  return long(std::max(2u, std::thread::hardware_concurrency())) + 8;
}

// The threads of a pool (the shared worker pool's by default) of process iPid
// that sit in the kernel waiting on a peer: for room in a TCP socket's send buffer (a write held by
// its peer), or in a poll (a request or connect waiting for its server's
// answer; the pool's idle threads wait on a futex, the reactor on epoll).
long PoolThreadsWaitingOnPeers(pid_t iPid, const std::string& iPool = "Worker ")
{
  long count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(iPid) + "/task")) {
    if (ReadFile(task.path() / "comm").rfind(iPool, 0) != 0) continue;
    const std::string wait = ReadFile(task.path() / "wchan");
    if (wait.find("sk_stream_wait_memory") != std::string::npos || wait.find("poll_schedule_timeout") != std::string::npos ||
        wait.find("do_poll") != std::string::npos)
      ++count;
  }
  return count;
}

enum class TPeerKind { TCPLine, TCPFramed, WebSocket, EmberConsumer, Server };

struct TKindCase {
  TPeerKind Kind;
  const char* Name;
  const char* Type;      // the connection type
  // Its settings besides "Type", "ID" and "MQTT": $PORT is the peer's port,
  // $FOLDER a folder holding the command file "Big.xml".
  const char* Settings;
  const char* Write;     // a parameter written to it; empty: only what it sends itself (polls)
  size_t WriteSize;      // bytes of each write (for a command file: the file's)
  const char* Value;     // the value written; null: WriteSize times "1"
  bool AlsoOne;          // run with one stalled peer as well as with twenty
};

// A command file larger than a stalled socket takes.
constexpr size_t kCommandFileSize = size_t(8) << 20;

TEST(StalledPeers, NoWriteStopOrWorkerWaitsOnAPeerThatStoppedReading)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(WsPeerAvailable(), "node with the npm package ws in tests/peers (scripts/peers-setup)");

  const char* const kTcp = R"("Host":"127.0.0.1","Port":$PORT)";
  const TKindCase kinds[] = {
      {TPeerKind::TCPLine, "TCP line", "LWRP", kTcp, "gpo/1/message", 8000, nullptr, true},
      {TPeerKind::TCPFramed, "TCP framed", "DHDECP", kTcp, "logic/1", 1, nullptr, true},
      {TPeerKind::WebSocket, "WebSocket", "DHDControlAPI", R"("URL":"ws://127.0.0.1:$PORT/api/ws","Token":"t")", "big",
       900 * 1000, nullptr, true},
      // Writes to the program's own parameter d/sink, through its provider.
      {TPeerKind::EmberConsumer, "Ember+ consumer", "EmberPlusConsumer", kTcp, "Connections/d/sink", 8000, nullptr,
       true},
      {TPeerKind::Server, "ControlCenter-IP", "GDControlCenter", R"("Host":"127.0.0.1","Port":$PORT,"XMLFolder":"$FOLDER")",
       "send", kCommandFileSize, "Big", false},
      {TPeerKind::Server, "Webhooks", "Webhooks", R"("Targets":[{"URL":"http://127.0.0.1:$PORT/hook"}])", "target/1", 1,
       nullptr, false},
      {TPeerKind::Server, "E-mail", "SMTP",
       R"("Host":"127.0.0.1","Port":$PORT,"SenderAddress":"studio@example.com","DefaultRecipient":"desk@example.com")",
       "target/1", 1, nullptr, false},
      {TPeerKind::Server, "HTTP client", "HTTPClient", R"("URL":"http://127.0.0.1:$PORT/status","PollingInterval":100)",
       "", 0, nullptr, false},
  };
  for (const TKindCase& kind : kinds)
    for (const int peers : {1, 20}) {
      if (peers == 1 && !kind.AlsoOne) continue;
      SCOPED_TRACE(std::string(kind.Name) + ", " + std::to_string(peers) + " stalled");
      TTempDir dir("ordalink-stalled");
      const int restPort = FreeTcpPort();
      const int emberPort = FreeTcpPort();
      std::unique_ptr<TWsPeer> wsPeer;
      int target = 0;
      if (kind.Kind == TPeerKind::WebSocket) {
        wsPeer = std::make_unique<TWsPeer>();
        ASSERT_NE(wsPeer->Port(), 0);
        target = wsPeer->Port();
      } else if (kind.Kind == TPeerKind::EmberConsumer) {
        target = emberPort;  // the program's own provider logs its consumers in
      }
      std::vector<std::unique_ptr<TStallingPeer>> stalled;
      const std::filesystem::path commandFolder = dir.Path() / "commands";
      std::filesystem::create_directories(commandFolder);
      WriteFile(commandFolder / "Big.xml", std::string(kCommandFileSize, 'x'));
      std::string connections =
          R"({"Type":"Dummy","ID":"d","Parameters":["in,I,0","out,I,0","sink,S,x"],"MQTT":{"Enabled":false}},)"
          R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "},"
          R"({"Type":"EmberPlusProvider","ID":"ember","Port":)" + std::to_string(emberPort) + "}";
      for (int i = 0; i < peers; ++i) {
        stalled.push_back(std::make_unique<TStallingPeer>(target));
        const std::string port = std::to_string(stalled.back()->Port());
        const std::string id = "p" + std::to_string(i);
        std::string settings = kind.Settings;
        settings.replace(settings.find("$PORT"), 5, port);
        if (const size_t folder = settings.find("$FOLDER"); folder != std::string::npos)
          settings.replace(folder, 7, commandFolder.string());
        connections += R"(,{"Type":")" + std::string(kind.Type) + R"(","ID":")" + id + R"(","MQTT":{"Enabled":false},)" +
                       settings + "}";
      }
      const std::string config = R"({"Connections":[)" + connections +
                                 R"(],"ConverterRules":{"Folders":[{"Name":"f","Rules":[)"
                                 R"({"Source":"d/in","Destinations":[{"Parameter":"d/out"}]}]}]}})";
      std::filesystem::create_directories(dir.Path() / "root");
      const std::filesystem::path configFile = dir.Path() / "root" / "config.json";
      WriteFile(configFile, config);
      const std::string stored = ReadFile(configFile);
      const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };

      TChildProcess child;
      StartHeadlessProgram(child, dir.Path());
      // The start is not what this test times: a sanitized build among a
      // parallel test run takes tens of seconds to start its connections.
      ASSERT_TRUE(WaitUntil([&] { return RestGet(restPort, "/parameters/d/out").find("\r\n\r\n0") != std::string::npos; }, kHeadlessStartWait))
          << output();
      const auto everyPeerLinked = [&] {
        for (const auto& peer : stalled)
          if (peer->Links() == 0) return false;
        return true;
      };
      // The links that the program keeps open; a server's links come with the requests.
      if (kind.Kind != TPeerKind::Server) {
        ASSERT_TRUE(WaitUntil(everyPeerLinked, kHeadlessStartWait)) << output();
      }
      std::this_thread::sleep_for(500ms);  // the log-ins
      if (kind.Kind == TPeerKind::EmberConsumer) {
        // The consumers know the parameter they write to from the provider's tree.
        for (int i = 0; i < peers; ++i)
          ASSERT_TRUE(WaitUntil(
              [&] {
                return RestGet(restPort, "/parameters/p" + std::to_string(i) + "/Connections/d/sink").find(" 200 ") !=
                       std::string::npos;
              },
              kHeadlessStartWait))
              << output();
      }
      const long threads = PoolThreads(child.Pid());
      const long rss = ProcessStatusField(child.Pid(), "VmRSS");
      for (const auto& peer : stalled) peer->Stall();

      // Writes for the stalled peers: more than their sockets take.
      size_t written = 0;
      long heldByPeers = 0;  // the most shared pool threads seen waiting on a peer at once
      const auto lookForHeldWrites = [&] { heldByPeers = std::max(heldByPeers, PoolThreadsWaitingOnPeers(child.Pid())); };
      if (*kind.Write) {
        const std::string value = kind.Value ? std::string(kind.Value) : std::string(kind.WriteSize, '1');
        const int writes = kind.Kind == TPeerKind::WebSocket ? (peers == 1 ? 250 : 8) : (peers == 1 ? 400 : 20);
        for (int w = 0; w < writes; ++w) {
          for (int i = 0; i < peers; ++i) {
            EXPECT_NE(RestUpdate(restPort, "p" + std::to_string(i) + "/" + kind.Write, value).find(" 200 "),
                      std::string::npos);
            written += kind.WriteSize;
          }
          lookForHeldWrites();
        }
      }
      // Every server has a request (or command link) waiting on it.
      if (kind.Kind == TPeerKind::Server) {
        EXPECT_TRUE(WaitUntil(everyPeerLinked, 30s)) << output();
      }

      // Meanwhile everything else goes on.
      for (int round = 1; round <= 3; ++round) {
        const std::string value = std::to_string(round);
        const auto fired = std::chrono::steady_clock::now();
        EXPECT_NE(RestUpdate(restPort, "d/in", value).find(" 200 "), std::string::npos);
        EXPECT_TRUE(WaitUntil(
            [&] { return RestGet(restPort, "/parameters/d/out").find("\r\n\r\n" + value) != std::string::npos; }, 10s));
        EXPECT_LT(std::chrono::steady_clock::now() - fired, 1s) << "the rule's round " << round;
        EXPECT_TRUE(EmberAnswers(emberPort));
        lookForHeldWrites();
      }
      EXPECT_EQ(heldByPeers, 0) << "shared pool threads seen waiting on a peer";
#ifndef __SANITIZE_ADDRESS__
      // Under AddressSanitizer freed memory stays in its quarantine, and the
      // slower writes meet the write deadline before the queue is full, so
      // these figures hold for the normal build only.

      // A write held by its peer (in the kernel or on a lock) would hold a
      // pool thread per stalled peer, and twenty of them take the pool to its
      // bound. Short of it: a loaded machine starves the pool now and then,
      // and each such moment adds a thread.
      if (peers > 8) {
        EXPECT_LT(PoolThreads(child.Pid()), PoolThreadBound()) << "pool threads before the stall: " << threads;
      }
      // Each stalled link holds at most its queue's bound (beyond it the
      // write fails at once), plus what the allocator keeps of the requests.
      const long boundKiB = long(std::min<size_t>(written, size_t(peers) * (64u << 20)) / 1024) + 128 * 1024;
      EXPECT_LE(ProcessStatusField(child.Pid(), "VmRSS") - rss, boundKiB);

      if (kind.Kind == TPeerKind::WebSocket && peers == 1) {
        // The writes fill the link's queue, then fail at once; on a slow
        // machine the write deadline may end the link before it is full.
        const std::string log = output();
        EXPECT_TRUE(log.find(" is not taking data (64 MiB waiting)") != std::string::npos ||
                    log.find("Write error: no byte taken for 10 s") != std::string::npos)
            << log;
      }
#else
      (void)threads;
      (void)rss;
      (void)written;
#endif

      ExpectOrderlyHeadlessEnd(child, dir.Path());
      EXPECT_NE(output().find("Application closing"), std::string::npos);
      std::string log;
      for (const auto& entry : std::filesystem::directory_iterator(dir.Path() / "root" / "Log"))
        log += ReadFile(entry.path());
      EXPECT_NE(log.find("\"Message\":\"Application closing\""), std::string::npos);
      EXPECT_EQ(ReadFile(configFile), stored);
    }
}

// The threads of the request pool ("Request n") of process iPid.
long RequestPoolThreads(pid_t iPid)
{
  long count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(iPid) + "/task"))
    if (ReadFile(task.path() / "comm").rfind("Request ", 0) == 0) ++count;
  return count;
}

struct TRequestKindCase {
  const char* Name;
  const char* Type;
  // Its settings besides "Type", "ID" and "MQTT": $URL is the server's base
  // URL, $PORT its port.
  const char* Settings;
  const char* Write;  // the parameter written every second; empty: the type polls every second itself
};

// Forty connections of a kind whose servers accept and never answer, written
// (or polling) every second, beside a healthy one of the same kind and one
// whose server sends a header line every two seconds: the healthy one keeps
// its pace, the dribbling one ends at the request time-out, no request holds
// a thread, and SIGTERM ends the program at once without a warning about the
// requests it ended.
TEST(StalledPeers, RequestsBesideFortySilentServersStayOnTime)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);

  const TRequestKindCase kinds[] = {
      {"Webhooks", "Webhooks", R"("Targets":[{"URL":"$URL/hook"}])", "target/1"},
      {"HTTP client", "HTTPClient", R"("URL":"$URL/status","PollingInterval":1000)", ""},
      {"DHD REST", "DHDREST", R"("Host":"127.0.0.1","Port":$PORT,"Token":"t")", "channel/1/label"},
  };
  constexpr int kSilent = 40;
  constexpr int kRounds = 8;
  for (const TRequestKindCase& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    TTempDir dir("ordalink-requests");
    const int restPort = FreeTcpPort();
    THttpTestServer healthy;
    TDribblingHttpServer dribbling(2000ms);
    std::vector<std::unique_ptr<TStallingPeer>> silent;
    const auto connection = [&](const std::string& iID, int iPort) {
      const std::string base = "http://127.0.0.1:" + std::to_string(iPort);
      std::string settings = kind.Settings;
      if (const size_t url = settings.find("$URL"); url != std::string::npos) settings.replace(url, 4, base);
      if (const size_t port = settings.find("$PORT"); port != std::string::npos)
        settings.replace(port, 5, std::to_string(iPort));
      return R"(,{"Type":")" + std::string(kind.Type) + R"(","ID":")" + iID + R"(","MQTT":{"Enabled":false},)" +
             settings + "}";
    };
    std::string connections = R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "}";
    connections += connection("h", healthy.Port()) + connection("drip", dribbling.Port());
    for (int i = 0; i < kSilent; ++i) {
      silent.push_back(std::make_unique<TStallingPeer>());
      connections += connection("p" + std::to_string(i), silent.back()->Port());
    }
    const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
    TChildProcess child;
    StartHeadlessProgram(child, dir.Path(), connections);
    // Started once the healthy server has its first request (a write before
    // the start is dropped: written again).
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (*kind.Write) RestUpdate(restPort, std::string("h/") + kind.Write, "start");
          return healthy.WaitForRequests(1, 1s);
        },
        kHeadlessStartWait))
        << output();
    const size_t before = healthy.Requests().size();

    // Every second a write to each (or their own polls); the healthy one's
    // request comes each time, however many wait on silent servers (the
    // bound only ends the test should a request never come).
    long mostRequestThreads = 0;
    for (int round = 1; round <= kRounds; ++round) {
      const auto next = std::chrono::steady_clock::now() + 1s;
      if (*kind.Write) {
        const std::string value = "v" + std::to_string(round);
        for (int i = 0; i < kSilent; ++i) RestUpdate(restPort, "p" + std::to_string(i) + "/" + kind.Write, value);
        if (round == 1) RestUpdate(restPort, std::string("drip/") + kind.Write, value);
        EXPECT_NE(RestUpdate(restPort, std::string("h/") + kind.Write, value).find(" 200 "), std::string::npos);
      }
      EXPECT_TRUE(healthy.WaitForRequests(before + size_t(round), 10s)) << "round " << round;
      mostRequestThreads = std::max(mostRequestThreads, RequestPoolThreads(child.Pid()));
      std::this_thread::sleep_for(next - std::chrono::steady_clock::now());
    }
    // Each silent server holds a request by now.
    for (const auto& peer : silent) EXPECT_GE(peer->Links(), 1);
    // No thread per waiting request: the pool keeps its few threads.
    EXPECT_LE(mostRequestThreads, 8);
    // The dribbling server's head never ends; the request does, at its time-out.
    EXPECT_TRUE(WaitUntil(
        [&] { return output().find("Read timed out (no complete reply within 10000 ms).") != std::string::npos; }, 30s))
        << output();
    EXPECT_GE(dribbling.LinesSent(), 3);

    ExpectOrderlyHeadlessEnd(child, dir.Path());
    EXPECT_NE(output().find("Application closing"), std::string::npos);
    // The requests the stop ended are no failures.
    EXPECT_EQ(output().find("Request aborted"), std::string::npos) << output();
  }
}

// Forty servers of one kind that accept and never answer, each written every
// second, and one healthy server of the same kind beside them: the healthy one
// gets each write on time, since a request that waits holds no thread (the
// silent ones would otherwise fill any pool of threads); one command file sent
// to all of them is held in memory once; and the stop, which ends every
// request under way, warns of none of them.
TEST(StalledPeers, SilentServersOfAKindHoldNothingAHealthyOneNeeds)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);
  ORDALINK_REQUIRE(SmtpPeerAvailable(), "node with the npm packages smtp-server and mailparser in tests/peers (scripts/peers-setup)");

  enum class TKind { Matrix, Mail };
  const struct {
    TKind Kind;
    const char* Name;
    const char* Type;
    const char* Settings;  // $PORT: the server's port, $FOLDER: the command folder
    const char* Write;
    const char* SilentValue;
    const char* HealthyValue;
  } kinds[] = {
      {TKind::Matrix, "ControlCenter-IP", "GDControlCenter", R"("Host":"127.0.0.1","Port":$PORT,"XMLFolder":"$FOLDER")",
       "send", "Big", "Small"},
      {TKind::Mail, "E-mail", "SMTP",
       R"("Host":"127.0.0.1","Port":$PORT,"SenderAddress":"studio@example.com","DefaultRecipient":"desk@example.com")",
       "target/1", "1", "1"},
  };
  constexpr int kSilent = 40;
  constexpr int kRounds = 6;
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    TTempDir dir("ordalink-silent");
    const int restPort = FreeTcpPort();
    const std::filesystem::path commandFolder = dir.Path() / "commands";
    std::filesystem::create_directories(commandFolder);
    WriteFile(commandFolder / "Big.xml", std::string(kCommandFileSize, 'x'));
    WriteFile(commandFolder / "Small.xml", "<switch/>");
    std::vector<std::unique_ptr<TStallingPeer>> silent;
    const auto settingsFor = [&](int iPort) {
      std::string settings = kind.Settings;
      settings.replace(settings.find("$PORT"), 5, std::to_string(iPort));
      if (const size_t folder = settings.find("$FOLDER"); folder != std::string::npos)
        settings.replace(folder, 7, commandFolder.string());
      return settings;
    };
    const auto connection = [&](const std::string& iID, int iPort) {
      return R"(,{"Type":")" + std::string(kind.Type) + R"(","ID":")" + iID + R"(","MQTT":{"Enabled":false},)" +
             settingsFor(iPort) + "}";
    };
    // The healthy server, and how many of its writes it has had.
    TFakeTcpPeer matrix;
    std::unique_ptr<TSmtpPeer> mailServer;
    if (kind.Kind == TKind::Mail) mailServer = std::make_unique<TSmtpPeer>(R"({"mode": "plain"})");
    const int healthyPort = mailServer ? mailServer->Port() : matrix.Port();
    ASSERT_NE(healthyPort, 0);
    const auto delivered = [&] {
      return mailServer ? int(mailServer->Mails().size()) : int(matrix.Received().size() / std::strlen("<switch/>"));
    };
    std::string connections = R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "}" +
                              connection("healthy", healthyPort);
    for (int i = 0; i < kSilent; ++i) {
      silent.push_back(std::make_unique<TStallingPeer>());
      silent.back()->Stall();  // takes links, never reads nor answers
      connections += connection("p" + std::to_string(i), silent.back()->Port());
    }
    const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
    TChildProcess child;
    StartHeadlessProgram(child, dir.Path(), connections);
    ASSERT_TRUE(WaitUntil([&] { return PortAccepts(restPort); }, kHeadlessStartWait)) << output();
    [[maybe_unused]] const long rss = ProcessStatusField(child.Pid(), "VmRSS");  // checked in the normal build

    long heldByPeers = 0;
    for (int round = 1; round <= kRounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      for (int i = 0; i < kSilent; ++i)
        EXPECT_NE(RestUpdate(restPort, "p" + std::to_string(i) + "/" + kind.Write, kind.SilentValue).find(" 200 "),
                  std::string::npos);
      EXPECT_NE(RestUpdate(restPort, std::string("healthy/") + kind.Write, kind.HealthyValue).find(" 200 "), std::string::npos);
      // Generous for a sanitized build on a busy machine; a thread held per
      // silent server keeps the healthy one waiting for ever.
      EXPECT_TRUE(WaitUntil([&] { return delivered() >= round; }, 15s)) << "round " << round << ": " << delivered();
      heldByPeers = std::max(heldByPeers, PoolThreadsWaitingOnPeers(child.Pid(), "Request ") +
                                              PoolThreadsWaitingOnPeers(child.Pid()));
      std::this_thread::sleep_for(std::chrono::seconds(1) - (std::chrono::steady_clock::now() - started));
    }
    EXPECT_EQ(heldByPeers, 0) << "pool threads seen waiting on a peer";
    if (kind.Kind == TKind::Matrix) {
      EXPECT_TRUE(WaitUntil([&] {
        for (const auto& peer : silent)
          if (peer->Links() == 0) return false;
        return true;
      }, 30s)) << "every silent matrix has its command link";
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
      // Forty sends of one 8 MiB file under way: its bytes a few times at most
      // (a file read anew once no send holds it, what the allocator keeps), not
      // forty times.
      EXPECT_LT(ProcessStatusField(child.Pid(), "VmRSS") - rss, 10 * long(kCommandFileSize / 1024)) << "KiB";
#endif
    }

    ExpectOrderlyHeadlessEnd(child, dir.Path());
    // The stop ended the requests under way: none of them is a failure to report.
    EXPECT_EQ(output().find("aborted"), std::string::npos) << output();
  }
}

}  // namespace

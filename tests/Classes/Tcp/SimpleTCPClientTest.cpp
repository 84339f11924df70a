#include "Classes/Net/SimpleTCPClient.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Short intervals, and a back-off after short links of a few milliseconds.
const TTCPClientTimings kFast{.RetryInterval = 50, .LinkCheckInterval = 20, .MinLostDelay = 1, .MaxLostDelay = 20};

// An owner that drops what comes.
void ReadAndDrop(TSimpleTCPClient& iClient)
{
  iClient.OnReceive = [](TSimpleTCPClient&, std::string_view) {};
}

// Collects what a client reports through its events.
struct Recorder {
  std::mutex Lock;
  std::vector<std::string> Lines;
  std::vector<TTCPConnectionState> States;

  void Attach(TSimpleTCPClient& iClient)
  {
    iClient.OnLog = [this](TSimpleTCPClient&, TTCPLogLevel, const std::string& iText) {
      std::lock_guard<std::mutex> lock(Lock);
      Lines.push_back(iText);
    };
    iClient.OnStateChange = [this](TSimpleTCPClient&, TTCPConnectionState iState) {
      std::lock_guard<std::mutex> lock(Lock);
      States.push_back(iState);
    };
  }
  size_t Count(const std::string& iPrefix)
  {
    std::lock_guard<std::mutex> lock(Lock);
    size_t n = 0;
    for (const auto& l : Lines) n += l.rfind(iPrefix, 0) == 0;
    return n;
  }
  std::vector<std::string> Snapshot()
  {
    std::lock_guard<std::mutex> lock(Lock);
    return Lines;
  }
  // Index of the first line starting with iPrefix at or after iFrom, or -1.
  int Find(const std::string& iPrefix, int iFrom = 0)
  {
    auto lines = Snapshot();
    for (size_t i = size_t(iFrom); i < lines.size(); ++i)
      if (lines[i].rfind(iPrefix, 0) == 0) return int(i);
    return -1;
  }
};

TEST(SimpleTCPClient, RefusedPortIsRetriedWithUnableToConnect)
{
  const int port = FreeTcpPort(); // nothing listens there
  Recorder log; // declared first: outlives the client's events
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  log.Attach(client);
  client.SetHost("127.0.0.1");
  client.SetPort(port);
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Unable to connect: ") >= 3; }));
  EXPECT_EQ(log.Count("Connecting to 127.0.0.1:" + std::to_string(port)) >= 3, true);
  EXPECT_EQ(log.Find("Unable to connect: Connection refused"), 1);
  EXPECT_EQ(client.State() == TTCPConnectionState::csError || client.State() == TTCPConnectionState::csConnecting,
            true);
  client.SetActive(false);
  EXPECT_EQ(client.State(), TTCPConnectionState::csDisabled);
}

// A client without a host name connects nowhere (the resolver would take an
// empty name for the local host).
TEST(SimpleTCPClient, EmptyHostIsNotTheLocalHost)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's events
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  log.Attach(client);
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Unable to connect: ") >= 2; }));
  client.SetActive(false);
  EXPECT_EQ(peer.Connections(), 0);
  EXPECT_EQ(log.Find("Unable to connect: Name or service not known"), 1);
}

TEST(SimpleTCPClient, PeerCloseIsNoticedAndTheLinkComesBack)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's events
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  log.Attach(client);
  std::atomic<int> newConnections{0}, disconnects{0};
  client.OnNewConnection = [&](TSimpleTCPClient&) { ++newConnections; };
  client.OnDisconnect = [&](TSimpleTCPClient&) { ++disconnects; };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(peer.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
  EXPECT_EQ(log.Find("Connection to 127.0.0.1:" + std::to_string(peer.Port()) + " established"), 1);

  peer.CloseClient();
  ASSERT_TRUE(peer.WaitForConnections(2));
  // The lines reach the owner as events, after the link has moved on.
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Connecting to") >= 2; }));
  const int lost = log.Find("No longer connected");
  ASSERT_GE(lost, 0);
  EXPECT_EQ(log.Find("Connection lost", lost), lost + 1);
  EXPECT_EQ(log.Find("Connecting to", lost), lost + 2);
  EXPECT_TRUE(WaitUntil([&] { return newConnections.load() == 2; }));
  EXPECT_EQ(disconnects.load(), 1);

  client.SetActive(false);
  EXPECT_EQ(client.State(), TTCPConnectionState::csDisabled);
  const auto lines = log.Snapshot();
  EXPECT_EQ(lines.back(), "Connection closed");
  EXPECT_EQ(disconnects.load(), 2);
}

// The "established" line is true when an owner reads it: a write from its
// handler is taken, link after link (the peer ends each one).
TEST(SimpleTCPClient, ALinkTakesWritesOnceItSaysItIsEstablished)
{
  TFakeTcpPeer peer;
  std::atomic<int> established{0};
  std::mutex refusalsLock;
  std::vector<std::string> refusals;
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  client.OnLog = [&](TSimpleTCPClient& iClient, TTCPLogLevel, const std::string& iText) {
    if (!iText.ends_with(" established")) return;
    try {
      iClient.WriteBytes("hello\n");
    } catch (const std::exception& e) {
      std::lock_guard lock(refusalsLock);
      refusals.push_back(fmt::format("link {}: {}", established.load() + 1, e.what()));
    }
    ++established;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  constexpr int cLinks = 200;
  for (int i = 1; i <= cLinks; ++i) {
    ASSERT_TRUE(peer.WaitForConnections(i)) << i;  // the peer holds this link: closing it ends it
    ASSERT_TRUE(WaitUntil([&] { return established.load() == i; })) << i;
    peer.CloseClient();
  }
  client.SetActive(false);  // before the locals its events use go
  EXPECT_EQ(refusals, std::vector<std::string>{});
}

// Switching off ends a link whose peer says nothing: the switch-off reports,
// the read does not, and the link's end has reached the owner before
// SetActive returns.
TEST(SimpleTCPClient, SwitchOffEndsASilentLink)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's events
  TSimpleTCPClient client(kFast);
  log.Attach(client);
  ReadAndDrop(client);
  std::atomic<int> linkEnds{0}, disconnects{0};
  client.OnLinkEnd = [&](TSimpleTCPClient&) { ++linkEnds; };
  client.OnDisconnect = [&](TSimpleTCPClient&) { ++disconnects; };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected && peer.Connected(); }));
  client.SetActive(false);
  EXPECT_EQ(linkEnds.load(), 1);
  EXPECT_EQ(disconnects.load(), 1);
  EXPECT_EQ(log.Count("Read error"), 0u); // the switch-off reports, not the reader
  EXPECT_EQ(log.Snapshot().back(), "Connection closed");
  EXPECT_TRUE(peer.WaitForDisconnect());
}

TEST(SimpleTCPClient, NoDescriptorLeaksOverManyReconnects)
{
  TFakeTcpPeer peer;
  // The process-wide reactor and its name resolver keep descriptors of their
  // own from their first use on: one link first, then count.
  {
    TSimpleTCPClient client(kFast);
    ReadAndDrop(client);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetActive(true);
    ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
    client.SetActive(false);
  }
  ASSERT_TRUE(peer.WaitForDisconnect());
  // The first link's socket is closed on the reactor just after its peer saw
  // it end, so it may still be among these: what counts is that nothing is
  // open at the end that was not open here.
  const auto before = OpenDescriptorTargets();
  {
    TSimpleTCPClient client(kFast);
    ReadAndDrop(client);
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetActive(true);
    for (int i = 1; i <= 200; ++i) {
      ASSERT_TRUE(peer.WaitForConnections(i + 1)) << i;
      peer.CloseClient();
    }
    ASSERT_TRUE(peer.WaitForConnections(202));
    client.SetActive(false);
  }
  // The peer's thread closes its ends when it notices.
  ASSERT_TRUE(peer.WaitForDisconnect());
  EXPECT_TRUE(WaitUntil([&] { return OpenedSince(before, OpenDescriptorTargets()).empty(); }))
      << "open since: " << OpenedSince(before, OpenDescriptorTargets());
}

// The one-off link of a dialog or command file reads lines and fixed-size
// units, whatever pieces they arrive in.
TEST(SimpleTCPClient, OneOffLinkReadsLinesAndUnitsSplitIntoSingleBytes)
{
  TFakeTcpPeer peer;
  auto link = ConnectTCPLink("127.0.0.1", peer.Port(), 5000, 5000);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("first\r\nsecond\n\xC3\xA9t\xE9\r\nswitch\n\x01\x02\x03\x04\xFE\xFF\x00\x01"s, 1, 1ms);
  EXPECT_EQ(link->ReadLn(), "first");
  EXPECT_EQ(link->ReadLn(), "second");
  EXPECT_EQ(link->ReadLn(), "\xEF\xBF\xBD\xEF\xBF\xBDt\xEF\xBF\xBD"); // bytes from 128 up are not ASCII
  EXPECT_EQ(link->ReadLn(), "switch");
  EXPECT_EQ(link->ReadBytes(4), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(link->ReadBytes(4), std::string("\xFE\xFF\x00\x01", 4));
}

// Writers on several threads: every write arrives whole, each thread's in the
// order it wrote them.
TEST(SimpleTCPClient, WritesFromSeveralThreadsArriveWholeAndInOrder)
{
  TFakeTcpPeer peer;
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected && peer.Connected(); }));
  const std::string filler(2000, '.');
  auto write = [&](char iName, int iNumber) { return std::string(1, iName) + std::to_string(iNumber) + filler + "\n"; };
  size_t total = 0;
  for (int i = 0; i < 100; ++i) total += write('a', i).size() + write('b', i).size();
  auto writer = [&](char iName) {
    for (int i = 0; i < 100; ++i) client.WriteBytes(write(iName, i));
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  a.join();
  b.join();
  ASSERT_TRUE(WaitUntil([&] { return peer.Received().size() == total; }));
  client.SetActive(false);
  std::istringstream lines(peer.Received());
  std::map<char, int> next;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_GE(line.size(), filler.size() + 2);
    const char name = line[0];
    const std::string number = line.substr(1, line.size() - 1 - filler.size());
    EXPECT_EQ(line.substr(1 + number.size()), filler);
    EXPECT_EQ(number, std::to_string(next[name]++));
  }
  EXPECT_EQ(next['a'], 100);
  EXPECT_EQ(next['b'], 100);
}

TEST(SimpleTCPClient, WriteWithoutLinkRaisesAndHoldsNoLock)
{
  TSimpleTCPClient client(kFast);
  for (int i = 0; i < 2; ++i) {
    try {
      client.WriteBytes("x");
      FAIL() << "no error";
    } catch (const ENotConnected& e) {
      EXPECT_STREQ(e.what(), "Not connected");
    }
  }
  // Another thread must be able to write too: nothing was left held.
  std::thread other([&] { EXPECT_THROW(client.WriteBytes("x"), ENotConnected); });
  other.join();
}

// A reader that finds the stream broken raises a socket error: logged once,
// the link is dropped and built again, and nothing spins meanwhile.
TEST(SimpleTCPClient, ReadErrorEndsTheLinkAndItComesBack)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's events
  TSimpleTCPClient client(kFast);
  log.Attach(client);
  std::atomic<int> broken{0};
  client.OnReceive = [&](TSimpleTCPClient&, std::string_view) {
    if (++broken == 1) throw ESocketError("Line too long");
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(peer.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send(std::string(20000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Read error: Line too long") == 1; }));
  EXPECT_TRUE(peer.WaitForConnections(2));
  client.SetActive(false); // before the locals its events use go
}

TEST(SimpleTCPClient, WrittenLineWithLineBreakOrNulIsRefusedAndNothingIsSent)
{
  TFakeTcpPeer peer;
  auto link = ConnectTCPLink("127.0.0.1", peer.Port(), 5000);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  for (const std::string& bad : {"SET a\r\nSET b"s, "SET a\nSET b"s, "SET a\rSET b"s, "SET a\0SET b"s}) {
    try {
      link->WriteLn(bad);
      ADD_FAILURE() << "sent " << testing::PrintToString(bad);
    } catch (const EFramingError& e) {
      EXPECT_STREQ(e.what(), "Line contains CR, LF or NUL");
    }
  }
  link->WriteLn("SET c \xC3\xA4 \xC3\xA9t\xC3\xA9"); // one "?" per non-ASCII character
  ASSERT_TRUE(peer.WaitForReceived("SET c ? ?t?\r\n"));
  EXPECT_EQ(peer.Received(), "SET c ? ?t?\r\n"); // nothing of the refused lines went out
}

TEST(SimpleTCPClient, OwnerThatKeepsThrowingDoesNotStopReading)
{
  TFakeTcpPeer peer;
  TSimpleTCPClient client(kFast);
  std::string got;
  std::mutex lock;
  client.OnReceive = [&](TSimpleTCPClient&, std::string_view iBytes) {
    {
      std::lock_guard<std::mutex> guard(lock);
      got += iBytes;
    }
    throw std::runtime_error("not ready");
  };
  auto received = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return got;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("o");
  ASSERT_TRUE(WaitUntil([&] { return received() == "o"; }));
  peer.Send("k\n");
  EXPECT_TRUE(WaitUntil([&] { return received() == "ok\n"; }));
  EXPECT_EQ(peer.Connections(), 1);
  client.SetActive(false); // before the locals its events use go
}

TEST(SimpleTCPClient, SwitchingOffFromItsOwnEventsIsRefused)
{
  TFakeTcpPeer peer;
  TSimpleTCPClient client(kFast);
  std::atomic<int> refusedOnConnect{0}, refusedOnRead{0};
  client.OnNewConnection = [&](TSimpleTCPClient& iSender) {
    try {
      iSender.SetActive(false);
    } catch (const std::logic_error&) {
      ++refusedOnConnect;
    }
  };
  client.OnReceive = [&](TSimpleTCPClient& iSender, std::string_view) {
    try {
      iSender.SetActive(false);
    } catch (const std::logic_error&) {
      ++refusedOnRead;
    }
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("x");
  ASSERT_TRUE(WaitUntil([&] { return refusedOnConnect.load() == 1 && refusedOnRead.load() == 1; }));
  EXPECT_TRUE(client.Active());
  client.SetActive(false);
}

// The client has no thread of its own: bytes arrive on an I/O thread, the
// owner's events and serial work run on pool threads, and its activity is
// named for diagnostics.
TEST(SimpleTCPClient, EventsRunOnThePoolAndBytesOnTheReactor)
{
  TFakeTcpPeer peer;
  TSimpleTCPClient client(kFast);
  std::mutex lock;
  std::vector<std::string> connectThreads, readThreads, serialThreads;
  auto record = [&](std::vector<std::string>& iList) {
    std::lock_guard<std::mutex> guard(lock);
    iList.push_back(GetThreadName(std::this_thread::get_id()));
  };
  client.OnNewConnection = [&](TSimpleTCPClient&) { record(connectThreads); };
  client.OnReceive = [&](TSimpleTCPClient& iSender, std::string_view) {
    record(readThreads);
    iSender.RunSerial([&] { record(serialThreads); });
  };
  client.SetThreadNamePostfix("dhd1 (Desk)");
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("x");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !serialThreads.empty() && !connectThreads.empty();
  }));
  client.SetActive(false); // before the locals its events use go
  EXPECT_EQ(connectThreads.front().rfind("Worker ", 0), 0u) << connectThreads.front();
  EXPECT_EQ(serialThreads.front().rfind("Worker ", 0), 0u) << serialThreads.front();
  EXPECT_EQ(readThreads.front().rfind("IOThread ", 0), 0u) << readThreads.front();
  const auto names = TaskNamesSnapshot();
  EXPECT_NE(std::find(names.begin(), names.end(), "ConnectThread dhd1 (Desk)"), names.end());
}

// A listener on 127.0.0.1 that never accepts: the kernel completes the
// connection and nobody reads from it.
class TNonReadingListener {
public:
  TNonReadingListener()
  {
    fSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int small = 4096;
    ::setsockopt(fSocket, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fSocket < 0 || ::bind(fSocket, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fSocket, 4) != 0 || ::getsockname(fSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    fPort = ntohs(address.sin_port);
  }
  ~TNonReadingListener() { ::close(fSocket); }
  int Port() const { return fPort; }

private:
  int fSocket = -1;
  int fPort = 0;
};

// Switches iClient on to 127.0.0.1:iPort; true once it is connected.
bool Connect(TSimpleTCPClient& iClient, int iPort)
{
  iClient.SetHost("127.0.0.1");
  iClient.SetPort(iPort);
  iClient.SetActive(true);
  return WaitUntil([&] { return iClient.State() == TTCPConnectionState::csConnected; });
}

// A peer that stops reading: the output queue fills up to its bound, and the
// write that finds it full fails at once, naming the peer and what waits,
// while the link stays (the write deadline judges the peer, not the writer).
TEST(SimpleTCPClient, AWriteThatFindsTheQueueFullFailsAtOnce)
{
  TNonReadingListener listener;
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  ASSERT_TRUE(Connect(client, listener.Port()));

  const std::string chunk(900 * 1000, 'x');
  size_t accepted = 0;
  std::string error;
  try {
    for (int i = 0; i < 1000; ++i) {  // 900 MB if nothing held it back
      client.WriteBytes(chunk);
      accepted += chunk.size();
    }
  } catch (const ESocketError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(listener.Port()) + " is not taking data (64 MiB waiting)");
  // The queue, and what the kernel buffers.
  EXPECT_GE(accepted, TSimpleTCPClient::cMaxOutput - chunk.size());
  EXPECT_LE(accepted, TSimpleTCPClient::cMaxOutput + 16 * 1024 * 1024);
  EXPECT_EQ(client.State(), TTCPConnectionState::csConnected);
  EXPECT_THROW(client.WriteBytes(chunk), ESocketError);  // still full
  client.SetActive(false);
  EXPECT_THROW(client.WriteBytes("x"), ENotConnected);
}

// A peer that takes no byte for the write deadline loses the link, whatever
// the read time-out, and the link comes back as after any loss.
TEST(SimpleTCPClient, APeerThatTakesNothingLosesTheLinkAfterTheWriteDeadline)
{
  TNonReadingListener listener;
  Recorder log;  // declared first: outlives the client's events
  TTCPClientTimings timings = kFast;
  timings.WriteTimeout = 200;
  TSimpleTCPClient client(timings);
  ReadAndDrop(client);
  log.Attach(client);
  client.SetReadTimeout(60000);
  ASSERT_TRUE(Connect(client, listener.Port()));
  const auto started = std::chrono::steady_clock::now();
  client.WriteBytes(std::string(16 * 1024 * 1024, 'x'));  // more than the kernel buffers
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Write error: ") > 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 200ms);
  const int lost = log.Find("Write error: ");
  EXPECT_EQ(log.Snapshot()[size_t(lost)], "Write error: no byte taken for 0.2 s");
  EXPECT_TRUE(WaitUntil([&] { return log.Find("Connection lost", lost) > lost; }));
  EXPECT_TRUE(WaitUntil([&] { return log.Find("Connection to 127.0.0.1", lost) > lost; }));
  client.SetActive(false);
}

// Switching off while writes wait for a peer that takes nothing returns at
// once, and so does every writer.
TEST(SimpleTCPClient, SwitchingOffDoesNotWaitForAPeerThatTakesNothing)
{
  TNonReadingListener listener;
  TSimpleTCPClient client(kFast);
  ReadAndDrop(client);
  ASSERT_TRUE(Connect(client, listener.Port()));
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w)
    writers.emplace_back([&] {
      while (!stop) {
        try {
          client.WriteBytes(std::string(256 * 1024, 'x'));
        } catch (const std::exception&) {
          std::this_thread::sleep_for(1ms);
        }
      }
    });
  std::this_thread::sleep_for(200ms);
  std::thread off([&] { client.SetActive(false); });
  EXPECT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csDisabled; }, 5s));
  off.join();
  stop = true;
  for (auto& writer : writers) writer.join();
}

// Switching off from pool threads, more of them at once than the pool can
// ever have: each waits for its client's last events, which need a pool
// thread to run on; the waiting threads run them themselves.
TEST(SimpleTCPClient, SwitchingOffFromEveryPoolThreadAtOnceDoesNotDeadlock)
{
  TFakeTcpPeer peer; // one client at a time: the others reconnect in turn
  const size_t count = TWorkerPool::DefaultMaxThreads() + 2;
  std::vector<std::unique_ptr<TSimpleTCPClient>> clients;
  std::atomic<int> events{0};
  for (size_t i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<TSimpleTCPClient>(kFast));
    ReadAndDrop(*clients.back());
    clients.back()->OnStateChange = [&](TSimpleTCPClient&, TTCPConnectionState) { ++events; };
    clients.back()->SetHost("127.0.0.1");
    clients.back()->SetPort(peer.Port());
    clients.back()->SetActive(true);
  }
  ASSERT_TRUE(WaitUntil([&] { return peer.Connections() >= int(count); }));
  std::atomic<size_t> done{0};
  for (auto& client : clients)
    TWorkerPool::Shared().Post([&done, &client] {
      client->SetActive(false);
      if (client->State() == TTCPConnectionState::csDisabled) ++done;
    });
  EXPECT_TRUE(WaitUntil([&] { return done.load() == count; }));
  clients.clear();
}

} // namespace

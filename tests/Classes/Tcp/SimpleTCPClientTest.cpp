#include "Classes/SimpleTCPClient.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dirent.h>
#include <mutex>

using namespace testutil;
using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

// Short intervals, and a back-off after short links of a few milliseconds.
const TTCPClientTimings kFast{.RetryInterval = 50,
                              .LinkCheckInterval = 20,
                              .NoDataInterval = 50,
                              .WriteInterval = 10,
                              .MinLostDelay = 1,
                              .MaxLostDelay = 20};

// Collects what a client reports through its events.
struct Recorder {
  std::mutex Lock;
  std::vector<std::string> Lines;
  std::vector<TTCPConnectionState> States;

  void Attach(TBaseSimpleTCPClient& iClient)
  {
    iClient.OnLog = [this](TBaseSimpleTCPClient&, TTCPLogLevel, const std::string& iText) {
      std::lock_guard<std::mutex> lock(Lock);
      Lines.push_back(iText);
    };
    iClient.OnStateChange = [this](TBaseSimpleTCPClient&, TTCPConnectionState iState) {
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

int OpenDescriptors()
{
  int count = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (auto* entry = ::readdir(dir)) count += entry->d_name[0] != '.';
  ::closedir(dir);
  return count;
}

TEST(SimpleTCPClient, RefusedPortIsRetriedWithUnableToConnect)
{
  const int port = FreeTcpPort(); // nothing listens there
  Recorder log; // declared first: outlives the client's threads
  TSimpleSyncTCPClient client(kFast);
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

TEST(SimpleTCPClient, PeerCloseIsNoticedAndTheLinkComesBack)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's threads
  TSimpleSyncTCPClient client(kFast);
  log.Attach(client);
  std::atomic<int> newConnections{0}, disconnects{0};
  client.OnNewConnection = [&](TBaseSimpleTCPClient&) { ++newConnections; };
  client.OnDisconnect = [&](TBaseSimpleTCPClient&) { ++disconnects; };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(peer.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
  EXPECT_EQ(log.Find("Connection to 127.0.0.1:" + std::to_string(peer.Port()) + " established"), 1);

  peer.CloseClient();
  ASSERT_TRUE(peer.WaitForConnections(2));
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

TEST(SimpleTCPClient, SwitchOffEndsABlockedLineRead)
{
  TFakeTcpPeer peer;
  TSimpleSyncTCPClient client(kFast);
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));

  std::atomic<bool> readEnded{false};
  std::string error;
  std::thread reader([&] {
    try {
      TTCPConnectionLock connection(client);
      connection.Link().ReadLn(); // the peer never sends a line
    } catch (const std::exception& e) {
      error = e.what();
    }
    readEnded = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  std::this_thread::sleep_for(20ms); // let the reader block in its wait
  const auto start = std::chrono::steady_clock::now();
  client.SetActive(false);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  reader.join();
  EXPECT_TRUE(readEnded);
  EXPECT_FALSE(error.empty());
  RecordProperty("switch_off_ms", int(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

TEST(SimpleTCPClient, NoDescriptorLeaksOverManyReconnects)
{
  TFakeTcpPeer peer;
  const int before = OpenDescriptors();
  {
    TSimpleAsyncTCPClient client(kFast);
    client.OnReceive = [](TBaseSimpleTCPClient& iSender) { iSender.ReadLnWithTimeout(); };
    client.SetHost("127.0.0.1");
    client.SetPort(peer.Port());
    client.SetActive(true);
    for (int i = 1; i <= 200; ++i) {
      ASSERT_TRUE(peer.WaitForConnections(i)) << i;
      peer.CloseClient();
    }
    ASSERT_TRUE(peer.WaitForConnections(201));
    client.SetActive(false);
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

TEST(SimpleTCPClient, LinesAndFramesSplitIntoSingleBytes)
{
  TFakeTcpPeer peer;
  TSimpleAsyncTCPClient client(kFast);
  std::mutex lock;
  std::vector<std::string> units;
  bool frames = false;
  client.OnReceive = [&](TBaseSimpleTCPClient& iSender) {
    auto* self = static_cast<TSimpleAsyncTCPClient*>(&iSender);
    std::string unit;
    if (frames) {
      TTCPConnectionLock connection(*self);
      unit = connection.Link().ReadBytes(4);
    } else {
      unit = self->ReadLnWithTimeout();
    }
    std::lock_guard<std::mutex> guard(lock);
    units.push_back(unit);
    if (unit == "switch") frames = true;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(peer.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("first\r\nsecond\n\xC3\xA9t\xE9\r\nswitch\n\x01\x02\x03\x04\xFE\xFF\x00\x01"s, 1, 1ms);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return units.size() == 6;
  })) << ::testing::PrintToString(units);
  client.SetActive(false); // before the locals its threads use go
  EXPECT_EQ(units[0], "first");
  EXPECT_EQ(units[1], "second");
  EXPECT_EQ(units[2], "\xEF\xBF\xBD\xEF\xBF\xBDt\xEF\xBF\xBD"); // bytes from 128 up are not ASCII
  EXPECT_EQ(units[3], "switch");
  EXPECT_EQ(units[4], std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(units[5], std::string("\xFE\xFF\x00\x01", 4));
}

TEST(SimpleTCPClient, WritesReachThePeerInOrder)
{
  TFakeTcpPeer peer;
  peer.SetLineRule([](const std::string& iLine) { return "echo " + iLine + "\r\n"; });
  TSimpleAsyncTCPClient client(kFast);
  std::atomic<int> echoes{0};
  client.OnReceive = [&](TBaseSimpleTCPClient& iSender) {
    if (iSender.ReadLnWithTimeout().rfind("echo ", 0) == 0) ++echoes;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
  client.LockedWriteLn("fader 1 \xC3\xA9t\xC3\xA9"); // one "?" per non-ASCII character
  ASSERT_TRUE(peer.WaitForReceived("fader 1 ?t?\r\n"));
  client.SetActive(false);

  TSimpleBufferedAsyncTCPClient buffered(kFast);
  std::string got;
  std::mutex lock;
  buffered.OnData = [&](TBaseSimpleTCPClient&, const std::string& iBytes) {
    std::lock_guard<std::mutex> guard(lock);
    got += iBytes;
  };
  buffered.SetHost("127.0.0.1");
  buffered.SetPort(peer.Port());
  buffered.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return buffered.State() == TTCPConnectionState::csConnected; }));
  peer.ClearReceived();
  std::string expected, echoed;
  for (int i = 0; i < 100; ++i) {
    const std::string piece = "line " + std::to_string(i) + "\n";
    buffered.Write(piece);
    expected += piece;
    echoed += "echo line " + std::to_string(i) + "\r\n";
  }
  ASSERT_TRUE(peer.WaitForReceived("line 99\n"));
  EXPECT_EQ(peer.Received(), expected);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return got.size() == echoed.size();
  }));
  buffered.SetActive(false); // before the locals its threads use go
  EXPECT_EQ(got, echoed);
}

TEST(SimpleTCPClient, BufferedClientReportsSilence)
{
  TFakeTcpPeer peer;
  TSimpleBufferedAsyncTCPClient client(kFast);
  std::atomic<int> silent{0};
  std::string texts;
  std::mutex lock;
  client.OnNoData = [&](TBaseSimpleTCPClient&) { ++silent; };
  client.OnDataString = [&](TBaseSimpleTCPClient&, const std::string& iText) {
    std::lock_guard<std::mutex> guard(lock);
    texts += iText;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return silent.load() >= 3 && peer.Connected(); }));
  peer.Send("abc");
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return texts == "abc";
  }));
  client.SetActive(false); // before the locals its threads use go
}

TEST(SimpleTCPClient, LockConnectionWithoutLinkRaisesAndHoldsNoLock)
{
  TSimpleSyncTCPClient client(kFast);
  for (int i = 0; i < 2; ++i) {
    try {
      client.LockedWriteLn("x");
      FAIL() << "no error";
    } catch (const ENotConnected& e) {
      EXPECT_STREQ(e.what(), "Not connected");
    }
  }
  // Another thread must be able to take the socket lock: nothing was left held.
  std::thread other([&] { EXPECT_THROW(client.LockConnection(), ENotConnected); });
  other.join();
}

TEST(SimpleTCPClient, OverlongLineEndsTheLinkWithoutSpinning)
{
  TFakeTcpPeer peer;
  Recorder log; // declared first: outlives the client's threads
  TSimpleAsyncTCPClient client(kFast);
  log.Attach(client);
  std::atomic<int> lines{0};
  client.OnReceive = [&](TBaseSimpleTCPClient& iSender) {
    iSender.ReadLnWithTimeout();
    ++lines;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(peer.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send(std::string(20000, 'x'));
  ASSERT_TRUE(WaitUntil([&] { return log.Count("Read error: Line too long") == 1; }));
  EXPECT_TRUE(peer.WaitForConnections(2));
  EXPECT_EQ(lines.load(), 0);
  client.SetActive(false); // before the locals its threads use go
}

TEST(SimpleTCPClient, WrittenLineWithLineBreakOrNulIsRefusedAndNothingIsSent)
{
  TFakeTcpPeer peer;
  TSimpleSyncTCPClient client(kFast);
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return client.State() == TTCPConnectionState::csConnected; }));
  for (const std::string bad : {"SET a\r\nSET b"s, "SET a\nSET b"s, "SET a\rSET b"s, "SET a\0SET b"s}) {
    try {
      client.LockedWriteLn(bad);
      ADD_FAILURE() << "sent " << testing::PrintToString(bad);
    } catch (const EFramingError& e) {
      EXPECT_STREQ(e.what(), "Line contains CR, LF or NUL");
    }
  }
  client.LockedWriteLn("SET c \xC3\xA4");
  ASSERT_TRUE(peer.WaitForReceived("SET c ?\r\n"));
  EXPECT_EQ(peer.Received(), "SET c ?\r\n"); // nothing of the refused lines went out
  client.SetActive(false);
}

TEST(SimpleTCPClient, OwnerThatKeepsThrowingDoesNotStopReading)
{
  TFakeTcpPeer peer;
  TSimpleAsyncTCPClient client(kFast);
  std::atomic<int> calls{0}, lines{0};
  client.OnReceive = [&](TBaseSimpleTCPClient& iSender) {
    if (++calls < 50) throw std::runtime_error("not ready");
    iSender.ReadLnWithTimeout();
    ++lines;
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return peer.Connected(); }));
  peer.Send("ok\n");
  EXPECT_TRUE(WaitUntil([&] { return lines.load() == 1; }));
  client.SetActive(false); // before the locals its threads use go
}

TEST(SimpleTCPClient, SwitchingOffFromItsOwnThreadIsRefused)
{
  TFakeTcpPeer peer;
  TSimpleSyncTCPClient client(kFast);
  std::atomic<int> refused{0};
  client.OnNewConnection = [&](TBaseSimpleTCPClient& iSender) {
    try {
      iSender.SetActive(false);
    } catch (const std::logic_error&) {
      ++refused;
    }
  };
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] { return refused.load() == 1; }));
  EXPECT_TRUE(client.Active());
  client.SetActive(false);
}

TEST(SimpleTCPClient, ThreadNamesCarryThePostfix)
{
  TFakeTcpPeer peer;
  TSimpleAsyncTCPClient client(kFast);
  std::string readName;
  std::mutex lock;
  client.OnReceive = [&](TBaseSimpleTCPClient& iSender) {
    {
      std::lock_guard<std::mutex> guard(lock);
      readName = GetThreadName(std::this_thread::get_id());
    }
    iSender.ReadLnWithTimeout();
  };
  client.SetThreadNamePostfix("dhd1 (Desk)");
  client.SetHost("127.0.0.1");
  client.SetPort(peer.Port());
  client.SetActive(true);
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return !readName.empty();
  }));
  EXPECT_EQ(readName, "ReadThread dhd1 (Desk)");
  client.SetActive(false); // before the locals its threads use go
}

} // namespace

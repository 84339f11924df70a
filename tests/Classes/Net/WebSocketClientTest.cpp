// The WebSocket client against the npm ws server: TLS verification and SNI,
// close codes, message pieces, writes one at a time, many links on a fixed
// number of threads, a slow handler that holds back only its own link, and a
// peer that stops reading (bounded queue, write deadline, a stop that does
// not wait for it).

#include "Classes/Net/WebSocketClient.h"

#include "support/Requirements.h"
#include "support/HttpTestServer.h"
#include "support/TestUtil.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

// What a client reported, collected across its thread.
struct TClientEvents {
  // Lock guards every field below, because the client's callbacks run on its own thread while the
  // test reads the fields.
  std::mutex Lock;
  std::vector<std::string> Messages;  // whole text messages
  std::vector<uint16_t> CloseCodes;
  // Pieces counts each OnMessage call, so one fragmented message adds more than one.
  size_t Pieces = 0;
  // Pending collects the pieces of the message in progress until the call with iEnd set moves them
  // into Messages.
  std::string Pending;

  void Attach(TWebSocketClient& ioClient)
  {
    ioClient.OnMessage = [this](std::string_view iData, bool iText, bool iEnd) {
      std::lock_guard lock(Lock);
      ++Pieces;
      // Binary data is recorded as the marker "<binary>" instead of its bytes, so Messages stays
      // text that can be compared.
      Pending.append(iText ? iData : std::string_view("<binary>"));
      // std::exchange moves the finished text out and leaves Pending empty for the next message.
      if (iEnd) Messages.push_back(std::exchange(Pending, {}));
    };
    ioClient.OnDisconnect = [this](uint16_t iCode) {
      std::lock_guard lock(Lock);
      CloseCodes.push_back(iCode);
    };
  }
  // Returns a copy taken under the lock, so the caller can compare it after the lock is released.
  std::vector<std::string> MessagesNow()
  {
    std::lock_guard lock(Lock);
    return Messages;
  }
  std::vector<uint16_t> CloseCodesNow()
  {
    std::lock_guard lock(Lock);
    return CloseCodes;
  }
};

std::string Url(const TWsPeer& iPeer, const std::string& iHost = "127.0.0.1", const std::string& iScheme = "ws")
{
  return iScheme + "://" + iHost + ":" + std::to_string(iPeer.Port()) + "/api/ws?x=1";
}

class WebSocketClient : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Every fixture test is skipped when the peer program cannot run.
    ORDALINK_REQUIRE(WsPeerAvailable(), "node with the npm package ws in tests/peers (scripts/peers-setup)");
  }
};

}  // namespace

TEST(WebSocketClientTexts, CloseCodesMapToTheirStatusKeys)
{
  // Known close codes map to their own keys. Unlisted codes, including 1004, 1012, 4000 and 0, all
  // give "csUnknown".
  const std::vector<std::pair<uint16_t, std::string_view>> cases = {
      {1000, "csNormalClosure"},     {1001, "csEndpointUnavailable"}, {1002, "csProtocolError"},
      {1003, "csUnsupportedData"},   {1005, "csEmpty"},               {1006, "csAbnormalClosure"},
      {1007, "csInvalidPayloadData"}, {1008, "csPolicyViolation"},    {1009, "csMessageTooBig"},
      {1010, "csMandatoryExtension"}, {1011, "csInternalServerError"}, {1015, "csTLSHandshakeError"},
      {1004, "csUnknown"},           {1012, "csUnknown"},             {4000, "csUnknown"},
      {0, "csUnknown"}};
  for (const auto& [code, key] : cases) EXPECT_EQ(WebSocketCloseStatusKey(code), key) << code;
}

TEST(WebSocketClientTexts, UserInformationIsHiddenInLoggedUrls)
{
  // Only the user information before '@' is replaced by "***". Text that is not a URL comes back
  // unchanged.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://user:secret@core:81/api/ws", "ws://***@core:81/api/ws"},
      {"wss://token@core/api/ws", "wss://***@core/api/ws"},
      {"ws://core/api/ws", "ws://core/api/ws"},
      {"not a url", "not a url"}};
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactUrlUserInfo(url), shown);
}

TEST_F(WebSocketClient, TlsPeersAreVerifiedAndNamedBySni)
{
  // A certificate from the test CA for a name the client does not ask for.
  testutil::TTempDir dir("ordalink-wstls");
  testutil::WriteFile(dir / "ext.cnf", "subjectAltName = DNS:elsewhere.test\nextendedKeyUsage = serverAuth\n");
  ASSERT_EQ(testutil::RunProgram({"openssl", "req", "-new", "-subj", "/CN=elsewhere.test", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", dir / "other.key", "-out",
                                  dir / "other.csr"}),
            0);
  // The test CA signs this certificate, so the refusal below comes from the name check and not
  // from an unknown issuer.
  ASSERT_EQ(testutil::RunProgram({"openssl", "x509", "-req", "-in", dir / "other.csr", "-CA", THttpTestServer::CaFile(),
                                  "-CAkey", THttpTestServer::CaKeyFile(), "-set_serial", "7", "-days", "2", "-extfile",
                                  dir / "ext.cnf", "-out", dir / "other.pem"}),
            0);
  TWsPeer core(THttpTestServer::ServerCertFile(), THttpTestServer::ServerKeyFile());
  TWsPeer elsewhere(dir / "other.pem", dir / "other.key");
  ASSERT_NE(core.Port(), 0);
  ASSERT_NE(elsewhere.Port(), 0);

  struct TCase {
    const char* Name;
    TWsPeer& Peer;
    std::string Host;
    bool WithCA;
    // Error is text expected inside the exception message. OpenLine is the line the peer logs when
    // the link opens.
    const char* Error;  // null: the link opens
    const char* OpenLine;
  };
  // A host name makes the client send SNI, which the peer logs as "sni=localhost"; an IP address
  // sends none. Without the CA file the chain is refused, and with the other certificate the
  // address check fails.
  const std::vector<TCase> cases = {
      {"by name, CA given", core, "localhost", true, nullptr, "OPEN /api/ws?x=1 sni=localhost"},
      {"by address, CA given: no SNI", core, "127.0.0.1", true, nullptr, "OPEN /api/ws?x=1"},
      {"CA not given", core, "127.0.0.1", false,
       "TLS certificate \"CN=127.0.0.1\" of 127.0.0.1 refused: unable to get local issuer certificate", nullptr},
      {"certificate for another name", elsewhere, "127.0.0.1", true,
       "TLS certificate \"CN=elsewhere.test\" of 127.0.0.1 refused: IP address mismatch", nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // The peer's log is cleared so that the OPEN count below sees only this case.
    c.Peer.ClearLines();
    // An empty CAFile string is how the "CA not given" case is expressed.
    TWebSocketClient client({.CAFile = c.WithCA ? THttpTestServer::CaFile() : std::string()});
    if (c.Error) {
      try {
        client.Connect(Url(c.Peer, c.Host, "wss"));
        ADD_FAILURE() << "connected";
      } catch (const EWebSocketError& e) {
        EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << e.what();
      }
      EXPECT_FALSE(client.IsOpen());
      // A refused TLS handshake must never reach the peer's OPEN event.
      EXPECT_EQ(c.Peer.CountPrefix("OPEN"), 0u);
    } else {
      client.Connect(Url(c.Peer, c.Host, "wss"));
      EXPECT_TRUE(client.IsOpen());
      EXPECT_TRUE(c.Peer.WaitForLine(c.OpenLine));
      client.SendText("over tls");
      EXPECT_TRUE(c.Peer.WaitForLine("RECV over tls"));
      client.Close();
      // Close ends the link with the normal code 1000, which the peer logs.
      EXPECT_TRUE(c.Peer.WaitForLine("CLOSED 1000"));
    }
  }
}

// The link asks the system for the probes of every TCP client link
// (keep-alive on a silent link, a deadline for unacknowledged bytes).
TEST_F(WebSocketClient, TheLinkAsksTheSystemForItsProbes)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  TWebSocketClientOptions options;
  // These values are read back from the kernel below. Keep-alive is checked in seconds, and
  // TCP_USER_TIMEOUT in milliseconds, so 1500 ms reads as 1500.
  options.Probes = {.KeepAlive = {.Idle = std::chrono::seconds(2), .Interval = std::chrono::seconds(1), .Probes = 3},
                    .AckTimeout = std::chrono::milliseconds(1500)};
  TClientEvents events;
  TWebSocketClient client(options);
  events.Attach(client);
  client.Connect(Url(peer));
  // The socket connected to the peer's port is found, so the options checked are the ones set on
  // the link itself.
  const int socket = testutil::SocketLinkedTo("127.0.0.1", peer.Port());
  ASSERT_GE(socket, 0);
  EXPECT_EQ(testutil::SocketOption(socket, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(testutil::SocketOption(socket, IPPROTO_TCP, TCP_KEEPIDLE), 2);
  EXPECT_EQ(testutil::SocketOption(socket, IPPROTO_TCP, TCP_KEEPINTVL), 1);
  EXPECT_EQ(testutil::SocketOption(socket, IPPROTO_TCP, TCP_KEEPCNT), 3);
  EXPECT_EQ(testutil::SocketOption(socket, IPPROTO_TCP, TCP_USER_TIMEOUT), 1500);
  client.Close();
}

TEST_F(WebSocketClient, ReportsHowTheLinkEnded)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  struct TCase {
    const char* Command;
    uint16_t Code;
  };
  // Each command makes the peer end the link in its own way. TERMINATE is expected to be reported
  // as 1006, not as a code the peer sent.
  const std::vector<TCase> cases = {
      {"CLOSE 1000", 1000}, {"CLOSE 1001", 1001}, {"CLOSE 1002", 1002}, {"CLOSE 1011", 1011},
      {"CLOSE 4000", 4000}, {"TERMINATE", 1006},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command);
    TClientEvents events;
    TWebSocketClient client;
    events.Attach(client);
    client.Connect(Url(peer));
    peer.Command(c.Command);
    // Close codes arrive on the client's thread, so the test waits for the first one.
    ASSERT_TRUE(testutil::WaitUntil([&] { return !events.CloseCodesNow().empty(); }));
    EXPECT_EQ(events.CloseCodesNow(), std::vector<uint16_t>{c.Code});
    EXPECT_FALSE(client.IsOpen());
    // Once the peer has ended the link, a send throws instead of being queued.
    EXPECT_THROW(client.SendText("late"), EWebSocketError);
    client.Close();
    // A Close after the peer has already closed adds no second disconnect report.
    EXPECT_EQ(events.CloseCodesNow().size(), 1u);  // reported once
  }

  // Our own closure is a normal one, on both sides.
  TClientEvents events;
  TWebSocketClient client;
  events.Attach(client);
  client.Connect(Url(peer));
  peer.ClearLines();
  client.Close();
  // The 1000 is checked right after Close, with no wait, so Close has reported it by the time it
  // returns.
  EXPECT_EQ(events.CloseCodesNow(), std::vector<uint16_t>{1000});
  EXPECT_TRUE(peer.WaitForLine("CLOSED 1000"));
}

TEST_F(WebSocketClient, DeliversFragmentsAsPiecesOfOneMessageAndLimitsItsSize)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  TClientEvents events;
  // The limit is 64 bytes. The three fragments total 11 bytes and pass; the 65-byte message below
  // is one byte over.
  TWebSocketClient client({.MaxMessageSize = 64});
  events.Attach(client);
  client.Connect(Url(peer));
  // The peer sends one text message as three frames. TClientEvents joins the pieces into
  // {"a":[1,2]}.
  peer.Command(R"(FRAGMENTS ["{\"a\":", "[1,", "2]}"])");
  peer.Command("BINARY raw");
  peer.Command("SEND after");
  ASSERT_TRUE(testutil::WaitUntil([&] { return events.MessagesNow().size() == 3; }));
  EXPECT_EQ(events.MessagesNow(), (std::vector<std::string>{R"({"a":[1,2]})", "<binary>", "after"}));

  // A message over the limit ends the link instead of growing without end.
  peer.Command("SEND " + std::string(65, 'x'));
  ASSERT_TRUE(testutil::WaitUntil([&] { return !events.CloseCodesNow().empty(); }));
  // 1009 is the message-too-big code. The client reports it and the peer receives it.
  EXPECT_EQ(events.CloseCodesNow(), std::vector<uint16_t>{1009});
  EXPECT_TRUE(peer.WaitForLine("CLOSED 1009"));
}

TEST_F(WebSocketClient, WritesGoOutWholeAndInOrderFromAnyThread)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  TWebSocketClient client;
  // Answers from inside the message event are queued, not waited for.
  client.OnMessage = [&](std::string_view iData, bool, bool iEnd) {
    // Only the final piece is compared with "ping". The two answers must reach the peer in the
    // order they were sent.
    if (iEnd && iData == "ping") {
      client.SendText("pong 1");
      client.SendText("pong 2");
    }
  };
  client.Connect(Url(peer));
  peer.Command("SEND ping");
  ASSERT_TRUE(peer.WaitForLine("RECV pong 2"));

  constexpr int cThreads = 4;
  constexpr int cMessages = 50;
  // A 3000-byte filler makes each message large, so writes from several threads would interleave
  // if messages were not kept whole.
  const std::string filler(3000, '.');
  std::vector<std::thread> writers;
  for (int t = 0; t < cThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < cMessages; ++i) client.SendText(std::to_string(t) + ":" + std::to_string(i) + filler);
    });
  for (std::thread& writer : writers) writer.join();
  // Two pong lines plus 4 × 50 writer messages make 202 RECV lines in all.
  ASSERT_TRUE(testutil::WaitUntil([&] { return peer.CountPrefix("RECV ") == 2 + cThreads * cMessages; }));
  std::vector<int> next(cThreads, 0);
  for (const std::string& line : peer.Lines()) {
    // Pong lines and lines that are not RECV are skipped.
    if (line.rfind("RECV pong", 0) == 0 || line.rfind("RECV ", 0) != 0) continue;
    // stoi stops at the colon, so "RECV 3:17..." names writer 3. The number after the colon must
    // be that writer's next counter, which proves each thread's order.
    const int thread = std::stoi(line.substr(5));
    const size_t colon = line.find(':');
    EXPECT_EQ(std::stoi(line.substr(colon + 1)), next[thread]++) << "writer " << thread;
    // The line must end exactly one filler length after its first dot, so a cut or mixed message
    // changes the length.
    EXPECT_EQ(line.size(), line.find('.') + filler.size()) << "a message was cut or mixed";
  }
  // pong 1 must sit at index 1 of the peer's log, ahead of every writer message.
  EXPECT_EQ(peer.Lines()[1], "RECV pong 1");
}

TEST_F(WebSocketClient, ConnectFailsClearlyAndAbortEndsAConnectAtOnce)
{
  TWebSocketClient client;
  // No one listens on this port, so the connect is refused.
  const int closedPort = testutil::FreeTcpPort();
  // Each error text must match whole, not as a substring.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ws://127.0.0.1:" + std::to_string(closedPort) + "/", "Connection refused"},
      {"http://127.0.0.1/", "Unsupported URL scheme: http"},
      {"ws:///nohost", "No host in the URL"},
      {"::", "Invalid URL"},
  };
  for (const auto& [url, error] : cases) {
    try {
      client.Connect(url);
      ADD_FAILURE() << url;
    } catch (const EWebSocketError& e) {
      EXPECT_EQ(std::string(e.what()), error) << url;
    }
  }

  // A peer that accepts TCP but never answers the handshake.
  testutil::TFakeTcpPeer silent;
  // The abort waits until the silent peer has accepted the TCP link, so it interrupts the wait for
  // the handshake.
  std::thread aborter([&] {
    silent.WaitForConnections(1);
    client.Abort();
  });
  EXPECT_THROW(client.Connect("ws://127.0.0.1:" + std::to_string(silent.Port()) + "/"), EWebSocketError);
  aborter.join();
  // The abort stays in force: a later Connect throws as well until ResetAbort clears it.
  EXPECT_THROW(client.Connect("ws://127.0.0.1:" + std::to_string(silent.Port()) + "/"), EWebSocketError);
  client.ResetAbort();

  // The connect time-out covers the handshake as well.
  TWebSocketClient impatient({.ConnectTimeout = 200ms});
  try {
    impatient.Connect("ws://127.0.0.1:" + std::to_string(silent.Port()) + "/");
    ADD_FAILURE() << "connected";
  } catch (const EWebSocketError& e) {
    EXPECT_EQ(std::string(e.what()), "Timed out");
  }
}

TEST_F(WebSocketClient, ManyLinksRunOnAFixedNumberOfThreads)
{
  constexpr int cClients = 200;
  // 200 links take at least 200 descriptors; the 256 extra leave room for the process's other
  // files.
  if (!testutil::RaiseDescriptorLimit(cClients + 256))
    GTEST_SKIP() << "the descriptor limit is below what " << cClients << " links need";
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  // The limit is twice the cores (at least one) plus 16. With 8 cores that is 32 threads, far
  // fewer than 200 links.
  const int bound = int(2 * std::max(1u, std::thread::hardware_concurrency()) + 16);
  // most holds the peak thread count, sampled after each connect and again after the broadcast.
  int most = int(testutil::ProcessThreadCount());
  std::atomic<int> greeted{0};
  std::vector<std::unique_ptr<TWebSocketClient>> clients;
  for (int i = 0; i < cClients; ++i) {
    auto client = std::make_unique<TWebSocketClient>();
    client->OnMessage = [&](std::string_view iData, bool, bool iEnd) {
      if (iEnd && iData == "hello") ++greeted;
    };
    client->Connect(Url(peer));
    clients.push_back(std::move(client));
    most = std::max(most, int(testutil::ProcessThreadCount()));
  }
  peer.Command("BROADCAST hello");
  ASSERT_TRUE(testutil::WaitUntil([&] { return greeted.load() == cClients; }, std::chrono::seconds(30)));
  most = std::max(most, int(testutil::ProcessThreadCount()));
  EXPECT_LE(most, bound) << "threads with " << cClients << " WebSocket links";
  // Destroying the clients must close each link normally, so the peer logs 200 "CLOSED 1000"
  // lines.
  clients.clear();
  EXPECT_TRUE(testutil::WaitUntil([&] { return peer.Count("CLOSED 1000") == size_t(cClients); }));
}

TEST_F(WebSocketClient, ASlowHandlerHoldsBackOnlyItsOwnLink)
{
  TWsPeer slowPeer;
  TWsPeer otherPeer;
  ASSERT_NE(slowPeer.Port(), 0);
  ASSERT_NE(otherPeer.Port(), 0);
  constexpr int cMessages = 256;
  constexpr int cSize = 128 * 1024;  // 32 MB in all: more than the socket buffers hold

  std::promise<void> release;
  // The shared_future is captured by value, so every handler call can wait on the same release.
  std::shared_future<void> released = release.get_future().share();
  std::string pending;  // the slow client's events only
  std::atomic<int> received{0};
  std::atomic<int> wrong{0};
  TWebSocketClient slow;
  slow.OnMessage = [&, released](std::string_view iData, bool, bool iEnd) {
    // Each piece blocks here until the test releases it, so the slow link stops taking data from
    // its peer.
    released.wait();
    pending.append(iData);
    if (!iEnd) return;
    const int number = received.load();
    // Each message must be its index, a space and cSize 'x' characters. received starts at 0, so
    // the sixth message must read "5 xxx...".
    if (pending != std::to_string(number) + " " + std::string(cSize, 'x')) ++wrong;
    pending.clear();
    ++received;
  };
  std::atomic<bool> otherHeard{false};
  TWebSocketClient other;
  other.OnMessage = [&](std::string_view iData, bool, bool iEnd) {
    if (iEnd && iData == "meanwhile") otherHeard = true;
  };
  slow.Connect(Url(slowPeer));
  other.Connect(Url(otherPeer));

  slowPeer.Command("FLOOD " + std::to_string(cMessages) + " " + std::to_string(cSize));
  otherPeer.Command("SEND meanwhile");
  // The other link must get its message while the slow handler is still blocked.
  EXPECT_TRUE(testutil::WaitUntil([&] { return otherHeard.load(); })) << "the other link waited for the slow one";

  // The slow link reads no further than its bound: the rest stays with the peer.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // The peer answers with a "BUFFERED n" line giving the bytes it still holds unsent.
  slowPeer.Command("BUFFERED");
  ASSERT_TRUE(testutil::WaitUntil([&] { return slowPeer.CountPrefix("BUFFERED ") == 1; }));
  size_t buffered = 0;
  for (const std::string& line : slowPeer.Lines())
    if (line.rfind("BUFFERED ", 0) == 0) buffered = std::stoull(line.substr(9));
  // More than 8 MiB of the 32 MiB must still be with the peer, so the client neither read nor
  // stored the flood.
  EXPECT_GT(buffered, size_t(8) << 20) << "the client took the flood into memory";

  release.set_value();
  // After the release, all 256 messages must arrive whole and in order; 60 s are allowed for 32
  // MiB.
  ASSERT_TRUE(testutil::WaitUntil([&] { return received.load() == cMessages; }, std::chrono::seconds(60)));
  EXPECT_EQ(wrong.load(), 0) << "messages cut, mixed or out of order";
  EXPECT_TRUE(slow.IsOpen());
}

namespace {

// A peer that takes no byte: writes queue up to the bound and then fail at
// once, naming the peer and what waits; the link stays until the deadline,
// and closing does not wait for the peer.
TEST_F(WebSocketClient, APeerThatStopsReadingFillsTheQueueAndWritesFailAtOnce)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  TClientEvents events;
  // 4u << 20 is 4 MiB, the bound named in the error text below.
  TWebSocketClient client({.MaxQueuedBytes = 4u << 20});
  events.Attach(client);
  client.Connect(Url(peer));
  ASSERT_TRUE(peer.WaitForLine("OPEN /api/ws?x=1"));
  peer.Command("PAUSE");
  // The test waits for this message so that the sends below start only after the peer has stopped
  // reading.
  peer.Command("SEND paused");  // once it is here, the peer has paused
  ASSERT_TRUE(testutil::WaitUntil([&] { return events.MessagesNow().size() == 1; }));

  const std::string message(256 * 1024, 'x');
  std::string error;
  size_t sent = 0;
  try {
    for (int i = 0; i < 4096; ++i) {  // 1 GiB if nothing held it back
      client.SendText(message);
      ++sent;
    }
  } catch (const EWebSocketError& e) {
    error = e.what();
  }
  // The send that finds the queue full fails at once. Its message names the peer's address and the
  // 4 MiB waiting.
  EXPECT_EQ(error, "127.0.0.1:" + std::to_string(peer.Port()) + " is not taking data (4 MiB waiting)");
  // 4 MiB of queue holds 16 of these messages; the rest of the under-64 allowance is the kernel's
  // socket buffers.
  EXPECT_LT(sent, 64u);  // the queue and what the kernel buffers
  // A full queue does not end the link; it stays open.
  EXPECT_TRUE(client.IsOpen());
  const auto closing = std::chrono::steady_clock::now();
  client.Close();
  // Close must return within 5 s even though the peer never reads the queued data.
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 5s);
  EXPECT_EQ(events.CloseCodesNow().size(), 1u);
}

// A peer that takes no byte for the write deadline loses the link: the
// reason first, then the disconnect.
TEST_F(WebSocketClient, APeerThatTakesNothingLosesTheLinkAfterTheWriteDeadline)
{
  TWsPeer peer;
  ASSERT_NE(peer.Port(), 0);
  TClientEvents events;
  std::mutex lock;
  std::vector<std::string> errors;
  // WriteTimeout of 300 ms is the "0.3 s" in the expected error text.
  TWebSocketClient client({.IdleTimeout = 0ms, .WriteTimeout = 300ms});
  events.Attach(client);
  client.OnError = [&](const std::string& iText) {
    std::lock_guard guard(lock);
    // " (late)" marks an error reported after the disconnect, so the check below also proves the
    // error came first.
    errors.push_back(iText + (events.CloseCodesNow().empty() ? "" : " (late)"));
  };
  client.Connect(Url(peer));
  ASSERT_TRUE(peer.WaitForLine("OPEN /api/ws?x=1"));
  peer.Command("PAUSE");
  peer.Command("SEND paused");
  ASSERT_TRUE(testutil::WaitUntil([&] { return events.MessagesNow().size() == 1; }));
  // More than the kernel buffers. Once they are full, the deadline runs: on a
  // loaded machine it may pass before the last message is queued, and the
  // link is gone then (the send says so, and nothing is queued).
  std::string refused;
  // The loop sends at most 64 × 256 KiB = 16 MiB and stops at the first refused send.
  for (int i = 0; i < 64 && refused.empty(); ++i) {
    try {
      client.SendText(std::string(256 * 1024, 'x'));
    } catch (const EWebSocketError& e) {
      refused = e.what();
    }
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return !events.CloseCodesNow().empty(); }));
  if (!refused.empty()) {
    // A send can only be refused after the deadline has ended the link, so the text must be "Not
    // connected".
    EXPECT_EQ(refused, "Not connected");
    EXPECT_FALSE(client.IsOpen());
  }
  EXPECT_EQ(events.CloseCodesNow(), std::vector<uint16_t>{1006});
  std::lock_guard guard(lock);
  // Exactly one error, with no "(late)" mark.
  EXPECT_EQ(errors, std::vector<std::string>{"Write error: no byte taken for 0.3 s"});
}

}  // namespace

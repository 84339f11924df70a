// The listener every server stands on: the bind parser, the TCP server's
// handler contract (calls for a client in order, never at once, never on an
// I/O thread), the drop of a client that stops reading, and hundreds of
// clients on a fixed number of threads.

#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/IOReactor.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/StreamListener.h"
#include "Classes/Net/TCPServer.h"
#include "Classes/Net/WebSocketServer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Blanks around the text are trimmed, and an empty or blank text means every address. Only
// membership of Expected is checked, because a name such as localhost may resolve to several
// addresses.
TEST(StreamListener, BindAddressesAreTrimmedResolvedOrEveryAddress)
{
  struct Case {
    const char* BindIP;
    const char* Expected;  // one of the addresses
  };
  const Case cases[] = {
      {"", "0.0.0.0"},
      {" \t", "0.0.0.0"},
      {" 127.0.0.1 ", "127.0.0.1"},
      {"\t::1", "::1"},
      {" localhost ", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("'") + c.BindIP + "'");
    std::vector<std::string> texts;
    for (const auto& address : ResolveBindAddress(c.BindIP)) texts.push_back(address.to_string());
    EXPECT_NE(std::find(texts.begin(), texts.end(), c.Expected), texts.end());
  }
  try {
    // A name under the reserved .invalid domain, padded with blanks, is expected to fail
    // resolution.
    ResolveBindAddress(" no-such-host.invalid ");
    FAIL() << "resolved";
  } catch (const EStreamListenerError& e) {
    // rfind at position 0 is a prefix test. The message must carry the trimmed name, followed by
    // the resolver's own reason.
    EXPECT_EQ(std::string(e.what()).rfind("Could not resolve the bind address no-such-host.invalid: ", 0), 0u)
        << e.what();
  }
}

// A blocking loopback client with a receive time-out (a test never hangs).
class TClient {
public:
  // A failed connect is not thrown; callers check Connected. The 10 s SO_RCVTIMEO makes recv
  // return -1 instead of blocking forever.
  explicit TClient(uint16_t iPort)
  {
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const timeval timeout{10, 0};
    ::setsockopt(fFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(iPort);
    inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
    fConnected = ::connect(fFd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0;
  }
  ~TClient() { ::close(fFd); }
  // The client owns its descriptor, so a copy would close the same socket twice.
  TClient(const TClient&) = delete;
  TClient& operator=(const TClient&) = delete;

  bool Connected() const { return fConnected; }
  bool Send(std::string_view iBytes)
  {
    // MSG_NOSIGNAL turns a write to a closed peer into an error rather than SIGPIPE. A partial
    // send counts as failure.
    return ::send(fFd, iBytes.data(), iBytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(iBytes.size());
  }
  bool Send(const std::vector<uint8_t>& iBytes)
  {
    return Send(std::string_view(reinterpret_cast<const char*>(iBytes.data()), iBytes.size()));
  }
  // Reads until Bytes holds iCount bytes; false on time-out or close.
  bool ReadAtLeast(size_t iCount)
  {
    while (Bytes.size() < iCount) {
      char buffer[4096];
      const ssize_t n = ::recv(fFd, buffer, sizeof buffer, 0);
      // 0 is an orderly close by the server; -1 is the receive time-out or an error.
      if (n <= 0) return false;
      Bytes.append(buffer, static_cast<size_t>(n));
    }
    return true;
  }
  bool ReadUntil(std::string_view iText)
  {
    while (Bytes.find(iText) == std::string::npos) {
      // Asks for one byte more each round and searches the whole buffer again, so a text split
      // across reads is still found.
      if (!ReadAtLeast(Bytes.size() + 1)) return false;
    }
    return true;
  }

  // Holds everything read so far. Callers compare it or erase what they have used.
  std::string Bytes;

private:
  int fFd = -1;
  bool fConnected = false;
};

// Records every handler call with the client it was for, and whether a call
// came while another for the same client was under way or on an I/O thread.
class TRecordingHandler : public ITCPServerHandler {
public:
  std::map<const TTCPServerClient*, std::vector<std::string>> Calls()
  {
    std::lock_guard guard(fLock);
    return fCalls;
  }
  std::atomic<int> Overlaps{0};
  std::atomic<int> OnIOThread{0};
  std::atomic<int> Disconnects{0};
  // Output the next TakeClientOutput hands out (once per OutputReady for an echo).
  bool Flood = false;

private:
  class TCall {
  public:
    TCall(TRecordingHandler& iOwner, const TTCPServerClient& iClient, std::string iName) : fOwner(iOwner), fClient(&iClient)
    {
      std::lock_guard guard(fOwner.fLock);
      // The insert fails only if another call for this client has begun and not yet ended.
      if (!fOwner.fBusy.insert(fClient).second) ++fOwner.Overlaps;
      // The I/O thread test asks the shared reactor, so it covers every server built on it.
      if (TIOReactor::Shared().OnIOThread()) ++fOwner.OnIOThread;
      fOwner.fCalls[fClient].push_back(std::move(iName));
    }
    ~TCall()
    {
      std::lock_guard guard(fOwner.fLock);
      fOwner.fBusy.erase(fClient);
    }

  private:
    TRecordingHandler& fOwner;
    const TTCPServerClient* fClient;
  };

  // Each handler builds its TCall first, so its whole body counts as under way for that client.
  void ClientConnected(TTCPServerClient& iClient) override { TCall call(*this, iClient, "connected"); }
  void ClientDisconnected(TTCPServerClient& iClient) override
  {
    TCall call(*this, iClient, "disconnected");
    ++Disconnects;
  }
  void ClientDataReceived(TTCPServerClient& iClient, std::span<const uint8_t> iData) override
  {
    TCall call(*this, iClient, "data " + std::string(iData.begin(), iData.end()));
    // Slow on purpose: a second chunk must wait for this call.
    std::this_thread::sleep_for(1ms);
    {
      std::lock_guard guard(fLock);
      // Output is kept per client under the lock, since calls for different clients may run at the
      // same time.
      fOutput[&iClient].insert(fOutput[&iClient].end(), iData.begin(), iData.end());
    }
    // OutputReady makes the server come back for TakeClientOutput, where the queued echo is handed
    // out.
    iClient.OutputReady();
  }
  void ClientNoDataReceived(TTCPServerClient& iClient) override { TCall call(*this, iClient, "idle"); }
  std::vector<uint8_t> TakeClientOutput(TTCPServerClient& iClient) override
  {
    TCall call(*this, iClient, "take");
    // In flood mode every take hands out 256 KiB, whatever the client sent.
    if (Flood) return std::vector<uint8_t>(256 * 1024, 'f');
    std::lock_guard guard(fLock);
    // Hands out all queued bytes and leaves an empty queue, so nothing is sent twice.
    return std::exchange(fOutput[&iClient], {});
  }
  void ClientFailed(TTCPServerClient& iClient, const std::string& iError, bool iWhileWriting) override
  {
    // The "write failed: " prefix is what the write time-out test looks for.
    TCall call(*this, iClient, std::string(iWhileWriting ? "write failed: " : "failed: ") + iError);
  }

  std::mutex fLock;
  std::map<const TTCPServerClient*, std::vector<std::string>> fCalls;
  std::set<const TTCPServerClient*> fBusy;
  std::map<const TTCPServerClient*, std::vector<uint8_t>> fOutput;
};

// Two clients send twenty pieces each, interleaved. Each must get back exactly what it sent. Each
// must then see at least two idle calls at the 50 ms tick before the block's end closes both
// sockets.
TEST(TCPServer, HandlerCallsForAClientComeInOrderOneAtATimeOffTheIOThreads)
{
  TRecordingHandler handler;
  TTCPServerOptions options;
  options.BindIP = "127.0.0.1";
  options.IdleTick = 50ms;
  TTCPServer server(options, handler);
  server.Start();
  {
    TClient a(server.GetPort()), b(server.GetPort());
    ASSERT_TRUE(a.Connected() && b.Connected());
    std::string sent;
    for (int i = 0; i < 20; ++i) {
      const std::string piece = "<" + std::to_string(i) + ">";
      sent += piece;
      ASSERT_TRUE(a.Send(piece));
      ASSERT_TRUE(b.Send(piece));
    }
    // Echoed whole and in order.
    ASSERT_TRUE(a.ReadAtLeast(sent.size()));
    ASSERT_TRUE(b.ReadAtLeast(sent.size()));
    EXPECT_EQ(a.Bytes, sent);
    EXPECT_EQ(b.Bytes, sent);
    // Then silence: idle ticks.
    ASSERT_TRUE(testutil::WaitUntil([&] {
      const auto calls = handler.Calls();
      return calls.size() == 2 && std::all_of(calls.begin(), calls.end(), [](const auto& c) {
               return std::count(c.second.begin(), c.second.end(), "idle") >= 2;
             });
    }));
  }
  // Leaving the block closed both clients; both disconnect calls must arrive before Stop.
  ASSERT_TRUE(testutil::WaitUntil([&] { return handler.Disconnects == 2 && server.ClientCount() == 0; }));
  server.Stop();
  EXPECT_EQ(handler.Overlaps, 0);
  EXPECT_EQ(handler.OnIOThread, 0);
  // The data may come in any split into chunks, so only its first and last piece are checked here.
  // The full order is already shown by the echo.
  for (const auto& [client, calls] : handler.Calls()) {
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.front(), "connected");
    EXPECT_EQ(calls.back(), "disconnected");
    std::string data;
    for (const auto& call : calls)
      if (call.rfind("data ", 0) == 0) data += call.substr(5);
    EXPECT_EQ(data.substr(0, 3), "<0>");
    EXPECT_EQ(data.substr(data.size() - 4), "<19>");
  }
}

TEST(TCPServer, AClientThatStopsReadingIsDroppedAfterTheWriteTimeoutAndOthersAreServed)
{
  TRecordingHandler handler;
  // Each take again returns 256 KiB. The writer therefore always has more to send, and only the
  // client's full socket buffers stop it.
  handler.Flood = true;  // every take hands out more: only the socket holds the writer back
  TTCPServerOptions options;
  options.BindIP = "127.0.0.1";
  options.WriteTimeout = 300ms;
  std::mutex logLock;
  std::vector<std::string> log;
  options.OnLog = [&](TLogLevel iLevel, const std::string& iText) {
    std::lock_guard guard(logLock);
    log.push_back(std::to_string(int(iLevel)) + " " + iText);
  };
  TTCPServer server(options, handler);
  server.Start();
  TClient stalled(server.GetPort());  // never reads
  ASSERT_TRUE(stalled.Connected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.ClientCount() == 1; }));
  // The single byte is echoed through take, which starts the endless output.
  stalled.Send("x");  // its echo starts the flood
  // Filling both socket buffers before the 300 ms time-out starts can take a while, hence the long
  // wait.
  ASSERT_TRUE(testutil::WaitUntil([&] { return handler.Disconnects == 1; }, 30s));
  // The stalled client is the only one so far, so the first map entry is its record.
  const auto calls = handler.Calls().begin()->second;
  EXPECT_NE(std::find(calls.begin(), calls.end(), "write failed: no byte taken for 0.3 s"), calls.end());
  EXPECT_EQ(calls.back(), "disconnected");
  {
    // The server says so, as a warning.
    std::lock_guard guard(logLock);
    ASSERT_EQ(log.size(), 1u);
    // The level is written as its number, and the client is named by address and port.
    EXPECT_TRUE(log[0].starts_with(std::to_string(int(llWarning)) + " Client 127.0.0.1:")) << log[0];
    EXPECT_TRUE(log[0].ends_with(" dropped for not reading: no byte taken for 0.3 s")) << log[0];
  }
  // The client leaves the server's list after its last event.
  EXPECT_TRUE(testutil::WaitUntil([&] { return server.ClientCount() == 0; }));
  // The server goes on taking and serving clients.
  TClient next(server.GetPort());
  ASSERT_TRUE(next.Connected());
  ASSERT_TRUE(testutil::WaitUntil([&] { return server.ClientCount() == 1; }));
  ASSERT_TRUE(next.Send("y"));
  // Flood is still on, so a served client receives well over 1024 bytes.
  EXPECT_TRUE(next.ReadAtLeast(1024));
}

// ---------------------------------------------------------------------------
// Threads do not grow with clients.

class TEchoHandler : public ITCPServerHandler {
  void ClientConnected(TTCPServerClient&) override {}
  void ClientDisconnected(TTCPServerClient& iClient) override
  {
    std::lock_guard guard(fLock);
    // Drops the client's queue when it leaves, so the map does not grow with clients that have
    // gone.
    fOutput.erase(&iClient);
  }
  void ClientDataReceived(TTCPServerClient& iClient, std::span<const uint8_t> iData) override
  {
    {
      std::lock_guard guard(fLock);
      auto& output = fOutput[&iClient];
      output.insert(output.end(), iData.begin(), iData.end());
    }
    iClient.OutputReady();
  }
  void ClientNoDataReceived(TTCPServerClient&) override {}
  std::vector<uint8_t> TakeClientOutput(TTCPServerClient& iClient) override
  {
    std::lock_guard guard(fLock);
    return std::exchange(fOutput[&iClient], {});
  }
  void ClientFailed(TTCPServerClient&, const std::string&, bool) override {}

  std::mutex fLock;
  std::map<const TTCPServerClient*, std::vector<uint8_t>> fOutput;
};

// A server of one kind with an echo, for iClients clients.
class TEchoServer {
public:
  virtual ~TEchoServer() = default;
  virtual uint16_t Port() const = 0;
  // Opens the client's channel (a WebSocket handshake, or nothing).
  virtual bool Open(TClient&) { return true; }
  // One message there, and its echo back.
  virtual bool Send(TClient& ioClient, const std::string& iMessage) = 0;
  // Receive returns true only if the echo of that one message came back exactly.
  virtual bool Receive(TClient& ioClient, const std::string& iMessage) = 0;
};

class TTCPEchoServer final : public TEchoServer {
public:
  explicit TTCPEchoServer(size_t iClients)
  {
    TTCPServerOptions options;
    options.BindIP = "127.0.0.1";
    options.Limits = {.MaxClients = iClients, .MaxClientsPerAddress = iClients};
    fServer = std::make_unique<TTCPServer>(options, fHandler);
    fServer->Start();
  }
  uint16_t Port() const override { return fServer->GetPort(); }
  bool Send(TClient& ioClient, const std::string& iMessage) override { return ioClient.Send(iMessage); }
  bool Receive(TClient& ioClient, const std::string& iMessage) override
  {
    // Each client sends one message, so Bytes must equal it exactly.
    return ioClient.ReadAtLeast(iMessage.size()) && ioClient.Bytes == iMessage;
  }

private:
  TEchoHandler fHandler;
  std::unique_ptr<TTCPServer> fServer;
};

class TWebSocketEchoServer final : public TEchoServer {
public:
  explicit TWebSocketEchoServer(size_t iClients)
  {
    fWS.OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection& ioConnection, const std::string& iText) {
      // Echoes each text message back to the connection it came from.
      fWS.SendTo(&ioConnection, TSimpleWSPacket::NewText(iText));
    };
    THTTPServerOptions options;
    options.BindIP = "127.0.0.1";
    options.Limits = {.MaxClients = iClients, .MaxClientsPerAddress = iClients};
    // The HTTP server's own bounds are raised too, so none of them turns a client away before or
    // after the upgrade.
    options.MaxConnections = iClients;
    options.MaxPendingConnections = iClients;
    options.MaxUpgradedConnections = iClients;
    fHTTP = std::make_unique<THTTPServer>(options, [this](THTTPServerContext& ioContext) { fWS.Upgrade(ioContext); });
    fHTTP->Start();
  }
  // Stop runs before any member is destroyed.
  ~TWebSocketEchoServer() override { fHTTP->Stop(); }
  uint16_t Port() const override { return fHTTP->GetPort(); }
  bool Open(TClient& ioClient) override
  {
    const bool open = ioClient.Send("GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n") &&
                      ioClient.ReadUntil("\r\n\r\n") && ioClient.Bytes.rfind("HTTP/1.1 101", 0) == 0;
    // Removes the reply headers through the blank line, and leaves any bytes after it for Receive.
    ioClient.Bytes.erase(0, ioClient.Bytes.find("\r\n\r\n") + 4);
    return open;
  }
  bool Send(TClient& ioClient, const std::string& iMessage) override
  {
    // Frames from a client are masked, so they are built with a key.
    const std::array<uint8_t, 4> key{1, 2, 3, 4};
    return ioClient.Send(EncodeWebSocketFrame(TSimpleWSPacket::NewText(iMessage), &key));
  }
  bool Receive(TClient& ioClient, const std::string& iMessage) override
  {
    // Frames from the server are unmasked, so the expected bytes are built without a key and
    // compared whole.
    const std::vector<uint8_t> expected = EncodeWebSocketFrame(TSimpleWSPacket::NewText(iMessage));
    if (!ioClient.ReadAtLeast(expected.size())) return false;
    const bool same = ioClient.Bytes == std::string(expected.begin(), expected.end());
    ioClient.Bytes.clear();
    return same;
  }

private:
  TSimpleWSServer fWS;
  std::unique_ptr<THTTPServer> fHTTP;
};

TEST(StreamListener, FiveHundredClientsRunOnAFixedNumberOfThreads)
{
  static constexpr size_t cClients = 500;
  // Both ends of every client live in this process, hence two descriptors each plus room for the
  // rest.
  if (!testutil::RaiseDescriptorLimit(2 * cClients + 64))
    GTEST_SKIP() << "too few descriptors for both ends of every client";
  // The reactor's threads, the worker pool's (which may grow by a few) and
  // the test's own, whatever the number of clients.
  const size_t bound = 2 * std::max<size_t>(2, std::thread::hardware_concurrency()) + 16;
  struct Kind {
    const char* Name;
    std::function<std::unique_ptr<TEchoServer>()> Make;
  };
  const Kind kinds[] = {
      {"TCP", [] { return std::make_unique<TTCPEchoServer>(cClients); }},
      {"WebSocket", [] { return std::make_unique<TWebSocketEchoServer>(cClients); }},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    auto server = kind.Make();
    std::vector<std::unique_ptr<TClient>> clients;
    // The count starts from the threads already running, so the reactor and pool threads are
    // counted as well.
    size_t most = testutil::ProcessThreadCount();
    for (size_t i = 0; i < cClients; ++i) {
      clients.push_back(std::make_unique<TClient>(server->Port()));
      ASSERT_TRUE(clients.back()->Connected()) << i;
      ASSERT_TRUE(server->Open(*clients.back())) << i;
      most = std::max(most, testutil::ProcessThreadCount());
    }
    // Every client at once: all messages out, then all answers in.
    auto message = [](size_t i) { return "message " + std::to_string(i); };
    // Every message goes out before any answer is read, so all 500 are in flight at once.
    for (size_t i = 0; i < cClients; ++i) ASSERT_TRUE(server->Send(*clients[i], message(i))) << i;
    most = std::max(most, testutil::ProcessThreadCount());
    for (size_t i = 0; i < cClients; ++i) {
      ASSERT_TRUE(server->Receive(*clients[i], message(i))) << i;
      most = std::max(most, testutil::ProcessThreadCount());
    }
    EXPECT_LE(most, bound);
    // Stores the peak in the test's report output.
    RecordProperty(std::string(kind.Name) + "_threads", static_cast<int>(most));
    // Closes every client before the next kind of server is built.
    clients.clear();
  }
}

} // namespace

// Keep-alive as configured on a socket (a dead peer of a silent link is found
// by the system's probes); nothing when it is off.
TEST(StreamConnection, KeepAliveIsSetOnTheSocketAsConfigured)
{
  boost::asio::io_context context;
  // Reads one int option straight from the descriptor. The -1 preset shows a read that set
  // nothing.
  const auto option = [](boost::asio::ip::tcp::socket& iSocket, int iLevel, int iName) {
    int value = -1;
    socklen_t size = sizeof value;
    EXPECT_EQ(::getsockopt(iSocket.native_handle(), iLevel, iName, &value, &size), 0);
    return value;
  };
  // An unconnected socket is enough, since the options are set on the descriptor itself.
  boost::asio::ip::tcp::socket on(context, boost::asio::ip::tcp::v4());
  ASSERT_TRUE(EnableTcpKeepAlive(on, {.Idle = std::chrono::seconds(60), .Interval = std::chrono::seconds(10), .Probes = 6}));
  EXPECT_EQ(option(on, SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(option(on, IPPROTO_TCP, TCP_KEEPIDLE), 60);
  EXPECT_EQ(option(on, IPPROTO_TCP, TCP_KEEPINTVL), 10);
  EXPECT_EQ(option(on, IPPROTO_TCP, TCP_KEEPCNT), 6);
  boost::asio::ip::tcp::socket off(context, boost::asio::ip::tcp::v4());
  // Default settings mean keep-alive off: the call still succeeds, and SO_KEEPALIVE stays 0.
  ASSERT_TRUE(EnableTcpKeepAlive(off, {}));
  EXPECT_EQ(option(off, SOL_SOCKET, SO_KEEPALIVE), 0);
}

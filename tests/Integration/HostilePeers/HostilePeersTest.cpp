// Faulty and hostile peers against the running engine: a peer that accepts
// and closes at once, one that refuses, one that floods with unusable lines.
// What must hold: the number of attempts stays small, the log stays small,
// long peer texts are cut and repeats are counted instead of written.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "support/BusRecorder.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// Listens on 127.0.0.1 and closes every connection as soon as it is accepted
// (until KeepLinks: from then on it keeps them).
class TAcceptAndClosePeer {
public:
  TAcceptAndClosePeer()
  {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fListen < 0 || ::bind(fListen, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fListen, 64) != 0 || ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    fPort = ntohs(address.sin_port);
    fWake = ::eventfd(0, EFD_CLOEXEC);
    fThread = std::thread([this] { Run(); });
  }
  ~TAcceptAndClosePeer()
  {
    const uint64_t one = 1;
    (void)::write(fWake, &one, sizeof(one));
    fThread.join();
    for (const int client : fKept) ::close(client);
    ::close(fWake);
    ::close(fListen);
  }
  int Port() const { return fPort; }
  int Accepted() const { return fAccepted.load(); }
  void KeepLinks() { fKeep = true; }

private:
  void Run()
  {
    for (;;) {
      pollfd fds[2] = {{fListen, POLLIN, 0}, {fWake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
      const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++fAccepted;
      if (fKeep)
        fKept.push_back(client);
      else
        ::close(client);
    }
  }

  int fListen = -1;
  int fWake = -1;
  int fPort = 0;
  std::atomic<int> fAccepted{0};
  std::atomic<bool> fKeep{false};
  std::vector<int> fKept;  // the peer thread's
  std::thread fThread;
};

class HostilePeers : public ::testing::Test {
protected:
  HostilePeers() { RegisterBuiltinConnectionTypes(fRegistry); }
  ~HostilePeers() override { Close(); }

  // An engine on a new data folder with one connection (iConnection: its JSON
  // object), on short intervals and quick back-off.
  void Open(const std::string& iConnection, std::chrono::milliseconds iRepeatWindow = 10s)
  {
    fDir = std::make_unique<TTempDir>();
    CreateDataFolder(fDir->Path().string());
    WriteFile(fDir->Path() / "config.json", R"({"Connections": [)" + iConnection + "]}");
    TEngineOptions options;
    options.DataFolder = fDir->Path().string();
    options.Registry = &fRegistry;
    options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
    options.LogGate.RepeatWindow = iRepeatWindow;
    options.LogGateFlushInterval = 20ms;
    TConnectionTimings& timings = options.ConnectionTimings;
    timings.RetryInterval = 50ms;
    timings.MinReconnectDelay = 10ms;
    timings.MaxReconnectDelay = 100ms;
    timings.ShortLinkTime = 2000ms;
    timings.StableLinkTime = 10000ms;
    timings.LinkCheckInterval = 10ms;
    timings.LossSummaryInterval = 200ms;
    timings.ConnectTimeout = 2000ms;
    fEngine = std::make_unique<TEngine>(std::move(options));
    fRecorder = std::make_unique<TBusRecorder>(fEngine->MessageBus());
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
  }
  void Close()
  {
    fRecorder.reset();
    if (fEngine) fEngine->Finalize();
    fEngine.reset();
  }
  std::vector<std::string> LogsOf(const std::string& iOrigin)
  {
    fRecorder->Drain();
    std::vector<std::string> texts;
    for (const TLogMessage& log : fRecorder->Logs())
      if (log.Origin == iOrigin) texts.push_back(log.Text);
    return texts;
  }
  bool Logged(const std::string& iOrigin, const std::string& iPart)
  {
    for (const std::string& text : LogsOf(iOrigin))
      if (text.find(iPart) != std::string::npos) return true;
    return false;
  }

  TConnectionTypeRegistry fRegistry;
  std::unique_ptr<TTempDir> fDir;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TBusRecorder> fRecorder;
};

// Every type on the TCP base (and so on the one reconnect policy) against a
// peer that accepts and closes at once.
TEST_F(HostilePeers, APeerThatAcceptsAndClosesGetsFewAttemptsAndFewLogLines)
{
  const char* const cTypes[] = {"DHDECP",   "DHD2200",          "LWRP",     "VXLWCP",   "BladeACI",
                                "Videohub", "ProntoNetControl", "Barionet", "EmberPlusConsumer"};
  for (const char* type : cTypes) {
    SCOPED_TRACE(type);
    TAcceptAndClosePeer peer;
    Open(std::string(R"({"Type": ")") + type + R"(", "ID": "p", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": )" +
         std::to_string(peer.Port()) + "}");
    // From the second loss on, a loss is one line that counts them, and the attempts say nothing.
    ASSERT_TRUE(WaitUntil([&] { return Logged("p", " times in the last ") && peer.Accepted() >= 3; }));
    // With waits of at most 100 ms, half a second holds a handful of attempts
    // (an immediate reconnect makes it hundreds).
    const int before = peer.Accepted();
    std::this_thread::sleep_for(500ms);
    EXPECT_LE(peer.Accepted() - before, 12);
    const std::vector<std::string> logs = LogsOf("p");
    EXPECT_LE(logs.size(), 30u) << logs.size() << " lines for " << peer.Accepted() << " attempts";

    // The peer keeps the link again: the log's last word about it is its recovery.
    peer.KeepLinks();
    const std::string established = "Connection to 127.0.0.1:" + std::to_string(peer.Port()) + " established";
    EXPECT_TRUE(WaitUntil([&] {
      std::string last;
      for (const std::string& text : LogsOf("p"))
        if (text.starts_with("Connection")) last = text;
      return last == established;
    })) << "last lines: " << testing::PrintToString(LogsOf("p"));
    Close();
  }
}

// A peer that refuses: each attempt says "Connecting to" and "Unable to
// connect", in that order, once per retry interval; nothing is held back or
// counted out of its place.
TEST_F(HostilePeers, ARefusingPeerGetsOnePairOfLinesPerAttemptInOrder)
{
  TFakeTcpPeer closed;
  const int port = closed.Port();
  closed.StopListening();
  Open(R"({"Type": "DHDECP", "ID": "r", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": )" +
           std::to_string(port) + "}",
       600ms);
  ASSERT_TRUE(WaitUntil([&] {
    const std::vector<std::string> logs = LogsOf("r");
    return std::count_if(logs.begin(), logs.end(),
                         [](const std::string& iText) { return iText.starts_with("Unable to connect: "); }) >= 4;
  }));
  std::vector<std::string> attempts;
  for (const std::string& text : LogsOf("r"))
    if (text.starts_with("Connecting to ") || text.starts_with("Unable to connect: "))
      attempts.push_back(text.substr(0, 10));
  ASSERT_GE(attempts.size(), 8u);
  for (size_t i = 0; i + 1 < attempts.size(); ++i)
    EXPECT_NE(attempts[i], attempts[i + 1]) << "line " << i + 1;
  EXPECT_FALSE(Logged("r", "(repeated "));
}

// A Telos VX peer flooding with long lines that cannot be read: a few cut
// lines per burst instead of one line of the peer's text per line.
TEST_F(HostilePeers, AFloodOfUnusableLinesGivesAFewCutLines)
{
  TFakeTcpPeer peer;
  Open(R"({"Type": "VXLWCP", "ID": "vx", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": )" +
       std::to_string(peer.Port()) + "}");
  ASSERT_TRUE(peer.WaitForConnections(1));
  std::string flood;
  for (int i = 0; i < 2000; ++i) flood += "garbage-" + std::to_string(i) + std::string(5000, 'x') + "\r\n";
  for (int i = 0; i < 2000; ++i) flood += "ack cc $status=ERR $msg=\"refused " + std::to_string(i) + "\"\r\n";
  ASSERT_TRUE(peer.Send(flood));
  ASSERT_TRUE(WaitUntil([&] { return Logged("vx", "Unexpected input: garbage-0"); }));
  std::this_thread::sleep_for(200ms);
  size_t peerLines = 0;
  for (const std::string& text : LogsOf("vx")) {
    if (!text.starts_with("Unexpected input") && !text.starts_with("Missing ack")) continue;
    ++peerLines;
    EXPECT_LE(text.size(), 4096u + 64u) << text.substr(0, 100);
  }
  EXPECT_GE(peerLines, 1u);
  EXPECT_LE(peerLines, 11u);
}

}  // namespace

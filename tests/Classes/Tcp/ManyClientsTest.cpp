// A thousand self-reconnecting TCP clients against one local listener: every
// client connects, sends a line and gets its answer, while the number of
// threads of the process stays at a bound that does not depend on the number
// of clients; then all are switched off.

#include "Classes/Net/Framing.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <thread>
#include <vector>

using namespace testutil;

namespace {

using TTCP = boost::asio::ip::tcp;

// Answers every line "ping N" with "pong N", on one thread of its own.
class TPongListener {
public:
  // Binding to port 0 lets the system pick a free loopback port, which Port() reads back. The
  // first accept is queued before the thread starts so that run() has work and does not return at
  // once.
  TPongListener() : fAcceptor(fContext, TTCP::endpoint(boost::asio::ip::address_v4::loopback(), 0))
  {
    Accept();
    fThread = std::thread([this] { fContext.run(); });
  }
  ~TPongListener()
  {
    // stop() ends run() even while an accept is still pending. Without it, join would wait
    // forever.
    fContext.stop();
    fThread.join();
  }
  int Port() const { return fAcceptor.local_endpoint().port(); }

private:
  struct TSession {
    explicit TSession(TTCP::socket iSocket) : Socket(std::move(iSocket)) {}
    TTCP::socket Socket;
    boost::asio::streambuf Input;
    std::string Output;
  };

  // Each accepted socket queues the next accept. After an error the chain stops.
  void Accept()
  {
    fAcceptor.async_accept([this](const boost::system::error_code& iError, TTCP::socket iSocket) {
      if (iError) return;
      auto session = std::make_shared<TSession>(std::move(iSocket));
      // The session list keeps every session alive after its handlers finish. Only the listener's
      // thread touches it.
      fSessions.push_back(session);
      Read(session);
      Accept();
    });
  }
  void Read(const std::shared_ptr<TSession>& iSession)
  {
    // iCount includes the '\n', and sgetn takes exactly that line, leaving any later bytes for the
    // next read. For example, "ping 7\r\n" becomes "pong 7\r\n". Output stays in the session until
    // the write completes, and the next read starts only after that, so Output is never
    // overwritten mid-write.
    boost::asio::async_read_until(iSession->Socket, iSession->Input, '\n',
                                  [this, iSession](const boost::system::error_code& iError, size_t iCount) {
                                    if (iError) return;
                                    std::string line(iCount, '\0');
                                    iSession->Input.sgetn(line.data(), std::streamsize(iCount));
                                    if (line.rfind("ping ", 0) == 0) line.replace(0, 4, "pong");
                                    iSession->Output = line;
                                    boost::asio::async_write(iSession->Socket, boost::asio::buffer(iSession->Output),
                                                             [this, iSession](const boost::system::error_code& iError, size_t) {
                                                               if (!iError) Read(iSession);
                                                             });
                                  });
  }

  boost::asio::io_context fContext;
  TTCP::acceptor fAcceptor;
  std::vector<std::shared_ptr<TSession>> fSessions; // the listener's thread only
  std::thread fThread;
};

// One client with a line framing; it greets each new link with its ping and
// keeps the answer.
struct TPingClient {
  explicit TPingClient(int iNumber, int iPort)
      : Number(iNumber), Framing(TLineFramingOptions{.Terminator = TLineTerminator::ltAny, .MaxLength = 64})
  {
    Client.SetHost("127.0.0.1");
    Client.SetPort(iPort);
    // Counts the links and sends one CRLF-ended ping on each. The test expects exactly one link
    // per client.
    Client.OnNewConnection = [this](TSimpleTCPClient& iSender) {
      ++Connections;
      iSender.WriteBytes("ping " + std::to_string(Number) + "\r\n");
    };
    // Framing is fed directly here, while Answers is changed only inside RunSerial and under Lock.
    // The lines are moved into that work.
    Client.OnReceive = [this](TSimpleTCPClient& iSender, std::string_view iBytes) {
      std::vector<std::string> lines;
      Framing.Feed(iBytes, lines);
      iSender.RunSerial([this, lines = std::move(lines)] {
        std::lock_guard lock(Lock);
        for (const std::string& line : lines) Answers.push_back(line);
      });
    };
    // Clearing the framing at each link's end keeps a partial line from one link out of the next.
    Client.OnLinkEnd = [this](TSimpleTCPClient&) { Framing.Reset(); };
  }
  bool Answered()
  {
    std::lock_guard lock(Lock);
    return !Answers.empty();
  }

  const int Number;
  TLineFraming Framing; // the link's strand only
  std::atomic<int> Connections{0};
  std::mutex Lock;
  std::vector<std::string> Answers;
  TSimpleTCPClient Client; // last: goes first, before what its events use
};

TEST(ManyTCPClients, AThousandLinksRunOnAFixedNumberOfThreads)
{
  constexpr int cClients = 1000;
  // Both ends of every link are in this process.
  const rlim_t needed = 2 * cClients + 512;
  if (!testutil::RaiseDescriptorLimit(needed))
    GTEST_SKIP() << "the descriptor limit is below the " << needed << " descriptors this test needs";

  // hardware_concurrency() may return 0, hence the max with 1. With 8 cores, for example, the
  // bound is 2*8+16 = 32 threads.
  const int bound = int(2 * std::max(1u, std::thread::hardware_concurrency()) + 16);
  int most = int(testutil::ProcessThreadCount());
  // Keeps the highest thread count seen so far, so short peaks between checks are still counted.
  auto sample = [&] {
    most = std::max(most, int(testutil::ProcessThreadCount()));
    return most;
  };

  TPongListener listener;
  std::vector<std::unique_ptr<TPingClient>> clients;
  clients.reserve(cClients);
  for (int i = 0; i < cClients; ++i) {
    clients.push_back(std::make_unique<TPingClient>(i, listener.Port()));
    clients.back()->Client.SetActive(true);
    sample();
  }

  const auto answered = [&] {
    sample();
    for (auto& client : clients)
      if (!client->Answered()) return false;
    return true;
  };
  ASSERT_TRUE(WaitUntil(answered, std::chrono::seconds(60)));
  EXPECT_LE(sample(), bound) << "threads with " << cClients << " links";
  for (auto& client : clients) {
    EXPECT_EQ(client->Client.State(), TTCPConnectionState::csConnected) << client->Number;
    // One connection per client means no client had to reconnect during the run.
    EXPECT_EQ(client->Connections.load(), 1) << client->Number;
    std::lock_guard lock(client->Lock);
    EXPECT_EQ(client->Answers, std::vector<std::string>{"pong " + std::to_string(client->Number)});
  }

  for (auto& client : clients) {
    client->Client.SetActive(false);
    // SetActive(false) is expected to have reached csDisabled by the time it returns.
    EXPECT_EQ(client->Client.State(), TTCPConnectionState::csDisabled);
  }
  EXPECT_LE(sample(), bound);
  RecordProperty("most_threads", most);
  // The clients go before the listener, which was declared earlier and is destroyed later.
  clients.clear();
}

} // namespace

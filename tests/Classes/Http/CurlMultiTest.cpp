// Requests on the reactor's curl driver: many waiting on silent servers hold
// no thread and do not hold up a healthy one; an abort ends a waiting one at
// once; a server that dribbles header lines ends at the request's time-out.

#include "Classes/Net/CurlMulti.h"
#include "Classes/Net/IdHTTPEx.h"

#include "support/HttpTestServer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A listening socket on 127.0.0.1 that never accepts: the kernel completes
// the connections and takes the requests, nothing ever answers.
class TSilentServer {
public:
  TSilentServer()
  {
    fFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fFd, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fFd, 256) == 0 &&
        ::getsockname(fFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      fPort = ntohs(address.sin_port);
  }
  ~TSilentServer() { ::close(fFd); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/silent"; }

private:
  int fFd = -1;
  int fPort = 0;
};

// A server that answers with a status line, then one header line every
// iEvery, never ending its head.
class TDribblingServer {
public:
  explicit TDribblingServer(std::chrono::milliseconds iEvery)
  {
    fListen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fListen, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(fListen, 4) == 0 &&
        ::getsockname(fListen, reinterpret_cast<sockaddr*>(&address), &length) == 0)
      fPort = ntohs(address.sin_port);
    fThread = std::thread([this, iEvery] { Run(iEvery); });
  }
  ~TDribblingServer()
  {
    fStop = true;
    fThread.join();
    ::close(fListen);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(fPort) + "/drip"; }
  int LinesSent() const { return fLines.load(); }

private:
  void Run(std::chrono::milliseconds iEvery)
  {
    pollfd listen{fListen, POLLIN, 0};
    while (!fStop && ::poll(&listen, 1, 50) <= 0) {
    }
    if (fStop) return;
    const int client = ::accept4(fListen, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    char request[4096];
    (void)!::recv(client, request, sizeof request, 0);
    std::string line = "HTTP/1.1 200 OK\r\n";
    while (!fStop && ::send(client, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size())) {
      ++fLines;
      line = "X-Drip: " + std::to_string(fLines.load()) + "\r\n";
      for (auto waited = 0ms; !fStop && waited < iEvery; waited += 10ms) std::this_thread::sleep_for(10ms);
    }
    ::close(client);
  }

  int fListen = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  std::atomic<int> fLines{0};
  std::thread fThread;
};

size_t ProcessThreads()
{
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)task;
    ++count;
  }
  return count;
}

// The outcome of an asynchronous request, once its completion has come.
struct TOutcome {
  std::mutex Lock;
  bool Ended = false;
  std::exception_ptr Error;

  TIdHTTPEx::TDone Done()
  {
    return [this](std::exception_ptr iError) {
      std::lock_guard lock(Lock);
      Ended = true;
      Error = std::move(iError);
    };
  }
  bool HasEnded()
  {
    std::lock_guard lock(Lock);
    return Ended;
  }
  template <class E>
  bool EndedWith()
  {
    std::lock_guard lock(Lock);
    try {
      if (Error) std::rethrow_exception(Error);
    } catch (const E&) {
      return true;
    } catch (...) {
    }
    return false;
  }
};

class CurlMulti : public ::testing::Test {
protected:
  static void SetUpTestSuite() { HttpClientGlobalInit(); }
};

TEST_F(CurlMulti, FortyRequestsOnSilentServersHoldNoThreadNorAHealthyRequest)
{
  THttpTestServer healthy;
  healthy.SetReply(THttpTestReply::Text(200, "on time"));
  TSilentServer silent;
  // The reactor and the pools exist before the count is taken.
  EXPECT_EQ(TIdHTTPEx().Get(healthy.Url("/warm-up")), "on time");
  const size_t threadsBefore = ProcessThreads();

  constexpr int kSilent = 40;
  std::vector<std::unique_ptr<TIdHTTPEx>> waiting;
  std::vector<std::unique_ptr<TOutcome>> outcomes;
  for (int i = 0; i < kSilent; ++i) {
    waiting.push_back(std::make_unique<TIdHTTPEx>(true, 600000));
    outcomes.push_back(std::make_unique<TOutcome>());
    waiting.back()->Start(TIdHTTPRequest::Get(silent.Url()), outcomes.back()->Done());
  }
  ASSERT_TRUE(testutil::WaitUntil([] { return TCurlMulti::Shared().Running() >= size_t(kSilent); }, 10s));

  // The healthy request goes through beside them, at once (the bound is
  // only there to end the test should it hang).
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(TIdHTTPEx().Get(healthy.Url("/now")), "on time");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // No thread per waiting request (libcurl's resolver threads come and go:
  // a generous margin).
  EXPECT_LT(ProcessThreads(), threadsBefore + 10);
  for (const auto& outcome : outcomes) EXPECT_FALSE(outcome->HasEnded());

  // An abort ends each at once, from any thread.
  std::thread([&] {
    for (const auto& client : waiting) client->Abort();
  }).join();
  for (const auto& outcome : outcomes) {
    ASSERT_TRUE(testutil::WaitUntil([&] { return outcome->HasEnded(); }, 10s));
    EXPECT_TRUE(outcome->EndedWith<EIdAborted>());
  }
  EXPECT_TRUE(testutil::WaitUntil([] { return TCurlMulti::Shared().Running() == 0; }, 10s));
}

TEST_F(CurlMulti, DribblingServerEndsAtTheRequestTimeOut)
{
  TDribblingServer server(100ms);
  TIdHTTPEx client(true, 800);
  const auto started = std::chrono::steady_clock::now();
  try {
    client.Get(server.Url());
    ADD_FAILURE() << "no time-out";
  } catch (const EIdReadTimeout& e) {
    EXPECT_STREQ(e.what(), "Read timed out (no complete reply within 800 ms).");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  // The lines came well within any idle time-out: only the whole request's ended it.
  EXPECT_GE(server.LinesSent(), 3);
}

// A client let go while its request waits ends the request first.
TEST_F(CurlMulti, DestroyingAClientEndsItsRequest)
{
  TSilentServer silent;
  TOutcome outcome;
  {
    TIdHTTPEx client(true, 600000);
    client.Start(TIdHTTPRequest::Get(silent.Url()), outcome.Done());
  }
  EXPECT_TRUE(outcome.HasEnded());
  EXPECT_TRUE(outcome.EndedWith<EIdAborted>());
}

}  // namespace

// Requests on the reactor's curl driver: many waiting on silent servers hold
// no thread and do not hold up a healthy one; an abort ends a waiting one at
// once; a server that dribbles header lines ends at the request's time-out.

#include "Classes/Net/CurlMulti.h"
#include "Classes/Net/IdHTTPEx.h"

#include "support/HttpTestServer.h"
#include "support/SlowHttpPeers.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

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
  testutil::TSilentHttpServer silent;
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
  // No thread per waiting request (a generous margin).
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
  testutil::TDribblingHttpServer server(100ms);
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
  testutil::TSilentHttpServer silent;
  TOutcome outcome;
  {
    TIdHTTPEx client(true, 600000);
    client.Start(TIdHTTPRequest::Get(silent.Url()), outcome.Done());
  }
  EXPECT_TRUE(outcome.HasEnded());
  EXPECT_TRUE(outcome.EndedWith<EIdAborted>());
}

}  // namespace

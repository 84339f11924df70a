// Servers whose replies never end, against the real program started
// headless: twenty Webhooks targets and twenty HTTP client URLs answering
// with an endless chunked body as fast as it is read, beside a healthy one of
// each kind. Every transfer's bytes pass the one curl driver; each hostile
// request ends at its kind's bound (a Webhooks reply's small one, the HTTP
// client's 8 MiB) instead of at the 10 s time-out, so the healthy ones keep
// their pace, memory stays within those bounds, and SIGTERM ends the program
// in order.

#include "Protocols/HTTPClient/HTTPClientProtocol.h"
#include "support/HeadlessProgram.h"
#include "support/HttpTestServer.h"
#include "support/Requirements.h"
#include "support/SlowHttpPeers.h"
#include "support/TestUtil.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitized program reads the forty replies several times slower (under
// ThreadSanitizer alone the healthy requests came 1.3-2.0 s apart); its runs
// look for memory and thread faults under this load, the normal build for
// the time.
constexpr auto kOnTime = 6s;
#else
constexpr auto kOnTime = 2s;
#endif

// A healthy server that notes when each request came.
class TTimedHttpServer {
public:
  TTimedHttpServer()
  {
    fServer.SetHandler([this](const THttpTestRequest&) {
      std::lock_guard lock(fLock);
      fArrivals.push_back(std::chrono::steady_clock::now());
      return THttpTestReply::Text(200, R"({"state":"ok"})", "application/json");
    });
  }
  int Port() const { return fServer.Port(); }
  std::vector<std::chrono::steady_clock::time_point> Arrivals() const
  {
    std::lock_guard lock(fLock);
    return fArrivals;
  }
  size_t Count() const { return Arrivals().size(); }

private:
  mutable std::mutex fLock;
  std::vector<std::chrono::steady_clock::time_point> fArrivals;
  THttpTestServer fServer;
};

TEST(StalledReplies, EndlessReplyBodiesLeaveAHealthyRequestOfEachKindOnTime)
{
  const std::string program = ProgramPath();
  ORDALINK_REQUIRE(std::filesystem::exists(program), "the program binary " << program);

  constexpr int kEndless = 20;
  constexpr int kRounds = 8;
  TTempDir dir("ordalink-replies");
  const int restPort = FreeTcpPort();
  TTimedHttpServer healthyHook;
  TTimedHttpServer healthyPoll;
  std::vector<std::unique_ptr<TEndlessHttpServer>> endless;
  const auto webhook = [](const std::string& iID, int iPort) {
    return R"(,{"Type":"Webhooks","ID":")" + iID + R"(","MQTT":{"Enabled":false},"Targets":[{"URL":"http://127.0.0.1:)" +
           std::to_string(iPort) + R"(/hook"}]})";
  };
  const auto poller = [](const std::string& iID, int iPort, int iInterval) {
    return R"(,{"Type":"HTTPClient","ID":")" + iID + R"(","MQTT":{"Enabled":false},"URL":"http://127.0.0.1:)" +
           std::to_string(iPort) + R"(/status","PollingInterval":)" + std::to_string(iInterval) + "}";
  };
  std::string connections = R"({"Type":"RESTAPI","ID":"rest","Port":)" + std::to_string(restPort) + "}" +
                            webhook("hook", healthyHook.Port()) + poller("poll", healthyPoll.Port(), 250);
  for (int i = 0; i < kEndless; ++i) {
    endless.push_back(TEndlessHttpServer::EndlessChunkedBody());
    connections += webhook("wh" + std::to_string(i), endless.back()->Port());
    endless.push_back(TEndlessHttpServer::EndlessChunkedBody());
    connections += poller("hc" + std::to_string(i), endless.back()->Port(), 1000);
  }
  const auto output = [&] { return ReadFile(dir.Path() / "out.txt"); };
  TChildProcess child;
  StartHeadlessProgram(child, dir.Path(), connections);
  ASSERT_TRUE(WaitUntil([&] { return healthyPoll.Count() >= 1 && PortAccepts(restPort); }, kHeadlessStartWait))
      << output();
  const long rss = ProcessStatusField(child.Pid(), "VmRSS");
  const auto loadStarted = std::chrono::steady_clock::now();

  // Every second a write to each Webhooks connection; the healthy one's
  // request comes within 2 s of its write (kOnTime), however many endless
  // replies the others are reading meanwhile. The pollers poll on their own.
  long mostRss = rss;
  std::chrono::steady_clock::duration longestDelay{0};
  for (int round = 1; round <= kRounds; ++round) {
    const auto next = std::chrono::steady_clock::now() + 1s;
    const std::string value = "v" + std::to_string(round);
    for (int i = 0; i < kEndless; ++i) RestUpdate(restPort, "wh" + std::to_string(i) + "/target/1", value);
    const size_t before = healthyHook.Count();
    const auto written = std::chrono::steady_clock::now();
    EXPECT_NE(RestUpdate(restPort, "hook/target/1", value).find(" 200 "), std::string::npos);
    EXPECT_TRUE(WaitUntil([&] { return healthyHook.Count() > before; }, 10s)) << "round " << round;
    if (healthyHook.Count() > before) {
      const auto delay = healthyHook.Arrivals()[before] - written;
      EXPECT_LT(delay, kOnTime) << "round " << round;
      longestDelay = std::max(longestDelay, delay);
    }
    mostRss = std::max(mostRss, ProcessStatusField(child.Pid(), "VmRSS"));
    std::this_thread::sleep_for(next - std::chrono::steady_clock::now());
  }

  // The healthy poller (every 250 ms) never went 2 s (kOnTime) without a poll.
  std::vector<std::chrono::steady_clock::time_point> polls = healthyPoll.Arrivals();
  polls.push_back(std::chrono::steady_clock::now());
  std::erase_if(polls, [&](const auto& iAt) { return iAt < loadStarted; });
  ASSERT_GE(polls.size(), 2u);
  std::chrono::steady_clock::duration longestGap{0};
  for (size_t i = 1; i < polls.size(); ++i) longestGap = std::max(longestGap, polls[i] - polls[i - 1]);
  EXPECT_LT(longestGap, kOnTime) << "longest gap between the healthy poller's requests";
  RecordProperty("LongestWriteDelayMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(longestDelay).count()));
  RecordProperty("LongestPollGapMs", int(std::chrono::duration_cast<std::chrono::milliseconds>(longestGap).count()));

  // Every endless server had its requests, and each ended at its bound, not
  // at the time-out: a Webhooks reply counts by its status (the write is
  // echoed), an HTTP client's past 8 MiB fails the poll naming the bound.
  for (const auto& server : endless) EXPECT_GE(server->Connections(), 1);
  EXPECT_TRUE(WaitUntil(
      [&] { return RestGet(restPort, "/parameters/wh0/target/1").find("v" + std::to_string(kRounds)) != std::string::npos; },
      10s));
  const std::string log = output();
  EXPECT_EQ(log.find("Error setting"), std::string::npos) << log;

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A sanitized build reads too slowly for twenty replies to reach 8 MiB
  // within the request's 10 s; the normal one reaches the bound every time.
  EXPECT_NE(log.find(fmt::format("Reply larger than {} bytes", cHTTPClientMaxReplySize)), std::string::npos) << log;
  EXPECT_EQ(log.find("Read timed out"), std::string::npos) << log;
  // The whole program within one reply at its bound per poller at once (the
  // Webhooks replies are never kept) and 128 MiB for everything else and
  // what the allocator keeps: it starts at about 30 MB and measured 110-230
  // MB at its most here; keeping 64 MiB of each Webhooks reply took five such
  // servers past 400 MB.
  const long boundKiB = long(kEndless * (cHTTPClientMaxReplySize / 1024)) + 128 * 1024;
  EXPECT_LE(mostRss, boundKiB) << "KiB resident at most (" << rss << " KiB at the start)";
  RecordProperty("MostResidentKiB", int(mostRss));
#else
  (void)rss;
#endif

  ExpectOrderlyHeadlessEnd(child, dir.Path());
}

}  // namespace

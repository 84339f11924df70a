// The reconnect supervisor with injected millisecond intervals: the phases a
// link goes through, retry and back-off, flapping links, switch-off and the
// end of the thread.

#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SupervisedLink.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// A scripted link: attempts fail until Reachable, a standing link holds until Drop.
class TScriptedLink {
public:
  std::atomic<bool> Wanted{true};
  std::atomic<bool> Reachable{false};
  std::atomic<bool> Up{false};
  std::atomic<int> Attempts{0};
  std::atomic<int> Disconnects{0};
  std::atomic<int> Flushes{0};
  std::atomic<int> QuietAttempts{0};
  std::atomic<bool> DropAtOnce{false};  // every link dies at its first check (a peer that accepts and closes)

  TReconnectHooks Hooks()
  {
    TReconnectHooks hooks;
    hooks.Wanted = [this] { return Wanted.load(); };
    hooks.Connect = [this](bool iQuiet) {
      if (iQuiet) ++QuietAttempts;
      ++Attempts;
      Up = Reachable.load();
      return Up.load();
    };
    hooks.CheckLink = [this](bool) { return Up.load() && !DropAtOnce.load(); };
    hooks.WhileConnected = [this] { ++Flushes; };
    hooks.Disconnect = [this] {
      ++Disconnects;
      Up = false;
    };
    hooks.OnLossSummary = [this](const std::string& iText) {
      std::lock_guard lock(fLock);
      fSummaries.push_back(iText);
      fLines.push_back(iText);
    };
    hooks.OnPhase = [this](TLinkPhase iPhase, bool iWasConnected, bool iQuiet) {
      static const char* const kNames[] = {"idle", "connecting", "connected", "lost"};
      std::lock_guard lock(fLock);
      std::string text = kNames[int(iPhase)];
      if (iWasConnected) text += "*";
      if (fPhases.empty() || fPhases.back() != text) fPhases.push_back(text);
      // The lines an owner writes (the TCP client's, shortened).
      if (iQuiet) return;
      if (iPhase == TLinkPhase::lpConnecting) fLines.push_back("Connecting");
      if (iPhase == TLinkPhase::lpConnected) fLines.push_back("Established");
      if (iPhase == TLinkPhase::lpLost && iWasConnected) fLines.push_back("Connection lost");
    };
    return hooks;
  }
  std::vector<std::string> Phases()
  {
    std::lock_guard lock(fLock);
    return fPhases;
  }
  std::vector<std::string> Summaries()
  {
    std::lock_guard lock(fLock);
    return fSummaries;
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard lock(fLock);
    return fLines;
  }
  std::string LastPhase()
  {
    std::lock_guard lock(fLock);
    return fPhases.empty() ? "" : fPhases.back();
  }

private:
  std::mutex fLock;
  std::vector<std::string> fPhases; // repeated phases folded; "*": a standing link ended
  std::vector<std::string> fSummaries;
  std::vector<std::string> fLines;  // as an owner logs them
};

TEST(ReconnectSupervisor, RetriesUntilConnectedThenReconnectsAtOnceAfterALoss)
{
  TScriptedLink link;
  // A link that served a while (ShortLinkTime 0) is tried again at once.
  TSupervisedLink supervised({.RetryInterval = 20ms, .ShortLinkTime = 0ms, .LinkCheckInterval = 5ms}, link.Hooks(), "SupervisorTest");
  supervised.Start();
  ASSERT_TRUE(WaitUntil([&] { return link.Attempts.load() >= 3; }));
  EXPECT_EQ(link.LastPhase() == "lost" || link.LastPhase() == "connecting", true);
  link.Reachable = true;
  ASSERT_TRUE(WaitUntil([&] { return link.LastPhase() == "connected"; }));
  EXPECT_TRUE(WaitUntil([&] { return link.Flushes.load() >= 2; })); // checked and flushed while standing
  const int attempts = link.Attempts.load();

  link.Up = false; // the link breaks
  ASSERT_TRUE(WaitUntil([&] { return link.Attempts.load() == attempts + 1 && link.LastPhase() == "connected"; }));
  auto phases = link.Phases();
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(phases.end() - 4, phases.end()),
            (std::vector<std::string>{"connected", "lost*", "connecting", "connected"}));
  EXPECT_EQ(link.Disconnects.load(), 1);

  supervised.Stop(); // the end of supervising ends the standing link
  EXPECT_EQ(link.Disconnects.load(), 2);
  EXPECT_EQ(link.LastPhase(), "idle*");
}

TEST(ReconnectSupervisor, SwitchOffClosesTheLinkAndSwitchOnConnectsAgain)
{
  TScriptedLink link;
  link.Reachable = true;
  TSupervisedLink supervised({.RetryInterval = 20ms, .LinkCheckInterval = 5ms, .IdleInterval = 5ms}, link.Hooks(), "SupervisorTest");
  supervised.Start();
  ASSERT_TRUE(WaitUntil([&] { return link.LastPhase() == "connected"; }));
  link.Wanted = false;
  supervised.Wake();
  ASSERT_TRUE(WaitUntil([&] { return link.LastPhase() == "idle*"; }));
  EXPECT_EQ(link.Disconnects.load(), 1);
  const int attempts = link.Attempts.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link.Attempts.load(), attempts); // nothing tried while off
  link.Wanted = true;
  supervised.Wake();
  EXPECT_TRUE(WaitUntil([&] { return link.LastPhase() == "connected"; }));
}

// The event-driven form, stepped by hand: the same phases and waits as the
// thread loop, with the attempts made by the owner (the Connect hook unused).
TEST(ReconnectSupervisor, EventDrivenStepsGiveTheSamePhasesAndWaits)
{
  using TKind = TReconnectSupervisor::TStep::TKind;
  TScriptedLink link;
  TReconnectSupervisor supervisor(
      {.RetryInterval = 60000ms, .MinLostDelay = 20000ms, .LinkCheckInterval = 1000ms, .IdleInterval = 7000ms},
      link.Hooks());

  TReconnectSupervisor::TStep step = supervisor.Next();
  ASSERT_EQ(step.Kind, TKind::Connect);
  EXPECT_FALSE(step.Quiet);
  supervisor.Attempted(false);  // refused
  step = supervisor.Next();
  ASSERT_EQ(step.Kind, TKind::Wait);
  EXPECT_GT(step.WaitMs, 59000u);  // the retry interval, less what the steps took
  EXPECT_LE(step.WaitMs, 60000u);

  // The owner tries again when it likes (a wait cut short is its business).
  supervisor.Attempted(true);
  link.Up = true;
  step = supervisor.Next();
  ASSERT_EQ(step.Kind, TKind::Wait);
  EXPECT_EQ(step.WaitMs, 1000u);  // the next check of the standing link
  EXPECT_EQ(link.Flushes.load(), 1);

  link.Up = false;  // the owner found the link lost: the pass ends it and backs off
  step = supervisor.Next();
  ASSERT_EQ(step.Kind, TKind::Wait);
  EXPECT_GT(step.WaitMs, 19000u);
  EXPECT_LE(step.WaitMs, 20000u);
  EXPECT_EQ(link.Disconnects.load(), 1);

  link.Wanted = false;
  step = supervisor.Next();
  ASSERT_EQ(step.Kind, TKind::Wait);
  EXPECT_EQ(step.WaitMs, 7000u);
  supervisor.Finish();
  EXPECT_EQ(link.Attempts.load(), 0);
  EXPECT_EQ(link.Phases(), (std::vector<std::string>{"connecting", "lost", "connected", "lost*", "idle"}));
}

// A link that dies young again and again and then stays: each loss from the
// second on is one line counting the losses so far, the attempts say nothing,
// and every link that comes up is told, so the last line is its recovery.
TEST(ReconnectSupervisor, AFlappingLinkThatComesBackIsLoggedEstablished)
{
  using TKind = TReconnectSupervisor::TStep::TKind;
  TScriptedLink link;
  TReconnectSupervisor supervisor({.MinLostDelay = 0ms, .ShortLinkTime = 10000ms, .StableLinkTime = 60000ms},
                                  link.Hooks());
  for (int links = 0; links < 4; ++links) {
    if (links > 0) link.Up = false;  // the peer drops the link
    ASSERT_EQ(supervisor.Next().Kind, TKind::Connect);
    supervisor.Attempted(true);
    link.Up = true;
    ASSERT_EQ(supervisor.Next().Kind, TKind::Wait);  // the link stands
  }
  EXPECT_EQ(link.Lines(), (std::vector<std::string>{"Connecting", "Established", "Connection lost", "Connecting",
                                                    "Established", "Connection lost 2 times in the last 1 s",
                                                    "Established", "Connection lost 3 times in the last 1 s",
                                                    "Established"}));
  supervisor.Finish();
}

// A scripted sequence of link events and the wait each leaves before the next attempt.
TEST(ReconnectSchedule, BacksOffAfterLinksThatDieYoungAndStartsOverAfterAStableOne)
{
  using TClock = TReconnectSchedule::TClock;
  TReconnectSchedule schedule({.RetryInterval = 5000ms,
                               .MinLostDelay = 1000ms,
                               .MaxLostDelay = 30000ms,
                               .ShortLinkTime = 5000ms,
                               .StableLinkTime = 30000ms});
  TClock::time_point t = TClock::now();
  EXPECT_EQ(schedule.WaitTime(t).count(), 0);  // the first attempt at once

  struct TStep {
    const char* What;
    std::chrono::milliseconds LinkLived;  // < 0: the attempt failed
    std::chrono::milliseconds Wait;
    bool Flapping;
  };
  const TStep cSteps[] = {
      {"failed attempt", -1ms, 5000ms, false},
      {"link of 10 ms", 10ms, 1000ms, false},
      {"link of 10 ms (the second in a row)", 10ms, 2000ms, true},
      {"link of 4.9 s", 4900ms, 4000ms, true},
      {"link of 10 ms", 10ms, 8000ms, true},
      {"link of 10 ms", 10ms, 16000ms, true},
      {"link of 10 ms", 10ms, 30000ms, true},
      {"link of 10 ms", 10ms, 30000ms, true},
      {"failed attempt", -1ms, 5000ms, true},
      {"link of 6 s (served a while)", 6000ms, 0ms, true},
      {"link of 10 ms (the wait goes on doubling)", 10ms, 30000ms, true},
      {"link of 31 s (stable)", 31000ms, 0ms, false},
      {"link of 10 ms (starts over)", 10ms, 1000ms, false},
      {"link of 10 ms", 10ms, 2000ms, true},
  };
  for (const TStep& step : cSteps) {
    SCOPED_TRACE(step.What);
    t += schedule.WaitTime(t);
    if (step.LinkLived < 0ms) {
      schedule.Failed(t);
    } else {
      schedule.Connected(t);
      t += step.LinkLived;
      schedule.Lost(t);
    }
    EXPECT_EQ(schedule.WaitTime(t), step.Wait);
    EXPECT_EQ(schedule.Flapping(), step.Flapping);
  }
  // A link that stands StableLinkTime ends the flapping while it stands, once.
  t += schedule.WaitTime(t);
  schedule.Connected(t);
  EXPECT_FALSE(schedule.Standing(t + 29000ms));
  EXPECT_TRUE(schedule.Standing(t + 30000ms));
  EXPECT_FALSE(schedule.Standing(t + 31000ms));
  EXPECT_FALSE(schedule.Flapping());
}

TEST(ReconnectSchedule, LossSummaryText)
{
  const struct {
    uint64_t Losses;
    std::chrono::milliseconds Window;
    const char* Text;
  } cCases[] = {
      {1, 60000ms, "Connection lost 1 time in the last 60 s"},
      {999, 60000ms, "Connection lost 999 times in the last 60 s"},
      {1234, 60000ms, "Connection lost 1,234 times in the last 60 s"},
      {1234567, 60000ms, "Connection lost 1,234,567 times in the last 60 s"},
      {12, 2500ms, "Connection lost 12 times in the last 3 s"},
      {12, 10ms, "Connection lost 12 times in the last 1 s"},
  };
  for (const auto& c : cCases) EXPECT_EQ(LossSummaryText(c.Losses, c.Window), c.Text);
}

// A peer that accepts and closes at once: the attempts stay few, the routine
// lines stop after the second loss, and each loss is summed up instead.
TEST(ReconnectSupervisor, ALinkThatDiesAtOnceBacksOffGoesQuietAndIsSummedUp)
{
  TScriptedLink link;
  link.Reachable = true;
  link.DropAtOnce = true;
  TSupervisedLink supervised({.RetryInterval = 20ms,
                                   .MinLostDelay = 5ms,
                                   .MaxLostDelay = 80ms,
                                   .ShortLinkTime = 10000ms,
                                   .StableLinkTime = 20000ms,
                                   .LinkCheckInterval = 1ms,
                                   .LossSummaryInterval = 200ms}, link.Hooks(), "SupervisorTest");
  supervised.Start();
  ASSERT_TRUE(WaitUntil([&] { return !link.Summaries().empty(); }));
  // Waits of 5, 10, 20, 40, 80, 80 ... ms: a handful of attempts, not thousands.
  const int before = link.Attempts.load();
  std::this_thread::sleep_for(400ms);
  EXPECT_LE(link.Attempts.load() - before, 15);
  const std::string summary = link.Summaries().front();
  EXPECT_TRUE(summary.starts_with("Connection lost ")) << summary;
  EXPECT_TRUE(summary.ends_with(" times in the last 1 s")) << summary;

  // A peer that keeps the link again gets it back.
  link.DropAtOnce = false;
  const int checks = link.Flushes.load();  // a check that passes flushes
  ASSERT_TRUE(WaitUntil([&] { return link.Flushes.load() >= checks + 3; }));
  EXPECT_GE(link.QuietAttempts.load(), 3);
  EXPECT_EQ(link.QuietAttempts.load(), link.Attempts.load() - 2);  // only the first two attempts spoke
}

} // namespace

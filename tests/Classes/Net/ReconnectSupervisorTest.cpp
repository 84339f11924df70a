// The reconnect supervisor with injected millisecond intervals: the phases a
// link goes through, retry and back-off, switch-off and the end of the thread.

#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/SimpleThread.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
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

  TReconnectHooks Hooks()
  {
    TReconnectHooks hooks;
    hooks.Wanted = [this] { return Wanted.load(); };
    hooks.Connect = [this] {
      ++Attempts;
      Up = Reachable.load();
      return Up.load();
    };
    hooks.CheckLink = [this] { return Up.load(); };
    hooks.WhileConnected = [this] { ++Flushes; };
    hooks.Disconnect = [this] {
      ++Disconnects;
      Up = false;
    };
    hooks.OnPhase = [this](TLinkPhase iPhase, bool iWasConnected) {
      static const char* const kNames[] = {"idle", "connecting", "connected", "lost"};
      std::lock_guard lock(fLock);
      std::string text = kNames[int(iPhase)];
      if (iWasConnected) text += "*";
      if (fPhases.empty() || fPhases.back() != text) fPhases.push_back(text);
    };
    return hooks;
  }
  std::vector<std::string> Phases()
  {
    std::lock_guard lock(fLock);
    return fPhases;
  }
  std::string LastPhase()
  {
    std::lock_guard lock(fLock);
    return fPhases.empty() ? "" : fPhases.back();
  }

private:
  std::mutex fLock;
  std::vector<std::string> fPhases; // repeated phases folded; "*": a standing link ended
};

TEST(ReconnectSupervisor, RetriesUntilConnectedThenReconnectsAtOnceAfterALoss)
{
  TScriptedLink link;
  TReconnectSupervisor supervisor({.RetryInterval = 20ms, .MinLostDelay = 0ms, .LinkCheckInterval = 5ms},
                                  link.Hooks());
  TSimpleThread thread(false, [&](TSimpleThread& iThread) { supervisor.Run(iThread); }, "SupervisorTest");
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

  thread.Stop(); // the end of the thread ends the standing link
  EXPECT_EQ(link.Disconnects.load(), 2);
  EXPECT_EQ(link.LastPhase(), "idle*");
}

TEST(ReconnectSupervisor, SwitchOffClosesTheLinkAndSwitchOnConnectsAgain)
{
  TScriptedLink link;
  link.Reachable = true;
  TReconnectSupervisor supervisor({.RetryInterval = 20ms, .LinkCheckInterval = 5ms, .IdleInterval = 5ms},
                                  link.Hooks());
  TSimpleThread thread(false, [&](TSimpleThread& iThread) { supervisor.Run(iThread); }, "SupervisorTest");
  ASSERT_TRUE(WaitUntil([&] { return link.LastPhase() == "connected"; }));
  link.Wanted = false;
  thread.SignalEvent();
  ASSERT_TRUE(WaitUntil([&] { return link.LastPhase() == "idle*"; }));
  EXPECT_EQ(link.Disconnects.load(), 1);
  const int attempts = link.Attempts.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(link.Attempts.load(), attempts); // nothing tried while off
  link.Wanted = true;
  thread.SignalEvent();
  EXPECT_TRUE(WaitUntil([&] { return link.LastPhase() == "connected"; }));
}

} // namespace

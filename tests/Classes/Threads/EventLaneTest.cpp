// An owner's event lane: events one at a time in posting order from any number of
// threads, a failing event loses only itself, the byte bound tells the owner
// to hold back and calls it back once the events caught up, and a stop waits
// for the event under way and drops the rest.

#include "Classes/Lanes/PoolLane.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using testutil::WaitUntil;

TEST(EventLane, RunOneAtATimeInPostingOrderFromManyThreads)
{
  constexpr int cThreads = 4;
  constexpr int cEvents = 2000;
  TEventLane events("test");
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> next(cThreads, 0);  // events only
  std::atomic<int> outOfOrder{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < cThreads; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < cEvents; ++i)
        events.Post([&, t, i] {
          if (inside.fetch_add(1) != 0) overlapped = true;
          if (next[t]++ != i) ++outOfOrder;
          EXPECT_TRUE(events.InEvent());
          inside.fetch_sub(1);
        });
    });
  for (std::thread& poster : posters) poster.join();
  events.WaitIdle();
  EXPECT_FALSE(overlapped.load());
  EXPECT_EQ(outOfOrder.load(), 0);
  for (int t = 0; t < cThreads; ++t) EXPECT_EQ(next[t], cEvents) << "poster " << t;
  EXPECT_FALSE(events.InEvent());
}

TEST(EventLane, AFailingEventLosesOnlyItself)
{
  TEventLane events("test");
  std::vector<int> ran;
  events.Post([&] { ran.push_back(1); });
  events.Post([] { throw std::runtime_error("handler failed"); });
  events.Post([&] { ran.push_back(3); });
  events.WaitIdle();
  EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}

TEST(EventLane, TheByteBoundHoldsTheOwnerBackUntilHalfIsDone)
{
  TEventLane events("test");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> resumed{0};
  std::atomic<size_t> pendingAtResume{0};
  events.SetResumeHook([&] {
    pendingAtResume = events.PendingBytes();
    ++resumed;
  });

  // The first event blocks; ten of 100 bytes each wait behind it.
  events.Post([released] { released.wait(); }, 100);
  for (int i = 0; i < 10; ++i) events.Post([] {}, 100);
  EXPECT_EQ(events.PendingBytes(), 1100u);
  EXPECT_FALSE(events.HoldBackAbove(1100));  // at the bound: not above it
  EXPECT_TRUE(events.HoldBackAbove(800));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(resumed.load(), 0) << "called back while still behind";

  release.set_value();
  events.WaitIdle();
  EXPECT_EQ(resumed.load(), 1);
  EXPECT_LE(pendingAtResume.load(), 400u);
  EXPECT_EQ(events.PendingBytes(), 0u);
  // Below the bound there is nothing to call back.
  events.Post([] {}, 10);
  EXPECT_FALSE(events.HoldBackAbove(800));
  events.WaitIdle();
  EXPECT_EQ(resumed.load(), 1);
}

TEST(EventLane, StopWaitsForTheEventUnderWayAndDropsTheRest)
{
  TEventLane events("test");
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> firstDone{false};
  std::atomic<int> later{0};
  events.Post([&, released] {
    started.set_value();
    released.wait();
    firstDone = true;
  });
  for (int i = 0; i < 5; ++i) events.Post([&] { ++later; });
  started.get_future().wait();

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    events.Stop();
    stopped = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(stopped.load()) << "Stop returned while an event ran";
  release.set_value();
  stopper.join();
  EXPECT_TRUE(firstDone.load());
  events.Post([&] { ++later; });
  events.WaitIdle();  // returns at once: stopped
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(later.load(), 0);
  EXPECT_EQ(events.PendingBytes(), 0u);
}

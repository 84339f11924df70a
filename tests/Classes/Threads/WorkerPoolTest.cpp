// The shared worker pool and the serial runs on it: runs of one runner never
// overlap, a task stuck behind blocked threads still runs, and a run that
// waits for the run it handed on is not left waiting for itself.

#include "Classes/Lanes/LaneRunner.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

using testutil::WaitUntil;

namespace {

struct TGate {
  std::mutex Lock;
  std::condition_variable Changed;
  bool Open = false;

  void Release()
  {
    {
      std::lock_guard lock(Lock);
      Open = true;
    }
    Changed.notify_all();
  }
  bool Wait(std::chrono::seconds iTimeout)
  {
    std::unique_lock lock(Lock);
    return Changed.wait_for(lock, iTimeout, [this] { return Open; });
  }
};

}  // namespace

TEST(WorkerPool, AddsAThreadWhenEveryThreadIsBlockedAndWorkWaits)
{
  // Declared before the pool: the pool's threads, which may still be inside
  // Release when the test body ends, are joined before the gate goes.
  TGate second;
  std::atomic<bool> firstDone{false};
  TWorkerPool pool(1, 2, std::chrono::milliseconds(10));
  pool.Post([&] { firstDone = second.Wait(std::chrono::seconds(30)); });
  pool.Post([&] { second.Release(); });
  ASSERT_TRUE(WaitUntil([&] { return firstDone.load(); }));
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

// Each task of a burst needs a thread of its own (all of them wait until all
// run at once), so a wake-up lost would leave the burst stuck, and a wake-up
// beyond one per task is a thread woken for nothing. Bursts posted one by one
// and held back until their end (as a thread handing on a batch of changes
// does), posted once every thread is parked (a thread still on its way to
// park would take a task without a wake-up); the watcher's period is long
// enough to rescue nothing meanwhile.
TEST(WorkerPool, ABurstOfHandOffsWakesOneThreadPerTask)
{
  struct TCase {
    const char* Name;
    int Tasks;
    bool Held;
  } const cases[] = {{"one by one", 6, false}, {"held back to the end", 6, true}, {"one", 1, true}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    std::mutex lock;
    std::condition_variable changed;
    int running = 0;
    std::atomic<int> together{0};
    {
      TWorkerPool pool(8, 8, std::chrono::seconds(60), true);
      ASSERT_TRUE(WaitUntil([&] { return pool.ParkedThreads() == 8; }));
      {
        std::optional<TDeferredSignals> held;
        if (c.Held) held.emplace();
        for (int t = 0; t < c.Tasks; ++t)
          pool.Post([&] {
            std::unique_lock guard(lock);
            ++running;
            changed.notify_all();
            if (changed.wait_for(guard, std::chrono::seconds(10), [&] { return running == c.Tasks; }))
              ++together;
          });
      }
      ASSERT_TRUE(WaitUntil([&] { return together.load() == c.Tasks; }));
      EXPECT_LE(pool.WakeUps(), uint64_t(c.Tasks));
    }  // the pool's threads are joined before the lock they used goes
  }
}

TEST(LaneRunner, RunsNeverOverlapAndEveryScheduleIsServed)
{
  TWorkerPool pool(4, 4);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> requested{0};
  std::atomic<int> served{0};
  auto runner = TLaneRunner::Create(
      [&] {
        if (++inside > 1)
          overlapped = true;
        served = requested.load();
        --inside;
        return TLaneRunner::TNext::Idle();
      },
      pool);
  std::vector<std::thread> schedulers;
  for (int t = 0; t < 4; ++t)
    schedulers.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        ++requested;
        runner->Schedule();
      }
    });
  for (std::thread& thread : schedulers)
    thread.join();
  // Every request made before a Schedule is seen by a run after it.
  ASSERT_TRUE(WaitUntil([&] { return served.load() == 8000; }));
  EXPECT_FALSE(overlapped);
  runner->Stop();
}

// A run on a pool thread that schedules another runner makes that thread run
// it next; if the first run then waits for the second (a switch-off waiting
// for the link's last event, a drain wait), another thread must take it over.
TEST(LaneRunner, ARunWaitingForTheRunItHandedOnIsNotLeftWaitingForItself)
{
  TGate secondRan;  // outlives the pool's threads
  std::atomic<bool> firstSawIt{false};
  TWorkerPool pool(2, 2, std::chrono::milliseconds(10));
  auto second = TLaneRunner::Create(
      [&] {
        secondRan.Release();
        return TLaneRunner::TNext::Idle();
      },
      pool);
  auto first = TLaneRunner::Create(
      [&] {
        second->Schedule();
        firstSawIt = secondRan.Wait(std::chrono::seconds(30));
        return TLaneRunner::TNext::Idle();
      },
      pool);
  first->Schedule();
  ASSERT_TRUE(WaitUntil([&] { return firstSawIt.load(); }));
  first->Stop();
  second->Stop();
}

// The usual road: a run hands on to a runner that runs on the same thread
// right after it. (The pool's other thread is kept busy, so that only the
// handing thread can take it up.)
TEST(LaneRunner, TheRunHandedOnRunsNextOnTheSameThread)
{
  TGate busy, release;  // outlive the pool's threads, which use them until they are joined
  TWorkerPool pool(2, 2);
  pool.Post([&] {
    busy.Release();
    release.Wait(std::chrono::seconds(30));
  });
  ASSERT_TRUE(busy.Wait(std::chrono::seconds(30)));
  std::atomic<std::thread::id> firstThread, secondThread;
  std::atomic<bool> done{false};
  auto second = TLaneRunner::Create(
      [&] {
        secondThread = std::this_thread::get_id();
        done = true;
        return TLaneRunner::TNext::Idle();
      },
      pool);
  auto first = TLaneRunner::Create(
      [&] {
        firstThread = std::this_thread::get_id();
        second->Schedule();
        return TLaneRunner::TNext::Idle();
      },
      pool);
  first->Schedule();
  ASSERT_TRUE(WaitUntil([&] { return done.load(); }));
  EXPECT_EQ(firstThread.load(), secondThread.load());
  release.Release();
  first->Stop();
  second->Stop();
}

#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/PeriodicTask.h"
#include "Classes/Work/WorkerPool.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <climits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kForever = UINT32_MAX;

TEST(ShortThreadName, KeepsAtMostFifteenBytesOfWholeCharacters)
{
  struct {
    std::string Name;
    std::string Expected;
  } cases[] = {
      {"", ""},
      {"DispatchThread", "DispatchThread"},
      {"UpdateQueue dhd1", "UpdateQueue dhd"},
      // "ü" is two bytes at offsets 14 and 15: it must not be cut in half.
      {"UpdateQueue ab\xC3\xBCxyz", "UpdateQueue ab"},
      {"UpdateQueue a\xC3\xBCxyz", "UpdateQueue a\xC3\xBC"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ShortThreadName(c.Name), c.Expected) << c.Name;
}

TEST(SimpleThread, NamesTheThreadForTheSystemAndKeepsTheFullNameForReports)
{
  const std::string fullName = "ThreadSimpleMQReceiver for a long connection name";
  std::string osName;
  std::string registered;
  std::thread::id id;
  {
    TSimpleThread thread(
        false,
        [&](TSimpleThread&) {
          char buffer[64] = {};
          pthread_getname_np(pthread_self(), buffer, sizeof buffer);
          osName = buffer;
          registered = GetThreadName(std::this_thread::get_id());
          id = std::this_thread::get_id();
        },
        fullName);
  }
  EXPECT_EQ(osName, "ThreadSimpleMQR");
  EXPECT_EQ(registered, fullName);
  EXPECT_EQ(GetThreadName(id), "") << "a finished thread leaves the registry";
}

TEST(SimpleThread, RenamingARunningThreadUpdatesTheRegistry)
{
  std::atomic<bool> started{false};
  TSimpleThread thread(
      false,
      [&](TSimpleThread& iThread) {
        started = true;
        while (!iThread.Terminated())
          iThread.WaitForEvent(kForever);
      },
      "First");
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  thread.SetThreadName("Second name");
  EXPECT_EQ(GetThreadName(thread.ThreadID()), "Second name");
  EXPECT_EQ(ThreadNamesSnapshot().at(thread.ThreadID()), "Second name");
}

TEST(SimpleThread, SuspendedThreadRunsOnlyAfterStartAndNeverWhenDestroyedUnstarted)
{
  std::atomic<int> runs{0};
  {
    TSimpleThread never(true, [&](TSimpleThread&) { ++runs; }, "Never");
  }
  EXPECT_EQ(runs, 0);
  TSimpleThread later(true, [&](TSimpleThread&) { ++runs; }, "Later");
  EXPECT_EQ(runs, 0);
  later.Start();
  later.Stop();
  EXPECT_EQ(runs, 1);
}

TEST(SimpleThread, SignalGivenBeforeTheWaitIsNotLost)
{
  std::atomic<bool> woken{false};
  TSimpleThread thread(
      true, [&](TSimpleThread& iThread) { woken = iThread.WaitForEvent(kForever); }, "Signalled");
  thread.SignalEvent();
  thread.Start();
  ASSERT_TRUE(WaitUntil([&] { return woken.load(); }));
}

TEST(DeferredSignals, HeldSignalsAreGivenWhenTheScopeEndsAndBeforeTheHolderWaits)
{
  std::atomic<int> wakes{0};
  TSimpleThread target(
      false,
      [&](TSimpleThread& iThread) {
        while (!iThread.Terminated())
          if (iThread.WaitForEvent(kForever) && !iThread.Terminated())
            ++wakes;
      },
      "Target");

  // Held by an outer and an inner scope: given (once) when the outer one ends.
  {
    const TDeferredSignals outer;
    {
      const TDeferredSignals inner;
      target.SignalEvent();
    }
    target.SignalEvent();
  }
  ASSERT_TRUE(WaitUntil([&] { return wakes.load() >= 1; }));

  // A thread that holds a signal and then sleeps itself hands it on first:
  // the target wakes although the holder's scope is still open.
  const int before = wakes.load();
  TSimpleThread holder(
      false,
      [&](TSimpleThread& iThread) {
        const TDeferredSignals scope;
        target.SignalEvent();
        iThread.WaitForEvent(kForever);
      },
      "Holder");
  ASSERT_TRUE(WaitUntil([&] { return wakes.load() > before; }));
  holder.Stop();

  // A held signal whose thread is gone before it is given does no harm.
  {
    const TDeferredSignals scope;
    auto gone = std::make_unique<TSimpleThread>(false, [](TSimpleThread& iThread) { iThread.WaitForEvent(kForever); },
                                                "Gone");
    gone->SignalEvent();
    gone.reset();
  }
}

TEST(SimpleThread, WaitForEventReturnsAtOnceWhenTerminatedAndDestroyEndsAWaitingLoop)
{
  std::atomic<int> waits{0};
  {
    TSimpleThread thread(
        false,
        [&](TSimpleThread& iThread) {
          iThread.Terminate();
          // Both would block for ever if termination did not end the wait.
          iThread.WaitForEvent(kForever);
          iThread.WaitForEvent(kForever);
          waits = 2;
        },
        "SelfTerminating");
    ASSERT_TRUE(WaitUntil([&] { return waits.load() == 2; }));
  }
  std::atomic<bool> inLoop{false};
  TSimpleThread looping(
      false,
      [&](TSimpleThread& iThread) {
        inLoop = true;
        while (!iThread.Terminated())
          iThread.WaitForEvent(kForever);
      },
      "Looping");
  ASSERT_TRUE(WaitUntil([&] { return inLoop.load(); }));
  looping.Stop();  // returns only if Stop wakes the wait
  EXPECT_TRUE(looping.Terminated());
}

TEST(SimpleThread, ExceptionEscapingTheProcedureEndsOnlyThatThread)
{
  testing::internal::CaptureStderr();
  std::thread::id id;
  {
    TSimpleThread thread(
        false,
        [&](TSimpleThread&) {
          id = std::this_thread::get_id();
          throw std::runtime_error("boom");
        },
        "Throwing");
    thread.Stop();
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("Throwing"), std::string::npos) << err;
  EXPECT_NE(err.find("boom"), std::string::npos) << err;
  EXPECT_EQ(GetThreadName(id), "");
}

TEST(PeriodicTask, FirstCallAtOnceThenRepeatsAndAFailingTickDoesNotStopIt)
{
  testing::internal::CaptureStderr();
  std::atomic<int> calls{0};
  {
    TPeriodicTask timer(
        1,
        [&] {
          if (++calls == 1)
            throw std::runtime_error("tick failed");
        },
        "TestTimer");
    ASSERT_TRUE(WaitUntil([&] { return calls.load() >= 3; }));
  }
  const int afterDestroy = calls;
  testing::internal::GetCapturedStderr();
  EXPECT_GE(afterDestroy, 3);

  // A long interval: the first call still comes at once, and destroying the
  // timer does not wait out the interval.
  std::atomic<int> slowCalls{0};
  {
    TPeriodicTask slow(kForever, [&] { ++slowCalls; }, "SlowTimer");
    ASSERT_TRUE(WaitUntil([&] { return slowCalls.load() == 1; }));
  }
  EXPECT_EQ(slowCalls, 1);
}

TEST(PeriodicTask, DestroyWaitsForTheCallbackInProgress)
{
  std::mutex lock;
  std::vector<std::string> events;
  auto record = [&](const char* iEvent) {
    std::lock_guard guard(lock);
    events.push_back(iEvent);
  };
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  auto timer = std::make_unique<TPeriodicTask>(
      kForever,
      [&] {
        entered = true;
        while (!release)
          std::this_thread::yield();
        record("callback returned");
      },
      "BlockedTimer");
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  const auto runner = timer->Runner();
  std::thread destroyer([&] {
    timer.reset();
    record("destroyed");
  });
  ASSERT_TRUE(WaitUntil([&] { return runner->Stopped(); }));
  release = true;
  destroyer.join();
  EXPECT_EQ(events, (std::vector<std::string>{"callback returned", "destroyed"}));
}

// A connection that stops from its own tick destroys the task from inside
// its callback: that call finishes, and no further call comes.
TEST(PeriodicTask, DestroyedFromItsOwnCallback)
{
  std::atomic<int> calls{0};
  std::unique_ptr<TPeriodicTask> task;
  std::atomic<bool> gone{false};
  std::mutex lock;
  {
    std::lock_guard guard(lock);
    task = std::make_unique<TPeriodicTask>(
        1,
        [&] {
          std::lock_guard inside(lock);
          if (++calls == 2) {
            task.reset();
            gone = true;
          }
        },
        "SelfStoppingTimer");
  }
  ASSERT_TRUE(WaitUntil([&] { return gone.load(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(calls, 2);
}

// Trigger cuts the pause short.
TEST(PeriodicTask, TriggerCallsAgainWithoutWaitingOutThePause)
{
  std::atomic<int> calls{0};
  TPeriodicTask task(kForever, [&] { ++calls; }, "TriggeredTimer");
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 1; }));
  task.Trigger();
  ASSERT_TRUE(WaitUntil([&] { return calls.load() == 2; }));
}

// A call may suspend the task while its work goes on elsewhere: no call comes
// meanwhile (a Trigger neither), the pause starts once the resumed step has
// run, and a Trigger that came meanwhile calls again right after the step.
TEST(PeriodicTask, SuspendedCallHoldsTheNextUntilItsStepHasRun)
{
  std::mutex lock;
  std::vector<TLaneContinuation> suspended;
  std::atomic<int> calls{0};
  std::atomic<int> steps{0};
  TPeriodicTask task(
      kForever,
      TPeriodicTask::TSuspendingCallback([&](const TPeriodicTask::TSuspend& iSuspend) {
        ++calls;
        std::lock_guard guard(lock);
        suspended.push_back(iSuspend());
      }),
      "SuspendingTimer", TWorkerPool::Shared());
  const auto continuation = [&](size_t iIndex) {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard guard(lock);
      return suspended.size() > iIndex;
    }));
    std::lock_guard guard(lock);
    return suspended.size() > iIndex ? suspended[iIndex] : TLaneContinuation();
  };
  const TLaneContinuation first = continuation(0);
  task.Trigger();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 1);
  first.Resume([&](bool&) { ++steps; });
  continuation(1);  // the Trigger's call, right after the step
  EXPECT_EQ(steps.load(), 1);
  EXPECT_EQ(calls.load(), 2);
  continuation(1).Resume([&](bool&) { ++steps; });
  ASSERT_TRUE(WaitUntil([&] { return steps.load() == 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 2);  // then the (endless) pause
}

}  // namespace

#include "Classes/Lanes/PoolLane.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kForever = UINT32_MAX;

// Records what the handler saw, safely across threads.
class TSeen {
public:
  void Add(int iItem)
  {
    std::lock_guard lock(fLock);
    fItems.push_back(iItem);
  }
  std::vector<int> Items() const
  {
    std::lock_guard lock(fLock);
    return fItems;
  }
  size_t Count() const { return Items().size(); }

private:
  mutable std::mutex fLock;
  std::vector<int> fItems;
};

using TIntQueue = TPoolLane<int>;

TEST(PoolLane, HandlesItemsInOrderAndItemsEnqueuedByTheHandlerAfterThem)
{
  TSeen seen;
  TIntQueue queue(true, "TestQueue", {kForever, kForever});
  queue.SetOnProcessItem([&](TIntQueue& iSender, const int& iItem, bool&) {
    seen.Add(iItem);
    if (iItem < 3)
      iSender.Enqueue(iItem + 100);
  });
  for (int i = 0; i < 3; ++i)
    queue.Enqueue(i);
  queue.Start();  // a suspended queue keeps what was queued before it ran
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 6; }));
  EXPECT_EQ(seen.Items(), (std::vector<int>{0, 1, 2, 100, 101, 102}));
}

TEST(PoolLane, UnprocessedItemIsRetriedAndBlocksTheItemsBehindIt)
{
  TSeen seen;
  int refusals = 0;  // worker thread only
  TIntQueue queue(false, "RetryQueue", {kForever, 1});
  queue.SetOnProcessItem([&](TIntQueue&, const int& iItem, bool& ioProcessed) {
    seen.Add(iItem);
    if (iItem == 1 && refusals < 3) {
      ++refusals;
      ioProcessed = false;
    }
  });
  queue.Enqueue(1);
  queue.Enqueue(2);
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 5; }));
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 1, 1, 1, 2}));
}

TEST(PoolLane, EnqueueWakesAWorkerWaitingToRetry)
{
  TSeen seen;
  std::atomic<bool> refused{false};
  TIntQueue queue(false, "WakeRetryQueue", {kForever, kForever});
  queue.SetOnProcessItem([&](TIntQueue&, const int& iItem, bool& ioProcessed) {
    seen.Add(iItem);
    if (iItem == 1 && !refused) {
      refused = true;
      ioProcessed = false;
    }
  });
  queue.Enqueue(1);
  ASSERT_TRUE(WaitUntil([&] { return refused.load(); }));
  queue.Enqueue(2);  // without the wake-up the retry would wait for ever
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 3; }));
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 1, 2}));
}

// An item for an idle lane wakes a parked pool thread at once. Were that
// wake-up lost, the pool's watcher would hand the item on, but only after a
// whole period with nothing taken (50 ms): so each item is timed from its
// enqueue to its handler against a bound well below that period. A busy
// machine may hold up a few woken threads; a lost wake-up holds up every item.
TEST(PoolLane, IdleWorkerNeverMissesAnEnqueue)
{
  using TClock = std::chrono::steady_clock;
  constexpr int kItems = 500;
  constexpr int kLateAllowed = kItems / 20;
  constexpr TClock::duration kBound = std::chrono::milliseconds(20);
  std::atomic<TClock::rep> enqueuedAt{0};
  std::atomic<int> handled{0};
  std::atomic<int> late{0};
  TIntQueue queue(false, "IdleQueue", {kForever, kForever});
  queue.SetOnProcessItem([&](TIntQueue&, const int&, bool&) {
    if (TClock::now().time_since_epoch().count() - enqueuedAt.load() > kBound.count())
      ++late;
    ++handled;
  });
  for (int i = 1; i <= kItems; ++i) {
    // The last item's thread has parked meanwhile (the wait polls every ms).
    enqueuedAt = TClock::now().time_since_epoch().count();
    queue.Enqueue(i);
    ASSERT_TRUE(WaitUntil([&] { return handled.load() == i; })) << i;
    ASSERT_LE(late.load(), kLateAllowed) << "items handled more than 20 ms after their enqueue, up to item " << i;
  }
}

TEST(PoolLane, WithoutHandlerItemsWaitUntilOneIsSet)
{
  TSeen seen;
  // Queued before the start, so that the first run takes both (an item that
  // came after the run took the first would wait behind it in the queue).
  TIntQueue queue(true, "NoHandlerQueue", {kForever, 1});
  queue.Enqueue(7);
  queue.Enqueue(8);
  queue.Start();
  ASSERT_TRUE(WaitUntil([&] { return queue.Count() == 0; }));  // the worker holds them
  queue.SetOnProcessItem([&](TIntQueue&, const int& iItem, bool&) { seen.Add(iItem); });
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
  EXPECT_EQ(seen.Items(), (std::vector<int>{7, 8}));
}

TEST(PoolLane, HandlerExceptionCountsTheItemAsDoneAndTheQueueGoesOn)
{
  testing::internal::CaptureStderr();
  TSeen seen;
  TIntQueue queue(false, "ThrowingQueue", {kForever, kForever});
  queue.SetOnProcessItem([&](TIntQueue&, const int& iItem, bool&) {
    seen.Add(iItem);
    if (iItem == 1)
      throw std::runtime_error("bad item");
  });
  queue.Enqueue(1);
  queue.Enqueue(2);
  ASSERT_TRUE(WaitUntil([&] { return seen.Count() == 2; }));
  EXPECT_EQ(seen.Items(), (std::vector<int>{1, 2}));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("ThrowingQueue"), std::string::npos) << err;
}

TEST(PoolLane, DestroyWaitsForTheBlockedHandlerThenDropsTheRest)
{
  TSeen seen;
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  struct TItem {
    int Value;
  };
  auto queue = std::make_unique<TPoolLane<std::shared_ptr<TItem>>>(false, "BlockedQueue",
                                                                      TPoolLaneTimings{kForever, kForever});
  queue->SetOnProcessItem([&](auto&, const std::shared_ptr<TItem>& iItem, bool&) {
    seen.Add(iItem->Value);
    entered = true;
    while (!release)
      std::this_thread::yield();
  });
  std::weak_ptr<TItem> last;
  for (int i = 1; i <= 3; ++i) {
    auto item = std::make_shared<TItem>(TItem{i});
    last = item;
    queue->Enqueue(std::move(item));
  }
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  const auto runner = queue->Runner();
  std::atomic<bool> destroyed{false};
  std::thread destroyer([&] {
    queue.reset();
    destroyed = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return runner->Stopped(); }));
  EXPECT_FALSE(destroyed);
  release = true;
  destroyer.join();
  EXPECT_EQ(seen.Items(), (std::vector<int>{1}));
  EXPECT_TRUE(last.expired()) << "queued items are freed with the queue";
}

}  // namespace

namespace {

// Bytes of the items queued and in the worker's hands are bounded: with a
// stuck handler the queue refuses what would pass the bound, and takes items
// again once the worker has got rid of the held ones.
TEST(PoolLane, ByteCapacityRefusesItemsBeyondItWhileTheHandlerIsStuck)
{
  std::atomic<bool> entered{false};
  std::atomic<bool> release{false};
  std::atomic<int> handled{0};
  TPoolLane<std::string> queue(false, "ByteBoundQueue", TPoolLaneTimings{kForever, kForever});
  queue.SetByteCapacity(1000, [](const std::string& iItem) { return iItem.size(); });
  queue.SetOnProcessItem([&](auto&, const std::string&, bool&) {
    entered = true;
    while (!release)
      std::this_thread::yield();
    ++handled;
  });
  ASSERT_TRUE(queue.Enqueue(std::string(100, 'a')));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  int taken = 1;
  while (taken < 100 && queue.Enqueue(std::string(100, 'b'))) ++taken;
  EXPECT_EQ(taken, 10);  // the held item counts too
  EXPECT_EQ(queue.Bytes(), 1000u);
  EXPECT_FALSE(queue.Enqueue(std::string(1, 'c')));
  EXPECT_FALSE(queue.Enqueue(std::string(2000, 'd')));  // larger than the whole bound

  release = true;
  ASSERT_TRUE(WaitUntil([&] { return handled.load() == 10; }));
  ASSERT_TRUE(WaitUntil([&] { return queue.Bytes() == 0; }));
  EXPECT_TRUE(queue.Enqueue(std::string(1000, 'e')));
}

}  // namespace

namespace {

// A lane whose handler suspends the items it is told to, handing their
// continuations out; what the steps and the handler saw, in order.
struct TSuspendingLane {
  TSuspendingLane()
  {
    Lane.SetOnProcessItem([this](TIntQueue& iLane, const int& iItem, bool&) {
      Seen.Add(iItem);
      if (iItem < 0) return;  // done at once
      std::lock_guard lock(Lock);
      Suspended.push_back(iLane.Suspend());
    });
  }
  // The continuation of the iIndex-th suspended item, once it is there.
  TLaneContinuation Continuation(size_t iIndex)
  {
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard lock(Lock);
      return Suspended.size() > iIndex;
    }));
    std::lock_guard lock(Lock);
    return Suspended.size() > iIndex ? Suspended[iIndex] : TLaneContinuation();
  }
  void Forget()
  {
    std::lock_guard lock(Lock);
    Suspended.clear();
  }

  TSeen Seen;
  std::mutex Lock;
  std::vector<TLaneContinuation> Suspended;
  TIntQueue Lane{false, "SuspendingLane", {kForever, 10}};
};

}  // namespace

// A suspended item holds no thread and keeps the items behind it until its
// work resumes it; its step runs in its place, may ask for a retry (the
// handler runs again) or suspend it again; a continuation dropped without a
// resume lets the lane go on.
TEST(PoolLane, SuspendedItemKeepsItsPlaceUntilResumed)
{
  TSuspendingLane lane;
  lane.Lane.Enqueue(1);
  lane.Lane.Enqueue(-2);
  const TLaneContinuation first = lane.Continuation(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(lane.Seen.Items(), (std::vector<int>{1}));  // -2 waits behind the suspended 1

  // Resumed from another thread with a step that asks for a retry: the
  // handler takes the item up again and suspends it anew.
  std::thread([&] { first.Resume([&](bool& ioProcessed) { lane.Seen.Add(10); ioProcessed = false; }); }).join();
  const TLaneContinuation second = lane.Continuation(1);
  EXPECT_EQ(lane.Seen.Items(), (std::vector<int>{1, 10, 1}));
  first.Resume([&](bool&) { lane.Seen.Add(99); });  // a second resume counts for nothing

  second.Resume([&](bool&) { lane.Seen.Add(20); });
  lane.Lane.WaitIdle();
  EXPECT_EQ(lane.Seen.Items(), (std::vector<int>{1, 10, 1, 20, -2}));

  // Work that is dropped (every copy of its continuation gone) ends its item.
  lane.Lane.Enqueue(3);
  lane.Lane.Enqueue(-4);
  lane.Continuation(2);
  lane.Forget();
  lane.Lane.WaitIdle();
  EXPECT_EQ(lane.Seen.Items(), (std::vector<int>{1, 10, 1, 20, -2, 3, -4}));
}

// A stop while an item is suspended returns at once; a resume afterwards
// runs nothing.
TEST(PoolLane, StopDoesNotWaitForSuspendedWorkAndALateResumeRunsNothing)
{
  TLaneContinuation late;
  {
    TSuspendingLane lane;
    lane.Lane.Enqueue(1);
    late = lane.Continuation(0);
    lane.Forget();
    lane.Lane.Stop();
  }
  bool ran = false;
  late.Resume([&](bool&) { ran = true; });
  EXPECT_FALSE(ran);
}

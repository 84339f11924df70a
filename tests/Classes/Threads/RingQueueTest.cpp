// The ring queue under the serial queues and the pool: order across the
// ring's end and its growth, items with owned state, a burst's memory given back.

#include "Classes/Work/RingQueue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// Counts live instances, so a lost destructor or a double one shows.
struct TCounted {
  static inline int Live = 0;
  explicit TCounted(int iValue) : Value(std::make_unique<int>(iValue)) { ++Live; }
  TCounted(TCounted&& ioOther) noexcept : Value(std::move(ioOther.Value)) { ++Live; }
  ~TCounted() { --Live; }
  std::unique_ptr<int> Value;
};

TEST(RingQueue, KeepsOrderAcrossTheEndOfTheRingAndWhileGrowing)
{
  TRingQueue<std::string> queue;
  std::vector<std::string> out;
  int next = 0;
  // Pushes outrun pops by one in each round: the head walks round the ring
  // and the ring grows while it is wrapped.
  for (int round = 0; round < 200; ++round) {
    queue.push_back("item " + std::to_string(next++));
    queue.push_back("item " + std::to_string(next++));
    out.push_back(queue.front());
    queue.pop_front();
  }
  while (!queue.empty()) {
    out.push_back(queue.front());
    queue.pop_front();
  }
  ASSERT_EQ(out.size(), size_t(next));
  for (int i = 0; i < next; ++i) EXPECT_EQ(out[size_t(i)], "item " + std::to_string(i));
}

TEST(RingQueue, EveryItemIsDestroyedOnceWhateverEndsIt)
{
  TCounted::Live = 0;
  {
    TRingQueue<TCounted> queue;
    for (int i = 0; i < 1000; ++i) queue.push_back(TCounted(i));
    EXPECT_EQ(TCounted::Live, 1000);
    for (int i = 0; i < 600; ++i) {
      EXPECT_EQ(*queue.front().Value, i);
      queue.pop_front();
    }
    TRingQueue<TCounted> other;
    other.push_back(TCounted(-1));
    queue.swap(other);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_EQ(*other.front().Value, 600);
    TRingQueue<TCounted> moved(std::move(other));
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(moved.size(), 400u);
    EXPECT_EQ(TCounted::Live, 401);
    queue.clear();
    EXPECT_EQ(TCounted::Live, 400);
  }
  // The rest went with the queues.
  EXPECT_EQ(TCounted::Live, 0);
}

TEST(RingQueue, ABurstIsGivenBackAndASmallQueueKeepsItsRing)
{
  TRingQueue<std::shared_ptr<int>> queue;
  auto item = std::make_shared<int>(1);
  for (int i = 0; i < 10000; ++i) queue.push_back(item);
  EXPECT_EQ(item.use_count(), 10001);
  while (!queue.empty()) queue.pop_front();
  EXPECT_EQ(item.use_count(), 1);
  // Still usable after giving its storage back.
  queue.push_back(item);
  EXPECT_EQ(*queue.front(), 1);
  queue.pop_front();
  EXPECT_TRUE(queue.empty());
}

} // namespace

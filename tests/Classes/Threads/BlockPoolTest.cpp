// The block pool: blocks freed on another thread come back to the thread that
// makes blocks, and a thread that ends gives its blocks back. (Builds with
// AddressSanitizer use the heap, so there the blocks only have to work.)

#include "Classes/BlockPool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

#ifdef ORDALINK_BLOCK_POOL_OFF
constexpr bool cPooled = false;
#else
constexpr bool cPooled = true;
#endif

// Each test has a size of its own, so no other test's blocks are in its pool.
template <size_t Size>
std::vector<void*> Take(size_t iCount)
{
  std::vector<void*> blocks;
  for (size_t i = 0; i < iCount; ++i) {
    blocks.push_back(TBlockPool<Size, 8>::Allocate());
    std::memset(blocks.back(), 0x5a, Size);  // the whole block is usable
  }
  return blocks;
}

}  // namespace

TEST(BlockPool, BlocksFreedOnAnotherThreadComeBackToTheMaker)
{
  using TPool = TBlockPool<200, 8>;
  const size_t count = 4 * TPool::cBatchSize;
  const std::vector<void*> first = Take<200>(count);
  std::thread freer([&] {
    for (void* block : first) TPool::Deallocate(block);
  });
  freer.join();
  const std::vector<void*> second = Take<200>(count);
  if (cPooled) {
    const std::set<void*> made(first.begin(), first.end());
    for (void* block : second) EXPECT_TRUE(made.contains(block)) << "a new block instead of a freed one";
  }
  for (void* block : second) TPool::Deallocate(block);
}

TEST(BlockPool, AThreadThatEndsGivesItsBlocksBack)
{
  using TPool = TBlockPool<208, 8>;
  std::vector<void*> freedThere;
  std::thread worker([&] {
    freedThere = Take<208>(10);
    for (void* block : freedThere) TPool::Deallocate(block);
  });
  worker.join();
  const std::vector<void*> here = Take<208>(10);
  if (cPooled) {
    EXPECT_EQ(std::set<void*>(here.begin(), here.end()), std::set<void*>(freedThere.begin(), freedThere.end()));
  }
  for (void* block : here) TPool::Deallocate(block);
}

TEST(BlockPool, SharedObjectsLiveInPooledBlocks)
{
  struct TRecord {
    std::string Name;
    int Value;
  };
  std::vector<std::shared_ptr<const TRecord>> records;
  for (int i = 0; i < 1000; ++i)
    records.push_back(std::allocate_shared<TRecord>(TPoolAllocator<TRecord>(), "parameter " + std::to_string(i), i));
  std::thread freer([moved = std::move(records)]() mutable { moved.clear(); });
  freer.join();
  const auto again = std::allocate_shared<TRecord>(TPoolAllocator<TRecord>(), "again", 7);
  EXPECT_EQ(again->Name, "again");
  EXPECT_EQ(again->Value, 7);
}

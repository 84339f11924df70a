/*
 * Tests TSingleInstance. The first Acquire of an identifier wins, and its callback runs once for
 * each later Acquire of that identifier, each of which is refused. The name is free again once the
 * holder is destroyed. UniqueIdentifier adds the pid and the test name so that runs and tests do
 * not collide. WaitFor polls because the callback is checked asynchronously.
 */
#include "Classes/Program/SingleInstance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {

std::string UniqueIdentifier()
{
  return "test.ordalink.single." + std::to_string(::getpid()) + "." +
         ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Polls every 2 ms for up to 5 s; returns false on timeout.
bool WaitFor(const std::function<bool()>& iCondition)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!iCondition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(SingleInstance, SecondStartRaisesTheFirstAndIsRefused)
{
  const std::string id = UniqueIdentifier();
  std::atomic<int> raised{0};
  TSingleInstance first(id);
  ASSERT_TRUE(first.Acquire([&] { ++raised; }));

  TSingleInstance second(id);
  EXPECT_FALSE(second.Acquire([] {}));
  EXPECT_TRUE(WaitFor([&] { return raised.load() == 1; }));

  TSingleInstance third(id);
  EXPECT_FALSE(third.Acquire([] {}));
  EXPECT_TRUE(WaitFor([&] { return raised.load() == 2; }));
}

TEST(SingleInstance, NameIsFreeAgainAfterRelease)
{
  const std::string id = UniqueIdentifier();
  {
    TSingleInstance first(id);
    ASSERT_TRUE(first.Acquire([] {}));
  }
  TSingleInstance again(id);
  EXPECT_TRUE(again.Acquire([] {}));
}

TEST(SingleInstance, ThrowingRaiseHandlerKeepsListening)
{
  const std::string id = UniqueIdentifier();
  std::atomic<int> calls{0};
  TSingleInstance first(id);
  ASSERT_TRUE(first.Acquire([&] {
    ++calls;
    throw std::runtime_error("window gone");
  }));
  // Two refused temporaries in a row; the second callback, after a first that threw, shows that
  // the holder keeps listening.
  TSingleInstance(id).Acquire([] {});
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  TSingleInstance(id).Acquire([] {});
  EXPECT_TRUE(WaitFor([&] { return calls.load() == 2; }));
}

} // namespace

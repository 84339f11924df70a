/*
 * Provides a steady millisecond clock and a base that owns a tree and a clock that callers can
 * replace. LockTree takes the lock and then hands out the tree.
 */
#include "lib/emberplus/EmberPlusBase.h"

#include <chrono>

int64_t MillisecondClock()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
    .count();
}

TEmberPlusBase::TEmberPlusBase(TMillisecondClock iClock)
  : fTree(std::make_unique<TGlowTree>()), fClock(iClock ? std::move(iClock) : TMillisecondClock(MillisecondClock))
{
}

TEmberPlusBase::~TEmberPlusBase() = default;

TGlowTree& TEmberPlusBase::LockTree()
{
  Lock();
  return *fTree;
}

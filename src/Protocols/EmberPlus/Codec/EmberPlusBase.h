// Common base of the Ember+ consumer and provider engines: the tree, the
// re-entrant monitor that guards it, and the millisecond clock.
#pragma once

#include "Protocols/EmberPlus/Codec/GlowTree.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <span>

namespace emberplus {
class GlowReader;
}

// Process-wide monotonic millisecond count.
int64_t MillisecondClock();

using TMillisecondClock = std::function<int64_t()>;

class TEmberPlusBase {
public:
  // The clock is injectable so keep-alive and time-out rules can be tested
  // without waiting.
  explicit TEmberPlusBase(TMillisecondClock iClock = MillisecondClock);
  virtual ~TEmberPlusBase();
  TEmberPlusBase(const TEmberPlusBase&) = delete;
  TEmberPlusBase& operator=(const TEmberPlusBase&) = delete;

  void Lock() { fLock.lock(); }
  void Unlock() { fLock.unlock(); }
  // Locks and returns the tree; pair with UnlockTree.
  TGlowTree& LockTree();
  void UnlockTree() { Unlock(); }
  // Scoped form of Lock/Unlock.
  [[nodiscard]] std::unique_lock<std::recursive_mutex> LockScope() { return std::unique_lock(fLock); }

protected:
  int64_t Now() const { return fClock(); }

  // Feeds the bytes to the reader and, when a callback throws, goes on
  // decoding the rest of them, so a failing handler never leaves input behind
  // or the stream out of step. Returns the first exception (null when none).
  static std::exception_ptr ReadAllBytes(emberplus::GlowReader& iReader, std::span<const uint8_t> iBytes);

  std::recursive_mutex fLock;
  std::unique_ptr<TGlowTree> fTree;
  TMillisecondClock fClock;
};

#pragma once
// A lock for sections that last a microsecond or two but are taken by many
// threads at once (the bus's routing): a thread that finds it taken tries
// again for a short while before it sleeps in the kernel, so a hand-over
// costs no futex wait and wake on either side. For longer sections, or with a
// condition variable, use std::mutex.

#include <mutex>

// A pause in a busy wait: lets the core's other hardware thread run.
inline void CpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class TBriefLock {
public:
  void lock()
  {
    for (int attempt = 0; attempt < kSpins; ++attempt) {
      if (fMutex.try_lock())
        return;
      CpuRelax();
    }
    fMutex.lock();
  }
  bool try_lock() { return fMutex.try_lock(); }
  void unlock() { fMutex.unlock(); }

private:
  // About as long as the section itself on current machines.
  static constexpr int kSpins = 100;
  std::mutex fMutex;
};

#pragma once
// A thread that calls a callback, pauses iInterval ms, and calls it again until
// it is destroyed. The interval is a pause between calls, not a period: a
// callback that takes 300 ms on a 1000 ms timer is called every 1300 ms.

#include "Classes/SimpleThread.h"

#include <cstdint>
#include <functional>
#include <string>

class TSimpleTimer {
public:
  using TTimerCallback = std::function<void()>;

  // Starts at once; the first call happens as soon as the thread runs.
  TSimpleTimer(uint32_t iInterval, TTimerCallback iCallback, std::string iName);
  // Ends the thread after the callback in progress, if any, returns.
  ~TSimpleTimer() = default;

  TSimpleTimer(const TSimpleTimer&) = delete;
  TSimpleTimer& operator=(const TSimpleTimer&) = delete;

  TSimpleThread& Thread() { return fThread; }

private:
  static void Run(TSimpleThread& iThread, uint32_t iInterval, const TTimerCallback& iCallback);

  TSimpleThread fThread;
};

#pragma once
// A callback called again and again on the shared worker pool, with a pause of
// iInterval ms after each call (a pause, not a period: a callback that takes
// 300 ms on a 1000 ms task is called every 1300 ms), until its handle is
// destroyed. No thread of its own: the pause is a timer of the I/O reactor.
// For polls, keep-alives and ticks.
//
// A call whose work goes on elsewhere (a poll waiting on the reactor) may
// suspend the task (LaneContinuation.h): no thread waits, and the pause
// starts only once the work resumed the task and its step has run.

#include "Classes/Lanes/LaneContinuation.h"
#include "Classes/Lanes/LaneRunner.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class TWorkerPool;

class TPeriodicTask {
public:
  using TCallback = std::function<void()>;
  // Inside the call, iSuspend() suspends the task (at most once per call).
  using TSuspend = std::function<TLaneContinuation()>;
  using TSuspendingCallback = std::function<void(const TSuspend& iSuspend)>;

  // Starts at once: the first call comes as soon as a pool thread is free.
  TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName);
  // The same on iPool (a callback that waits on a server runs on a pool of
  // its own, so that it holds no shared worker).
  TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName, TWorkerPool& iPool);
  // A task whose calls may suspend it.
  TPeriodicTask(uint32_t iInterval, TSuspendingCallback iCallback, std::string iName, TWorkerPool& iPool);
  // Ends the calls; waits for a call in progress unless destroyed from the
  // callback itself (then no further call comes).
  ~TPeriodicTask();
  TPeriodicTask(const TPeriodicTask&) = delete;
  TPeriodicTask& operator=(const TPeriodicTask&) = delete;

  // The next call now instead of after the rest of the pause; while a call
  // is under way (or suspended), the next one right after it.
  void Trigger();
  const std::string& Name() const { return fName; }
  // What runs the task (for watching it being destroyed from another thread).
  std::shared_ptr<const TLaneRunner> Runner() const { return fRunner; }

private:
  struct TState;
  const std::string fName;
  const std::shared_ptr<TState> fState;
  const std::shared_ptr<TLaneRunner> fRunner;
};

// The usual way to start one: SchedulePeriodic(1000, [this] { Poll(); }, "PollTimer " + fConnectionID).
std::unique_ptr<TPeriodicTask> SchedulePeriodic(uint32_t iInterval, TPeriodicTask::TCallback iCallback,
                                                std::string iName);
std::unique_ptr<TPeriodicTask> SchedulePeriodic(uint32_t iInterval, TPeriodicTask::TCallback iCallback,
                                                std::string iName, TWorkerPool& iPool);

#pragma once
// Work of a lane (PoolLane.h) or a periodic task (PeriodicTask.h) that goes on
// elsewhere, such as a request waiting on the reactor: the run suspends it and
// returns, so that no pool thread waits; the lane takes nothing further
// meanwhile (its order holds). When the work has ended, whoever ends it (a
// completion on the reactor) resumes it with the step that finishes it; the
// step then runs on the pool in the work's place, like the handler did.
//
//   TLaneContinuation done = lane.Suspend();               // inside the handler
//   StartRequest([done](Reply r) { done.Resume([r](bool& ioProcessed) { Use(r); }); });
//
// Every copy of a continuation gone without a Resume counts as a Resume with
// nothing left to do, so work that is dropped never holds its lane for good.
// A lane stopped meanwhile runs no step.

#include "Classes/Lanes/LaneRunner.h"

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

// What finishes suspended work; sets ioProcessed like a lane's handler does
// (false: the item is tried again after the lane's retry wait).
using TLaneStep = std::function<void(bool& ioProcessed)>;

// The shared state of one suspension, between the lane and the work.
class TLaneSuspension {
public:
  explicit TLaneSuspension(std::weak_ptr<TLaneRunner> iRunner) : fRunner(std::move(iRunner)) {}

  // Any thread; the first call counts. The lane runs again soon.
  void Resume(TLaneStep iStep)
  {
    {
      std::lock_guard lock(fLock);
      if (fResumed)
        return;
      fResumed = true;
      fStep = std::move(iStep);
    }
    if (const std::shared_ptr<TLaneRunner> runner = fRunner.lock())
      runner->Schedule();
  }
  bool Resumed() const
  {
    std::lock_guard lock(fLock);
    return fResumed;
  }
  // The lane's side, once resumed: the step (empty: nothing left to do).
  TLaneStep TakeStep()
  {
    std::lock_guard lock(fLock);
    return std::move(fStep);
  }

private:
  mutable std::mutex fLock;
  bool fResumed = false;
  TLaneStep fStep;
  const std::weak_ptr<TLaneRunner> fRunner;
};

// The work's handle on its suspension: copyable, any thread.
class TLaneContinuation {
public:
  TLaneContinuation() = default;
  explicit TLaneContinuation(std::shared_ptr<TLaneSuspension> iSuspension)
      : fHold(std::make_shared<THold>(std::move(iSuspension)))
  {
  }
  // The first call of any copy counts.
  void Resume(TLaneStep iStep) const
  {
    if (fHold)
      fHold->Suspension->Resume(std::move(iStep));
  }

private:
  struct THold {
    explicit THold(std::shared_ptr<TLaneSuspension> iSuspension) : Suspension(std::move(iSuspension)) {}
    ~THold() { Suspension->Resume({}); }
    THold(const THold&) = delete;
    THold& operator=(const THold&) = delete;
    const std::shared_ptr<TLaneSuspension> Suspension;
  };
  std::shared_ptr<THold> fHold;
};

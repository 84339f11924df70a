#include "Classes/Work/PeriodicTask.h"

#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

TPeriodicTask::TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName)
    : TPeriodicTask(iInterval, std::move(iCallback), std::move(iName), TWorkerPool::Shared())
{
}

// What the runs and Trigger share.
struct TPeriodicTask::TState {
  std::mutex Lock;
  std::weak_ptr<TLaneRunner> Runner;            // set once, before the first run
  std::shared_ptr<TLaneSuspension> Suspension;  // of the call under way, while suspended
  bool Triggered = false;                       // a Trigger came during a call

  // One run: a call, or the step of a resumed one; then what comes next.
  TLaneRunner::TNext Run(uint32_t iInterval, const TSuspendingCallback& iCallback, const std::string& iName)
  {
    std::shared_ptr<TLaneSuspension> resumed;
    {
      std::lock_guard lock(Lock);
      if (Suspension && !Suspension->Resumed())
        return TLaneRunner::TNext::Idle();  // a Trigger meanwhile: the call is still under way
      resumed = std::move(Suspension);
      if (!resumed)
        Triggered = false;  // this call serves the Triggers so far
    }
    // One failing call must not end the task for good.
    try {
      if (resumed) {
        if (const TLaneStep step = resumed->TakeStep()) {
          bool processed = true;
          step(processed);
        }
      } else if (iCallback) {
        iCallback([this] {
          auto suspension = std::make_shared<TLaneSuspension>(Runner);
          std::lock_guard lock(Lock);
          Suspension = suspension;
          return TLaneContinuation(std::move(suspension));
        });
      }
    } catch (...) {
      ReportThreadException(iName, std::current_exception());
    }
    std::lock_guard lock(Lock);
    if (Suspension)
      return TLaneRunner::TNext::Idle();  // the resume runs the task again
    if (std::exchange(Triggered, false))
      return TLaneRunner::TNext::Again();
    return TLaneRunner::TNext::After(std::chrono::milliseconds(iInterval));
  }
};

TPeriodicTask::TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName, TWorkerPool& iPool)
    : TPeriodicTask(iInterval,
                    TSuspendingCallback([callback = std::move(iCallback)](const TSuspend&) {
                      if (callback)
                        callback();
                    }),
                    std::move(iName), iPool)
{
}

TPeriodicTask::TPeriodicTask(uint32_t iInterval, TSuspendingCallback iCallback, std::string iName, TWorkerPool& iPool)
    : fName(std::move(iName)),
      fState(std::make_shared<TState>()),
      // The run owns what it uses: a callback may destroy its own task.
      fRunner(TLaneRunner::Create([interval = iInterval, callback = std::move(iCallback), name = fName,
                                   state = fState] { return state->Run(interval, callback, name); },
                                  iPool))
{
  fState->Runner = fRunner;
  NameTask(this, fName);
  fRunner->Schedule();
}

TPeriodicTask::~TPeriodicTask()
{
  fRunner->Stop();
  NameTask(this, {});
}

void TPeriodicTask::Trigger()
{
  {
    std::lock_guard lock(fState->Lock);
    fState->Triggered = true;
  }
  fRunner->Schedule();
}

std::unique_ptr<TPeriodicTask> SchedulePeriodic(uint32_t iInterval, TPeriodicTask::TCallback iCallback,
                                                std::string iName)
{
  return std::make_unique<TPeriodicTask>(iInterval, std::move(iCallback), std::move(iName));
}

std::unique_ptr<TPeriodicTask> SchedulePeriodic(uint32_t iInterval, TPeriodicTask::TCallback iCallback,
                                                std::string iName, TWorkerPool& iPool)
{
  return std::make_unique<TPeriodicTask>(iInterval, std::move(iCallback), std::move(iName), iPool);
}

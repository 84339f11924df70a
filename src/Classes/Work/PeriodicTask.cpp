#include "Classes/Work/PeriodicTask.h"

#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <chrono>
#include <exception>
#include <utility>

TPeriodicTask::TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName)
    : TPeriodicTask(iInterval, std::move(iCallback), std::move(iName), TWorkerPool::Shared())
{
}

TPeriodicTask::TPeriodicTask(uint32_t iInterval, TCallback iCallback, std::string iName, TWorkerPool& iPool)
    : fName(std::move(iName)),
      // The run owns what it uses: a callback may destroy its own task.
      fRunner(TLaneRunner::Create([interval = iInterval, callback = std::move(iCallback), name = fName] {
        // One failing call must not end the task for good.
        try {
          if (callback)
            callback();
        } catch (...) {
          ReportThreadException(name, std::current_exception());
        }
        return TLaneRunner::TNext::After(std::chrono::milliseconds(interval));
      }, iPool))
{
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

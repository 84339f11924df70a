#include "Classes/Connections/BaseRequestConnection.h"

#include "Classes/Work/PeriodicTask.h"
#include "Classes/Work/WorkerPool.h"

TWorkerPool& TBaseRequestConnection::RequestPool()
{
  // Enough for many slow servers at once; beyond the bound, requests wait
  // their turn here rather than taking threads from everyone else.
  static TWorkerPool pool(4, 32, std::chrono::milliseconds(50), false, "Request");
  return pool;
}

void TBaseRequestConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  fRequestStop.request_stop();
}

std::unique_ptr<TPeriodicTask> TBaseRequestConnection::ScheduleRequests(uint32_t iInterval,
                                                                        std::function<void()> iCallback,
                                                                        std::string iName)
{
  return SchedulePeriodic(iInterval, std::move(iCallback), std::move(iName), RequestPool());
}

#include "Classes/Connections/BaseRequestConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Work/WorkerPool.h"

TWorkerPool& TBaseRequestConnection::RequestPool()
{
  // Requests wait on the reactor, so the pool's threads only start and end
  // them; the bound keeps a burst of such steps off everyone else's threads.
  static TWorkerPool pool(4, 32, std::chrono::milliseconds(50), false, "Request");
  return pool;
}

void TBaseRequestConnection::DoSwitchLinkOff()
{
  TBaseParameterConnection::DoSwitchLinkOff();
  fRequestStop.request_stop();
}

void TBaseRequestConnection::DoStopDelivery()
{
  TBaseParameterConnection::DoStopDelivery();
  // Aborted by the switch-off: their ends are on their way.
  std::unique_lock lock(fRequestLock);
  fRequestsGone.wait(lock, [this] { return fRequestsUnderWay == 0; });
}

std::unique_ptr<TPeriodicTask> TBaseRequestConnection::ScheduleRequests(uint32_t iInterval,
                                                                        TPeriodicTask::TSuspendingCallback iCallback,
                                                                        std::string iName)
{
  return std::make_unique<TPeriodicTask>(iInterval, std::move(iCallback), std::move(iName), RequestPool());
}

std::shared_ptr<void> TBaseRequestConnection::TrackRequest()
{
  {
    std::lock_guard lock(fRequestLock);
    ++fRequestsUnderWay;
  }
  return std::shared_ptr<void>(nullptr, [this](void*) {
    std::lock_guard lock(fRequestLock);
    if (--fRequestsUnderWay == 0) fRequestsGone.notify_all();
  });
}

void TBaseRequestConnection::StartHttpRequest(const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest,
                                              THttpEnd iOnEnd)
{
  iHttp->SetStopToken(RequestStopToken());
  // The client lives until its request ended; the token is let go after the end.
  iHttp->Start(std::move(iRequest), [http = iHttp, onEnd = std::move(iOnEnd), token = TrackRequest()](
                                        std::exception_ptr iError) mutable {
    onEnd(std::move(iError));
    onEnd = nullptr;
    http.reset();
  });
}

void TBaseRequestConnection::SendForWrite(const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest,
                                          TReplyStep iOnReply)
{
  const TWriteCompletion done = DeferWrite();
  StartHttpRequest(iHttp, std::move(iRequest),
                   [done, http = iHttp, onReply = std::move(iOnReply)](std::exception_ptr iError) {
                     done.Finish([iError, http, onReply](TSetParameterInfo& ioInfo) {
                       if (iError) std::rethrow_exception(iError);
                       if (onReply) onReply(*http, ioInfo);
                       ioInfo.Handled = true;
                       ioInfo.Echo = true;
                     });
                   });
}

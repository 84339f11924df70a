#pragma once
// Base of the connections that carry each write (and each poll) out as a
// request that waits for a server's answer: HTTP requests, e-mails, one-off
// command links.
//
// A request waits on the reactor, not on a thread: HTTP through libcurl's
// multi interface (StartHttpRequest, SendForWrite), a mail session and a
// command link on strands of their own. A write that is a request is
// deferred until its end, so the write queue keeps its order (the next write
// waits for the one under way) while no thread waits, however many servers
// are silent. The writes and polls of these types run on the request pool,
// a pool that only they use, where a request only starts and ends.
//
// Switching the link off (the first step of a stop, and the first pass of the
// engine's stop) ends every request under way and every later one at once:
// a type hands RequestStopToken() to its requests. The stop then waits for
// the requests started here to have let go of the connection.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Work/PeriodicTask.h"

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

class TIdHTTPEx;
struct TIdHTTPRequest;
class TWorkerPool;

class TBaseRequestConnection : public TBaseParameterConnection {
public:
  // The pool the request lanes and polls run on ("Request n"): a few threads,
  // more (up to a bound) only while all of them are busy.
  static TWorkerPool& RequestPool();

protected:
  using TBaseParameterConnection::TBaseParameterConnection;

  TWorkerPool& WritePool() const override { return RequestPool(); }
  // Ends the requests under way; overrides call the inherited one first.
  void DoSwitchLinkOff() override;
  // Waits for the requests started here (ended by the link's switch-off).
  void DoStopDelivery() override;

  // Stopped once the link is switched off.
  std::stop_token RequestStopToken() const { return fRequestStop.get_token(); }
  bool RequestsEnded() const { return fRequestStop.stop_requested(); }
  // A periodic task on the request pool (polls); its calls may suspend it
  // while their request waits.
  std::unique_ptr<TPeriodicTask> ScheduleRequests(uint32_t iInterval, TPeriodicTask::TSuspendingCallback iCallback,
                                                  std::string iName);

  // Counts a request under way until the returned token is gone; the stop
  // waits for that, since the request's callbacks may use the connection.
  std::shared_ptr<void> TrackRequest();

  // Called on the reactor when the request ended: null for a reply, else the
  // error. It must not block: it hands on what it has.
  using THttpEnd = std::function<void(std::exception_ptr iError)>;
  // Starts iRequest on iHttp, ended by the link's switch-off; raises what
  // TIdHTTPEx::Start raises, with nothing started.
  void StartHttpRequest(const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest, THttpEnd iOnEnd);
  // Inside DoSetParameter: the write is this request. It is deferred until
  // the reply is in; then iOnReply (when given) reads the reply on the write
  // queue, and the write is Handled and echoed. A failed request (or
  // iOnReply raising) fails the write.
  using TReplyStep = std::function<void(TIdHTTPEx& iHttp, TSetParameterInfo& ioInfo)>;
  void SendForWrite(const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest, TReplyStep iOnReply = {});

private:
  std::stop_source fRequestStop;
  std::mutex fRequestLock;
  std::condition_variable fRequestsGone;
  size_t fRequestsUnderWay = 0;  // guarded by fRequestLock
};

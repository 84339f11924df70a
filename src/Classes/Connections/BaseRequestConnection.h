#pragma once
// Base of the connections that carry each write (and each poll) out as a
// request that waits for a server's answer: HTTP requests, e-mails, one-off
// command links. A server that accepts and never answers holds such a request
// up to its time-out, so the writes and polls of these types run on the
// request pool, a bounded pool that only they use, instead of the shared
// worker pool: twenty silent servers then hold no rule, receiver or device
// write of any other connection.
//
// Switching the link off (the first step of a stop, and the first pass of the
// engine's stop) ends every request under way and every later one at once:
// a type hands RequestStopToken() to its requests.

#include "Classes/Connections/BaseParameterConnection.h"

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

class TPeriodicTask;
class TWorkerPool;

class TBaseRequestConnection : public TBaseParameterConnection {
public:
  // The pool the requests run on: a few threads, more while all of them wait
  // on servers, up to a fixed bound ("Request n").
  static TWorkerPool& RequestPool();

protected:
  using TBaseParameterConnection::TBaseParameterConnection;

  TWorkerPool& WritePool() const override { return RequestPool(); }
  // Ends the requests under way; overrides call the inherited one first.
  void DoSwitchLinkOff() override;

  // Stopped once the link is switched off.
  std::stop_token RequestStopToken() const { return fRequestStop.get_token(); }
  bool RequestsEnded() const { return fRequestStop.stop_requested(); }
  // A periodic task on the request pool (polls).
  std::unique_ptr<TPeriodicTask> ScheduleRequests(uint32_t iInterval, std::function<void()> iCallback,
                                                  std::string iName);

private:
  std::stop_source fRequestStop;
};

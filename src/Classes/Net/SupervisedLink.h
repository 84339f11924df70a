#pragma once
// A self-reconnecting link supervised by the one reconnect policy without a
// thread of its own: the policy's steps run on a lane runner
// (Lanes/LaneRunner.h) of the connect pool, a small pool that only such links
// use, so that a peer that does not answer keeps no rule, receiver or device
// write waiting on the shared worker pool.
//
// An attempt either blocks the step (the hooks' Connect) or is handed to a
// client that answers later (TAsyncAttempt: the MQTT and WebSocket clients),
// which holds no thread at all while a peer is silent.
//
// Every hook runs on the link's runner, one step at a time, except at the end:
// Stop waits for the step under way, then ends a standing link (Disconnect,
// lpIdle) and calls OnEnd on the stopping thread.

#include "Classes/Net/ReconnectSupervisor.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class TLaneRunner;
class TWorkerPool;

class TSupervisedLink {
public:
  // An attempt that does not block: Start hands it on and returns; the owner
  // calls Wake when it may have ended, and Outcome, on the link's step, says
  // whether the link stands (nothing while the attempt is under way; it logs
  // its own failure). Outcome is asked at least every LinkCheckInterval, so an
  // attempt can also end on a deadline of its own.
  struct TAsyncAttempt {
    std::function<void(bool iQuiet)> Start;
    std::function<std::optional<bool>()> Outcome;
  };

  // Without iAsync.Start, the hooks' Connect makes each attempt.
  TSupervisedLink(TReconnectPolicy iPolicy, TReconnectHooks iHooks, std::string iName, TAsyncAttempt iAsync = {});
  // Stops.
  ~TSupervisedLink();
  TSupervisedLink(const TSupervisedLink&) = delete;
  TSupervisedLink& operator=(const TSupervisedLink&) = delete;

  // After the link's end (Stop), on the stopping thread.
  std::function<void()> OnEnd;

  // Starts supervising; does nothing once started or stopped.
  void Start();
  // Cuts the current wait short: a switch, a reported loss, new work. Any thread.
  void Wake();
  // Ends supervising (waits for a step under way: a blocking attempt ends
  // within its time-out, an asynchronous one is left to OnEnd), ends a
  // standing link and calls OnEnd. Idempotent; never from
  // the link's own hooks.
  void Stop() noexcept;
  // The first step of Stop on its own: no attempt starts from now on (one
  // under way goes on). Any thread; Stop follows.
  void EndAttempts() noexcept { fStopping.store(true, std::memory_order_release); }
  // True once Stop began: for hooks that leave out a failure report then.
  bool Stopping() const { return fStopping.load(std::memory_order_acquire); }
  const std::string& Name() const { return fName; }

  // The pool the links' steps run on: a few threads, a few more while every
  // one is stuck in an attempt, never one per link.
  static TWorkerPool& ConnectPool();

private:
  const std::string fName;
  const std::function<bool(bool iQuiet)> fConnect;  // the hooks' attempt
  const TAsyncAttempt fAsync;
  const std::chrono::milliseconds fOutcomeInterval;
  bool fAttemptUnderWay = false;  // the runner's steps only: an asynchronous attempt awaits its outcome
  TReconnectSupervisor fSupervisor;
  std::atomic<bool> fStopping{false};
  std::mutex fStopLock;  // Start and Stop
  bool fStarted = false;
  bool fEnded = false;
  std::shared_ptr<TLaneRunner> fRunner;
};

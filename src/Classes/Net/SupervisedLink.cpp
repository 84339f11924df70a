/*
 * Runs the reconnect supervisor's steps on a lane runner of the connect pool. Each run of the step
 * either polls an asynchronous attempt for its outcome, waits as the supervisor asks, or makes an
 * attempt (handed to fAsync.Start, or blocking in the hooks' Connect) and feeds the result back
 * with Attempted. Start and Stop share fStopLock, so a link starts at most once and ends at most
 * once, and Stop raises fStopping before it stops the runner.
 */
#include "Classes/Net/SupervisedLink.h"

#include "Classes/Lanes/LaneRunner.h"
#include "Classes/Work/WorkerPool.h"

TWorkerPool& TSupervisedLink::ConnectPool()
{
  // A function-local static: built on the first call and then shared by every link.
  static TWorkerPool pool(4, 16, std::chrono::milliseconds(50), false, "Connect");
  return pool;
}

TSupervisedLink::TSupervisedLink(TReconnectPolicy iPolicy, TReconnectHooks iHooks, std::string iName,
                                 TAsyncAttempt iAsync)
    : fName(std::move(iName)),
      fConnect(iHooks.Connect),
      fAsync(std::move(iAsync)),
      fOutcomeInterval(iPolicy.LinkCheckInterval),
      fSupervisor(iPolicy, std::move(iHooks))
{
  // Example: with an asynchronous attempt under way and Outcome still empty, the next run comes
  // after LinkCheckInterval; once Outcome says true or false, that goes to the supervisor and
  // Again asks it for the next step at once.
  fRunner = TLaneRunner::Create(
      [this] {
        if (Stopping())
          return TLaneRunner::TNext::Idle();
        if (fAttemptUnderWay) {
          const std::optional<bool> outcome = fAsync.Outcome();
          if (!outcome)
            return TLaneRunner::TNext::After(fOutcomeInterval);  // or at once on Wake
          fAttemptUnderWay = false;
          fSupervisor.Attempted(*outcome, !Stopping());
          return TLaneRunner::TNext::Again();
        }
        const TReconnectSupervisor::TStep step = fSupervisor.Next(true);
        if (step.Kind == TReconnectSupervisor::TStep::TKind::Wait)
          return TLaneRunner::TNext::After(std::chrono::milliseconds(step.WaitMs));
        if (fAsync.Start) {
          fAsync.Start(step.Quiet);
          fAttemptUnderWay = true;
          return TLaneRunner::TNext::Again();
        }
        // The blocking path holds a pool thread until Connect returns; its result goes straight to
        // the supervisor.
        fSupervisor.Attempted(fConnect(step.Quiet), !Stopping());
        return TLaneRunner::TNext::Again();
      },
      ConnectPool());
  NameTask(this, fName);
}

TSupervisedLink::~TSupervisedLink()
{
  Stop();
  NameTask(this, {});
}

void TSupervisedLink::Start()
{
  {
    std::lock_guard lock(fStopLock);
    // A link stopped before Start never schedules a run.
    if (fStarted || fEnded)
      return;
    fStarted = true;
  }
  fRunner->Schedule();
}

void TSupervisedLink::Wake()
{
  fRunner->Schedule();
}

void TSupervisedLink::Stop() noexcept
{
  std::lock_guard lock(fStopLock);
  if (fEnded)
    return;
  fEnded = true;
  // Raised before the runner stops, so a step that checks Stopping starts no new attempt.
  fStopping.store(true, std::memory_order_release);
  fRunner->Stop();
  // The supervisor is finished only for a link that was started; any exception is swallowed
  // because Stop is noexcept.
  if (fStarted) {
    try {
      fSupervisor.Finish();
    } catch (...) {
      // the hooks report their own failures
    }
  }
  // OnEnd runs while fStopLock is still held.
  if (OnEnd) {
    try {
      OnEnd();
    } catch (...) {
    }
  }
}

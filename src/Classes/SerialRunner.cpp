/*
 * Runs a function serially on a worker pool: at most one posted or running Execute exists at a
 * time, tracked by fPosted and fRunning under fLock. Schedule posts a run when idle, or sets
 * fAgain while a run is in progress so that Execute posts again after it. The TNext result picks
 * what follows: Again posts at once, After arms a steady timer on the shared I/O reactor, and Idle
 * waits for the next Schedule. fTimerGeneration invalidates a pending timer callback whenever a
 * Schedule, a newer timer or Stop supersedes it.
 */
#include "Classes/SerialRunner.h"

#include "Classes/Net/IOReactor.h"
#include "Classes/WorkerPool.h"

#include <boost/asio/steady_timer.hpp>

struct TSerialRunner::TTimer {
  explicit TTimer(boost::asio::io_context& iContext) : Timer(iContext) {}
  boost::asio::steady_timer Timer;
};

std::shared_ptr<TSerialRunner> TSerialRunner::Create(TRun iRun)
{
  return Create(std::move(iRun), TWorkerPool::Shared());
}

std::shared_ptr<TSerialRunner> TSerialRunner::Create(TRun iRun, TWorkerPool& iPool)
{
  return std::make_shared<TSerialRunner>(std::move(iRun), iPool);
}

TSerialRunner::TSerialRunner(TRun iRun, TWorkerPool& iPool) : fRun(std::move(iRun)), fPool(iPool) {}

TSerialRunner::~TSerialRunner() = default;

void TSerialRunner::Schedule()
{
  std::lock_guard lock(fLock);
  if (fStopped)
    return;
  if (fRunning) {
    fAgain = true;
    return;
  }
  if (fPosted)
    return;
  ++fTimerGeneration;  // a retry wait ends now
  Post();
}

void TSerialRunner::Post()
{
  fPosted = true;
  // The closure holds a shared pointer, so the runner lives until its posted run executes even
  // when the owner has let go of it.
  fPool.Post([self = shared_from_this()] { self->Execute(); });
}

void TSerialRunner::ArmTimer(std::chrono::milliseconds iDelay)
{
  if (!fTimer)
    fTimer = std::make_unique<TTimer>(TIOReactor::Shared().Context());
  const uint64_t generation = ++fTimerGeneration;
  fTimer->Timer.expires_after(iDelay);
  // The callback holds only a weak pointer, so a pending wait keeps no runner alive. The error
  // code is not looked at: a cancelled or superseded wait is caught by the generation and state
  // checks.
  fTimer->Timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code&) {
    const auto self = weak.lock();
    if (!self)
      return;
    std::lock_guard lock(self->fLock);
    if (self->fStopped || self->fPosted || self->fRunning || generation != self->fTimerGeneration)
      return;
    self->Post();
  });
}

void TSerialRunner::Execute()
{
  {
    std::lock_guard lock(fLock);
    // fPosted is cleared and fRunning set in one locked step, so a Schedule from now on sets
    // fAgain. Clearing fAgain here lets this run serve the requests made before it started.
    fPosted = false;
    if (fStopped)
      return;
    fRunning = true;
    fAgain = false;
    fRunningThread = std::this_thread::get_id();
  }
  TNext next;
  try {
    next = fRun();
  } catch (...) {
    // The run function catches its own errors; one that does not must not
    // leave the runner marked busy for ever.
    next = TNext::Idle();
  }
  std::lock_guard lock(fLock);
  fRunning = false;
  fRunningThread = {};
  if (!fStopped) {
    if (next.Kind == TNext::TKind::Again || fAgain)
      Post();
    else if (next.Kind == TNext::TKind::After)
      ArmTimer(next.Delay);
  }
  fAgain = false;
  fIdle.notify_all();
}

void TSerialRunner::Stop()
{
  std::unique_lock lock(fLock);
  if (!fStopped) {
    fStopped = true;
    ++fTimerGeneration;
    // Destroyed here, while the reactor surely runs, not whenever the last
    // posted run lets go of the runner.
    fTimer.reset();
  }
  // A Stop from inside the run cannot wait for its own run to end. It returns at once, and Execute
  // posts nothing further because fStopped is set.
  if (fRunning && fRunningThread == std::this_thread::get_id())
    return;
  fIdle.wait(lock, [this] { return !fRunning; });
}

bool TSerialRunner::Stopped() const
{
  std::lock_guard lock(fLock);
  return fStopped;
}

bool TSerialRunner::InRun() const
{
  std::lock_guard lock(fLock);
  return fRunning && fRunningThread == std::this_thread::get_id();
}

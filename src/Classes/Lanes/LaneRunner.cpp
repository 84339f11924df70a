#include "Classes/Lanes/LaneRunner.h"

#include "Classes/Net/IOReactor.h"
#include "Classes/Work/WorkerPool.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

struct TLaneRunner::TTimer {
  explicit TTimer(boost::asio::io_context& iContext) : Timer(iContext) {}
  boost::asio::steady_timer Timer;
};

namespace {

// What a pool thread knows about the run it is in: the runner it will take up
// itself once that run is over, instead of handing it to another thread.
struct TInlineSlot {
  const TWorkerPool* Pool = nullptr;  // set while a run is under way
  std::shared_ptr<TLaneRunner> Next;
};
thread_local TInlineSlot tSlot;

// Runs taken up in a row on one thread before the next goes back to the pool,
// so that a chain of hand-offs cannot keep a thread from the pool's queue.
constexpr int kMaxInlineRuns = 16;

} // namespace

std::shared_ptr<TLaneRunner> TLaneRunner::Create(TRun iRun)
{
  return Create(std::move(iRun), TWorkerPool::Shared());
}

std::shared_ptr<TLaneRunner> TLaneRunner::Create(TRun iRun, TWorkerPool& iPool)
{
  return std::make_shared<TLaneRunner>(std::move(iRun), iPool);
}

TLaneRunner::TLaneRunner(TRun iRun, TWorkerPool& iPool) : fRun(std::move(iRun)), fPool(iPool) {}

TLaneRunner::~TLaneRunner() = default;

void TLaneRunner::Schedule()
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

void TLaneRunner::Post()
{
  fPosted = true;
  // Scheduled from inside a run on a thread of the same pool (a receiver
  // handing a change to a write queue): that thread runs it next itself, so
  // the usual road of a change wakes no other thread and frees what it made
  // on the thread that made it.
  // It is posted all the same, quietly (no thread is woken for it): should
  // this thread's run block, the pool's watcher hands it to another thread.
  // A run is posted only while none is posted or under way, so one claim
  // flag serves: a posted entry that finds it taken (its run was taken up by
  // the posting thread) does nothing.
  fClaimed.store(false);
  if (tSlot.Pool == &fPool && !tSlot.Next) {
    tSlot.Next = shared_from_this();
    fPool.PostQuiet(shared_from_this());
    return;
  }
  fPool.Post(std::shared_ptr<IPoolTask>(shared_from_this()));
}

void TLaneRunner::RunPoolTask()
{
  if (!fClaimed.exchange(true))
    RunChain(shared_from_this());
}

void TLaneRunner::RunChain(std::shared_ptr<TLaneRunner> iFirst)
{
  std::shared_ptr<TLaneRunner> runner = std::move(iFirst);
  for (int runs = 1; runner; ++runs) {
    runner->Execute();
    runner = std::move(tSlot.Next);
    tSlot.Next.reset();
    // After a few in a row the next one waits its turn in the pool's queue.
    if (runner && (runs == kMaxInlineRuns || runner->fClaimed.exchange(true)))
      return;
  }
}

void TLaneRunner::ArmTimer(std::chrono::milliseconds iDelay)
{
  if (!fTimer)
    fTimer = std::make_unique<TTimer>(TIOReactor::Shared().Context());
  const uint64_t generation = ++fTimerGeneration;
  fTimer->Timer.expires_after(iDelay);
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

void TLaneRunner::Execute()
{
  {
    std::lock_guard lock(fLock);
    fPosted = false;
    if (fStopped)
      return;
    fRunning = true;
    fAgain = false;
    fRunningThread = std::this_thread::get_id();
  }
  TNext next;
  tSlot.Pool = &fPool;
  try {
    next = fRun();
  } catch (...) {
    // The run function catches its own errors; one that does not must not
    // leave the runner marked busy for ever.
    next = TNext::Idle();
  }
  // A run that asks for another goes back to the pool: it does not take the
  // thread's next slot from the runners it scheduled.
  tSlot.Pool = nullptr;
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

void TLaneRunner::Stop()
{
  std::unique_lock lock(fLock);
  if (!fStopped) {
    fStopped = true;
    ++fTimerGeneration;
    // Destroyed here, while the reactor surely runs, not whenever the last
    // posted run lets go of the runner.
    fTimer.reset();
  }
  if (fRunning && fRunningThread == std::this_thread::get_id())
    return;
  fIdle.wait(lock, [this] { return !fRunning; });
}

bool TLaneRunner::Stopped() const
{
  std::lock_guard lock(fLock);
  return fStopped;
}

bool TLaneRunner::InRun() const
{
  std::lock_guard lock(fLock);
  return fRunning && fRunningThread == std::this_thread::get_id();
}

/*
 * Runs posted events one at a time, in posting order, on pool threads. A TSerialRunner drives the
 * work: its run function calls RunBatch and asks for another run while events remain. Post queues
 * under fLock and schedules the runner only when the queue was empty and no batch was running,
 * because a running batch or an already scheduled run will pick the event up. fRunning marks the
 * one thread inside RunBatch, which lets WaitIdle on a pool worker run batches itself and lets
 * InEvent recognise re-entry. Byte counts go into fPendingBytes in Post and come out after each
 * event, and falling to fResumeMark fires the resume hook once.
 */
#include "Classes/SerialEvents.h"

#include "Classes/WorkerPool.h"

#include <algorithm>

namespace {
// Events run per pool run, so that one busy owner does not keep a pool thread
// from the others.
constexpr int cEventsPerRun = 64;
}  // namespace

TSerialEvents::TSerialEvents(std::string iName)
    : fName(std::move(iName)), fRunner(TSerialRunner::Create([this] {
        return RunBatch() ? TSerialRunner::TNext::Again() : TSerialRunner::TNext::Idle();
      }))
{
  if (!fName.empty()) NameTask(this, fName);
}

TSerialEvents::~TSerialEvents()
{
  Stop();
  if (!fName.empty()) NameTask(this, {});
}

void TSerialEvents::SetResumeHook(std::function<void()> iHook)
{
  std::lock_guard lock(fLock);
  fResumeHook = std::move(iHook);
}

void TSerialEvents::Post(std::function<void()> iEvent, size_t iBytes)
{
  bool schedule;
  {
    std::lock_guard lock(fLock);
    if (fStopped) return;
    // A non-empty queue or a running batch means a run is already scheduled or under way, so only
    // the empty-to-busy step asks the runner.
    schedule = fQueue.empty() && !fRunning;
    fQueue.push_back(TEvent{std::move(iEvent), iBytes});
    fPendingBytes += iBytes;
    if (fWaiters > 0) fChanged.notify_all();  // a waiting worker may run it itself
  }
  if (schedule) fRunner->Schedule();
}

bool TSerialEvents::HoldBackAbove(size_t iBound)
{
  std::lock_guard lock(fLock);
  if (fStopped || fPendingBytes <= iBound) return false;
  // A bound of 1048576 gives a mark of 524288; the max keeps a bound of 0 or 1 from giving a mark
  // of 0, which would mean no resume is pending.
  fResumeMark = std::max<size_t>(iBound / 2, 1);
  return true;
}

size_t TSerialEvents::PendingBytes() const
{
  std::lock_guard lock(fLock);
  return fPendingBytes;
}

bool TSerialEvents::InEvent() const
{
  std::lock_guard lock(fLock);
  return fRunning && fRunningThread == std::this_thread::get_id();
}

bool TSerialEvents::RunBatch()
{
  std::unique_lock lock(fLock);
  if (fRunning) return false;  // another thread runs them and asks for the next run
  fRunning = true;
  fRunningThread = std::this_thread::get_id();
  for (int n = 0; n < cEventsPerRun && !fQueue.empty() && !fStopped; ++n) {
    TEvent event = std::move(fQueue.front());
    fQueue.pop_front();
    lock.unlock();
    try {
      event.Run();
    } catch (...) {
      // the event's own failure; the next ones still run
    }
    event.Run = nullptr;  // what it holds goes before the next event runs
    lock.lock();
    fPendingBytes -= event.Bytes;
    // The mark is cleared before the call so that the hook fires once per hold-back. It is copied
    // and called without the lock so that it may Post or call HoldBackAbove again.
    if (fResumeMark != 0 && fPendingBytes <= fResumeMark) {
      fResumeMark = 0;
      const std::function<void()> hook = fResumeHook;
      lock.unlock();
      if (hook) hook();
      lock.lock();
    }
  }
  fRunning = false;
  fRunningThread = {};
  // more is read under the same lock that Post checks, so an event posted after the loop ended is
  // either reported here or scheduled by Post itself.
  const bool more = !fQueue.empty() && !fStopped;
  fChanged.notify_all();
  return more;
}

void TSerialEvents::WaitIdle()
{
  if (InEvent()) return;
  const bool onWorker = TWorkerPool::Shared().OnWorker();
  std::unique_lock lock(fLock);
  ++fWaiters;
  while (!fStopped && !(fQueue.empty() && !fRunning)) {
    // Blocking on a pool worker would hold a thread the runner may need, so the waiter runs
    // batches itself whenever nobody else does; if another thread got in first, RunBatch returns
    // at once and the loop goes back to waiting.
    if (onWorker && !fRunning) {
      lock.unlock();
      RunBatch();
      lock.lock();
      continue;
    }
    fChanged.wait(lock);
  }
  --fWaiters;
}

void TSerialEvents::Stop()
{
  {
    std::lock_guard lock(fLock);
    fStopped = true;
    fResumeMark = 0;
  }
  // The runner's Stop waits for a run in progress. The queue is then swapped into dropped, so the
  // dropped events' callables are destroyed when dropped leaves scope, after the lock is released.
  fRunner->Stop();
  TRingQueue<TEvent> dropped;
  {
    std::lock_guard lock(fLock);
    dropped.swap(fQueue);
    fPendingBytes = 0;
    fChanged.notify_all();
  }
}

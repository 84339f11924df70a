#include "Classes/SerialEvents.h"

#include "Classes/WorkerPool.h"

#include <algorithm>

namespace {
// Events run per pool run, so that one busy owner does not keep a pool thread
// from the others.
constexpr int cEventsPerRun = 64;
}  // namespace

TSerialEvents::TSerialEvents(std::string iName)
    : fName(std::move(iName)), fRunner(TSerialRunner::Create([this] { return RunBatch(); }))
{
  NameTask(this, fName);
}

TSerialEvents::~TSerialEvents()
{
  Stop();
  NameTask(this, {});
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
    schedule = fQueue.empty() && !fRunning;
    fQueue.push_back(TEvent{std::move(iEvent), iBytes});
    fPendingBytes += iBytes;
  }
  if (schedule) fRunner->Schedule();
}

bool TSerialEvents::HoldBackAbove(size_t iBound)
{
  std::lock_guard lock(fLock);
  if (fStopped || fPendingBytes <= iBound) return false;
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
  return fRunner->InRun();
}

TSerialRunner::TNext TSerialEvents::RunBatch()
{
  std::unique_lock lock(fLock);
  fRunning = true;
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
    if (fResumeMark != 0 && fPendingBytes <= fResumeMark) {
      fResumeMark = 0;
      const std::function<void()> hook = fResumeHook;
      lock.unlock();
      if (hook) hook();
      lock.lock();
    }
  }
  fRunning = false;
  const bool more = !fQueue.empty() && !fStopped;
  fChanged.notify_all();
  return more ? TSerialRunner::TNext::Again() : TSerialRunner::TNext::Idle();
}

void TSerialEvents::WaitIdle()
{
  if (InEvent()) return;
  std::unique_lock lock(fLock);
  fChanged.wait(lock, [this] { return fStopped || (fQueue.empty() && !fRunning); });
}

void TSerialEvents::Stop()
{
  {
    std::lock_guard lock(fLock);
    fStopped = true;
    fResumeMark = 0;
  }
  fRunner->Stop();
  TRingQueue<TEvent> dropped;
  {
    std::lock_guard lock(fLock);
    dropped.swap(fQueue);
    fPendingBytes = 0;
    fChanged.notify_all();
  }
}

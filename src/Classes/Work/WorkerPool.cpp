#include "Classes/Work/WorkerPool.h"

#include "Classes/Work/BriefLock.h"
#include "Classes/Net/IOReactor.h"
#include "Classes/Work/SimpleThread.h"

#include <algorithm>
#include <exception>

namespace {

thread_local const TWorkerPool* tCurrentPool = nullptr;

// Never destroyed: queues owned by objects with static lifetime still take
// their names out at exit, after this file's statics would be gone.
std::mutex& TaskNamesLock()
{
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<const void*, std::string>& TaskNames()
{
  static auto* names = new std::map<const void*, std::string>;
  return *names;
}

} // namespace

void NameTask(const void* iKey, std::string_view iName)
{
  std::lock_guard lock(TaskNamesLock());
  if (iName.empty())
    TaskNames().erase(iKey);
  else
    TaskNames()[iKey] = std::string(iName);
}

std::vector<std::string> TaskNamesSnapshot()
{
  std::lock_guard lock(TaskNamesLock());
  std::vector<std::string> names;
  names.reserve(TaskNames().size());
  for (const auto& [key, name] : TaskNames())
    names.push_back(name);
  return names;
}

size_t TWorkerPool::DefaultThreadCount()
{
  return std::max<size_t>(2, std::thread::hardware_concurrency());
}

size_t TWorkerPool::DefaultMaxThreads()
{
  // A fixed few above one per core: enough for a handful of peers that hold
  // their writes up at the same time.
  return DefaultThreadCount() + 8;
}

TWorkerPool& TWorkerPool::Shared()
{
  static TWorkerPool pool(DefaultThreadCount(), DefaultMaxThreads(), std::chrono::milliseconds(50), true);
  return pool;
}

TWorkerPool::TWorkerPool(size_t iThreads, size_t iMaxThreads, std::chrono::milliseconds iStarvedAfter,
                         bool iLongLived, std::string iThreadName)
    : fMaxThreads(std::max<size_t>(std::max<size_t>(1, iThreads), iMaxThreads)), fStarvedAfter(iStarvedAfter),
      fLongLived(iLongLived), fThreadName(std::move(iThreadName))
{
  // The reactor first, so that it (and what it sets up first) outlives a
  // pool that lives as long: tasks dropped at the end may still own timers on it.
  TIOReactor::Shared();
  std::lock_guard lock(fLock);
  for (size_t i = 0; i < std::max<size_t>(1, iThreads); ++i)
    AddThread();
  fWatcher = std::thread([this] { WatchLoop(); });
}

TWorkerPool::~TWorkerPool()
{
  std::vector<TParking*> parked;
  {
    std::lock_guard lock(fLock);
    fStopping = true;
    parked = TakeParked(fParked.size());
  }
  for (TParking* parking : parked)
    Unpark(*parking);
  fWatchBell.release();
  fWatcher.join();
  // No thread is added any more: the watcher is gone.
  for (std::thread& thread : fThreads)
    thread.join();
}

void TWorkerPool::AddThread()
{
  const size_t index = fThreads.size();
  fParking.push_back(std::make_unique<TParking>());
  fThreads.emplace_back([this, index, parking = fParking.back().get()] { WorkerLoop(index, *parking); });
}

TWorkerPool::TParking* TWorkerPool::TakeOneParked()
{
  if (fParked.empty())
    return nullptr;
  TParking* parking = fParked.back();
  fParked.pop_back();
  ++fWakesPending;
  ++fWakeUps;
  return parking;
}

std::vector<TWorkerPool::TParking*> TWorkerPool::TakeParked(size_t iCount)
{
  std::vector<TParking*> taken;
  TParking* parking = nullptr;
  while (taken.size() < iCount && (parking = TakeOneParked()) != nullptr)
    taken.push_back(parking);
  return taken;
}

void TWorkerPool::Unpark(TParking& iParking)
{
  // Sequentially consistent: libstdc++'s notify_one skips the futex wake when
  // it reads no waiter, and only a full fence orders that read after the store.
  iParking.Woken.store(1, std::memory_order_seq_cst);
  iParking.Woken.notify_one();
}

size_t TWorkerPool::ThreadCount() const
{
  std::lock_guard lock(fLock);
  return fThreads.size();
}

uint64_t TWorkerPool::WakeUps() const
{
  std::lock_guard lock(fLock);
  return fWakeUps;
}

size_t TWorkerPool::ParkedThreads() const
{
  std::lock_guard lock(fLock);
  return fParked.size();
}

bool TWorkerPool::OnWorker() const
{
  return tCurrentPool == this;
}

void TWorkerPool::Post(TTask iTask)
{
  Enqueue({std::move(iTask), nullptr});
}

void TWorkerPool::Post(std::shared_ptr<IPoolTask> iTask)
{
  Enqueue({nullptr, std::move(iTask)});
}

void TWorkerPool::Enqueue(TEntry&& iEntry)
{
  // A thread that holds its wake-ups back (a burst of hand-offs) wakes the
  // pool once at the end of the burst. Only the process-wide pools take part:
  // they outlive every scope.
  const bool held =
      fLongLived &&
      TDeferredSignals::HoldWake(this, [](const void* iPool) {
        static_cast<TWorkerPool*>(const_cast<void*>(iPool))->WakeHeld();
      });
  TParking* wake = nullptr;
  bool ringWatcher = false;
  {
    std::lock_guard lock(fLock);
    if (fStopping)
      return;
    fTasks.push_back(std::move(iEntry));
    fQueued.store(fTasks.size(), std::memory_order_relaxed);
    if (!held)
      wake = WakeOneIfNeeded();
    ringWatcher = WatcherToRing();
  }
  // Woken after the lock is let go, so that the woken thread does not block
  // on it at once.
  if (wake)
    Unpark(*wake);
  if (ringWatcher)
    fWatchBell.release();
}

bool TWorkerPool::WatcherToRing()
{
  if (!fWatcherAsleep)
    return false;
  fWatcherAsleep = false;
  return true;
}

TWorkerPool::TParking* TWorkerPool::WakeOneIfNeeded()
{
  // A thread woken earlier and not yet back takes a waiting task as well as
  // a new one would; a thread is woken only for a task none of them covers.
  if (fTasks.size() <= fWakesPending + fSpinning)
    return nullptr;
  return TakeOneParked();
}

void TWorkerPool::WakeHeld()
{
  // One thread per task the woken threads do not cover, however many
  // hand-offs the burst made (several may have gone to one lane, and
  // the posting thread may have taken some up itself).
  std::vector<TParking*> wakes;
  {
    std::lock_guard lock(fLock);
    if (fTasks.size() > fWakesPending + fSpinning)
      wakes = TakeParked(fTasks.size() - fWakesPending - fSpinning);
  }
  for (TParking* parking : wakes)
    Unpark(*parking);
}

void TWorkerPool::PostQuiet(std::shared_ptr<IPoolTask> iTask)
{
  bool ringWatcher = false;
  {
    std::lock_guard lock(fLock);
    if (fStopping)
      return;
    fTasks.push_back(TEntry{nullptr, std::move(iTask)});
    fQueued.store(fTasks.size(), std::memory_order_relaxed);
    ringWatcher = WatcherToRing();  // it hands the task on should its poster not come to it
  }
  if (ringWatcher)
    fWatchBell.release();
}

bool TWorkerPool::SpinForWork(std::unique_lock<std::mutex>& ioLock, TClock::time_point iUntil)
{
  // Counted as a thread on its way, so that a post meanwhile wakes no other.
  ++fSpinning;
  ioLock.unlock();
  // A stop is seen at the end of the window at the latest.
  while (fQueued.load(std::memory_order_relaxed) == 0 && TClock::now() < iUntil)
    CpuRelax();
  ioLock.lock();
  --fSpinning;
  return !fTasks.empty() || fStopping;
}

void TWorkerPool::WorkerLoop(size_t iIndex, TParking& iParking)
{
  const std::string name = fThreadName + " " + std::to_string(iIndex + 1);
  NameCurrentThread(name);
  tCurrentPool = this;
  // How long this thread last waited for work. A thread whose work came
  // within the spin window last time looks for the next task that long before
  // it parks: a stream of hand-offs then costs no wake-up, while a thread
  // that waits longer between tasks parks at once and costs no CPU.
  TClock::duration lastIdle = TClock::duration::max();
  std::unique_lock lock(fLock);
  for (;;) {
    if (!fStopping && fTasks.empty()) {
      const TClock::time_point idleSince = TClock::now();
      if (lastIdle < kSpinWindow && SpinForWork(lock, idleSince + kSpinWindow)) {
        lastIdle = TClock::now() - idleSince;
        continue;
      }
      // Parked outside the lock: whoever takes this thread off the list
      // wakes it, and it need not take the lock back to return from the wait.
      fParked.push_back(&iParking);
      lock.unlock();
      iParking.Woken.wait(0, std::memory_order_acquire);
      iParking.Woken.store(0, std::memory_order_relaxed);
      lastIdle = TClock::now() - idleSince;
      lock.lock();
      --fWakesPending;  // this was the wake-up on its way
      continue;
    }
    if (fStopping)
      break;
    TEntry task = std::move(fTasks.front());
    fTasks.pop_front();
    fQueued.store(fTasks.size(), std::memory_order_relaxed);
    ++fTaken;
    lock.unlock();
    try {
      if (task.Object)
        task.Object->RunPoolTask();
      else
        task.Function();
    } catch (...) {
      ReportThreadException(name, std::current_exception());
    }
    // Whatever it holds goes before the lock is taken again.
    task.Function = nullptr;
    task.Object.reset();
    lock.lock();
  }
  tCurrentPool = nullptr;
  lock.unlock();
  NameCurrentThread({});
}

void TWorkerPool::WatchLoop()
{
  NameCurrentThread(fThreadName + "Watch");
  std::unique_lock lock(fLock);
  uint64_t taken = fTaken;
  // Nothing waited at the last look: there is nothing to watch until work
  // comes, and a post rings the watcher then. So a pool whose only work is
  // an occasional tick wakes the watcher for that tick, not every period.
  bool sleep = false;
  while (!fStopping) {
    fWatcherAsleep = sleep;
    lock.unlock();
    // A wait on a semaphore costs one futex call a period; a condition
    // variable's timed wait costs two.
    if (sleep)
      fWatchBell.acquire();
    else
      (void)fWatchBell.try_acquire_for(fStarvedAfter);
    lock.lock();
    if (fStopping)
      break;
    if (sleep) {  // work came: a whole period from now on
      sleep = false;
      taken = fTaken;
      continue;
    }
    // Work waited a whole period and nobody took any: wake the idle threads
    // (a quietly posted task whose poster got stuck), or, with every thread
    // busy, add one. Threads woken and not back yet are slow to be scheduled,
    // not held: another thread would not run sooner.
    if (!fTasks.empty() && fTaken == taken) {
      if (!fParked.empty()) {
        for (TParking* parking : TakeParked(fParked.size()))
          Unpark(*parking);
      }
      else if (fWakesPending == 0 && fThreads.size() < fMaxThreads)
        AddThread();
    }
    sleep = fTasks.empty();
    taken = fTaken;
  }
  lock.unlock();
  NameCurrentThread({});
}

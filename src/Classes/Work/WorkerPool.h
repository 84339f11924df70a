#pragma once
// The shared worker pool: the threads that run the program's pool lanes
// (bus receivers, write queues, e-mail and SysEx queues), its periodic tasks
// and whatever else may block (a device write, a script, a synchronous
// request), so that no connection or receiver needs a thread of its own.
//
// The pool keeps one thread per core (at least two). A watcher looks every
// iStarvedAfter: when work has waited a whole period with no task taken, it
// wakes the idle threads, or, when every thread is busy (handlers blocked on
// slow peers), adds a thread, up to a fixed bound, so that a few stuck peers
// cannot stall everyone else; the added threads stay for the life of the pool.
// When it finds nothing waiting, the watcher sleeps until work comes.
// The shared pool's threads are named "Worker 1" .. "Worker n"; an idle one
// waits on a word of its own and is woken by the thread that hands it a task,
// and one whose last task came within kSpinWindow first looks for the next
// that long (a steady stream of hand-offs then wakes nobody).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Work/RingQueue.h"

// Work that the pool runs as it is, without wrapping it in a function object:
// posting one allocates nothing (the lanes' runners post themselves so).
class IPoolTask {
public:
  virtual void RunPoolTask() = 0;

protected:
  ~IPoolTask() = default;
};

class TWorkerPool {
public:
  using TTask = std::function<void()>;

  // The process-wide pool, started on first use and stopped at exit.
  static TWorkerPool& Shared();

  // iThreads to begin with, up to iMaxThreads when work waits behind busy
  // threads for longer than iStarvedAfter. A long-lived pool (one that
  // outlives every thread that posts to it) lets a thread that holds its
  // wake-ups back (TDeferredSignals) wake it once per burst. The threads are
  // named "<iThreadName> n", the watcher "<iThreadName>Watch".
  TWorkerPool(size_t iThreads, size_t iMaxThreads,
              std::chrono::milliseconds iStarvedAfter = std::chrono::milliseconds(50), bool iLongLived = false,
              std::string iThreadName = "Worker");
  // Joins the threads after the tasks under way; tasks still waiting are dropped.
  ~TWorkerPool();
  TWorkerPool(const TWorkerPool&) = delete;
  TWorkerPool& operator=(const TWorkerPool&) = delete;

  // Any thread. Tasks start in the order they were posted; a task that throws
  // is reported and the pool goes on.
  void Post(TTask iTask);
  void Post(std::shared_ptr<IPoolTask> iTask);
  // The same without waking a thread: for a task the posting thread means to
  // take up itself (it runs a claimed task as a no-op). Should it not come to
  // it, the watcher hands the task to another thread within a few
  // iStarvedAfter periods.
  void PostQuiet(std::shared_ptr<IPoolTask> iTask);

  size_t ThreadCount() const;
  // Wake-ups given to waiting threads so far: one per task that no awake
  // thread covers, and those the watcher gives (diagnostics and tests).
  uint64_t WakeUps() const;
  // Threads waiting for work now (diagnostics and tests).
  size_t ParkedThreads() const;
  // True on one of this pool's threads.
  bool OnWorker() const;

  static size_t DefaultThreadCount();
  static size_t DefaultMaxThreads();

private:
  struct TEntry {
    TTask Function;
    std::shared_ptr<IPoolTask> Object;  // or this
  };
  // Where an idle thread waits: on a word of its own, so that a wake-up is one
  // futex wake for the waker and the wait one futex wait, with no lock to take
  // back on the way out (a condition variable's wait takes its mutex back).
  struct TParking {
    std::atomic<uint32_t> Woken{0};
  };
  using TClock = std::chrono::steady_clock;
  // How long a thread whose work came quickly last time looks for the next
  // task before it parks.
  static constexpr TClock::duration kSpinWindow = std::chrono::microseconds(50);

  void Enqueue(TEntry&& iEntry);
  void WorkerLoop(size_t iIndex, TParking& iParking);
  // Called with ioLock held, returns with it held: looks for work without the
  // lock until iUntil; true when a task waits (or the pool stops).
  bool SpinForWork(std::unique_lock<std::mutex>& ioLock, TClock::time_point iUntil);
  void WatchLoop();
  void AddThread();  // under fLock
  // Under fLock: takes up to iCount parked threads off the list and counts
  // them as wake-ups on their way; the caller unparks them after the lock.
  std::vector<TParking*> TakeParked(size_t iCount);
  TParking* TakeOneParked();  // the same for one (no allocation); null when none is parked
  static void Unpark(TParking& iParking);
  // Under fLock: a parked thread to wake when a waiting task has no woken
  // thread on its way, else null.
  TParking* WakeOneIfNeeded();
  // Under fLock: true (once) when the watcher sleeps and is to be rung.
  bool WatcherToRing();
  // Wakes threads for the tasks posted while wake-ups were held back.
  void WakeHeld();

  const size_t fMaxThreads;
  const std::chrono::milliseconds fStarvedAfter;
  const bool fLongLived;
  const std::string fThreadName;
  mutable std::mutex fLock;
  // Rung to end the watcher's wait: at stop, and when work comes while it sleeps.
  std::counting_semaphore<> fWatchBell{0};
  bool fWatcherAsleep = false;  // waits for the bell without a time-out
  TRingQueue<TEntry> fTasks;
  std::vector<std::unique_ptr<TParking>> fParking;  // one per thread, for the pool's life
  std::vector<TParking*> fParked;  // threads waiting for work, the last parked last
  size_t fWakesPending = 0;        // threads woken that are not back yet
  size_t fSpinning = 0;            // threads looking for work before they park
  std::atomic<size_t> fQueued{0};  // fTasks.size(), for the spinning threads
  uint64_t fWakeUps = 0;
  uint64_t fTaken = 0;  // tasks taken so far
  bool fStopping = false;
  std::vector<std::thread> fThreads;
  std::thread fWatcher;
};

// --- Named tasks --------------------------------------------------------------
// Lanes and periodic tasks run on shared threads; their names are kept
// here, next to the thread names, for diagnostics.

// Registers iName under iKey (replacing an earlier name); an empty name removes it.
void NameTask(const void* iKey, std::string_view iName);
// Every registered task name (a copy).
std::vector<std::string> TaskNamesSnapshot();

#pragma once
// An ordered lane on a worker pool (no thread of its own): items that
// a handler takes strictly one at a time, in arrival order. Serial work that
// may block (a device write, a script, a bus receiver) runs on a lane; work of
// a socket runs on a strand of the I/O reactor instead (IOStrand.h). Two lanes
// are not ordered with each other.
//
// TPoolLane<T> calls a handler per item. TEventLane (below) is the same lane
// carrying events: each item a function that the handler runs.
//
// An item leaves the lane only after the handler returned with "processed"
// set; an unprocessed item is tried again after the retry wait (or earlier
// when something is enqueued) and blocks the items behind it. A handler whose
// work goes on elsewhere (a request waiting on the reactor) suspends the item
// (Suspend, LaneContinuation.h): it stays in hand, holding no thread and
// blocking the items behind it, until the work resumes it with the step that
// finishes it.
//
// The lane takes everything queued in one step and asks the pool for a run
// only when it goes from empty to non-empty (or while it waits to retry), so
// a burst of items costs one hand-off. A run hands back to the pool after
// SetItemsPerRun items, so that one busy lane does not keep a pool thread from
// the others. An owner may bound the lane by count (SetCapacity) and by bytes
// (SetByteCapacity, counting the items queued and those in the handler's
// hands): items beyond either bound are refused. An owner that reads from a
// peer may stop reading while the lane is behind in bytes (HoldBackAbove) and
// go on from the resume hook. An owner whose handler only hands work on may
// let the lane hold back the wake-ups its handler gives threads while more
// items wait (SetHoldSignals): they are given after at most cHeldItems items
// and whenever a run ends.
//
// A worker of the lane's pool that waits for the lane (WaitIdle) runs its
// items itself while no other thread does, so a wait never needs a free pool
// thread.

#include "Classes/Lanes/LaneContinuation.h"
#include "Classes/Lanes/LaneRunner.h"
#include "Classes/Work/RingQueue.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

// The byte bound of the program's internal queues (bus receivers, write queues).
inline constexpr size_t cMaxQueuedBytes = size_t(64) * 1024 * 1024;

struct TPoolLaneTimings {
  uint32_t IdleWait = 10000;  // unused: an idle lane costs nothing (kept for the callers' settings)
  uint32_t RetryWait = 1000;  // ms before an unprocessed item is tried again
};

template <class T>
class TPoolLane {
public:
  using TProcessItemEvent = std::function<void(TPoolLane& iSender, const T& iItem, bool& ioProcessed)>;

  // A suspended lane keeps what is queued until the owner calls Start().
  // iName names the lane in diagnostics and in reports of a failing handler;
  // empty: the owner names its work itself. The items run on iPool (work
  // that waits on a server runs on a pool of its own).
  TPoolLane(bool iCreateSuspended, std::string iName, TPoolLaneTimings iTimings = {},
            TWorkerPool& iPool = TWorkerPool::Shared())
      : fTimings(iTimings),
        fPool(iPool),
        fName(std::move(iName)),
        fRunner(TLaneRunner::Create([this] { return RunBatch(); }, iPool))
  {
    if (!fName.empty())
      NameTask(this, fName);
    if (!iCreateSuspended)
      Start();
  }

  // Stops (after the handler call in progress), then drops what is queued.
  ~TPoolLane()
  {
    Stop();
    if (!fName.empty())
      NameTask(this, {});
  }

  TPoolLane(const TPoolLane&) = delete;
  TPoolLane& operator=(const TPoolLane&) = delete;

  // Closed: the lane was closed (Close) and takes nothing any more.
  enum class TEnqueueResult { Queued, Refused, Full, Closed };

  // Any thread, also from inside the handler. False when the lane is full.
  bool Enqueue(T iItem)
  {
    return EnqueueIf(std::move(iItem), [](bool) { return true; }) == TEnqueueResult::Queued;
  }

  // Appends iItem when iKeep(idle) holds, "idle" being true while nothing is
  // queued or in the handler's hands; iKeep runs under the lane's lock. So
  // Refused means the lane was idle (and stays so). iItem is copied or moved
  // from only when it is queued.
  template <class U, class F>
  TEnqueueResult EnqueueIf(U&& iItem, F&& iKeep)
  {
    bool wake;
    {
      std::lock_guard lock(fLock);
      if (fClosed)
        return TEnqueueResult::Closed;
      const bool wasEmpty = fQueue.empty();
      if (!iKeep(wasEmpty && !fBusy))
        return TEnqueueResult::Refused;
      if (fCapacity && fQueue.size() >= fCapacity)
        return TEnqueueResult::Full;
      if (fSizeOf) {
        const size_t bytes = fSizeOf(iItem);
        if (bytes > fByteCapacity - std::min(fBytes, fByteCapacity))
          return TEnqueueResult::Full;
        fBytes += bytes;
      }
      fQueue.push_back(std::forward<U>(iItem));
      wake = fStarted && ((wasEmpty && !fBusy) || fRetrying);
      if (fWaiters > 0)
        fChanged.notify_all();  // a waiting worker may take it up itself
    }
    if (wake)
      fRunner->Schedule();
    return TEnqueueResult::Queued;
  }

  // Starts handling what is queued; does nothing once started or stopped.
  void Start()
  {
    {
      std::lock_guard lock(fLock);
      if (fStarted)
        return;
      fStarted = true;
    }
    fRunner->Schedule();
  }
  bool Started() const
  {
    std::lock_guard lock(fLock);
    return fStarted;
  }
  // Ends a retry wait at once (something the handler waits for has changed).
  void Wake() { fRunner->Schedule(); }

  // See above. Set before the lane starts.
  void SetHoldSignals(bool iHold) { fHoldSignals = iHold; }
  static constexpr size_t cHeldItems = 32;
  static constexpr size_t cItemsPerRun = 256;
  // Items one run takes at most before it hands back to the pool. Set before
  // the lane starts.
  void SetItemsPerRun(size_t iItems) { fItemsPerRun = std::max<size_t>(1, iItems); }

  // Items held at most (0: no bound).
  void SetCapacity(size_t iCapacity)
  {
    std::lock_guard lock(fLock);
    fCapacity = iCapacity;
  }

  // Bytes the items held (queued or in the handler's hands) may take at most,
  // as iSizeOf counts them. Set before the first item is queued.
  using TSizeOf = size_t (*)(const T& iItem);
  void SetByteCapacity(size_t iBytes, TSizeOf iSizeOf)
  {
    std::lock_guard lock(fLock);
    fByteCapacity = iBytes;
    fSizeOf = iSizeOf;
  }

  // Bytes held, as the byte bound counts them (0 without one).
  size_t Bytes() const
  {
    std::lock_guard lock(fLock);
    return fBytes;
  }

  // True when more than iBound bytes are held: the resume hook is then called
  // (from a run) once they fell to iBound / 2.
  bool HoldBackAbove(size_t iBound)
  {
    std::lock_guard lock(fLock);
    if (fStopped || fBytes <= iBound)
      return false;
    fResumeMark = std::max<size_t>(iBound / 2, 1);
    return true;
  }
  // See HoldBackAbove. Set before the first item is queued.
  void SetResumeHook(std::function<void()> iHook)
  {
    std::lock_guard lock(fLock);
    fResumeHook = std::move(iHook);
  }

  void SetOnProcessItem(TProcessItemEvent iHandler)
  {
    auto handler = std::make_shared<const TProcessItemEvent>(std::move(iHandler));
    std::lock_guard lock(fLock);
    fOnProcessItem = std::move(handler);
  }

  void SetName(std::string iName)
  {
    NameTask(this, iName);
    std::lock_guard lock(fLock);
    fName = std::move(iName);
  }
  std::string Name() const
  {
    std::lock_guard lock(fLock);
    return fName;
  }

  // From inside the handler (or a step): the item stays in hand after it
  // returns, and the lane takes nothing further, until the continuation is
  // resumed; its step then runs on the pool in the handler's place.
  TLaneContinuation Suspend()
  {
    auto suspension = std::make_shared<TLaneSuspension>(fRunner);
    std::lock_guard lock(fLock);
    fSuspension = suspension;
    return TLaneContinuation(std::move(suspension));
  }

  // True while the calling thread runs the lane's handler.
  bool InRun() const
  {
    std::lock_guard lock(fLock);
    return fRunning && fRunningThread == std::this_thread::get_id();
  }

  // Returns once nothing is queued or in the handler's hands (or the lane is
  // stopped); at once from inside the handler. On a worker of the lane's pool
  // the items are handled here while no other thread handles them.
  void WaitIdle()
  {
    if (InRun())
      return;
    const bool onWorker = fPool.OnWorker();
    std::unique_lock lock(fLock);
    ++fWaiters;
    while (!fStopped && !(fQueue.empty() && !fBusy && !fRunning)) {
      if (onWorker && fStarted && !fRunning && !fRetrying && !WaitsForWork()) {
        lock.unlock();
        // The run's wish for another run is this loop's; an item left for a
        // retry is handed back to the runner (tried again soon).
        if (RunBatch().Kind == TLaneRunner::TNext::TKind::After)
          fRunner->Schedule();
        lock.lock();
        continue;
      }
      fChanged.wait(lock);
    }
    --fWaiters;
  }

  // Stops handling (waiting for the handler call in progress, unless called
  // from the handler itself); items still queued stay unhandled. Idempotent.
  void Stop()
  {
    {
      std::lock_guard lock(fLock);
      fStopped = true;
      fResumeMark = 0;
      fChanged.notify_all();  // a WaitIdle returns
    }
    fRunner->Stop();
    // A worker handling the items in WaitIdle is waited for too.
    std::unique_lock lock(fLock);
    ++fWaiters;
    fChanged.wait(lock, [this] { return !fRunning || fRunningThread == std::this_thread::get_id(); });
    --fWaiters;
  }
  // Stop, and what is queued goes at once: the lane holds no bytes any more
  // and takes nothing afterwards (Enqueue: Closed). Idempotent.
  void Close()
  {
    {
      std::lock_guard lock(fLock);
      fClosed = true;
    }
    Stop();
    TRingQueue<T> dropped;
    TRingQueue<T> droppedBatch;
    std::shared_ptr<TLaneSuspension> suspension;
    {
      std::lock_guard lock(fLock);
      dropped.swap(fQueue);
      // From inside the handler the run drops its batch itself.
      if (!fRunning) {
        droppedBatch.swap(fBatch);
        suspension = std::move(fSuspension);
      }
      fBytes = 0;
    }
  }
  bool Stopped() const { return fStopped; }
  // What runs the lane; outlives it while a run is under way (for watching a
  // lane being destroyed from another thread).
  std::shared_ptr<const TLaneRunner> Runner() const { return fRunner; }

  // Items queued and not yet taken by the handler (diagnostics).
  size_t Count() const
  {
    std::lock_guard lock(fLock);
    return fQueue.size();
  }

private:
  // One run: the items in hand, then what came meanwhile, up to fItemsPerRun
  // items. Called by the runner, or by a worker waiting in WaitIdle.
  TLaneRunner::TNext RunBatch()
  {
    std::optional<TDeferredSignals> held;
    if (fHoldSignals)
      held.emplace();
    std::shared_ptr<const TProcessItemEvent> handler;
    {
      std::lock_guard lock(fLock);
      // Another thread runs the lane (a waiting worker, see WaitIdle): it
      // goes on until the lane is idle.
      if (fRunning || fStopped || WaitsForWork())
        return TLaneRunner::TNext::Idle();
      fRetrying = false;
      if (fBatch.empty() && fQueue.empty())
        return TLaneRunner::TNext::Idle();
      fBusy = true;  // the loop takes the queue's items into the batch
      fRunning = true;
      fRunningThread = std::this_thread::get_id();
      handler = fOnProcessItem;
    }
    size_t heldItems = 0;
    for (size_t done = 0; done < fItemsPerRun; ++done) {
      if (fBatch.empty()) {
        // What came meanwhile (often what the handler itself caused) is taken
        // on this thread too, instead of waking another for it.
        std::lock_guard lock(fLock);
        if (fQueue.empty())
          break;
        fBatch.swap(fQueue);
      }
      if (fStopped) {
        TRingQueue<T> dropped;
        std::lock_guard lock(fLock);
        if (fClosed) {
          dropped.swap(fBatch);
          fBytes = 0;
        }
        return EndRun(TLaneRunner::TNext::Idle());
      }
      // The item in hand was suspended and is resumed now: its step runs in
      // the handler's place.
      std::shared_ptr<TLaneSuspension> resumed;
      {
        std::lock_guard lock(fLock);
        resumed = std::move(fSuspension);
      }
      const TLaneStep step = resumed ? resumed->TakeStep() : TLaneStep();
      bool processed = false;
      if (resumed ? bool(step) : (handler && *handler)) {
        processed = true;
        try {
          if (resumed)
            step(processed);
          else
            (*handler)(*this, fBatch.front(), processed);
        } catch (...) {
          // The handlers of this program catch their own errors; one that does
          // not must not stop the lane, nor block it by retrying for ever.
          ReportThreadException(Name(), std::current_exception());
          processed = true;
        }
      } else if (resumed) {
        processed = true;  // nothing was left to do
      }
      {
        std::lock_guard lock(fLock);
        // Suspended (again): the item stays in hand until it is resumed.
        if (fSuspension)
          return EndRun(TLaneRunner::TNext::Idle());
      }
      if (!processed) {
        std::lock_guard lock(fLock);
        fRetrying = true;
        return EndRun(TLaneRunner::TNext::After(std::chrono::milliseconds(fTimings.RetryWait)));
      }
      if (fSizeOf) {
        const size_t bytes = fSizeOf(fBatch.front());
        fBatch.pop_front();  // what it holds goes before the next item runs
        std::function<void()> resume;
        {
          std::lock_guard lock(fLock);
          fBytes -= std::min(bytes, fBytes);
          if (fResumeMark != 0 && fBytes <= fResumeMark) {
            fResumeMark = 0;
            resume = fResumeHook;
          }
        }
        if (resume)
          resume();
      } else {
        fBatch.pop_front();
      }
      if (held && ++heldItems >= cHeldItems) {
        TDeferredSignals::HandOn();
        heldItems = 0;
      }
    }
    std::lock_guard lock(fLock);
    if (fBatch.empty() && fQueue.empty()) {
      fBusy = false;
      return EndRun(TLaneRunner::TNext::Idle());
    }
    return EndRun(TLaneRunner::TNext::Again());
  }

  // Under fLock: an item is suspended and not yet resumed.
  bool WaitsForWork() const { return fSuspension && !fSuspension->Resumed(); }

  // Under fLock: the run is over.
  TLaneRunner::TNext EndRun(TLaneRunner::TNext iNext)
  {
    fRunning = false;
    fRunningThread = {};
    if (fWaiters > 0)
      fChanged.notify_all();
    return iNext;
  }

  const TPoolLaneTimings fTimings;
  TWorkerPool& fPool;
  mutable std::mutex fLock;  // guards what the run and the owner share, fName and the handlers
  std::condition_variable fChanged;  // for WaitIdle and Stop
  TRingQueue<T> fQueue;
  TRingQueue<T> fBatch;    // the items in the handler's hands; touched by the run only
  bool fBusy = false;      // the run holds a batch
  bool fRetrying = false;  // the head item waits to be tried again
  bool fStarted = false;
  bool fRunning = false;   // a thread is in RunBatch's loop
  std::thread::id fRunningThread;
  int fWaiters = 0;        // WaitIdle and Stop calls waiting on fChanged
  std::atomic<bool> fStopped{false};
  bool fClosed = false;
  std::string fName;
  size_t fCapacity = 0;
  size_t fByteCapacity = 0;
  TSizeOf fSizeOf = nullptr;  // set before the first item: read by the run without the lock
  size_t fBytes = 0;          // of the items queued and in the handler's hands
  size_t fResumeMark = 0;     // non-zero: call the resume hook at or below this
  std::function<void()> fResumeHook;
  bool fHoldSignals = false;  // set before the lane starts
  size_t fItemsPerRun = cItemsPerRun;  // set before the lane starts
  std::shared_ptr<const TProcessItemEvent> fOnProcessItem;
  std::shared_ptr<TLaneSuspension> fSuspension;  // of the item in hand, while it is suspended
  // Declared last: stopped (in the destructor) before the members its runs use.
  const std::shared_ptr<TLaneRunner> fRunner;
};

// --- The lane carrying events ------------------------------------------------
// An owner's events, run one at a time and in the order they were posted. For
// links whose socket lives on the I/O reactor: the strand posts what it
// received here, so a handler that blocks (a script, a device write, a log
// line) holds a pool thread, not an I/O thread. The events count the bytes they
// carry, so a link can stop reading while its handler is behind and go on when
// it caught up.
//
//   TEventLane events("WebSocketClient Core");
//   events.SetResumeHook([] { /* post: read on */ });
//   events.Post([data] { Handle(data); }, data.size());   // any thread
//   if (events.HoldBackAbove(1 << 20)) /* stop reading until the hook */;
//   events.WaitIdle();   // every event posted so far has run
//   events.Stop();       // none runs any more

struct TLaneEvent {
  std::function<void()> Run;
  size_t Bytes = 0;
};

class TEventLane {
public:
  // iName names the events in diagnostics ("WebSocketClient <ID>", say);
  // empty: the owner names its work itself.
  explicit TEventLane(std::string iName = {});
  // Stops.
  ~TEventLane() { Stop(); }
  TEventLane(const TEventLane&) = delete;
  TEventLane& operator=(const TEventLane&) = delete;

  // Any thread: queues iEvent, counting iBytes until it has run. An event that
  // throws loses itself, not the events after it. Ignored once stopped.
  void Post(std::function<void()> iEvent, size_t iBytes = 0)
  {
    fLane.Enqueue(TLaneEvent{std::move(iEvent), iBytes});
  }
  // Called (from the events' run) once the bytes waiting fall to half of the
  // bound of a HoldBackAbove that returned true. Set before the first Post.
  void SetResumeHook(std::function<void()> iHook) { fLane.SetResumeHook(std::move(iHook)); }
  // True when more than iBound bytes wait: the resume hook is then called
  // once they fell to iBound / 2.
  bool HoldBackAbove(size_t iBound) { return fLane.HoldBackAbove(iBound); }
  size_t PendingBytes() const { return fLane.Bytes(); }
  // True while the calling thread runs one of these events.
  bool InEvent() const { return fLane.InRun(); }
  // Returns once no event waits or runs (or the events are stopped); at once
  // from inside an event. On a worker of the shared pool the events are run
  // here while no other thread runs them.
  void WaitIdle() { fLane.WaitIdle(); }
  // Drops what waits and returns once no event runs (at once from inside an
  // event); none runs afterwards. Idempotent.
  void Stop() { fLane.Close(); }

  // Events run per pool run, so that one busy owner does not keep a pool
  // thread from the others.
  static constexpr size_t cEventsPerRun = 64;

private:
  TPoolLane<TLaneEvent> fLane;
};

#pragma once
// First-in, first-out queue whose items a handler takes strictly one at a
// time in arrival order, on the shared worker pool (no thread of its own). An
// item leaves the queue only after the handler returned with "processed" set;
// an unprocessed item is tried again after the retry wait (or earlier when
// something is enqueued) and blocks the items behind it.
//
// The queue takes everything queued in one step and asks the pool for a run
// only when it goes from empty to non-empty (or while it waits to retry), so
// a burst of items costs one hand-off. A run hands back to the pool after
// cItemsPerRun items, so that one busy queue does not keep a pool thread from
// the others. An owner may bound the queue by count (SetCapacity) and by
// bytes (SetByteCapacity, counting the items queued and those in the
// handler's hands): items beyond either bound are refused. An owner whose
// handler only hands work on may let the queue hold back the wake-ups its
// handler gives threads while more items wait (SetHoldSignals): they are given
// after at most cHeldItems items and whenever a run ends.

#include "Classes/RingQueue.h"
#include "Classes/SerialRunner.h"
#include "Classes/SimpleThread.h"
#include "Classes/WorkerPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

// The byte bound of the program's internal queues (bus receivers, write queues).
inline constexpr size_t cMaxQueuedBytes = size_t(64) * 1024 * 1024;

struct TAsyncQueueTimings {
  uint32_t IdleWait = 10000;  // unused: an idle queue costs nothing (kept for the callers' settings)
  uint32_t RetryWait = 1000;  // ms before an unprocessed item is tried again
};

template <class T>
class TAsyncQueue {
public:
  using TProcessItemEvent = std::function<void(TAsyncQueue& iSender, const T& iItem, bool& ioProcessed)>;

  // A suspended queue keeps what is queued until the owner calls Start().
  // iName names the queue in diagnostics and in reports of a failing handler.
  TAsyncQueue(bool iCreateSuspended, std::string iName, TAsyncQueueTimings iTimings = {})
      : fTimings(iTimings), fName(std::move(iName)),
        fRunner(TSerialRunner::Create([this] { return RunBatch(); }))
  {
    NameTask(this, fName);
    if (!iCreateSuspended)
      Start();
  }

  // Stops (after the handler call in progress), then drops what is queued.
  ~TAsyncQueue()
  {
    Stop();
    NameTask(this, {});
  }

  TAsyncQueue(const TAsyncQueue&) = delete;
  TAsyncQueue& operator=(const TAsyncQueue&) = delete;

  enum class TEnqueueResult { Queued, Refused, Full };

  // Any thread, also from inside the handler. False when the queue is full.
  bool Enqueue(T iItem)
  {
    return EnqueueIf(std::move(iItem), [](bool) { return true; }) == TEnqueueResult::Queued;
  }

  // Appends iItem when iKeep(idle) holds, "idle" being true while nothing is
  // queued or in the handler's hands; iKeep runs under the queue's lock. So
  // Refused means the queue was idle (and stays so). iItem is copied or moved
  // from only when it is queued.
  template <class U, class F>
  TEnqueueResult EnqueueIf(U&& iItem, F&& iKeep)
  {
    bool wake;
    {
      std::lock_guard lock(fLock);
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

  // See above. Set before the queue starts.
  void SetHoldSignals(bool iHold) { fHoldSignals = iHold; }
  static constexpr size_t cHeldItems = 32;
  static constexpr size_t cItemsPerRun = 256;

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

  // Stops handling (waiting for the handler call in progress, unless called
  // from the handler itself); items still queued stay unhandled. Idempotent.
  void Stop() { fRunner->Stop(); }
  bool Stopped() const { return fRunner->Stopped(); }
  // What runs the queue; outlives it while a run is under way (for watching a
  // queue being destroyed from another thread).
  std::shared_ptr<const TSerialRunner> Runner() const { return fRunner; }

  // Items queued and not yet taken by the handler (diagnostics).
  size_t Count() const
  {
    std::lock_guard lock(fLock);
    return fQueue.size();
  }

private:
  // One run on the pool: the items in hand, then what came meanwhile, up to
  // cItemsPerRun items.
  TSerialRunner::TNext RunBatch()
  {
    std::optional<TDeferredSignals> held;
    if (fHoldSignals)
      held.emplace();
    std::shared_ptr<const TProcessItemEvent> handler;
    {
      std::lock_guard lock(fLock);
      fRetrying = false;
      if (fBatch.empty() && fQueue.empty())
        return TSerialRunner::TNext::Idle();
      fBusy = true;  // the loop takes the queue's items into the batch
      handler = fOnProcessItem;
    }
    size_t heldItems = 0;
    for (size_t done = 0; done < cItemsPerRun; ++done) {
      if (fBatch.empty()) {
        // What came meanwhile (often what the handler itself caused) is taken
        // on this thread too, instead of waking another for it.
        std::lock_guard lock(fLock);
        if (fQueue.empty())
          break;
        fBatch.swap(fQueue);
      }
      if (fRunner->Stopped())
        return TSerialRunner::TNext::Idle();
      bool processed = false;
      if (handler && *handler) {
        processed = true;
        try {
          (*handler)(*this, fBatch.front(), processed);
        } catch (...) {
          // The handlers of this program catch their own errors; one that does
          // not must not stop the queue, nor block it by retrying for ever.
          ReportThreadException(Name(), std::current_exception());
          processed = true;
        }
      }
      if (!processed) {
        std::lock_guard lock(fLock);
        fRetrying = true;
        return TSerialRunner::TNext::After(std::chrono::milliseconds(fTimings.RetryWait));
      }
      if (fSizeOf) {
        const size_t bytes = fSizeOf(fBatch.front());
        fBatch.pop_front();
        std::lock_guard lock(fLock);
        fBytes -= std::min(bytes, fBytes);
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
      return TSerialRunner::TNext::Idle();
    }
    return TSerialRunner::TNext::Again();
  }

  const TAsyncQueueTimings fTimings;
  mutable std::mutex fLock;  // guards fQueue, fBusy, fRetrying, fStarted, fName and the handlers
  TRingQueue<T> fQueue;
  TRingQueue<T> fBatch;    // the items in the handler's hands; touched by the run only
  bool fBusy = false;      // the run holds a batch
  bool fRetrying = false;  // the head item waits to be tried again
  bool fStarted = false;
  std::string fName;
  size_t fCapacity = 0;
  size_t fByteCapacity = 0;
  TSizeOf fSizeOf = nullptr;  // set before the first item: read by the run without the lock
  size_t fBytes = 0;          // of the items queued and in the handler's hands
  bool fHoldSignals = false;  // set before the queue starts
  std::shared_ptr<const TProcessItemEvent> fOnProcessItem;
  // Declared last: stopped (in the destructor) before the members its runs use.
  const std::shared_ptr<TSerialRunner> fRunner;
};

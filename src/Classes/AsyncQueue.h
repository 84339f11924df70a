#pragma once
// First-in, first-out queue with one worker thread that hands each item to a
// handler, strictly one at a time in arrival order. An item leaves the queue
// only after the handler returned with "processed" set; an unprocessed item is
// tried again after the retry wait (or earlier when something is enqueued) and
// blocks the items behind it.
//
// The worker takes everything queued in one step and is woken only when the
// queue goes from empty to non-empty (or while it waits to retry), so a burst
// of items costs one wake-up. An owner may bound the queue by count
// (SetCapacity) and by bytes (SetByteCapacity, counting the items queued and
// those in the worker's hands): items beyond either bound are refused. An owner whose handler only hands work on and
// never blocks may let the worker hold back the wake-ups its handler gives
// other threads while more items wait in its hands (SetHoldSignals): they are
// given after at most cHeldItems items and whenever the worker runs dry, so
// a burst costs the threads downstream one wake-up per cHeldItems items.

#include "Classes/SimpleThread.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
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
  uint32_t IdleWait = 10000;  // ms the worker sleeps on an empty queue
  uint32_t RetryWait = 1000;  // ms before an unprocessed item is tried again
};

template <class T>
class TAsyncQueue {
public:
  using TProcessItemEvent = std::function<void(TAsyncQueue& iSender, const T& iItem, bool& ioProcessed)>;

  // A suspended worker starts when the owner calls Thread().Start().
  TAsyncQueue(bool iCreateSuspended, std::string iName, TAsyncQueueTimings iTimings = {})
      : fTimings(iTimings),
        fProcessThread(std::make_unique<TSimpleThread>(
            iCreateSuspended, [this](TSimpleThread& iThread) { ProcessLoop(iThread); }, std::move(iName)))
  {
  }

  // Stops the worker (after the handler call in progress), then drops what is queued.
  ~TAsyncQueue() { Stop(); }

  TAsyncQueue(const TAsyncQueue&) = delete;
  TAsyncQueue& operator=(const TAsyncQueue&) = delete;

  enum class TEnqueueResult { Queued, Refused, Full };

  // Any thread, also from inside the handler. False when the queue is full.
  bool Enqueue(T iItem)
  {
    return EnqueueIf(std::move(iItem), [](bool) { return true; }) == TEnqueueResult::Queued;
  }

  // Appends iItem when iKeep(idle) holds, "idle" being true while nothing is
  // queued or in the worker's hands; iKeep runs under the queue's lock. So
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
      wake = wasEmpty || fRetrying;
    }
    if (wake)
      fProcessThread->SignalEvent();
    return TEnqueueResult::Queued;
  }

  // See above. Set before the worker starts.
  void SetHoldSignals(bool iHold) { fHoldSignals = iHold; }
  static constexpr size_t cHeldItems = 32;

  // Items held at most (0: no bound).
  void SetCapacity(size_t iCapacity)
  {
    std::lock_guard lock(fLock);
    fCapacity = iCapacity;
  }

  // Bytes the items held (queued or in the worker's hands) may take at most,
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

  TSimpleThread& Thread() { return *fProcessThread; }

  // Stops the worker and waits for it; items still queued stay unhandled.
  void Stop() { fProcessThread->Stop(); }

  // Items queued and not yet taken by the worker (diagnostics).
  size_t Count() const
  {
    std::lock_guard lock(fLock);
    return fQueue.size();
  }

private:
  void ProcessLoop(TSimpleThread& iThread)
  {
    std::optional<TDeferredSignals> held;
    if (fHoldSignals)
      held.emplace();
    size_t heldItems = 0;
    std::deque<T> batch;
    while (!iThread.Terminated()) {
      std::shared_ptr<const TProcessItemEvent> handler;
      {
        std::lock_guard lock(fLock);
        if (batch.empty()) {
          batch.swap(fQueue);
          fBusy = !batch.empty();
        }
        handler = fOnProcessItem;
      }
      if (batch.empty()) {
        iThread.WaitForEvent(fTimings.IdleWait);  // hands held signals on first
        continue;
      }
      while (!batch.empty() && !iThread.Terminated()) {
        bool processed = false;
        if (handler && *handler) {
          processed = true;
          try {
            (*handler)(*this, batch.front(), processed);
          } catch (...) {
            // The handlers of this program catch their own errors; one that does
            // not must not stop the queue, nor block it by retrying for ever.
            ReportThreadException(iThread.ThreadName(), std::current_exception());
            processed = true;
          }
        }
        if (!processed) {
          {
            std::lock_guard lock(fLock);
            fRetrying = true;
          }
          iThread.WaitForEvent(fTimings.RetryWait);
          std::lock_guard lock(fLock);
          fRetrying = false;
          handler = fOnProcessItem;
          continue;
        }
        if (fSizeOf) {
          const size_t bytes = fSizeOf(batch.front());
          batch.pop_front();
          std::lock_guard lock(fLock);
          fBytes -= std::min(bytes, fBytes);
        } else {
          batch.pop_front();
        }
        if (held && (batch.empty() || ++heldItems >= cHeldItems)) {
          TDeferredSignals::HandOn();
          heldItems = 0;
        }
      }
    }
  }

  const TAsyncQueueTimings fTimings;
  mutable std::mutex fLock;  // guards fQueue, fBusy, fRetrying and the handlers
  std::deque<T> fQueue;
  bool fBusy = false;      // the worker holds a batch
  bool fRetrying = false;  // the worker waits to retry its head item
  size_t fCapacity = 0;
  size_t fByteCapacity = 0;
  TSizeOf fSizeOf = nullptr;  // set before the first item: read by the worker without the lock
  size_t fBytes = 0;          // of the items queued and in the worker's hands
  bool fHoldSignals = false;  // set before the worker starts
  std::shared_ptr<const TProcessItemEvent> fOnProcessItem;
  // Declared last: destroyed (stopped) before the members its loop uses.
  std::unique_ptr<TSimpleThread> fProcessThread;
};

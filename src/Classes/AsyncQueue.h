#pragma once
// First-in, first-out queue with one worker thread that hands each item to a
// handler, strictly one at a time in arrival order. An item leaves the queue
// only after the handler returned with "processed" set; an unprocessed item is
// tried again after the retry wait (or earlier when something is enqueued) and
// blocks the items behind it.
//
// The worker takes everything queued in one step and is woken only when the
// queue goes from empty to non-empty (or while it waits to retry), so a burst
// of items costs one wake-up.

#include "Classes/SimpleThread.h"

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

struct TAsyncQueueTimings {
  uint32_t IdleWait = 10000;  // ms the worker sleeps on an empty queue
  uint32_t RetryWait = 1000;  // ms before an unprocessed item is tried again
};

template <class T>
class TAsyncQueue {
public:
  using TProcessItemEvent = std::function<void(TAsyncQueue& iSender, const T& iItem, bool& ioProcessed)>;
  // For owners that never refuse an item: everything the worker took in one
  // step, oldest first. Takes precedence over OnProcessItem.
  using TProcessBatchEvent = std::function<void(TAsyncQueue& iSender, const std::deque<T>& iBatch)>;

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

  // Any thread, also from inside the handler.
  void Enqueue(T iItem)
  {
    bool wake;
    {
      std::lock_guard lock(fLock);
      wake = fQueue.empty() || fRetrying;
      fQueue.push_back(std::move(iItem));
    }
    if (wake)
      fProcessThread->SignalEvent();
  }

  // Appends the items of [iFirst, iLast) for which iKeep(item, idle) holds,
  // under one lock and with at most one wake-up. "idle" is true while nothing
  // is queued or in the worker's hands. iKeep runs under the queue's lock.
  // Returns how many were queued.
  template <class It, class F>
  size_t EnqueueRange(It iFirst, It iLast, F&& iKeep)
  {
    size_t added = 0;
    bool wake;
    {
      std::lock_guard lock(fLock);
      const bool wasEmpty = fQueue.empty();
      bool idle = wasEmpty && !fBusy;
      for (; iFirst != iLast; ++iFirst) {
        if (!iKeep(*iFirst, idle))
          continue;
        fQueue.push_back(*iFirst);
        idle = false;
        ++added;
      }
      wake = added > 0 && (wasEmpty || fRetrying);
    }
    if (wake)
      fProcessThread->SignalEvent();
    return added;
  }

  void SetOnProcessItem(TProcessItemEvent iHandler)
  {
    auto handler = std::make_shared<const TProcessItemEvent>(std::move(iHandler));
    std::lock_guard lock(fLock);
    fOnProcessItem = std::move(handler);
  }

  void SetOnProcessBatch(TProcessBatchEvent iHandler)
  {
    auto handler = std::make_shared<const TProcessBatchEvent>(std::move(iHandler));
    std::lock_guard lock(fLock);
    fOnProcessBatch = std::move(handler);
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
    std::deque<T> batch;
    while (!iThread.Terminated()) {
      std::shared_ptr<const TProcessItemEvent> handler;
      std::shared_ptr<const TProcessBatchEvent> batchHandler;
      {
        std::lock_guard lock(fLock);
        if (batch.empty()) {
          batch.swap(fQueue);
          fBusy = !batch.empty();
        }
        handler = fOnProcessItem;
        batchHandler = fOnProcessBatch;
      }
      if (batch.empty()) {
        iThread.WaitForEvent(fTimings.IdleWait);
        continue;
      }
      if (batchHandler && *batchHandler) {
        try {
          (*batchHandler)(*this, batch);
        } catch (...) {
          ReportThreadException(iThread.ThreadName(), std::current_exception());
        }
        batch.clear();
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
        batch.pop_front();
      }
    }
  }

  const TAsyncQueueTimings fTimings;
  mutable std::mutex fLock;  // guards fQueue, fBusy, fRetrying and the handlers
  std::deque<T> fQueue;
  bool fBusy = false;      // the worker holds a batch
  bool fRetrying = false;  // the worker waits to retry its head item
  std::shared_ptr<const TProcessItemEvent> fOnProcessItem;
  std::shared_ptr<const TProcessBatchEvent> fOnProcessBatch;
  // Declared last: destroyed (stopped) before the members its loop uses.
  std::unique_ptr<TSimpleThread> fProcessThread;
};

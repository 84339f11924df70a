#pragma once
// An owner's events, run one at a time and in the order they were posted, on
// the shared worker pool (no thread of its own). For links whose socket lives
// on the I/O reactor: the strand posts what it received here, so a handler
// that blocks (a script, a device write, a log line) holds a pool thread, not
// an I/O thread. The events count the bytes they carry, so a link can stop
// reading while its handler is behind and go on when it caught up.
//
//   auto events = std::make_unique<TSerialEvents>("WebSocketClient Core");
//   events->SetResumeHook([] { /* post: read on */ });
//   events->Post([data] { Handle(data); }, data.size());   // any thread
//   if (events->HoldBackAbove(1 << 20)) /* stop reading until the hook */;
//   events->WaitIdle();   // every event posted so far has run
//   events->Stop();       // none runs any more
//
// A worker that waits for the events (WaitIdle) runs them itself when no
// other thread does, so a wait never needs a free pool thread.

#include "Classes/RingQueue.h"
#include "Classes/SerialRunner.h"

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class TSerialEvents {
public:
  // iName names the events in diagnostics ("WebSocketClient <ID>", say);
  // empty: the owner names its work itself.
  explicit TSerialEvents(std::string iName = {});
  // Stops.
  ~TSerialEvents();
  TSerialEvents(const TSerialEvents&) = delete;
  TSerialEvents& operator=(const TSerialEvents&) = delete;

  // Any thread: queues iEvent, counting iBytes until it has run. An event that
  // throws loses itself, not the events after it. Ignored once stopped.
  void Post(std::function<void()> iEvent, size_t iBytes = 0);
  // Called (from the events' run) once the bytes waiting fall to half of the
  // bound of a HoldBackAbove that returned true. Set before the first Post.
  void SetResumeHook(std::function<void()> iHook);
  // True when more than iBound bytes wait: the resume hook is then called
  // once they fell to iBound / 2.
  bool HoldBackAbove(size_t iBound);
  size_t PendingBytes() const;
  // True while the calling thread runs one of these events.
  bool InEvent() const;
  // Returns once no event waits or runs (or the events are stopped); at once
  // from inside an event. On a worker of the shared pool the events are run
  // here while no other thread runs them.
  void WaitIdle();
  // Drops what waits and returns once no event runs (at once from inside an
  // event); none runs afterwards. Idempotent.
  void Stop();

private:
  struct TEvent {
    std::function<void()> Run;
    size_t Bytes = 0;
  };
  // Runs a batch of events unless another thread runs them; true when more wait.
  bool RunBatch();

  const std::string fName;
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  TRingQueue<TEvent> fQueue;
  size_t fPendingBytes = 0;  // queued and running
  bool fRunning = false;
  std::thread::id fRunningThread;
  int fWaiters = 0;          // WaitIdle calls waiting
  bool fStopped = false;
  size_t fResumeMark = 0;    // non-zero: call the hook at or below this
  std::function<void()> fResumeHook;
  std::shared_ptr<TSerialRunner> fRunner;
};

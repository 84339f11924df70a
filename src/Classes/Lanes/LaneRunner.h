#pragma once
// The engine of a pool lane (PoolLane.h): a run function that a worker pool
// calls again and again, never twice at the same time, whenever the owner asks
// for it (Schedule) or after a delay it asks for from inside a run (a retry).
//
// Not a form of serial work to pick: work that is a list of items or events
// is a TPoolLane or a TEventLane, work of a socket a strand (IOStrand.h). The
// engine is used as it is only where the work is one run with no items to
// queue: a periodic task (a pause after each run), a supervised link's
// reconnect steps (on the connect pool), and a served client, whose strand
// raises flags that one run takes up together.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "Classes/Work/WorkerPool.h"

class TLaneRunner : public IPoolTask, public std::enable_shared_from_this<TLaneRunner> {
public:
  // What a run asks for next.
  struct TNext {
    enum class TKind { Idle, Again, After } Kind = TKind::Idle;
    std::chrono::milliseconds Delay{0};
    static TNext Idle() { return {}; }
    // Another run soon (more work is waiting: the pool's other work goes first).
    static TNext Again() { return {TKind::Again, {}}; }
    // Another run after iDelay, or at once when Schedule is called meanwhile.
    static TNext After(std::chrono::milliseconds iDelay) { return {TKind::After, iDelay}; }
  };
  using TRun = std::function<TNext()>;

  static std::shared_ptr<TLaneRunner> Create(TRun iRun);
  static std::shared_ptr<TLaneRunner> Create(TRun iRun, TWorkerPool& iPool);

  // Any thread, also from inside a run: one more run soon. Calls while a run
  // is waiting to start are folded into it.
  void Schedule();
  // Ends the runs: returns once no run is under way (at once when called
  // from inside a run) and none starts any more. Idempotent.
  void Stop();
  bool Stopped() const;
  // True while the calling thread is inside a run of this runner.
  bool InRun() const;

  TLaneRunner(TRun iRun, TWorkerPool& iPool);  // use Create
  ~TLaneRunner();

private:
  void Post();  // under fLock
  // The posted run: taken up here unless the posting thread took it up itself.
  void RunPoolTask() override;
  void Execute();
  // A pool task: iFirst's run, then the runs it scheduled for this thread.
  static void RunChain(std::shared_ptr<TLaneRunner> iFirst);
  void ArmTimer(std::chrono::milliseconds iDelay);  // under fLock

  const TRun fRun;
  TWorkerPool& fPool;
  mutable std::mutex fLock;
  std::condition_variable fIdle;
  bool fPosted = false;   // a run is posted and has not started
  // Cleared by each post; whoever sets it first (a pool thread taking the
  // posted run, or the posting thread taking it up itself) runs it.
  std::atomic<bool> fClaimed{true};
  bool fRunning = false;
  bool fAgain = false;    // Schedule came during the run
  bool fStopped = false;
  std::thread::id fRunningThread;
  uint64_t fTimerGeneration = 0;  // a timer whose generation is older is stale
  struct TTimer;  // a timer of the I/O reactor, made at the first delay
  std::unique_ptr<TTimer> fTimer;
};

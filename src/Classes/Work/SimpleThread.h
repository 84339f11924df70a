#pragma once
// A named worker thread that runs one procedure and owns one wake-up event.
//
// The procedure receives its thread so it can loop on Terminated() and sleep in
// WaitForEvent(). Destroying the object is the way to stop it: terminate,
// signal, wait for the end. Nothing is ever detached.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

class TSimpleThread {
public:
  using TProc = std::function<void(TSimpleThread& iThread)>;

  // A suspended thread does not run until Start(); iName may be empty.
  TSimpleThread(bool iCreateSuspended, TProc iProc, std::string iName);
  ~TSimpleThread();

  TSimpleThread(const TSimpleThread&) = delete;
  TSimpleThread& operator=(const TSimpleThread&) = delete;

  // Starts a suspended thread; does nothing when it already runs or was stopped.
  void Start();

  // On the thread itself: returns at once when told to terminate; otherwise
  // waits until the event is signalled or iTimeout ms have passed. The event is
  // reset only after the wait returns, so a signal given before the wait is
  // never lost. Returns true when woken by the event (or by termination).
  // Signals this thread held back (TDeferredSignals) are handed on first.
  bool WaitForEvent(uint32_t iTimeout);
  // Any thread. Inside a TDeferredSignals scope of the calling thread the
  // signal is given when the scope hands its signals on.
  void SignalEvent();

  // Sets the terminated flag and signals the event; does not wait.
  void Terminate();
  bool Terminated() const;
  // Terminates, signals and waits until the procedure has returned. Idempotent.
  // Called from the thread's own procedure it only terminates (a thread is
  // never destroyed from its own procedure).
  void Stop();

  void SetThreadName(std::string iName);
  std::string ThreadName() const;
  std::thread::id ThreadID() const;

  // The wake-up event; shared, so that a signal held back by another thread
  // stays harmless when this thread is gone before it is given.
  struct TEvent;

private:
  void Execute();

  TProc fProc;
  const std::shared_ptr<TEvent> fEvent;
  mutable std::mutex fLock;  // guards everything below
  std::atomic<bool> fTerminated{false};  // written under fLock and the event's lock, read anywhere
  std::atomic<bool> fStarted{false};  // written under fLock, read anywhere
  bool fFinished = false;
  std::string fName;
  std::thread fThread;
  std::mutex fJoinLock;  // serialises Stop() callers
};

// Holds back the wake-up signals the calling thread gives to other threads
// while the scope is open and gives each of them once when the outermost scope
// ends (or at HandOn), so that a burst of hand-offs to a sleeping thread costs
// one wake-up instead of one per item, and a signal is never given while the
// caller holds a lock the woken thread is about to take. Scopes nest; a
// thread that waits in WaitForEvent hands its held signals on first.
class TDeferredSignals {
public:
  TDeferredSignals();
  ~TDeferredSignals();
  TDeferredSignals(const TDeferredSignals&) = delete;
  TDeferredSignals& operator=(const TDeferredSignals&) = delete;

  // Gives every signal the calling thread holds back now.
  static void HandOn();
  // For wake-ups of other kinds (the shared worker pool): inside a scope of
  // the calling thread it returns true and iWake(iKey) is called once per
  // iKey when the signals are handed on; outside one it returns false and
  // the caller wakes at once. iKey must outlive the scope.
  static bool HoldWake(const void* iKey, void (*iWake)(const void* iKey));
};

// --- Thread names -----------------------------------------------------------
// The operating system keeps only 15 bytes of a thread's name; the full names
// are kept here for crash reports and diagnostics.

// Names the calling thread (registry and operating system). An empty name
// removes the thread from the registry.
void NameCurrentThread(std::string_view iName);
// The registered full name of a thread, or empty.
std::string GetThreadName(std::thread::id iThread);
// Every registered thread with its full name (a copy).
std::map<std::thread::id, std::string> ThreadNamesSnapshot();
// iName cut to at most 15 bytes without splitting a UTF-8 sequence.
std::string ShortThreadName(std::string_view iName);

// Writes what escaped a thread body to standard error; used by the catch-all
// of every thread body of this program.
void ReportThreadException(std::string_view iThreadName, std::exception_ptr iError) noexcept;

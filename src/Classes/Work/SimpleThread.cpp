#include "Classes/Work/SimpleThread.h"

#include "Classes/Text/Utf8.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>
#include <vector>

namespace {

// Never destroyed: the shared pools' threads take their names out when they
// are joined at exit, which may come after this file's statics would be gone.
std::mutex& NamesLock()
{
  static auto* lock = new std::mutex;
  return *lock;
}

std::map<std::thread::id, std::string>& Names()
{
  static auto* names = new std::map<std::thread::id, std::string>;
  return *names;
}

void RegisterName(std::thread::id iThread, std::string_view iName)
{
  std::lock_guard lock(NamesLock());
  if (iName.empty())
    Names().erase(iThread);
  else
    Names()[iThread] = std::string(iName);
}

void SetOSName(pthread_t iThread, std::string_view iName)
{
  const std::string shortName = ShortThreadName(iName);
  pthread_setname_np(iThread, shortName.c_str());
}

}  // namespace

struct TSimpleThread::TEvent {
  std::mutex Lock;
  std::condition_variable Condition;
  bool Signalled = false;  // guarded by Lock

  void Signal()
  {
    {
      std::lock_guard lock(Lock);
      Signalled = true;
    }
    Condition.notify_all();
  }
};

namespace {

// The signals the current thread holds back, each event once.
struct THeldSignals {
  int Depth = 0;
  std::vector<std::shared_ptr<TSimpleThread::TEvent>> Events;
  std::vector<std::pair<const void*, void (*)(const void*)>> Wakes;  // HoldWake, each key once
};
thread_local THeldSignals tHeld;

}  // namespace

TDeferredSignals::TDeferredSignals()
{
  ++tHeld.Depth;
}

TDeferredSignals::~TDeferredSignals()
{
  if (--tHeld.Depth == 0)
    HandOn();
}

namespace {

// Gives each held item to iGive. Swapped out first, so that one held from
// here on is not given twice; the vector keeps its capacity for the next burst.
template <class T, class TGive>
void GiveHeld(std::vector<T>& ioHeld, TGive iGive)
{
  if (ioHeld.empty())
    return;
  std::vector<T> items;
  items.swap(ioHeld);
  for (const T& item : items)
    iGive(item);
  items.clear();
  if (ioHeld.empty())
    ioHeld.swap(items);
}

}  // namespace

void TDeferredSignals::HandOn()
{
  GiveHeld(tHeld.Events, [](const std::shared_ptr<TSimpleThread::TEvent>& iEvent) { iEvent->Signal(); });
  GiveHeld(tHeld.Wakes, [](const std::pair<const void*, void (*)(const void*)>& iWake) { iWake.second(iWake.first); });
}

bool TDeferredSignals::HoldWake(const void* iKey, void (*iWake)(const void* iKey))
{
  if (tHeld.Depth == 0)
    return false;
  for (const auto& held : tHeld.Wakes)
    if (held.first == iKey)
      return true;
  tHeld.Wakes.emplace_back(iKey, iWake);
  return true;
}

std::string ShortThreadName(std::string_view iName)
{
  constexpr size_t kMax = 15;
  // A multi-byte character is not split.
  return std::string(iName.substr(0, Utf8CutPoint(iName, kMax)));
}

void NameCurrentThread(std::string_view iName)
{
  RegisterName(std::this_thread::get_id(), iName);
  if (!iName.empty())
    SetOSName(pthread_self(), iName);
}

std::string GetThreadName(std::thread::id iThread)
{
  std::lock_guard lock(NamesLock());
  auto it = Names().find(iThread);
  return it == Names().end() ? std::string() : it->second;
}

std::map<std::thread::id, std::string> ThreadNamesSnapshot()
{
  std::lock_guard lock(NamesLock());
  return Names();
}

void ReportThreadException(std::string_view iThreadName, std::exception_ptr iError) noexcept
{
  std::string what = "unknown exception";
  try {
    if (iError)
      std::rethrow_exception(iError);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Thread \"%.*s\": uncaught exception: %s\n", static_cast<int>(iThreadName.size()),
               iThreadName.data(), what.c_str());
  std::fflush(stderr);
}

TSimpleThread::TSimpleThread(bool iCreateSuspended, TProc iProc, std::string iName)
    : fProc(std::move(iProc)), fEvent(std::make_shared<TEvent>()), fName(std::move(iName))
{
  if (!iCreateSuspended)
    Start();
}

TSimpleThread::~TSimpleThread()
{
  Stop();
}

void TSimpleThread::Start()
{
  // Owners call this with every hand-off (the thread starts with the first).
  if (fStarted.load(std::memory_order_acquire))
    return;
  std::lock_guard lock(fLock);
  if (fStarted || fTerminated)
    return;
  fStarted = true;
  fThread = std::thread([this] { Execute(); });
}

void TSimpleThread::Execute()
{
  std::string name;
  {
    // Under the lock so that a concurrent SetThreadName cannot be overtaken.
    std::lock_guard lock(fLock);
    name = fName;
    if (!name.empty())
      NameCurrentThread(name);
  }
  try {
    if (fProc)
      fProc(*this);
  } catch (...) {
    ReportThreadException(name, std::current_exception());
  }
  std::lock_guard lock(fLock);
  fFinished = true;
  RegisterName(std::this_thread::get_id(), {});
}

bool TSimpleThread::WaitForEvent(uint32_t iTimeout)
{
  // Whoever this thread held signals back for must not wait for it to wake.
  TDeferredSignals::HandOn();
  std::unique_lock lock(fEvent->Lock);
  if (fTerminated)
    return true;
  const bool woken = fEvent->Condition.wait_for(lock, std::chrono::milliseconds(iTimeout),
                                                [this] { return fEvent->Signalled || fTerminated.load(); });
  fEvent->Signalled = false;
  return woken;
}

void TSimpleThread::SignalEvent()
{
  if (tHeld.Depth > 0) {
    if (std::find(tHeld.Events.begin(), tHeld.Events.end(), fEvent) == tHeld.Events.end())
      tHeld.Events.push_back(fEvent);
    return;
  }
  fEvent->Signal();
}

void TSimpleThread::Terminate()
{
  {
    std::lock_guard lock(fLock);
    std::lock_guard event(fEvent->Lock);
    fTerminated = true;
    fEvent->Signalled = true;
  }
  fEvent->Condition.notify_all();
}

bool TSimpleThread::Terminated() const
{
  return fTerminated.load();
}

void TSimpleThread::Stop()
{
  Terminate();
  std::lock_guard joinLock(fJoinLock);
  if (fThread.joinable()) {
    // A procedure that stops its own thread must not join itself.
    if (fThread.get_id() == std::this_thread::get_id())
      return;
    fThread.join();
  }
}

void TSimpleThread::SetThreadName(std::string iName)
{
  std::lock_guard lock(fLock);
  fName = std::move(iName);
  if (fStarted && !fFinished && fThread.joinable()) {
    RegisterName(fThread.get_id(), fName);
    if (!fName.empty())
      SetOSName(fThread.native_handle(), fName);
  }
}

std::string TSimpleThread::ThreadName() const
{
  std::lock_guard lock(fLock);
  return fName;
}

std::thread::id TSimpleThread::ThreadID() const
{
  std::lock_guard lock(fLock);
  return fThread.get_id();
}

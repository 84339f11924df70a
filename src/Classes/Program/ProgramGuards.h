#pragma once
// Guards around the program's main routine: a freeze watchdog for the
// headless loop, and the route of an exception that escapes the main routine
// to the crash reporter's bug-report file.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// Watches a loop that says it is alive (Alive) at least once per timeout.
// When it stays silent for the whole timeout, the report is written once
// (reason and the state of every thread of the process), and again only
// after the loop has come back to life and fallen silent anew.
class TFreezeWatchdog {
public:
  using TReport = std::function<void(const std::string& iReason, const std::string& iDetails)>;
  static constexpr std::chrono::milliseconds cDefaultTimeout{60'000};

  // iReport empty: WriteBugReport (the crash reporter's file). The watch
  // starts now, as if the loop had just said it was alive.
  explicit TFreezeWatchdog(std::chrono::milliseconds iTimeout = cDefaultTimeout, TReport iReport = {});
  ~TFreezeWatchdog();
  TFreezeWatchdog(const TFreezeWatchdog&) = delete;
  TFreezeWatchdog& operator=(const TFreezeWatchdog&) = delete;

  // Any thread.
  void Alive();

private:
  void Watch();

  const std::chrono::milliseconds fTimeout;
  TReport fReport;
  std::mutex fLock;
  std::condition_variable fWake;
  std::chrono::steady_clock::time_point fLastAlive;
  bool fStopping = false;
  std::thread fThread;
};

// One line per thread of this process: its ID, kernel name, scheduler state
// and the kernel function it waits in; then the full names of our named threads.
std::string DescribeThreadStates();

// Runs the program's main routine. An exception that escapes it is printed
// to standard error as "Ordalink: <message>" and written to the bug-report
// file ("unhandled exception: <message>"); the exit code is then 1.
int RunGuardedMain(const std::function<int()>& iMain);

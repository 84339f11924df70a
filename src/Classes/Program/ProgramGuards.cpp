/*
 * DescribeThreadStates reads /proc/self/task to build the details that TFreezeWatchdog hands to
 * its report callback. The watchdog runs Watch on its own thread. fLock guards fLastAlive and
 * fStopping, which Alive and the destructor set, and fWake wakes Watch early on stop.
 * RunGuardedMain sends what escapes the main routine to stderr and WriteBugReport.
 */
#include "Classes/Program/ProgramGuards.h"

#include "Classes/Program/CrashReport.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

std::string ReadFirstLine(const std::filesystem::path& iFile)
{
  std::ifstream in(iFile);
  std::string line;
  std::getline(in, line);
  return line;
}

const char* StateName(char iState)
{
  switch (iState) {
  case 'R': return "running";
  case 'S': return "sleeping";
  case 'D': return "waiting for I/O";
  case 'T': return "stopped";
  case 't': return "traced";
  case 'Z': return "zombie";
  case 'X': return "dead";
  case 'I': return "idle";
  }
  return "unknown";
}

}  // namespace

std::string DescribeThreadStates()
{
  namespace fs = std::filesystem;
  std::vector<long> tids;
  std::error_code ec;
  // If the folder cannot be read, ec is set and no entries follow, giving "Threads: 0".
  for (const auto& entry : fs::directory_iterator("/proc/self/task", ec))
    tids.push_back(std::strtol(entry.path().filename().c_str(), nullptr, 10));
  // Sorted as numbers, so 99 comes before 100.
  std::sort(tids.begin(), tids.end());

  std::string text = fmt::format("Threads: {}\n", tids.size());
  for (const long tid : tids) {
    const fs::path task = fs::path("/proc/self/task") / std::to_string(tid);
    // "pid (comm) state ...": the name may hold blanks and parentheses.
    const std::string stat = ReadFirstLine(task / "stat");
    // The last ")" is used, so a name holding ")" still parses: in "12 (a) b) S 1", close + 2
    // holds 'S'. A line too short gives '?'.
    const size_t close = stat.rfind(')');
    const char state = close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : '?';
    std::string wchan = ReadFirstLine(task / "wchan");
    if (wchan.empty() || wchan == "0") wchan = "-";
    text += fmt::format("  {} {}: {} ({}), waiting in {}\n", tid, ReadFirstLine(task / "comm"), state,
                        StateName(state), wchan);
  }
  std::vector<std::string> names;
  for (const auto& [id, name] : ThreadNamesSnapshot()) names.push_back(name);
  std::sort(names.begin(), names.end());
  text += fmt::format("Named threads: {}\n", names.size());
  for (const std::string& name : names) text += fmt::format("  {}\n", name);
  // Queues, timers and links that run on the shared threads.
  std::vector<std::string> tasks = TaskNamesSnapshot();
  std::sort(tasks.begin(), tasks.end());
  text += fmt::format("Named tasks: {}\n", tasks.size());
  for (const std::string& name : tasks) text += fmt::format("  {}\n", name);
  return text;
}

TFreezeWatchdog::TFreezeWatchdog(std::chrono::milliseconds iTimeout, TReport iReport)
    : fTimeout(iTimeout), fReport(std::move(iReport)), fLastAlive(std::chrono::steady_clock::now())
{
  if (!fReport)
    fReport = [](const std::string& iReason, const std::string& iDetails) { WriteBugReport(iReason, iDetails); };
  // The thread starts after every field it reads is set, and an exception escaping Watch goes to
  // ReportThreadException.
  fThread = std::thread([this] {
    try {
      Watch();
    } catch (...) {
      ReportThreadException("FreezeWatchdog", std::current_exception());
    }
    NameCurrentThread("");
  });
}

TFreezeWatchdog::~TFreezeWatchdog()
{
  {
    std::lock_guard lock(fLock);
    // Set under the lock, so Watch cannot check it and then begin waiting after the notify.
    fStopping = true;
  }
  fWake.notify_all();
  fThread.join();
}

void TFreezeWatchdog::Alive()
{
  std::lock_guard lock(fLock);
  fLastAlive = std::chrono::steady_clock::now();
}

void TFreezeWatchdog::Watch()
{
  NameCurrentThread("FreezeWatchdog");
  std::unique_lock lock(fLock);
  // min marks nothing reported yet; fLastAlive, taken from now(), differs from it.
  auto reportedFor = std::chrono::steady_clock::time_point::min();
  while (!fStopping) {
    const auto due = fLastAlive + fTimeout;
    // Waits while the timeout has not run out since the last Alive, or while this silence is
    // already reported. Take a 60 s timeout with the last Alive at 0: the report comes at 60 and
    // the recheck at 120. An Alive at 100 ends that state, making 160 the next due time.
    if (std::chrono::steady_clock::now() < due || reportedFor == fLastAlive) {
      // Reported already: look again once a timeout has passed.
      fWake.wait_until(lock, reportedFor == fLastAlive ? std::chrono::steady_clock::now() + fTimeout : due);
      continue;
    }
    reportedFor = fLastAlive;
    const auto silent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - fLastAlive);
    // Unlocked while the report is built and written, so the loop's Alive calls are not held up.
    lock.unlock();
    try {
      fReport(fmt::format("freeze: the main loop has been silent for {} ms", silent.count()), DescribeThreadStates());
    } catch (...) {
      // A report that cannot be written must not end the watch.
    }
    lock.lock();
  }
}

int RunGuardedMain(const std::function<int()>& iMain)
{
  std::string message;
  try {
    return iMain();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "an exception of unknown type";
  }
  // Before InstallCrashReporter the report path is empty, so only this line appears.
  std::fprintf(stderr, "Ordalink: %s\n", message.c_str());
  WriteBugReport("unhandled exception: " + message);
  return 1;
}

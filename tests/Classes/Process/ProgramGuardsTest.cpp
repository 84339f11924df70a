// The freeze watchdog of the headless loop and the route of an exception
// that escapes the main routine to the bug-report file.

#include "Classes/Program/CrashReport.h"
#include "Classes/Program/ProgramGuards.h"
#include "Classes/Work/SimpleThread.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testutil::ReadFile;
using testutil::WaitUntil;

namespace {

// Gathers reports from the watchdog's thread. Sink returns a callback bound to this object, so a
// TReports must outlive every watchdog given its sink.
struct TReports {
  std::mutex Lock;
  std::vector<std::pair<std::string, std::string>> Items;

  TFreezeWatchdog::TReport Sink()
  {
    return [this](const std::string& iReason, const std::string& iDetails) {
      std::lock_guard lock(Lock);
      Items.emplace_back(iReason, iDetails);
    };
  }
  size_t Count()
  {
    std::lock_guard lock(Lock);
    return Items.size();
  }
};

TEST(FreezeWatchdog, SilentLoopIsReportedOnceWithEveryThreadsState)
{
  // A named thread that waits, to be found in the report.
  std::promise<void> done;
  std::promise<void> named;
  // The sleeper names itself and then blocks, so the report can list it as sleeping under that
  // name. Waiting on named ensures the name is set before the watchdog starts.
  std::thread sleeper([&] {
    NameCurrentThread("Sleeper for the watchdog test");
    named.set_value();
    done.get_future().wait();
    NameCurrentThread("");
  });
  named.get_future().wait();

  TReports reports;
  {
    // With a 100 ms limit and no Alive call, the first report comes once the loop has been silent
    // that long.
    TFreezeWatchdog watchdog(100ms, reports.Sink());
    ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 1; }));
    {
      std::lock_guard lock(reports.Lock);
      const auto& [reason, details] = reports.Items[0];
      EXPECT_TRUE(reason.starts_with("freeze: the main loop has been silent for ")) << reason;
      EXPECT_NE(details.find("Threads: "), std::string::npos) << details;
      // The main thread is listed under the process id, as on Linux its thread id equals the pid.
      EXPECT_NE(details.find(std::to_string(::getpid()) + " "), std::string::npos) << "the main thread";
      EXPECT_NE(details.find("(sleeping)"), std::string::npos) << details;
      EXPECT_NE(details.find("  Sleeper for the watchdog test\n"), std::string::npos) << details;
      // The watchdog's own thread is listed as FreezeWatchdog.
      EXPECT_NE(details.find("  FreezeWatchdog\n"), std::string::npos) << details;
    }
    // Still the same silence: no second report.
    std::this_thread::sleep_for(400ms);
    // 400 ms is four more limits of silence, yet one unbroken silence gives one report.
    EXPECT_EQ(reports.Count(), 1u);
    // Alive again, then silent again: reported anew.
    watchdog.Alive();
    // Alive ends the silence, so the next one yields a second report.
    ASSERT_TRUE(WaitUntil([&] { return reports.Count() == 2; }));
  }
  done.set_value();
  sleeper.join();
}

TEST(FreezeWatchdog, LoopThatStaysAliveIsNeverReported)
{
  TReports reports;
  {
    // A 2 s limit never passes in 30 steps of 10 ms, and destroying the watchdog must not wait out
    // the limit.
    TFreezeWatchdog watchdog(2s, reports.Sink());
    for (int i = 0; i < 30; ++i) {
      watchdog.Alive();
      std::this_thread::sleep_for(10ms);
    }
  }  // ends at once, whatever its timeout
  EXPECT_EQ(reports.Count(), 0u);
}

// In a child with the reporter installed, as the program has it.
TEST(RunGuardedMain, EscapingExceptionIsWrittenToTheBugReport)
{
  // A null Reason means main returns normally, and no report file may exist.
  struct TCase {
    std::function<int()> Main;
    int ExitCode;
    const char* Reason;  // nullptr: no report
  };
  // An escaping exception gives exit code 1 and a report with its message, or a fixed text for a
  // type that is not a standard exception; a returned value becomes the exit code.
  const TCase cases[] = {
      {[]() -> int { throw std::runtime_error("engine could not start"); }, 1,
       "Reason: unhandled exception: engine could not start\n"},
      {[]() -> int { throw 42; }, 1, "Reason: unhandled exception: an exception of unknown type\n"},
      {[] { return 7; }, 7, nullptr},
  };
  for (const TCase& t : cases) {
    testutil::TTempDir dir("ordalink-guard");
    const auto file = dir.Path() / "bugreport.txt";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child installs the reporter as the program does and exits with what RunGuardedMain
    // returns.
    if (child == 0) {
      InstallCrashReporter(file.string());
      ::_exit(RunGuardedMain(t.Main));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), t.ExitCode);
    if (t.Reason)
      EXPECT_NE(ReadFile(file).find(t.Reason), std::string::npos) << ReadFile(file);
    else
      EXPECT_FALSE(std::filesystem::exists(file));
  }
}

}  // namespace

/*
 * Checks the crash reporter in forked children, so that a fatal signal or termination ends only
 * the child; the test then inspects the child's wait status and report file. Built without
 * sanitizers, the file replaces malloc, calloc and realloc with wrappers that end the process with
 * cAllocatedInHandler once gAllocationEndsProcess is set. This lets one test detect an allocation
 * made inside the signal handler. The last test writes a report on demand in the test process
 * itself.
 */
#include "Classes/Program/CrashReport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using testutil::ReadFile;

// A signal handler must not allocate: the crashing thread may hold the
// allocator's lock. Without sanitizers (which bring their own allocator) this
// test program routes malloc through a switch that ends the process instead.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORDALINK_TEST_ALLOCATIONS 0
#else
#define ORDALINK_TEST_ALLOCATIONS 1
#include <atomic>
#include <cstddef>
namespace {
// Relaxed ordering suffices: the flag is set and read in the same child, on the thread that raises
// the signal.
std::atomic<bool> gAllocationEndsProcess{false};
constexpr int cAllocatedInHandler = 99;
void CheckAllocation()
{
  // _exit, not exit, so that no exit handlers run and allocate on the way out.
  if (gAllocationEndsProcess.load(std::memory_order_relaxed)) ::_exit(cAllocatedInHandler);
}
} // namespace
extern "C" {
// glibc's own allocator entry points, to which the wrappers forward after the check.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* malloc(size_t iSize)
{
  CheckAllocation();
  return __libc_malloc(iSize);
}
void* calloc(size_t iCount, size_t iSize)
{
  CheckAllocation();
  return __libc_calloc(iCount, iSize);
}
void* realloc(void* iBlock, size_t iSize)
{
  CheckAllocation();
  return __libc_realloc(iBlock, iSize);
}
}
#endif

namespace {

// Installs the reporter in a forked child that then runs iCrash; the child's
// wait status.
int StatusOfCrashingChild(const std::filesystem::path& iReportFile, const std::function<void()>& iCrash)
{
  // Returns -1 if fork or waitpid fails, otherwise the raw wait status. A child whose iCrash
  // returns exits with 0, which shows up as a normal exit.
  const pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    InstallCrashReporter(iReportFile.string());
    iCrash();
    ::_exit(0);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child) return -1;
  return status;
}

TEST(CrashReport, FatalSignalWritesReportAndKeepsSignalAsExitStatus)
{
  testutil::TTempDir dir("ordalink-crash");
  const auto file = dir.Path() / "bugreport.txt";
  const int status = StatusOfCrashingChild(file, [] { ::raise(SIGSEGV); });
  ASSERT_NE(status, -1);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  const std::string report = ReadFile(file);
  EXPECT_NE(report.find("Reason: SIGSEGV"), std::string::npos) << report;
  EXPECT_NE(report.find("Backtrace:"), std::string::npos);
  // The report must not be readable by other users.
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

#if ORDALINK_TEST_ALLOCATIONS
TEST(CrashReport, FatalSignalHandlerDoesNotAllocate)
{
  testutil::TTempDir dir("ordalink-crash");
  const auto file = dir.Path() / "bugreport.txt";
  const int status = StatusOfCrashingChild(file, [] {
    // Set just before the signal, so the reporter's installation may still allocate.
    gAllocationEndsProcess = true;
    ::raise(SIGSEGV);
  });
  ASSERT_NE(status, -1);
  // An exit with cAllocatedInHandler means the handler allocated; otherwise the child must die by
  // SIGSEGV.
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == cAllocatedInHandler) << "the handler allocated";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  // The report is whole, backtrace frames included.
  const std::string report = ReadFile(file);
  const size_t backtrace = report.find("Backtrace:\n");
  ASSERT_NE(backtrace, std::string::npos) << report;
  // More than 20 bytes after the heading shows that frames were written, not just the heading.
  EXPECT_GT(report.size(), backtrace + 20) << report;
  EXPECT_NE(report.find("\nProcess: "), std::string::npos) << report;
}
#endif

TEST(CrashReport, UnhandledExceptionNamesItsMessage)
{
  testutil::TTempDir dir("ordalink-crash");
  const auto file = dir.Path() / "bugreport.txt";
  const int status = StatusOfCrashingChild(file, [] {
    try {
      throw std::runtime_error("queue overflow");
    } catch (...) {
      // Calling std::terminate while an exception is current lets the reporter name its message;
      // the child must then end by a signal.
      std::terminate();
    }
  });
  ASSERT_NE(status, -1);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(ReadFile(file).find("unhandled exception: queue overflow"), std::string::npos);
}

TEST(CrashReport, OnDemandReportDoesNotEndTheProcess)
{
  testutil::TTempDir dir("ordalink-crash");
  const auto file = dir.Path() / "bugreport.txt";
  InstallCrashReporter(file.string());
  EXPECT_EQ(GetBugReportFile(), file.string());
  // Writing on demand returns true and leaves the process running, with the given reason and state
  // text in the report.
  EXPECT_TRUE(WriteBugReport("user request", "Connections: 0"));
  const std::string report = ReadFile(file);
  EXPECT_NE(report.find("Reason: user request"), std::string::npos);
  // The state description stands before the backtrace.
  EXPECT_LT(report.find("Connections: 0"), report.find("Backtrace:")) << report;
}

} // namespace

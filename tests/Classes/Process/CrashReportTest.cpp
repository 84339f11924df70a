#include "Classes/CrashReport.h"

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <sys/wait.h>
#include <unistd.h>

using testutil::ReadFile;

namespace {

// Installs the reporter in a forked child that then runs iCrash; the child's
// wait status.
int StatusOfCrashingChild(const std::filesystem::path& iReportFile, const std::function<void()>& iCrash)
{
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
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST(CrashReport, UnhandledExceptionNamesItsMessage)
{
  testutil::TTempDir dir("ordalink-crash");
  const auto file = dir.Path() / "bugreport.txt";
  const int status = StatusOfCrashingChild(file, [] {
    try {
      throw std::runtime_error("queue overflow");
    } catch (...) {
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
  EXPECT_TRUE(WriteBugReport("user request", "Connections: 0"));
  const std::string report = ReadFile(file);
  EXPECT_NE(report.find("Reason: user request"), std::string::npos);
  // The state description stands before the backtrace.
  EXPECT_LT(report.find("Connections: 0"), report.find("Backtrace:")) << report;
}

} // namespace

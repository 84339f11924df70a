#include "Classes/CrashReport.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

std::string ReadFile(const std::filesystem::path& iPath)
{
  std::ifstream in(iPath);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::filesystem::path TempReportFile()
{
  auto dir = std::filesystem::temp_directory_path() /
             ("ordalink-crash-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::create_directories(dir);
  return dir / "bugreport.txt";
}

TEST(CrashReport, FatalSignalWritesReportAndKeepsSignalAsExitStatus)
{
  const auto file = TempReportFile();
  std::filesystem::remove(file);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallCrashReporter(file.string());
    ::raise(SIGSEGV);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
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
  const auto file = TempReportFile();
  std::filesystem::remove(file);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstallCrashReporter(file.string());
    try {
      throw std::runtime_error("queue overflow");
    } catch (...) {
      std::terminate();
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_NE(ReadFile(file).find("unhandled exception: queue overflow"), std::string::npos);
}

TEST(CrashReport, OnDemandReportDoesNotEndTheProcess)
{
  const auto file = TempReportFile();
  InstallCrashReporter(file.string());
  EXPECT_EQ(GetBugReportFile(), file.string());
  EXPECT_TRUE(WriteBugReport("user request"));
  EXPECT_NE(ReadFile(file).find("Reason: user request"), std::string::npos);
}

} // namespace

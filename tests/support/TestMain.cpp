// Entry point of every test executable.
#include "Requirements.h"

#include "Classes/Program/CrashReport.h"

#include <gmock/gmock.h>

#include <unistd.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <string>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ORDALINK_SANITIZED 1
#endif

namespace {

// A crash of a test process leaves a backtrace in the folder scripts/test
// names, which prints it (symbolised) when the run fails: a crash seen once
// in a long run can then be read instead of guessed. Sanitized builds keep
// their own, better reports.
void InstallTestCrashReport(int iArgc, char** iArgv)
{
#ifndef ORDALINK_SANITIZED
  const char* folder = std::getenv("ORDALINK_CRASH_DIR");
  if (!folder || !*folder) return;
  std::string tests = "all";
  for (int i = 1; i < iArgc; ++i) {
    const std::string argument = iArgv[i];
    if (argument.rfind("--gtest_filter=", 0) == 0) tests = argument.substr(15);
  }
  for (char& c : tests)
    if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_') c = '_';
  InstallCrashReporter(std::string(folder) + "/" + tests.substr(0, 120) + "-" + std::to_string(getpid()) + ".txt");
#else
  (void)iArgc;
  (void)iArgv;
#endif
}

} // namespace

int main(int argc, char** argv)
{
  // A peer closing a socket must fail a write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "C");
  InstallTestCrashReport(argc, argv);
  ::testing::InitGoogleMock(&argc, argv);
  testutil::InstallSkipRecorder();
  return RUN_ALL_TESTS();
}

// Entry point of every test executable.
#include "Requirements.h"

#include <gmock/gmock.h>

#include <clocale>
#include <csignal>

int main(int argc, char** argv)
{
  // A peer closing a socket must fail a write, not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::setlocale(LC_ALL, "C");
  ::testing::InitGoogleMock(&argc, argv);
  testutil::InstallSkipRecorder();
  return RUN_ALL_TESTS();
}

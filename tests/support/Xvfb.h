#pragma once
// A private X server for tests: Xvfb on a display it picks itself, stopped
// (SIGTERM, then SIGKILL) when the object goes.

#include "support/TestUtil.h"

#include <chrono>
#include <filesystem>
#include <string>

namespace xsession {

class TXvfb {
public:
  ~TXvfb();
  // False (with the reason in Error()) when the server cannot be started.
  bool Start(const std::filesystem::path& iLogFile, std::chrono::milliseconds iTimeout = std::chrono::seconds(20));
  // ":<n>", valid after a successful Start.
  const std::string& Display() const { return fDisplay; }
  const std::string& Error() const { return fError; }
  void Stop() { fProcess.Stop(); }

private:
  testutil::TChildProcess fProcess;
  std::string fDisplay;
  std::string fError;
};

}  // namespace xsession

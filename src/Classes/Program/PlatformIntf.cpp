/*
 * Reads the version from build-time macros and the time from the steady clock. With version 3.1.4
 * build 7, GetVersionText(true, true) gives "3.1.4 Build 7" and GetVersionText(false, true) gives
 * "3.1".
 */
#include "Classes/Program/PlatformIntf.h"

#include "OrdalinkVersion.h"

#include <fmt/printf.h>

#include <chrono>

bool GetOwnFileVersion(TFileVersion& oVersion)
{
  oVersion.Major = ORDALINK_VERSION_MAJOR;
  oVersion.Minor = ORDALINK_VERSION_MINOR;
  oVersion.Release = ORDALINK_VERSION_RELEASE;
  oVersion.Build = ORDALINK_VERSION_BUILD;
  return true;
}

uint64_t GetTickCount64()
{
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

std::string GetVersionText(bool iWithRelease, bool iWithBuild)
{
  TFileVersion v;
  GetOwnFileVersion(v);
  std::string result = fmt::sprintf("%d.%d", v.Major, v.Minor);
  if (iWithRelease) {
    result += fmt::sprintf(".%d", v.Release);
    if (iWithBuild)
      result += fmt::sprintf(" Build %d", v.Build);
  }
  return result;
}

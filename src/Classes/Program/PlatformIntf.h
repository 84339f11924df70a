#pragma once
// What the program asks of the operating system and its own build.

#include <cstdint>
#include <string>

struct TFileVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Build = 0;
};

// The four numbers of the program's own version (fixed at build time). True: the
// program always carries a version.
bool GetOwnFileVersion(TFileVersion& oVersion);
// "major.minor", then ".release" when iWithRelease, and after that " Build n"
// when iWithBuild as well (the build is only shown together with the release).
std::string GetVersionText(bool iWithRelease, bool iWithBuild);

// Milliseconds from a fixed point in the past (monotonic, never wraps, not
// changed by setting the clock). Safe from any thread.
uint64_t GetTickCount64();

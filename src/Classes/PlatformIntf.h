#pragma once
// What the program asks of the operating system and its own build.

#include <cstdint>

struct TFileVersion {
  int Major = 0;
  int Minor = 0;
  int Release = 0;
  int Build = 0;
};

// The four numbers of the program's own version (fixed at build time). True: the
// program always carries a version.
bool GetOwnFileVersion(TFileVersion& oVersion);

// Milliseconds from a fixed point in the past (monotonic, never wraps, not
// changed by setting the clock). Safe from any thread.
uint64_t GetTickCount64();

#pragma once
// What a test needs from the machine.
//
// Peers, displays and files that the project's own scripts install
// (scripts/setup, scripts/peers-setup) are required: a test that misses one
// fails with the reason. Only a lenient run (ORDALINK_TESTS_ALLOW_MISSING=1)
// skips it instead. Hardware that this kind of machine cannot have is the one
// exception: kHardware lists each such piece by name, and only a test guarded
// by ORDALINK_REQUIRE_HARDWARE may skip in a normal run. Every skip is written
// to the file named by ORDALINK_SKIP_LOG (scripts/test prints it at the end and
// fails a strict run that skipped for any other reason).

#include <gtest/gtest.h>

#include <string>

namespace testutil {

enum class THardware {
  MidiSequencer, // ALSA sequencer device: CI machines have no sound support
  NetworkNamespace, // a network namespace of our own: unprivileged containers have none
};

struct THardwareInfo {
  THardware Kind;
  const char* Name;
  const char* Reason;
};

inline constexpr THardwareInfo kHardware[] = {
  {THardware::MidiSequencer, "MIDI sequencer", "no ALSA sequencer (/dev/snd/seq); load snd-seq-dummy to run it"},
  {THardware::NetworkNamespace, "network namespace",
   "cannot make a network namespace with a veth pair (needs CAP_SYS_ADMIN and CAP_NET_ADMIN)"},
};

const THardwareInfo& HardwareInfo(THardware iKind);

// False only in a lenient run (ORDALINK_TESTS_ALLOW_MISSING=1).
bool StrictTests();

// The prefix a hardware skip's message starts with; the skip log tells
// allowed skips from others by it.
inline constexpr const char* kHardwareSkipPrefix = "hardware: ";

// Installs the listener that writes every skip to ORDALINK_SKIP_LOG.
void InstallSkipRecorder();

} // namespace testutil

// A peer, program, display or file the tests install. Usable in a test body
// or SetUp: ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
#define ORDALINK_REQUIRE(iAvailable, iWhat)                                                              \
  if (iAvailable) {                                                                                      \
  } else if (::testutil::StrictTests())                                                                  \
    GTEST_FAIL() << "missing " << iWhat                                                                  \
                 << " (install it with scripts/setup and scripts/peers-setup; ORDALINK_TESTS_ALLOW_MISSING=1 " \
                    "skips instead)";                                                                    \
  else                                                                                                   \
    GTEST_SKIP() << "missing " << iWhat

// Hardware from the list above: skipped in every run when absent, with its name and reason.
#define ORDALINK_REQUIRE_HARDWARE(iPresent, iKind)                                                     \
  if (iPresent) {                                                                                      \
  } else                                                                                               \
    GTEST_SKIP() << ::testutil::kHardwareSkipPrefix << ::testutil::HardwareInfo(iKind).Name << ": " \
                 << ::testutil::HardwareInfo(iKind).Reason

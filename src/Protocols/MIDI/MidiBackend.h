#pragma once
// The MIDI system the MIDI connections run on: port lists, opening an input
// port with a handler for what arrives, opening an output port to send short
// messages and SysEx. The program uses the ALSA sequencer through RtMidi
// (RtMidiBackend.h); tests put the in-process loopback (MidiLoopback.h) in
// its place with TScopedMidiSystem.
//
// Port names are the system's names without anything that changes when a
// device is plugged in again (ALSA's client:port numbers), so a configuration
// can find its port by name after the numbering changed.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// A port that cannot be listed, opened or written to; the message says why.
class EMidiError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One whole received message (status byte first). Called on the system's own
// thread, one message at a time.
using TMidiMessageHandler = std::function<void(std::span<const uint8_t> iMessage)>;
// A SysEx handed to SendSysEx with token iToken has left the port. Called on
// any thread, also from inside SendSysEx.
using TMidiSysExDoneHandler = std::function<void(uint64_t iToken)>;

// An open input port. Destroying it closes the port and waits until no
// handler call runs any more.
class IMidiInputPort {
public:
  virtual ~IMidiInputPort() = default;
};

// An open output port. Destroying it closes the port and waits until no
// completion call runs any more; completions still due are dropped. Sends
// from several threads are serialised by the port.
class IMidiOutputPort {
public:
  virtual ~IMidiOutputPort() = default;
  // Sends one whole short message; raises EMidiError when it cannot be sent.
  virtual void Send(std::span<const uint8_t> iMessage) = 0;
  // Starts sending a SysEx message (its bytes as given); the done handler
  // follows with iToken once it has left. Raises EMidiError when it cannot be
  // sent (then no completion follows).
  virtual void SendSysEx(std::vector<uint8_t> iData, uint64_t iToken) = 0;
};

class IMidiSystem {
public:
  virtual ~IMidiSystem() = default;
  // The port names in the system's order (the index is the position). Raise
  // EMidiError when the system cannot be reached.
  virtual std::vector<std::string> InputPortNames() = 0;
  virtual std::vector<std::string> OutputPortNames() = 0;
  // Open port iIndex; raise EMidiError with the system's reason.
  virtual std::unique_ptr<IMidiInputPort> OpenInput(unsigned iIndex, TMidiMessageHandler iHandler) = 0;
  virtual std::unique_ptr<IMidiOutputPort> OpenOutput(unsigned iIndex, TMidiSysExDoneHandler iDone) = 0;
  // How long a SysEx of iSize bytes may take to leave before the next one is
  // sent without waiting for its completion any longer.
  virtual std::chrono::milliseconds SysExTimeout(size_t iSize) const;
};

// The system connections and dialogs use: RtMidi on ALSA unless replaced.
std::shared_ptr<IMidiSystem> CurrentMidiSystem();

// Puts iSystem in place of the current system while it lives (tests).
class TScopedMidiSystem {
public:
  explicit TScopedMidiSystem(std::shared_ptr<IMidiSystem> iSystem);
  ~TScopedMidiSystem();
  TScopedMidiSystem(const TScopedMidiSystem&) = delete;
  TScopedMidiSystem& operator=(const TScopedMidiSystem&) = delete;

private:
  std::shared_ptr<IMidiSystem> fPrevious;
};

// The port a configuration means. With a name: the port of that name, the
// one at iIndex when several have it; nothing when none has it (a port that
// is gone is never swapped for whatever now sits at its index). Without a
// name: the port at iIndex when it exists.
std::optional<unsigned> ResolveMidiPort(const std::vector<std::string>& iNames, int32_t iIndex,
                                        const std::string& iName);

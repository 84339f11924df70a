#pragma once
// An in-process MIDI system: named input and output ports that live in the
// process. What a test injects arrives at the open input port as a device
// would deliver it; what the program sends is recorded per output port, with
// the opening and closing of the port, so the order of sends and closes can
// be checked. SysEx completions can be held back and sends made to fail, to
// play a slow or broken device.

#include "Protocols/MIDI/MidiBackend.h"

#include <condition_variable>
#include <deque>
#include <mutex>

class TMidiLoopback final : public IMidiSystem, public std::enable_shared_from_this<TMidiLoopback> {
public:
  TMidiLoopback(std::vector<std::string> iInputs, std::vector<std::string> iOutputs);
  ~TMidiLoopback() override;

  std::vector<std::string> InputPortNames() override;
  std::vector<std::string> OutputPortNames() override;
  std::unique_ptr<IMidiInputPort> OpenInput(unsigned iIndex, TMidiMessageHandler iHandler) override;
  std::unique_ptr<IMidiOutputPort> OpenOutput(unsigned iIndex, TMidiSysExDoneHandler iDone) override;
  std::chrono::milliseconds SysExTimeout(size_t iSize) const override;

  // --- the device side ---
  // Delivers one message to input port iIndex on the calling thread; false
  // when the port is not open.
  bool Inject(unsigned iIndex, std::vector<uint8_t> iMessage);
  bool InputOpen(unsigned iIndex) const;

  // The record of output port iIndex: "open", "close" and every message sent
  // as upper-case hexadecimal ("B0 07 40"), SysEx prefixed "sysex ".
  std::vector<std::string> OutputLog(unsigned iIndex) const;
  // Only the messages sent on port iIndex, in order.
  std::vector<std::string> Sent(unsigned iIndex) const;
  // Waits (up to a few seconds) until port iIndex has sent iCount messages.
  bool WaitForSent(unsigned iIndex, size_t iCount) const;

  // Held: SysEx completions wait for CompleteSysEx (a device that is slow
  // or never answers). Not held (the default): a SysEx completes at once.
  void HoldSysExCompletions(bool iHold);
  // Completes the oldest held SysEx of any open port; false when none waits.
  bool CompleteSysEx();
  // While set, every send raises EMidiError "device removed".
  void FailSends(bool iFail);
  // The timeout the connection gets for every SysEx.
  void SetSysExTimeout(std::chrono::milliseconds iTimeout);

private:
  class TInputPort;
  class TOutputPort;
  struct THeldSysEx {
    TOutputPort* Port;
    uint64_t Token;
  };

  void Record(unsigned iIndex, std::string iEntry);
  void SendFrom(TOutputPort& iPort, unsigned iIndex, std::span<const uint8_t> iMessage, bool iSysEx, uint64_t iToken);
  void PortClosing(TOutputPort& iPort);

  const std::vector<std::string> fInputs;
  const std::vector<std::string> fOutputs;
  mutable std::mutex fLock;  // everything below
  mutable std::condition_variable fChanged;
  std::vector<TInputPort*> fOpenInputs;  // per input index; null when closed
  std::vector<std::vector<std::string>> fOutputLogs;
  std::deque<THeldSysEx> fHeld;
  bool fHold = false;
  bool fFail = false;
  std::chrono::milliseconds fSysExTimeout{5000};
};

/*
 * Provides an in-process MIDI system for tests, with fixed input and output port names. Messages
 * are injected into open input ports, and every open, send and close on an output port is recorded
 * as text in a per-port log that tests read or wait on. SysEx completions are given at once or
 * held until released one at a time, and sends can be made to fail. fLock guards the shared state,
 * and fChanged wakes waiters when a log grows.
 */
#include "Protocols/MIDI/MidiLoopback.h"

#include "Protocols/MIDI/MidiProtocol.h"

#include <algorithm>

// A port keeps its system alive and serialises the calls into its handler
// with fCallLock, so closing it waits for a call in progress.
class TMidiLoopback::TInputPort final : public IMidiInputPort {
public:
  TInputPort(std::shared_ptr<TMidiLoopback> iSystem, unsigned iIndex, TMidiMessageHandler iHandler)
      : fSystem(std::move(iSystem)), fIndex(iIndex), fHandler(std::move(iHandler))
  {
  }
  ~TInputPort() override
  {
    {
      std::lock_guard lock(fSystem->fLock);
      // Unregistering under fLock first stops Inject from finding the port; taking fCallLock
      // afterwards waits for a call already running.
      fSystem->fOpenInputs[fIndex] = nullptr;
    }
    std::lock_guard wait(fCallLock);
  }

  std::shared_ptr<TMidiLoopback> fSystem;
  const unsigned fIndex;
  TMidiMessageHandler fHandler;
  std::mutex fCallLock;
};

class TMidiLoopback::TOutputPort final : public IMidiOutputPort {
public:
  TOutputPort(std::shared_ptr<TMidiLoopback> iSystem, unsigned iIndex, TMidiSysExDoneHandler iDone)
      : fSystem(std::move(iSystem)), fIndex(iIndex), fDone(std::move(iDone))
  {
  }
  ~TOutputPort() override
  {
    // Held completions for this port are dropped, so CompleteSysEx never calls into a closed port.
    fSystem->PortClosing(*this);
    std::lock_guard wait(fCallLock);
  }

  void Send(std::span<const uint8_t> iMessage) override { fSystem->SendFrom(*this, fIndex, iMessage, false, 0); }
  void SendSysEx(std::vector<uint8_t> iData, uint64_t iToken) override
  {
    fSystem->SendFrom(*this, fIndex, iData, true, iToken);
  }

  std::shared_ptr<TMidiLoopback> fSystem;
  const unsigned fIndex;
  TMidiSysExDoneHandler fDone;
  std::mutex fCallLock;
};

TMidiLoopback::TMidiLoopback(std::vector<std::string> iInputs, std::vector<std::string> iOutputs)
    : fInputs(std::move(iInputs)),
      fOutputs(std::move(iOutputs)),
      fOpenInputs(fInputs.size(), nullptr),
      fOutputLogs(fOutputs.size())
{
}

TMidiLoopback::~TMidiLoopback() = default;

std::vector<std::string> TMidiLoopback::InputPortNames()
{
  return fInputs;
}

std::vector<std::string> TMidiLoopback::OutputPortNames()
{
  return fOutputs;
}

std::unique_ptr<IMidiInputPort> TMidiLoopback::OpenInput(unsigned iIndex, TMidiMessageHandler iHandler)
{
  std::lock_guard lock(fLock);
  if (iIndex >= fInputs.size()) throw EMidiError("no MIDI port " + std::to_string(iIndex));
  // An input port can be open only once; outputs can be opened any number of times.
  if (fOpenInputs[iIndex]) throw EMidiError("port is in use");
  // shared_from_this requires the loopback to be owned by a shared_ptr.
  auto port = std::make_unique<TInputPort>(shared_from_this(), iIndex, std::move(iHandler));
  fOpenInputs[iIndex] = port.get();
  return port;
}

std::unique_ptr<IMidiOutputPort> TMidiLoopback::OpenOutput(unsigned iIndex, TMidiSysExDoneHandler iDone)
{
  std::lock_guard lock(fLock);
  if (iIndex >= fOutputs.size()) throw EMidiError("no MIDI port " + std::to_string(iIndex));
  fOutputLogs[iIndex].push_back("open");
  fChanged.notify_all();
  return std::make_unique<TOutputPort>(shared_from_this(), iIndex, std::move(iDone));
}

std::chrono::milliseconds TMidiLoopback::SysExTimeout(size_t) const
{
  std::lock_guard lock(fLock);
  return fSysExTimeout;
}

bool TMidiLoopback::Inject(unsigned iIndex, std::vector<uint8_t> iMessage)
{
  std::unique_lock lock(fLock);
  // An index out of range returns false instead of throwing.
  TInputPort* port = iIndex < fOpenInputs.size() ? fOpenInputs[iIndex] : nullptr;
  if (!port) return false;
  // The call lock is taken before fLock is released, so a closing port cannot finish between the
  // lookup and the call; the handler then runs without fLock.
  std::lock_guard call(port->fCallLock);
  lock.unlock();
  port->fHandler(iMessage);
  return true;
}

bool TMidiLoopback::InputOpen(unsigned iIndex) const
{
  std::lock_guard lock(fLock);
  return iIndex < fOpenInputs.size() && fOpenInputs[iIndex];
}

std::vector<std::string> TMidiLoopback::OutputLog(unsigned iIndex) const
{
  std::lock_guard lock(fLock);
  // at() throws std::out_of_range for an unknown port.
  return fOutputLogs.at(iIndex);
}

std::vector<std::string> TMidiLoopback::Sent(unsigned iIndex) const
{
  std::vector<std::string> result = OutputLog(iIndex);
  // Only the sent messages remain, without the open and close marks.
  std::erase_if(result, [](const std::string& iEntry) { return iEntry == "open" || iEntry == "close"; });
  return result;
}

bool TMidiLoopback::WaitForSent(unsigned iIndex, size_t iCount) const
{
  std::unique_lock lock(fLock);
  // The wait lasts up to 10 seconds and returns false if the count is not reached.
  return fChanged.wait_for(lock, std::chrono::seconds(10), [&] {
    return static_cast<size_t>(std::count_if(fOutputLogs.at(iIndex).begin(), fOutputLogs.at(iIndex).end(),
                                             [](const std::string& iEntry) {
                                               return iEntry != "open" && iEntry != "close";
                                             })) >= iCount;
  });
}

void TMidiLoopback::HoldSysExCompletions(bool iHold)
{
  std::lock_guard lock(fLock);
  fHold = iHold;
}

bool TMidiLoopback::CompleteSysEx()
{
  std::unique_lock lock(fLock);
  if (fHeld.empty()) return false;
  // Held completions are released in the order the sends happened.
  const THeldSysEx held = fHeld.front();
  fHeld.pop_front();
  // The same handoff as in Inject: a closing port waits for this call.
  std::lock_guard call(held.Port->fCallLock);
  lock.unlock();
  held.Port->fDone(held.Token);
  return true;
}

void TMidiLoopback::FailSends(bool iFail)
{
  std::lock_guard lock(fLock);
  fFail = iFail;
}

void TMidiLoopback::SetSysExTimeout(std::chrono::milliseconds iTimeout)
{
  std::lock_guard lock(fLock);
  fSysExTimeout = iTimeout;
}

void TMidiLoopback::SendFrom(TOutputPort& iPort, unsigned iIndex, std::span<const uint8_t> iMessage, bool iSysEx,
                             uint64_t iToken)
{
  {
    std::lock_guard lock(fLock);
    // A failed send leaves no log entry.
    if (fFail) throw EMidiError("device removed");
    fOutputLogs[iIndex].push_back((iSysEx ? "sysex " : "") + MidiBytesToText(iMessage));
    fChanged.notify_all();
    if (!iSysEx) return;
    // A held completion keeps the port's address; PortClosing removes it when that port closes.
    if (fHold) {
      fHeld.push_back({&iPort, iToken});
      return;
    }
  }
  // Without holding, the completion runs on the sending thread inside SendSysEx, after fLock is
  // released.
  std::lock_guard call(iPort.fCallLock);
  iPort.fDone(iToken);
}

void TMidiLoopback::PortClosing(TOutputPort& iPort)
{
  std::lock_guard lock(fLock);
  std::erase_if(fHeld, [&](const THeldSysEx& iHeld) { return iHeld.Port == &iPort; });
  fOutputLogs[iPort.fIndex].push_back("close");
  fChanged.notify_all();
}

#include "Protocols/MIDI/RtMidiBackend.h"

#include <RtMidi.h>

#include <mutex>

namespace {

constexpr const char* cClientName = "Ordalink";

template <class TPort>
std::unique_ptr<TPort> NewRtMidi()
{
  try {
    return std::make_unique<TPort>(RtMidi::LINUX_ALSA, cClientName);
  } catch (const RtMidiError& e) {
    throw EMidiError(e.getMessage());
  }
}

template <class TPort>
std::vector<std::string> PortNames()
{
  std::unique_ptr<TPort> port = NewRtMidi<TPort>();
  try {
    std::vector<std::string> result;
    const unsigned count = port->getPortCount();
    for (unsigned i = 0; i < count; ++i) result.push_back(StableMidiPortName(port->getPortName(i)));
    return result;
  } catch (const RtMidiError& e) {
    throw EMidiError(e.getMessage());
  }
}

template <class TPort>
void OpenPort(TPort& ioPort, unsigned iIndex)
{
  // Raises (no error callback is set yet) for a port that does not exist or
  // cannot be connected.
  try {
    if (iIndex >= ioPort.getPortCount()) throw EMidiError("no MIDI port " + std::to_string(iIndex));
    ioPort.openPort(iIndex, cClientName);
  } catch (const RtMidiError& e) {
    throw EMidiError(e.getMessage());
  }
}

class TRtMidiInputPort final : public IMidiInputPort {
public:
  TRtMidiInputPort(unsigned iIndex, TMidiMessageHandler iHandler)
      : fHandler(std::move(iHandler)), fIn(NewRtMidi<RtMidiIn>())
  {
    // SysEx input is not taken; timing clock and active sensing are.
    fIn->ignoreTypes(true, false, false);
    fIn->setCallback(&Received, this);
    OpenPort(*fIn, iIndex);
    fIn->setErrorCallback(&IgnoreError, nullptr);
  }
  ~TRtMidiInputPort() override
  {
    // Closing ends RtMidi's input thread, so no callback runs afterwards.
    fIn->closePort();
    fIn->cancelCallback();
  }

private:
  static void Received(double, std::vector<unsigned char>* iMessage, void* iUserData) noexcept
  {
    try {
      auto* self = static_cast<TRtMidiInputPort*>(iUserData);
      if (iMessage && !iMessage->empty()) self->fHandler(std::span<const uint8_t>(iMessage->data(), iMessage->size()));
    } catch (...) {
      // Nothing may cross into RtMidi's thread; the handler reports its own errors.
    }
  }
  // Input warnings (a full message queue) have no one to go to.
  static void IgnoreError(RtMidiError::Type, const std::string&, void*) noexcept {}

  TMidiMessageHandler fHandler;
  std::unique_ptr<RtMidiIn> fIn;
};

class TRtMidiOutputPort final : public IMidiOutputPort {
public:
  TRtMidiOutputPort(unsigned iIndex, TMidiSysExDoneHandler iDone)
      : fDone(std::move(iDone)), fOut(NewRtMidi<RtMidiOut>())
  {
    OpenPort(*fOut, iIndex);
    // From here on a failed send calls this instead of printing or raising.
    fOut->setErrorCallback(&SendError, this);
  }
  ~TRtMidiOutputPort() override
  {
    std::lock_guard lock(fSendLock);
    fOut->closePort();
  }

  void Send(std::span<const uint8_t> iMessage) override
  {
    std::lock_guard lock(fSendLock);
    SendLocked(iMessage);
  }

  void SendSysEx(std::vector<uint8_t> iData, uint64_t iToken) override
  {
    {
      std::lock_guard lock(fSendLock);
      SendLocked(iData);
    }
    // RtMidi hands the whole message to the sequencer before it returns.
    fDone(iToken);
  }

private:
  void SendLocked(std::span<const uint8_t> iMessage)
  {
    fLastError.clear();
    try {
      fOut->sendMessage(iMessage.data(), iMessage.size());
    } catch (const RtMidiError& e) {
      throw EMidiError(e.getMessage());
    }
    if (!fLastError.empty()) throw EMidiError(fLastError);
  }
  static void SendError(RtMidiError::Type, const std::string& iText, void* iUserData) noexcept
  {
    // Called on the sending thread, inside sendMessage, under fSendLock.
    try {
      static_cast<TRtMidiOutputPort*>(iUserData)->fLastError = iText.empty() ? "send failed" : iText;
    } catch (...) {
    }
  }

  TMidiSysExDoneHandler fDone;
  std::mutex fSendLock;
  std::string fLastError;  // guarded by fSendLock
  std::unique_ptr<RtMidiOut> fOut;
};

}  // namespace

std::string StableMidiPortName(const std::string& iName)
{
  // Strip " <digits>:<digits>" at the end.
  size_t pos = iName.size();
  auto digitsBack = [&](size_t& ioPos) {
    const size_t start = ioPos;
    while (ioPos > 0 && iName[ioPos - 1] >= '0' && iName[ioPos - 1] <= '9') --ioPos;
    return ioPos < start;
  };
  if (!digitsBack(pos) || pos == 0 || iName[pos - 1] != ':') return iName;
  --pos;
  if (!digitsBack(pos) || pos == 0 || iName[pos - 1] != ' ') return iName;
  return iName.substr(0, pos - 1);
}

std::vector<std::string> TRtMidiSystem::InputPortNames()
{
  return PortNames<RtMidiIn>();
}

std::vector<std::string> TRtMidiSystem::OutputPortNames()
{
  return PortNames<RtMidiOut>();
}

std::unique_ptr<IMidiInputPort> TRtMidiSystem::OpenInput(unsigned iIndex, TMidiMessageHandler iHandler)
{
  return std::make_unique<TRtMidiInputPort>(iIndex, std::move(iHandler));
}

std::unique_ptr<IMidiOutputPort> TRtMidiSystem::OpenOutput(unsigned iIndex, TMidiSysExDoneHandler iDone)
{
  return std::make_unique<TRtMidiOutputPort>(iIndex, std::move(iDone));
}

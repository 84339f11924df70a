/*
 * The DHD2200 connection type. The configuration data lists the console's parameters by the same
 * names the protocol code produces. The connection links the TCP client's events to that code. On
 * each new link it resets the receiver under fReceiverLock and sends the connect frames. Each
 * received frame goes through the receiver and its updates are published. Writes become frames
 * through DHD2200WriteFrame and are sent as single frames.
 */
#include "Protocols/DHD/DHD2200Connection.h"

#include <fmt/printf.h>

// ---------------------------------------------------------------------------
// TDHD2200ConnectionConfigData

void TDHD2200ConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const auto add = [&](std::string iName, std::string iCaption, TParameterValueDefinition iDefinition,
                       TParameterAccess iAccess) {
    iAdd(TParameterInfo::Create(std::move(iName), std::move(iCaption), "", std::move(iDefinition), iAccess));
  };
  add("main/lcd/1", "LCD Line 1", TParameterValueDefinition::NewString(), paRead);
  add("main/lcd/2", "LCD Line 2", TParameterValueDefinition::NewString(), paRead);
  // The names come from the protocol tables, so they match what the receiver publishes, for
  // example main/button/f1.
  for (const TParameterIDAndCaption& button : cDHD2200MainButtons)
    add(fmt::sprintf("main/button/%s", button.ID), fmt::sprintf("Main Button %s", button.Caption),
        TParameterValueDefinition::NewBoolean(), paRead);
  // Each of the 16 faders gets 3 writable and 5 + 15 + 4 = 24 read-only parameters. With the 2 LCD
  // lines and 32 main buttons, that is 16 * 27 + 34 = 466 in all.
  for (int fader = 1; fader <= cDHD2200FaderCount; ++fader) {
    add(fmt::sprintf("fader/%d/source", fader), fmt::sprintf("Fader %d Source", fader),
        TParameterValueDefinition::NewInteger(), paReadWrite);
    add(fmt::sprintf("fader/%d/on", fader), fmt::sprintf("Fader %d Channel On", fader),
        TParameterValueDefinition::NewBoolean(), paReadWrite);
    add(fmt::sprintf("fader/%d/cue", fader), fmt::sprintf("Fader %d Cue", fader),
        TParameterValueDefinition::NewBoolean(), paReadWrite);
    // The format strings take the fader and then the row, so "fader/%d/led/%s" with 3 and "cue"
    // gives fader/3/led/cue.
    const auto addReadOnly = [&](const char* iName, const char* iCaption, const auto& iTable) {
      for (const TParameterIDAndCaption& row : iTable)
        add(fmt::sprintf(iName, fader, row.ID), fmt::sprintf(iCaption, fader, row.Caption),
            TParameterValueDefinition::NewBoolean(), paRead);
    };
    addReadOnly("fader/%d/button/%s", "Fader %d Button %s", cDHD2200FaderButtons);
    addReadOnly("fader/%d/led/%s", "Fader %d LED %s", cDHD2200FaderLEDs);
    addReadOnly("fader/%d/status/%s", "Fader %d Status %s", cDHD2200FaderStatusFlags);
  }
}

// ---------------------------------------------------------------------------
// TDHD2200Connection

TDHD2200Connection::TDHD2200Connection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  SetFraming(std::make_unique<TDHD2200Framing>());
}

void TDHD2200Connection::ClientNewConnection()
{
  TBaseTCPConnection::ClientNewConnection();
  {
    std::lock_guard<std::mutex> lock(fReceiverLock);
    // The reset comes before the connect frames go out, so the status replies they ask for count
    // as first reports and publish every bit.
    fReceiver.Reset();
  }
  // An interrupted link is passed over silently. Any other error is logged and not rethrown, so
  // the new-connection event itself does not fail.
  try {
    // One write: a write from the set-parameter queue never lands between them.
    SendFrames(DHD2200ConnectFrames());
  } catch (const ELinkInterrupted&) {
    // switched off or lost: the interrupter says why
  } catch (const std::exception& e) {
    Log(llError, e.what());
  }
}

void TDHD2200Connection::ClientFrameReceived(const std::string& iFrame)
{
  std::vector<TDHD2200Update> updates;
  {
    std::lock_guard<std::mutex> lock(fReceiverLock);
    // The lock is held only while the frame is read. UpdateParameter runs after it is released, so
    // publishing never holds fReceiverLock.
    updates = fReceiver.Receive(iFrame);
  }
  for (const TDHD2200Update& update : updates) UpdateParameter(update.Parameter, update.Value, false);
}

void TDHD2200Connection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // The base class gets the write first. A write it marks handled produces no frame.
  TConnectionOf::DoSetParameter(ioInfo);
  if (ioInfo.Handled) return;
  const std::optional<TDHD2200Write> write = DHD2200WriteFrame(ioInfo.Parameter, ioInfo.Value);
  // A parameter DHD2200WriteFrame does not know leaves Handled false.
  if (!write) return;
  // If SendFrame throws, the lines below are skipped and Handled stays false.
  SendFrame(write->Frame);  // "Not connected" while the link is down
  ioInfo.Handled = true;
  ioInfo.Echo = write->Echo;
}

/*
 * Implements the MIDI input and output connections on the parameter connection base; both find
 * their port through the MIDI system current at creation when they start. Input turns each
 * arriving message, on the system's thread, into an update of a "status/data1" parameter. Output
 * sends short messages at once, while "sysex" writes go through a pool lane that sends one at a
 * time. That lane shares the in-flight state under fSysExLock with the port's completion callback.
 * The port is opened before the queue starts and closed only after the queue has stopped.
 */
#include "Protocols/MIDI/MidiConnection.h"

#include "Classes/Lanes/PoolLane.h"
#include "Protocols/MIDI/MidiProtocol.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

constexpr std::string_view cSysExParameter = "sysex";

void AddShortMessageParameters(const TBaseParameterConnectionConfigData::TAddParameterProc& iAdd,
                               TParameterAccess iAccess)
{
  // This gives 256 * 128 = 32768 parameters, one for every status byte including non-channel ones,
  // each taking 0..127.
  for (int status = 0; status < 256; ++status)
    for (int data1 = 0; data1 < 128; ++data1)
      iAdd(TParameterInfo::Create(MidiParameterName(status, data1), fmt::format("Status {} Data {}", status, data1),
                                  "", TParameterValueDefinition::NewIntegerWithRange(0, 127), iAccess));
}

}  // namespace

// ---------------------------------------------------------------------------
// Configuration

const TSettingsTable& TBaseMidiConnectionConfigData::SettingsTable()
{
  using T = TBaseMidiConnectionConfigData;
  // The table is built once, on the first call; -1 is the lowest DeviceIndex allowed, and the
  // constructor rejects it.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("DeviceIndex", &T::DeviceIndex, int32_t(0)).Limits(-1, 0x7FFFFFFF).MissingKeepsCurrent(),
      Setting("DeviceName", &T::DeviceName).OmitDefault().MissingKeepsCurrent(),
  });
  return cTable;
}

void TMidiInputConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  AddShortMessageParameters(iAdd, paRead);
}

void TMidiOutputConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  AddShortMessageParameters(iAdd, paWrite);
  iAdd(TParameterInfo::Create(std::string(cSysExParameter), "SysEx", "", TParameterValueDefinition::NewString(),
                              paWrite));
}

// ---------------------------------------------------------------------------
// Base

TBaseMidiConnection::TBaseMidiConnection(const TConnectionContext& iContext,
                                         TBaseMidiConnectionConfigData& iConfigData)
    : TBaseParameterConnection(iContext, iConfigData), fSystem(CurrentMidiSystem())
{
  // Throwing here means no MIDI connection exists without a chosen port.
  if (iConfigData.DeviceIndex == -1) throw EConnectionError("Device is not set");
}

unsigned TBaseMidiConnection::ResolvePort()
{
  const auto& config = static_cast<const TBaseMidiConnectionConfigData&>(fConfigData);
  std::vector<std::string> names;
  try {
    names = config.PortNames(*fSystem);
  } catch (const EMidiError& e) {
    // A port list that cannot be read gets the same error prefix as a port that is not found.
    throw EConnectionError(fmt::format("Error opening device: {}", e.what()));
  }
  const std::optional<unsigned> port = ResolveMidiPort(names, config.DeviceIndex, config.DeviceName);
  if (!port) {
    // The error names the port by its name when one is configured, otherwise by its index.
    if (!config.DeviceName.empty())
      throw EConnectionError(fmt::format("Error opening device: MIDI port \"{}\" not found", config.DeviceName));
    throw EConnectionError(fmt::format("Error opening device: MIDI port {} not found", config.DeviceIndex));
  }
  // This is logged when the name was found at another position, e.g. index 2 configured but the
  // port now sits at 0.
  if (static_cast<int64_t>(*port) != config.DeviceIndex)
    LogDebugFmt("MIDI port \"%s\" found at %d", config.DeviceName, *port);
  return *port;
}

// ---------------------------------------------------------------------------
// Input

TMidiInputConnection::~TMidiInputConnection()
{
  // Closing the port waits for a running handler call, so MessageReceived is never entered on an
  // object being torn down.
  fPort.reset();
}

void TMidiInputConnection::DoStart()
{
  TConnectionOf::DoStart();
  const unsigned index = ResolvePort();
  try {
    // The handler captures this; DoStop and the destructor close the port before the object can
    // go.
    fPort = fSystem->OpenInput(index, [this](std::span<const uint8_t> iMessage) { MessageReceived(iMessage); });
  } catch (const EMidiError& e) {
    throw EConnectionError(fmt::format("Error opening device: {}", e.what()));
  }
}

void TMidiInputConnection::DoStop()
{
  TConnectionOf::DoStop();
  fPort.reset();
}

void TMidiInputConnection::MessageReceived(std::span<const uint8_t> iMessage)
{
  // On the MIDI system's thread: nothing may escape.
  try {
    // A message that does not decode is dropped without an update.
    const std::optional<TMidiShortMessage> message = DecodeMidiMessage(iMessage);
    if (!message) return;
    UpdateParameter(MidiParameterName(message->Status, message->Data1), TParameterValue::FromInteger(message->Data2),
                    false);
  } catch (const std::exception& e) {
    LogFmt(llError, "Error handling MIDI message: %s", e.what());
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Output

TMidiOutputConnection::TMidiOutputConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  // A completion wakes the queue at once; the retry wait only matters for a
  // completion that never comes.
  fSysExQueue = std::make_unique<TPoolLane<TSysExItem>>(true, "SysExQueue", TPoolLaneTimings{10000, 100});
  fSysExQueue->SetCapacity(cMaxQueuedSysEx);
  // The lane calls SendSysEx for each item; leaving ioProcessed false keeps the item for another
  // try.
  fSysExQueue->SetOnProcessItem(
      [this](TPoolLane<TSysExItem>&, const TSysExItem& iItem, bool& ioProcessed) { SendSysEx(iItem, ioProcessed); });
}

TMidiOutputConnection::~TMidiOutputConnection()
{
  // The queue never sends into a closed port, and no completion outlives the queue.
  fSysExQueue->Stop();
  fPort.reset();
}

void TMidiOutputConnection::DoStart()
{
  TConnectionOf::DoStart();
  const unsigned index = ResolvePort();
  try {
    fPort = fSystem->OpenOutput(index, [this](uint64_t iToken) { SysExDone(iToken); });
  } catch (const EMidiError& e) {
    throw EConnectionError(fmt::format("Error opening device: {}", e.what()));
  }
  // The queue starts only once fPort is open, since SendSysEx writes to it.
  fSysExQueue->Start();
}

void TMidiOutputConnection::DoStop()
{
  TConnectionOf::DoStop();
  fSysExQueue->Stop();
  fPort.reset();
}

void TMidiOutputConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (ioInfo.Parameter == cSysExParameter) {
    TSysExItem item;
    item.Text = ioInfo.Value.ToString();
    item.Data = ParseSysExText(item.Text);
    // Text that yields no bytes leaves the write unhandled.
    if (item.Data.empty()) return;
    // Enqueue fails once cMaxQueuedSysEx items wait.
    if (!fSysExQueue->Enqueue(std::move(item))) throw EConnectionError("too many SysEx messages waiting");
    // Echoed once the message has been sent.
    ioInfo.Handled = true;
    return;
  }

  // The pattern is built once and matches names such as "144/60".
  static const TWritePattern cShortMessage("(\\d+)/(\\d+)");
  TRegexMatch match;
  if (!ioInfo.Matches(cShortMessage, match)) return;
  int32_t status = 0;
  int32_t data1 = 0;
  // If either number does not fit an int32, the write is left unhandled.
  if (!TryTextToInt32(match.Groups[1], status) || !TryTextToInt32(match.Groups[2], data1)) return;
  // The value's low 32 bits, as an unsigned number.
  const int64_t value = static_cast<uint32_t>(static_cast<int32_t>(ioInfo.Value.ToInteger()));
  const std::optional<std::vector<uint8_t>> bytes = EncodeMidiShortMessage(status, data1, value);
  if (!bytes) {
    LogDebugFmt("Not sent: %s = %d is no MIDI message", ioInfo.Parameter, value);
    return;
  }
  try {
    fPort->Send(*bytes);
  } catch (const EMidiError& e) {
    // The error text carries the message's bytes so the failed write can be identified.
    throw EConnectionError(fmt::format("Error sending MIDI message {}: {}", MidiBytesToText(*bytes), e.what()));
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
  // The echo carries the value as it was sent.
  ioInfo.EchoValue = TParameterValue::FromInteger(value);
}

void TMidiOutputConnection::SendSysEx(const TSysExItem& iItem, bool& ioProcessed)
{
  const int64_t now = fContext.Timings.TickClock();
  // Asked before taking the lock: the lock is never held while calling out.
  const int64_t timeout = fSystem->SysExTimeout(iItem.Data.size()).count();
  uint64_t token = 0;
  int64_t abandoned = -1;
  {
    std::lock_guard lock(fSysExLock);
    // While the previous SysEx is in flight and inside its allowance, this item waits; after the
    // allowance, that one is abandoned and this one is sent.
    if (fSysExPending) {
      if (now - fSysExSentAt < fSysExTimeout) {
        ioProcessed = false;  // tried again when the completion wakes the queue
        return;
      }
      abandoned = fSysExTimeout;
    }
    fSysExPending = true;
    // Every send gets a new token, so a late completion of an abandoned send fails the check in
    // SysExDone: after token 5 is abandoned and 6 is sent, SysExDone(5) changes nothing.
    token = ++fSysExToken;
    fSysExSentAt = now;
    fSysExTimeout = timeout;
  }
  if (abandoned >= 0)
    LogFmt(llWarning, "SysEx message not completed by the device within %d ms; sending the next one", abandoned);
  try {
    // The port may call the done handler from inside SendSysEx, and that handler takes fSysExLock,
    // so holding the lock here would deadlock.
    fPort->SendSysEx(iItem.Data, token);
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(fSysExLock);
      // The pending flag is cleared only if no later send has taken over the token.
      if (fSysExToken == token) fSysExPending = false;
    }
    LogFmt(llWarning, "Error setting %s: %s", cSysExParameter, fmt::format("Error sending SysEx: {}", e.what()));
    return;
  }
  // The echo follows the port accepting the bytes, not their completion.
  UpdateParameter(cSysExParameter, TParameterValue::FromString(iItem.Text), false);
}

void TMidiOutputConnection::SysExDone(uint64_t iToken)
{
  {
    std::lock_guard lock(fSysExLock);
    // A stale or repeated completion is ignored.
    if (!fSysExPending || iToken != fSysExToken) return;  // abandoned earlier
    fSysExPending = false;
  }
  // Waking the queue outside the lock lets a waiting item go now instead of after the lane's retry
  // wait.
  fSysExQueue->Wake();
}

/*
 * Connects parameters to a D&R console through the loaded library. The configuration adds host and
 * UDP ports and lists parameters for the configured buttons and faders. The constructor loads the
 * library, opens a handle and registers EventCallback, which on the library's thread hands each
 * event to HandleEvent; there, under fEventLock, it is decoded into boolean parameter updates.
 * DoSetParameter turns writes into LED, channel and non-stop calls, and CloseLibrary, from DoStop
 * or the destructor, unregisters and closes once.
 */
#include "Protocols/Airlite/AirliteConnection.h"

#include <fmt/format.h>

// ---------------------------------------------------------------------------
// Configuration

const TSettingsTable& TBaseAirliteConnectionConfigData::SettingsTable()
{
  using T = TBaseAirliteConnectionConfigData;
  // Built once, on top of the base settings; the port defaults of 0 give way to values the config
  // object computes, and the limits keep ports within the uint16_t casts in the constructor.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host, std::string("127.0.0.1"))
          .Caption("IP/Hostname:")
          .Group("Network Connection to Controller Software"),
      Setting("SendPort", &T::SendPort, int32_t(0))
          .DefaultFrom([](const TBaseConnectionConfigData& iData) {
            // The cast relies on iData being this config type, so the object's own
            // GetDefaultSendPort supplies the default.
            return TSettingValue(int64_t(static_cast<const T&>(iData).GetDefaultSendPort()));
          })
          .Limits(1, 65535)
          .Caption("UDP Send Port:")
          .Group("Network Connection to Controller Software"),
      Setting("ReceivePort", &T::ReceivePort, int32_t(0))
          .DefaultFrom([](const TBaseConnectionConfigData& iData) {
            return TSettingValue(int64_t(static_cast<const T&>(iData).GetDefaultReceivePort()));
          })
          .Limits(1, 65535)
          .Caption("UDP Receive Port:")
          .Group("Network Connection to Controller Software"),
  });
  return cTable;
}

void TBaseAirliteConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  const int rows = GetButtonRowCount();
  // Buttons beyond the configured rows are skipped; each kept button gives a readable press flag
  // and a writable LED state whose values are the TAirliteLEDStatus IDs.
  for (int b = 0; b < cAirliteButtonCount; ++b) {
    if (!AirliteButtonExists(b, rows)) continue;
    const std::string id = AirliteButtonID(b);
    const std::string caption = AirliteButtonCaption(b);
    iAdd(TParameterInfo::Create(fmt::format("button/{}/press", id), fmt::format("Button {} Press", caption), "",
                                TParameterValueDefinition::NewBoolean(), paRead));
    iAdd(TParameterInfo::Create(fmt::format("button/{}/led", id), fmt::format("Button {} LED", caption), "",
                                TEnum<TAirliteLEDStatus>::ToParameteterValueDefinition(), paWrite));
  }
  static constexpr struct {
    TAirliteModuleKind Kind;
    const char* Caption;
    TParameterAccess Access;
  } cChannelRows[] = {
      {amkOn, "On", paReadWrite}, {amkFader, "Fader", paRead}, {amkStart, "Start", paRead}, {amkCue, "Cue", paReadWrite}};
  // Channels count from 1; each gets four flags, so 2 faders give 8 parameters named
  // "channel/<n>/<kind name>", with on and cue also writable.
  for (int n = 1; n <= GetFaderCount(); ++n)
    for (const auto& row : cChannelRows)
      iAdd(TParameterInfo::Create(fmt::format("channel/{}/{}", n, AirliteModuleKindName(row.Kind)),
                                  fmt::format("Channel {} {}", n, row.Caption), "",
                                  TParameterValueDefinition::NewBoolean(), row.Access));
  iAdd(TParameterInfo::Create("status/nonstop", "Non Stop Status", "", TParameterValueDefinition::NewBoolean(),
                              paReadWrite));
  iAdd(TParameterInfo::Create("status/micon", "Mic On Status", "", TParameterValueDefinition::NewBoolean(), paRead));
  iAdd(TParameterInfo::Create("status/silence", "Silence Status", "", TParameterValueDefinition::NewBoolean(),
                              paRead));
}

// ---------------------------------------------------------------------------
// Connection

TAirliteConnection::TAirliteConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fFaderCount(ConfigData().GetFaderCount()),
      fButtonRowCount(ConfigData().GetButtonRowCount())
{
  const std::string path = AirliteLibraryPath();
  std::string error;
  fAPI = LoadAirliteAPI(path, error);
  if (!fAPI) {
    LogFmt(llError, "%s", error);
    throw EConnectionError("Error loading airlite.dll");
  }
  const auto& config = ConfigData();
  fAirliteHandle = fAPI->Open(config.Host.c_str(), static_cast<uint16_t>(config.ReceivePort),
                              static_cast<uint16_t>(config.SendPort));
  if (!fAirliteHandle) throw EConnectionError("airlite_open() error, connection failed");
  {
    std::lock_guard lock(fEventLock);
    // Set before registering, so an event delivered at once is not dropped.
    fTakingEvents = true;
  }
  // this is the user data EventCallback casts back; it stays registered until CloseLibrary.
  fAPI->RegisterCallback(fAirliteHandle, &EventCallback, this);
}

TAirliteConnection::~TAirliteConnection()
{
  // After DoStop the handle is null, so this returns at once.
  CloseLibrary();
}

void TAirliteConnection::DoStop()
{
  TConnectionOf::DoStop();
  CloseLibrary();
}

void TAirliteConnection::CloseLibrary() noexcept
{
  if (!fAirliteHandle) return;
  // Unregister, then clear the flag, then close; the handle is nulled so a second call does
  // nothing.
  fAPI->UnregisterCallback(fAirliteHandle);
  {
    // Waits for an event being handled; none is handled afterwards, even one
    // the library had already begun to deliver.
    std::lock_guard lock(fEventLock);
    fTakingEvents = false;
  }
  fAPI->Close(fAirliteHandle);
  fAirliteHandle = nullptr;
}

void TAirliteConnection::EventCallback(const airlite_event* iEvent, void* iUserData) noexcept
{
  // The library's thread: nothing may unwind into C.
  try {
    // A null event or user data is ignored; exceptions are swallowed because they must not cross
    // into the library's C code.
    if (iEvent && iUserData) static_cast<TAirliteConnection*>(iUserData)->HandleEvent(iEvent->code, iEvent->data);
  } catch (...) {
  }
}

void TAirliteConnection::HandleEvent(int32_t iCode, const void* iData)
{
  // Held for the whole handler, serialising it with CloseLibrary and guarding the last-state
  // fields.
  std::lock_guard lock(fEventLock);
  if (!fTakingEvents) return;
  try {
    const size_t size = AirliteEventDataSize(iCode);
    // A size of 0 marks a code with no decoding; otherwise the data is read as exactly that many
    // bytes.
    if (size == 0 || !iData) return;
    const TAirliteEvent event = DecodeAirliteEvent(iCode, std::span(static_cast<const std::byte*>(iData), size));
    std::vector<TAirliteChange> changes;
    if (const auto* buttons = std::get_if<TAirliteButtonsEvent>(&event)) {
      // Pressed buttons are compared with the previous set, which is then replaced as the baseline
      // for the next event.
      changes = AirliteButtonChanges(fLastSwitchStates, buttons->Pressed, fButtonRowCount);
      fLastSwitchStates = buttons->Pressed;
    } else if (const auto* modules = std::get_if<TAirliteModuleEvent>(&event)) {
      // Module events are compared against the last state kept for their module kind.
      changes = AirliteModuleChanges(fLastModuleStates[modules->Kind], *modules, fFaderCount);
    } else if (const auto* status = std::get_if<TAirliteStatusEvent>(&event)) {
      changes.push_back({std::string(status->Parameter), status->Active});
    }
    for (const TAirliteChange& change : changes)
      UpdateParameter(change.Parameter, TParameterValue::FromBoolean(change.Value), false);
  } catch (const std::exception& e) {
    // Decode errors are logged with the event code; the lock guard still releases.
    LogFmt(llError, "Error handling event %d: %s", iCode, e.what());
  }
}

void TAirliteConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // Compiled once; a write matching none of them, or failing a check below, returns without
  // setting Handled.
  static const TWritePattern cLED("button/(.*)/led");
  static const TWritePattern cChannelOn("channel/(\\d)/on");
  static const TWritePattern cChannelCue("channel/(\\d)/cue");
  TRegexMatch match;
  // An unknown button ID, a button outside the configured rows or a value that is no LED status ID
  // leaves the write unhandled.
  if (ioInfo.Matches(cLED, match)) {
    const std::optional<int> button = AirliteButtonFromID(match.Groups[1]);
    TAirliteLEDStatus status;
    if (!button || !AirliteButtonExists(*button, fButtonRowCount) ||
        !TEnum<TAirliteLEDStatus>::TryFromID(ioInfo.Value.ToString(), status))
      return;
    const TAirliteLEDCall call = AirliteLEDCall(status);
    if (call.Blink)
      fAPI->CtrlLedBlink(fAirliteHandle, *button, call.Colour1, call.Colour2, call.Speed);
    else
      fAPI->CtrlLed(fAirliteHandle, *button, call.Colour1);
    ioInfo.Handled = true;
    ioInfo.Echo = true;
    return;
  }
  // on is tested first; when it fails, match is filled by the cue pattern instead, and group 1
  // holds the channel digit either way.
  const bool on = ioInfo.Matches(cChannelOn, match);
  if (on || ioInfo.Matches(cChannelCue, match)) {
    // The pattern admits one digit; "channel/3/cue" with 2 faders gives 3, beyond the fader count,
    // so it stays unhandled, and 0 is refused too.
    const int channel = match.Groups[1][0] - '0';
    if (channel < 1 || channel > fFaderCount) return;
    (on ? fAPI->RemoteOn : fAPI->RemoteCue)(fAirliteHandle, channel, ioInfo.Value.ToBoolean() ? 1 : 0);
    ioInfo.Handled = true;
    return;
  }
  if (ioInfo.Parameter == "status/nonstop") {
    fAPI->RemoteNonStop(fAirliteHandle, ioInfo.Value.ToBoolean() ? 1 : 0);
    ioInfo.Handled = true;
  }
}

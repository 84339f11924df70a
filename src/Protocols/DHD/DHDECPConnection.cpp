/*
 * Keeps the configuration of an ECP console link, declares its parameters and translates between
 * them and fixed-size ECP frames. The element tables (logics, channels, faders, potentiometers,
 * meters, routing) are stored as JSON through the Write and Read pairs listed in SettingsTable,
 * and DoEnumerateParameters names parameters for them. TDHDECPMessages, built from that
 * configuration, produces the frames sent on connect, turns each received frame into parameter
 * updates and each write into frames. TDHDECPConnection sends these over TCP, runs the keep-alive
 * and logic-request timers, and guards the logic request queue with a lock shared by the timer,
 * connect and receive paths.
 */
#include "Protocols/DHD/DHDECPConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <algorithm>
#include <stdexcept>

std::string TDHDECPRoutingConfig::GetCaption() const
{
  // Falls back from Description to Name to the audio ID as text, so an entry with neither still
  // has a caption.
  if (!Description.empty()) return Description;
  if (!Name.empty()) return Name;
  return AudioIDToString(AudioID);
}

// ---------------------------------------------------------------------------
// JSON form of the element tables

namespace {

void SetIfNotEmpty(IPersistentObject& ioObject, std::string_view iName, const std::string& iValue)
{
  // Empty texts are left out, so a record with nothing set stays empty and AddIfNotEmpty can drop
  // it.
  if (!iValue.empty()) ioObject.SetString(iName, iValue);
}

void WriteLevelNotification(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  // The default lnChannel is not written; the reader falls back to it when the key is missing or
  // not a known key.
  if (iData.LevelNotification != lnChannel)
    ioConfig.SetString("LevelNotification", TEnum<TDHDECPLevelNotification>::ToKey(iData.LevelNotification));
}
void ReadLevelNotification(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ioData.LevelNotification =
      TEnum<TDHDECPLevelNotification>::FromKeyDef(iConfig->FindString("LevelNotification", ""), lnChannel);
}

void WriteLogics(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  const IPersistentObjectPtr logics = ioConfig.CreateObject("Logics");
  // Logic n sits at index n-1 and is stored under the text of n, so logic 1 is the member "1".
  for (int n = 1; n <= cDHDECPLogicCount; ++n) {
    const TDHDECPLogicConfig& logic = iData.LogicConfig[n - 1];
    const IPersistentObjectPtr member = logics->CreateObject();
    SetIfNotEmpty(*member, "Name", logic.Name);
    SetIfNotEmpty(*member, "Description", logic.Description);
    if (logic.Request) member->SetBoolean("Request", true);
    // Logics with no name, no description and no request are not written at all.
    logics->AddIfNotEmpty(std::to_string(n), member);
  }
}
void ReadLogics(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  // Reset first, so logics absent from the stored table come back as defaults.
  ioData.LogicConfig.fill({});
  ReadNumberedRecords(*iConfig, "Logics", cDHDECPLogicCount, [&](int n, const IPersistentObjectPtr& iMember) {
    TDHDECPLogicConfig& logic = ioData.LogicConfig[n - 1];
    logic.Name = iMember->FindString("Name", "");
    logic.Description = iMember->FindString("Description", "");
    logic.Request = iMember->FindBoolean("Request", false);
  });
}

void WriteChannels(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  const IPersistentObjectPtr channels = ioConfig.CreateObject("Channels");
  for (int c = 1; c <= cDHDECPChannelCount; ++c) {
    const TDHDECPChannelConfig& channel = iData.ChannelConfig[c - 1];
    const IPersistentObjectPtr member = channels->CreateObject();
    SetIfNotEmpty(*member, "Name", channel.Name);
    SetIfNotEmpty(*member, "Description", channel.Description);
    // A LogicBase of 0 means no logic and is not written.
    if (channel.LogicBase > 0) member->SetNumber("LogicBase", channel.LogicBase);
    channels->AddIfNotEmpty(std::to_string(c), member);
  }
}
void ReadChannels(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ioData.ChannelConfig.fill({});
  // LogicBase is read within 0..cDHDECPLogicCount-1, defaulting to 0, which keeps base+1 within
  // the logic numbers.
  ReadNumberedRecords(*iConfig, "Channels", cDHDECPChannelCount, [&](int c, const IPersistentObjectPtr& iMember) {
    TDHDECPChannelConfig& channel = ioData.ChannelConfig[c - 1];
    channel.Name = iMember->FindString("Name", "");
    channel.Description = iMember->FindString("Description", "");
    // The start logic; the next one is the PFL logic, so both are console
    // logics (0: none).
    channel.LogicBase =
        static_cast<int32_t>(ReadLimitedInteger(*iMember, "LogicBase", 0, 0, cDHDECPLogicCount - 1));
  });
}

void WriteFaders(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  // Nested by mixer, then by fader, each under its 1-based number; a mixer with no described fader
  // is dropped.
  const IPersistentObjectPtr mixers = ioConfig.CreateObject("Faders");
  for (int m = 1; m <= cDHDECPMixerCount; ++m) {
    const IPersistentObjectPtr faders = mixers->CreateObject();
    for (int f = 1; f <= cDHDECPFaderCount; ++f) {
      const IPersistentObjectPtr member = faders->CreateObject();
      SetIfNotEmpty(*member, "Description", iData.FaderConfig[m - 1][f - 1].Description);
      faders->AddIfNotEmpty(std::to_string(f), member);
    }
    mixers->AddIfNotEmpty(std::to_string(m), faders);
  }
}
void ReadFaders(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  // Every mixer's row is cleared before reading, since only stored faders are filled in below.
  for (auto& mixer : ioData.FaderConfig) mixer.fill({});
  ReadNumberedRecords(*iConfig, "Faders", cDHDECPMixerCount, [&](int m, const IPersistentObjectPtr& iMixer) {
    // Fader members are read inside each mixer record, numbered from 1 as they were written.
    ForEachNumberedRecord(*iMixer, cDHDECPFaderCount, [&](int f, const IPersistentObjectPtr& iFader) {
      ioData.FaderConfig[m - 1][f - 1].Description = iFader->FindString("Description", "");
    });
  });
}

void WritePotentiometers(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  const IPersistentObjectPtr potentiometers = ioConfig.CreateObject("Potentiometers");
  for (int p = 1; p <= cDHDECPPotentiometerCount; ++p) {
    const TDHDECPPotentiometerConfig& potentiometer = iData.PotentiometerConfig[p - 1];
    const IPersistentObjectPtr member = potentiometers->CreateObject();
    SetIfNotEmpty(*member, "Name", potentiometer.Name);
    SetIfNotEmpty(*member, "Description", potentiometer.Description);
    potentiometers->AddIfNotEmpty(std::to_string(p), member);
  }
}
void ReadPotentiometers(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ioData.PotentiometerConfig.fill({});
  ReadNumberedRecords(*iConfig, "Potentiometers", cDHDECPPotentiometerCount,
                      [&](int p, const IPersistentObjectPtr& iMember) {
                        TDHDECPPotentiometerConfig& potentiometer = ioData.PotentiometerConfig[p - 1];
                        potentiometer.Name = iMember->FindString("Name", "");
                        potentiometer.Description = iMember->FindString("Description", "");
                      });
}

// Every meter has a member, also an empty one.
void WriteMetering(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  const IPersistentObjectPtr meters = ioConfig.CreateObject("Metering");
  for (int k = 1; k <= cDHDECPMeterCount; ++k) {
    const TDHDECPMeteringConfig& meter = iData.MeteringConfig[k - 1];
    const IPersistentObjectPtr member = meters->CreateObject(std::to_string(k));
    SetIfNotEmpty(*member, "Name", meter.Name);
    SetIfNotEmpty(*member, "Description", meter.Description);
    if (meter.Enabled) member->SetBoolean("Enabled", true);
    // Stereo is the default mode and is not written; ReadMetering restores it when Mode is missing
    // or not a known key.
    if (meter.Mode != mmStereo) member->SetString("Mode", TEnum<TDHDMeteringMode>::ToKey(meter.Mode));
  }
}
void ReadMetering(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ioData.MeteringConfig.fill({});
  ReadNumberedRecords(*iConfig, "Metering", cDHDECPMeterCount, [&](int k, const IPersistentObjectPtr& iMember) {
    TDHDECPMeteringConfig& meter = ioData.MeteringConfig[k - 1];
    meter.Name = iMember->FindString("Name", "");
    meter.Description = iMember->FindString("Description", "");
    meter.Enabled = iMember->FindBoolean("Enabled", false);
    meter.Mode = TEnum<TDHDMeteringMode>::FromKeyDef(iMember->FindString("Mode", ""), mmStereo);
  });
}

void WriteRouting(const TDHDECPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  // Routing is a list rather than numbered records, so entries keep their order and count.
  const IPersistentArrayPtr entries = ioConfig.CreateArray("Routing");
  for (const TDHDECPRoutingConfig& entry : iData.RoutingConfig) {
    const IPersistentObjectPtr member = entries->AddObject();
    // AudioID is always written as AudioIDToString text; HexToInt reads it back.
    member->SetString("AudioID", AudioIDToString(entry.AudioID));
    SetIfNotEmpty(*member, "Name", entry.Name);
    SetIfNotEmpty(*member, "Description", entry.Description);
    // A RightChannel of 0 means none and is not written.
    if (entry.RightChannel != 0) member->SetString("RightChannel", AudioIDToString(entry.RightChannel));
    if (entry.Request) member->SetBoolean("Request", true);
  }
}
void ReadRouting(TDHDECPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ioData.RoutingConfig.clear();
  ReadRecordList(*iConfig, "Routing", [&](int, const IPersistentObjectPtr& iMember) {
    TDHDECPRoutingConfig& entry = ioData.RoutingConfig.emplace_back();
    entry.AudioID = HexToInt(iMember->FindString("AudioID", ""));
    entry.Name = iMember->FindString("Name", "");
    entry.Description = iMember->FindString("Description", "");
    // A missing RightChannel reads as "0", which means none.
    entry.RightChannel = HexToInt(iMember->FindString("RightChannel", "0"));
    entry.Request = iMember->FindBoolean("Request", false);
  });
}

}  // namespace

const TSettingsTable& TDHDECPConnectionConfigData::SettingsTable()
{
  using T = TDHDECPConnectionConfigData;
  // Built once, on the first call, from the TCP table extended by these settings.
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      CustomSetting("LevelNotification", &WriteLevelNotification, &ReadLevelNotification),
      Setting("CrosspointNotification", &T::CrosspointNotification, false)
          .OmitDefault()
          .Caption("Enable routing crosspoint notification")
          .Group("Settings"),
      // A console logic (1..4095); 0: no keep-alive.
      Setting("KeepaliveLogic", &T::KeepaliveLogic, int32_t(0))
          .OmitDefault()
          .Limits(0, cDHDECPLogicCount)
          .Caption("Keepalive Logic:")
          .Group("Settings"),
      CustomSetting("Logics", &WriteLogics, &ReadLogics),
      CustomSetting("Channels", &WriteChannels, &ReadChannels),
      CustomSetting("Faders", &WriteFaders, &ReadFaders),
      CustomSetting("Potentiometers", &WritePotentiometers, &ReadPotentiometers),
      CustomSetting("Metering", &WriteMetering, &ReadMetering),
      CustomSetting("Routing", &WriteRouting, &ReadRouting),
  });
  return cTable;
}

// ---------------------------------------------------------------------------
// Declared parameters

namespace {

// Chooses the value definition of an element parameter through DefinitionOf.
enum class TValueKind { Boolean, Level, String };

// Who may read and write an element parameter.
enum class TAccessRule {
  ReadWrite,
  Write,
  LogicBase,     // read-write when the channel has a logic base, else write
  ChannelLevel,  // read-write when the console reports channel levels, else write
  FaderLevel,    // read-write when the console reports fader levels, else write
};

// One row of a per-element parameter table, read by DoEnumerateParameters.
struct TElementParameter {
  const char* Name;     // appended to the element's path
  const char* Caption;  // appended to the element's caption
  TValueKind Kind;
  TAccessRule Access;
};

// The parameters of every channel and every fader, in declaring order.
constexpr TElementParameter cChannelParameters[] = {
    {"start", "Start", TValueKind::Boolean, TAccessRule::LogicBase},
    {"pfl", "PFL", TValueKind::Boolean, TAccessRule::LogicBase},
    {"level", "Level", TValueKind::Level, TAccessRule::ChannelLevel},
    {"timedlevel", "Level Timed", TValueKind::String, TAccessRule::Write},
    {"label", "Label", TValueKind::String, TAccessRule::Write},
};
// Faders have no label, and their start and PFL are always read-write, unlike a channel's.
constexpr TElementParameter cFaderParameters[] = {
    {"start", "Start", TValueKind::Boolean, TAccessRule::ReadWrite},
    {"pfl", "PFL", TValueKind::Boolean, TAccessRule::ReadWrite},
    {"level", "Level", TValueKind::Level, TAccessRule::FaderLevel},
    {"timedlevel", "Level Timed", TValueKind::String, TAccessRule::Write},
};

// The values a meter reports in each mode.
struct TMeterValue {
  const char* Name;
  const char* Caption;  // after "Level Detect %d"
};
// mmLoudness leaves the switch for the final return, which also answers any value the switch does
// not list.
const std::vector<TMeterValue>& MeterValues(TDHDMeteringMode iMode)
{
  static const std::vector<TMeterValue> cStereo = {{"left", " Level Left"}, {"right", " Level Right"}};
  static const std::vector<TMeterValue> cStereoC = {
      {"left", " Level Left"}, {"right", " Level Right"}, {"correlation", " Correlation"}};
  static const std::vector<TMeterValue> cMono = {{"level", ""}};
  static const std::vector<TMeterValue> cLoudness = {{"momentary", " Momentary Loudness"},
                                                     {"short", " Short Term Loudness"}};
  switch (iMode) {
  case mmStereo: return cStereo;
  case mmStereoC: return cStereoC;
  case mmMono: return cMono;
  case mmLoudness: break;
  }
  return cLoudness;
}

TParameterValueDefinition LevelDefinition()
{
  TParameterValueDefinition definition = TParameterValueDefinition::NewFloatWithRange(cECPLevelLow, cECPLevelHigh);
  definition.FloatDefaultHigh = 0;
  return definition;
}

TParameterValueDefinition DefinitionOf(TValueKind iKind)
{
  switch (iKind) {
  case TValueKind::Boolean: return TParameterValueDefinition::NewBoolean();
  case TValueKind::Level: return LevelDefinition();
  case TValueKind::String: break;
  }
  return TParameterValueDefinition::NewString();
}

TParameterAccess AccessOf(TAccessRule iRule, bool iHasLogicBase, TDHDECPLevelNotification iNotification)
{
  // Read-write when the condition holds, otherwise write only.
  const auto readWriteWhen = [](bool iCondition) { return iCondition ? paReadWrite : paWrite; };
  switch (iRule) {
  case TAccessRule::ReadWrite: return paReadWrite;
  case TAccessRule::Write: return paWrite;
  case TAccessRule::LogicBase: return readWriteWhen(iHasLogicBase);
  // Example: with LevelNotification set to lnFader, channel levels are write only while fader
  // levels are read-write.
  case TAccessRule::ChannelLevel: return readWriteWhen(iNotification == lnChannel);
  case TAccessRule::FaderLevel: return readWriteWhen(iNotification == lnFader);
  }
  // Reached only for values outside the enumeration.
  return paWrite;
}

}  // namespace

// Parameters are declared in a fixed order: logics, channels, faders, potentiometers, enabled
// meters, mono routings, then stereo and 5.1 routings.
void TDHDECPConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Wraps TParameterInfo::Create so each call below passes only the five parts.
  const auto add = [&](std::string iName, std::string iCaption, const std::string& iDescription,
                       TParameterValueDefinition iDefinition, TParameterAccess iAccess) {
    iAdd(TParameterInfo::Create(std::move(iName), std::move(iCaption), iDescription, std::move(iDefinition), iAccess));
  };

  // Every logic 1..cDHDECPLogicCount is declared whether or not it is configured, described by its
  // description or name.
  for (int n = 1; n <= cDHDECPLogicCount; ++n)
    add(fmt::sprintf("logic/%d", n), fmt::sprintf("Logic %d", n), LogicConfig[n - 1].GetDescriptionOrName(),
        TParameterValueDefinition::NewBoolean(), paReadWrite);

  for (int c = 1; c <= cDHDECPChannelCount; ++c) {
    const TDHDECPChannelConfig& channel = ChannelConfig[c - 1];
    // Channel 3 gives, for example, channel/3/start with the caption Channel 3 Start; start and
    // PFL are read-write only when the channel has a logic base.
    for (const TElementParameter& parameter : cChannelParameters)
      add(fmt::sprintf("channel/%d/%s", c, parameter.Name), fmt::sprintf("Channel %d %s", c, parameter.Caption),
          channel.GetDescriptionOrName(), DefinitionOf(parameter.Kind),
          AccessOf(parameter.Access, channel.LogicBase > 0, LevelNotification));
  }

  // Mixers and faders are numbered from 1 in names; false is passed for the logic base because no
  // fader rule uses it.
  for (int m = 1; m <= cDHDECPMixerCount; ++m)
    for (int f = 1; f <= cDHDECPFaderCount; ++f)
      for (const TElementParameter& parameter : cFaderParameters)
        add(fmt::sprintf("mixer/%d/fader/%d/%s", m, f, parameter.Name),
            fmt::sprintf("Mixer %d Fader %d %s", m, f, parameter.Caption), FaderConfig[m - 1][f - 1].Description,
            DefinitionOf(parameter.Kind), AccessOf(parameter.Access, false, LevelNotification));

  // Potentiometers are write only and share the level range.
  for (int p = 1; p <= cDHDECPPotentiometerCount; ++p)
    add(fmt::sprintf("potentiometer/%d", p), fmt::sprintf("Potentiometer %d Level", p),
        PotentiometerConfig[p - 1].GetDescriptionOrName(), LevelDefinition(), paWrite);

  for (int k = 1; k <= cDHDECPMeterCount; ++k) {
    const TDHDECPMeteringConfig& meter = MeteringConfig[k - 1];
    // Meters that are not enabled declare nothing; an enabled stereo meter k gives metering/k/left
    // and metering/k/right, read only.
    if (!meter.Enabled) continue;
    for (const TMeterValue& value : MeterValues(meter.Mode))
      add(fmt::sprintf("metering/%d/%s", k, value.Name), fmt::sprintf("Level Detect %d%s", k, value.Caption),
          meter.GetDescriptionOrName(), TParameterValueDefinition::NewFloat(), paRead);
  }

  // The sources offered: every mono channel of every input, and every input whole.
  TParameterValueDefinition monoSources = TParameterValueDefinition::NewString();
  TParameterValueDefinition wholeSources = TParameterValueDefinition::NewString();
  // Only input entries fill the pick lists: each mono channel of an input goes into monoSources,
  // and the input itself into wholeSources.
  for (const TDHDECPRoutingConfig& entry : RoutingConfig) {
    if (!IsInputAudioID(entry.AudioID, DeviceType)) continue;
    const std::vector<TDHDAudioID> monoIDs = GetMonoAudioIDs(entry.AudioID, DeviceType);
    const std::vector<std::string> suffixes = GetChannelSuffixes(entry.AudioID, DeviceType);
    for (size_t i = 0; i < monoIDs.size(); ++i) {
      const std::string id = AudioIDToString(monoIDs[i]);
      // Pick lists and caption mappings are CRLF-separated lines; a mapping line reads id=id -
      // caption, with the channel suffix for mono entries.
      monoSources.StringPickList += id + "\r\n";
      monoSources.CaptionMapping += fmt::sprintf("%s=%s - %s%s\r\n", id, id, entry.GetCaption(), suffixes[i]);
    }
    const std::string id = AudioIDToString(entry.AudioID);
    wholeSources.StringPickList += id + "\r\n";
    wholeSources.CaptionMapping += fmt::sprintf("%s=%s - %s\r\n", id, id, entry.GetCaption());
  }
  // Each mono channel of an output gets a routing parameter that offers the mono sources.
  for (const TDHDECPRoutingConfig& entry : RoutingConfig) {
    if (!IsOutputAudioID(entry.AudioID, DeviceType)) continue;
    const std::vector<TDHDAudioID> monoIDs = GetMonoAudioIDs(entry.AudioID, DeviceType);
    const std::vector<std::string> suffixes = GetChannelSuffixes(entry.AudioID, DeviceType);
    for (size_t i = 0; i < monoIDs.size(); ++i) {
      const std::string id = AudioIDToString(monoIDs[i]);
      add("routing/" + id, "Routing " + id, entry.GetCaption() + suffixes[i], monoSources, paReadWrite);
    }
  }
  // Stereo and 5.1 outputs also get one parameter for the whole output, offering whole inputs;
  // other signal types have only their mono channels.
  for (const TDHDECPRoutingConfig& entry : RoutingConfig) {
    if (!IsOutputAudioID(entry.AudioID, DeviceType)) continue;
    const TDHDECPSignalType type = GetAudioIDSignalType(entry.AudioID, DeviceType);
    if (type != stStereo && type != stSurround) continue;
    const std::string id = AudioIDToString(entry.AudioID);
    add("routing/" + id, fmt::sprintf("Routing %s (%s)", id, type == stStereo ? "stereo" : "5.1"), entry.GetCaption(),
        wholeSources, paReadWrite);
  }
}

// ---------------------------------------------------------------------------
// TDHDECPMessages

TDHDECPMessages::TDHDECPMessages(const TDHDECPConnectionConfigData& iConfig)
    : fConfig(iConfig), fDeviceType(iConfig.DeviceType)
{
  // Maps the list of mono IDs of each input back to that input, so a group whose sources match an
  // input exactly can be shown as that input; a later input with the same mono IDs replaces an
  // earlier one.
  for (const TDHDECPRoutingConfig& entry : fConfig.RoutingConfig)
    if (IsInputAudioID(entry.AudioID, fDeviceType))
      fReverseAudioIDMap[GetMonoAudioIDs(entry.AudioID, fDeviceType)] = entry.AudioID;
  for (const TDHDECPRoutingConfig& entry : fConfig.RoutingConfig) {
    if (!IsOutputAudioID(entry.AudioID, fDeviceType)) continue;
    const TDHDECPSignalType type = GetAudioIDSignalType(entry.AudioID, fDeviceType);
    if (type != stStereo && type != stSurround) continue;
    // Each stereo or 5.1 output gets one aggregated group, owned by fAggregatedRoutingInfo.
    auto info = std::make_unique<TDHDECPAggregatedRoutingInfo>(entry.AudioID, fDeviceType);
    TDHDECPAggregatedRoutingInfo* group = info.get();
    // The same output listed twice makes construction throw.
    if (!fAggregatedRoutingInfo.emplace(entry.AudioID, std::move(info)).second)
      throw std::runtime_error(fmt::sprintf("Duplicate routing output %s", AudioIDToString(entry.AudioID)));
    // fAggregatedRoutingDict points each mono channel at its group by raw pointer, which stays
    // valid while fAggregatedRoutingInfo holds the group.
    for (const TDHDAudioID mono : group->MonoAudioIDs()) fAggregatedRoutingDict[mono] = group;
  }
}

// Sent on each new connection: a level notification frame with data 2 for lnChannel or 1 for
// lnFader, a crosspoint notification when enabled, and a metering frame per enabled meter carrying
// its number.
std::vector<TDHDECPFrame> TDHDECPMessages::NotificationFrames() const
{
  std::vector<TDHDECPFrame> frames;
  if (fConfig.LevelNotification == lnChannel) frames.push_back(MakeECPFrame(cECPLevel, {2}));
  if (fConfig.LevelNotification == lnFader) frames.push_back(MakeECPFrame(cECPLevel, {1}));
  if (fConfig.CrosspointNotification) frames.push_back(MakeECPFrame(cECPCrosspoint, {1}));
  for (int k = 1; k <= cDHDECPMeterCount; ++k)
    if (fConfig.MeteringConfig[k - 1].Enabled) frames.push_back(MakeECPFrame(cECPMetering, {uint8_t(k), 1}));
  return frames;
}

// The logics flagged Request, in ascending order.
std::vector<int> TDHDECPMessages::RequestedLogics() const
{
  std::vector<int> logics;
  for (int n = 1; n <= cDHDECPLogicCount; ++n)
    if (fConfig.LogicConfig[n - 1].Request) logics.push_back(n);
  return logics;
}

std::vector<TDHDECPFrame> TDHDECPMessages::RoutingRequestFrames() const
{
  std::vector<TDHDECPFrame> frames;
  for (const TDHDECPRoutingConfig& entry : fConfig.RoutingConfig) {
    // Only outputs flagged Request are asked for, one crosspoint frame per mono channel carrying
    // its four ID bytes.
    if (!entry.Request || !IsOutputAudioID(entry.AudioID, fDeviceType)) continue;
    for (const TDHDAudioID mono : GetMonoAudioIDs(entry.AudioID, fDeviceType)) {
      const auto bytes = AudioIDToBytes(mono);
      frames.push_back(MakeECPFrame(cECPCrosspoint, {bytes[0], bytes[1], bytes[2], bytes[3]}));
    }
  }
  return frames;
}

TDHDECPFrame TDHDECPMessages::LogicRequestFrame(int iLogic)
{
  // The logic number as two bytes, high first: logic 300 gives 1 and 44.
  return MakeECPFrame(cECPLogic, {HighByte(iLogic), LowByte(iLogic)});
}

std::vector<TDHDECPUpdate> TDHDECPMessages::Receive(const TDHDECPFrame& iFrame, std::optional<int>& oReportedLogic)
{
  // Reset first, so a frame that reports no logic leaves it empty.
  oReportedLogic.reset();
  std::vector<TDHDECPUpdate> updates;
  const auto update = [&](std::string iName, TParameterValue iValue) {
    updates.push_back({std::move(iName), std::move(iValue)});
  };
  // Fader bytes are 0-based in the frame and 1-based in names: D(0)=0 and D(1)=4 give
  // mixer/1/fader/5/<kind>.
  const auto faderName = [&](const char* iKind) {
    return fmt::sprintf("mixer/%d/fader/%d/%s", iFrame.D(0) + 1, iFrame.D(1) + 1, iKind);
  };
  // Signed hundredths: -1250 becomes -12.5.
  const auto hundredths = [](int16_t iValue) { return TParameterValue::FromFloat(iValue / 100.0); };
  const uint8_t length = iFrame.DataLength;

  switch (iFrame.MessageID) {
  case cECPLogic:
    // Frames of an unexpected length produce no update, here and in the cases below.
    if (length == 3) {
      const int n = iFrame.Word(0);
      const TParameterValue state = TParameterValue::FromBoolean(iFrame.D(2) == 1);
      update(fmt::sprintf("logic/%d", n), state);
      // A channel's base logic is also its start, and the next logic its PFL: with LogicBase 10,
      // logic 10 updates channel/c/start and logic 11 channel/c/pfl.
      for (int c = 1; c <= cDHDECPChannelCount; ++c) {
        const int base = fConfig.ChannelConfig[c - 1].LogicBase;
        if (base <= 0) continue;
        if (n == base) update(fmt::sprintf("channel/%d/start", c), state);
        if (n == base + 1) update(fmt::sprintf("channel/%d/pfl", c), state);
      }
      // Passed back so the connection can move its logic request queue on.
      oReportedLogic = n;
    }
    return updates;
  case cECPStart:
    // Start reports for the channel mixer are ignored; channel starts arrive as logics.
    if (length == 3 && iFrame.D(0) != cECPChannelMixer)
      update(faderName("start"), TParameterValue::FromBoolean(iFrame.D(2) == 1));
    return updates;
  case cECPLevel:
    if (length == 4) {
      const TParameterValue level = hundredths(iFrame.SignedWord(2));
      // Channel levels use D(1) as the channel number unchanged, matching FaderWrite, which sends
      // a channel's number as its index byte; fader levels add 1.
      update(iFrame.D(0) == cECPChannelMixer ? fmt::sprintf("channel/%d/level", iFrame.D(1)) : faderName("level"),
             level);
    }
    return updates;
  case cECPPFL:
    if (length == 4 && iFrame.D(0) != cECPChannelMixer)
      update(faderName("pfl"), TParameterValue::FromBoolean(iFrame.D(2) == 1));
    return updates;
  case cECPMetering:
    if (length == 6) {
      const int k = iFrame.D(0);
      // Meter numbers outside 1..cDHDECPMeterCount produce no update.
      if (k < 1 || k > cDHDECPMeterCount) return updates;
      const TParameterValue a = hundredths(iFrame.SignedWord(2));
      const TParameterValue b = hundredths(iFrame.SignedWord(4));
      switch (fConfig.MeteringConfig[k - 1].Mode) {
      case mmStereo:
      case mmStereoC:
        update(fmt::sprintf("metering/%d/left", k), a);
        update(fmt::sprintf("metering/%d/right", k), b);
        if (fConfig.MeteringConfig[k - 1].Mode == mmStereoC)
          update(fmt::sprintf("metering/%d/correlation", k), TParameterValue::FromFloat(iFrame.D(1) / 100.0));
        break;
      case mmMono:
        // Mono reports the larger of the two values: -20.0 and -18.5 give -18.5.
        update(fmt::sprintf("metering/%d/level", k),
               TParameterValue::FromFloat(std::max(a.AsFloat(), b.AsFloat())));
        break;
      case mmLoudness:
        update(fmt::sprintf("metering/%d/momentary", k), a);
        update(fmt::sprintf("metering/%d/short", k), b);
        break;
      }
    }
    return updates;
  default:
    break;
  }
  // Message IDs not handled above reach this point; only frames recognised as crosspoint reports
  // produce updates.
  if (IsECPCrosspointReport(iFrame)) ReceiveCrosspoint(iFrame, updates);
  return updates;
}

void TDHDECPMessages::ReceiveCrosspoint(const TDHDECPFrame& iFrame, std::vector<TDHDECPUpdate>& ioUpdates)
{
  // Both IDs are reduced to their base form for this device type before they are named.
  const TDHDAudioID output = GetBaseAudioID(iFrame.DoubleWord(0), fDeviceType);
  const TDHDAudioID input = GetBaseAudioID(iFrame.DoubleWord(4), fDeviceType);
  // Each crosspoint updates the routing parameter of its own output first.
  ioUpdates.push_back({"routing/" + AudioIDToString(output), TParameterValue::FromString(AudioIDToString(input))});

  const auto group = fAggregatedRoutingDict.find(output);
  if (group == fAggregatedRoutingDict.end()) return;
  TDHDECPAggregatedRoutingInfo& info = *group->second;
  // The group records this channel's source; when GetCurrentAssignement then returns false, no
  // value is produced for the whole output.
  info.UpdateAssignment(output, input);
  std::vector<TDHDAudioID> sources;
  if (!info.GetCurrentAssignement(sources)) return;
  std::string value;
  // When the group's sources are exactly the mono IDs of a configured input, the value is that
  // input; otherwise it is the sources joined by +, such as id1+id2.
  if (const auto input = fReverseAudioIDMap.find(sources); input != fReverseAudioIDMap.end()) {
    value = AudioIDToString(input->second);
  } else {
    for (const TDHDAudioID source : sources) value += (value.empty() ? "" : "+") + AudioIDToString(source);
  }
  ioUpdates.push_back({"routing/" + AudioIDToString(info.AudioID()), TParameterValue::FromString(value)});
}

namespace {

// A number of a parameter name (digits only); one too large to read fails the write.
int NameNumber(const std::string& iDigits)
{
  int32_t number = 0;
  if (!TryTextToInt32(iDigits, number))
    throw std::runtime_error(fmt::sprintf("'%s' is not a valid integer value", iDigits));
  return number;
}

// A write of these frames with the given echo flag; the other members keep their defaults.
TDHDECPWrite Frames(std::vector<TDHDECPFrame> iFrames, bool iEcho)
{
  TDHDECPWrite write;
  write.Frames = std::move(iFrames);
  write.Echo = iEcho;
  return write;
}

TDHDECPFrame CrosspointFrame(TDHDAudioID iOutput, TDHDAudioID iInput)
{
  const auto output = AudioIDToBytes(iOutput);
  const auto input = AudioIDToBytes(iInput);
  // Output bytes first, then input bytes, four of each.
  return MakeECPFrame(cECPCrosspoint,
                      {output[0], output[1], output[2], output[3], input[0], input[1], input[2], input[3]});
}

}  // namespace

std::optional<TDHDECPWrite> TDHDECPMessages::Write(const std::string& iParameter, const TParameterValue& iValue) const
{
  // The patterns are tried in order below; channel/c/label is tried before the general channel
  // pattern, which would also match it.
  static const TWritePattern cLogic("logic/(\\d+)");
  static const TWritePattern cChannelLabel("channel/(\\d+)/label");
  static const TWritePattern cChannel("channel/(\\d+)/(.+)");
  static const TWritePattern cFader("mixer/(\\d+)/fader/(\\d+)/(.+)");
  static const TWritePattern cPotentiometer("potentiometer/(\\d+)");
  static const TWritePattern cRouting("routing/([0-9a-fA-F]{8})");

  TRegexMatch match;
  const auto matches = [&](const TWritePattern& iPattern) {
    match = iPattern.Match(iParameter);
    return match.Success;
  };

  if (matches(cLogic)) {
    const int n = NameNumber(match.Groups[1]);
    // A number outside the element range yields no write, so DoSetParameter leaves the parameter
    // unhandled.
    if (n < 1 || n > cDHDECPLogicCount) return std::nullopt;
    // A trigger pulses the logic, on and then off, in two frames.
    if (iValue.ValueType == pvtTrigger)
      return Frames({MakeECPFrame(cECPLogic, {HighByte(n), LowByte(n), 1}),
                     MakeECPFrame(cECPLogic, {HighByte(n), LowByte(n), 0})},
                    false);
    // Any other value sends one frame with its Boolean state; logic writes are not echoed.
    return Frames({MakeECPFrame(cECPLogic, {HighByte(n), LowByte(n), uint8_t(iValue.ToBoolean() ? 1 : 0)})}, false);
  }
  if (matches(cChannelLabel)) {
    const int c = NameNumber(match.Groups[1]);
    if (c < 1 || c > cDHDECPChannelCount) return std::nullopt;
    // ECPLabelFrames builds the frames for channel c's label text; the write is echoed.
    return Frames(ECPLabelFrames(c, iValue.ToString()), true);
  }
  if (matches(cChannel)) {
    const int c = NameNumber(match.Groups[1]);
    if (c < 1 || c > cDHDECPChannelCount) return std::nullopt;
    // Channels use the channel mixer byte and pass their number unchanged as the index.
    return FaderWrite(cECPChannelMixer, static_cast<uint8_t>(c), true, match.Groups[2], iValue);
  }
  if (matches(cFader)) {
    const int m = NameNumber(match.Groups[1]);
    const int f = NameNumber(match.Groups[2]);
    if (m < 1 || m > cDHDECPMixerCount || f < 1 || f > cDHDECPFaderCount) return std::nullopt;
    // Mixer and fader numbers go 0-based into the frame: mixer/2/fader/1 becomes bytes 1 and 0.
    return FaderWrite(static_cast<uint8_t>(m - 1), static_cast<uint8_t>(f - 1), false, match.Groups[3], iValue);
  }
  if (matches(cPotentiometer)) {
    const int p = NameNumber(match.Groups[1]);
    if (p < 1 || p > cDHDECPPotentiometerCount) return std::nullopt;
    const std::optional<TECPHundredths> v = ECPHundredths(iValue.ToFloat());
    // A value that ECPHundredths cannot express yields no write.
    if (!v) return std::nullopt;
    return Frames({MakeECPFrame(cECPPotentiometer,
                                {HighByte(p), LowByte(p), HighByte(v->Scaled), LowByte(v->Scaled)})},
                  true);
  }
  // The eight hex digits are taken as the output's audio ID; RoutingWrite decides between a group
  // and a single output.
  if (matches(cRouting)) return RoutingWrite(HexToInt(match.Groups[1]), iValue);
  return std::nullopt;
}

std::optional<TDHDECPWrite> TDHDECPMessages::FaderWrite(uint8_t iMixer, uint8_t iIndex, bool iIsChannel,
                                                        const std::string& iKind, const TParameterValue& iValue) const
{
  // Start and PFL share one frame layout and differ only in the message ID; the echo value is the
  // Boolean actually sent.
  if (iKind == "start" || iKind == "pfl") {
    const bool on = iValue.ToBoolean();
    // Fader starts are reported by the console; channel starts come as logics.
    TDHDECPWrite write = Frames({MakeECPFrame(iKind == "start" ? cECPStart : cECPPFL, {iMixer, iIndex, uint8_t(on ? 1 : 0)})},
                                iKind == "pfl" || iIsChannel);
    write.EchoValue = TParameterValue::FromBoolean(on);
    return write;
  }
  if (iKind == "level") {
    const std::optional<TECPHundredths> v = ECPHundredths(iValue.ToFloat());
    if (!v) return std::nullopt;
    // The console reports the level itself when it notifies levels of this kind.
    const bool reported = iIsChannel ? fConfig.LevelNotification == lnChannel : fConfig.LevelNotification == lnFader;
    TDHDECPWrite write =
        Frames({MakeECPFrame(cECPLevel, {iMixer, iIndex, HighByte(v->Scaled), LowByte(v->Scaled)})}, !reported);
    // The echo carries v->Limited rather than the written value.
    write.EchoValue = TParameterValue::FromFloat(v->Limited);
    return write;
  }
  if (iKind == "timedlevel") {
    // Text that ParseECPTimedLevel cannot read yields no write; the frame adds two time bytes and
    // a flag byte after the level.
    const std::optional<TECPTimedLevel> timed = ParseECPTimedLevel(iValue.ToString());
    if (!timed) return std::nullopt;
    const int v = timed->Level.Scaled;
    return Frames({MakeECPFrame(cECPLevel, {iMixer, iIndex, HighByte(v), LowByte(v), HighByte(timed->Time),
                                            LowByte(timed->Time), uint8_t(timed->Flag ? 1 : 0)})},
                  true);
  }
  // Unknown kinds, such as channel/1/foo, yield no write.
  return std::nullopt;
}

std::optional<TDHDECPWrite> TDHDECPMessages::RoutingWrite(TDHDAudioID iOutput, const TParameterValue& iValue) const
{
  const std::string value = iValue.ToString();
  // An aggregated output writes one crosspoint per mono channel that SetRouting picks, and updates
  // each channel's routing parameter along with it.
  if (const auto group = fAggregatedRoutingInfo.find(iOutput); group != fAggregatedRoutingInfo.end()) {
    TDHDECPWrite write;
    write.Echo = true;
    const bool handled = group->second->SetRouting(value, [&](TDHDAudioID iChannel, TDHDAudioID iInput) {
      write.Frames.push_back(CrosspointFrame(iChannel, iInput));
      write.Updates.push_back({"routing/" + AudioIDToString(iChannel), TParameterValue::FromString(AudioIDToString(iInput))});
    });
    // When SetRouting rejects the text, nothing is written.
    if (!handled) return std::nullopt;
    return write;
  }
  TDHDAudioID input = 0;
  // A single output takes the value as a hex audio ID; the echo is that ID as AudioIDToString
  // spells it.
  if (!TryHexToAudioID(value, input)) return std::nullopt;
  TDHDECPWrite write = Frames({CrosspointFrame(iOutput, input)}, true);
  write.EchoValue = TParameterValue::FromString(AudioIDToString(input));
  return write;
}

// ---------------------------------------------------------------------------
// TDHDECPConnection

TDHDECPConnection::TDHDECPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData), fMessages(ConfigData())
{
  // The TCP stream is cut into frames of cDHDECPFrameSize bytes each.
  SetFraming(std::make_unique<TFixedSizeFraming>(cDHDECPFrameSize));
  // Names reported by the console but not declared are limited by this cap.
  SetDynamicParameterCap(cDHDECPMaxReportedParameters);
  // With a keep-alive logic set, the read timeout is the configured one limited to 32 bits, or
  // cDHDECPKeepaliveReadTimeout when none is configured.
  if (ConfigData().KeepaliveLogic != 0) {
    const auto readTimeout = fContext.Timings.ReadTimeout.count();
    fTCPClient->SetReadTimeout(readTimeout > 0 ? static_cast<uint32_t>(std::min<int64_t>(readTimeout, UINT32_MAX))
                                               : cDHDECPKeepaliveReadTimeout);
  }
}

TDHDECPConnection::~TDHDECPConnection()
{
  // Normally the stop has done this; the client goes off before the timers
  // that write through it.
  fTCPClient->SetActive(false);
  StopTimers();
}

void TDHDECPConnection::DoStop()
{
  // The timers are stopped after the base stop.
  TConnectionOf::DoStop();
  StopTimers();
}

void TDHDECPConnection::StopTimers()
{
  // Resetting the pointers ends the periodic tasks; this also runs on disconnect and destruction.
  fKeepaliveTimer.reset();
  fLogicRequestTimer.reset();
}

void TDHDECPConnection::SendPackets(const std::vector<TDHDECPFrame>& iFrames)
{
  // An empty list sends nothing.
  if (iFrames.empty()) return;
  std::vector<std::string> frames;
  frames.reserve(iFrames.size());
  for (const TDHDECPFrame& frame : iFrames) {
    // Each frame is logged as text, then the whole batch goes out in one SendFrames call.
    LogDebugFmt("send: %s", ECPFrameToString(frame));
    frames.push_back(ECPFrameToBytes(frame));
  }
  SendFrames(frames);
}

void TDHDECPConnection::RequestLogic(const std::optional<int>& iLogic)
{
  // When no logic is left to request, nothing is sent.
  if (iLogic) SendPacket(TDHDECPMessages::LogicRequestFrame(*iLogic));
}

void TDHDECPConnection::ClientNewConnection()
{
  TConnectionOf::ClientNewConnection();
  // All timer periods below are counted in this unit.
  const std::chrono::milliseconds unit = fContext.Timings.PollIntervalUnit;
  try {
    SendPackets(fMessages.NotificationFrames());
    const std::vector<int> logics = fMessages.RequestedLogics();
    {
      // The queue is shared with the receive path and the timeout timer, so it is changed only
      // under fLogicRequestLock.
      std::lock_guard lock(fLogicRequestLock);
      // Restart loads the requested logics and returns the logic to ask for now, if any.
      RequestLogic(fLogicRequestQueue.Restart(logics, fContext.Timings.TickClock()));
    }
    // The timeout check runs every unit, at least 1 ms, and only when some logic was requested.
    if (!logics.empty())
      fLogicRequestTimer = SchedulePeriodic(
          static_cast<uint32_t>(std::max<int64_t>(1, unit.count())), [this] { CheckLogicRequestTimeout(); },
          "LogicRequestTimer " + fConnectionID);
    // Routing requests go out after the notification and logic requests.
    SendPackets(fMessages.RoutingRequestFrames());
  } catch (const ELinkInterrupted&) {
    return;  // switched off or lost: the interrupter says why
  } catch (const std::exception& e) {
    // Other failures are logged and leave the keep-alive unscheduled.
    Log(llError, e.what());
    return;
  }

  // The keep-alive requests the state of the keep-alive logic every cDHDECPKeepaliveUnits units,
  // at least 1 ms.
  if (const int logic = ConfigData().KeepaliveLogic; logic != 0)
    fKeepaliveTimer = SchedulePeriodic(
        static_cast<uint32_t>(std::max<int64_t>(1, cDHDECPKeepaliveUnits * unit.count())),
        [this, logic] {
          try {
            SendPacket(TDHDECPMessages::LogicRequestFrame(logic));
          } catch (...) {
            // A lost link is noticed and reported by the client.
          }
        },
        "KeepaliveTimer " + fConnectionID);
}

void TDHDECPConnection::ClientDisconnected()
{
  // On disconnect the timers stop and pending logic requests are dropped; the next connection
  // starts them again.
  TConnectionOf::ClientDisconnected();
  StopTimers();
  std::lock_guard lock(fLogicRequestLock);
  fLogicRequestQueue.Clear();
}

void TDHDECPConnection::CheckLogicRequestTimeout()
{
  try {
    std::lock_guard lock(fLogicRequestLock);
    std::optional<int> expired;
    // Expire reports in expired a logic whose request has waited longer than
    // cDHDECPLogicRequestTimeoutUnits units, and returns the next logic to request.
    const std::optional<int> next = fLogicRequestQueue.Expire(
        fContext.Timings.TickClock(), cDHDECPLogicRequestTimeoutUnits * fContext.Timings.PollIntervalUnit.count(),
        expired);
    // Nothing has expired, so nothing is logged or sent.
    if (!expired) return;
    if (next)
      LogFmt(llWarning, "No answer to the state request of logic %d; requesting logic %d", *expired, *next);
    else
      LogFmt(llWarning, "No answer to the state request of logic %d; no logic is left to request", *expired);
    RequestLogic(next);
  } catch (...) {
    // A lost link is noticed and reported by the client.
  }
}

void TDHDECPConnection::ClientFrameReceived(const std::string& iFrame)
{
  const TDHDECPFrame frame = ECPFrameFromBytes(iFrame);
  LogDebugFmt("receive: %s", ECPFrameToString(frame));
  // Frames not accepted as coming from the console are dropped after being logged.
  if (!IsAcceptedECPFrame(frame, TECPDirection::FromConsole)) return;
  std::optional<int> reportedLogic;
  // Beyond the configured elements the console may report any logic number,
  // 256 x 256 faders and any audio ID: those names count against the cap.
  for (const TDHDECPUpdate& update : fMessages.Receive(frame, reportedLogic))
    UpdateReportedParameter(update.Parameter, update.Value, false);
  // Only a logic report answers a pending request; Answered returns the next logic to request,
  // under the same lock as the timer.
  if (!reportedLogic) return;
  std::lock_guard lock(fLogicRequestLock);
  RequestLogic(fLogicRequestQueue.Answered(*reportedLogic, fContext.Timings.TickClock()));
}

void TDHDECPConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  TConnectionOf::DoSetParameter(ioInfo);
  // A write the base class handled is not sent to the console.
  if (ioInfo.Handled) return;
  const std::optional<TDHDECPWrite> write = fMessages.Write(ioInfo.Parameter, ioInfo.Value);
  // Names that Write does not recognise, or values it rejects, leave the write unhandled.
  if (!write) return;
  SendPackets(write->Frames);  // "Not connected" while the link is down
  // Group routings also update each mono channel's parameter directly.
  for (const TDHDECPUpdate& update : write->Updates) UpdateParameter(update.Parameter, update.Value, false);
  ioInfo.Handled = true;
  ioInfo.Echo = write->Echo;
  // When given, EchoValue replaces the written value in the echo, e.g. the limited level of a
  // fader write.
  if (write->EchoValue) ioInfo.EchoValue = *write->EchoValue;
}

#include "Protocols/Livewire/LWRPConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>

namespace {

// The node's text is 7-bit: other bytes read as U+FFFD and are written as "?".
constexpr TLineCharset cLWRPCharset = TLineCharset::lcASCII;

// LF ends a reply line (a CR before it is dropped); commands end in CR LF.
std::unique_ptr<IFraming> NewLWRPFraming()
{
  TLineFramingOptions options;
  options.Terminator = TLineTerminator::ltLF;
  options.Charset = cLWRPCharset;
  return std::make_unique<TLineFraming>(options);
}

// A level-detection time in ms (the node takes up to an hour).
int32_t StoredDuration(const IPersistentObjectPtr& iObject, std::string_view iKey, int32_t iDefault)
{
  return static_cast<int32_t>(ReadLimitedInteger(*iObject, iKey, iDefault, 0, 3600000));
}

void WriteLevelConfig(const TLWRPLevelConfig& iLevel, IPersistentObject& ioConfig)
{
  using T = TLWRPLevelConfig;
  ioConfig.SetBooleanDef("Enabled", iLevel.Enabled, false);
  ioConfig.SetNumberDef("SilenceLevel", iLevel.SilenceLevel, T::cDefaultSilenceLevel);
  ioConfig.SetNumberDef("SilenceDuration", iLevel.SilenceDuration, T::cDefaultSilenceDuration);
  ioConfig.SetNumberDef("ClipLevel", iLevel.ClipLevel, T::cDefaultClipLevel);
  ioConfig.SetNumberDef("ClipDuration", iLevel.ClipDuration, T::cDefaultClipDuration);
}

void ReadLevelConfig(TLWRPLevelConfig& oLevel, const IPersistentObjectPtr& iConfig)
{
  using T = TLWRPLevelConfig;
  oLevel.Enabled = iConfig->FindBoolean("Enabled", false);
  oLevel.SilenceLevel = iConfig->FindNumber("SilenceLevel", T::cDefaultSilenceLevel);
  oLevel.SilenceDuration = T::cDefaultSilenceDuration;
  oLevel.ClipDuration = T::cDefaultClipDuration;
  oLevel.SilenceDuration = StoredDuration(iConfig, "SilenceDuration", T::cDefaultSilenceDuration);
  oLevel.ClipLevel = iConfig->FindNumber("ClipLevel", T::cDefaultClipLevel);
  oLevel.ClipDuration = StoredDuration(iConfig, "ClipDuration", T::cDefaultClipDuration);
}

// "LevelDetect": {"Input": {"<channel>": {...}}, "Output": {...}}, channels
// and types left out while they hold nothing.
void WriteLevelDetect(const TLWRPConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  IPersistentObjectPtr levels = ioConfig.CreateObject("LevelDetect");
  for (TLevelDetectType type : {ldtInput, ldtOutput}) {
    IPersistentObjectPtr channels = levels->CreateObject(TEnum<TLevelDetectType>::ToKey(type));
    for (int channel = 1; channel <= cLWRPLevelChannels; ++channel) {
      const std::string key = std::to_string(channel);
      WriteLevelConfig(iData.LevelDetectConfig[type][channel - 1], *channels->CreateObject(key));
      channels->TruncateValue(key);
    }
  }
  levels->Truncate();
}

void ReadLevelDetect(TLWRPConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  TSettingRecordsReader reader;
  IPersistentObjectPtr levels = NewPersistentObject();
  reader.Read("", [&] { levels = ReadObjectSetting(*iConfig, "LevelDetect"); });
  for (TLevelDetectType type : {ldtInput, ldtOutput}) {
    const std::string typeKey(TEnum<TLevelDetectType>::ToKey(type));
    IPersistentObjectPtr channels = NewPersistentObject();
    reader.Read("LevelDetect", [&] { channels = ReadObjectSetting(*levels, typeKey); });
    for (int channel = 1; channel <= cLWRPLevelChannels; ++channel) {
      // Every channel is read, a missing one with the defaults.
      IPersistentObjectPtr levelConfig = NewPersistentObject();
      reader.Read("LevelDetect/" + typeKey,
                  [&] { levelConfig = ReadObjectSetting(*channels, std::to_string(channel)); });
      reader.Read(fmt::sprintf("LevelDetect/%s/%d", typeKey, channel),
                  [&] { ReadLevelConfig(ioData.LevelDetectConfig[type][channel - 1], levelConfig); });
    }
  }
  reader.Finish();
}

TParameterInfo Parameter(std::string iID, std::string iCaption, TParameterValueType iType, TParameterAccess iAccess)
{
  return TParameterInfo::Create(std::move(iID), std::move(iCaption), "", TParameterValueDefinition::Create(iType),
                                iAccess);
}

}  // namespace

// ---------------------------------------------------------------------------
// TLWRPConnectionConfigData

int TLWRPConnectionConfigData::MixpointsInUse() const { return std::clamp(MixpointCount, 0, cLWRPMaxMixpoints); }

const TSettingsTable& TLWRPConnectionConfigData::SettingsTable()
{
  using T = TLWRPConnectionConfigData;
  static const char* const cNetwork = "Network Connection";
  static const char* const cNode = "Node Properties";
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      Setting("Password", &T::Password).OmitDefault().Caption("Password:").Group(cNetwork)
          .Control(TSettingControl::Password),
      // Counts of the node's elements (see cLWRPMaxCount).
      Setting("DestinationCount", &T::DestinationCount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("Destination Count:").Group(cNode),
      Setting("SourceCount", &T::SourceCount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("Source Count:").Group(cNode),
      Setting("GPICount", &T::GPICount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("GPI Count:").Group(cNode),
      Setting("GPOCount", &T::GPOCount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("GPO Count:").Group(cNode),
      // A node may report a larger mixer than handled: the first 256 are used.
      Setting("MixpointCount", &T::MixpointCount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("Mixpoint Count:").Group(cNode),
      Setting("InputCount", &T::InputCount).OmitDefault().Limits(0, cLWRPMaxCount).Caption("Input Count:").Group(cNode),
      Setting("InvertLogic", &T::InvertLogic, true).OmitDefault().Caption("GPIO High = false").Group(cNode),
      Setting("WriteableGPIs", &T::WriteableGPIs).OmitDefault().Caption("Writeable GPIs").Group(cNode),
      Setting("FPSTATEnabled", &T::FPSTATEnabled).OmitDefault().Caption("Enable FPSTAT polling").Group(cNode),
      // Seconds; at 0 the node would be asked without pause.
      Setting("FPSTATInterval", &T::FPSTATInterval, int32_t(15)).OmitDefault().Limits(1, 86400)
          .Caption("FPSTAT Interval (seconds):").Group(cNode),
      CustomSetting("LevelDetect", &WriteLevelDetect, &ReadLevelDetect),
  });
  return cTable;
}

void TLWRPConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TBaseTCPConnectionConfigData::DoEnumerateParameters(iAdd);
  iAdd(Parameter("device/name", "Device Name", pvtString, paRead));
  iAdd(Parameter("device/product", "Device Product", pvtString, paRead));
  iAdd(Parameter("device/model", "Device Model", pvtString, paRead));
  iAdd(Parameter("device/version", "Device Version", pvtString, paRead));
  if (FPSTATEnabled) {
    iAdd(Parameter("status/temperature", "Temperature", pvtFloat, paRead));
    iAdd(Parameter("status/psu", "PSU", pvtBoolean, paRead));
    iAdd(Parameter("status/poe", "POE", pvtBoolean, paRead));
    iAdd(Parameter("status/net0", "Net0", pvtBoolean, paRead));
    iAdd(Parameter("status/net1", "Net1", pvtBoolean, paRead));
  }
  struct TItem {
    const char* Name;
    const char* Caption;
    TParameterValueType Type;
    TParameterAccess Access;
  };
  const auto addItems = [&](const char* iPrefix, const char* iCaptionPrefix, int32_t iCount,
                            std::initializer_list<TItem> iItems) {
    for (int32_t n = 1; n <= iCount; ++n)
      for (const TItem& item : iItems)
        iAdd(Parameter(fmt::sprintf(iPrefix, n) + item.Name, fmt::sprintf(iCaptionPrefix, n) + item.Caption,
                       item.Type, item.Access));
  };
  addItems("source/%d/", "Source %d ", SourceCount,
           {{"name", "Name", pvtString, paReadWrite},
            {"enabled", "enabled", pvtBoolean, paReadWrite},
            {"address", "Address", pvtString, paReadWrite},
            {"channels", "Number of Channels", pvtInteger, paRead},
            {"gain", "Gain", pvtFloat, paReadWrite},
            {"sendaddress", "Send Address", pvtString, paRead}});
  addItems("destination/%d/", "Destination %d ", DestinationCount,
           {{"name", "Name", pvtString, paReadWrite},
            {"address", "Address", pvtString, paReadWrite},
            {"channels", "Number of Channels", pvtInteger, paReadWrite},
            {"gain", "Gain", pvtFloat, paReadWrite},
            {"up", "Status", pvtBoolean, paRead},
            {"receiveaddress", "Receive Address", pvtString, paRead}});
  const auto addPorts = [&](const char* iName, const char* iCaption, int32_t iCount, TParameterAccess iPinAccess) {
    for (int32_t n = 1; n <= iCount; ++n) {
      for (int pin = 1; pin <= 5; ++pin)
        iAdd(Parameter(fmt::sprintf("%s/%d/pin/%d", iName, n, pin), fmt::sprintf("%s %d Pin %d", iCaption, n, pin),
                       pvtBoolean, iPinAccess));
      iAdd(Parameter(fmt::sprintf("%s/%d/message", iName, n), fmt::sprintf("%s %d Message", iCaption, n), pvtString,
                     paReadWrite));
    }
  };
  addPorts("gpi", "GPI", GPICount, WriteableGPIs ? paReadWrite : paRead);
  addPorts("gpo", "GPO", GPOCount, paReadWrite);
  const int mixpoints = MixpointsInUse();
  for (int output = 1; output <= mixpoints; ++output)
    for (int input = 1; input <= mixpoints; ++input)
      iAdd(Parameter(fmt::sprintf("mixer/%d/%d", output, input),
                     fmt::sprintf("Mixpoint Output %d Input %d", output, input), pvtInteger, paReadWrite));
  addItems("input/%d/", "Input %d ", InputCount, {{"aessync", "AES Sync", pvtBoolean, paRead}});
  for (TLevelDetectType type : {ldtInput, ldtOutput}) {
    for (int channel = 1; channel <= cLWRPLevelChannels; ++channel) {
      if (!LevelDetectConfig[type][channel - 1].Enabled) continue;
      const bool input = type == ldtInput;
      const std::string name = fmt::sprintf(input ? "input/%d/" : "output/%d/", channel);
      const std::string caption = fmt::sprintf(input ? "Input %d " : "Output %d ", channel);
      for (const auto& [item, itemCaption] : std::initializer_list<std::pair<const char*, const char*>>{
               {"silence/left", "Silence Left Channel"},
               {"silence/right", "Silence Right Channel"},
               {"silence/any", "Silence Any Channel"},
               {"silence/both", "Silence Both Channels"},
               {"clip/left", "Clipping Left Channel"},
               {"clip/right", "Clipping Right Channel"},
               {"clip/any", "Clipping Any Channel"},
               {"clip/both", "Clipping Both Channels"}})
        iAdd(Parameter(name + item, caption + itemCaption, pvtBoolean, paRead));
    }
  }
}

// ---------------------------------------------------------------------------
// TLWRPConnection

std::chrono::milliseconds LWRPFPSTATInterval(int32_t iSeconds, std::chrono::milliseconds iUnit)
{
  const int64_t ms = std::max<int64_t>(iSeconds, 1) * std::max<int64_t>(iUnit.count(), 1);
  return std::chrono::milliseconds(std::min<int64_t>(ms, std::numeric_limits<uint32_t>::max()));
}

TLWRPConnection::TLWRPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fReplies(ConfigData().InvertLogic, ConfigData().MixpointsInUse())
{
  SetFraming(NewLWRPFraming());
}

TLWRPConnection::~TLWRPConnection()
{
  // Normally the stop has switched the client off and ended the poll
  // already; the client goes off before the timer that writes through it.
  fTCPClient->SetActive(false);
  fFPSTATTimer.reset();
}

void TLWRPConnection::DoStart()
{
  const TLWRPConnectionConfigData& config = ConfigData();
  if (config.MixpointCount > cLWRPMaxMixpoints)
    LogFmt(llWarning, "Mixpoint count %d is larger than %d: only mixer outputs and inputs 1 to %d are used",
           config.MixpointCount, cLWRPMaxMixpoints, cLWRPMaxMixpoints);
  TConnectionOf::DoStart();
}

void TLWRPConnection::ClientNewConnection()
{
  TConnectionOf::ClientNewConnection();
  const TLWRPConnectionConfigData& config = ConfigData();
  SendFrame("LOGIN " + config.Password);
  SendFrame("VER");
  if (config.SourceCount > 0) SendFrames({"SRC", "STAT SRC"});
  if (config.DestinationCount > 0) SendFrames({"DST", "STAT DST"});
  if (config.GPICount > 0) SendFrame("ADD GPI");
  if (config.GPOCount > 0) SendFrame("ADD GPO");
  if (config.MixpointCount > 0) SendFrame("MIX");
  if (config.InputCount > 0) SendFrame("STAT ICH");
  for (TLevelDetectType type : {ldtInput, ldtOutput})
    for (int channel = 1; channel <= cLWRPLevelChannels; ++channel)
      if (const TLWRPLevelConfig& level = config.LevelDetectConfig[type][channel - 1]; level.Enabled)
        SendFrame(LWRPLevelCommand(type, channel, level));
  if (config.FPSTATEnabled) {
    const auto interval = LWRPFPSTATInterval(config.FPSTATInterval, fContext.Timings.PollIntervalUnit);
    fFPSTATTimer = SchedulePeriodic(
        static_cast<uint32_t>(interval.count()),
        [this] {
          try {
            SendFrame("FPSTAT");
          } catch (...) {
            // A lost link is noticed and reported by the client.
          }
        },
        "FPSTATTimer " + fConnectionID);
  }
}

void TLWRPConnection::ClientDisconnected()
{
  TConnectionOf::ClientDisconnected();
  fFPSTATTimer.reset();
}

void TLWRPConnection::ClientFrameReceived(const std::string& iLine)
{
  std::vector<TLWRPUpdate> updates;
  fReplies.HandleLine(iLine, updates);
  // The node repeats states with every report: each is published again.
  // The node names any source, destination, port or mix point: numbers
  // beyond the configured counts count against the cap.
  for (const TLWRPUpdate& update : updates) UpdateReportedParameter(update.Name, update.Value, false);
}

void TLWRPConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  const TLWRPConnectionConfigData& config = ConfigData();
  const TLWRPWriteSettings settings{.InvertLogic = config.InvertLogic,
                                    .WriteableGPIs = config.WriteableGPIs,
                                    .GPICount = config.GPICount,
                                    .GPOCount = config.GPOCount};
  const std::vector<std::string> lines = LWRPWriteLines(settings, ioInfo.Parameter, ioInfo.Value);
  if (lines.empty()) return;
  // A pulse's two lines in one write: nothing comes between them.
  SendFrames(lines);
  ioInfo.Handled = true;
  size_t lost = 0;
  for (const std::string& line : lines) lost += TLineFraming::LostCharacters(line, cLWRPCharset);
  if (lost == 1)
    LogFmt(llWarning, "Writing %s: 1 character outside ASCII was sent as \"?\"", ioInfo.Parameter);
  else if (lost > 1)
    LogFmt(llWarning, "Writing %s: %d characters outside ASCII were sent as \"?\"", ioInfo.Parameter,
           static_cast<int>(lost));
}

// ---------------------------------------------------------------------------
// Retrieval for the dialog

std::string RetrieveLWRPVersionLine(const std::string& iHost, int iPort, std::chrono::milliseconds iConnectTimeout,
                                    std::chrono::milliseconds iReadTimeout, std::stop_token iStop)
{
  const auto ms = [](std::chrono::milliseconds iTime) {
    return static_cast<uint32_t>(std::clamp<int64_t>(iTime.count(), 1, std::numeric_limits<uint32_t>::max()));
  };
  const std::unique_ptr<TTCPLink> link =
      ConnectTCPLink(iHost, iPort, ms(iConnectTimeout), ms(iReadTimeout), std::move(iStop));
  link->WriteLn("VER");
  return link->ReadLn();
}

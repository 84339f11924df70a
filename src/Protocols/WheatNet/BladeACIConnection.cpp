/*
 * Configures and drives a Blade's automation link. It keeps per-port settings for SLIO and LIO
 * logic ports with their persistence. It declares parameters for the enabled ports, the blade's
 * temperature and ID, and each salvo. After the base's system query on each new link it sends
 * subscriptions. It maps received events back onto those parameters and turns writes into LVL or
 * FIRE messages. The configured counts, clamped to the port arrays, decide which ports are
 * declared, subscribed and writable, while events are checked against the full array sizes.
 */
#include "Protocols/WheatNet/BladeACIConnection.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Blanks.h"

#include <fmt/printf.h>

#include <algorithm>
#include <string_view>

// ---------------------------------------------------------------------------
// TBladeLogicConfig

void TBladeLogicConfig::GetConfig(IPersistentObject& ioConfig) const
{
  // Defaults are left out (Disabled mode, Input direction, empty description), and SetConfig
  // restores them when a key is absent, so a default port is written as an empty object.
  if (Mode != smDisabled) ioConfig.SetString("Mode", TEnum<TSlioMode>::ToKey(Mode));
  if (Direction != sdInput) ioConfig.SetString("Direction", TEnum<TSlioDirection>::ToKey(Direction));
  if (!Description.empty()) ioConfig.SetString("Description", Description);
}

void TBladeLogicConfig::SetConfig(const IPersistentObjectPtr& iConfig)
{
  Mode = TEnum<TSlioMode>::FromKeyDef(iConfig->FindString("Mode", ""), smDisabled);
  Direction = TEnum<TSlioDirection>::FromKeyDef(iConfig->FindString("Direction", ""), sdInput);
  Description = iConfig->FindString("Description", "");
}

// ---------------------------------------------------------------------------
// TBladeACIConnectionConfigData

namespace {

template <size_t N>
void WritePorts(const std::array<TBladeLogicConfig, N>& iPorts, std::string_view iKey, IPersistentObject& ioConfig)
{
  IPersistentArrayPtr ports = ioConfig.CreateArray(iKey);
  // One object is added per port, in port order, so item k - 1 holds port k.
  for (const TBladeLogicConfig& port : iPorts) port.GetConfig(*ports->AddObject());
  ports->Truncate();
}

// Port k from item k - 1; ports beyond the array's end get the defaults.
template <size_t N>
void ReadPorts(std::array<TBladeLogicConfig, N>& oPorts, std::string_view iKey, const IPersistentObjectPtr& iConfig)
{
  // At most N items are read, so extra stored items are ignored.
  ReadRecordArray(*iConfig, iKey, N,
                  [&](int i, const IPersistentObjectPtr& iPort) { oPorts[size_t(i)].SetConfig(iPort); });
}

void WriteSLIO(const TBladeACIConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  WritePorts(iData.SLIOConfig, "SLIO", ioConfig);
}
void ReadSLIO(TBladeACIConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ReadPorts(ioData.SLIOConfig, "SLIO", iConfig);
}
void WriteLIO(const TBladeACIConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  WritePorts(iData.LIOConfig, "LIO", ioConfig);
}
void ReadLIO(TBladeACIConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  ReadPorts(ioData.LIOConfig, "LIO", iConfig);
}

// A logic port as a parameter: an output is read, an input written; a tally
// is a Boolean, a pulse a trigger.
TParameterInfo LogicPortParameter(std::string iID, std::string iCaption, const TBladeLogicConfig& iPort)
{
  // A pulse port becomes a trigger and any other enabled mode a Boolean. An output port is
  // read-only and an input port write-only.
  return TParameterInfo::Create(std::move(iID), std::move(iCaption), iPort.Description,
                                iPort.Mode == smPulse ? TParameterValueDefinition::NewTrigger()
                                                      : TParameterValueDefinition::NewBoolean(),
                                iPort.Direction == sdOutput ? paRead : paWrite);
}

// A port or salvo number of a message: a decimal integer in 1..iMax.
bool PortNumber(std::string_view iText, int iMax, int& oNumber)
{
  int32_t number = 0;
  // The digits-only test rejects signs and blanks before the number is parsed. With iMax 192, "07"
  // gives 7, while "0", "193" and "+5" fail.
  if (iText.empty() || iText.find_first_not_of("0123456789") != std::string_view::npos ||
      !TryTextToInt32(iText, number) || number < 1 || number > iMax)
    return false;
  oNumber = number;
  return true;
}

// The one parameter of an event, "LVL" or "FIRE", with its value.
bool SingleParameter(const TWNIPMessage& iMessage, std::string_view iKey, std::string& oValue)
{
  // The comma expression stores the value only after all the checks pass, and then yields true.
  return iMessage.Parameters.size() == 1 && iMessage.Parameters[0].Key == iKey && iMessage.Parameters[0].HasValue &&
         (oValue = iMessage.Parameters[0].Value, true);
}

} // namespace

// A negative count gives 0, and a count above the array size gives the array size, so the counts
// can index SLIOConfig and LIOConfig.
int TBladeACIConnectionConfigData::SLIOPortsInUse() const { return std::clamp(SLIOCount, 0, cBladeSLIOPorts); }
int TBladeACIConnectionConfigData::LIOPortsInUse() const { return std::clamp(LIOCount, 0, cBladeLIOPorts); }

const TSettingsTable& TBladeACIConnectionConfigData::SettingsTable()
{
  using T = TBladeACIConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseWheatNetConnectionConfigData::SettingsTable(), {
      // Counts as the blade reports them (a blade has a few hundred logic ports at
      // most); ports beyond 192 SLIO and 48 LIO are not used.
      Setting("SLIOCount", &T::SLIOCount).Limits(0, 1024).Caption("SLIO Count:").Group("Device Properties"),
      Setting("LIOCount", &T::LIOCount).Limits(0, 1024).Caption("LIO Count:").Group("Device Properties"),
      // A blade has at most a few utility mixers; the count is only shown.
      Setting("UtilityMixerCount", &T::UtilityMixerCount).Limits(0, 64).Caption("Utility Mixer Count:").Group("Device Properties"),
      CustomSetting("SLIO", &WriteSLIO, &ReadSLIO),
      CustomSetting("LIO", &WriteLIO, &ReadLIO),
  });
  return cTable;
}

void TBladeACIConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TBaseWheatNetConnectionConfigData::DoEnumerateParameters(iAdd);
  iAdd(TParameterInfo::Create("system/temperature", "Temperature", "", TParameterValueDefinition::NewFloat(), paRead));
  iAdd(TParameterInfo::Create("system/bladeid", "Blade ID", "", TParameterValueDefinition::NewInteger(), paRead));
  // Only the ports within the count that are not disabled get a parameter, with IDs such as
  // "slio/3". A port beyond the count stays hidden whatever its settings.
  for (int n = 1; n <= SLIOPortsInUse(); ++n) {
    const TBladeLogicConfig& port = SLIOConfig[n - 1];
    if (port.Mode != smDisabled) iAdd(LogicPortParameter(fmt::sprintf("slio/%d", n), fmt::sprintf("SLIO %d", n), port));
  }
  for (int n = 1; n <= LIOPortsInUse(); ++n) {
    const TBladeLogicConfig& port = LIOConfig[n - 1];
    if (port.Mode != smDisabled)
      iAdd(LogicPortParameter(fmt::sprintf("lio/0/%d", n), fmt::sprintf("LIO 0 %d", n), port));
  }
  // Every salvo gets a parameter, whatever the port counts.
  for (int n = 1; n <= cBladeSalvos; ++n)
    iAdd(TParameterInfo::Create(fmt::sprintf("salvo/%d", n), fmt::sprintf("Salvo %d Fire", n), "",
                                TParameterValueDefinition::NewTrigger(), paReadWrite));
}

// ---------------------------------------------------------------------------
// TBladeACIConnection

void TBladeACIConnection::ClientNewConnection()
{
  TBaseWheatNetConnection::ClientNewConnection();
  const TBladeACIConnectionConfigData& config = ConfigData();
  // Subscribes only to enabled output ports, the ones published as read parameters. Port 3 as an
  // output sends "<SLIOSUB:3|LVL:1>".
  for (int n = 1; n <= config.SLIOPortsInUse(); ++n) {
    const TBladeLogicConfig& port = config.SLIOConfig[n - 1];
    if (port.Mode != smDisabled && port.Direction == sdOutput) SendMessage(fmt::sprintf("<SLIOSUB:%d|LVL:1>", n));
  }
  for (int n = 1; n <= config.LIOPortsInUse(); ++n) {
    const TBladeLogicConfig& port = config.LIOConfig[n - 1];
    // The blade's own LIO ports are addressed as frame 0, as in "<LIOSUB:0.2|LVL:1>".
    if (port.Mode != smDisabled && port.Direction == sdOutput) SendMessage(fmt::sprintf("<LIOSUB:0.%d|LVL:1>", n));
  }
  // Asks for all salvo events at once, matching the parameter declared for every salvo.
  SendMessage("<SALVOSUB:*>");
}

void TBladeACIConnection::HandleMessage(const TWNIPMessage& iMessage)
{
  TBaseWheatNetConnection::HandleMessage(iMessage);
  const TWNIPKeyValue& target = iMessage.Target;
  std::string value;
  int number = 0;
  if (target.Key == "SYS") {
    // Published in the types the parameters declare; a text that is no
    // number is not a reading.
    double temperature = 0;
    // Blanks are trimmed before parsing. " 41.5 " gives 41.5, and a reading that does not parse as
    // a number publishes nothing.
    if (iMessage.TryGetParameterValue("TEMP", value) && TryTextToFloat(TrimBlanks(value), temperature))
      UpdateParameter("system/temperature", TParameterValue::FromFloat(temperature), false);
    int32_t bladeID = 0;
    if (iMessage.TryGetParameterValue("BLID", value) && TryTextToInt32(TrimBlanks(value), bladeID))
      UpdateParameter("system/bladeid", TParameterValue::FromInteger(bladeID), false);
  } else if (target.Key == "SLIOEVENT") {
    // The port is checked against the full SLIO array, not the configured count.
    // "<SLIOEVENT:5|LVL:1>" sets slio/5 to true, and any LVL other than "1" gives false.
    if (target.HasValue && PortNumber(target.Value, cBladeSLIOPorts, number) && SingleParameter(iMessage, "LVL", value))
      UpdateParameter(fmt::sprintf("slio/%d", number), TParameterValue::FromBoolean(value == "1"), false);
  } else if (target.Key == "LIOEVENT") {
    // "<frame>.<port>"; only frame 0 is the blade's own.
    static const TWritePattern cLIOPort("(\\d+)\\.(\\d+)");
    // Target "0.12" maps to lio/0/12. Frame "1.12" is ignored, and so is "00.12", because the
    // frame is compared as text.
    const TRegexMatch match = target.HasValue ? cLIOPort.Match(target.Value) : TRegexMatch{};
    if (match.Success && match.Groups[1] == "0" &&
        PortNumber(match.Groups[2], cBladeLIOPorts, number) && SingleParameter(iMessage, "LVL", value))
      UpdateParameter(fmt::sprintf("lio/0/%d", number), TParameterValue::FromBoolean(value == "1"), false);
  } else if (target.Key == "SALVOEVENT") {
    // Only FIRE:1 fires the trigger; FIRE:0 or any other value publishes nothing.
    if (target.HasValue && PortNumber(target.Value, cBladeSalvos, number) && SingleParameter(iMessage, "FIRE", value) &&
        value == "1")
      UpdateParameter(fmt::sprintf("salvo/%d", number), TParameterValue::FromTrigger(), false);
  }
}

void TBladeACIConnection::WriteLogicPort(const char* iTarget, const std::string& iPort,
                                         const TBladeLogicConfig& iConfig, const TParameterValue& iValue)
{
  // A pulse port, or any trigger value, sends LVL 1 and then LVL 0 in one write. Port 4 gets
  // "<SLIO:4|LVL:1>" followed by "<SLIO:4|LVL:0>".
  if (iConfig.Mode == smPulse || iValue.ValueType == pvtTrigger) {
    // One write: no other line comes between the two.
    SendMessages({fmt::sprintf("<%s:%s|LVL:1>", iTarget, iPort), fmt::sprintf("<%s:%s|LVL:0>", iTarget, iPort)});
  } else {
    // Otherwise the level follows the value's Boolean: true gives LVL:1 and false gives LVL:0.
    SendMessage(fmt::sprintf("<%s:%s|LVL:%d>", iTarget, iPort, iValue.ToBoolean() ? 1 : 0));
  }
}

void TBladeACIConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cSLIO("slio/(\\d+)");
  static const TWritePattern cLIO("lio/(\\d+)/(\\d+)");
  static const TWritePattern cSalvo("salvo/(\\d+)");
  const TBladeACIConnectionConfigData& config = ConfigData();
  // A port that takes writes: in use, enabled and an input.
  const auto writable = [](const TBladeLogicConfig& iPort) {
    return iPort.Mode != smDisabled && iPort.Direction == sdInput;
  };
  TRegexMatch match;
  int number = 0;
  if (ioInfo.Matches(cSLIO, match)) {
    // The limit is the configured count, so a write to a port beyond it, like any early return
    // here, leaves Handled false.
    if (!PortNumber(match.Groups[1], config.SLIOPortsInUse(), number)) return;
    const TBladeLogicConfig& port = config.SLIOConfig[number - 1];
    if (!writable(port)) return;
    WriteLogicPort("SLIO", std::to_string(number), port, ioInfo.Value);
  } else if (ioInfo.Matches(cLIO, match)) {
    int32_t frame = -1;
    // The frame must parse to 0; a port number is then checked against the LIO count.
    if (!TryTextToInt32(match.Groups[1], frame) || frame != 0 ||
        !PortNumber(match.Groups[2], config.LIOPortsInUse(), number))
      return;
    const TBladeLogicConfig& port = config.LIOConfig[number - 1];
    if (!writable(port)) return;
    WriteLogicPort("LIO", fmt::sprintf("0.%d", number), port, ioInfo.Value);
  } else if (ioInfo.Matches(cSalvo, match)) {
    if (!PortNumber(match.Groups[1], cBladeSalvos, number)) return;
    // A salvo needs no port configuration, and its echo is a trigger whatever value was written.
    SendMessage(fmt::sprintf("<SALVO:%d|FIRE:1>", number));
    ioInfo.EchoValue = TParameterValue::FromTrigger();
  } else {
    return;
  }
  // Reached only when a branch has sent its message; every rejected write returns before this.
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

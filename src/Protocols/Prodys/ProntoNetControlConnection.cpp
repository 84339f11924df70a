/*
 * Implements the ProntoNet control connection on top of TBaseProdysConnection: it declares
 * per-line parameters, polls every configured line, and turns parameter writes into ProntoNet
 * commands. fLineInfo is sized once from LineCount in the constructor and is the state both paths
 * share. Poll reads each entry's Last and replaces it only through the callback handed to
 * HoldPoll. DoSetParameter stores the outgoing number and call type that a later action/call
 * sends. Line numbers in parameter names are 1-based, while indexes on the wire and in fLineInfo
 * are 0-based.
 */
#include "Protocols/Prodys/ProntoNetControlConnection.h"

#include <fmt/printf.h>

#include <stdexcept>

const TSettingsTable& TProntoNetControlConnectionConfigData::SettingsTable()
{
  using T = TProntoNetControlConnectionConfigData;
  // Adds LineCount, limited to 0..8, to the base Prodys settings; the table is built once.
  static const TSettingsTable cTable = ExtendSettings(TBaseProdysConnectionConfigData::SettingsTable(), {
      // The codec has two lines; lines beyond the two declared ones are polled as
      // configured, so a few more are allowed.
      Setting("LineCount", &T::LineCount, int32_t(1)).Limits(0, 8).Caption("Line count:").Page("Settings").Group("Codec Properties"),
  });
  return cTable;
}

void TProntoNetControlConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TProdysConnectionConfigDataClass::DoEnumerateParameters(iAdd);
  // iName and iCaption are printf formats, each filled with the 1-based line number, giving for
  // example line/2/status.
  const auto add = [&](int iLine, const char* iName, const char* iCaption, TParameterValueDefinition iDefinition,
                       TParameterAccess iAccess) {
    iAdd(TParameterInfo::Create(fmt::sprintf(iName, iLine), fmt::sprintf(iCaption, iLine), "",
                                std::move(iDefinition), iAccess));
  };
  using D = TParameterValueDefinition;
  const int lines = std::clamp(LineCount, 0, 2);
  for (int n = 1; n <= lines; ++n) {
    add(n, "line/%d/status", "Line %d Status", TEnum<_eLineStatus>::ToParameteterValueDefinition(), paRead);
    add(n, "line/%d/connected", "Line %d Connected", D::NewBoolean(), paRead);
    add(n, "line/%d/number", "Line %d Number", D::NewString(), paRead);
    add(n, "line/%d/disconnectioncode", "Line %d Disconnection Code", D::NewInteger(), paRead);
    add(n, "line/%d/calltype", "Line %d Call Type", TEnum<_eIPCallType>::ToParameteterValueDefinition(), paRead);
    add(n, "line/%d/outgoing/number", "Line %d Outgoing Number", D::NewString(), paWrite);
    add(n, "line/%d/outgoing/calltype", "Line %d Outgoing Call Type",
        TEnum<_eIPCallType>::ToParameteterValueDefinition(), paWrite);
    add(n, "line/%d/action/call", "Line %d Call", D::NewTrigger(), paWrite);
    add(n, "line/%d/action/callfrombook", "Line %d Call From Phonebook", D::NewInteger(), paWrite);
    add(n, "line/%d/action/answer", "Line %d Answer", D::NewTrigger(), paWrite);
    add(n, "line/%d/action/hangup", "Line %d Hangup", D::NewTrigger(), paWrite);
  }
}

namespace {

const TProntoNetControlConnectionConfigData& CheckedConfig(const TProntoNetControlConnectionConfigData& config)
{
  // Runs in the member initializer before fLineInfo is sized, so a negative count never becomes a
  // huge size_t; -1 would turn into SIZE_MAX.
  if (config.LineCount < 0) throw std::invalid_argument(fmt::sprintf("Invalid line count %d", config.LineCount));
  return config;
}

}  // namespace

TProntoNetControlConnection::TProntoNetControlConnection(const TConnectionContext& iContext,
                                                         TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fLineInfo(size_t(CheckedConfig(ConfigData()).LineCount))
{
}

void TProntoNetControlConnection::Login()
{
  SendCommand(ProntoNet::LoginRequest());
}

void TProntoNetControlConnection::Poll()
{
  // On the first poll every value goes to TakeIfChanged with all set, instead of only the changed
  // ones.
  const bool all = FirstPoll();
  TProdysPolledValues values;
  std::vector<TProntoNetControlLineValues> lines;
  lines.reserve(fLineInfo.size());
  for (size_t index = 0; index < fLineInfo.size(); ++index) {
    // Works on a copy, so fLineInfo itself is not changed while polling.
    TProntoNetControlLineValues line = fLineInfo[index].Last;
    const std::string prefix = fmt::sprintf("line/%d/", index + 1);
    const auto line32 = static_cast<uint32_t>(index);

    // Each line gets its own request/response round trip. A reply with the wrong code or size
    // parses to nullopt and publishes nothing for that part.
    if (const auto status = ProntoNet::ParseLineStatus(SendReceive(ProdysNumberRequest(ProntoNet::cmdLineStatus, line32)));
        status && TakeIfChanged(all, line.Status, *status)) {
      values.push_back({prefix + "status", ProdysEnumValue<_eLineStatus>(*status)});
      // Only the two connected states, 5 and 6, count as connected.
      const bool connected = *status == LineStatus_Connected_Called || *status == LineStatus_Connected_Received;
      values.push_back({prefix + "connected", TParameterValue::FromBoolean(connected)});
    }

    if (const auto details =
            ProntoNet::ParseCallDetails(SendReceive(ProdysNumberRequest(ProntoNet::cmdCallDetails, line32)))) {
      if (TakeIfChanged(all, line.Number, details->Number))
        values.push_back({prefix + "number", TParameterValue::FromString(details->Number)});
      if (TakeIfChanged(all, line.DisconnectionCode, details->DisconnectionCode))
        values.push_back({prefix + "disconnectioncode", TParameterValue::FromInteger(details->DisconnectionCode)});
      if (TakeIfChanged(all, line.CallType, details->CallType))
        values.push_back({prefix + "calltype", ProdysEnumValue<_eIPCallType>(details->CallType)});
    }
    lines.push_back(std::move(line));
  }
  // lines holds one entry per fLineInfo element in the same order, so the callback can copy them
  // back index by index.
  HoldPoll(std::move(values), [this, lines = std::move(lines)]() mutable {
    for (size_t index = 0; index < lines.size(); ++index) fLineInfo[index].Last = std::move(lines[index]);
  });
}

void TProntoNetControlConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cLineParameter("line/(\\d+)/(.*)");
  TRegexMatch match;
  if (!ioInfo.Matches(cLineParameter, match)) return;
  // A number that ProdysIndexOfNumber gives no index for leaves the write unhandled.
  const auto lineIndex = ProdysIndexOfNumber(match.Groups[1], fLineInfo.size());
  if (!lineIndex) return;
  const uint32_t index = *lineIndex;
  const uint32_t lineNumber = index + 1;
  TProntoNetControlLineInfo& line = fLineInfo[index];
  const std::string& rest = match.Groups[2];

  if (rest == "outgoing/number") {
    // The number is only stored here; nothing is sent until action/call.
    line.OutgoingCallNumber = ioInfo.Value.ToString();
    ioInfo.Handled = ioInfo.Echo = true;
  } else if (rest == "outgoing/calltype") {
    _eIPCallType callType;
    // An unknown call type ID leaves the write unhandled and the stored type unchanged.
    if (!TEnum<_eIPCallType>::TryFromID(ioInfo.Value.ToString(), callType)) return;
    line.OutgoingCallType = callType;
    ioInfo.Handled = ioInfo.Echo = true;
  } else if (rest == "action/call") {
    // With no stored number, no request is sent and the write is not handled.
    if (line.OutgoingCallNumber.empty()) return;
    TReceivedPacket request;
    try {
      request = ProntoNet::CallRequest(index, line.OutgoingCallNumber, line.OutgoingCallType);
    } catch (const EProdysProtocolError& e) {
      // A number longer than 32 CP1252 bytes is logged here and never sent.
      LogFmt(llWarning, "Line %d not called: the number %s", lineNumber, e.what());
      return;
    }
    CarryOutCommand(ioInfo, request);
  } else if (rest == "action/callfrombook") {
    // The request data is the 0-based line index followed by the integer value cast to uint32_t.
    CarryOutCommand(ioInfo, ProdysNumberPairRequest(ProntoNet::cmdCallFromBook, index,
                                                      static_cast<uint32_t>(ioInfo.Value.ToInteger())));
  } else if (rest == "action/answer") {
    CarryOutCommand(ioInfo, ProdysNumberRequest(ProntoNet::cmdAnswer, index));
  } else if (rest == "action/hangup") {
    CarryOutCommand(ioInfo, ProdysNumberRequest(ProntoNet::cmdHangup, index));
  }
}

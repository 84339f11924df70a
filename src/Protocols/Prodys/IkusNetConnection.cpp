/*
 * The Quantum/IkusNet connection type and its settings. The config data clamps the stored codec
 * and line counts and names the parameters for each codec and each line. The connection logs in
 * once per link, then polls every line with one request each and collects only the values that
 * changed since the last published poll. It hands those values, together with a copy of the line
 * records, to HoldPoll. Writes are matched by name; the outgoing settings are kept per codec, and
 * the actions go out as single commands.
 */
#include "Protocols/Prodys/IkusNetConnection.h"

#include <fmt/printf.h>

#include <algorithm>

int TIkusNetConnectionConfigData::EffectiveCodecCount() const
{
  // For example, a stored 0 is used as 1 and a stored 5 as 2.
  return std::clamp(CodecCount, 1, cIkusNetMaxCodecs);
}

int TIkusNetConnectionConfigData::EffectiveLineCount() const
{
  // For example, a stored 0 is used as 1 and a stored 12 as 10.
  return std::clamp(LineCount, 1, cIkusNetMaxLines);
}

const TSettingsTable& TIkusNetConnectionConfigData::SettingsTable()
{
  using T = TIkusNetConnectionConfigData;
  // The counts have no simple rows: the dialog shows them as up-downs.
  static const TSettingsTable cTable = ExtendSettings(TBaseProdysConnectionConfigData::SettingsTable(), {
      Setting("User", &T::User).Caption("User:").Group("Authentication"),
      // The device has two codecs of up to ten lines; 0 reads as one.
      Setting("CodecCount", &T::CodecCount, int32_t(2)).NewValue(int64_t(0)).Limits(0, cIkusNetMaxCodecs),
      Setting("LineCount", &T::LineCount, int32_t(1)).NewValue(int64_t(0)).Limits(0, cIkusNetMaxLines),
  });
  // The table is built once, on the first call, and the same one is returned from then on.
  return cTable;
}

// The base parameters come first; each codec then adds seven write parameters and each of its
// lines five read ones, so two codecs of ten lines add 2 × (7 + 50) = 114 names.
void TIkusNetConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TProdysConnectionConfigDataClass::DoEnumerateParameters(iAdd);
  using D = TParameterValueDefinition;
  // Numbers in the names are 1-based: the first codec is "codec/1/…".
  for (int codec = 1; codec <= EffectiveCodecCount(); ++codec) {
    const auto add = [&](const char* iName, const char* iCaption, TParameterValueDefinition iDefinition,
                         TParameterAccess iAccess) {
      iAdd(TParameterInfo::Create(fmt::sprintf(iName, codec), fmt::sprintf(iCaption, codec), "",
                                  std::move(iDefinition), iAccess));
    };
    add("codec/%d/outgoing/address", "Codec %d Outgoing Address", D::NewString(), paWrite);
    add("codec/%d/outgoing/calltype", "Codec %d Outgoing Call Type",
        TEnum<_eIkusNetIPCallType>::ToParameteterValueDefinition(), paWrite);
    add("codec/%d/outgoing/callcontent", "Codec %d Outgoing Call Content",
        TEnum<_eIkusNetCallContent>::ToParameteterValueDefinition(), paWrite);
    add("codec/%d/action/call", "Codec %d Call", D::NewTrigger(), paWrite);
    add("codec/%d/action/callfrombook", "Codec %d Call From Phonebook", D::NewInteger(), paWrite);
    add("codec/%d/action/answer", "Codec %d Answer", D::NewTrigger(), paWrite);
    add("codec/%d/action/hangup", "Codec %d Hangup", D::NewTrigger(), paWrite);
    // Line values come only from the poll, so they are read-only.
    for (int line = 1; line <= EffectiveLineCount(); ++line) {
      const auto addLine = [&](const char* iName, const char* iCaption, TParameterValueDefinition iDefinition) {
        iAdd(TParameterInfo::Create(fmt::sprintf(iName, codec, line), fmt::sprintf(iCaption, codec, line), "",
                                    std::move(iDefinition), paRead));
      };
      addLine("codec/%d/line/%d/status", "Codec %d Line %d Status",
              TEnum<_eIkusNetLineStatus>::ToParameteterValueDefinition());
      addLine("codec/%d/line/%d/connected", "Codec %d Line %d connected", D::NewBoolean());
      addLine("codec/%d/line/%d/address", "Codec %d Line %d Address", D::NewString());
      addLine("codec/%d/line/%d/disconnectioncode", "Codec %d Line %d Disconnection Code", D::NewInteger());
      addLine("codec/%d/line/%d/calltype", "Codec %d Line %d Call Type",
              TEnum<_eIkusNetIPCallType>::ToParameteterValueDefinition());
    }
  }
}

// The counts are taken once, here; Poll and DoSetParameter use these copies, not the config data.
TIkusNetConnection::TIkusNetConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fCodecCount(ConfigData().EffectiveCodecCount()),
      fLineCount(ConfigData().EffectiveLineCount())
{
}

// A time-out or a lost link raises from SendReceive, and ClientNewConnection then starts no poll.
void TIkusNetConnection::Login()
{
  // The codec's answer to the log-in is not examined, whatever its code.
  SendReceive(IkusNet::LoginRequest());
}

namespace {

bool IsConnectedStatus(uint32_t iStatus)
{
  switch (iStatus) {
  case IkusNetLineStatus_Connected_Called:
  case IkusNetLineStatus_Connected_Received:
  case IkusNetLineStatus_Connected_TestingLine:
  case IkusNetLineStatus_Connected_UploadingFile:
  case IkusNetLineStatus_Connected_DownloadingFile: return true;
  default: return false;
  }
}

}  // namespace

// all is true until a poll has been published, so the first one sends every value. The poll
// compares against the copy lines, not fCodecInfo. A poll that is never published therefore leaves
// the records as last published, and the next poll sends its changes again.
void TIkusNetConnection::Poll()
{
  const bool all = FirstPoll();
  TProdysPolledValues values;
  using TCodecLines = std::array<TIkusNetLineInfo, cIkusNetMaxLines>;
  std::array<TCodecLines, cIkusNetMaxCodecs> lines;
  for (int codec = 0; codec < fCodecCount; ++codec) {
    // Only the used codecs are copied, and the lambda at the end writes back only those.
    lines[size_t(codec)] = fCodecInfo[size_t(codec)].LineInfo;
    for (int lineIndex = 0; lineIndex < fLineCount; ++lineIndex) {
      // One exchange per line, with 0-based codec and line. An exception leaves Poll before
      // HoldPoll, so nothing of this poll is held.
      const auto info = IkusNet::ParseLineInfo(
          SendReceive(ProdysNumberRequest(IkusNet::cmdLineInfo, IkusNet::LineID(codec, lineIndex))));
      // An answer that does not parse as line info leaves this line's record and values untouched.
      if (!info) continue;
      TIkusNetLineInfo& line = lines[size_t(codec)][size_t(lineIndex)];
      const std::string prefix = fmt::sprintf("codec/%d/line/%d/", codec + 1, lineIndex + 1);
      // "connected" is derived from the status, so it is sent only together with it.
      if (TakeIfChanged(all, line.LastStatus, info->Status)) {
        values.push_back({prefix + "status", ProdysEnumValue<_eIkusNetLineStatus>(info->Status)});
        values.push_back({prefix + "connected", TParameterValue::FromBoolean(IsConnectedStatus(info->Status))});
      }
      if (TakeIfChanged(all, line.LastAddress, info->Address))
        values.push_back({prefix + "address", TParameterValue::FromString(info->Address)});
      // The change test uses all 32 bits, but only the low 16 are published: 0x0001002A publishes
      // 42.
      if (TakeIfChanged(all, line.LastDisconnectionCode, info->DisconnectionCode))
        values.push_back({prefix + "disconnectioncode",
                          TParameterValue::FromInteger(uint16_t(info->DisconnectionCode & 0xFFFF))});
      if (TakeIfChanged(all, line.LastCallType, info->CallType))
        values.push_back({prefix + "calltype", ProdysEnumValue<_eIkusNetIPCallType>(info->CallType)});
    }
  }
  // The lambda captures lines by value; the records take it only if this poll is published.
  HoldPoll(std::move(values), [this, lines] {
    for (int codec = 0; codec < fCodecCount; ++codec) fCodecInfo[size_t(codec)].LineInfo = lines[size_t(codec)];
  });
}

void TIkusNetConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // Built once. Group 1 is the codec number and group 2 the rest of the name.
  static const TWritePattern cCodecParameter("codec/(\\d+)/(.*)");
  TRegexMatch match;
  if (!ioInfo.Matches(cCodecParameter, match)) return;
  // A number outside 1..fCodecCount returns at once, such as "codec/0/…" or, with two codecs,
  // "codec/3/…".
  const auto codecIndex = ProdysIndexOfNumber(match.Groups[1], size_t(fCodecCount));
  if (!codecIndex) return;
  const uint32_t codec = *codecIndex;
  const uint32_t codecNumber = codec + 1;
  TIkusNetCodecInfo& info = fCodecInfo[codec];
  const std::string& rest = match.Groups[2];

  // The outgoing settings are only stored here; they reach the codec with action/call.
  if (rest == "outgoing/address") {
    info.OutgoingCallAddress = ioInfo.Value.ToString();
    ioInfo.Handled = ioInfo.Echo = true;
  } else if (rest == "outgoing/calltype") {
    // An ID that the enumeration does not know returns without setting Handled.
    if (!TEnum<_eIkusNetIPCallType>::TryFromID(ioInfo.Value.ToString(), info.OutgoingCallType)) return;
    ioInfo.Handled = ioInfo.Echo = true;
  } else if (rest == "outgoing/callcontent") {
    if (!TEnum<_eIkusNetCallContent>::TryFromID(ioInfo.Value.ToString(), info.OutgoingCallContent)) return;
    ioInfo.Handled = ioInfo.Echo = true;
  } else if (rest == "action/call") {
    // Without a stored address no call goes out, and the write stays unhandled.
    if (info.OutgoingCallAddress.empty()) return;
    TReceivedPacket request;
    try {
      // CallRequest rejects the address with EProdysProtocolError; the write is then logged as a
      // warning and left unhandled.
      request = IkusNet::CallRequest(codec, info.OutgoingCallContent, info.OutgoingCallType, info.OutgoingCallAddress);
    } catch (const EProdysProtocolError& e) {
      LogFmt(llWarning, "Codec %d not called: the address %s", codecNumber, e.what());
      return;
    }
    CarryOutCommand(ioInfo, request);
  } else if (rest == "action/callfrombook") {
    // The request carries the 0-based codec and then the written integer as the phonebook number.
    CarryOutCommand(ioInfo, ProdysNumberPairRequest(IkusNet::cmdCallFromBook, codec,
                                                      static_cast<uint32_t>(ioInfo.Value.ToInteger())));
  } else if (rest == "action/answer") {
    // The codec goes as its 0-based index; the command is echoed only when acknowledged.
    CarryOutCommand(ioInfo, ProdysNumberRequest(IkusNet::cmdAnswer, codec));
  } else if (rest == "action/hangup") {
    CarryOutCommand(ioInfo, ProdysNumberRequest(IkusNet::cmdHangup, codec));
  }
}

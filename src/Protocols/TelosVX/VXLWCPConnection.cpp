#include "Protocols/TelosVX/VXLWCPConnection.h"

#include <fmt/printf.h>

#include <algorithm>
#include <array>
#include <limits>

namespace {

using VT = TLWCPValueType;

// One row per line parameter: Item is the last part of the parameter path, and CaptionFormat takes
// the line number for its %d.
struct TLineParameter {
  const char* Item;
  const char* CaptionFormat;
  TParameterAccess Access;
  TParameterValueType ValueType;
};

// The parameters of each line, in their order.
constexpr std::array<TLineParameter, 19> cLineParameters = {{
    {"state", "Line %d State", paRead, pvtString},
    {"callstate", "Line %d Call State", paRead, pvtString},
    {"name", "Line %d Name", paRead, pvtString},
    {"local", "Line %d Local Number", paRead, pvtString},
    {"remote", "Line %d Remote Number", paRead, pvtString},
    {"hybrid", "Line %d Hybrid", paRead, pvtInteger},
    {"time", "Line %d Call Time", paRead, pvtInteger},
    {"comment", "Line %d Comment", paRead, pvtString},
    {"direction", "Line %d Direction", paRead, pvtString},
    {"call", "Line %d Call Number", paWrite, pvtString},
    {"cause", "Line %d SIP Response", paRead, pvtInteger},
    {"ssid", "Line %d SSID", paRead, pvtInteger},
    {"rport", "Line %d Remote Port", paRead, pvtInteger},
    {"take", "Line %d Take Call", paWrite, pvtTrigger},
    {"drop", "Line %d Drop Call", paWrite, pvtTrigger},
    {"lock", "Line %d Lock", paWrite, pvtTrigger},
    {"unlock", "Line %d Unlock", paWrite, pvtTrigger},
    {"hold", "Line %d Hold Call", paWrite, pvtTrigger},
    {"hold_ready", "Line %d Hold Call (Ready)", paWrite, pvtTrigger},
}};

// Builds a parameter with an empty third text and a value definition made from the type alone.
TParameterInfo Parameter(std::string iName, std::string iCaption, TParameterValueType iType,
                         TParameterAccess iAccess)
{
  return TParameterInfo::Create(std::move(iName), std::move(iCaption), "", TParameterValueDefinition::Create(iType),
                                iAccess);
}

std::string LineParameter(int iLine, std::string_view iItem) { return fmt::sprintf("line/%d/%s", iLine, iItem); }
std::string LineObject(int32_t iLine) { return fmt::sprintf("studio.line#%d", iLine); }

// Clamps a written integer into 32 bits instead of wrapping it, so 5000000000 becomes 2147483647
// and anything below the int32 range becomes its minimum, before it goes into an id property.
int32_t ToInt32(const TParameterValue& iValue)
{
  return static_cast<int32_t>(std::clamp<int64_t>(iValue.ToInteger(), std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

} // namespace

// ---------------------------------------------------------------------------
// TVXLWCPConnectionConfigData

const TSettingsTable& TVXLWCPConnectionConfigData::SettingsTable()
{
  using T = TVXLWCPConnectionConfigData;
  // The studio and line rows are the dialog's own: an empty studio box means 0.
  static const TSettingsTable cTable = ExtendSettings(TBaseTCPConnectionConfigData::SettingsTable(), {
      Setting("User", &T::User).Caption("User:").Group("Authentication"),
      Setting("Password", &T::Password).Caption("Password:").Group("Authentication").Control(TSettingControl::Password),
      // An identifier the system gives its studios (0: none selected).
      Setting("StudioID", &T::StudioID, int32_t(0)).NewValue(int64_t(1)).Limits(0, 65535),
      Setting("LineCount", &T::LineCount, int32_t(0)).Limits(0, T::cMaxLineCount),
  });
  return cTable;
}

// A negative count gives no lines and a count of 5000 gives 1000; DoEnumerateParameters builds
// line parameters only up to this, and HandleMessage drops line events for higher numbers.
int32_t TVXLWCPConnectionConfigData::LinesInUse() const { return std::clamp(LineCount, 0, cMaxLineCount); }

void TVXLWCPConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TBaseLWCPConnectionConfigData::DoEnumerateParameters(iAdd);
  iAdd(Parameter("server/id", "Server ID", pvtString, paRead));
  iAdd(Parameter("server/version", "Server Version", pvtString, paRead));
  iAdd(Parameter("server/caps", "Server Capabilities", pvtString, paRead));
  iAdd(Parameter("server/lwcp_version", "Server LWCP Version", pvtInteger, paRead));
  iAdd(Parameter("server/zone", "Server Zone", pvtString, paRead));
  iAdd(Parameter("server/uid", "Server UID", pvtString, paRead));
  iAdd(Parameter("mode/talent", "Talent Mode", pvtTrigger, paWrite));
  iAdd(Parameter("mode/producer", "Producer Mode", pvtTrigger, paWrite));
  iAdd(Parameter("studio/id", "Studio ID", pvtInteger, paReadWrite));
  iAdd(Parameter("studio/name", "Studio Name", pvtString, paRead));
  iAdd(Parameter("studio/show/id", "Show ID", pvtInteger, paReadWrite));
  iAdd(Parameter("studio/show/name", "Show Name", pvtString, paRead));
  iAdd(Parameter("studio/next", "Studio Talent Next Line", pvtInteger, paRead));
  iAdd(Parameter("studio/pnext", "Studio Producer Next Line", pvtInteger, paRead));
  iAdd(Parameter("studio/busy_all", "Studio Busy All State", pvtBoolean, paRead));
  iAdd(Parameter("studio/mute", "Studio Mute State", pvtBoolean, paRead));
  iAdd(Parameter("studio/show/locked", "Show Locked State", pvtBoolean, paRead));
  iAdd(Parameter("studio/auto_answer", "Studio Auto Answer State", pvtBoolean, paReadWrite));
  iAdd(Parameter("studio/take", "Studio Take Next Call", pvtTrigger, paWrite));
  for (int n = 1; n <= LinesInUse(); ++n)
    for (const TLineParameter& line : cLineParameters)
      iAdd(Parameter(LineParameter(n, line.Item), fmt::sprintf(line.CaptionFormat, n), line.ValueType, line.Access));
}

// ---------------------------------------------------------------------------
// TVXLWCPConnection

TVXLWCPConnection::TVXLWCPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData), fStudioID(ConfigData().StudioID)
{
}

void TVXLWCPConnection::ClientNewConnection()
{
  TBaseLWCPConnection::ClientNewConnection();
  const TVXLWCPConnectionConfigData& config = ConfigData();
  // User and password are std::string values, so they are sent as quoted strings rather than
  // names; the studio is selected only once the login ack arrives.
  SendMessage("login", "cc", TLWCPPropertyList::New().Add("user", config.User).Add("password", config.Password));
}

void TVXLWCPConnection::HandleMessage(const std::string& iCommand, const std::string& iObject,
                                      const TLWCPPropertyList& iProperties)
{
  // An error ack is logged here for any object, but only with both a $status name ERR and a $msg
  // string; the second lookup overwrites text with the message, and an ack without $msg falls
  // through to the object handling below.
  std::string text;
  if (iCommand == "ack" && iProperties.TryFindName("$status", text) && text == "ERR" &&
      iProperties.TryFindString("$msg", text)) {
    LogBurst(fPeerErrorBurst, llError, fmt::sprintf("Missing ack: %s", text));
    return;
  }
  if (iObject == "cc") {
    // Only a name value counts: TRUE logs success and selects the studio when fStudioID is above
    // 0, any other name such as FALSE is a failed login, and a missing logged or one of another
    // type is ignored.
    if (iCommand == "ack" && iProperties.TryFindName("logged", text)) {
      if (text == "TRUE") {
        Log(llInfo, "Login successful");
        if (fStudioID > 0) SendMessage("select", "studio", TLWCPPropertyList::New().Add("id", fStudioID));
      } else {
        Log(llError, "Login failed");
      }
    } else if (iCommand == "indi") {
      HandleServerIndication(iProperties);
    }
    return;
  }
  if (iObject == "studio") {
    if (iCommand == "event") HandleStudioEvent(iProperties);
    return;
  }
  // The object must be exactly "studio.line#" plus digits; TryTextToInt32 rejects digit runs too
  // large for 32 bits, and numbers outside 1..LinesInUse() are dropped, so "studio.line#3" with a
  // LineCount of 2 is ignored. Only event commands reach HandleLineEvent.
  static const TRegex cLineObject("^studio\\.line#(\\d+)$");
  const TRegexMatch match = cLineObject.Match(iObject);
  int32_t line = 0;
  if (match.Success && iCommand == "event" && TryTextToInt32(match.Groups[1], line) && line >= 1 &&
      line <= ConfigData().LinesInUse())
    HandleLineEvent(line, iProperties);
}

void TVXLWCPConnection::HandleServerIndication(const TLWCPPropertyList& iProperties)
{
  // Each key is read on its own: a missing key, or one with another type, leaves its parameter
  // unchanged. zone arrives as a name (zone=EU), lwcp_version as a number and the rest as strings.
  std::string text;
  int32_t number = 0;
  if (iProperties.TryFindString("server_id", text)) UpdateParameter("server/id", TParameterValue::FromString(text), false);
  if (iProperties.TryFindString("server_version", text))
    UpdateParameter("server/version", TParameterValue::FromString(text), false);
  if (iProperties.TryFindString("server_caps", text))
    UpdateParameter("server/caps", TParameterValue::FromString(text), false);
  if (iProperties.TryFindNumber("lwcp_version", number))
    UpdateParameter("server/lwcp_version", TParameterValue::FromInteger(number), false);
  if (iProperties.TryFindName("zone", text)) UpdateParameter("server/zone", TParameterValue::FromString(text), false);
  if (iProperties.TryFindString("uid", text)) UpdateParameter("server/uid", TParameterValue::FromString(text), false);
}

void TVXLWCPConnection::HandleStudioEvent(const TLWCPPropertyList& iProperties)
{
  std::string text;
  int32_t number = 0;
  TLWCPValue value;
  if (iProperties.TryFindNumber("id", number)) UpdateParameter("studio/id", TParameterValue::FromInteger(number), false);
  if (iProperties.TryFindString("name", text)) UpdateParameter("studio/name", TParameterValue::FromString(text), false);
  // show_id and show_name accept any value type: AsNumber and AsString turn a name such as NULL,
  // or a list, into 0 or empty text, so a studio without a show clears both parameters.
  if (iProperties.TryFindValue("show_id", value))
    UpdateParameter("studio/show/id", TParameterValue::FromInteger(value.AsNumber()), false);
  if (iProperties.TryFindValue("show_name", value))
    UpdateParameter("studio/show/name", TParameterValue::FromString(value.AsString()), false);
  if (iProperties.TryFindNumber("next", number))
    UpdateParameter("studio/next", TParameterValue::FromInteger(number), false);
  if (iProperties.TryFindNumber("pnext", number))
    UpdateParameter("studio/pnext", TParameterValue::FromInteger(number), false);
  static constexpr std::array<std::pair<const char*, const char*>, 4> cFlags = {{
      {"busy_all", "studio/busy_all"},
      {"mute", "studio/mute"},
      {"show_locked", "studio/show/locked"},
      {"auto_answer", "studio/auto_answer"},
  }};
  // A flag needs a name value: TRUE gives true, any other name such as FALSE gives false, and a
  // value of another type leaves the parameter as it is.
  for (const auto& [key, parameter] : cFlags)
    if (iProperties.TryFindName(key, text)) UpdateParameter(parameter, TParameterValue::FromBoolean(text == "TRUE"), false);

  std::vector<TLWCPValue> lines;
  if (!iProperties.TryFindList("line_list", lines)) return;
  // state, callstate, name, local, remote, hybrid, time, comment, direction
  static const std::array<TLWCPValueTypeSet, 9> cLineEntryTypes = {{
      {VT::vtName},
      {VT::vtName},
      {VT::vtString},
      {VT::vtString, VT::vtName},
      {VT::vtString, VT::vtName},
      {VT::vtNumber},
      {VT::vtNumber, VT::vtName},
      {VT::vtString, VT::vtName},
      {VT::vtName},
  }};
  for (size_t i = 0; i < lines.size(); ++i) {
    const TLWCPValue& item = lines[i];
    // An item that is not a list, or does not match the nine type sets, is skipped but still
    // counts, so later items keep their line numbers; items past the ninth are not read. Once it
    // passes, entry has at least nine items, and entries 0, 1, 2, 5 and 8 have the types whose
    // fields are read directly.
    if (!item.HasListTypes(cLineEntryTypes)) continue;
    const int k = static_cast<int>(i) + 1;
    const std::vector<TLWCPValue>& entry = item.valList;
    UpdateParameter(LineParameter(k, "state"), TParameterValue::FromString(entry[0].valName), false);
    UpdateParameter(LineParameter(k, "callstate"), TParameterValue::FromString(entry[1].valName), false);
    UpdateParameter(LineParameter(k, "name"), TParameterValue::FromString(entry[2].valString), false);
    UpdateParameter(LineParameter(k, "local"), TParameterValue::FromString(entry[3].AsString()), false);
    UpdateParameter(LineParameter(k, "remote"), TParameterValue::FromString(entry[4].AsString()), false);
    UpdateParameter(LineParameter(k, "hybrid"), TParameterValue::FromInteger(entry[5].valNumber), false);
    UpdateParameter(LineParameter(k, "time"), TParameterValue::FromInteger(entry[6].AsNumber()), false);
    UpdateParameter(LineParameter(k, "comment"), TParameterValue::FromString(entry[7].AsString()), false);
    UpdateParameter(LineParameter(k, "direction"), TParameterValue::FromString(entry[8].valName), false);
  }
}

void TVXLWCPConnection::HandleLineEvent(int iLine, const TLWCPPropertyList& iProperties)
{
  // Each item in its order: a required type, or any type read as text or number.
  enum TRead { rdName, rdString, rdNumber, rdAnyString, rdAnyNumber };
  // The first nine items follow the line_list entry order; ssid, rport and cause are updated only
  // here, never from line_list.
  static constexpr std::array<std::pair<const char*, TRead>, 12> cItems = {{
      {"state", rdName},
      {"callstate", rdName},
      {"name", rdString},
      {"local", rdAnyString},
      {"remote", rdAnyString},
      {"hybrid", rdNumber},
      {"time", rdAnyNumber},
      {"comment", rdAnyString},
      {"direction", rdName},
      {"ssid", rdNumber},
      {"rport", rdNumber},
      {"cause", rdNumber},
  }};
  TLWCPValue value;
  // Only keys that arrive are written, and a repeated key uses its first property. A required type
  // that does not match skips that item alone, while the any-type reads turn a NULL name into
  // empty text or 0, so local=NULL clears the local number.
  for (const auto& [item, read] : cItems) {
    if (!iProperties.TryFindValue(item, value)) continue;
    const std::string parameter = LineParameter(iLine, item);
    switch (read) {
      case rdName:
        if (value.ValueType == VT::vtName) UpdateParameter(parameter, TParameterValue::FromString(value.valName), false);
        break;
      case rdString:
        if (value.ValueType == VT::vtString)
          UpdateParameter(parameter, TParameterValue::FromString(value.valString), false);
        break;
      case rdNumber:
        if (value.ValueType == VT::vtNumber)
          UpdateParameter(parameter, TParameterValue::FromInteger(value.valNumber), false);
        break;
      case rdAnyString: UpdateParameter(parameter, TParameterValue::FromString(value.AsString()), false); break;
      case rdAnyNumber: UpdateParameter(parameter, TParameterValue::FromInteger(value.AsNumber()), false); break;
    }
  }
}

void TVXLWCPConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  const std::string& name = ioInfo.Parameter;
  if (name == "mode/talent") {
    // NewName is needed because the implicit constructor would turn plain text into a quoted
    // string value, while the mode is sent as the bare name TALENT or PRODUCER.
    SendMessage("set", "cc", TLWCPPropertyList::New().Add("mode", TLWCPValue::NewName("TALENT")));
  } else if (name == "mode/producer") {
    SendMessage("set", "cc", TLWCPPropertyList::New().Add("mode", TLWCPValue::NewName("PRODUCER")));
  } else if (name == "studio/id") {
    // Selecting a studio here leaves fStudioID unchanged, so the next login selects the configured
    // studio again.
    SendMessage("select", "studio", TLWCPPropertyList::New().Add("id", ToInt32(ioInfo.Value)));
  } else if (name == "studio/show/id") {
    SendMessage("select_show", "studio", TLWCPPropertyList::New().Add("id", ToInt32(ioInfo.Value)));
  } else if (name == "studio/take") {
    // Takes the next call by sending "take" to the object studio.line, with no properties and no
    // line number.
    SendMessage("take", "studio.line", {});
  } else if (name == "studio/auto_answer") {
    // The bool goes out as the name TRUE or FALSE.
    SendMessage("set", "studio", TLWCPPropertyList::New().Add("auto_answer", ioInfo.Value.ToBoolean()));
  } else {
    static const TWritePattern cLineWrite("line/(\\d+)/(call|take|drop|lock|unlock|hold|hold_ready)");
    TRegexMatch match;
    int32_t line = 0;
    // A name that matches no branch above and not the line pattern, or a line number too large for
    // 32 bits, returns before Handled is set.
    if (!ioInfo.Matches(cLineWrite, match) || !TryTextToInt32(match.Groups[1], line)) return;
    const std::string& command = match.Groups[2];
    const std::string object = LineObject(line);
    // call sends the written value's text as the string property number; hold and hold_ready both
    // send hold, with ready FALSE or TRUE; take, drop, lock and unlock go out as commands of the
    // same name with no properties.
    if (command == "call")
      SendMessage("call", object, TLWCPPropertyList::New().Add("number", ioInfo.Value.ToString()));
    else if (command == "hold")
      SendMessage("hold", object, TLWCPPropertyList::New().Add("ready", false));
    else if (command == "hold_ready")
      SendMessage("hold", object, TLWCPPropertyList::New().Add("ready", true));
    else
      SendMessage(command, object, {});
  }
  // The device reports the new state itself.
  ioInfo.Handled = true;
}

/*
 * Implements the byte-set helpers and the records' conversions to and from persistent objects. A
 * byte set travels as one of three forms: ByteSetToString and ParseByteSet handle the text form,
 * ByteSetToStorage picks null, a number or text by member count, and StorageToByteSet reads any of
 * these back. The settings records write and read their members under fixed keys, filling defaults
 * for anything missing. The log record converts to a JSON object and to a tab-separated line. The
 * bus records' factories move their arguments into place, and the parameter write is also stamped
 * with the current local time.
 */
#include "Classes/Values/GlobalTypes.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <ctime>

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Blanks.h"

namespace {

// One or more ASCII digits and nothing else; false beyond the int range.
bool ReadDigits(std::string_view iText, int& oValue) {
  if (iText.empty()) return false;
  // The digit check comes first because std::from_chars accepts a leading minus sign; it also
  // rejects "-5" or " 7". A value past INT_MAX makes from_chars report out of range, so the result
  // is false.
  for (char c : iText)
    if (c < '0' || c > '9') return false;
  auto [ptr, ec] = std::from_chars(iText.data(), iText.data() + iText.size(), oValue);
  return ec == std::errc() && ptr == iText.data() + iText.size();
}

bool IsByte(int64_t iValue) { return iValue >= 0 && iValue <= 255; }

}  // namespace

std::string ByteSetToString(const TByteSet& iSet) {
  std::string result;
  int i = 0;
  while (i < 256) {
    if (!iSet[i]) {
      ++i;
      continue;
    }
    // Extends the run while the next number is a member: for {1, 2, 3, 7} the first pass has i=1,
    // last=3 and writes "1-3", the next writes "7", giving "1-3, 7"; a pair such as {4, 5} still
    // writes "4-5".
    int last = i;
    while (last + 1 < 256 && iSet[last + 1]) ++last;
    if (!result.empty()) result += ", ";
    if (last > i)
      result += fmt::format("{}-{}", i, last);
    else
      result += fmt::format("{}", i);
    // Resumes after the run; last+1 is either 256 or known not to be a member.
    i = last + 1;
  }
  return result;
}

TByteSet ParseByteSet(std::string_view iText) {
  TByteSet result;
  size_t pos = 0;
  // Runs while pos <= size so the item after the last comma is read too; that item sets pos to
  // size+1 and ends the loop. Empty text yields one empty item and so the empty set.
  while (pos <= iText.size()) {
    size_t comma = iText.find(',', pos);
    if (comma == std::string_view::npos) comma = iText.size();
    const std::string_view item = TrimBlanks(iText.substr(pos, comma - pos));
    pos = comma + 1;
    // Blank items, as in "1,,2" or after a trailing comma, are skipped.
    if (item.empty()) continue;

    int32_t single = 0;
    // An item read as a single number is settled here: outside 0..255 it is dropped, never tried
    // as a range.
    if (TryTextToInt32(item, single)) {
      if (IsByte(single)) result.set(static_cast<size_t>(single));
      continue;
    }
    // Otherwise the item splits at its first dash. Both halves must be digits only, so "10-12"
    // sets 10, 11 and 12, while "10 - 12" (blanks around the dash) or "12-10" (reversed) leave the
    // item ignored.
    const size_t dash = item.find('-');
    int low = 0, high = 0;
    if (dash != std::string_view::npos && ReadDigits(item.substr(0, dash), low) && ReadDigits(item.substr(dash + 1), high) &&
        IsByte(low) && IsByte(high) && high >= low)
      for (int v = low; v <= high; ++v) result.set(static_cast<size_t>(v));
  }
  return result;
}

// Scans upward, so the lowest member is returned; ByteSetToStorage calls it only when exactly one
// bit is set, so it cannot throw there.
int FirstOfByteSet(const TByteSet& iSet) {
  for (int i = 0; i < 256; ++i)
    if (iSet[i]) return i;
  throw std::runtime_error("Set is empty");
}

int CountOfByteSet(const TByteSet& iSet) { return static_cast<int>(iSet.count()); }

IPersistentStoragePtr ByteSetToStorage(const TByteSet& iSet) {
  // The node kind follows the member count so StorageToByteSet can read each one back: null falls
  // to its default case and gives the empty set, a number names its single member, and text goes
  // through ParseByteSet.
  switch (iSet.count()) {
    case 0: return NewPersistentNull();
    case 1: return NewPersistentNumber(FirstOfByteSet(iSet));
    default: return NewPersistentString(ByteSetToString(iSet));
  }
}

TByteSet StorageToByteSet(const IPersistentStoragePtr& iNode) {
  TByteSet result;
  // A missing node gives the empty set, just as a JSON null node does.
  if (!iNode) return result;
  switch (iNode->GetType()) {
    case ptNumber: {
      const double value = iNode->AsNumber()->GetValue();
      // Compared before truncating, so NaN and huge values give the empty set.
      if (value > -1.0 && value < 256.0) result.set(static_cast<size_t>(TruncFloatToInteger<int>(value)));
      break;
    }
    // Text is read by ParseByteSet, so unreadable items are dropped instead of failing the whole
    // value.
    case ptString: result = ParseByteSet(iNode->AsString()->GetValue()); break;
    default: break;
  }
  return result;
}

// ---------------------------------------------------------------------------
// Records

TConnectionInfo TConnectionInfo::FromConfig(const IPersistentObjectPtr& iConfig) {
  TConnectionInfo info;
  // Without a configuration object every field stays empty.
  if (!iConfig) return info;
  info.ID = iConfig->FindString("ID", "");
  info.Description = iConfig->FindString("Description", "");
  info.Location = iConfig->FindString("Location", "");
  info.Group = iConfig->FindString("Group", "");
  // The type is stored under the key "Type", not "ConnectionType".
  info.ConnectionType = iConfig->FindString("Type", "");
  return info;
}

IPersistentObjectPtr TMQTTSettings::GetConfig() const {
  IPersistentObjectPtr config = NewPersistentObject();
  // Each setter returns the object, so the calls chain. SetStringDef with default "" is what
  // leaves "CAFile" out while it is empty.
  config->SetString("Host", Host)
      ->SetNumber("Port", Port)
      ->SetBoolean("UseTLS", UseTLS)
      ->SetString("User", User)
      ->SetString("Password", Password)
      ->SetString("ClientPrefix", ClientPrefix)
      ->SetString("Prefix", Prefix)
      ->SetStringDef("CAFile", CAFile, "");
  return config;
}

void TMQTTSettings::SetConfig(const IPersistentObjectPtr& iConfig) {
  // A null configuration becomes an empty object, so every member below takes its default instead
  // of dereferencing null.
  const IPersistentObjectPtr config = iConfig ? iConfig : NewPersistentObject();
  Host = config->FindString("Host", "127.0.0.1");
  // A number beyond the 32-bit range saturates instead of wrapping.
  Port = static_cast<int32_t>(std::clamp<int64_t>(config->FindInteger("Port", 1883), INT32_MIN, INT32_MAX));
  UseTLS = config->FindBoolean("UseTLS", false);
  User = config->FindString("User", "");
  Password = config->FindString("Password", "");
  ClientPrefix = config->FindString("ClientPrefix", "");
  Prefix = config->FindString("Prefix", "");
  CAFile = config->FindString("CAFile", "");
}

IPersistentObjectPtr TGlobalSettings::GetConfig() const {
  IPersistentObjectPtr config = NewPersistentObject();
  config->SetObject("MQTT", MQTTSettings.GetConfig());
  return config;
}

void TGlobalSettings::SetConfig(const IPersistentObjectPtr& iConfig) {
  // Without a configuration, null is passed on and TMQTTSettings::SetConfig falls back to its
  // defaults.
  MQTTSettings.SetConfig(iConfig ? iConfig->FindObjectOrEmpty("MQTT") : nullptr);
}

TMQTTMessage TMQTTMessage::Create(std::string iTopic, std::vector<uint8_t> iValue, int32_t iQoS, bool iRetain) {
  // The brace list follows the struct's member order (Topic, Payload, QoS, Retain), so reordering
  // the members changes what lands where.
  return {std::move(iTopic), std::move(iValue), iQoS, iRetain};
}

// ---------------------------------------------------------------------------
// Log record

TLogMessage TLogMessage::Create(TLogLevel iLevel, std::string iOrigin, std::string iText, IPersistentObjectPtr iData) {
  // The brace list depends on TLogMessage's member order: Timestamp, Level, Origin, Text, Data.
  return {NowLocal(), iLevel, std::move(iOrigin), std::move(iText), std::move(iData)};
}

IPersistentObjectPtr TLogMessage::ToPersistentObject() const {
  IPersistentObjectPtr object = NewPersistentObject();
  // Level is written as its key, e.g. "Info" for llInfo, not the caption "Information";
  // FromPersistentObject reads it back with FromKey.
  object->SetString("Timestamp", DateTimeToISO8601(Timestamp, true))
      ->SetString("Level", TEnum<TLogLevel>::ToKey(Level))
      ->SetString("Message", Text)
      ->SetString("Origin", Origin);
  // The data object is added only when present, and then as its Clone rather than the record's own
  // object.
  if (Data) object->SetObject("Data", Data->Clone()->AsObject());
  return object;
}

TLogMessage TLogMessage::FromPersistentObject(const IPersistentObjectPtr& iObject) {
  TLogMessage message;
  message.Timestamp = ISO8601ToDateTime(iObject->FindString("Timestamp", ""), TDateTime{});
  // Every key is non-empty, so a missing Level reads as "" and always raises EEnumError out of
  // this function.
  message.Level = TEnum<TLogLevel>::FromKey(iObject->FindString("Level", ""));
  message.Origin = iObject->FindString("Origin", "");
  message.Text = iObject->FindString("Message", "");
  IPersistentObjectPtr data;
  if (iObject->FindObject("Data", data)) message.Data = data->Clone()->AsObject();
  return message;
}

std::string TLogMessage::ToString() const {
  // The user's short date and long time formats are those of the C library's
  // time locale (the GUI sets it from the user's settings).
  // TDateTime counts local wall-clock time from 1970, so reading its seconds
  // as UTC yields the local calendar fields.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(Timestamp);
  const std::time_t wall = seconds.time_since_epoch().count();
  // The part of Timestamp below a whole second, printed zero-padded to three digits: 12:34:56.007
  // ends in ".007".
  const auto millis = (Timestamp - seconds).count();
  std::tm tm{};
  gmtime_r(&wall, &tm);
  char buf[128];
  std::string result;
  // strftime returns 0 when the text is empty or does not fit in 128 bytes; the line then starts
  // with the fraction alone.
  if (std::strftime(buf, sizeof buf, "%x %X", &tm) > 0) result = buf;
  result += fmt::format(".{:03}\t{}\t{}\t{}", millis, Origin, TEnum<TLogLevel>::ToCaption(Level), Text);
  if (Data) {
    result += '\t';
    result += Data->AsJSon(false, true);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Bus message records

TConnectionStateMessage TConnectionStateMessage::Create(std::string iConnection, TConnectionState iState) {
  // The brace list follows the member order, connection first and state second; the same holds for
  // the factories below.
  return {std::move(iConnection), iState};
}

TConnectionSubStateMessage TConnectionSubStateMessage::Create(std::string iConnection, TConnectionSubState iState) {
  return {std::move(iConnection), iState};
}

TDeclareParameterMessage TDeclareParameterMessage::Create(std::string iConnection, TParameterInfo iInfo) {
  return {std::move(iConnection), std::move(iInfo)};
}

TParameterStateChangeMessage TParameterStateChangeMessage::Create(std::string iConnection, std::string iParameter,
                                                                  TParameterState iState) {
  return {std::move(iConnection), std::move(iParameter), std::move(iState)};
}

TSetParameterValueMessage TSetParameterValueMessage::Create(std::string iConnection, std::string iParameter, TParameterValue iValue,
                                                            std::string iDescription) {
  TSetParameterValueMessage m;
  m.Connection = std::move(iConnection);
  m.Parameter = std::move(iParameter);
  m.Value = std::move(iValue);
  m.Description = std::move(iDescription);
  // Create stamps the time, so a message from CreateWithSource also carries its creation time.
  m.Timestamp = NowLocal();
  return m;
}

TSetParameterValueMessage TSetParameterValueMessage::CreateWithSource(std::string iConnection, std::string iParameter,
                                                                      TParameterValue iValue, std::string iSourceConnection,
                                                                      std::string iSourceParameter, TParameterValue iSourceValue,
                                                                      std::string iDescription) {
  // Building on Create keeps the timestamp and description handling in one place. The source
  // fields are filled afterwards, so a message made by Create alone keeps a default-constructed
  // SourceValue.
  TSetParameterValueMessage m = Create(std::move(iConnection), std::move(iParameter), std::move(iValue), std::move(iDescription));
  m.SourceConnection = std::move(iSourceConnection);
  m.SourceParameter = std::move(iSourceParameter);
  m.SourceValue = std::move(iSourceValue);
  return m;
}

#pragma once
// The settings of a configuration-data class, described once. Each class
// declares one table; a row names the JSON key, the field, the default, the
// limits and the validation of one setting, and where its dialog row goes.
// The table drives the JSON form (keys in table order, base rows first), the
// defaults of a missing key, validation and the simple rows of the dialog.
//
//   const TSettingsTable& TFooConnectionConfigData::SettingsTable()
//   {
//     static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
//         Setting("Host", &TFooConnectionConfigData::Host).Caption("IP/Hostname:").Group("Device"),
//         Setting("Port", &TFooConnectionConfigData::Port, 4000).Limits(1, 65535).Caption("Port:").Group("Device"),
//     });
//     return cTable;
//   }
//
// The field's initializer is the value of a new configuration and agrees with
// the row's default (a test checks it for every registered type), unless the
// row says otherwise with NewValue.
//
// Value kinds: bool, int32_t (a JSON number read as an integer), std::string
// and std::vector<std::string> (a JSON array of strings). A setting stored in
// another form (an array of objects, a nested record) is a CustomSetting with
// its own write and read functions and no simple dialog row.
//
// Limits: every integer row names its range. A stored value outside it (or
// beyond a 32-bit integer) is not taken: the row keeps its fallback and the
// reading reports "<Key> <value> is out of range <min>..<max>", which fails
// the connection's start; a number stored in another form (a count as text)
// "<Key> <value> is not a number". Custom rows read their numbers through
// ReadLimitedInteger for the same rule. A list row stored as anything but an
// array (one text, say) is not taken either: "<Key> <value> is not a list",
// nor one with an item of another kind: "<Key>/<n> <item> is not a text"
// (items count from 1); nor a record or sub-object stored as anything but an
// object: "<Key> <value> is not an object". Custom rows read their lists and
// objects through ReadListSetting, ReadObjectSetting and the record readers
// below, so nothing starts with a part of its configuration silently dropped.

#include "Classes/Storage/PersistentStorageInterface.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

class TBaseConnectionConfigData;

// A stored value its setting cannot take; what() names the key and the value:
// "<Key> <value> is out of range <min>..<max>" for a number, "<Key> <value> is
// not a number", "... is not a list", "... is not a text" or "... is not an
// object" for a value stored in another form. A key inside records is named by its path
// ("Logics/108/Sources", "Targets/2/Parameters"; records count from 1).
class ESettingOutOfRange : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// "<iKey> <iStored as compact JSON> is not <iKind>" ("a list", "a number").
std::string NotOfKindMessage(std::string_view iKey, const IPersistentStorage& iStored, std::string_view iKind);

// "<iKey> <iValue> is out of range <iMin>..<iMax>".
std::string SettingRangeMessage(std::string_view iKey, std::string_view iValue, int64_t iMin, int64_t iMax);

// The integer stored under iKey (rounded; missing: iDefault). A number
// outside iMin..iMax, or a value of another kind, raises ESettingOutOfRange
// naming iShownKey (iKey when empty) and the value as stored.
int64_t ReadLimitedInteger(const IPersistentObject& iConfig, std::string_view iKey, int64_t iDefault, int64_t iMin,
                           int64_t iMax, std::string_view iShownKey = {});

// The list stored under iKey, empty when the key is missing. Every reader of
// a list setting takes it through here: a list stored in another form (one
// text, a number, an object) would otherwise read as an empty list and the
// connection would start without it, so it raises ESettingOutOfRange
// "<Key> <value> is not a list" naming iShownKey (iKey when empty).
IPersistentArrayPtr ReadListSetting(const IPersistentObject& iConfig, std::string_view iKey,
                                    std::string_view iShownKey = {});

// The object stored under iKey, a new empty one when the key is missing. Every
// reader of a record or sub-object takes it through here, for the reason
// above: anything else raises ESettingOutOfRange "<Key> <value> is not an
// object" naming iShownKey (iKey when empty).
IPersistentObjectPtr ReadObjectSetting(const IPersistentObject& iConfig, std::string_view iKey,
                                       std::string_view iShownKey = {});

using TRecordRead = std::function<void(int, const IPersistentObjectPtr&)>;

// The list of records stored under iKey: iRead(i, record) for each item i
// (from 0) in order. Every record is read; then the first problem is raised:
// "<iKey> <value> is not a list", an item that is no object "<iKey>/<n>
// <value> is not an object" (that item is left out), a problem inside record
// n "<iKey>/<n>/...".
void ReadRecordList(const IPersistentObject& iConfig, std::string_view iKey, const TRecordRead& iRead);
// A fixed number of records stored as a list under iKey: iRead(i, record) for
// i = 0..iCount-1, with an empty object where the list is shorter (or the
// item is no object, which is a problem as above).
void ReadRecordArray(const IPersistentObject& iConfig, std::string_view iKey, size_t iCount, const TRecordRead& iRead);
// Records numbered 1..iCount stored as the members "1".."<iCount>" of
// iRecords (other names are ignored): iRead(n, record) for each, in stored
// order. Every record is read; then the first problem is raised: "<n> <value>
// is not an object", or one inside record n as "<n>/...".
void ForEachNumberedRecord(const IPersistentObject& iRecords, int iCount, const TRecordRead& iRead);
// The numbered records of the object stored under iKey (ReadObjectSetting),
// their problems named "<iKey>/<n>...".
void ReadNumberedRecords(const IPersistentObject& iConfig, std::string_view iKey, int iCount, const TRecordRead& iRead);

// Lets a custom reader read every record although a number in one of them
// is out of range: Read runs iRead for the record at iPath and keeps the
// first range problem (its key named "<iPath>/<key>", or "<key>" for an empty
// path); Finish raises it once everything was read.
class TSettingRecordsReader {
public:
  template <class TRead>
  void Read(std::string_view iPath, const TRead& iRead)
  {
    try {
      iRead();
    } catch (const ESettingOutOfRange& e) {
      if (fFirstProblem.empty()) fFirstProblem = (iPath.empty() ? std::string() : std::string(iPath) + "/") + e.what();
    }
  }
  void Finish() const
  {
    if (!fFirstProblem.empty()) throw ESettingOutOfRange(fFirstProblem);
  }

private:
  std::string fFirstProblem;
};

enum class TSettingKind { Boolean, Integer, String, StringList, Custom };

// How the dialog shows a setting (Auto: a check box for a Boolean, a
// digits-only box for an integer, a box for a text, a multi-line box with one
// item per line for a list; Password: a masked box; BlankZero: an integer box
// that stays empty for 0 and reads any text that is not a number as 0, for
// values where 0 switches something off).
enum class TSettingControl { Auto, Password, BlankZero };

using TSettingValue = std::variant<bool, int64_t, std::string, std::vector<std::string>>;

class TSettingRow;
// A setting held in field iMember of configuration class TOwner (defined below).
template <class TOwner, class TField>
TSettingRow Setting(std::string iKey, TField TOwner::*iMember, TField iDefault = TField{});

class TSettingRow {
public:
  using TGetter = std::function<TSettingValue(const TBaseConnectionConfigData&)>;
  using TSetter = std::function<void(TBaseConnectionConfigData&, const TSettingValue&)>;
  using TWriter = std::function<void(const TBaseConnectionConfigData&, IPersistentObject&)>;
  using TReader = std::function<void(TBaseConnectionConfigData&, const IPersistentObjectPtr&)>;
  using TItemCheck = std::function<bool(const std::string&)>;

  // --- modifiers (each returns the changed row, so they chain) ---
  // Left out of the JSON while it equals its default (otherwise always written).
  TSettingRow OmitDefault() const;
  // A missing key keeps the value the object has (otherwise: the default).
  TSettingRow MissingKeepsCurrent() const;
  // Lists: a value stored in another form reads as the default instead of
  // failing the start (for a stored format that has always read it so).
  TSettingRow NotAListReadsDefault() const;
  // Stored inside the sub-object iObject ("MQTT": {"Enabled": ...}); the
  // sub-object is written only when it has a member.
  TSettingRow InObject(std::string iObject) const;
  // The default depends on the object (the TCP types' default port).
  TSettingRow DefaultFrom(TGetter iDefault) const;
  // The value of a new configuration when it differs from the default.
  TSettingRow NewValue(TSettingValue iValue) const;
  // A new configuration's value is made by the class (a random ID).
  TSettingRow NewValueVaries() const;
  // Integers: accepted range; outside it the dialog shows iMessage
  // (printf form with %d, %d, %d: value, minimum, maximum) and a stored
  // value fails the connection's start (see the top of this file).
  TSettingRow Limits(int64_t iMin, int64_t iMax, std::string iMessage = "%d is not between %d and %d") const;
  // Texts and lists: every non-empty text (each item of a list) must pass
  // iCheck, else the dialog shows iMessage (printf form with %s: the text).
  TSettingRow Check(TItemCheck iCheck, std::string iMessage) const;
  // Dialog row: label (check box text for a Boolean, nothing for a list on
  // its own page), page and group. A row without caption has no simple
  // dialog row (a custom page shows it, or it is not shown).
  TSettingRow Caption(std::string iCaption) const;
  TSettingRow Page(std::string iPage) const;
  TSettingRow Group(std::string iGroup) const;
  TSettingRow Control(TSettingControl iControl) const;
  // The grey hint an empty box shows: for a list, the syntax of a line and
  // one example line.
  TSettingRow Placeholder(std::string iPlaceholder) const;

  // --- the description ---
  const std::string& Key() const { return fKey; }
  const std::string& Object() const { return fObject; }
  TSettingKind Kind() const { return fKind; }
  const std::string& CaptionText() const { return fCaption; }
  const std::string& PageName() const { return fPage; }
  const std::string& GroupName() const { return fGroup; }
  TSettingControl ControlKind() const { return fControl; }
  const std::string& PlaceholderText() const { return fPlaceholder; }
  bool HasDialogRow() const { return !fCaption.empty() || (fKind == TSettingKind::StringList && !fPage.empty() && fPage != "General"); }
  int64_t Min() const { return fMin; }
  int64_t Max() const { return fMax; }
  bool HasLimits() const { return fHasLimits; }
  bool WritesDefault() const { return fWriteAlways; }

  TSettingValue Get(const TBaseConnectionConfigData& iData) const { return fGet(iData); }
  void Set(TBaseConnectionConfigData& iData, const TSettingValue& iValue) const { fSet(iData, iValue); }
  TSettingValue Default(const TBaseConnectionConfigData& iData) const { return fDefault(iData); }
  // The value a new configuration has; empty when the class makes it.
  std::optional<TSettingValue> NewConfigurationValue(const TBaseConnectionConfigData& iData) const;

  // Empty when iValue is acceptable, else the message to show.
  std::string Validate(const TSettingValue& iValue) const;

  // Empty when the field's value (integers: within the limits) is
  // acceptable, else "<Key> <value> is out of range <min>..<max>".
  std::string CheckRange(const TBaseConnectionConfigData& iData) const;

  // Adds the setting to iConfig (the sub-object's rows go through
  // WriteSettings) / reads it from iConfig. Read raises ESettingOutOfRange
  // for a stored number outside the limits, after setting the fallback.
  void Write(const TBaseConnectionConfigData& iData, IPersistentObject& iConfig) const;
  void Read(TBaseConnectionConfigData& iData, const IPersistentObjectPtr& iConfig) const;

private:
  template <class TOwner, class TField>
  friend TSettingRow Setting(std::string iKey, TField TOwner::*iMember, TField iDefault);
  template <class TOwner>
  friend TSettingRow CustomSetting(std::string iKey, void (*iWrite)(const TOwner&, IPersistentObject&),
                                   void (*iRead)(TOwner&, const IPersistentObjectPtr&));
  template <class TOwner, class TRecord, size_t N>
  friend TSettingRow RecordArraySetting(std::string iKey, std::array<TRecord, N> TOwner::*iMember);

  std::string fKey;
  std::string fObject;
  TSettingKind fKind = TSettingKind::String;
  bool fWriteAlways = true;
  bool fMissingKeepsCurrent = false;
  bool fNotAListReadsDefault = false;
  int64_t fMin = std::numeric_limits<int32_t>::min();
  int64_t fMax = std::numeric_limits<int32_t>::max();
  bool fHasLimits = false;
  std::string fLimitMessage;
  TItemCheck fCheck;
  std::string fCheckMessage;
  std::string fCaption;
  std::string fPage = "General";
  std::string fGroup;
  TSettingControl fControl = TSettingControl::Auto;
  std::string fPlaceholder;
  bool fHasNewValue = false;
  bool fNewValueVaries = false;
  TSettingValue fNewValue;
  TGetter fGet;
  TSetter fSet;
  TGetter fDefault;
  TWriter fWrite;  // custom rows
  TReader fRead;
};

using TSettingsTable = std::vector<TSettingRow>;

// The base class's rows followed by the class's own.
TSettingsTable ExtendSettings(const TSettingsTable& iBase, std::initializer_list<TSettingRow> iRows);

// Writes every row of iTable into iConfig, in table order.
void WriteSettings(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData, IPersistentObject& iConfig);
// Reads every row; missing keys and single values of the wrong kind take the
// defaults. Returns the message of the first problem: a stored number outside
// its limits, a list or object stored in another form (that row keeps its
// fallback; the other rows are read all the same); empty when there is none.
std::string ReadSettings(const TSettingsTable& iTable, TBaseConnectionConfigData& iData,
                         const IPersistentObjectPtr& iConfig);
// The message of the first row whose value is not acceptable; empty when all are.
std::string ValidateSettings(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData);
// The range message of the first integer row whose value is outside its limits.
std::string CheckSettingRanges(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData);

namespace SettingDetail {

template <class TField>
constexpr TSettingKind KindOf()
{
  if constexpr (std::is_same_v<TField, bool>) return TSettingKind::Boolean;
  else if constexpr (std::is_same_v<TField, int32_t>) return TSettingKind::Integer;
  else if constexpr (std::is_same_v<TField, std::string>) return TSettingKind::String;
  else {
    static_assert(std::is_same_v<TField, std::vector<std::string>>,
                  "a setting is a bool, int32_t, std::string or std::vector<std::string>; others are CustomSetting");
    return TSettingKind::StringList;
  }
}

template <class TField>
TSettingValue ToValue(const TField& iField)
{
  if constexpr (std::is_same_v<TField, int32_t>) return TSettingValue(int64_t(iField));
  else return TSettingValue(iField);
}

template <class TField>
TField FromValue(const TSettingValue& iValue)
{
  if constexpr (std::is_same_v<TField, int32_t>) return static_cast<int32_t>(std::get<int64_t>(iValue));
  else return std::get<TField>(iValue);
}

}  // namespace SettingDetail

template <class TOwner, class TField>
TSettingRow Setting(std::string iKey, TField TOwner::*iMember, TField iDefault)
{
  TSettingRow row;
  row.fKey = std::move(iKey);
  row.fKind = SettingDetail::KindOf<TField>();
  row.fGet = [iMember](const TBaseConnectionConfigData& iData) {
    return SettingDetail::ToValue(static_cast<const TOwner&>(iData).*iMember);
  };
  row.fSet = [iMember](TBaseConnectionConfigData& iData, const TSettingValue& iValue) {
    static_cast<TOwner&>(iData).*iMember = SettingDetail::FromValue<TField>(iValue);
  };
  row.fDefault = [value = SettingDetail::ToValue(iDefault)](const TBaseConnectionConfigData&) { return value; };
  return row;
}

// A setting stored in its own form: iWrite adds key iKey to the object,
// iRead reads it back (missing or malformed: the defaults).
template <class TOwner>
TSettingRow CustomSetting(std::string iKey, void (*iWrite)(const TOwner&, IPersistentObject&),
                          void (*iRead)(TOwner&, const IPersistentObjectPtr&))
{
  TSettingRow row;
  row.fKey = std::move(iKey);
  row.fKind = TSettingKind::Custom;
  row.fWrite = [iWrite](const TBaseConnectionConfigData& iData, IPersistentObject& iConfig) {
    iWrite(static_cast<const TOwner&>(iData), iConfig);
  };
  row.fRead = [iRead](TBaseConnectionConfigData& iData, const IPersistentObjectPtr& iConfig) {
    iRead(static_cast<TOwner&>(iData), iConfig);
  };
  return row;
}

namespace SettingDetail {
// An array of iCount records under iKey, trailing records without settings left out.
void WriteRecordArray(IPersistentObject& ioConfig, const std::string& iKey, size_t iCount,
                      const std::function<IPersistentObjectPtr(size_t)>& iRecord);
}  // namespace SettingDetail

// A fixed number of records (targets, slots) stored as an array of objects
// under iKey; each record has GetConfig() and SetConfig(object).
template <class TOwner, class TRecord, size_t N>
TSettingRow RecordArraySetting(std::string iKey, std::array<TRecord, N> TOwner::*iMember)
{
  TSettingRow row;
  row.fKey = std::move(iKey);
  row.fKind = TSettingKind::Custom;
  row.fWrite = [iMember, key = row.fKey](const TBaseConnectionConfigData& iData, IPersistentObject& iConfig) {
    const std::array<TRecord, N>& records = static_cast<const TOwner&>(iData).*iMember;
    SettingDetail::WriteRecordArray(iConfig, key, N, [&](size_t i) { return records[i].GetConfig(); });
  };
  row.fRead = [iMember, key = row.fKey](TBaseConnectionConfigData& iData, const IPersistentObjectPtr& iConfig) {
    std::array<TRecord, N>& records = static_cast<TOwner&>(iData).*iMember;
    ReadRecordArray(*iConfig, key, N,
                    [&](int i, const IPersistentObjectPtr& iRecord) { records[size_t(i)].SetConfig(iRecord); });
  };
  return row;
}

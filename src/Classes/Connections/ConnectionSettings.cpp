/*
 * Moves a connection's configuration between persistent storage objects and its configuration
 * data, driven by tables of TSettingRow. Each row is built by copying and changing a base row;
 * WriteSettings writes top-level rows into the object and collects each run of consecutive rows
 * with the same Object into a child that is added only when it has a member. ReadSettings reads
 * every row, taking a sub-object's rows from that sub-object, and carries on past
 * ESettingOutOfRange, returning only the first message. The free readers check that a stored value
 * has the expected kind and name the failing key, shown as "object/key" or "key/index". The list
 * and numbered-record readers route each record's read through TSettingRecordsReader and end with
 * Finish.
 */
#include "Classes/Connections/ConnectionSettings.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/NumberText.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <charconv>
#include <cmath>
#include <optional>

// Shows the stored value as its JSON text, so a port stored as text gives: Port "5" is not a
// number.
std::string NotOfKindMessage(std::string_view iKey, const IPersistentStorage& iStored, std::string_view iKind)
{
  return fmt::format("{} {} is not {}", iKey, iStored.AsJSon(false, false), iKind);
}

// For example, ("Port", "70000", 1, 65535) gives "Port 70000 is out of range 1..65535".
std::string SettingRangeMessage(std::string_view iKey, std::string_view iValue, int64_t iMin, int64_t iMax)
{
  return fmt::format("{} {} is out of range {}..{}", iKey, iValue, iMin, iMax);
}

// A missing key returns iDefault without any range check. A value that is present must be a
// number, not NaN, and must lie within iMin..iMax, or ESettingOutOfRange names iShownKey (iKey
// when that is empty).
int64_t ReadLimitedInteger(const IPersistentObject& iConfig, std::string_view iKey, int64_t iDefault, int64_t iMin,
                           int64_t iMax, std::string_view iShownKey)
{
  const IPersistentStoragePtr stored = iConfig.FindValue(iKey);
  if (!stored) return iDefault;
  const std::string_view shownKey = iShownKey.empty() ? iKey : iShownKey;
  // A count stored as text ("5") would read as the default without a word.
  if (stored->GetType() != ptNumber)
    throw ESettingOutOfRange(NotOfKindMessage(shownKey, *stored, "a number"));
  // The double serves the NaN test and the message text; the integer serves the bounds and the
  // result.
  const double number = stored->AsNumber()->GetValue();
  const int64_t value = stored->AsNumber()->GetIntValue();
  // NaN reads as 0 elsewhere; here it is no number in any range.
  if (std::isnan(number) || value < iMin || value > iMax)
    throw ESettingOutOfRange(SettingRangeMessage(shownKey, FormatPersistentNumber(number), iMin, iMax));
  return value;
}

// A missing key reads as a new empty list; any other kind throws.
IPersistentArrayPtr ReadListSetting(const IPersistentObject& iConfig, std::string_view iKey, std::string_view iShownKey)
{
  const IPersistentStoragePtr stored = iConfig.FindValue(iKey);
  if (!stored) return NewPersistentArray();
  if (stored->GetType() != ptArray)
    throw ESettingOutOfRange(NotOfKindMessage(iShownKey.empty() ? iKey : iShownKey, *stored, "a list"));
  return stored->AsArray();
}

namespace {

std::string NotAnObjectMessage(std::string_view iKey, const IPersistentStorage& iStored)
{
  return NotOfKindMessage(iKey, iStored, "an object");
}

// Item iIndex (from 0) of the list stored under iKey, as a record.
IPersistentObjectPtr ListItemRecord(const IPersistentArray& iList, int iIndex, std::string_view iKey)
{
  // Messages number items from 1: a non-object item 0 under "Sensors" is reported as "Sensors/1
  // ... is not an object".
  const IPersistentStoragePtr item = iList.GetItem(iIndex);
  if (item->GetType() != ptObject)
    throw ESettingOutOfRange(NotAnObjectMessage(fmt::format("{}/{}", iKey, iIndex + 1), *item));
  return item->AsObject();
}

// The records of the list under iKey: every stored item, or exactly iCount
// records (empty objects past the list's end).
void ReadListRecords(const IPersistentObject& iConfig, std::string_view iKey, std::optional<size_t> iCount,
                     const TRecordRead& iRead)
{
  TSettingRecordsReader reader;
  IPersistentArrayPtr records = NewPersistentArray();
  // If the key holds no list, the problem is reported under an empty label and records stays the
  // empty array.
  reader.Read("", [&] { records = ReadListSetting(iConfig, iKey); });
  // With iCount 3 and one stored item, record 0 comes from the list and records 1 and 2 are empty
  // objects; with iCount 1 and three stored items, only the first is read.
  const int count = iCount ? static_cast<int>(*iCount) : records->GetCount();
  for (int i = 0; i < count; ++i) {
    // Without iCount a non-object item leaves record null, so iRead is skipped. With iCount it
    // keeps the empty object, so iRead still runs for that position.
    IPersistentObjectPtr record = iCount ? NewPersistentObject() : nullptr;
    if (i < records->GetCount()) reader.Read("", [&] { record = ListItemRecord(*records, i, iKey); });
    // iRead gets the 0-based index, while the label counts from 1.
    if (record) reader.Read(fmt::format("{}/{}", iKey, i + 1), [&] { iRead(i, record); });
  }
  reader.Finish();
}

}  // namespace

// A missing key reads as a new empty object; any other kind throws.
IPersistentObjectPtr ReadObjectSetting(const IPersistentObject& iConfig, std::string_view iKey,
                                       std::string_view iShownKey)
{
  const IPersistentStoragePtr stored = iConfig.FindValue(iKey);
  if (!stored) return NewPersistentObject();
  if (stored->GetType() != ptObject)
    throw ESettingOutOfRange(NotAnObjectMessage(iShownKey.empty() ? iKey : iShownKey, *stored));
  return stored->AsObject();
}

void ReadRecordList(const IPersistentObject& iConfig, std::string_view iKey, const TRecordRead& iRead)
{
  ReadListRecords(iConfig, iKey, std::nullopt, iRead);
}

void ReadRecordArray(const IPersistentObject& iConfig, std::string_view iKey, size_t iCount, const TRecordRead& iRead)
{
  ReadListRecords(iConfig, iKey, iCount, iRead);
}

void ForEachNumberedRecord(const IPersistentObject& iRecords, int iCount, const TRecordRead& iRead)
{
  std::vector<std::string> names;
  iRecords.GetNames(names);
  TSettingRecordsReader reader;
  for (const std::string& name : names) {
    int n = 0;
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), n);
    // Only plain decimal names in 1..iCount count: "3" passes, while "03", "0", "-1", "3a", "x"
    // and names above iCount are skipped without a word. An empty name fails from_chars first, so
    // name[0] is never read on it.
    if (error != std::errc() || end != name.data() + name.size() || name[0] == '0' || n < 1 || n > iCount) continue;
    IPersistentObjectPtr record;
    // A member that is not an object is reported under an empty label and gets no iRead call.
    reader.Read("", [&] { record = ReadObjectSetting(iRecords, name); });
    if (record) reader.Read(name, [&] { iRead(n, record); });
  }
  reader.Finish();
}

void ReadNumberedRecords(const IPersistentObject& iConfig, std::string_view iKey, int iCount, const TRecordRead& iRead)
{
  // This call is outside the reader, so a non-object under iKey throws at once. Problems inside
  // the records are gathered under the label iKey.
  const IPersistentObjectPtr records = ReadObjectSetting(iConfig, iKey);
  TSettingRecordsReader reader;
  reader.Read(iKey, [&] { ForEachNumberedRecord(*records, iCount, iRead); });
  reader.Finish();
}

// Each builder method returns a changed copy and leaves the row it was called on untouched, so one
// base row can be varied for several tables.
TSettingRow TSettingRow::OmitDefault() const
{
  TSettingRow row = *this;
  row.fWriteAlways = false;
  return row;
}

TSettingRow TSettingRow::MissingKeepsCurrent() const
{
  TSettingRow row = *this;
  row.fMissingKeepsCurrent = true;
  return row;
}

TSettingRow TSettingRow::NotAListReadsDefault() const
{
  TSettingRow row = *this;
  row.fNotAListReadsDefault = true;
  return row;
}

TSettingRow TSettingRow::InObject(std::string iObject) const
{
  TSettingRow row = *this;
  row.fObject = std::move(iObject);
  return row;
}

TSettingRow TSettingRow::DefaultFrom(TGetter iDefault) const
{
  TSettingRow row = *this;
  row.fDefault = std::move(iDefault);
  return row;
}

TSettingRow TSettingRow::NewValue(TSettingValue iValue) const
{
  TSettingRow row = *this;
  row.fHasNewValue = true;
  row.fNewValue = std::move(iValue);
  return row;
}

// iMessage is a printf format that Validate fills with the value, fMin and fMax.
TSettingRow TSettingRow::Limits(int64_t iMin, int64_t iMax, std::string iMessage) const
{
  TSettingRow row = *this;
  row.fMin = iMin;
  row.fMax = iMax;
  row.fHasLimits = true;
  row.fLimitMessage = std::move(iMessage);
  return row;
}

// iMessage is a printf format that Validate fills with the rejected item's text.
TSettingRow TSettingRow::Check(TItemCheck iCheck, std::string iMessage) const
{
  TSettingRow row = *this;
  row.fCheck = std::move(iCheck);
  row.fCheckMessage = std::move(iMessage);
  return row;
}

TSettingRow TSettingRow::Caption(std::string iCaption) const
{
  TSettingRow row = *this;
  row.fCaption = std::move(iCaption);
  return row;
}

TSettingRow TSettingRow::Page(std::string iPage) const
{
  TSettingRow row = *this;
  row.fPage = std::move(iPage);
  return row;
}

TSettingRow TSettingRow::Group(std::string iGroup) const
{
  TSettingRow row = *this;
  row.fGroup = std::move(iGroup);
  return row;
}

TSettingRow TSettingRow::Control(TSettingControl iControl) const
{
  TSettingRow row = *this;
  row.fControl = iControl;
  return row;
}

TSettingRow TSettingRow::Placeholder(std::string iPlaceholder) const
{
  TSettingRow row = *this;
  row.fPlaceholder = std::move(iPlaceholder);
  return row;
}

TSettingRow TSettingRow::NewValueVaries() const
{
  TSettingRow row = *this;
  row.fNewValueVaries = true;
  return row;
}

std::optional<TSettingValue> TSettingRow::NewConfigurationValue(const TBaseConnectionConfigData& iData) const
{
  // Returns nothing for rows whose new value varies and for Custom rows. Otherwise it returns the
  // explicit NewValue, or else the default computed from iData.
  if (fNewValueVaries || fKind == TSettingKind::Custom) return std::nullopt;
  return fHasNewValue ? fNewValue : Default(iData);
}

std::string TSettingRow::Validate(const TSettingValue& iValue) const
{
  // An integer outside fMin..fMax fails only when a limit message is set. For example, the format
  // "%d is not in %d..%d" with value 0 and limits 1..10 gives "0 is not in 1..10".
  if (const int64_t* number = std::get_if<int64_t>(&iValue)) {
    if ((*number < fMin || *number > fMax) && !fLimitMessage.empty())
      return fmt::sprintf(fLimitMessage, *number, fMin, fMax);
    return {};
  }
  if (!fCheck) return {};
  auto checkItem = [this](const std::string& iText) -> std::string {
    // Empty text always passes the check. For a list, the first failing item's message is
    // returned; booleans always pass.
    if (iText.empty() || fCheck(iText)) return {};
    return fmt::sprintf(fCheckMessage, iText);
  };
  if (const std::string* text = std::get_if<std::string>(&iValue)) return checkItem(*text);
  if (const auto* list = std::get_if<std::vector<std::string>>(&iValue))
    for (const std::string& item : *list)
      if (std::string message = checkItem(item); !message.empty()) return message;
  return {};
}

void TSettingRow::Write(const TBaseConnectionConfigData& iData, IPersistentObject& iConfig) const
{
  if (fKind == TSettingKind::Custom) {
    fWrite(iData, iConfig);
    return;
  }
  // Rows without fWriteAlways hand the default to the Set…Def calls; a string list equal to its
  // default is then not written at all.
  const TSettingValue value = Get(iData);
  const TSettingValue defaultValue = Default(iData);
  switch (fKind) {
    case TSettingKind::Boolean:
      if (fWriteAlways)
        iConfig.SetBoolean(fKey, std::get<bool>(value));
      else
        iConfig.SetBooleanDef(fKey, std::get<bool>(value), std::get<bool>(defaultValue));
      break;
    case TSettingKind::Integer:
      if (fWriteAlways)
        iConfig.SetNumber(fKey, double(std::get<int64_t>(value)));
      else
        iConfig.SetNumberDef(fKey, double(std::get<int64_t>(value)), double(std::get<int64_t>(defaultValue)));
      break;
    case TSettingKind::String:
      if (fWriteAlways)
        iConfig.SetString(fKey, std::get<std::string>(value));
      else
        iConfig.SetStringDef(fKey, std::get<std::string>(value), std::get<std::string>(defaultValue));
      break;
    case TSettingKind::StringList: {
      const auto& list = std::get<std::vector<std::string>>(value);
      if (!fWriteAlways && list == std::get<std::vector<std::string>>(defaultValue)) break;
      IPersistentArrayPtr array = iConfig.CreateArray(fKey);
      for (const std::string& item : list) array->AddString(item);
      break;
    }
    case TSettingKind::Custom: break;
  }
}

void TSettingRow::Read(TBaseConnectionConfigData& iData, const IPersistentObjectPtr& iConfig) const
{
  if (fKind == TSettingKind::Custom) {
    fRead(iData, iConfig);
    return;
  }
  // The fallback is the value held now when the row has MissingKeepsCurrent, else the row's
  // default.
  const TSettingValue fallback = fMissingKeepsCurrent ? Get(iData) : Default(iData);
  switch (fKind) {
    case TSettingKind::Boolean: Set(iData, iConfig->FindBoolean(fKey, std::get<bool>(fallback))); break;
    case TSettingKind::Integer: {
      // A number outside the limits (which lie within the field's range) is
      // reported and not taken; it never wraps.
      Set(iData, fallback);
      const std::string shownKey = fObject.empty() ? fKey : fObject + "/" + fKey;
      Set(iData, ReadLimitedInteger(*iConfig, fKey, std::get<int64_t>(fallback), fMin, fMax, shownKey));
      break;
    }
    case TSettingKind::String: Set(iData, iConfig->FindString(fKey, std::get<std::string>(fallback))); break;
    case TSettingKind::StringList: {
      const IPersistentStoragePtr stored = iConfig->FindValue(fKey);
      // A missing key, or a non-list when the row has NotAListReadsDefault, quietly takes the
      // fallback. Any other non-list sets the fallback and rethrows.
      if (!stored || (stored->GetType() != ptArray && fNotAListReadsDefault)) {
        Set(iData, fallback);
        break;
      }
      IPersistentArrayPtr array;
      try {
        array = ReadListSetting(*iConfig, fKey, fObject.empty() ? fKey : fObject + "/" + fKey);
      } catch (const ESettingOutOfRange&) {
        Set(iData, fallback);
        throw;
      }
      std::vector<std::string> list;
      for (int i = 0; i < array->GetCount(); ++i) {
        const IPersistentStoragePtr item = array->GetItem(i);
        // An item of another kind would be left out without a word.
        if (item->GetType() != ptString) {
          Set(iData, fallback);
          throw ESettingOutOfRange(NotOfKindMessage(
              fmt::format("{}/{}", fObject.empty() ? fKey : fObject + "/" + fKey, i + 1), *item, "a text"));
        }
        list.push_back(item->AsString()->GetValue());
      }
      Set(iData, std::move(list));
      break;
    }
    case TSettingKind::Custom: break;
  }
}

TSettingsTable ExtendSettings(const TSettingsTable& iBase, std::initializer_list<TSettingRow> iRows)
{
  // The added rows follow the base rows, and that order decides how WriteSettings groups
  // sub-objects.
  TSettingsTable result = iBase;
  result.insert(result.end(), iRows.begin(), iRows.end());
  return result;
}

void WriteSettings(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData, IPersistentObject& iConfig)
{
  // Grouping follows runs of adjacent rows, so rows of one sub-object belong next to each other in
  // the table.
  for (size_t i = 0; i < iTable.size();) {
    const std::string& object = iTable[i].Object();
    if (object.empty()) {
      iTable[i++].Write(iData, iConfig);
      continue;
    }
    // The consecutive rows of one sub-object; it is written only when it has a member.
    IPersistentObjectPtr child = NewPersistentObject();
    for (; i < iTable.size() && iTable[i].Object() == object; ++i) iTable[i].Write(iData, *child);
    iConfig.AddIfNotEmpty(object, child);
  }
}

std::string ReadSettings(const TSettingsTable& iTable, TBaseConnectionConfigData& iData,
                         const IPersistentObjectPtr& iConfig)
{
  std::string firstProblem;
  for (const TSettingRow& row : iTable) {
    IPersistentObjectPtr source = iConfig;
    try {
      // The sub-object is looked up again for each of its rows.
      if (!row.Object().empty()) source = ReadObjectSetting(*iConfig, row.Object());
    } catch (const ESettingOutOfRange& e) {
      // A sub-object stored in another form: its rows take their fallbacks.
      if (firstProblem.empty()) firstProblem = e.what();
      source = NewPersistentObject();
    }
    try {
      row.Read(iData, source);
    } catch (const ESettingOutOfRange& e) {
      // Only the first problem is kept, and the rows after it are still read.
      if (firstProblem.empty()) firstProblem = e.what();
    }
  }
  return firstProblem;
}

std::string TSettingRow::CheckRange(const TBaseConnectionConfigData& iData) const
{
  // Checks the value held now, for Integer rows only and whether or not a limit message is set;
  // the key is shown as "object/key" inside a sub-object.
  if (fKind != TSettingKind::Integer) return {};
  const int64_t value = std::get<int64_t>(Get(iData));
  if (value >= fMin && value <= fMax) return {};
  return SettingRangeMessage(fObject.empty() ? fKey : fObject + "/" + fKey, std::to_string(value), fMin, fMax);
}

std::string CheckSettingRanges(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData)
{
  for (const TSettingRow& row : iTable)
    if (std::string message = row.CheckRange(iData); !message.empty()) return message;
  return {};
}

std::string ValidateSettings(const TSettingsTable& iTable, const TBaseConnectionConfigData& iData)
{
  for (const TSettingRow& row : iTable) {
    // Custom rows hold no value of their own to validate, so they are skipped; the first message
    // from any other row ends the walk.
    if (row.Kind() == TSettingKind::Custom) continue;
    if (std::string message = row.Validate(row.Get(iData)); !message.empty()) return message;
  }
  return {};
}

void SettingDetail::WriteRecordArray(IPersistentObject& ioConfig, const std::string& iKey, size_t iCount,
                                     const std::function<IPersistentObjectPtr(size_t)>& iRecord)
{
  IPersistentArrayPtr records = ioConfig.CreateArray(iKey);
  // Every position 0..iCount-1 is asked for a record before Truncate runs.
  for (size_t i = 0; i < iCount; ++i) records->Add(iRecord(i));
  records->Truncate();  // trailing unused records are not stored
}


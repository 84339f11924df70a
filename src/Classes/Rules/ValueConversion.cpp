/*
 * Implements the value conversions that converter rules apply. Each TValueConversion holds the
 * settings of one conversion type, and Process turns an input value into an output value; a filter
 * can also clear ioContinue. Regular expressions are compiled ahead of time by CompilePatterns,
 * which SetConfig calls last. Process and PatternError reuse those compiled forms while their
 * source text still matches, and otherwise compile the pattern again through the shared regex
 * cache. The fader conversions interpolate linearly over a sixteen-point table, and
 * GetConfig/SetConfig move the settings to and from a persistent object.
 */
#include "Classes/Rules/ValueConversion.h"
#include "Classes/Connections/ConnectionSettings.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Regex.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

// Patterns as they were compiled, keyed by their source text so Process can
// tell whether a field changed since. A pattern that does not compile keeps
// its error text instead of a regex.
struct TValueConversion::TCompiledPatterns {
  // Source is the user's text without the NOTEMPTY prefix. A failed compile leaves Regex null and
  // puts the message in Error, which RequireRegex later throws.
  struct TEntry {
    std::string Source;
    std::shared_ptr<const TRegex> Regex;
    std::string Error;
  };
  // An empty filter value gets a default entry so that the indices stay parallel; Process skips
  // empty values, so these entries are never looked up.
  std::vector<TEntry> Filter; // parallel to FilterValues
  // Without this flag, an empty SearchString would equal the default entry's empty Source and
  // resolve to an entry that has neither a regex nor an error.
  bool HasSearch = false;
  TEntry Search;
};

namespace {

using TPatternEntry = TValueConversion::TCompiledPatterns::TEntry;

// PCRE2's NOTEMPTY rule, set from inside the pattern: an empty string is no
// valid match, so the engine looks on for a non-empty one. Start-of-pattern
// items may follow in any order, so a user's own "(*UCP)" etc. still works.
constexpr std::string_view cNotEmptyPrefix = "(*NOTEMPTY)";

// Compiles the prefixed pattern. For example, an error the engine reports at offset 14 of the
// combined text is shown as offset 3, because the prefix is 11 characters long; an offset inside
// the prefix shows as 0.
TPatternEntry CompileEntry(const std::string& iPattern)
{
  TPatternEntry entry{iPattern, nullptr, {}};
  std::string pattern(cNotEmptyPrefix);
  pattern += iPattern;
  try {
    entry.Regex = CachedRegex(pattern);
  } catch (const ERegexError& e) {
    // The offset as the user sees the pattern, without our prefix.
    const size_t offset = e.Offset() > cNotEmptyPrefix.size() ? e.Offset() - cNotEmptyPrefix.size() : 0;
    entry.Error = fmt::format("invalid regular expression \"{}\": {} at offset {}", iPattern, e.Reason(), offset);
  }
  return entry;
}

// The compiled form of iPattern: the one compiled beforehand when it is still
// current, else one from the shared cache (held in ioHolder for the call).
const TPatternEntry& ResolvePattern(const TPatternEntry* iEntry, const std::string& iPattern, TPatternEntry& ioHolder)
{
  // A precompiled entry is reused only while its Source still equals the current field. Otherwise
  // the fresh entry lives in the caller's holder, so the returned reference is valid only as long
  // as that holder.
  if (iEntry && iEntry->Source == iPattern)
    return *iEntry;
  ioHolder = CompileEntry(iPattern);
  return ioHolder;
}

// Throws the stored compile message, so a bad pattern makes the conversion fail instead of quietly
// matching nothing.
const TRegex& RequireRegex(const TPatternEntry& iEntry)
{
  if (!iEntry.Regex)
    throw EConversionPatternError(iEntry.Error);
  return *iEntry.Regex;
}

// An empty search string returns the text unchanged, because find("") would match at the same
// position forever. Replacements do not overlap and go left to right: "aaa" with "aa" replaced by
// "b" gives "ba".
std::string ReplaceAllPlain(const std::string& iText, const std::string& iSearch, const std::string& iReplace)
{
  if (iSearch.empty())
    return iText;
  std::string result;
  size_t pos = 0;
  for (;;) {
    const size_t found = iText.find(iSearch, pos);
    if (found == std::string::npos)
      break;
    result.append(iText, pos, found - pos);
    result += iReplace;
    pos = found + iSearch.size();
  }
  result.append(iText, pos, std::string::npos);
  return result;
}

// Copies the text between matches and puts iReplace in place of each match. For example, "x1y22"
// with pattern \d+ and replacement "#" gives "x#y#". The loop also tries a match at the very end
// of the text.
std::string ReplaceAllRegex(const std::string& iText, const TRegex& iRegex, const std::string& iReplace)
{
  std::string result;
  size_t pos = 0;
  while (pos <= iText.size()) {
    const TRegexMatch m = iRegex.Match(iText, pos);
    // Matches are never empty (NOTEMPTY), so every round moves on; the guard
    // only keeps a broken invariant from looping.
    if (!m.Success || m.Value.empty() || m.Index < pos)
      break;
    result.append(iText, pos, m.Index - pos);
    result += iReplace;
    pos = m.Index + m.Value.size();
  }
  // When the last match ended exactly at the end, pos equals the size and nothing remains to copy.
  if (pos < iText.size())
    result.append(iText, pos, std::string::npos);
  return result;
}

// Joins the formatted items with ", ". An empty range gives an empty string.
template <typename Range, typename Format>
std::string Join(const Range& iItems, Format iFormat)
{
  std::string result;
  bool first = true;
  for (const auto& item : iItems) {
    if (!first)
      result += ", ";
    first = false;
    result += iFormat(item);
  }
  return result;
}

// Position along the curve: index and fraction, p in [0, 1].
double CurveDBAt(double p)
{
  // Splits the curve into 15 equal segments. For example, p = 0.5 gives t = 7.5 and i = 7, and the
  // result lies halfway between cFaderTable[7] and cFaderTable[8].
  const double t = 15 * p;
  const int i = static_cast<int>(t); // t lies in [0, 15]
  // p = 1 gives i = 15, which has no following entry to interpolate toward, so the last entry is
  // returned directly.
  if (i >= 15)
    return cFaderTable[15];
  return cFaderTable[i] + (t - i) * (cFaderTable[i + 1] - cFaderTable[i]);
}

// Equal bounds are invalid too, which keeps the divisions by the range widths below away from
// zero.
bool FaderRangesValid(double iFaderMin, double iFaderMax, double iDBMin, double iDBMax)
{
  // Comparisons with NaN are false, so NaN bounds count as invalid.
  return iFaderMax > iFaderMin && iDBMax > iDBMin;
}

} // namespace

// Clamps x into the fader range, scales it to p in [0, 1] and reads the curve. With FaderMin 0,
// FaderMax 1 and x = 0.5, the result is the midpoint between table entries 7 and 8. Anything below
// -120 dB, as well as invalid ranges and NaN input, gives cFaderDBOff.
double FaderPositionToDB(double x, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax)
{
  if (!FaderRangesValid(iFaderMin, iFaderMax, iDBMin, iDBMax) || std::isnan(x))
    return cFaderDBOff;
  x = std::clamp(x, iFaderMin, iFaderMax);
  double p = (x - iFaderMin) / (iFaderMax - iFaderMin);
  // A range too wide for a double (or infinite) can make p NaN or step out of
  // [0, 1]; keep it there so the index below stays inside the table.
  if (!(p >= 0))
    p = 0;
  else if (p > 1)
    p = 1;
  const double db = CurveDBAt(p);
  return db < -120 ? cFaderDBOff : db;
}

// Inverts the curve. Values at or below the first table entry, NaN, and invalid ranges give
// FaderMin; values at or above the last entry give FaderMax.
double DBToFaderPosition(double d, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax)
{
  if (!FaderRangesValid(iFaderMin, iFaderMax, iDBMin, iDBMax))
    return iFaderMin;
  if (std::isnan(d) || d <= cFaderTable[0])
    return iFaderMin;
  if (d >= cFaderTable[15])
    return iFaderMax;
  // Takes the highest segment n whose lower entry lies below d. For example, d halfway between
  // entries 3 and 4 gives n = 3 and f = 3.5 / 15, which is about 0.233 of the fader range.
  int n = 14;
  while (n > 0 && !(cFaderTable[n] < d))
    --n;
  const double f = (n + (d - cFaderTable[n]) / (cFaderTable[n + 1] - cFaderTable[n])) / 15;
  return iFaderMin + f * (iFaderMax - iFaderMin);
}

// ---------------------------------------------------------------------------

TValueConversion::TValueConversion(TConversionType iType) : ConversionType(iType)
{
}

// Compares only the stored settings. fPatterns is derived from them and is left out.
bool TValueConversion::operator==(const TValueConversion& o) const
{
  return ConversionType == o.ConversionType && ValueMapping == o.ValueMapping && ScaleFactor == o.ScaleFactor &&
         ScaleOffset == o.ScaleOffset && FaderMin == o.FaderMin && FaderMax == o.FaderMax &&
         FaderDBMax == o.FaderDBMax && FaderDBMin == o.FaderDBMin && FaderCurve == o.FaderCurve &&
         FixedValue == o.FixedValue && FilterValues == o.FilterValues && FilterNegate == o.FilterNegate &&
         FilterRegExp == o.FilterRegExp && FilterReturnBool == o.FilterReturnBool &&
         SearchString == o.SearchString && ReplaceString == o.ReplaceString &&
         StringReplaceRegExp == o.StringReplaceRegExp;
}

// Compiles according to the flags, even those of a type that is not active. Entries compiled here
// go stale when a pattern field is changed directly; Process notices the mismatch by Source and
// compiles on each call instead.
void TValueConversion::CompilePatterns()
{
  // Compiled by the flags, whatever the type: a rule's condition filter gets
  // its type only after reading.
  if (!FilterRegExp && !StringReplaceRegExp) {
    fPatterns.reset();
    return;
  }
  // Built whole before it replaces fPatterns.
  auto patterns = std::make_shared<TCompiledPatterns>();
  if (FilterRegExp) {
    patterns->Filter.reserve(FilterValues.size());
    for (const auto& value : FilterValues)
      patterns->Filter.push_back(value.empty() ? TPatternEntry{} : CompileEntry(value));
  }
  if (StringReplaceRegExp) {
    patterns->HasSearch = true;
    patterns->Search = CompileEntry(SearchString);
  }
  fPatterns = std::move(patterns);
}

// ---------------------------------------------------------------------------
// Process

TParameterValue TValueConversion::Process(const TParameterValue& iValue, bool& ioContinue) const
{
  switch (ConversionType) {
  case ctNegate:
    return TParameterValue::FromBoolean(!iValue.ToBoolean());

  // The first pair in list order whose key equals the text, or is "*", wins, so a "*" placed early
  // hides the pairs after it. Text that matches no key passes through unchanged.
  case ctValueMapping: {
    const std::string text = iValue.ToString();
    for (const auto& pair : ValueMapping)
      if (pair.Key == text || pair.Key == "*")
        return TParameterValue::FromString(pair.Value);
    return iValue;
  }

  case ctScale:
    return TParameterValue::FromFloat(iValue.ToFloat() * ScaleFactor + ScaleOffset);

  case ctFaderToDB:
    if (FaderCurve != fcDefault)
      return TParameterValue::FromFloat(FaderDBMin);
    return TParameterValue::FromFloat(FaderPositionToDB(iValue.ToFloat(), FaderMin, FaderMax, FaderDBMin, FaderDBMax));

  case ctDBToFader:
    if (FaderCurve != fcDefault)
      return TParameterValue::FromFloat(FaderMin);
    return TParameterValue::FromFloat(DBToFaderPosition(iValue.ToFloat(), FaderMin, FaderMax, FaderDBMin, FaderDBMax));

  case ctFixedValue:
    return TParameterValue::FromString(FixedValue);

  // Stops at the first matching value and skips empty values. pass is matched XOR FilterNegate;
  // for example, Negate with no match passes. With ReturnBool the output becomes that boolean and
  // ioContinue is left alone; otherwise the value is unchanged and ioContinue tells the caller
  // whether to go on.
  case ctFilter: {
    const std::string text = iValue.ToString();
    bool matched = false;
    for (size_t i = 0; i < FilterValues.size() && !matched; ++i) {
      const std::string& value = FilterValues[i];
      if (value.empty())
        continue;
      if (FilterRegExp) {
        // The index check covers a pattern list compiled while FilterValues was shorter, or never
        // compiled at all.
        const TPatternEntry* entry = fPatterns && i < fPatterns->Filter.size() ? &fPatterns->Filter[i] : nullptr;
        TPatternEntry holder;
        matched = RequireRegex(ResolvePattern(entry, value, holder)).IsMatch(text);
      } else {
        matched = value == text;
      }
    }
    const bool pass = FilterNegate != matched;
    if (FilterReturnBool)
      return TParameterValue::FromBoolean(pass);
    ioContinue = pass;
    return iValue;
  }

  // Without the regex flag, this is a literal replace of every occurrence.
  case ctStringReplace: {
    const std::string text = iValue.ToString();
    if (!StringReplaceRegExp)
      return TParameterValue::FromString(ReplaceAllPlain(text, SearchString, ReplaceString));
    const TPatternEntry* entry = fPatterns && fPatterns->HasSearch ? &fPatterns->Search : nullptr;
    TPatternEntry holder;
    return TParameterValue::FromString(
        ReplaceAllRegex(text, RequireRegex(ResolvePattern(entry, SearchString, holder)), ReplaceString));
  }

  case ctTrigger:
    return TParameterValue::NewTrigger();
  }
  // Only reachable with a value forced outside the enumeration.
  return iValue;
}

// Returns the message of the first pattern that fails to compile, or an empty string. Unlike
// CompilePatterns, it checks only the active type. The single holder can be reused because each
// result is checked before the next lookup.
std::string TValueConversion::PatternError() const
{
  TPatternEntry holder;
  if (ConversionType == ctFilter && FilterRegExp) {
    for (size_t i = 0; i < FilterValues.size(); ++i) {
      if (FilterValues[i].empty())
        continue;
      const TPatternEntry* entry = fPatterns && i < fPatterns->Filter.size() ? &fPatterns->Filter[i] : nullptr;
      const TPatternEntry& resolved = ResolvePattern(entry, FilterValues[i], holder);
      if (!resolved.Regex)
        return resolved.Error;
    }
  }
  if (ConversionType == ctStringReplace && StringReplaceRegExp) {
    const TPatternEntry* entry = fPatterns && fPatterns->HasSearch ? &fPatterns->Search : nullptr;
    const TPatternEntry& resolved = ResolvePattern(entry, SearchString, holder);
    if (!resolved.Regex)
      return resolved.Error;
  }
  return {};
}

// ---------------------------------------------------------------------------
// Summaries

std::string TValueConversion::GetSummary() const
{
  // Types without extra settings to show fall back to the enumeration's caption.
  switch (ConversionType) {
  case ctValueMapping:
    return "Value mapping (" +
           Join(ValueMapping, [](const TStringPair& p) { return fmt::sprintf("%s -> %s", p.Key, p.Value); }) + ")";
  case ctScale:
    // The general number format with 15 significant digits (as the float
    // text of values); this process keeps the C locale, so "." it is.
    return fmt::sprintf("Linear scale (factor %s, offset %s)", FloatToText(ScaleFactor), FloatToText(ScaleOffset));
  case ctFixedValue:
    return fmt::sprintf("Fixed value (%s)", FixedValue);
  case ctFilter:
    if (FilterValues.empty())
      return "Filter value";
    return fmt::sprintf("Filter value (%s)", Join(FilterValues, [](const std::string& s) { return s; }));
  default:
    return TEnum<TConversionType>::ToCaption(ConversionType);
  }
}

// Summaries are separated by ", ", for example "Fixed value (on), Linear scale (factor 2, offset
// 0)".
std::string GetConversionsSummary(const std::vector<TValueConversion>& iConversions)
{
  return Join(iConversions, [](const TValueConversion& c) { return c.GetSummary(); });
}

std::string TValueConversionList::GetSummary() const
{
  return GetConversionsSummary(*this);
}

// ---------------------------------------------------------------------------
// JSON form

namespace {

constexpr double cDefaultFactor = 1;
constexpr double cDefaultOffset = 0;
constexpr double cDefaultFaderMin = 0;
constexpr double cDefaultFaderMax = 1;
// The stored default of "DBMin" differs from a new conversion's -400.
constexpr double cDefaultDBMin = -100;
constexpr double cDefaultDBMax = 0;

// Reads the list form of {From, To} records, or the older object form in which member names are
// the keys. A value that is missing in either form reads as empty text.
std::vector<TStringPair> ReadMapping(const IPersistentObjectPtr& iConfig)
{
  std::vector<TStringPair> result;
  const IPersistentStoragePtr node = iConfig->FindValue("Mapping");
  if (!node || node->GetType() != ptObject) {
    ReadRecordList(*iConfig, "Mapping", [&](int, const IPersistentObjectPtr& iPair) {
      result.push_back({iPair->FindString("From", ""), iPair->FindString("To", "")});
    });
  } else {
    // The older form: one member per pair, in the object's order.
    const IPersistentObjectPtr object = node->AsObject();
    std::vector<std::string> names;
    object->GetNames(names);
    for (auto& name : names) {
      std::string to = object->FindString(name, "");
      result.push_back({std::move(name), std::move(to)});
    }
  }
  return result;
}

} // namespace

// Always writes "Type", then only the keys of the active type.
IPersistentObjectPtr TValueConversion::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  result->SetString("Type", TEnum<TConversionType>::ToKey(ConversionType));
  switch (ConversionType) {
  case ctValueMapping:
    if (!ValueMapping.empty()) {
      const IPersistentArrayPtr mapping = result->CreateArray("Mapping");
      for (const auto& pair : ValueMapping)
        mapping->AddObject()->SetStringDef("From", pair.Key, "")->SetStringDef("To", pair.Value, "");
    }
    break;
  case ctScale:
    result->SetNumberDef("Factor", ScaleFactor, cDefaultFactor)->SetNumberDef("Offset", ScaleOffset, cDefaultOffset);
    break;
  case ctFaderToDB:
  case ctDBToFader:
    result->SetNumberDef("FaderMin", FaderMin, cDefaultFaderMin)
        ->SetNumberDef("FaderMax", FaderMax, cDefaultFaderMax)
        ->SetNumberDef("DBMin", FaderDBMin, cDefaultDBMin)
        ->SetNumberDef("DBMax", FaderDBMax, cDefaultDBMax)
        ->SetStringDef("Curve", TEnum<TFaderCurve>::ToKey(FaderCurve), TEnum<TFaderCurve>::ToKey(fcDefault));
    break;
  case ctFixedValue:
    result->SetStringDef("Value", FixedValue, "");
    break;
  case ctFilter:
    if (!FilterValues.empty()) {
      const IPersistentArrayPtr values = result->CreateArray("Values");
      for (const auto& value : FilterValues)
        values->AddString(value);
    }
    result->SetBooleanDef("Negate", FilterNegate, false)
        ->SetBooleanDef("RegularExpression", FilterRegExp, false)
        ->SetBooleanDef("ReturnBool", FilterReturnBool, false);
    break;
  case ctStringReplace:
    result->SetStringDef("SearchString", SearchString, "")
        ->SetStringDef("ReplaceString", ReplaceString, "")
        ->SetBooleanDef("StringReplaceRegExp", StringReplaceRegExp, false);
    break;
  case ctNegate:
  case ctTrigger:
    break;
  }
  return result;
}

void TValueConversion::SetConfig(const IPersistentObjectPtr& iConfig)
{
  // A null config is read as an empty object, which leaves every key at its default and the type
  // at ctNegate.
  const IPersistentObjectPtr config = iConfig ? iConfig : NewPersistentObject();
  // Read into a copy so a failing item leaves this conversion as it was.
  TValueConversion r = *this;
  // A missing or unknown Type key falls back to ctNegate. Fields belonging to the other types keep
  // the values copied from *this.
  r.ConversionType = TEnum<TConversionType>::FromKeyDef(config->FindString("Type", ""), ctNegate);
  switch (r.ConversionType) {
  case ctValueMapping:
    r.ValueMapping = ReadMapping(config);
    break;
  case ctScale:
    r.ScaleFactor = config->FindNumber("Factor", cDefaultFactor);
    r.ScaleOffset = config->FindNumber("Offset", cDefaultOffset);
    break;
  case ctFaderToDB:
  case ctDBToFader:
    r.FaderMin = config->FindNumber("FaderMin", cDefaultFaderMin);
    r.FaderMax = config->FindNumber("FaderMax", cDefaultFaderMax);
    r.FaderDBMin = config->FindNumber("DBMin", cDefaultDBMin);
    r.FaderDBMax = config->FindNumber("DBMax", cDefaultDBMax);
    r.FaderCurve = TEnum<TFaderCurve>::FromKeyDef(config->FindString("Curve", ""), fcDefault);
    break;
  case ctFixedValue:
    r.FixedValue = config->FindString("Value", "");
    break;
  case ctFilter: {
    r.FilterValues.clear();
    const IPersistentArrayPtr values = ReadListSetting(*config, "Values");
    // A non-text item throws ESettingOutOfRange with a position counted from 1, such as "Values/2
    // 5 is not a text"; since reading goes into the copy, *this stays as it was.
    for (int i = 0; i < values->GetCount(); ++i) {
      const IPersistentStoragePtr value = values->GetItem(i);
      if (value->GetType() != ptString)
        throw ESettingOutOfRange(fmt::format("Values/{} {} is not a text", i + 1, value->AsJSon(false, false)));
      r.FilterValues.push_back(value->AsString()->GetValue());
    }
    r.FilterNegate = config->FindBoolean("Negate", false);
    r.FilterRegExp = config->FindBoolean("RegularExpression", false);
    r.FilterReturnBool = config->FindBoolean("ReturnBool", false);
    break;
  }
  case ctStringReplace:
    r.SearchString = config->FindString("SearchString", "");
    r.ReplaceString = config->FindString("ReplaceString", "");
    r.StringReplaceRegExp = config->FindBoolean("StringReplaceRegExp", false);
    break;
  case ctNegate:
  case ctTrigger:
    break;
  }
  // Compile errors are stored, not thrown, so a bad pattern does not stop the load. The move then
  // replaces the settings and their compiled patterns together.
  r.CompilePatterns();
  *this = std::move(r);
}

// A null array gives an empty list. Each item is read through SetConfig, so an item that throws
// aborts the whole list.
std::vector<TValueConversion> ConversionsFromArray(const IPersistentArrayPtr& iArray)
{
  std::vector<TValueConversion> result;
  if (!iArray)
    return result;
  result.reserve(static_cast<size_t>(iArray->GetCount()));
  for (int i = 0; i < iArray->GetCount(); ++i) {
    TValueConversion conversion;
    conversion.SetConfig(iArray->GetItem(i)->AsObject());
    result.push_back(std::move(conversion));
  }
  return result;
}

// Writes the items in list order, each in GetConfig's form, so ConversionsFromArray can read them
// back.
IPersistentArrayPtr ConversionsToArray(const std::vector<TValueConversion>& iConversions)
{
  IPersistentArrayPtr result = NewPersistentArray();
  for (const auto& conversion : iConversions)
    result->Add(conversion.GetConfig());
  return result;
}

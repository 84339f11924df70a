/*
 * Converts parameter values among the five types (integer, float, boolean, string, trigger) and to
 * and from text. The parsers read a whole text or nothing: integers in decimal, or in hex after
 * "$" or "0x", within the 32-bit range, and floats through from_chars. Assign holds the single
 * conversion table, and ToInteger, ToFloat, ToBoolean and ToString run through it by assigning
 * into a fresh value of the target type. Captions format the value as text and then, when the
 * definition has the same type, look that text up in its "value=caption" lines. Factories build
 * definitions with default ranges, values marked as set, and parameter descriptions.
 */
#include "Classes/ParameterInfo.h"

#include "Classes/PersistentStorage.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// Shown for a trigger both when it is converted to a string and as its caption.
constexpr std::string_view cTriggerText = "(Trigger)";

// Folds only 'A'..'Z', with no locale, so bytes outside ASCII letters (UTF-8 included) compare as
// they are.
char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

// ---------------------------------------------------------------------------
// Number text

std::string FloatToText(double iValue) {
  // The JSON writer owns the number layout; only the non-finite values, which
  // JSON cannot carry, get their own texts here.
  if (std::isnan(iValue)) return "NAN";
  // The sign picks the text, so these round-trip through TryTextToFloat, whose from_chars reads
  // "inf" and "nan" in any case.
  if (std::isinf(iValue)) return iValue > 0 ? "INF" : "-INF";
  return FormatPersistentNumber(iValue);
}

// On failure oValue is left untouched. Examples: "-$80000000" gives -2147483648, "+0x7fffffff"
// gives 2147483647, and "2147483648", "0x" and "--1" give false.
bool TryTextToInt32(std::string_view iText, int32_t& oValue) {
  size_t i = 0;
  bool negative = false;
  if (i < iText.size() && (iText[i] == '-' || iText[i] == '+')) {
    negative = iText[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < iText.size() && iText[i] == '$') {
    base = 16;
    ++i;
  } else if (iText.size() - i >= 2 && iText[i] == '0' && (iText[i + 1] == 'x' || iText[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const char* first = iText.data() + i;
  const char* last = iText.data() + iText.size();
  // An unsigned target, so from_chars takes no second sign.
  if (first == last || *first == '-' || *first == '+') return false;
  uint64_t magnitude = 0;
  // Read into 64 bits so that the 32-bit limits below can be checked by hand; more than 64 bits
  // fails here as out of range.
  auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
  // Trailing text, as in "12a", makes the whole parse fail.
  if (ec != std::errc() || ptr != last) return false;
  if (negative) {
    // A negative value may reach 2^31, which gives INT32_MIN; the negation is done in 64 bits so
    // it cannot overflow.
    if (magnitude > uint64_t{1} << 31) return false;
    oValue = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  } else {
    if (magnitude > 0x7FFFFFFFu) return false;
    oValue = static_cast<int32_t>(magnitude);
  }
  return true;
}

// On failure oValue is left untouched. "+1.5" and "-2e3" are read, while "+-1", "+" and "1.5x"
// give false.
bool TryTextToFloat(std::string_view iText, double& oValue) {
  const char* first = iText.data();
  const char* last = first + iText.size();
  // from_chars takes a "-" but no "+".
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return false;
  }
  if (first == last) return false;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr != last) return false;
  oValue = value;
  return true;
}

namespace {

// Peers pad numbers (" 7", "1.5 "); the value model reads them without the
// surrounding blanks, tabs and line breaks.
std::string_view TrimNumberText(std::string_view iText) {
  // An empty or all-blank text gives an empty view, which then fails to parse and converts to
  // zero.
  constexpr std::string_view cBlanks = " \t\r\n";
  const size_t first = iText.find_first_not_of(cBlanks);
  if (first == std::string_view::npos) return {};
  return iText.substr(first, iText.find_last_not_of(cBlanks) - first + 1);
}

}  // namespace

// Length is checked first, so "ab" and "abc" differ without any folding.
bool SameTextAscii(std::string_view iA, std::string_view iB) noexcept {
  if (iA.size() != iB.size()) return false;
  for (size_t i = 0; i < iA.size(); ++i)
    if (AsciiLower(iA[i]) != AsciiLower(iB[i])) return false;
  return true;
}

// ---------------------------------------------------------------------------
// TParameterValueDefinition

TParameterValueDefinition TParameterValueDefinition::Create(TParameterValueType iValueType) {
  TParameterValueDefinition d;
  d.ValueType = iValueType;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewInteger() {
  TParameterValueDefinition d = Create(pvtInteger);
  // An integer without a range still gets the default span 0..1.
  d.IntegerDefaultLow = 0;
  d.IntegerDefaultHigh = 1;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewIntegerWithRange(int64_t iRangeLow, int64_t iRangeHigh) {
  TParameterValueDefinition d = NewInteger();
  d.IntegerRangeSet = true;
  d.IntegerRangeLow = iRangeLow;
  d.IntegerRangeHigh = iRangeHigh;
  // With a range the defaults span the whole range; low <= high is not checked.
  d.IntegerDefaultLow = iRangeLow;
  d.IntegerDefaultHigh = iRangeHigh;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewFloat() {
  TParameterValueDefinition d = Create(pvtFloat);
  d.FloatDefaultLow = 0.0;
  d.FloatDefaultHigh = 1.0;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewFloatWithRange(double iRangeLow, double iRangeHigh) {
  TParameterValueDefinition d = NewFloat();
  d.FloatRangeSet = true;
  d.FloatRangeLow = iRangeLow;
  d.FloatRangeHigh = iRangeHigh;
  d.FloatDefaultLow = iRangeLow;
  d.FloatDefaultHigh = iRangeHigh;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewBoolean() { return Create(pvtBoolean); }
TParameterValueDefinition TParameterValueDefinition::NewString() { return Create(pvtString); }
TParameterValueDefinition TParameterValueDefinition::NewTrigger() { return Create(pvtTrigger); }

// ---------------------------------------------------------------------------
// TParameterValue

TParameterValue TParameterValue::Create(TParameterValueType iValueType) {
  TParameterValue v;
  v.ValueType = iValueType;
  return v;
}

TParameterValue TParameterValue::FromInteger64(int64_t iValue) {
  TParameterValue v = Create(pvtInteger);
  v.IsSet = true;
  v.IntegerValue = iValue;
  return v;
}

TParameterValue TParameterValue::FromDouble(double iValue) {
  TParameterValue v = Create(pvtFloat);
  v.IsSet = true;
  v.FloatValue = iValue;
  return v;
}

TParameterValue TParameterValue::FromBool(bool iValue) {
  TParameterValue v = Create(pvtBoolean);
  v.IsSet = true;
  v.BooleanValue = iValue;
  return v;
}

TParameterValue TParameterValue::FromString(std::string iValue) {
  TParameterValue v = Create(pvtString);
  v.IsSet = true;
  v.StringValue = std::move(iValue);
  return v;
}

TParameterValue TParameterValue::FromTrigger() {
  TParameterValue v = Create(pvtTrigger);
  v.IsSet = true;
  return v;
}

int64_t TParameterValue::AsInteger() const {
  // Debug builds check the type; otherwise the field is returned as stored, whatever the type.
  assert(ValueType == pvtInteger);
  return IntegerValue;
}

double TParameterValue::AsFloat() const {
  assert(ValueType == pvtFloat);
  return FloatValue;
}

bool TParameterValue::AsBoolean() const {
  assert(ValueType == pvtBoolean);
  return BooleanValue;
}

const std::string& TParameterValue::AsString() const {
  assert(ValueType == pvtString);
  return StringValue;
}

int64_t TParameterValue::ToInteger() const {
  // Conversion goes through Assign so that every To* call follows the same rules.
  TParameterValue v = NewInteger();
  v.Assign(*this);
  return v.IntegerValue;
}

double TParameterValue::ToFloat() const {
  TParameterValue v = NewFloat();
  v.Assign(*this);
  return v.FloatValue;
}

bool TParameterValue::ToBoolean() const {
  TParameterValue v = NewBoolean();
  v.Assign(*this);
  return v.BooleanValue;
}

std::string TParameterValue::ToString() const {
  TParameterValue v = NewString();
  v.Assign(*this);
  return std::move(v.StringValue);
}

// Converts iOther into this value's own type; the type of this value never changes, and IsSet ends
// up true even when the source was not set.
void TParameterValue::Assign(const TParameterValue& iOther) {
  // Read the source fields first: iOther may be this value.
  switch (ValueType) {
    case pvtInteger: {
      int64_t result = 0;
      switch (iOther.ValueType) {
        case pvtInteger: result = iOther.IntegerValue; break;
        case pvtFloat: result = TruncFloatToInt64(iOther.FloatValue); break;
        case pvtBoolean: result = iOther.BooleanValue ? 1 : 0; break;
        case pvtString: {
          int32_t parsed = 0;
          // Strings are read only in the 32-bit range even though the target holds 64 bits: " $FF
          // " gives 255, while "5000000000" or "abc" gives 0.
          result = TryTextToInt32(TrimNumberText(iOther.StringValue), parsed) ? parsed : 0;
          break;
        }
        case pvtTrigger: result = 1; break;
      }
      IntegerValue = result;
      break;
    }
    case pvtFloat: {
      double result = 0.0;
      switch (iOther.ValueType) {
        case pvtInteger: result = static_cast<double>(iOther.IntegerValue); break;
        case pvtFloat: result = iOther.FloatValue; break;
        case pvtBoolean: result = iOther.BooleanValue ? 1.0 : 0.0; break;
        case pvtString:
          // " 1.5 " gives 1.5; text that does not parse gives 0.0.
          if (!TryTextToFloat(TrimNumberText(iOther.StringValue), result)) result = 0.0;
          break;
        case pvtTrigger: result = 1.0; break;
      }
      FloatValue = result;
      break;
    }
    case pvtBoolean: {
      bool result = false;
      switch (iOther.ValueType) {
        // Only positive integers count as true, so -1 gives false.
        case pvtInteger: result = iOther.IntegerValue > 0; break;
        // Written as "not at most zero" so that NaN counts as true.
        case pvtFloat: result = !(iOther.FloatValue <= 0.0); break;
        case pvtBoolean: result = iOther.BooleanValue; break;
        // Neither trimmed nor read as a number: "TRUE" and "1" give true, while " true", "yes" and
        // "2" give false.
        case pvtString: result = iOther.StringValue == "1" || SameTextAscii(iOther.StringValue, "true"); break;
        case pvtTrigger: result = true; break;
      }
      BooleanValue = result;
      break;
    }
    case pvtString: {
      switch (iOther.ValueType) {
        case pvtInteger: StringValue = fmt::format("{}", iOther.IntegerValue); break;
        case pvtFloat: StringValue = FloatToText(iOther.FloatValue); break;
        case pvtBoolean: StringValue = iOther.BooleanValue ? "true" : "false"; break;
        case pvtString:
          // Assigning a string value to itself keeps the text and only sets IsSet.
          if (&iOther != this) StringValue = iOther.StringValue;
          break;
        case pvtTrigger: StringValue = cTriggerText; break;
      }
      break;
    }
    // A trigger carries no data, so only IsSet changes.
    case pvtTrigger: break;
  }
  IsSet = true;
}

// IsSet is not compared. Floats use ==, so NaN never equals itself and 0.0 equals -0.0; any two
// triggers are equal.
bool TParameterValue::Equals(const TParameterValue& iOther) const {
  if (ValueType != iOther.ValueType) return false;
  switch (ValueType) {
    case pvtInteger: return IntegerValue == iOther.IntegerValue;
    case pvtFloat: return FloatValue == iOther.FloatValue;
    case pvtBoolean: return BooleanValue == iOther.BooleanValue;
    case pvtString: return StringValue == iOther.StringValue;
    case pvtTrigger: return true;
  }
  // Reached only with a type value outside the enumeration.
  return false;
}

// Uses a definition with only the matching type set, so the plain text is used unless that
// definition carries a mapping.
std::string TParameterValue::ToCaption() const { return ToCaptionWithDefinition(TParameterValueDefinition::Create(ValueType)); }

std::string TParameterValue::ToCaptionWithDefinition(const TParameterValueDefinition& iDefinition) const {
  std::string text;
  switch (ValueType) {
    case pvtInteger: text = fmt::format("{}", IntegerValue); break;
    case pvtFloat: text = FloatToText(FloatValue); break;
    case pvtBoolean: text = BooleanValue ? "true" : "false"; break;
    case pvtString: text = StringValue; break;
    case pvtTrigger: text = cTriggerText; break;
  }
  // A definition of another type, or one with no mapping, leaves the plain text.
  if (iDefinition.ValueType != ValueType || iDefinition.CaptionMapping.empty()) return text;

  // Lines end at CR, LF or CR LF; the first line "value=caption" whose value
  // matches the text (ignoring case) gives the caption.
  std::string_view mapping = iDefinition.CaptionMapping;
  size_t pos = 0;
  // The <= lets an empty last line after a trailing break be read; it has no '=' and ends the
  // loop.
  while (pos <= mapping.size()) {
    size_t eol = mapping.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = mapping.size();
    std::string_view line = mapping.substr(pos, eol - pos);
    size_t eq = line.find('=');
    // Keys are not trimmed ("1 =On" will not match "1") and the split is at the first '=', so a
    // caption may itself contain '='. Example: mapping "0=Off\r\n1=On" with integer 1 gives "On".
    if (eq != std::string_view::npos && SameTextAscii(line.substr(0, eq), text)) return std::string(line.substr(eq + 1));
    if (eol >= mapping.size()) break;
    // CR LF counts as a single break; a lone CR or LF counts as one.
    pos = eol + ((mapping[eol] == '\r' && eol + 1 < mapping.size() && mapping[eol + 1] == '\n') ? 2 : 1);
  }
  return text;
}

// ---------------------------------------------------------------------------
// TParameterInfo

TParameterInfo TParameterInfo::Create(std::string iID, std::string iCaption, std::string iDescription,
                                      TParameterValueDefinition iValueDefinition, TParameterAccess iAccess) {
  TParameterInfo info;
  info.ID = std::move(iID);
  info.Caption = std::move(iCaption);
  info.Description = std::move(iDescription);
  info.ValueDefinition = std::move(iValueDefinition);
  info.Access = iAccess;
  return info;
}

TParameterInfo TParameterInfo::CreateForDynamic(std::string iID) {
  // An entry not yet declared is described as a read-write string with an empty caption and
  // description.
  return Create(std::move(iID), "", "", TParameterValueDefinition::NewString(), paReadWrite);
}

std::string TParameterInfo::GetSummary() const {
  // Caption "Gain" with description "dB" gives "Gain (dB)"; an empty caption with "dB" gives "
  // (dB)".
  if (Description.empty()) return Caption;
  return fmt::sprintf("%s (%s)", Caption, Description);
}

IPersistentStoragePtr TParameterValue::ToPersistentStorage() const {
  switch (ValueType) {
    // Integers are stored as double, which is exact only up to 2^53 in magnitude.
    case pvtInteger: return NewPersistentNumber(static_cast<double>(IntegerValue));
    case pvtFloat: return NewPersistentNumber(FloatValue);
    case pvtBoolean: return NewPersistentBoolean(BooleanValue);
    case pvtString: return NewPersistentString(StringValue);
    case pvtTrigger: break;
  }
  // Triggers, and types outside the enumeration, have nothing to store, and callers get nullptr.
  return nullptr;
}

// An unknown value gives an empty caption, not the caption of its default.
std::string TParameterState::GetCurrentValueCaption() const { return ValueKnown ? CurrentValue.ToCaption() : std::string(); }

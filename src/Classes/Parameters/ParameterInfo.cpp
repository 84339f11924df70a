/*
 * Implements the value model's factories, conversions, captions and storage form. Definitions and
 * values come from a Create that sets only the type; the typed factories then fill in the fields
 * of that type. ToInteger, ToFloat, ToBoolean and ToString each build an empty value of the target
 * type and pass this value to its Assign, so every conversion rule lives in Assign alone. Captions
 * use the same text forms as conversion to string, and a definition's caption mapping may then
 * replace that text line by line.
 */
#include "Classes/Parameters/ParameterInfo.h"

#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/TextCompare.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// The text a trigger becomes, both when assigned to a string value and as a caption.
constexpr std::string_view cTriggerText = "(Trigger)";

}  // namespace

// ---------------------------------------------------------------------------
// TParameterValueDefinition

TParameterValueDefinition TParameterValueDefinition::Create(TParameterValueType iValueType) {
  TParameterValueDefinition d;
  d.ValueType = iValueType;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewInteger() {
  TParameterValueDefinition d = Create(pvtInteger);
  // Without a range, the default bounds are 0 and 1.
  d.IntegerDefaultLow = 0;
  d.IntegerDefaultHigh = 1;
  return d;
}

TParameterValueDefinition TParameterValueDefinition::NewIntegerWithRange(int64_t iRangeLow, int64_t iRangeHigh) {
  TParameterValueDefinition d = NewInteger();
  d.IntegerRangeSet = true;
  d.IntegerRangeLow = iRangeLow;
  d.IntegerRangeHigh = iRangeHigh;
  // With a range, the default bounds start as the range itself: NewIntegerWithRange(-5, 5) gives
  // defaults -5 and 5. Low is not checked against high.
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
// Boolean, string and trigger definitions carry only their type; every other field keeps its zero
// or empty initializer.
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
  // The result follows Assign's rules: a float of 2.9 gives 2 and -2.9 gives -2, since it is
  // truncated toward zero.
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
  // The local is discarded, so its text is moved out rather than copied.
  return std::move(v.StringValue);
}

void TParameterValue::Assign(const TParameterValue& iOther) {
  // Read the source fields first: iOther may be this value.
  switch (ValueType) {
    case pvtInteger: {
      int64_t result = 0;
      switch (iOther.ValueType) {
        case pvtInteger: result = iOther.IntegerValue; break;
        // Truncates toward zero and saturates: NaN gives 0, and 1e30 gives the largest int64.
        case pvtFloat: result = TruncFloatToInt64(iOther.FloatValue); break;
        case pvtBoolean: result = iOther.BooleanValue ? 1 : 0; break;
        case pvtString: {
          int32_t parsed = 0;
          // Text is parsed only as a 32-bit integer, although the field holds 64 bits; when the
          // parse fails, the result is 0.
          result = TryTextToInt32(TrimBlanks(iOther.StringValue), parsed) ? parsed : 0;
          break;
        }
        // A trigger becomes 1 here, 1.0 as a float and true as a Boolean.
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
          if (!TryTextToFloat(TrimBlanks(iOther.StringValue), result)) result = 0.0;
          break;
        case pvtTrigger: result = 1.0; break;
      }
      FloatValue = result;
      break;
    }
    case pvtBoolean: {
      bool result = false;
      switch (iOther.ValueType) {
        // Only positive integers are true, so -1 is false.
        case pvtInteger: result = iOther.IntegerValue > 0; break;
        // Written as "not at most zero" so that NaN counts as true.
        case pvtFloat: result = !(iOther.FloatValue <= 0.0); break;
        case pvtBoolean: result = iOther.BooleanValue; break;
        // Only "1" or "true" in any letter case is true. Unlike the numeric targets, no blanks are
        // trimmed, so " true" and "yes" are false.
        case pvtString: result = iOther.StringValue == "1" || SameText(iOther.StringValue, "true"); break;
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
          // When iOther is this value, the text already holds the result.
          if (&iOther != this) StringValue = iOther.StringValue;
          break;
        case pvtTrigger: StringValue = cTriggerText; break;
      }
      break;
    }
    // A trigger has no field of its own, so only IsSet changes.
    case pvtTrigger: break;
  }
  // Set even when iOther was empty, so an assigned value always counts as given.
  IsSet = true;
}

bool TParameterValue::Equals(const TParameterValue& iOther) const {
  // Values of different types never compare equal, not even integer 1 and float 1.0.
  if (ValueType != iOther.ValueType) return false;
  switch (ValueType) {
    case pvtInteger: return IntegerValue == iOther.IntegerValue;
    case pvtFloat: return FloatValue == iOther.FloatValue;
    case pvtBoolean: return BooleanValue == iOther.BooleanValue;
    case pvtString: return StringValue == iOther.StringValue;
    case pvtTrigger: return true;
  }
  // Reached only when ValueType holds a number outside the enumeration.
  return false;
}

// A bare definition has an empty caption mapping, so this gives the plain text.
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
  // The mapping applies only when the definition's type is the value's own type.
  if (iDefinition.ValueType != ValueType || iDefinition.CaptionMapping.empty()) return text;

  // Lines end at CR, LF or CR LF; the first line "value=caption" whose value
  // matches the text (ignoring case) gives the caption.
  std::string_view mapping = iDefinition.CaptionMapping;
  size_t pos = 0;
  // With mapping "1=On\r\n0=Off" and text "0", the first line "1=On" fails, the CR LF moves pos to
  // 6, and "0=Off" returns "Off". Lines without "=" are skipped. Everything after the first "=" is
  // the caption, so "a=b=c" gives "b=c" for text "a".
  while (pos <= mapping.size()) {
    size_t eol = mapping.find_first_of("\r\n", pos);
    if (eol == std::string_view::npos) eol = mapping.size();
    std::string_view line = mapping.substr(pos, eol - pos);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos && SameText(line.substr(0, eq), text)) return std::string(line.substr(eq + 1));
    // Stops after the last line, so pos never runs past the end.
    if (eol >= mapping.size()) break;
    // CR LF counts as one line break; a lone CR or LF also counts as one.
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
  // Only the ID is known: caption and description are empty, and the parameter is a read-write
  // string.
  return Create(std::move(iID), "", "", TParameterValueDefinition::NewString(), paReadWrite);
}

std::string TParameterInfo::GetSummary() const {
  // With no description the summary is just the caption, even when that is empty.
  if (Description.empty()) return Caption;
  return fmt::sprintf("%s (%s)", Caption, Description);
}

IPersistentStoragePtr TParameterValue::ToPersistentStorage() const {
  switch (ValueType) {
    // The integer is stored as a double, so values beyond 2^53 in magnitude may lose precision.
    case pvtInteger: return NewPersistentNumber(static_cast<double>(IntegerValue));
    case pvtFloat: return NewPersistentNumber(FloatValue);
    case pvtBoolean: return NewPersistentBoolean(BooleanValue);
    case pvtString: return NewPersistentString(StringValue);
    case pvtTrigger: break;
  }
  // Reached for a trigger, or for a type outside the enumeration; both give an empty pointer.
  return nullptr;
}

std::string TParameterState::GetCurrentValueCaption() const { return ValueKnown ? CurrentValue.ToCaption() : std::string(); }

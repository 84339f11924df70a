#pragma once
// The value model shared by connections, converter rules, the parameter cache
// and the user interface: a tagged parameter value with fixed conversions
// between its five types, the definition of the values a parameter takes, the
// description of one parameter and the current state of one parameter.
//
// All records are plain values. The value record is deliberately flat: every
// field exists whatever the type, so code that changes `ValueType` keeps the
// other fields as they were.

#include <concepts>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <string_view>

#include "Classes/Values/DateTime.h"
#include "Classes/Storage/PersistentStorageInterface.h"
#include "Classes/Text/NumberText.h"

enum TParameterValueType : uint8_t { pvtInteger, pvtFloat, pvtBoolean, pvtString, pvtTrigger };

enum TParameterAccess : uint8_t { paRead, paWrite, paReadWrite };

// ---------------------------------------------------------------------------
// Number conversions. The number text the value model converts with
// (FloatToText, TryTextToInt32, TryTextToFloat) is in Classes/Text/NumberText.h.

// Float to integer, truncated toward zero. A plain cast is undefined for NaN,
// infinities and values outside the target range; here NaN gives 0 and
// anything beyond the range saturates at the nearest bound.
template <std::integral T>
constexpr T TruncFloatToInteger(double iValue) noexcept {
  if (iValue != iValue) return 0;  // NaN
  // Both bounds are powers of two (or zero), so they are exact as doubles.
  constexpr double cLow = static_cast<double>(std::numeric_limits<T>::min());
  constexpr double cHighExclusive = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  if (iValue >= cHighExclusive) return std::numeric_limits<T>::max();
  if (iValue <= cLow) return std::numeric_limits<T>::min();
  return static_cast<T>(iValue);
}

inline int64_t TruncFloatToInt64(double iValue) noexcept { return TruncFloatToInteger<int64_t>(iValue); }

// ---------------------------------------------------------------------------

struct TParameterValueDefinition {
  TParameterValueType ValueType = pvtInteger;
  int64_t IntegerDefaultLow = 0;
  int64_t IntegerDefaultHigh = 0;
  bool IntegerRangeSet = false;
  int64_t IntegerRangeLow = 0;
  int64_t IntegerRangeHigh = 0;
  double FloatDefaultLow = 0.0;
  double FloatDefaultHigh = 0.0;
  bool FloatRangeSet = false;
  double FloatRangeLow = 0.0;
  double FloatRangeHigh = 0.0;
  // Offered values of a string parameter, each line ended by CR LF.
  std::string StringPickList;
  // One line per value: value=caption.
  std::string CaptionMapping;

  static TParameterValueDefinition Create(TParameterValueType iValueType);
  static TParameterValueDefinition NewInteger();
  static TParameterValueDefinition NewIntegerWithRange(int64_t iRangeLow, int64_t iRangeHigh);
  static TParameterValueDefinition NewFloat();
  static TParameterValueDefinition NewFloatWithRange(double iRangeLow, double iRangeHigh);
  static TParameterValueDefinition NewBoolean();
  static TParameterValueDefinition NewString();
  static TParameterValueDefinition NewTrigger();

  bool operator==(const TParameterValueDefinition&) const = default;
};

// The largest parameter value the program takes, in bytes of text: values
// from devices, peers and clients beyond it are refused with a warning, and
// values built from appends stop growing at it, so one peer cannot starve
// the others of memory and time.
inline constexpr size_t cMaxParameterValueSize = 1024 * 1024;

struct TParameterValue {
  TParameterValueType ValueType = pvtInteger;
  bool IsSet = false;
  int64_t IntegerValue = 0;
  double FloatValue = 0.0;
  bool BooleanValue = false;
  std::string StringValue;
  int32_t EnumValue = 0;  // reserved

  // Empty values (IsSet false, every field zero or empty).
  static TParameterValue Create(TParameterValueType iValueType);
  static TParameterValue NewInteger() { return Create(pvtInteger); }
  static TParameterValue NewFloat() { return Create(pvtFloat); }
  static TParameterValue NewBoolean() { return Create(pvtBoolean); }
  static TParameterValue NewString() { return Create(pvtString); }
  static TParameterValue NewTrigger() { return Create(pvtTrigger); }

  // Given values (IsSet true). These are named rather than implicit so that
  // a string literal or a pointer can never turn into a Boolean, nor a float
  // silently into an integer.
  template <std::integral T>
    requires(!std::same_as<T, bool>)
  static TParameterValue FromInteger(T iValue) {
    return FromInteger64(static_cast<int64_t>(iValue));
  }
  template <std::floating_point T>
  static TParameterValue FromFloat(T iValue) {
    return FromDouble(static_cast<double>(iValue));
  }
  template <std::same_as<bool> T>
  static TParameterValue FromBoolean(T iValue) {
    return FromBool(iValue);
  }
  static TParameterValue FromString(std::string iValue);
  // A trigger event that happened (a trigger carries no data).
  static TParameterValue FromTrigger();

  // The field of the value's own type; asking for another type is a
  // programming error (asserted in debug builds; the flat field is returned).
  int64_t AsInteger() const;
  double AsFloat() const;
  bool AsBoolean() const;
  const std::string& AsString() const;

  // This value converted into the given type (see Assign).
  int64_t ToInteger() const;
  double ToFloat() const;
  bool ToBoolean() const;
  std::string ToString() const;

  // Converts iOther into this value's own type (the type never changes) and
  // sets IsSet, whatever iOther's IsSet was. Only the field of this value's
  // type is written. Text becomes a number through TryTextToInt32 or
  // TryTextToFloat after blanks, tabs and line breaks around it are dropped;
  // text that is no number gives 0.
  void Assign(const TParameterValue& iOther);

  // Same type and equal content; NaN equals nothing, triggers always equal;
  // IsSet is not compared.
  bool Equals(const TParameterValue& iOther) const;

  std::string ToCaption() const;
  std::string ToCaptionWithDefinition(const TParameterValueDefinition& iDefinition) const;

  // Integer and float as a number node, Boolean and text as their nodes; a
  // trigger has no JSON form and gives an empty pointer.
  IPersistentStoragePtr ToPersistentStorage() const;

 private:
  static TParameterValue FromInteger64(int64_t iValue);
  static TParameterValue FromDouble(double iValue);
  static TParameterValue FromBool(bool iValue);
};

struct TParameterInfo {
  std::string ID;
  std::string Caption;
  std::string Description;
  TParameterAccess Access = paReadWrite;
  TParameterValueDefinition ValueDefinition;

  static TParameterInfo Create(std::string iID, std::string iCaption, std::string iDescription,
                               TParameterValueDefinition iValueDefinition, TParameterAccess iAccess);
  // A parameter reported without having been declared: a read-write string.
  static TParameterInfo CreateForDynamic(std::string iID);

  // The caption, or "caption (description)" when there is a description.
  std::string GetSummary() const;
};

struct TParameterState {
  TParameterValue CurrentValue;
  bool ValueKnown = false;
  TDateTime StateUpdated{};
  // The process-wide update sequence number given when the state was reported.
  int64_t UpdateSeq = 0;

  // The value's caption when it is known, else the empty text.
  std::string GetCurrentValueCaption() const;
};

#pragma once
// Value conversions: the steps of the chains that converter rules apply to a
// parameter value between its source and its destinations (negate, value
// mapping, linear scale, fader position <-> dB, fixed value, filter, string
// replace, convert to trigger), their JSON form and their one-line summaries.
//
// A TValueConversion is a plain value record: the editors change its fields
// directly. Regular expressions are compiled when a conversion is made or read
// (SetConfig, CompilePatterns) and kept behind a shared pointer to an immutable
// object, so copies share them and any number of threads may call Process on
// the same conversion at once. Process never writes to the conversion; when the
// fields were changed after the last compile it falls back to the process-wide
// pattern cache, so a stale compile can never give a wrong result.
//
// Regular expressions (filter and string replace) use PCRE2 syntax over UTF-8,
// case-sensitive, not anchored, and an empty match does not count: the match
// runs with PCRE2's NOTEMPTY rule, so the engine keeps searching (other
// alternatives, later start positions) for a non-empty match. Thus "a*"
// matches "bab" (via its "a"), while "^", "$" and "x*" match no text at all.
// A pattern that does not compile is an error of the conversion: Process
// raises EConversionPatternError (naming the pattern and PCRE2's message)
// whenever it would use it; reading such a conversion still succeeds.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Storage/PersistentStorageInterface.h"

enum TConversionType : uint8_t {
  ctNegate,
  ctValueMapping,
  ctScale,
  ctFaderToDB,
  ctDBToFader,
  ctFixedValue,
  ctFilter,
  ctStringReplace,
  ctTrigger
};

constexpr auto EnumTableOf(TConversionType)
{
  return MakeEnumTable<TConversionType>("ct", {
    {.Value = ctNegate, .Key = "Negate", .Caption = "Negate"},
    {.Value = ctValueMapping, .Key = "ValueMapping", .Caption = "Value mapping"},
    {.Value = ctScale, .Key = "Scale", .Caption = "Linear scale"},
    {.Value = ctFaderToDB, .Key = "FaderToDB", .Caption = "Fader position to dB"},
    {.Value = ctDBToFader, .Key = "DBToFader", .Caption = "dB to fader position"},
    {.Value = ctFixedValue, .Key = "FixedValue", .Caption = "Fixed value"},
    {.Value = ctFilter, .Key = "Filter", .Caption = "Filter values"},
    {.Value = ctStringReplace, .Key = "StringReplace", .Caption = "String replace"},
    {.Value = ctTrigger, .Key = "Trigger", .Caption = "Convert to Trigger"},
  });
}

enum TFaderCurve : uint8_t { fcDefault };

constexpr auto EnumTableOf(TFaderCurve)
{
  return MakeEnumTable<TFaderCurve>("fc", {
    {.Value = fcDefault, .Key = "Default", .Caption = "Default"},
  });
}

using TFaderCurves = TEnumSet<TFaderCurve>;

// One entry of a value mapping.
struct TStringPair {
  std::string Key;
  std::string Value;

  bool operator==(const TStringPair&) const = default;
};

// The fader curve fcDefault: dB values at the fader positions 0/15 ... 15/15.
inline constexpr double cFaderTable[16] = {-127, -71, -62, -52, -43, -27, -21, -17,
                                           -13,  -10, -6,  -3,  0,   3,   6,   10};
// The dB value that stands for "off" (below the curve).
inline constexpr double cFaderDBOff = -327.68;

// Fader position x within [iFaderMin, iFaderMax] to dB along the default curve.
// Invalid ranges (not finite, or max not above min for either range) and a NaN
// position give cFaderDBOff.
double FaderPositionToDB(double x, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax);
// dB along the default curve to a fader position within [iFaderMin, iFaderMax].
// Invalid ranges and a NaN level give iFaderMin.
double DBToFaderPosition(double d, double iFaderMin, double iFaderMax, double iDBMin, double iDBMax);

// A regular expression of a conversion that does not compile.
class EConversionPatternError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TValueConversion {
  TConversionType ConversionType = ctValueMapping;
  std::vector<TStringPair> ValueMapping;
  double ScaleFactor = 1;
  double ScaleOffset = 0;
  double FaderMin = 0;
  double FaderMax = 1;
  double FaderDBMax = 0;
  // A new conversion starts at -400; a stored object without "DBMin" reads as -100.
  double FaderDBMin = -400;
  TFaderCurve FaderCurve = fcDefault;
  std::string FixedValue;
  std::vector<std::string> FilterValues;
  bool FilterNegate = false;
  bool FilterRegExp = false;
  bool FilterReturnBool = false;
  std::string SearchString;
  std::string ReplaceString;
  bool StringReplaceRegExp = false;

  TValueConversion() = default;
  // An initialized conversion of the given type.
  explicit TValueConversion(TConversionType iType);
  static TValueConversion Create(TConversionType iType) { return TValueConversion(iType); }

  IPersistentObjectPtr GetConfig() const;
  // Reads "Type" (unknown or missing: "Negate") and then only that type's
  // fields; the other fields keep their values. On an error (ESettingOutOfRange
  // naming the path: "Values" or "Mapping" stored as no list, a "Values" item
  // that is no string, a "Mapping" item that is no object) nothing changes.
  void SetConfig(const IPersistentObjectPtr& iConfig);

  std::string GetSummary() const;

  // ioContinue is set to true by the caller before the call; only the filter
  // (without ReturnBool) writes it. False tells the caller to stop the rule.
  // Safe to call from several threads on the same conversion. Raises
  // EConversionPatternError when a regular expression it needs does not compile.
  TParameterValue Process(const TParameterValue& iValue, bool& ioContinue) const;

  // The error Process would raise for a regular expression of this
  // conversion's type that does not compile (the first one); empty when every
  // pattern it may use compiles.
  std::string PatternError() const;

  // Compiles the regular expressions the current fields use. Made and read
  // conversions are compiled already; call this after changing the fields to
  // keep Process off the shared pattern cache.
  void CompilePatterns();

  // Compares the settings only (compiled patterns are a cache of them).
  bool operator==(const TValueConversion& iOther) const;

  struct TCompiledPatterns;

private:
  std::shared_ptr<const TCompiledPatterns> fPatterns;
};

struct TValueConversionList : std::vector<TValueConversion> {
  using std::vector<TValueConversion>::vector;
  std::string GetSummary() const;
};

// The summaries of all conversions joined by ", ".
std::string GetConversionsSummary(const std::vector<TValueConversion>& iConversions);

// Array of conversion objects; an item that is not an object raises the tree's
// "Interface not supported" error.
std::vector<TValueConversion> ConversionsFromArray(const IPersistentArrayPtr& iArray);
IPersistentArrayPtr ConversionsToArray(const std::vector<TValueConversion>& iConversions);

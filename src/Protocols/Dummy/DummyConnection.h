#pragma once
// The "Dummy" connection type: parameters the user lists by name, type letter
// and optional initial value. They keep whatever is written to them and report
// it back, so rules can use them as variables, flags and test points.
//
// One configuration line per parameter: "name[,type[,initial value]]", e.g.
//   level,I,5      integer "level", reported as 5 at start
//   flag , B       Boolean "flag" without a value
//   text,E,abc     extended string "text": text/value, text/append,
//                  text/backspace and text/clear
// Type letters (case-sensitive): B Boolean, I integer, F float, T trigger,
// E extended string; anything else (or none) a plain string. The first line of
// a name wins; empty pieces ("a,,I") are dropped, pieces after the third ignored.

#include "Classes/Connections/BaseParameterConnection.h"

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct TDummyParameterInfo {
  TParameterInfo ParameterInfo;
  bool Extended = false;
  bool ValueKnown = false;  // the line holds an initial value
  TParameterValue Value;    // the initial value, in the parameter's type
};

// The parameters of the lines, in the order of their first lines.
std::vector<TDummyParameterInfo> GetEffectiveParameters(const std::vector<std::string>& iLines);

class TDummyConnectionConfigData final
    : public TConnectionConfigDataClass<TDummyConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Dummy";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Dummy";

  std::vector<std::string> Parameters;  // one parameter line each, blank lines included

  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TDummyConnection final : public TConnectionOf<TDummyConnectionConfigData, TBaseParameterConnection> {
public:
  TDummyConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void DoStart() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  struct TStringHash {
    using is_transparent = void;
    size_t operator()(std::string_view iText) const noexcept { return std::hash<std::string_view>()(iText); }
  };
  template <class T>
  using TNameMap = std::unordered_map<std::string, T, TStringHash, std::equal_to<>>;

  TNameMap<TDummyParameterInfo> fEffectiveParameters;
  // Current text of each extended parameter. Touched by DoStart (before the
  // write queue runs) and then only in the write queue's runs (one at a time): no lock.
  TNameMap<std::string> fExtendedParameterValues;
};

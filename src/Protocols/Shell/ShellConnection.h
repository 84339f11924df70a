#pragma once
// The "Shell" connection type: 64 targets; a write to "target/N" starts
// target N's program with its parameter text (the write's details filled
// into each argument), or opens its document with the desktop's default
// application. The connection does not wait for the program; a program that
// cannot be started is logged as an error and the write is not echoed.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/Shell/ShellProtocol.h"

class TShellConnectionConfigData final
    : public TConnectionConfigDataClass<TShellConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Shell";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Shell Execution";

  TShellTargetArray Targets{};

  // The base rows, then "Targets": the targets in order, trailing unused
  // ones left out.
  static const TSettingsTable& SettingsTable();

protected:
  // "target/N" (string, write) for every target in use.
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TShellConnection final : public TConnectionOf<TShellConnectionConfigData, TBaseParameterConnection> {
public:
  using TConnectionOf::TConnectionOf;

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
};

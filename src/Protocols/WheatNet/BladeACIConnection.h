#pragma once
// The "BladeACI" connection type: a WheatNet-IP blade's automation control
// interface (default port 55776).
//
//   system/model, system/version, system/autoversion   (read) text, from "SYS" replies
//   system/temperature  (read) float    "TEMP" of the keep-alive replies
//   system/bladeid      (read) integer  "BLID"
//   slio/N   (1..192)   a software logic port configured as Tally (Boolean)
//                       or Pulse (trigger); an output is read (subscribed on
//                       connect), an input is written
//   lio/0/N  (1..48)    a logic port, likewise
//   salvo/N  (1..256)   fires salvo N (write) / reports a fired salvo (read)

#include "Classes/Values/EnumHelpers.h"
#include "Protocols/WheatNet/BaseWheatNetConnection.h"

#include <array>
#include <cstdint>
#include <string>

enum TSlioMode { smDisabled, smTally, smPulse };
enum TSlioDirection { sdInput, sdOutput };

constexpr auto EnumTableOf(TSlioMode)
{
  return MakeEnumTable<TSlioMode>("sm", {
      {.Value = smDisabled, .Key = "Disabled"},
      {.Value = smTally, .Key = "Tally"},
      {.Value = smPulse, .Key = "Pulse"},
  });
}

constexpr auto EnumTableOf(TSlioDirection)
{
  return MakeEnumTable<TSlioDirection>("sd", {
      {.Value = sdInput, .Key = "Input"},
      {.Value = sdOutput, .Key = "Output"},
  });
}

inline constexpr int cBladeSLIOPorts = 192;
inline constexpr int cBladeLIOPorts = 48;
inline constexpr int cBladeSalvos = 256;

// One logic port. Stored as an object with "Mode" (unless Disabled),
// "Direction" (unless Input) and "Description" (unless empty); a missing key
// or one naming no value reads as the default.
struct TBladeLogicConfig {
  TSlioMode Mode = smDisabled;
  TSlioDirection Direction = sdInput;
  std::string Description;

  void GetConfig(IPersistentObject& ioConfig) const;
  void SetConfig(const IPersistentObjectPtr& iConfig);
  friend bool operator==(const TBladeLogicConfig&, const TBladeLogicConfig&) = default;
};

// Element 0 is port 1.
using TBladeSLIOConfigArray = std::array<TBladeLogicConfig, cBladeSLIOPorts>;
using TBladeLIOConfigArray = std::array<TBladeLogicConfig, cBladeLIOPorts>;

class TBladeACIConnectionConfigData final
    : public TTCPConnectionConfigDataClass<TBladeACIConnectionConfigData, TBaseWheatNetConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "BladeACI";
  static constexpr std::string_view ClassDescription = "WheatNet Blade ACI";
  static constexpr int DefaultPort = 55776;

  int32_t SLIOCount = 0;  // ports 1..min(SLIOCount, 192) are in use
  int32_t LIOCount = 0;   // ports 1..min(LIOCount, 48) are in use
  int32_t UtilityMixerCount = 0;  // stored and shown only
  TBladeSLIOConfigArray SLIOConfig{};
  TBladeLIOConfigArray LIOConfig{};

  // The ports in use (the counts limited to the port ranges).
  int SLIOPortsInUse() const;
  int LIOPortsInUse() const;

  // The family's rows, then "SLIOCount", "LIOCount", "UtilityMixerCount" and
  // the port arrays "SLIO" and "LIO" (trailing empty objects left out).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TBladeACIConnection final : public TConnectionOf<TBladeACIConnectionConfigData, TBaseWheatNetConnection> {
public:
  using TConnectionOf::TConnectionOf;

protected:
  // The family's connect steps, then the subscriptions of the output ports
  // and of the salvos.
  void ClientNewConnection() override;
  std::string KeepaliveQueryParameters() const override { return "TEMP"; }
  void HandleMessage(const TWNIPMessage& iMessage) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // Writes a logic port: a pulse (LVL 1, then 0) or a level. iPort is the
  // port's text in the message ("5" or "0.5").
  void WriteLogicPort(const char* iTarget, const std::string& iPort, const TBladeLogicConfig& iConfig,
                      const TParameterValue& iValue);

};

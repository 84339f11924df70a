#pragma once
// The "VirtualCore" connection type: a software logic core (VirtualCoreLogic.h)
// whose 4095 logics are parameters ("logic/N"), optionally served to DHD ECP
// clients (VirtualCoreECPServer.h).

#include "Classes/Connections/BaseParameterConnection.h"
#include "Protocols/VirtualCore/VirtualCoreECPServer.h"
#include "Protocols/VirtualCore/VirtualCoreLogic.h"

#include <memory>

class TVirtualCoreConnectionConfigData final
    : public TConnectionConfigDataClass<TVirtualCoreConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "VirtualCore";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Virtual Core";
  static constexpr int DefaultECPServerPort = 2008;

  TLogicConfigArray LogicConfig;
  bool ECPServerEnabled = false;
  int32_t ECPServerPort = DefaultECPServerPort;
  // Not stored: the server listens on every interface; tests bind it to loopback.
  std::string ECPServerBindIP;

  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TVirtualCoreConnection final : public TConnectionOf<TVirtualCoreConnectionConfigData, TBaseParameterConnection> {
public:
  // Builds the logic table and runs the first evaluation.
  TVirtualCoreConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TVirtualCoreConnection() override;

  // Sets an input logic (1..4095); anything else is ignored. Any thread.
  void SetLogic(int iLogic, bool iValue) { fLogic.SetLogic(iLogic, iValue); }
  bool LogicValue(int iLogic) const { return fLogic.Value(iLogic); }
  // The port the ECP server listens on while it runs.
  uint16_t ECPServerPort() const { return fECPServer.Port(); }

protected:
  // Starts the ECP server when enabled; a port that cannot be bound fails the start.
  void DoStart() override;
  void DoStop() override;
  // "logic/N" of an input logic: set, no echo (the change publishes itself).
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  void LogicChanged(int iLogic, bool iValue);

  TVirtualCoreECPServer fECPServer;  // before the logic core, which reports to it from its first pass
  TVirtualCoreLogicEngine fLogic;
};

#pragma once
// The "ProntoNetControl" connection type: a Prodys ProntoNet codec. Per line
// it polls the status (104) and the call details (117) and publishes
//
//   line/N/status, line/N/connected, line/N/number,
//   line/N/disconnectioncode, line/N/calltype                  (read)
//
// and it takes the outgoing call's number and type and the actions
//
//   line/N/outgoing/number, line/N/outgoing/calltype,
//   line/N/action/call, line/N/action/callfrombook,
//   line/N/action/answer, line/N/action/hangup                 (write)
//
// Parameters are declared for lines 1 and 2; every configured line is polled
// and written to.

#include "Protocols/Prodys/BaseProdysConnection.h"

#include <string>
#include <vector>

class TProntoNetControlConnectionConfigData final
    : public TProdysConnectionConfigDataClass<TProntoNetControlConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "ProntoNetControl";
  static constexpr std::string_view ClassDescription = "ProntoNet Control Protocol";

  int32_t LineCount = 1;

  // The Prodys rows, then "LineCount" on the page "Settings".
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// What was last published of one line.
struct TProntoNetControlLineValues {
  uint32_t Status = 0;
  std::string Number;
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};

// What the connection knows of one line; kept across reconnects.
struct TProntoNetControlLineInfo {
  TProntoNetControlLineValues Last;  // the poll task's
  // Written and read in the write queue's runs only (one at a time).
  std::string OutgoingCallNumber;
  _eIPCallType OutgoingCallType = IPCallType_UnicastBidirectional;
};

class TProntoNetControlConnection final
    : public TConnectionOf<TProntoNetControlConnectionConfigData, TBaseProdysConnection> {
public:
  // A negative LineCount raises std::invalid_argument.
  TProntoNetControlConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void Login() override;
  void Poll() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  std::vector<TProntoNetControlLineInfo> fLineInfo;
};

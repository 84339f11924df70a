/*
 * Stores the VirtualCore configuration and runs the connection. The logic records and the ECP
 * server settings are read and written through a settings table, and each logic is offered as a
 * boolean parameter. The running connection ties the logic engine to an optional ECP server, and
 * values flow both ways. A logic that changes inside the engine is published as a parameter and
 * broadcast to ECP clients. A parameter write or an ECP client request sets an input logic in the
 * engine.
 */
#include "Protocols/VirtualCore/VirtualCoreConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>


// ---------------------------------------------------------------------------
// TVirtualCoreConnectionConfigData

namespace {

// Writes only configured logics, each under its 1-based number, so "Logics/7" holds
// LogicConfig[6]. Unconfigured logics leave no record.
void WriteLogics(const TVirtualCoreConnectionConfigData& iData, IPersistentObject& ioConfig)
{
  const IPersistentObjectPtr logics = ioConfig.CreateObject("Logics");
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n) {
    const TLogicConfig& logic = iData.LogicConfig[n - 1];
    if (logic.IsConfigured()) logic.GetConfig(*logics->CreateObject(std::to_string(n)));
  }
}

void ReadLogics(TVirtualCoreConnectionConfigData& ioData, const IPersistentObjectPtr& iConfig)
{
  // Every logic is cleared first, so a logic with no stored record reads back unconfigured instead
  // of keeping an earlier value.
  ioData.LogicConfig.fill({});
  ReadNumberedRecords(*iConfig, "Logics", cVirtualCoreLogicCount,
                      [&](int n, const IPersistentObjectPtr& iLogic) { ioData.LogicConfig[n - 1].SetConfig(iLogic); });
}

}  // namespace

const TSettingsTable& TVirtualCoreConnectionConfigData::SettingsTable()
{
  using T = TVirtualCoreConnectionConfigData;
  // Built once, on the first call. It extends the base table, and the port limits 1..65535 match
  // the uint16_t that DoStart hands to the server.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      CustomSetting("Logics", &WriteLogics, &ReadLogics),
      Setting("ECPServerEnabled", &T::ECPServerEnabled, false)
          .OmitDefault()
          .Caption("Enable DHD ECP server")
          .Group("External Protocols"),
      Setting("ECPServerPort", &T::ECPServerPort, int32_t(DefaultECPServerPort))
          .OmitDefault()
          .Limits(1, 65535)
          .Caption("Port:")
          .Group("External Protocols"),
  });
  return cTable;
}

void TVirtualCoreConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n) {
    const TLogicConfig& logic = LogicConfig[n - 1];
    // A logic with sources is computed by the engine and is read-only; a logic without sources is
    // an input and may be written. Logic 1 is "logic/1" and sits at LogicConfig[0].
    iAdd(TParameterInfo::Create(fmt::sprintf("logic/%d", n), fmt::sprintf("Logic %d", n), logic.Name,
                                TParameterValueDefinition::NewBoolean(),
                                logic.Sources.empty() ? paReadWrite : paRead));
  }
}

// ---------------------------------------------------------------------------
// TVirtualCoreConnection

namespace {

TECPServerOptions ECPServerOptions(const std::string& iConnectionID, const TConnectionTimings& iTimings)
{
  TECPServerOptions options;
  // The thread name is "ECPServer " followed by the connection ID.
  options.ThreadName = "ECPServer " + iConnectionID;
  options.FrameTimeout = iTimings.ServerRequestTimeout;
  return options;
}

}  // namespace

// The base class, and with it fConnectionID and fContext, is built before the members. Of the
// members, fECPServer is declared first, so it already exists when the engine's first evaluation
// calls LogicChanged. Both sets of callbacks capture this.
TVirtualCoreConnection::TVirtualCoreConnection(const TConnectionContext& iContext,
                                               TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fECPServer(ECPServerOptions(fConnectionID, fContext.Timings),
                 [this](int iLogic, bool iValue) { SetLogic(iLogic, iValue); },
                 [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); }),
      fLogic(ConfigData().LogicConfig, [this](int iLogic, bool iValue) { LogicChanged(iLogic, iValue); })
{
}

TVirtualCoreConnection::~TVirtualCoreConnection()
{
  // Normally the stop has ended it: no client reaches the logic core afterwards.
  fECPServer.Stop();
}

void TVirtualCoreConnection::LogicChanged(int iLogic, bool iValue)
{
  // Publishes the new value first, then sends it to the ECP clients.
  UpdateParameter(fmt::sprintf("logic/%d", iLogic), TParameterValue::FromBoolean(iValue), false);
  fECPServer.Broadcast(iLogic, iValue);
}

void TVirtualCoreConnection::DoStart()
{
  TConnectionOf::DoStart();
  const TVirtualCoreConnectionConfigData& config = ConfigData();
  // A disabled server is neither configured nor started; the base start has already run either
  // way.
  if (!config.ECPServerEnabled) return;
  fECPServer.Configure(config.ECPServerBindIP, static_cast<uint16_t>(config.ECPServerPort));
  fECPServer.Start();
}

void TVirtualCoreConnection::DoStop()
{
  TConnectionOf::DoStop();
  fECPServer.Stop();
}

void TVirtualCoreConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  TConnectionOf::DoSetParameter(ioInfo);
  // A parameter the base class handled is left alone.
  if (ioInfo.Handled) return;
  static const TWritePattern cLogic("logic/(\\d+)");
  TRegexMatch match;
  int32_t n = 0;
  // Only "logic/N" reaches the engine, and only when N parses as int32 and fLogic reports it
  // settable. Otherwise Handled stays false.
  if (!ioInfo.Matches(cLogic, match) || !TryTextToInt32(match.Groups[1], n) || !fLogic.IsSettable(n)) return;
  fLogic.SetLogic(n, ioInfo.Value.ToBoolean());
  ioInfo.Handled = true;
}

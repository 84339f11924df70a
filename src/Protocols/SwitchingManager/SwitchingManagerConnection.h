#pragma once
// The "SwitchingManager" connection type: switches KVM extenders and applies
// switching scenarios through the REST API of a Switching Manager server.
//
//   extender/remote/<ID>/connect  (write, string)  "source[;channels]": joins
//                                 the local extender to this remote one
//   extender/local/<ID>/connect   (write, string)  "destinations[;channels]":
//                                 joins this local extender to the remote ones
//   scenario/<ID>/apply           (write, trigger) applies the scenario
//
// The extenders and scenarios are the configured ones (fetched by the
// dialog); a write to another scenario, or to an extender that is neither
// configured nor a plain number, fails with a warning and sends nothing.
// Writes run on the set-parameter queue, one at a time; a write's requests
// (and the log-in of the start) wait on the reactor, not on a thread. Nothing
// is read back.

#include "Classes/Connections/BaseRequestConnection.h"
#include "Protocols/SwitchingManager/SwitchingManagerClient.h"
#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include <memory>
#include <string>


class TSwitchingManagerConnectionConfigData final
    : public TConnectionConfigDataClass<TSwitchingManagerConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "SwitchingManager";
  static constexpr std::string_view ClassCategory = "kvm-tec";
  static constexpr std::string_view ClassDescription = "Switching Manager API";

  std::string URL{cSwitchingManagerDefaultURL};
  std::string User;
  std::string Password;  // stored as written; sent only as its MD5 digest
  std::string DefaultChannels{cSwitchingManagerDefaultChannels};
  TSwitchingManagerExtenderInfoArray Extenders;
  TSwitchingManagerScenarioInfoArray Scenarios;
  std::string CAFile;  // for an https URL; empty: the system's store alone

  // "URL", "User", "Password", "DefaultChannels", "Extenders" [{"ID", "Name",
  // "IsRemote"}], "Scenarios" [{"ID", "Name"}], then "CAFile" when set.
  static const TSettingsTable& SettingsTable();

  // The configured extender of that side with that ID; null when there is none.
  const TSwitchingManagerExtenderInfo* FindExtender(std::string_view iID, bool iIsRemote) const;
  bool HasScenario(std::string_view iID) const;

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TSwitchingManagerConnection final
    : public TConnectionOf<TSwitchingManagerConnectionConfigData, TBaseRequestConnection> {
public:
  TSwitchingManagerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TSwitchingManagerConnection() override;

protected:
  // Logs in: a server that cannot be reached or refuses the login fails the
  // start. The start goes on while the log-in waits (ContinueStartLater).
  void DoStart() override;
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // Runs each request of the client on the reactor, ended by the link's switch-off.
  TSwitchingManagerClient::TRequestRunner RequestRunner();
  // Inside DoSetParameter: defers the write until the call ends; then it is
  // handled and echoed, or fails with the call's error.
  TSwitchingManagerClient::TCallEnd EndOfWrite();

  std::unique_ptr<TSwitchingManagerClient> fClient;
};

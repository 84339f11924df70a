#pragma once
// The Ember+ provider connection: a TCP server that shows the parameters of
// the other connections as a Glow tree ("Connections" / connection /
// parameter path, or one connection's parameters from the root), sends their
// changes to the consumers that listed them and turns consumers' value writes
// into set-value requests on the bus. Writes to parameters that are read-only
// in the parameter cache are refused.

#include "Classes/Connections/BaseConnection.h"
#include "Classes/Net/TCPServer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class TEmberPlusProvider;
class TSimpleMQThreadReceiver;
struct TParameterStateChangeMessage;

class TEmberPlusProviderConnectionConfigData final
    : public TConnectionConfigDataClass<TEmberPlusProviderConnectionConfigData, TBaseConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "EmberPlusProvider";
  static constexpr std::string_view ClassCategory = "Ember+";
  static constexpr std::string_view ClassDescription = "Ember+ Provider";

  int32_t Port = 9000;
  std::string BindIP;  // empty: every local address
  int32_t KeepaliveInterval = 10;  // s
  int32_t ReadTimeout = 20;        // s
  std::string FilterConnection;    // empty: every connection
  std::vector<std::string> ParameterFilter;

  static const TSettingsTable& SettingsTable();
};

class TEmberPlusProviderConnection final
    : public TConnectionOf<TEmberPlusProviderConnectionConfigData, TBaseConnection>,
      private ITCPServerHandler {
public:
  TEmberPlusProviderConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TEmberPlusProviderConnection() override;

  // The port the server listens on (the chosen one for a configured port 0).
  uint16_t GetPort() const;
  size_t ClientCount() const;

protected:
  void DoStart() override;
  void DoStop() override;

private:
  void DeclareTree();
  void ParameterStateChanged(const TParameterStateChangeMessage& iMessage);
  bool PassesFilter(std::string_view iName) const;

  // ITCPServerHandler (on the worker pool, one call at a time per client)
  void ClientConnected(TTCPServerClient& iClient) override;
  void ClientDisconnected(TTCPServerClient& iClient) override;
  void ClientDataReceived(TTCPServerClient& iClient, std::span<const uint8_t> iData) override;
  void ClientNoDataReceived(TTCPServerClient& iClient) override;
  std::vector<uint8_t> TakeClientOutput(TTCPServerClient& iClient) override;
  void ClientFailed(TTCPServerClient& iClient, const std::string& iError, bool iWhileWriting) override;

  std::unique_ptr<TEmberPlusProvider> fProvider;
  std::unique_ptr<TTCPServer> fTCPServer;
  std::unique_ptr<TSimpleMQThreadReceiver> fParameterMessageReceiver;
  const std::string fFilterConnection;
  // Clients between connect and disconnect: the provider's output events may
  // come for a client that is just leaving.
  mutable std::mutex fClientsLock;
  std::set<TTCPServerClient*> fClients;
};

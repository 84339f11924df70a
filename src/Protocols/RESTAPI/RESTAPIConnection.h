#pragma once
// The REST API connection: serves parameter reads and writes over HTTP, a
// WebSocket channel pushing parameter changes, and optional static files.
// It declares no parameters of its own; reads go to the parameter cache and
// writes are published on the bus like a rule's write.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Classes/Connections/BaseConnection.h"
#include "Protocols/RESTAPI/RESTAPIServer.h"

class TSimpleMQThreadReceiver;

class TRESTAPIConnectionConfigData final
    : public TConnectionConfigDataClass<TRESTAPIConnectionConfigData, TBaseConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "RESTAPI";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "REST API";

  int32_t Port = 17011;
  std::string BindIP;
  std::string DocumentRoot;
  std::string AuthUser;
  std::string AuthPassword;
  std::string AuthToken;
  std::vector<std::string> WebSocketParameters;

  // Shown by the type's own dialog (a folder button, the anonymous-access warning).
  static const TSettingsTable& SettingsTable();
};

class TRESTAPIConnection final : public TConnectionOf<TRESTAPIConnectionConfigData, TBaseConnection>,
                                 private IRESTAPIBackend {
public:
  // The server's request and write timeouts are the context's; iHTTPOptions
  // and iWebSocketOptions give the other limits of the HTTP server and its
  // WebSockets (the defaults are the program's).
  TRESTAPIConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                     THTTPServerOptions iHTTPOptions = {}, TWebSocketConnectionOptions iWebSocketOptions = {});
  ~TRESTAPIConnection() override;

  // The port the server listens on (the chosen one for a configured port 0).
  uint16_t GetPort() const;
  TRESTAPIServer& Server() { return *fServer; }

protected:
  void DoStart() override;
  void DoStop() override;

private:
  bool TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                           TParameterInfo& oInfo) override;
  bool TryGetParameterState(const std::string& iConnectionID, const std::string& iParameter,
                            TParameterState& oState) override;
  void PublishSetParameterValue(TSetParameterValueMessage iMessage) override;

  // The HTTP server with its WebSocket server.
  std::unique_ptr<TRESTAPIServer> fServer;
  std::unique_ptr<TSimpleMQThreadReceiver> fParameterMessageReceiver;
};

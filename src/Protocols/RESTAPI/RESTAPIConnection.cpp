/*
 * Runs the REST API server as a connection. The constructor builds a TRESTAPIServer from the
 * configuration with this object as its backend, plus a message-bus receiver that forwards each
 * parameter state change to the server. DoStart checks the port and starts the server. DoStop and
 * the destructor drop the receiver before stopping the server, so no change reaches a stopped
 * server. The backend methods answer the server from the shared parameter cache and publish its
 * set-parameter requests on the bus.
 */
#include "Protocols/RESTAPI/RESTAPIConnection.h"

#include <algorithm>

#include <fmt/printf.h>

#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Bus/SimpleMQReceiver.h"

const TSettingsTable& TRESTAPIConnectionConfigData::SettingsTable()
{
  using T = TRESTAPIConnectionConfigData;
  // The settings are built once, on top of the base connection's table.
  static const TSettingsTable cTable = ExtendSettings(TBaseConnectionConfigData::SettingsTable(), {
      // A missing port or bind address keeps the current one (17011 and empty
      // for a new configuration).
      Setting("Port", &T::Port, 17011).MissingKeepsCurrent().Limits(1, 65535),
      Setting("BindIP", &T::BindIP).MissingKeepsCurrent(),
      Setting("DocumentRoot", &T::DocumentRoot),
      Setting("AuthUser", &T::AuthUser),
      Setting("AuthPassword", &T::AuthPassword),
      Setting("AuthToken", &T::AuthToken),
      Setting("WebSocketParameters", &T::WebSocketParameters).NotAListReadsDefault(),
  });
  return cTable;
}

namespace {

TRESTAPISettings SettingsOf(const TRESTAPIConnectionConfigData& iConfig)
{
  TRESTAPISettings settings;
  settings.BindIP = iConfig.BindIP;
  // Checked in DoStart; a port outside 0..65535 never reaches the socket.
  settings.Port = static_cast<uint16_t>(iConfig.Port);
  settings.DocumentRoot = iConfig.DocumentRoot;
  settings.AuthUser = iConfig.AuthUser;
  settings.AuthPassword = iConfig.AuthPassword;
  settings.AuthToken = iConfig.AuthToken;
  settings.WebSocketParameters = iConfig.WebSocketParameters;
  return settings;
}

} // namespace

TRESTAPIConnection::TRESTAPIConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData,
                                       THTTPServerOptions iHTTPOptions, TWebSocketConnectionOptions iWebSocketOptions)
    : TConnectionOf(iContext, iConfigData)
{
  // The request and write timeouts come from the context's timings, overriding whatever the caller
  // passed in.
  iHTTPOptions.RequestTimeout = fContext.Timings.ServerRequestTimeout;
  iHTTPOptions.WriteTimeout = fContext.Timings.ServerWriteTimeout;
  // The header cannot take longer than the whole request may.
  iHTTPOptions.HeaderTimeout = std::min(iHTTPOptions.HeaderTimeout, iHTTPOptions.RequestTimeout);
  iHTTPOptions.ThreadName = "RESTAPI " + fConnectionID;
  iHTTPOptions.Name = "REST API";
  // Server log lines go to this connection's log.
  iHTTPOptions.OnLog = [this](TLogLevel iLevel, const std::string& iText) { Log(iLevel, iText); };
  iWebSocketOptions.WriterThreadName = "WSWriter " + fConnectionID;
  // The server is given this object as its IRESTAPIBackend for parameter lookups and set requests.
  fServer = std::make_unique<TRESTAPIServer>(SettingsOf(ConfigData()), static_cast<IRESTAPIBackend&>(*this),
                                             std::move(iHTTPOptions), std::move(iWebSocketOptions));
  fParameterMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fContext.MessageBus);
  fParameterMessageReceiver->SetQueueName("RESTAPIPush " + fConnectionID);
  fParameterMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        // Runs on the receiver's thread; fServer was created above, before the subscription.
        fServer->ParameterChanged(iMessage.Connection, iMessage.Parameter, iMessage.State);
      });
}

TRESTAPIConnection::~TRESTAPIConnection()
{
  // Normally done by Stop already; a connection destroyed without it still
  // ends its receiver's lane and the server's work before its members go.
  fParameterMessageReceiver.reset();
  fServer->Stop();
}

uint16_t TRESTAPIConnection::GetPort() const
{
  return fServer->GetPort();
}

void TRESTAPIConnection::DoStart()
{
  TBaseConnection::DoStart();
  // SettingsOf has already cast the port to 16 bits, so 70000 would have become 4464; this check
  // stops Start before that happens.
  if (ConfigData().Port < 0 || ConfigData().Port > 65535)
    throw EMessage(fmt::sprintf("Invalid port: %d", ConfigData().Port));
  fServer->Start();
}

void TRESTAPIConnection::DoStop()
{
  TBaseConnection::DoStop();
  // No more pushes, then every request and WebSocket ends.
  fParameterMessageReceiver.reset();
  fServer->Stop();
}

bool TRESTAPIConnection::TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                                             TParameterInfo& oInfo)
{
  // Without a parameter cache, every lookup fails and returns false.
  return fContext.ParameterCache != nullptr &&
         fContext.ParameterCache->TryGetParameterInfo(iConnectionID, iParameter, oInfo);
}

bool TRESTAPIConnection::TryGetParameterState(const std::string& iConnectionID, const std::string& iParameter,
                                              TParameterState& oState)
{
  return fContext.ParameterCache != nullptr &&
         fContext.ParameterCache->TryGetParameterState(iConnectionID, iParameter, oState);
}

void TRESTAPIConnection::PublishSetParameterValue(TSetParameterValueMessage iMessage)
{
  // Set requests from clients are not applied here but published on the bus.
  PublishData(std::move(iMessage));
}

#include "Protocols/RESTAPI/RESTAPIConnection.h"

#include <fmt/printf.h>

#include "Classes/ParameterCache.h"
#include "Classes/SimpleMQReceiver.h"

IPersistentObjectPtr TRESTAPIConnectionConfigData::GetConfig() const
{
  IPersistentObjectPtr result = TBaseConnectionConfigData::GetConfig();
  result->SetNumber("Port", Port);
  result->SetString("BindIP", BindIP);
  result->SetString("DocumentRoot", DocumentRoot);
  result->SetString("AuthUser", AuthUser);
  result->SetString("AuthPassword", AuthPassword);
  result->SetString("AuthToken", AuthToken);
  IPersistentArrayPtr parameters = result->CreateArray("WebSocketParameters");
  for (const std::string& expression : WebSocketParameters) parameters->AddString(expression);
  return result;
}

void TRESTAPIConnectionConfigData::SetConfig(const IPersistentObjectPtr& iConfig)
{
  TBaseConnectionConfigData::SetConfig(iConfig);
  const int64_t port = iConfig->FindInteger("Port", Port);
  Port = port < INT32_MIN || port > INT32_MAX ? Port : static_cast<int32_t>(port);
  BindIP = iConfig->FindString("BindIP", BindIP);
  DocumentRoot = iConfig->FindString("DocumentRoot", "");
  AuthUser = iConfig->FindString("AuthUser", "");
  AuthPassword = iConfig->FindString("AuthPassword", "");
  AuthToken = iConfig->FindString("AuthToken", "");
  WebSocketParameters.clear();
  IPersistentArrayPtr parameters;
  if (iConfig->FindArray("WebSocketParameters", parameters)) {
    for (int i = 0; i < parameters->GetCount(); ++i) {
      const IPersistentStoragePtr item = parameters->GetItem(i);
      if (item->GetType() == ptString) WebSocketParameters.push_back(item->AsString()->GetValue());
    }
  }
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
    : TBaseConnection(iContext, iConfigData),
      fRESTAPIConfigData(dynamic_cast<const TRESTAPIConnectionConfigData&>(iConfigData))
{
  iHTTPOptions.ThreadName = "RESTAPI " + fConnectionID;
  iWebSocketOptions.WriterThreadName = "WSWriter " + fConnectionID;
  fServer = std::make_unique<TRESTAPIServer>(SettingsOf(fRESTAPIConfigData), static_cast<IRESTAPIBackend&>(*this),
                                             std::move(iHTTPOptions), std::move(iWebSocketOptions));
  fParameterMessageReceiver = std::make_unique<TSimpleMQThreadReceiver>(*fContext.MessageBus);
  fParameterMessageReceiver->Thread().SetThreadName("RESTAPIPush " + fConnectionID);
  fParameterMessageReceiver->SubscribeData<TParameterStateChangeMessage>(
      [this](TSimpleMQReceiver&, const TParameterStateChangeMessage& iMessage) {
        fServer->ParameterChanged(iMessage.Connection, iMessage.Parameter, iMessage.State);
      });
}

TRESTAPIConnection::~TRESTAPIConnection()
{
  // Normally done by Stop already; a connection destroyed without it still
  // ends its threads before its members go.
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
  if (fRESTAPIConfigData.Port < 0 || fRESTAPIConfigData.Port > 65535)
    throw EMessage(fmt::sprintf("Invalid port: %d", fRESTAPIConfigData.Port));
  fServer->Start();
}

void TRESTAPIConnection::DoStop()
{
  TBaseConnection::DoStop();
  // No more pushes, then every request thread and WebSocket ends.
  fParameterMessageReceiver.reset();
  fServer->Stop();
}

bool TRESTAPIConnection::TryGetParameterInfo(const std::string& iConnectionID, const std::string& iParameter,
                                             TParameterInfo& oInfo)
{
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
  PublishData(std::move(iMessage));
}

void RegisterRESTAPIConnectionType(TConnectionTypeRegistry& ioRegistry)
{
  ioRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TRESTAPIConnection, TRESTAPIConnectionConfigData>());
}

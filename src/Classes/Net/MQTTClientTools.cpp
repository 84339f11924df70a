/*
 * Helpers shared by the MQTT users: formatting the broker URI, picking a bridge client ID,
 * building a TMQTTClient from a setup record, and checking topics before they are published or
 * subscribed. NewMQTTClient only copies settings and handlers onto the new client; connecting is
 * left to the caller.
 */
#include "Classes/Net/MQTTClientTools.h"

#include "Classes/Net/MQTTClient.h"
#include "Classes/Text/Utf8.h"

#include <fmt/printf.h>

namespace {

constexpr size_t cMaxTopicLength = 65535;  // an MQTT string's length field

}  // namespace

std::string MQTTServerURI(bool iUseTLS, const std::string& iHost, int32_t iPort)
{
  return fmt::sprintf(iUseTLS ? "ssl://%s:%d" : "tcp://%s:%d", iHost, iPort);
}

std::string MQTTBridgeServerURI(const TMQTTSettings& iSettings)
{
  return MQTTServerURI(iSettings.UseTLS, iSettings.Host, iSettings.Port);
}

std::string MQTTBridgeClientID(const TMQTTSettings& iSettings, const std::string& iConnectionClientID,
                               const std::string& iConnectionID)
{
  // The connection's own client ID wins when set, otherwise the connection ID is used: prefix "p-"
  // with an empty client ID and connection ID "c7" gives "p-c7".
  return iSettings.ClientPrefix + (iConnectionClientID.empty() ? iConnectionID : iConnectionClientID);
}

std::unique_ptr<TMQTTClient> NewMQTTClient(const TMQTTClientSetup& iSetup)
{
  auto client = std::make_unique<TMQTTClient>(iSetup.URI, iSetup.ClientID);
  client->Username = iSetup.User;
  client->Password = iSetup.Password;
  client->TrustStore = iSetup.TrustStore;
  client->TlsLog = iSetup.TlsLog;
  client->ConnectTimeout = iSetup.ConnectTimeout;
  client->MaxQueuedBytes = iSetup.MaxQueuedBytes;
  client->MaxPayload = iSetup.MaxPayload;
  client->OnMessageArrived = iSetup.OnMessage;
  client->OnMessageTooLarge = iSetup.OnTooLarge;
  client->OnConnectionLost = iSetup.OnLost;
  return client;
}

namespace {

bool IsMQTTString(std::string_view iText)
{
  // Fails a string a broker would reject: longer than the two-byte length field allows, holding
  // any NUL, or malformed UTF-8.
  return iText.size() <= cMaxTopicLength && iText.find('\0') == std::string_view::npos && IsValidUtf8(iText);
}

}  // namespace

bool IsPublishableTopic(std::string_view iTopic)
{
  // Both the client's own topic rule and the string rule must pass.
  return TMQTTClient::IsValidTopic(std::string(iTopic)) && IsMQTTString(iTopic);
}

bool IsSubscribableFilter(std::string_view iFilter)
{
  return TMQTTClient::IsValidTopicFilter(std::string(iFilter)) && IsMQTTString(iFilter);
}


/*
 * Builds broker URIs and configured clients, and tells whether a topic or filter is one a broker
 * takes. The binding's own syntax check runs first, then the MQTT string limits of length, NUL
 * bytes and UTF-8.
 */
#include "Classes/MQTTClientTools.h"

#include "Classes/Text/Utf8.h"
#include "lib/paho-mqtt/PahoMQTTClient.h"

#include <fmt/printf.h>

namespace {

constexpr size_t cMaxTopicLength = 65535;  // an MQTT string's length field

}  // namespace

std::string MQTTServerURI(bool iUseTLS, const std::string& iHost, int32_t iPort)
{
  return fmt::sprintf(iUseTLS ? "ssl://%s:%d" : "tcp://%s:%d", iHost, iPort);
}

std::unique_ptr<TPahoMQTTClient> NewMQTTClient(const TMQTTClientSetup& iSetup)
{
  auto client = std::make_unique<TPahoMQTTClient>(iSetup.URI, 0, iSetup.ClientID);
  client->Username = iSetup.User;
  client->Password = iSetup.Password;
  client->TrustStore = iSetup.TrustStore;
  client->TlsLog = iSetup.TlsLog;
  client->ConnectTimeout = iSetup.ConnectTimeout;
  // The handler is copied into the lambda, so the client keeps it after iSetup is gone; OnMessage
  // and OnLost must both be set, since each is called without a check.
  client->OnMessageArrived = [onMessage = iSetup.OnMessage](TPahoMQTTClient&, const std::string& iTopic,
                                                            const std::string& iPayload, bool& ioHandled) {
    onMessage(iTopic, iPayload);
    ioHandled = true;  // never delivered again, whatever the handler did
  };
  client->OnConnectionLost = [onLost = iSetup.OnLost](TPahoMQTTClient&, const std::string& iReason) {
    onLost(iReason);
  };
  return client;
}

namespace {

bool IsMQTTString(std::string_view iText)
{
  return iText.size() <= cMaxTopicLength && iText.find('\0') == std::string_view::npos && IsValidUtf8(iText);
}

}  // namespace

bool IsPublishableTopic(std::string_view iTopic)
{
  // Both tests must pass; the copy to std::string is the form the binding's check takes.
  return TPahoMQTTClient::IsValidTopic(std::string(iTopic)) && IsMQTTString(iTopic);
}

bool IsSubscribableFilter(std::string_view iFilter)
{
  return TPahoMQTTClient::IsValidTopicFilter(std::string(iFilter)) && IsMQTTString(iFilter);
}


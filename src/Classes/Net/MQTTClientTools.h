#pragma once
// What the two users of the MQTT client share (the MQTT connection
// type and the MQTT bridge of every parameter connection): topic checks, the
// server URI, building a client with its events wired, and the timings of the
// reconnect policy.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/TlsTrust.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

class TMQTTClient;

// What a broker takes without dropping the client: a topic to publish to
// (not empty, no wildcard) or a subscription filter, in both cases without
// NUL, in well-formed UTF-8 and short enough for an MQTT string.
bool IsPublishableTopic(std::string_view iTopic);
bool IsSubscribableFilter(std::string_view iFilter);

// "ssl://host:port" or "tcp://host:port".
std::string MQTTServerURI(bool iUseTLS, const std::string& iHost, int32_t iPort);
// The broker and the client ID of a connection's MQTT bridge.
std::string MQTTBridgeServerURI(const TMQTTSettings& iSettings);
std::string MQTTBridgeClientID(const TMQTTSettings& iSettings, const std::string& iConnectionClientID,
                               const std::string& iConnectionID);

// A client for both users of the binding: login, CA file (empty: the system's
// trust store) and connect timeout set, message and loss events wired to the
// handlers.
struct TMQTTClientSetup {
  std::string URI;
  std::string ClientID;  // empty: a random one
  std::string User;
  std::string Password;
  std::string TrustStore;
  TTlsLogProc TlsLog;       // the trust rule's verdict on each TLS link
  int ConnectTimeout = 10;  // seconds
  size_t MaxQueuedBytes = size_t(64) * 1024 * 1024;  // publishes waiting for the broker
  size_t MaxPayload = size_t(1) << 20;               // larger incoming payloads are skipped
  // On the client's strand (see MQTTClient.h): hand on, never block.
  std::function<void(std::string_view iTopic, std::string_view iPayload)> OnMessage;
  std::function<void(std::string_view iTopic, size_t iPayloadSize)> OnTooLarge;
  std::function<void(const std::string& iReason)> OnLost;
};
std::unique_ptr<TMQTTClient> NewMQTTClient(const TMQTTClientSetup& iSetup);

struct TMQTTTimings {
  // The reconnect policy of both users: retries every RetryInterval; after a
  // connection that died young the next attempt waits MinLostDelay, doubled
  // while connections keep dying young, up to MaxLostDelay.
  TReconnectPolicy Reconnect;
  int ConnectTimeout = 10;  // seconds
};

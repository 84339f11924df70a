#pragma once
// Connection type "MQTT": the topics of a broker as parameters. Every message
// on a subscribed topic (filters with wildcards too) becomes the string value
// of the parameter named by its topic; a write to a published topic is
// published on it (QoS 0, not retained).
//
// Threads: the supervised link "ConnectThread <ID>" (steps on the connect pool)
// starts attempts, takes their outcome, notices a lost connection and
// reconnects; the client waits on the I/O reactor and reports messages from
// its strand; writes are published by the write queue's lane.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Net/MQTTClientTools.h"
#include "Classes/Net/ReconnectSupervisor.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

class TMQTTClient;
class TSupervisedLink;

class TMQTTConnectionConfigData final
    : public TConnectionConfigDataClass<TMQTTConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "MQTT";
  static constexpr std::string_view ClassCategory = "Generic";
  static constexpr std::string_view ClassDescription = "MQTT Client";

  std::string Host;
  int32_t Port = 1883;
  bool UseSSL = false;
  std::string ClientID;  // empty: the client picks a random one
  std::string User;
  std::string Password;  // stored as it is, like every setting of the file
  std::vector<std::string> SubscribedTopics;  // filters, wildcards allowed
  std::vector<std::string> PublishedTopics;
  bool AllowAnyPublish = false;  // also publish to valid topics not listed
  // CA file trusted for a TLS broker besides the system's store; empty: the
  // system's store alone.
  std::string CAFile;

  // The broker on the general page, the topic lists on pages of their own.
  static const TSettingsTable& SettingsTable();

  // The valid topics of a list, ordered without regard to ASCII case (ties by
  // their bytes) and without repeats. Topics are case-sensitive, so "A" and
  // "a" stay two topics.
  static std::vector<std::string> TopicList(const std::vector<std::string>& iEntries);

  // The bridge's client, and this connection's own when its ID is fixed.
  std::vector<TMQTTClientUse> MQTTClientUses(const TMQTTSettings* iBridge) const override;

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// What the connection takes from its context (TConnectionContext::Timings,
// Limits and TrustStore).
struct TMQTTConnectionOptions {
  TMQTTTimings Timings;
  // CA file for "ssl://" brokers when the configuration names none; empty:
  // the system's trust store alone.
  std::string TrustStore;
};

class TMQTTConnection final : public TConnectionOf<TMQTTConnectionConfigData, TBaseParameterConnection> {
public:
  TMQTTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TMQTTConnection() override;

  const std::string& ClientID() const;

  // Why a connection with iConfig cannot run beside its own MQTT bridge
  // (bridge settings iBridge): a broker keeps one session per client ID, so
  // two clients with the same ID on one broker take the session from each
  // other for ever. Empty when they can.
  static std::string BridgeClientIDClash(const TMQTTConnectionConfigData& iConfig, const TMQTTSettings& iBridge);

protected:
  void DoStart() override;
  void DoStop() override;
  void DoSwitchLinkOff() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // The supervised link's hooks and its asynchronous attempt.
  TReconnectHooks Hooks();
  void StartAttempt(bool iQuiet);
  std::optional<bool> AttemptOutcome();
  void OnMessageArrived(std::string_view iTopic, std::string_view iPayload);
  void OnConnectionLost(const std::string& iReason);
  // No attempt starts from now on, and none is waited for.
  void EndAttempts() noexcept;
  void Shutdown() noexcept;

  const TMQTTConnectionOptions fOptions;
  std::unique_ptr<TMQTTClient> fClient;
  std::unique_ptr<TSupervisedLink> fLink;  // "ConnectThread <ID>"
  std::unordered_set<std::string> fPublishedTopics;
  std::vector<std::string> fFilters;  // the valid subscribed filters, as configured
  std::unordered_set<std::string> fStaticTopics;
};

#pragma once
// The MQTT bridge of a parameter connection: every reported value goes to
// "<prefix>/status/<name>" on the broker of the global MQTT settings, and
// every message on "<prefix>/set/<name>" becomes a write to the parameter.
//
// Only the bridge's supervised link ("MQTTConnectThread <ID>", steps on the
// connect pool, no thread of its own) talks to the broker; its attempts wait
// on the I/O reactor (Net/MQTTClient.h), not on a thread. Reported values are
// put into a bounded queue that the link drains, so a slow or absent broker
// never blocks the thread that reports a value (often a device's read path).
//
// The engine puts MakeMQTTBridgeFactory() into TConnectionContext, and every
// parameter connection whose configuration has the bridge on gets one.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Net/MQTTClientTools.h"
#include "Classes/Net/ReconnectSupervisor.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

class TSupervisedLink;

struct TMQTTBridgeOptions {
  TMQTTTimings Timings;
  // Reported values waiting for the broker; beyond this the newest value of
  // each topic replaces its queued one, and new topics push out the oldest.
  size_t MaxQueuedMessages = 100000;
  // ... and the same beyond this many bytes (topics and payloads) together.
  size_t MaxQueuedBytes = cMaxQueuedBytes;
  // CA file for "ssl://" brokers when the settings name none; empty: the
  // system's trust store alone.
  std::string TrustStore;
  // Sends one queued message (full topic) on the bridge's client; empty: the
  // client's Publish. A seam for tests that need a broker refusing a message.
  std::function<void(TMQTTClient& iClient, const TMQTTMessage& iMessage)> Publisher;
};

class TMQTTBridge final : public IMQTTBridge {
public:
  // Client, prefix and URI from iSettings and the connection's configuration.
  // Nothing connects before Start. Without a broker host the bridge says so
  // once at Start, takes no values and waits for SettingsChanged to name one.
  TMQTTBridge(TBaseParameterConnection& iConnection, const TMQTTSettings& iSettings,
              TMQTTBridgeOptions iOptions = {});
  ~TMQTTBridge() override;

  void Start() override;
  void Stop() noexcept override;
  void EndAttempts() noexcept override;
  void Publish(const TMQTTMessage& iMessage) override;
  void SettingsChanged(const TMQTTSettings& iSettings) override;

  const std::string& Prefix() const { return fPrefix; }
  const std::string& ClientID() const;
  const std::string& ServerURI() const;
  bool IsConnected() const { return fConnected.load(std::memory_order_acquire); }
  size_t QueuedCount() const;

  static std::string MakeTopicPrefix(const TMQTTSettings& iSettings, const std::string& iTopicPrefix,
                                     const std::string& iConnectionClientID, const std::string& iConnectionID);

private:
  struct TQueued {
    TMQTTMessage Message;  // Topic holds the full topic
    uint64_t Seq = 0;
    uint32_t Revision = 0;
  };

  // Prefix and client from iSettings (no client without a broker host).
  void TakeSettings(const TMQTTSettings& iSettings);
  // Under fStopLock: the supervised link starts connecting.
  void StartLink();
  // The supervised link's hooks.
  TReconnectHooks Hooks();
  // The link's asynchronous attempt; iQuiet leaves out the "connecting" line
  // (the link is flapping; a link that comes up is always told).
  void StartAttempt(bool iQuiet);
  std::optional<bool> AttemptOutcome();
  // On the link's step after a connect: false once the subscription failed
  // (reported; the link starts over).
  bool Subscribed();
  void Flush();
  void PopFront();
  // Under fQueueLock: the queue cannot take iBytes more.
  bool Full(size_t iBytes) const;
  void OnMessageArrived(std::string_view iTopic, std::string_view iPayload);
  void OnMessageTooLarge(std::string_view iTopic, size_t iPayloadSize);
  void OnConnectionLost(const std::string& iReason);

  TBaseParameterConnection& fConnection;
  const TMQTTBridgeOptions fOptions;
  std::string fPrefix;
  std::string fSetPrefix;  // prefix + "/set/"
  // What the client's own queue holds: beyond it values wait in the bridge's
  // queue, where the newest value of a topic replaces an older one.
  static constexpr size_t cMaxClientQueuedBytes = 4 * 1024 * 1024;
  std::unique_ptr<TMQTTClient> fClient;
  std::unique_ptr<TSupervisedLink> fLink;
  std::atomic<bool> fConnected{false};
  std::atomic<bool> fStopped{false};
  // No broker host: no client, nothing queued. Set before the prefix changes
  // only while it is set, so Publish reads the prefix once it is clear.
  std::atomic<bool> fNoBroker{false};
  std::mutex fStopLock;
  bool fStartWanted = false;  // under fStopLock: Start came while there was no broker
  // The link's steps only: a message was refused while the link stood; it and
  // everything behind it wait for the next successful connect.
  bool fFlushHeld = false;

  mutable std::mutex fQueueLock;  // everything below
  std::deque<TQueued> fQueue;
  size_t fQueueBytes = 0;  // of fQueue: topics, payloads and entries
  uint64_t fFrontSeq = 0;  // Seq of fQueue.front()
  uint64_t fNextSeq = 0;
  // Only while the queue has overflowed: topic -> Seq of its entry.
  bool fOverflow = false;
  std::unordered_map<std::string, uint64_t> fOverflowIndex;
  std::unordered_set<std::string> fWarnedTopics;
};

// The factory for TConnectionContext::MQTTBridgeFactory: each bridge takes the
// global MQTT settings the connection was created with.
TMQTTBridgeFactory MakeMQTTBridgeFactory(TMQTTBridgeOptions iOptions = {});

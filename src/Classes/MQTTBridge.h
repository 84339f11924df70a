#pragma once
// The MQTT bridge of a parameter connection: every reported value goes to
// "<prefix>/status/<name>" on the broker of the global MQTT settings, and
// every message on "<prefix>/set/<name>" becomes a write to the parameter.
//
// Only the bridge's own thread ("MQTTConnectThread <ID>") talks to the
// broker. Reported values are put into a bounded queue that the thread
// drains, so a slow or absent broker never blocks the thread that reports
// a value (often a device's read thread).
//
// The engine puts MakeMQTTBridgeFactory() into TConnectionContext, and every
// parameter connection whose configuration has the bridge on gets one.

#include "Classes/BaseParameterConnection.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

class TPahoMQTTClient;
class TSimpleThread;

// When the next connect attempt of a self-reconnecting MQTT client may start.
// After a failed attempt: the retry interval. After a lost connection: at once
// would let two clients with one client ID knock each other off in a tight
// loop (the broker drops the older one on every connect), so the first
// attempt waits the minimum delay, doubled for every connection that did not
// last a retry interval, up to the retry interval.
// Used on one thread only.
class TMQTTReconnectSchedule {
public:
  using TClock = std::chrono::steady_clock;

  TMQTTReconnectSchedule(std::chrono::milliseconds iRetryInterval, std::chrono::milliseconds iMinLostDelay);

  void Failed(TClock::time_point iNow);
  void Connected(TClock::time_point iNow);
  void Lost(TClock::time_point iNow);
  // Zero when an attempt may start now.
  std::chrono::milliseconds WaitTime(TClock::time_point iNow) const;
  std::chrono::milliseconds RetryInterval() const { return fRetryInterval; }
  // The same in the form TSimpleThread::WaitForEvent takes.
  uint32_t WaitTimeMs(TClock::time_point iNow) const { return ToWaitMs(WaitTime(iNow)); }

  static uint32_t ToWaitMs(std::chrono::milliseconds iDuration);

private:
  std::chrono::milliseconds fRetryInterval;
  std::chrono::milliseconds fMinLostDelay;
  std::chrono::milliseconds fLostDelay;
  TClock::time_point fNextAttempt{};
  TClock::time_point fConnectedAt{};
};

// What a broker takes without dropping the client: a topic to publish to
// (not empty, no wildcard) or a subscription filter, in both cases without
// NUL, in well-formed UTF-8 and short enough for an MQTT string.
bool IsPublishableTopic(std::string_view iTopic);
bool IsSubscribableFilter(std::string_view iFilter);

// "ssl://host:port" or "tcp://host:port".
std::string MQTTServerURI(bool iUseTLS, const std::string& iHost, int32_t iPort);

struct TMQTTTimings;

// A client for both users of the binding: login, CA file (empty: the system's
// trust store) and connect timeout set, message and loss events wired to the
// handlers.
struct TMQTTClientSetup {
  std::string URI;
  std::string ClientID;  // empty: a random one
  std::string User;
  std::string Password;
  std::string TrustStore;
  int ConnectTimeout = 10;  // seconds
  std::function<void(const std::string& iTopic, const std::string& iPayload)> OnMessage;
  std::function<void(const std::string& iReason)> OnLost;
};
std::unique_ptr<TPahoMQTTClient> NewMQTTClient(const TMQTTClientSetup& iSetup);

struct TMQTTTimings {
  std::chrono::milliseconds RetryInterval{5000};
  std::chrono::milliseconds MinReconnectDelay{1000};
  // How often a standing connection is checked for a loss.
  std::chrono::milliseconds LinkCheckInterval{1000};
  int ConnectTimeout = 10;  // seconds
};

struct TMQTTBridgeOptions {
  TMQTTTimings Timings;
  // Reported values waiting for the broker; beyond this the newest value of
  // each topic replaces its queued one, and new topics push out the oldest.
  size_t MaxQueuedMessages = 100000;
  // CA file for "ssl://" brokers when the settings name none; empty: the
  // system's trust store alone.
  std::string TrustStore;
  // Sends one queued message (full topic) on the bridge's client; empty: the
  // client's Publish. A seam for tests that need a broker refusing a message.
  std::function<void(TPahoMQTTClient& iClient, const TMQTTMessage& iMessage)> Publisher;
};

class TMQTTBridge final : public IMQTTBridge {
public:
  // Client, prefix and URI from iSettings and the connection's configuration.
  // Nothing connects before Start.
  TMQTTBridge(TBaseParameterConnection& iConnection, const TMQTTSettings& iSettings,
              TMQTTBridgeOptions iOptions = {});
  ~TMQTTBridge() override;

  void Start() override;
  void Stop() noexcept override;
  void Publish(const TMQTTMessage& iMessage) override;

  const std::string& Prefix() const { return fPrefix; }
  const std::string& ClientID() const;
  const std::string& ServerURI() const;
  bool IsConnected() const { return fConnected.load(std::memory_order_acquire); }
  size_t QueuedCount() const;

  static std::string MakeServerURI(const TMQTTSettings& iSettings);
  static std::string MakeClientID(const TMQTTSettings& iSettings, const std::string& iConnectionClientID,
                                  const std::string& iConnectionID);
  static std::string MakeTopicPrefix(const TMQTTSettings& iSettings, const std::string& iTopicPrefix,
                                     const std::string& iConnectionClientID, const std::string& iConnectionID);

private:
  struct TQueued {
    TMQTTMessage Message;  // Topic holds the full topic
    uint64_t Seq = 0;
    uint32_t Revision = 0;
  };

  void Run(TSimpleThread& iThread);
  bool TryConnect();
  void Flush(TSimpleThread& iThread);
  void PopFront();
  void OnMessageArrived(const std::string& iTopic, const std::string& iPayload);
  void OnConnectionLost(const std::string& iReason);

  TBaseParameterConnection& fConnection;
  const TMQTTBridgeOptions fOptions;
  std::string fPrefix;
  std::string fSetPrefix;  // prefix + "/set/"
  std::unique_ptr<TPahoMQTTClient> fClient;
  std::unique_ptr<TSimpleThread> fThread;
  std::atomic<bool> fConnected{false};
  std::atomic<bool> fLost{false};
  std::atomic<bool> fStopped{false};
  std::mutex fStopLock;
  // Bridge thread only: a message was refused while the link stood; it and
  // everything behind it wait for the next successful connect.
  bool fFlushHeld = false;

  mutable std::mutex fQueueLock;  // everything below
  std::deque<TQueued> fQueue;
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

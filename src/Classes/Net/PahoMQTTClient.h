#pragma once
// A small synchronous MQTT client over the Eclipse Paho C library, used by the
// MQTT connection type and the MQTT bridge of every parameter connection.

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <MQTTClient.h>

class EMQTTException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TPahoMQTTClient {
public:
  using TMessageArrivedEvent =
    std::function<void(TPahoMQTTClient& iSender, std::string_view iTopic, std::string_view iPayload,
                       bool& ioHandled)>;
  using TDeliveryCompleteEvent = std::function<void(TPahoMQTTClient& iSender, int iToken)>;
  using TConnectionLostEvent = std::function<void(TPahoMQTTClient& iSender, const std::string& iReason)>;
  using TDisconnectedEvent = std::function<void(TPahoMQTTClient& iSender, int iReasonCode)>;
  using TPublishedEvent = std::function<void(TPahoMQTTClient& iSender, int iToken, int iPacketType)>;

  // iVersion 0 leaves the protocol version at the library's default. An empty
  // client ID is replaced by 23 random alphanumeric characters.
  TPahoMQTTClient(const std::string& iURI, int iVersion, const std::string& iClientID);
  ~TPahoMQTTClient();
  TPahoMQTTClient(const TPahoMQTTClient&) = delete;
  TPahoMQTTClient& operator=(const TPahoMQTTClient&) = delete;

  // Events: set them before Connect; they run on the library's thread, except
  // OnConnectionLost, which CheckConnection raises on its caller's thread.
  TMessageArrivedEvent OnMessageArrived;
  TDeliveryCompleteEvent OnDeliveryComplete;
  TConnectionLostEvent OnConnectionLost;
  TDisconnectedEvent OnDisconnected;
  TPublishedEvent OnPublished;

  std::string Username;
  std::string Password;
  int ConnectTimeout = 10;    // seconds
  int KeepaliveInterval = 20; // seconds
  bool CleanSession = true;
  // For "ssl://" servers: the one trust rule of TlsTrust.h with this CA file
  // (empty: the system's store alone). A CA file that cannot be used, or a
  // certificate the rule refuses, fails Connect with the reason.
  std::string TrustStore;
  // Receives one debug line per accepted TLS link: which trust rule accepted it.
  std::function<void(const std::string& iLine)> TlsLog;

  const std::string& ClientID() const { return fClientID; }
  const std::string& URI() const { return fURI; }

  void Connect();
  void Disconnect(int iTimeoutMs);
  bool IsConnected();
  // Whether the connection made by Connect still stands; when it has ended
  // without Disconnect, raises OnConnectionLost once (here, on this thread).
  // The library would report the loss on a thread it starts and never joins,
  // which can outlive the client; so it is asked instead.
  bool CheckConnection();
  void Subscribe(const std::string& iTopic, int iQoS);
  // An empty QoS list subscribes every topic with QoS 0; otherwise it needs one entry per topic.
  void SubscribeMany(const std::vector<std::string>& iTopics, const std::vector<int>& iQoS = {});
  void Unsubscribe(const std::string& iTopic);
  void UnubscribeMany(const std::vector<std::string>& iTopics);
  // Returns the library's delivery token.
  int Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain);

  // A topic to publish to: not empty, neither "#" nor "+".
  static bool IsValidTopic(const std::string& iTopic);
  // A subscription filter: "#" only as the whole filter or the last level,
  // "+" only as a whole level.
  static bool IsValidTopicFilter(const std::string& iTopic);
  // "Connection refused: ..." for 1..5, else the library error text.
  static std::string ErrorText(int iCode);
  static std::string RandomClientID();

private:
  // What the library's callbacks are given instead of the client: it outlives
  // the client (the library may be about to call back while the client goes),
  // and the client waits on its lock for a callback under way before it
  // disconnects, so a callback never works on a message the disconnect frees.
  struct TGate;

  static int MessageArrivedCallback(void* iContext, char* iTopic, int iTopicLength, void* iMessage);
  static void DeliveryCompleteCallback(void* iContext, int iToken);
  static void DisconnectedCallback(void* iContext, MQTTProperties* iProperties, MQTTReasonCodes iReasonCode);
  static void PublishedCallback(void* iContext, int iToken, int iPacketType, struct MQTTProperties* iProperties,
                                enum MQTTReasonCodes iReasonCode);
  void Check(int iResult, const char* iFunction);

  TGate* fGate;  // kept with the retired handle
  std::mutex fLock;
  void* fClient = nullptr;
  bool fSessionOpen = false;  // under fLock: connected by Connect, not ended by Disconnect or a reported loss
  std::string fURI;
  std::string fClientID;
  int fVersion = 0;  // 0: 3.1.1, or 3.1 where the broker refuses 3.1.1
};

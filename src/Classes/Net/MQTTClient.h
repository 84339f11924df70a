#pragma once
// Our MQTT 3.1.1 client (3.1 where a broker refuses 3.1.1), used by the MQTT
// connection type and the MQTT bridge of every parameter connection. It
// speaks the QoS 0 subset they need: CONNECT, SUBSCRIBE, PUBLISH both ways,
// keep-alive pings, DISCONNECT (packets in Net/MQTTPackets.h).
//
// Each client is a state machine of its own on a strand of the I/O reactor:
// no thread and no lock is shared with another client, and nothing waits on
// a thread for the broker. The connect is the one connect attempt of every
// TCP client (Net/TCPConnectAttempt.h), TLS follows the one trust rule
// (Net/TlsTrust.h), and the link is the reactor's stream connection
// (Net/StreamConnection.h): publishes wait in its byte-bounded queue, a
// broker that takes no byte for the write time-out loses its link, and a
// PUBLISH whose payload passes MaxPayload is skipped as its bytes arrive.
//
// The owner starts an attempt (StartConnect), is woken through OnProgress
// and collects the outcome on its own thread (TakeConnectOutcome); the
// waiting forms (Connect) are for tools and tests.

#include "Classes/Net/TlsTrust.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EMQTTException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TMQTTClient {
public:
  // iURI: "tcp://host:port" or "ssl://host:port" (EMQTTException otherwise).
  // An empty client ID is replaced by 23 random alphanumeric characters.
  TMQTTClient(const std::string& iURI, const std::string& iClientID);
  // Closes the link at once; no event runs after it returned.
  ~TMQTTClient();
  TMQTTClient(const TMQTTClient&) = delete;
  TMQTTClient& operator=(const TMQTTClient&) = delete;

  // Events: set them before connecting. All but OnConnectionLost run on the
  // client's strand (an I/O thread), one at a time: they hand their work on
  // and never block.
  std::function<void(std::string_view iTopic, std::string_view iPayload)> OnMessageArrived;
  // A message whose payload passed MaxPayload was skipped.
  std::function<void(std::string_view iTopic, size_t iPayloadSize)> OnMessageTooLarge;
  // Raised by CheckConnection, on its caller's thread.
  std::function<void(const std::string& iReason)> OnConnectionLost;
  // Something the owner looks at on its own thread has changed: an attempt
  // or a subscription ended, the link was lost, or the queue has room again.
  std::function<void()> OnProgress;

  std::string Username;
  std::string Password;  // sent only with a user name
  int ConnectTimeout = 10;      // seconds, for the connect, the TLS handshake and the CONNACK together
  int KeepaliveInterval = 20;   // seconds between PINGREQs; a PINGREQ without any answer ends the link
  int WriteTimeout = 10;        // seconds the broker may take no byte of what waits
  size_t MaxQueuedBytes = size_t(64) * 1024 * 1024;  // publishes waiting to be written
  size_t MaxPayload = size_t(1) << 20;               // larger incoming payloads are skipped
  // For "ssl://" brokers: the CA file of the trust rule (empty: the system's store alone).
  std::string TrustStore;
  // One debug line per accepted TLS link: which trust rule accepted it.
  TTlsLogProc TlsLog;

  const std::string& ClientID() const { return fClientID; }
  const std::string& URI() const { return fURI; }

  struct TConnectOutcome {
    std::string Error;  // empty: connected
  };
  // Starts an attempt (ending a link there was) whose subscriptions (QoS 0,
  // one request) are iSubscriptions, and returns.
  void StartConnect(std::vector<std::string> iSubscriptions = {});
  // After the owner took a connected outcome (and said so): sends the
  // attempt's subscriptions, and returns.
  void StartSubscriptions();
  // The attempt's outcome once it has ended, else nothing; OnProgress says
  // when to look again.
  std::optional<TConnectOutcome> TakeConnectOutcome();
  // After a connect with subscriptions: their outcome once the broker
  // answered (empty: subscribed), else nothing; no answer within
  // ConnectTimeout is an error.
  std::optional<std::string> TakeSubscribeOutcome();
  // Whether the link of the last connect still stands; when it was lost,
  // raises OnConnectionLost once (here, on this thread) and says false.
  bool CheckConnection();
  bool IsConnected() const;

  // Any thread, never waiting: queues a QoS 0 PUBLISH. Raises
  // EMQTTException "MQTTClient_publish: ..." without a link (-3) or when the
  // queue has no room for it (-4).
  void Publish(std::string_view iTopic, std::string_view iPayload, bool iRetain);
  // False while Publish would find no room for iBytes; OnProgress follows
  // once the queue has drained.
  bool CanPublish(size_t iBytes);
  // Ends the link politely: DISCONNECT after what is queued.
  void Disconnect();
  // Ends everything at once and drops what is queued (a stop). Any thread.
  void Abandon() noexcept;

  // The waiting form of StartConnect (tools and tests): raises
  // EMQTTException with the reason, a refused subscription included.
  void Connect(std::vector<std::string> iSubscriptions = {});

  // A topic to publish to: not empty, neither "#" nor "+".
  static bool IsValidTopic(const std::string& iTopic);
  // A subscription filter: "#" only as the whole filter or the last level,
  // "+" only as a whole level.
  static bool IsValidTopicFilter(const std::string& iTopic);
  static std::string RandomClientID();

  class TCore;

private:
  const std::string fURI;
  const std::string fClientID;
  std::shared_ptr<TCore> fCore;
};

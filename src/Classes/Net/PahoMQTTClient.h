#pragma once
// A small MQTT client over the Eclipse Paho C library's asynchronous client,
// used by the MQTT connection type and the MQTT bridge of every parameter
// connection.
//
// Nothing here holds a thread while a broker is silent: StartConnect hands the
// attempt to the library and returns, the library's threads (one set for every
// client of the process) do the waiting, and the owner collects the outcome
// with TakeConnectOutcome on its own thread when OnProgress tells it to look.
// The waiting forms (Connect, Subscribe, ...) are for tools and tests.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

#include <MQTTAsync.h>

class TTlsProbe;
struct TTlsProbeResult;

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
  // Abandons an attempt under way at once; no event follows.
  ~TPahoMQTTClient();
  TPahoMQTTClient(const TPahoMQTTClient&) = delete;
  TPahoMQTTClient& operator=(const TPahoMQTTClient&) = delete;

  // Events: set them before connecting. They run on the library's threads,
  // which serve every client: a handler hands its work on and never waits.
  // OnConnectionLost is the exception: CheckConnection raises it on its
  // caller's thread.
  TMessageArrivedEvent OnMessageArrived;
  TDeliveryCompleteEvent OnDeliveryComplete;
  TConnectionLostEvent OnConnectionLost;
  TDisconnectedEvent OnDisconnected;
  TPublishedEvent OnPublished;
  // Something the owner looks at on its own thread has changed: an attempt
  // ended (TakeConnectOutcome), the connection was lost (CheckConnection), or
  // publishing has room again (CanPublish).
  std::function<void()> OnProgress;

  std::string Username;
  std::string Password;
  int ConnectTimeout = 10;    // seconds
  int KeepaliveInterval = 20; // seconds
  bool CleanSession = true;
  // For "ssl://" servers: the one trust rule of TlsTrust.h with this CA file
  // (empty: the system's store alone). A CA file that cannot be used, or a
  // certificate the rule refuses, fails the attempt with the reason.
  std::string TrustStore;
  // Receives one debug line per accepted TLS link: which trust rule accepted it.
  std::function<void(const std::string& iLine)> TlsLog;

  const std::string& ClientID() const { return fClientID; }
  const std::string& URI() const { return fURI; }

  // How an attempt ended.
  struct TConnectOutcome {
    std::string Error;  // empty: connected
  };
  // Starts an attempt whose subscriptions (QoS 0, one request) are
  // iSubscriptions, and returns: a TLS broker's certificate is checked on the
  // I/O reactor first, everything else happens on the library's threads.
  // OnProgress follows when the check or the attempt has ended.
  void StartConnect(std::vector<std::string> iSubscriptions = {});
  // The outcome of the attempt StartConnect began once it has ended, else
  // nothing. Call it again when OnProgress says so; an attempt without any
  // answer ends here after ConnectTimeout and a grace. Finding out why a
  // broker could not be reached (a TCP connect of our own) runs here, on the
  // caller's thread, within ConnectTimeout; Abandon ends it at once.
  std::optional<TConnectOutcome> TakeConnectOutcome();
  // After a connect: asks for the attempt's subscriptions and returns.
  void StartSubscriptions();
  // The answer to them once it is there (empty text: subscribed), else
  // nothing; no answer within ConnectTimeout is an error.
  std::optional<std::string> TakeSubscribeOutcome();
  // Ends the TLS check and every wait of TakeConnectOutcome at once and for
  // good (a stop). Any thread.
  void Abandon() noexcept { fAbandon.request_stop(); }

  // The waiting form of StartConnect: throws EMQTTException with the reason.
  void Connect();
  // Ends the connection, giving what was handed over (publishes) up to
  // iTimeoutMs to go out, and waits for that; 0 hands the disconnect to the
  // library and returns at once.
  void Disconnect(int iTimeoutMs);
  bool IsConnected();
  // Whether the connection made by an attempt still stands; when it has ended
  // without Disconnect, raises OnConnectionLost once (here, on this thread).
  bool CheckConnection();
  // These wait for the broker's answer at most ConnectTimeout.
  void Subscribe(const std::string& iTopic, int iQoS);
  // An empty QoS list subscribes every topic with QoS 0; otherwise it needs one entry per topic.
  void SubscribeMany(const std::vector<std::string>& iTopics, const std::vector<int>& iQoS = {});
  void Unsubscribe(const std::string& iTopic);
  void UnubscribeMany(const std::vector<std::string>& iTopics);
  // Hands the message to the library and returns its delivery token. Throws
  // (code -4) while cMaxPendingPublishes messages or cMaxPendingBytes wait to
  // be written: a broker that takes nothing does not grow the library's queue.
  int Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain);
  // False while Publish would refuse a message of iBytes (topic and payload)
  // for want of room; OnProgress follows when some has been written.
  bool CanPublish(size_t iBytes = 0);
  static constexpr size_t cMaxPendingPublishes = 10000;
  static constexpr size_t cMaxPendingBytes = size_t(16) * 1024 * 1024;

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
  // the client (a library thread may have picked up a callback just before
  // the client went), and the client waits on its lock for a callback under
  // way before it destroys the library's handle.
  struct TGate;
  struct TRequest {
    bool Done = false;
    int Code = 0;
    std::string Message;
  };
  enum class TStage { Idle, Connecting, Subscribing };

  static int MessageArrivedCallback(void* iContext, char* iTopic, int iTopicLength, MQTTAsync_message* iMessage);
  static void DeliveryCompleteCallback(void* iContext, MQTTAsync_token iToken);
  static void ConnectionLostCallback(void* iContext, char* iCause);
  static void DisconnectedCallback(void* iContext, MQTTProperties* iProperties, MQTTReasonCodes iReasonCode);
  static void ConnectSucceeded(void* iContext, MQTTAsync_successData* iData);
  static void ConnectFailed(void* iContext, MQTTAsync_failureData* iData);
  static void RequestSucceeded(void* iContext, MQTTAsync_successData* iData);
  static void RequestFailed(void* iContext, MQTTAsync_failureData* iData);
  static void PublishSucceeded(void* iContext, MQTTAsync_successData* iData);
  static void PublishFailed(void* iContext, MQTTAsync_failureData* iData);
  static void PublishEnded(void* iContext, MQTTAsync_token iToken, bool iWritten);
  // Under fStateLock.
  bool PublishRoom(size_t iBytes) const;
  // Runs iAction on the client behind iContext unless it is going.
  template <class TAction>
  static void WithOwner(void* iContext, TAction&& iAction);
  // After a callback: wakes the waiting forms and the owner.
  void Progress();

  // The destructor's work, also for a constructor that fails half-way.
  void Release() noexcept;
  void Check(int iResult, const char* iFunction);
  // Under fLock, at the start of an attempt on a TLS broker: starts the trust
  // rule's check (a handshake of our own on the reactor); false for a broker
  // without TLS.
  bool StartTlsCheck();
  // Under fLock: once the check is over (or there is none), hands the library
  // the connect or fails the attempt; false while the check goes on.
  bool TlsCheckOver();
  // Under fLock: the check's verdict as the library's TLS options; throws
  // EMQTTException for a refused or failed check.
  void UseTlsVerdict(const TTlsProbeResult& iProbe);
  // Under fLock: the attempt ends with iReason.
  void FailAttempt(const std::string& iReason);
  // The protocol version an attempt starts with.
  int FirstVersion() const { return fVersion != 0 ? fVersion : MQTTVERSION_3_1_1; }
  // Under fLock: hands the library a connect with protocol version iVersion.
  void IssueConnect(int iVersion);
  // Under fLock: a request whose answer comes to fRequests under its token.
  MQTTAsync_responseOptions RequestOptions();
  void TrackRequest(MQTTAsync_token iToken);
  void WaitForRequest(MQTTAsync_token iToken, const char* iFunction);
  // Under fLock, the connect attempt's end: its outcome.
  TConnectOutcome Finish(std::string iError);
  std::string ConnectFailureText(int iCode, const std::string& iMessage);

  // Kept for the life of the process once the client goes. It holds the
  // client's locks as well: the library calls back with its own lock held,
  // and a lock of a client that went must never be taken for one of a new
  // client at the same address (a thread checker keys locks by address).
  TGate* const fGate;
  std::mutex& fLock;  // serialises calls into the library; taken before fStateLock
  MQTTAsync fClient = nullptr;
  bool fSessionOpen = false;  // under fLock: connected by an attempt, not ended by Disconnect or a reported loss
  std::string fURI;
  std::string fClientID;
  int fVersion = 0;  // 0: 3.1.1, or 3.1 where the broker refuses 3.1.1
  std::stop_source fAbandon;
  MQTTAsync_SSLOptions fSsl;  // under fLock
  bool fUseSsl = false;
  // The pinned certificate as the library's trust store, for the attempt under way.
  std::shared_ptr<void> fPinnedFile;
  std::unique_ptr<TTlsProbe> fTlsCheck;  // under fLock: the attempt's TLS check under way

  // Written by the library's callbacks: a leaf lock, never held around a call into the library.
  std::mutex& fStateLock;
  std::condition_variable& fStateChanged;
  TStage fStage = TStage::Idle;
  int fTriedVersion = 0;
  std::optional<TRequest> fConnectAnswer;  // the library's answer to the connect under way
  MQTTAsync_token fSubscribeToken = 0;
  std::chrono::steady_clock::time_point fStageDeadline;
  std::vector<std::string> fSubscriptions;
  std::map<MQTTAsync_token, TRequest> fRequests;
  // Publishes handed to the library and not yet written, by size, oldest
  // first (the library writes them in order).
  std::deque<size_t> fPendingPublishes;
  size_t fPendingBytes = 0;
  bool fRoomWanted = false;  // a publish found no room: tell the owner when there is some
};

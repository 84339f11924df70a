#include "Classes/Net/PahoMQTTClient.h"

#include "Classes/Net/SimpleTCPClient.h"
#include "Classes/Net/TlsTrust.h"

#include <openssl/x509.h>

#include <fmt/printf.h>

#include "Classes/Net/UrlAuthority.h"

#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <filesystem>
#include <random>
#include <utility>

namespace {

void GlobalInitOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL sets itself up when the first TLS link is made; a program that
    // only talks to tcp:// brokers never pays for it.
    MQTTAsync_init_options options = MQTTAsync_init_options_initializer;
    options.do_openssl_init = 0;
    MQTTAsync_global_init(&options);
  });
}

// The asynchronous library numbers a few errors differently from the table
// of ErrorText, and has some the table does not know.
std::string LibraryErrorText(int iCode)
{
  switch (iCode) {
  case MQTTASYNC_SSL_NOT_SUPPORTED: return TPahoMQTTClient::ErrorText(-10);
  case MQTTASYNC_PERSISTENCE_ERROR:
  case MQTTASYNC_NO_MORE_MSGIDS:
  case MQTTASYNC_OPERATION_INCOMPLETE:
  case MQTTASYNC_MAX_BUFFERED_MESSAGES:
  case MQTTASYNC_0_LEN_WILL_TOPIC:
  case MQTTASYNC_COMMAND_IGNORED:
  case MQTTASYNC_MAX_BUFFERED:
    if (const char* text = MQTTAsync_strerror(iCode)) return text;
    break;
  default: break;
  }
  return TPahoMQTTClient::ErrorText(iCode);
}

std::string RequestErrorText(const char* iFunction, int iCode)
{
  return fmt::sprintf("%s: %s (%d)", iFunction, LibraryErrorText(iCode), iCode);
}

// The answer to a connect that failed before the library had it: the text is the whole error.
constexpr int cFailedToStart = INT_MIN;
// The token of a request the library refused at once (its tokens are not negative).
constexpr MQTTAsync_token cFailedAtOnce = -1;
// How long past its own time-out an answer may take before the attempt is given up.
constexpr auto cAnswerGrace = std::chrono::seconds(5);

bool IsSslUri(const std::string& iURI)
{
  return iURI.rfind("ssl://", 0) == 0 || iURI.rfind("mqtts://", 0) == 0;
}

// Host (IPv6 without brackets) and port of "scheme://host:port".
std::pair<std::string, uint16_t> SplitServerURI(const std::string& iURI)
{
  const auto url = ParseUrlAuthority(iURI);
  if (!url) throw EMQTTException(fmt::sprintf("Invalid broker address \"%s\"", iURI));
  unsigned port = 8883;
  if (url->Port) {
    const std::string_view digits = *url->Port;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (error != std::errc() || end != digits.data() + digits.size() || port == 0 || port > 65535)
      throw EMQTTException(fmt::sprintf("Invalid port in \"%s\"", iURI));
  }
  if (url->HostName.empty()) throw EMQTTException(fmt::sprintf("No host in \"%s\"", iURI));
  return {url->HostName, static_cast<uint16_t>(port)};
}

// "host:port" as a log line names a broker (an IPv6 address in brackets).
std::string BrokerAddressText(const std::string& iHost, uint16_t iPort)
{
  return iHost.find(':') == std::string::npos ? fmt::sprintf("%s:%d", iHost, iPort)
                                              : fmt::sprintf("[%s]:%d", iHost, iPort);
}

// Why a connect that the library reports only as a generic failure did not
// come about (it keeps the socket's error to itself): a lookup and a TCP
// connect of our own to the broker say whether the name, the address or the
// broker's MQTT answer is missing.
std::string BrokerConnectFailureCause(const std::string& iHost, uint16_t iPort, std::chrono::milliseconds iTimeout,
                                      std::stop_token iStop)
{
  try {
    ConnectTCPLink(iHost, iPort, uint32_t(std::clamp<int64_t>(iTimeout.count(), 1, INT32_MAX)), 0, iStop);
    return "the broker took the connection but sent no MQTT answer";
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The pinned certificate as the library's only trust store for one connect:
// a private temporary file, removed again when the connect is over.
class TPinnedCertificateFile {
public:
  explicit TPinnedCertificateFile(const std::string& iPem)
  {
    fPath = (std::filesystem::temp_directory_path() / "ordalink-pin-XXXXXX").string();
    const int fd = mkstemp(fPath.data());  // mode 0600
    if (fd < 0) throw EMQTTException(fmt::sprintf("Cannot write a temporary file: %s", std::strerror(errno)));
    const bool written = write(fd, iPem.data(), iPem.size()) == static_cast<ssize_t>(iPem.size());
    close(fd);
    if (!written) {
      unlink(fPath.c_str());
      throw EMQTTException("Cannot write a temporary file");
    }
  }
  ~TPinnedCertificateFile() { unlink(fPath.c_str()); }
  TPinnedCertificateFile(const TPinnedCertificateFile&) = delete;
  TPinnedCertificateFile& operator=(const TPinnedCertificateFile&) = delete;
  const std::string& Path() const { return fPath; }

private:
  std::string fPath;
};

// The library leaves Nagle's algorithm on, so a small publish waits until the
// broker has acknowledged the one before it: up to the delayed-ACK time
// (40 ms on Linux) for the second of two values written in quick succession,
// and about one message interval in a steady stream. The library does not
// give its socket out, so the sockets of this process that are connected to
// the broker are found and switched to send at once (a socket of another
// client of the same broker too, which is what it wants as well).
void SendAtOnceToBroker(const std::string& iHost, uint16_t iPort)
{
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(iHost.c_str(), std::to_string(iPort).c_str(), &hints, &found) != 0) return;
  std::vector<sockaddr_storage> broker;
  for (addrinfo* a = found; a; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, std::min<size_t>(a->ai_addrlen, sizeof address));
    broker.push_back(address);
  }
  freeaddrinfo(found);
  const auto sameEndpoint = [](const sockaddr_storage& iA, const sockaddr_storage& iB) {
    if (iA.ss_family != iB.ss_family) return false;
    if (iA.ss_family == AF_INET) {
      const auto& a = reinterpret_cast<const sockaddr_in&>(iA);
      const auto& b = reinterpret_cast<const sockaddr_in&>(iB);
      return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    if (iA.ss_family == AF_INET6) {
      const auto& a = reinterpret_cast<const sockaddr_in6&>(iA);
      const auto& b = reinterpret_cast<const sockaddr_in6&>(iB);
      return a.sin6_port == b.sin6_port && std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof a.sin6_addr) == 0;
    }
    return false;
  };
  DIR* fds = opendir("/proc/self/fd");
  if (!fds) return;
  while (dirent* entry = readdir(fds)) {
    int fd = -1;
    const char* name = entry->d_name;
    if (std::from_chars(name, name + std::strlen(name), fd).ec != std::errc() || fd == dirfd(fds)) continue;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
    for (const sockaddr_storage& address : broker) {
      if (!sameEndpoint(peer, address)) continue;
      const int on = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      break;
    }
  }
  closedir(fds);
}


} // namespace

struct TPahoMQTTClient::TGate {
  std::mutex Lock;  // held while a callback works on the client
  TPahoMQTTClient* Owner = nullptr;  // null once the client goes
  // The client's own locks (see fGate).
  std::mutex Calls;
  std::mutex State;
  std::condition_variable StateChanged;
};

namespace {

// A library thread may have picked up a client's callback and its context
// just before the client went, and call it afterwards: the gate it is given
// stays, a few bytes per client made (one per connection start).
template <class TGate>
void RetireGate(TGate* iGate)
{
  static std::mutex lock;
  // Never destroyed, so the gates stay reachable while the process exits
  // (library threads may still be about, and the leak checker looks last).
  static auto* const retired = new std::vector<const void*>();
  std::lock_guard guard(lock);
  retired->push_back(iGate);
}

} // namespace

std::string TPahoMQTTClient::ErrorText(int iCode)
{
  switch (iCode) {
  case 1: return "Connection refused: Unacceptable protocol version";
  case 2: return "Connection refused: Identifier rejected";
  case 3: return "Connection refused: Server unavailable";
  case 4: return "Connection refused: Bad user name or password";
  case 5: return "Connection refused: Not authorized";
  case -1: return "Generic error";
  case -3: return "The client is disconnected";
  case -4: return "The maximum number of messages allowed to be simultaneously in-flight has been reached";
  case -5: return "An invalid UTF-8 string has been detected";
  case -6: return "A NULL parameter has been supplied when this is invalid";
  case -7: return "The topic has been truncated";
  case -8: return "Bad structure";
  case -9: return "Invalid QoS value";
  case -10: return "Attempting SSL connection using non-SSL version of library";
  case -11: return "Unrecognized MQTT version";
  case -14: return "Protocol prefix in serverURI should be tcp:// or ssl://";
  case -15: return "Option not applicable to the requested version of MQTT";
  case -16: return "Call not applicable to the requested version of MQTT";
  default: return "unknown error";
  }
}

std::string TPahoMQTTClient::RandomClientID()
{
  static const char kChars[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> pick(0, int(sizeof kChars) - 2);
  std::string id(23, '0');
  for (char& c : id) c = kChars[pick(generator)];
  return id;
}

void TPahoMQTTClient::Check(int iResult, const char* iFunction)
{
  if (iResult != MQTTASYNC_SUCCESS) throw EMQTTException(RequestErrorText(iFunction, iResult));
}

TPahoMQTTClient::TPahoMQTTClient(const std::string& iURI, int iVersion, const std::string& iClientID)
  : fGate(new TGate),
    fLock(fGate->Calls),
    fURI(iURI),
    fClientID(iClientID.empty() ? RandomClientID() : iClientID),
    fVersion(iVersion),
    fStateLock(fGate->State),
    fStateChanged(fGate->StateChanged)
{
  GlobalInitOnce();
  MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
  if (iVersion != 0) options.MQTTVersion = iVersion;
  // The library's queue of commands takes what Publish lets through, and a
  // few requests besides.
  options.maxBufferedMessages = int(cMaxPendingPublishes) + 100;
  fGate->Owner = this;
  try {
    MQTTAsync client = nullptr;
    Check(MQTTAsync_createWithOptions(&client, fURI.c_str(), fClientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
                                      &options),
          "MQTTClient_createWithOptions");
    fClient = client;
    Check(MQTTAsync_setCallbacks(fClient, fGate, &TPahoMQTTClient::ConnectionLostCallback,
                                 &TPahoMQTTClient::MessageArrivedCallback, &TPahoMQTTClient::DeliveryCompleteCallback),
          "MQTTClient_setCallbacks");
    Check(MQTTAsync_setDisconnected(fClient, fGate, &TPahoMQTTClient::DisconnectedCallback),
          "MQTTClient_setDisconnected");
  } catch (...) {
    Release();
    throw;
  }
}

TPahoMQTTClient::~TPahoMQTTClient()
{
  Release();
}

void TPahoMQTTClient::Release() noexcept
{
  Abandon();
  {
    // A callback under way ends first; none reaches this object afterwards.
    std::lock_guard gate(fGate->Lock);
    fGate->Owner = nullptr;
  }
  RetireGate(fGate);
  std::lock_guard lock(fLock);
  if (!fClient) return;
  if (MQTTAsync_isConnected(fClient)) {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    MQTTAsync_disconnect(fClient, &options);
  }
  // Also ends an attempt under way, whatever its stage.
  MQTTAsync_destroy(&fClient);
}

template <class TAction>
void TPahoMQTTClient::WithOwner(void* iContext, TAction&& iAction)
{
  auto* gate = static_cast<TGate*>(iContext);
  std::lock_guard lock(gate->Lock);
  TPahoMQTTClient* self = gate->Owner;
  if (!self) return;
  try {
    iAction(*self);
  } catch (...) {
    // an event handler's failure stays with it
  }
}

void TPahoMQTTClient::Progress()
{
  fStateChanged.notify_all();
  if (OnProgress) OnProgress();
}

bool TPahoMQTTClient::StartTlsCheck()
{
  fUseSsl = false;
  fPinnedFile.reset();
  fTlsCheck.reset();
  if (!IsSslUri(fURI)) return false;
  // The library takes no verify callback, so the rule is applied in two
  // steps: a handshake of our own decides (and logs) under the rule, on the
  // reactor, then the library's connect is held to that decision
  // (UseTlsVerdict).
  const auto [host, port] = SplitServerURI(fURI);
  {
    std::lock_guard state(fStateLock);
    fStage = TStage::Connecting;
    fConnectAnswer.reset();
  }
  try {
    fTlsCheck = std::make_unique<TTlsProbe>(
        std::make_shared<const TTlsTrust>(TrustStore), host, port, std::chrono::seconds(std::max(1, ConnectTimeout)),
        TlsLog, [gate = fGate] { WithOwner(gate, [](TPahoMQTTClient& iSelf) { iSelf.Progress(); }); },
        fAbandon.get_token());
  } catch (const ETlsTrustError& e) {
    throw EMQTTException(e.what());
  }
  return true;
}

bool TPahoMQTTClient::TlsCheckOver()
{
  if (!fTlsCheck) return true;
  const std::optional<TTlsProbeResult> probe = fTlsCheck->Result();
  if (!probe) return false;
  fTlsCheck.reset();
  try {
    UseTlsVerdict(*probe);
    IssueConnect(FirstVersion());
  } catch (const std::exception& e) {
    FailAttempt(e.what());
  }
  return true;
}

void TPahoMQTTClient::UseTlsVerdict(const TTlsProbeResult& iProbe)
{
  // A certificate that chains to a trusted one and names the host is
  // verified by the library again the same way; a pinned one is the only
  // certificate the library trusts for this connect, with the host-name check
  // off, so a peer that shows another certificate the second time is refused.
  const MQTTAsync_SSLOptions defaults = MQTTAsync_SSLOptions_initializer;
  fSsl = defaults;
  fSsl.enableServerCertAuth = 1;
  fSsl.verify = 1;
  fSsl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
  const auto [host, port] = SplitServerURI(fURI);
  if (iProbe.Verdict == TTlsPeerCheck::TVerdict::Refused) throw EMQTTException(iProbe.Error);
  if (iProbe.Verdict == TTlsPeerCheck::TVerdict::Pinned) {
    if (!iProbe.PeerSelfSigned)
      throw EMQTTException(fmt::sprintf(
          "The certificate of %s is pinned in the CA file but not self-signed; the MQTT client can pin only "
          "self-signed certificates",
          host));
    auto pinned = std::make_shared<TPinnedCertificateFile>(iProbe.PeerCertificatePem);
    fSsl.trustStore = pinned->Path().c_str();
    fSsl.disableDefaultTrustStore = 1;
    fSsl.verify = 0;
    fPinnedFile = std::move(pinned);
  } else if (iProbe.Verdict == TTlsPeerCheck::TVerdict::Chain) {
    if (!TrustStore.empty()) {
      // The file is trusted besides the system's store, not instead of it.
      fSsl.trustStore = TrustStore.c_str();
      fSsl.CApath = X509_get_default_cert_dir();
    }
  } else {
    throw EMQTTException(fmt::sprintf("TLS connection to %s:%d failed: %s", host, port, iProbe.Error));
  }
  fUseSsl = true;
}

void TPahoMQTTClient::FailAttempt(const std::string& iReason)
{
  std::lock_guard state(fStateLock);
  fStage = TStage::Connecting;
  fConnectAnswer = TRequest{true, cFailedToStart, iReason};
}

void TPahoMQTTClient::IssueConnect(int iVersion)
{
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  options.connectTimeout = ConnectTimeout;
  options.keepAliveInterval = KeepaliveInterval;
  options.cleansession = CleanSession ? 1 : 0;
  if (!Username.empty()) options.username = Username.c_str();
  if (!Password.empty()) options.password = Password.c_str();
  if (fUseSsl) options.ssl = &fSsl;
  options.MQTTVersion = iVersion;
  options.onSuccess = &TPahoMQTTClient::ConnectSucceeded;
  options.onFailure = &TPahoMQTTClient::ConnectFailed;
  options.context = fGate;
  {
    std::lock_guard state(fStateLock);
    fTriedVersion = iVersion;
    fConnectAnswer.reset();
    fStage = TStage::Connecting;
    fStageDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, ConnectTimeout)) + cAnswerGrace;
  }
  Check(MQTTAsync_connect(fClient, &options), "MQTTClient_connect");
}

void TPahoMQTTClient::StartConnect(std::vector<std::string> iSubscriptions)
{
  std::lock_guard lock(fLock);
  fSessionOpen = false;
  {
    std::lock_guard state(fStateLock);
    fSubscriptions = std::move(iSubscriptions);
    fRequests.clear();  // answers of an earlier session nobody waits for any more
    fPendingPublishes.clear();  // gone with the session they were handed to
    fPendingBytes = 0;
  }
  // The library's own default (3.1.1, then 3.1 after any failure) is done
  // here, with the second try only where the broker refuses 3.1.1: a silent
  // broker costs one time-out, not two.
  try {
    if (!StartTlsCheck()) IssueConnect(FirstVersion());
  } catch (const std::exception& e) {
    FailAttempt(e.what());
  }
}

std::string TPahoMQTTClient::ConnectFailureText(int iCode, const std::string& iMessage)
{
  if (iCode == cFailedToStart) return iMessage;
  if (iCode >= 1 && iCode <= 5) return ErrorText(iCode);
  if (iCode != MQTTASYNC_FAILURE) return RequestErrorText("MQTTClient_connect", iCode);
  // The library's "generic error" names neither the broker nor the cause.
  std::pair<std::string, uint16_t> broker;
  try {
    broker = SplitServerURI(fURI);
  } catch (const EMQTTException&) {
    return RequestErrorText("MQTTClient_connect", iCode);
  }
  const auto& [host, port] = broker;
  return fmt::sprintf("Cannot connect to the broker %s: %s", BrokerAddressText(host, port),
                      BrokerConnectFailureCause(host, port, std::chrono::seconds(std::max(1, ConnectTimeout)),
                                                fAbandon.get_token()));
}

TPahoMQTTClient::TConnectOutcome TPahoMQTTClient::Finish(std::string iError)
{
  fPinnedFile.reset();
  if (iError.empty()) {
    try {
      const auto [host, port] = SplitServerURI(fURI);
      SendAtOnceToBroker(host, port);
    } catch (const EMQTTException&) {
      // an address the library took but we cannot split: left as it is
    }
  }
  return {std::move(iError)};
}

std::optional<TPahoMQTTClient::TConnectOutcome> TPahoMQTTClient::TakeConnectOutcome()
{
  std::unique_lock lock(fLock);
  if (!TlsCheckOver()) return std::nullopt;
  std::unique_lock state(fStateLock);
  if (fStage != TStage::Connecting) return std::nullopt;
  if (!fConnectAnswer) {
    if (!fAbandon.stop_requested() && std::chrono::steady_clock::now() < fStageDeadline) return std::nullopt;
    fStage = TStage::Idle;
    state.unlock();
    return Finish(fmt::sprintf("No answer from the broker within %d s", std::max(1, ConnectTimeout)));
  }
  const TRequest answer = *fConnectAnswer;
  fConnectAnswer.reset();
  if (answer.Code == 0) fStage = TStage::Idle;
  state.unlock();

  if (answer.Code == 1 && fVersion == 0 && fTriedVersion == MQTTVERSION_3_1_1) {
    try {
      IssueConnect(MQTTVERSION_3_1);
      return std::nullopt;
    } catch (const std::exception& e) {
      state.lock();
      fStage = TStage::Idle;
      state.unlock();
      return Finish(e.what());
    }
  }
  if (answer.Code != 0) {
    state.lock();
    fStage = TStage::Idle;
    state.unlock();
    fPinnedFile.reset();
    lock.unlock();  // the cause lookup takes its time; Abandon ends it
    return TConnectOutcome{ConnectFailureText(answer.Code, answer.Message)};
  }
  fSessionOpen = true;
  return Finish({});
}

void TPahoMQTTClient::StartSubscriptions()
{
  std::unique_lock lock(fLock);
  std::unique_lock state(fStateLock);
  const std::vector<std::string> subscriptions = fSubscriptions;
  state.unlock();
  if (subscriptions.empty() || !fSessionOpen) return;
  std::vector<char*> topics;
  for (const auto& t : subscriptions) topics.push_back(const_cast<char*>(t.c_str()));
  const std::vector<int> qos(topics.size(), 0);
  MQTTAsync_responseOptions options = RequestOptions();
  const int rc = MQTTAsync_subscribeMany(fClient, int(topics.size()), topics.data(), qos.data(), &options);
  state.lock();
  // The answer is TakeSubscribeOutcome's, a call that failed at once included.
  fSubscribeToken = rc == MQTTASYNC_SUCCESS ? options.token : cFailedAtOnce;
  if (rc == MQTTASYNC_SUCCESS)
    fRequests.try_emplace(fSubscribeToken);
  else
    fRequests[fSubscribeToken] = TRequest{true, rc, {}};
  fStage = TStage::Subscribing;
  fStageDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(std::max(1, ConnectTimeout));
}

std::optional<std::string> TPahoMQTTClient::TakeSubscribeOutcome()
{
  std::lock_guard state(fStateLock);
  if (fStage != TStage::Subscribing) return std::nullopt;
  const auto answer = fRequests.find(fSubscribeToken);
  if (answer != fRequests.end() && answer->second.Done) {
    const int code = answer->second.Code;
    fRequests.erase(answer);
    fStage = TStage::Idle;
    return code == 0 ? std::string() : RequestErrorText("MQTTClient_subscribeMany", code);
  }
  if (!fAbandon.stop_requested() && std::chrono::steady_clock::now() < fStageDeadline) return std::nullopt;
  fStage = TStage::Idle;
  return fmt::sprintf("MQTTClient_subscribeMany: no answer from the broker within %d s", std::max(1, ConnectTimeout));
}

void TPahoMQTTClient::Connect()
{
  StartConnect();
  for (;;) {
    if (const std::optional<TConnectOutcome> outcome = TakeConnectOutcome()) {
      if (!outcome->Error.empty()) throw EMQTTException(outcome->Error);
      return;
    }
    std::unique_lock state(fStateLock);
    fStateChanged.wait_for(state, std::chrono::milliseconds(100), [&] { return fConnectAnswer.has_value(); });
  }
}

void TPahoMQTTClient::Disconnect(int iTimeoutMs)
{
  {
    std::lock_guard lock(fLock);
    fSessionOpen = false;
    // Nothing to end (a failed connect closed its socket).
    if (!MQTTAsync_isConnected(fClient)) return;
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = iTimeoutMs;
    Check(MQTTAsync_disconnect(fClient, &options), "MQTTClient_disconnect");
  }
  if (iTimeoutMs <= 0) return;
  // What was handed over before goes out first; the library ends the
  // connection once in-flight work is done or the time is up.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(iTimeoutMs) + cAnswerGrace;
  while (IsConnected() && std::chrono::steady_clock::now() < deadline) {
    std::unique_lock state(fStateLock);
    fStateChanged.wait_for(state, std::chrono::milliseconds(10));
  }
}

bool TPahoMQTTClient::IsConnected()
{
  std::lock_guard lock(fLock);
  return MQTTAsync_isConnected(fClient) != 0;
}

bool TPahoMQTTClient::CheckConnection()
{
  {
    std::lock_guard lock(fLock);
    if (!fSessionOpen) return false;
    if (MQTTAsync_isConnected(fClient) != 0) return true;
    fSessionOpen = false;
  }
  if (OnConnectionLost) {
    try {
      // The library keeps no reason for a lost connection.
      OnConnectionLost(*this, std::string());
    } catch (...) {
    }
  }
  return false;
}

MQTTAsync_responseOptions TPahoMQTTClient::RequestOptions()
{
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  options.onSuccess = &TPahoMQTTClient::RequestSucceeded;
  options.onFailure = &TPahoMQTTClient::RequestFailed;
  options.context = fGate;
  return options;
}

void TPahoMQTTClient::TrackRequest(MQTTAsync_token iToken)
{
  std::lock_guard state(fStateLock);
  fRequests.try_emplace(iToken);  // the answer may have come already
}

void TPahoMQTTClient::WaitForRequest(MQTTAsync_token iToken, const char* iFunction)
{
  std::unique_lock state(fStateLock);
  const bool answered = fStateChanged.wait_for(state, std::chrono::seconds(std::max(1, ConnectTimeout)), [&] {
    const auto answer = fRequests.find(iToken);
    return answer != fRequests.end() && answer->second.Done;
  });
  const int code = answered ? fRequests[iToken].Code : 0;
  fRequests.erase(iToken);
  if (!answered)
    throw EMQTTException(fmt::sprintf("%s: no answer from the broker within %d s", iFunction, std::max(1, ConnectTimeout)));
  if (code != 0) throw EMQTTException(RequestErrorText(iFunction, code));
}

void TPahoMQTTClient::Subscribe(const std::string& iTopic, int iQoS)
{
  MQTTAsync_token token = 0;
  {
    std::lock_guard lock(fLock);
    MQTTAsync_responseOptions options = RequestOptions();
    Check(MQTTAsync_subscribe(fClient, iTopic.c_str(), iQoS, &options), "MQTTClient_subscribe");
    token = options.token;
    TrackRequest(token);
  }
  WaitForRequest(token, "MQTTClient_subscribe");
}

void TPahoMQTTClient::SubscribeMany(const std::vector<std::string>& iTopics, const std::vector<int>& iQoS)
{
  if (!iQoS.empty() && iQoS.size() != iTopics.size())
    throw std::logic_error("SubscribeMany: one QoS per topic expected");
  if (iTopics.empty()) return;
  std::vector<char*> topics;
  for (const auto& t : iTopics) topics.push_back(const_cast<char*>(t.c_str()));
  const std::vector<int> qos = iQoS.empty() ? std::vector<int>(iTopics.size(), 0) : iQoS;
  MQTTAsync_token token = 0;
  {
    std::lock_guard lock(fLock);
    MQTTAsync_responseOptions options = RequestOptions();
    Check(MQTTAsync_subscribeMany(fClient, int(topics.size()), topics.data(), qos.data(), &options),
          "MQTTClient_subscribeMany");
    token = options.token;
    TrackRequest(token);
  }
  WaitForRequest(token, "MQTTClient_subscribeMany");
}

void TPahoMQTTClient::Unsubscribe(const std::string& iTopic)
{
  MQTTAsync_token token = 0;
  {
    std::lock_guard lock(fLock);
    MQTTAsync_responseOptions options = RequestOptions();
    Check(MQTTAsync_unsubscribe(fClient, iTopic.c_str(), &options), "MQTTClient_unsubscribe");
    token = options.token;
    TrackRequest(token);
  }
  WaitForRequest(token, "MQTTClient_unsubscribe");
}

void TPahoMQTTClient::UnubscribeMany(const std::vector<std::string>& iTopics)
{
  if (iTopics.empty()) return;
  std::vector<char*> topics;
  for (const auto& t : iTopics) topics.push_back(const_cast<char*>(t.c_str()));
  MQTTAsync_token token = 0;
  {
    std::lock_guard lock(fLock);
    MQTTAsync_responseOptions options = RequestOptions();
    Check(MQTTAsync_unsubscribeMany(fClient, int(topics.size()), topics.data(), &options),
          "MQTTClient_unsubscribeMany");
    token = options.token;
    TrackRequest(token);
  }
  WaitForRequest(token, "MQTTClient_unsubscribeMany");
}

bool TPahoMQTTClient::PublishRoom(size_t iBytes) const
{
  // One message always fits, however large: the values' own limit bounds it.
  return fPendingPublishes.empty() ||
         (fPendingPublishes.size() < cMaxPendingPublishes && fPendingBytes + iBytes <= cMaxPendingBytes);
}

bool TPahoMQTTClient::CanPublish(size_t iBytes)
{
  std::lock_guard state(fStateLock);
  const bool room = PublishRoom(iBytes);
  fRoomWanted = fRoomWanted || !room;
  return room;
}

int TPahoMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain)
{
  const size_t bytes = iTopic.size() + iPayload.size();
  {
    // What waits in the library for a slow broker is bounded here.
    std::lock_guard state(fStateLock);
    if (!PublishRoom(bytes)) {
      fRoomWanted = true;
      Check(MQTTASYNC_MAX_MESSAGES_INFLIGHT, "MQTTClient_publish");
    }
    fPendingPublishes.push_back(bytes);
    fPendingBytes += bytes;
  }
  MQTTAsync_message message = MQTTAsync_message_initializer;
  message.payload = const_cast<char*>(iPayload.data());
  message.payloadlen = int(iPayload.size());
  message.qos = iQoS;
  message.retained = iRetain ? 1 : 0;
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  options.onSuccess = &TPahoMQTTClient::PublishSucceeded;
  options.onFailure = &TPahoMQTTClient::PublishFailed;
  options.context = fGate;
  int rc = MQTTASYNC_SUCCESS;
  {
    std::lock_guard lock(fLock);
    rc = MQTTAsync_sendMessage(fClient, iTopic.c_str(), &message, &options);
  }
  if (rc != MQTTASYNC_SUCCESS) {
    std::lock_guard state(fStateLock);
    if (!fPendingPublishes.empty()) {
      fPendingBytes -= std::min(fPendingBytes, fPendingPublishes.back());
      fPendingPublishes.pop_back();
    }
  }
  Check(rc, "MQTTClient_publish");
  return options.token;
}

bool TPahoMQTTClient::IsValidTopic(const std::string& iTopic)
{
  return !iTopic.empty() && iTopic.find_first_of("#+") == std::string::npos;
}

bool TPahoMQTTClient::IsValidTopicFilter(const std::string& iTopic)
{
  if (iTopic.empty()) return false;
  const size_t hash = iTopic.find('#');
  if (hash != std::string::npos) {
    if (hash != iTopic.size() - 1) return false;
    if (hash > 0 && iTopic[hash - 1] != '/') return false;
  }
  for (size_t i = iTopic.find('+'); i != std::string::npos; i = iTopic.find('+', i + 1)) {
    if (i > 0 && iTopic[i - 1] != '/') return false;
    if (i + 1 < iTopic.size() && iTopic[i + 1] != '/') return false;
  }
  return true;
}


// --- the library's callbacks (its threads): they note, hand on and return ----

int TPahoMQTTClient::MessageArrivedCallback(void* iContext, char* iTopic, int iTopicLength, MQTTAsync_message* iMessage)
{
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    // Both are read where the library keeps them: the handler copies what it keeps.
    const std::string_view topic =
      iTopicLength > 0 ? std::string_view(iTopic, size_t(iTopicLength)) : std::string_view(iTopic);
    const std::string_view payload(static_cast<const char*>(iMessage->payload), size_t(std::max(iMessage->payloadlen, 0)));
    bool handled = true;
    if (iSelf.OnMessageArrived) iSelf.OnMessageArrived(iSelf, topic, payload, handled);
  });
  // Every message counts as handled: one the handler cannot take (or throws
  // on) would otherwise come again and again.
  MQTTAsync_freeMessage(&iMessage);
  MQTTAsync_free(iTopic);
  return 1;
}

void TPahoMQTTClient::DeliveryCompleteCallback(void* iContext, MQTTAsync_token iToken)
{
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    if (iSelf.OnDeliveryComplete) iSelf.OnDeliveryComplete(iSelf, iToken);
  });
}

void TPahoMQTTClient::ConnectionLostCallback(void* iContext, char*)
{
  // CheckConnection reports the loss on the owner's thread.
  WithOwner(iContext, [](TPahoMQTTClient& iSelf) { iSelf.Progress(); });
}

void TPahoMQTTClient::DisconnectedCallback(void* iContext, MQTTProperties*, MQTTReasonCodes iReasonCode)
{
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    if (iSelf.OnDisconnected) iSelf.OnDisconnected(iSelf, int(iReasonCode));
  });
}

void TPahoMQTTClient::ConnectSucceeded(void* iContext, MQTTAsync_successData*)
{
  WithOwner(iContext, [](TPahoMQTTClient& iSelf) {
    {
      std::lock_guard state(iSelf.fStateLock);
      if (iSelf.fStage != TStage::Connecting) return;  // given up meanwhile
      iSelf.fConnectAnswer = TRequest{true, 0, {}};
    }
    iSelf.Progress();
  });
}

void TPahoMQTTClient::ConnectFailed(void* iContext, MQTTAsync_failureData* iData)
{
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    {
      std::lock_guard state(iSelf.fStateLock);
      if (iSelf.fStage != TStage::Connecting) return;
      iSelf.fConnectAnswer = TRequest{true, iData ? iData->code : MQTTASYNC_FAILURE,
                                      iData && iData->message ? iData->message : ""};
    }
    iSelf.Progress();
  });
}

void TPahoMQTTClient::RequestSucceeded(void* iContext, MQTTAsync_successData* iData)
{
  if (!iData) return;
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    {
      std::lock_guard state(iSelf.fStateLock);
      iSelf.fRequests[iData->token] = TRequest{true, 0, {}};
    }
    iSelf.Progress();
  });
}

void TPahoMQTTClient::RequestFailed(void* iContext, MQTTAsync_failureData* iData)
{
  if (!iData) return;
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    {
      std::lock_guard state(iSelf.fStateLock);
      // A failure without a code of its own still fails the request.
      iSelf.fRequests[iData->token] = TRequest{true, iData->code != 0 ? iData->code : MQTTASYNC_FAILURE,
                                               iData->message ? iData->message : ""};
    }
    iSelf.Progress();
  });
}

void TPahoMQTTClient::PublishSucceeded(void* iContext, MQTTAsync_successData* iData)
{
  PublishEnded(iContext, iData ? iData->token : 0, true);
}

void TPahoMQTTClient::PublishFailed(void* iContext, MQTTAsync_failureData* iData)
{
  PublishEnded(iContext, iData ? iData->token : 0, false);
}

void TPahoMQTTClient::PublishEnded(void* iContext, MQTTAsync_token iToken, bool iWritten)
{
  WithOwner(iContext, [&](TPahoMQTTClient& iSelf) {
    bool roomAgain = false;
    {
      std::lock_guard state(iSelf.fStateLock);
      if (iSelf.fPendingPublishes.empty()) return;  // of an earlier session
      roomAgain = std::exchange(iSelf.fRoomWanted, false);
      iSelf.fPendingBytes -= std::min(iSelf.fPendingBytes, iSelf.fPendingPublishes.front());
      iSelf.fPendingPublishes.pop_front();
    }
    if (iWritten && iSelf.OnPublished) iSelf.OnPublished(iSelf, iToken, 3 /* PUBLISH */);
    if (roomAgain) iSelf.Progress();
  });
}

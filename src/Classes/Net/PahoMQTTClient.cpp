#include "Classes/Net/PahoMQTTClient.h"

#include "Classes/Net/SimpleTCPClient.h"

#include <MQTTClient.h>
#include <openssl/x509.h>


#include <fmt/printf.h>

#include "Classes/Net/TlsTrust.h"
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
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

namespace {

void GlobalInitOnce()
{
  static std::once_flag once;
  std::call_once(once, [] {
    // OpenSSL sets itself up when the first TLS link is made; a program that
    // only talks to tcp:// brokers never pays for it.
    MQTTClient_init_options options = MQTTClient_init_options_initializer;
    options.do_openssl_init = 0;
    MQTTClient_global_init(&options);
  });
}

} // namespace

struct TPahoMQTTClient::TGate {
  std::mutex Lock;  // held while a callback runs; taken before the client's own lock
  TPahoMQTTClient* Owner = nullptr;  // null once the client goes
};

namespace {

// The library serves every client of the process from one background thread,
// which walks its list of clients without holding the lock that destroying a
// client takes, and which may still be finishing its last pass when the last
// client goes: a destroyed client can be freed under that walk and crash the
// process later (seen when one connection stops while others stay connected
// and their broker then goes away, and when the last client of a test went).
// A client is therefore disconnected at once and its callbacks cleared, but
// its library handle is kept, disconnected, for the life of the process.
// Clients are made once per connection start, so what is kept is a few
// kilobytes per connection restart.
class TRetiredClients {
public:
  static TRetiredClients& Instance()
  {
    static TRetiredClients retired;
    return retired;
  }
  // iGate may be null (a client that never had callbacks).
  template <class TGate>
  void Retire(MQTTClient iClient, TGate* iGate)
  {
    if (iGate) {
      std::lock_guard gate(iGate->Lock);
      iGate->Owner = nullptr;
    }
    std::lock_guard lock(fLock);
    if (iGate) fGates.push_back(iGate);
    if (!iClient) return;
    // Nothing may call back into the object that goes away.
    MQTTClient_setCallbacks(iClient, nullptr, nullptr, nullptr, nullptr);
    MQTTClient_setDisconnected(iClient, nullptr, nullptr);
    MQTTClient_setPublished(iClient, nullptr, nullptr);
    fRetired.push_back(iClient);
  }

private:
  std::mutex fLock;
  std::vector<MQTTClient> fRetired;  // reachable until exit: not a leak to the leak checker
  std::vector<const void*> fGates;  // the same
};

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
std::string BrokerConnectFailureCause(const std::string& iHost, uint16_t iPort, std::chrono::milliseconds iTimeout)
{
  try {
    ConnectTCPLink(iHost, iPort, uint32_t(std::clamp<int64_t>(iTimeout.count(), 1, INT32_MAX)));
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
  if (iResult != MQTTCLIENT_SUCCESS) throw EMQTTException(fmt::sprintf("%s: %s (%d)", iFunction, ErrorText(iResult), iResult));
}

TPahoMQTTClient::TPahoMQTTClient(const std::string& iURI, int iVersion, const std::string& iClientID)
  : fURI(iURI), fClientID(iClientID.empty() ? RandomClientID() : iClientID), fVersion(iVersion)
{
  GlobalInitOnce();
  MQTTClient_createOptions options = MQTTClient_createOptions_initializer;
  if (iVersion != 0) options.MQTTVersion = iVersion;
  MQTTClient client = nullptr;
  Check(MQTTClient_createWithOptions(&client, fURI.c_str(), fClientID.c_str(), MQTTCLIENT_PERSISTENCE_NONE,
                                     nullptr, &options),
        "MQTTClient_createWithOptions");
  fClient = client;
  fGate = new TGate;
  fGate->Owner = this;
  try {
    // No connection-lost callback: see CheckConnection.
    Check(MQTTClient_setCallbacks(fClient, fGate, nullptr,
                                  reinterpret_cast<MQTTClient_messageArrived*>(&TPahoMQTTClient::MessageArrivedCallback),
                                  &TPahoMQTTClient::DeliveryCompleteCallback),
          "MQTTClient_setCallbacks");
    Check(MQTTClient_setDisconnected(fClient, fGate, &TPahoMQTTClient::DisconnectedCallback), "MQTTClient_setDisconnected");
    Check(MQTTClient_setPublished(fClient, fGate, &TPahoMQTTClient::PublishedCallback), "MQTTClient_setPublished");
  } catch (...) {
    TRetiredClients::Instance().Retire(client, fGate);
    throw;
  }
}

TPahoMQTTClient::~TPahoMQTTClient()
{
  {
    // A callback under way ends first (the disconnect frees the message it
    // works on); none reaches this object afterwards.
    std::lock_guard gate(fGate->Lock);
    fGate->Owner = nullptr;
  }
  std::lock_guard<std::mutex> lock(fLock);
  MQTTClient client = fClient;
  if (MQTTClient_isConnected(client)) MQTTClient_disconnect(client, 0);
  TRetiredClients::Instance().Retire(client, fGate);
}

void TPahoMQTTClient::Connect()
{
  std::lock_guard<std::mutex> lock(fLock);
  MQTTClient_connectOptions options = MQTTClient_connectOptions_initializer;
  options.connectTimeout = ConnectTimeout;
  options.keepAliveInterval = KeepaliveInterval;
  options.cleansession = CleanSession ? 1 : 0;
  if (!Username.empty()) options.username = Username.c_str();
  if (!Password.empty()) options.password = Password.c_str();

  // The library takes no verify callback, so the rule is applied in two
  // steps: a handshake of our own decides (and logs) under the rule, then
  // the library's connect is held to that decision. A certificate that
  // chains to a trusted one and names the host is verified by the library
  // again the same way; a pinned one is the only certificate the library
  // trusts for this connect, with the host-name check off, so a peer that
  // shows another certificate the second time is refused.
  MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
  std::optional<TPinnedCertificateFile> pinnedFile;
  if (IsSslUri(fURI)) {
    ssl.enableServerCertAuth = 1;
    ssl.verify = 1;
    ssl.sslVersion = MQTT_SSL_VERSION_TLS_1_2;
    const auto [host, port] = SplitServerURI(fURI);
    TTlsProbeResult probe;
    try {
      const TTlsTrust trust(TrustStore);
      probe = ProbeTlsPeer(trust, host, port, std::chrono::seconds(std::max(1, ConnectTimeout)), TlsLog);
    } catch (const ETlsTrustError& e) {
      throw EMQTTException(e.what());
    }
    if (probe.Verdict == TTlsPeerCheck::TVerdict::Refused) throw EMQTTException(probe.Error);
    if (probe.Verdict == TTlsPeerCheck::TVerdict::Pinned) {
      if (!probe.PeerSelfSigned)
        throw EMQTTException(fmt::sprintf(
            "The certificate of %s is pinned in the CA file but not self-signed; the MQTT client can pin only "
            "self-signed certificates",
            host));
      pinnedFile.emplace(probe.PeerCertificatePem);
      ssl.trustStore = pinnedFile->Path().c_str();
      ssl.disableDefaultTrustStore = 1;
      ssl.verify = 0;
    } else if (probe.Verdict == TTlsPeerCheck::TVerdict::Chain) {
      if (!TrustStore.empty()) {
        // The file is trusted besides the system's store, not instead of it.
        ssl.trustStore = TrustStore.c_str();
        ssl.CApath = X509_get_default_cert_dir();
      }
    } else {
      throw EMQTTException(fmt::sprintf("TLS connection to %s:%d failed: %s", host, port, probe.Error));
    }
    options.ssl = &ssl;
  }
  // The library's own default (3.1.1, then 3.1 after any failure) is done
  // here, with the second try only where the broker refuses 3.1.1. The
  // library stops its background thread after a failed 3.1 try, and a connect
  // starts it again and gives it 400 ms to come up; when that runs out (a
  // loaded machine), the connect fails and the next try starts a second
  // background thread beside the first, both working the same sockets. With
  // one try per attempt a refused log-in costs the broker one connect and
  // leaves the thread running.
  options.MQTTVersion = fVersion != 0 ? fVersion : MQTTVERSION_3_1_1;
  int rc = MQTTClient_connect(fClient, &options);
  if (fVersion == 0 && rc == 1) {
    options.MQTTVersion = MQTTVERSION_3_1;
    rc = MQTTClient_connect(fClient, &options);
  }
  if (rc >= 1 && rc <= 5) throw EMQTTException(ErrorText(rc));
  if (rc == MQTTCLIENT_FAILURE) {
    // The library's "generic error" names neither the broker nor the cause.
    std::pair<std::string, uint16_t> broker;
    try {
      broker = SplitServerURI(fURI);
    } catch (const EMQTTException&) {
      Check(rc, "MQTTClient_connect");
    }
    const auto [host, port] = broker;
    throw EMQTTException(fmt::sprintf("Cannot connect to the broker %s: %s", BrokerAddressText(host, port),
                                      BrokerConnectFailureCause(host, port, std::chrono::seconds(std::max(1, ConnectTimeout)))));
  }
  Check(rc, "MQTTClient_connect");
  fSessionOpen = true;
  try {
    const auto [host, port] = SplitServerURI(fURI);
    SendAtOnceToBroker(host, port);
  } catch (const EMQTTException&) {
    // an address the library took but we cannot split: left as it is
  }
}

void TPahoMQTTClient::Disconnect(int iTimeoutMs)
{
  std::lock_guard<std::mutex> lock(fLock);
  fSessionOpen = false;
  // Nothing to end (a failed connect closed its socket): the library would
  // only stop its background thread, for the next connect to start again.
  if (!MQTTClient_isConnected(fClient)) return;
  Check(MQTTClient_disconnect(fClient, iTimeoutMs), "MQTTClient_disconnect");
}

bool TPahoMQTTClient::IsConnected()
{
  std::lock_guard<std::mutex> lock(fLock);
  return MQTTClient_isConnected(fClient) != 0;
}

bool TPahoMQTTClient::CheckConnection()
{
  bool lost = false;
  {
    std::lock_guard<std::mutex> lock(fLock);
    if (MQTTClient_isConnected(fClient) != 0) return true;
    lost = fSessionOpen;
    fSessionOpen = false;
  }
  if (lost && OnConnectionLost) {
    try {
      // The library keeps no reason for a lost connection.
      OnConnectionLost(*this, std::string());
    } catch (...) {
    }
  }
  return false;
}

void TPahoMQTTClient::Subscribe(const std::string& iTopic, int iQoS)
{
  std::lock_guard<std::mutex> lock(fLock);
  Check(MQTTClient_subscribe(fClient, iTopic.c_str(), iQoS), "MQTTClient_subscribe");
}

void TPahoMQTTClient::SubscribeMany(const std::vector<std::string>& iTopics, const std::vector<int>& iQoS)
{
  if (!iQoS.empty() && iQoS.size() != iTopics.size())
    throw std::logic_error("SubscribeMany: one QoS per topic expected");
  if (iTopics.empty()) return;
  std::vector<char*> topics;
  for (const auto& t : iTopics) topics.push_back(const_cast<char*>(t.c_str()));
  std::vector<int> qos = iQoS.empty() ? std::vector<int>(iTopics.size(), 0) : iQoS;
  std::lock_guard<std::mutex> lock(fLock);
  Check(MQTTClient_subscribeMany(fClient, int(topics.size()), topics.data(), qos.data()),
        "MQTTClient_subscribeMany");
}

void TPahoMQTTClient::Unsubscribe(const std::string& iTopic)
{
  std::lock_guard<std::mutex> lock(fLock);
  Check(MQTTClient_unsubscribe(fClient, iTopic.c_str()), "MQTTClient_unsubscribe");
}

void TPahoMQTTClient::UnubscribeMany(const std::vector<std::string>& iTopics)
{
  if (iTopics.empty()) return;
  std::vector<char*> topics;
  for (const auto& t : iTopics) topics.push_back(const_cast<char*>(t.c_str()));
  std::lock_guard<std::mutex> lock(fLock);
  Check(MQTTClient_unsubscribeMany(fClient, int(topics.size()), topics.data()), "MQTTClient_unsubscribeMany");
}

int TPahoMQTTClient::Publish(const std::string& iTopic, const std::string& iPayload, int iQoS, bool iRetain)
{
  std::lock_guard<std::mutex> lock(fLock);
  MQTTClient_deliveryToken token = 0;
  Check(MQTTClient_publish(fClient, iTopic.c_str(), int(iPayload.size()), iPayload.data(), iQoS, iRetain ? 1 : 0,
                           &token),
        "MQTTClient_publish");
  return token;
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

int TPahoMQTTClient::MessageArrivedCallback(void* iContext, char* iTopic, int iTopicLength, void* iMessage)
{
  auto* gate = static_cast<TGate*>(iContext);
  auto* message = static_cast<MQTTClient_message*>(iMessage);
  bool handled = true;
  {
    std::lock_guard lock(gate->Lock);
    TPahoMQTTClient* self = gate->Owner;
    // The client is going: its disconnect frees (or has freed) this message,
    // so it is not touched; the library leaves it be.
    if (!self) return 0;
    try {
      // Both are read where the library keeps them: the handler copies what it keeps.
      const std::string_view topic = iTopicLength > 0 ? std::string_view(iTopic, size_t(iTopicLength)) : std::string_view(iTopic);
      const std::string_view payload(static_cast<const char*>(message->payload), size_t(std::max(message->payloadlen, 0)));
      if (self->OnMessageArrived) self->OnMessageArrived(*self, topic, payload, handled);
    } catch (...) {
      // A handler that throws would get the same message again and again from
      // the library; count it as handled so one bad message cannot loop for ever.
      handled = true;
    }
  }
  if (!handled) return 0; // the library keeps the message and delivers it again
  MQTTClient_freeMessage(&message);
  MQTTClient_free(iTopic);
  return 1;
}

void TPahoMQTTClient::DeliveryCompleteCallback(void* iContext, int iToken)
{
  auto* gate = static_cast<TGate*>(iContext);
  std::lock_guard lock(gate->Lock);
  TPahoMQTTClient* self = gate->Owner;
  if (!self) return;
  try {
    if (self->OnDeliveryComplete) self->OnDeliveryComplete(*self, iToken);
  } catch (...) {
  }
}

void TPahoMQTTClient::DisconnectedCallback(void* iContext, MQTTProperties* iProperties, MQTTReasonCodes iReasonCode)
{
  auto* gate = static_cast<TGate*>(iContext);
  std::lock_guard lock(gate->Lock);
  TPahoMQTTClient* self = gate->Owner;
  if (!self) return;
  try {
    if (self->OnDisconnected) self->OnDisconnected(*self, int(iReasonCode));
  } catch (...) {
  }
}

void TPahoMQTTClient::PublishedCallback(void* iContext, int iToken, int iPacketType, MQTTProperties* iProperties,
                                        MQTTReasonCodes iReasonCode)
{
  auto* gate = static_cast<TGate*>(iContext);
  std::lock_guard lock(gate->Lock);
  TPahoMQTTClient* self = gate->Owner;
  if (!self) return;
  try {
    if (self->OnPublished) self->OnPublished(*self, iToken, iPacketType);
  } catch (...) {
  }
}

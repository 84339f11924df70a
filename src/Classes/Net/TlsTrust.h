#pragma once
// The one trust rule of every TLS client (HTTPS, SMTP, MQTT, WSS):
//
// - trusted are the system's store plus the certificates of an optional CA
//   file ("CAFile");
// - a peer whose own certificate is in the CA file is that device's pinned
//   certificate: accepted as it is, without the host-name check and whatever
//   its issuer (only its validity period still counts), so a studio device
//   with a self-signed certificate that does not name the address it is
//   reached by can be linked;
// - any other certificate must chain to a trusted one and name the host;
// - TLS 1.2 or later. Verification is never off.
//
// TTlsTrust holds the CA file's certificates and sets an OpenSSL client
// context up for the rule; TTlsPeerCheck is the verdict on the links of one
// request or connect: it tells the host to expect, runs the rule in
// OpenSSL's verify callback and reports which rule accepted each link (one
// debug line per accepted link). A refusal, which names the certificate's
// subject and the host, is the client's error and is written once, as that.
//
//   TTlsTrust trust(caFile);                  // throws ETlsTrustError
//   trust.Configure(ctx);                     // SSL_CTX*
//   TTlsPeerCheck check(trust, logDebug);
//   check.Attach(ssl, host);                  // SSL*, before the handshake
//   ... handshake fails -> check.Refusal() says why

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct x509_st X509;
typedef struct x509_store_ctx_st X509_STORE_CTX;

class ETlsTrustError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// Names iHost to the server in the handshake (SNI), unless it is an address
// literal, which SNI never carries. False when OpenSSL refuses the name.
bool SetTlsServerName(SSL* ioSsl, const std::string& iHost);

// Receives one line per accepted link: which rule accepted it (a refusal is
// the client's error instead).
using TTlsLogProc = std::function<void(const std::string& iLine)>;

class TTlsTrust {
public:
  // iCAFile: PEM file of one or more certificates; empty: the system's store
  // alone. A file that cannot be read or holds no certificate raises
  // ETlsTrustError naming it.
  explicit TTlsTrust(std::string iCAFile = {});
  ~TTlsTrust();
  TTlsTrust(const TTlsTrust&) = delete;
  TTlsTrust& operator=(const TTlsTrust&) = delete;

  const std::string& CAFile() const { return fCAFile; }

  // A client context for the rule: TLS 1.2 or later, the system's store and
  // the CA file's certificates trusted, the peer verified. Without a CA file
  // the context shares the process's one system store, loaded at first use
  // (a changed system bundle counts from the next program start). The host and the
  // rule's callback come with TTlsPeerCheck::Attach.
  void Configure(SSL_CTX* ioContext) const;

  // Whether iCertificate itself (byte for byte) is in the CA file.
  bool IsPinned(X509* iCertificate) const;

private:
  std::string fCAFile;
  std::vector<X509*> fCertificates;  // owned
};

// The rule applied to the links of one request or connect, with their outcome.
// Must outlive the handshakes it is attached to.
class TTlsPeerCheck {
public:
  enum class TVerdict { None, Chain, Pinned, Refused };

  TTlsPeerCheck(const TTlsTrust& iTrust, TTlsLogProc iLog = {});
  TTlsPeerCheck(const TTlsPeerCheck&) = delete;
  TTlsPeerCheck& operator=(const TTlsPeerCheck&) = delete;

  // Before the handshake of a link to iHost (a name or an IP address, IPv6
  // without brackets): the name to check and the rule's callback. libcurl
  // hands out the context of each link, OpenSSL streams the link itself.
  void Attach(SSL* ioSsl, const std::string& iHost);
  void Attach(SSL_CTX* ioContext, const std::string& iHost);

  // The last link's outcome; Refusal() is the reason when it was refused
  // ("TLS certificate \"CN=...\" of 127.0.0.1 refused: ...").
  TVerdict Verdict() const { return fVerdict; }
  const std::string& Refusal() const { return fRefusal; }
  // PEM of the last link's own certificate (empty before a handshake).
  const std::string& PeerCertificatePem() const { return fPeerPem; }

private:
  static int VerifyCallback(int iPreverifyOk, X509_STORE_CTX* iStore);
  int Verify(int iPreverifyOk, X509_STORE_CTX* iStore);
  void Begin(const std::string& iHost);

  const TTlsTrust& fTrust;
  TTlsLogProc fLog;
  std::string fHost;
  TVerdict fVerdict = TVerdict::None;
  bool fOverridden = false;  // an objection waived for a pinned certificate on this link
  std::string fRefusal;
  std::string fPeerPem;
};

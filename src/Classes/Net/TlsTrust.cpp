#include "Classes/Net/TlsTrust.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/TCPConnectAttempt.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace {

struct BioDeleter {
  void operator()(BIO* iBio) const { BIO_free(iBio); }
};
using TBioPtr = std::unique_ptr<BIO, BioDeleter>;

std::string BioText(BIO* iBio)
{
  char* data = nullptr;
  const long size = BIO_get_mem_data(iBio, &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

std::string SubjectOf(X509* iCertificate)
{
  if (!iCertificate) return "(none)";
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), X509_get_subject_name(iCertificate), 0, XN_FLAG_RFC2253) < 0) return "?";
  std::string subject = BioText(bio.get());
  return subject.empty() ? "(empty subject)" : subject;
}

std::string PemOf(X509* iCertificate)
{
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !PEM_write_bio_X509(bio.get(), iCertificate)) return {};
  return BioText(bio.get());
}

bool IsIPAddress(const std::string& iHost)
{
  unsigned char buffer[16];
  return inet_pton(AF_INET, iHost.c_str(), buffer) == 1 || inet_pton(AF_INET6, iHost.c_str(), buffer) == 1;
}

// The slots where a check sits on a link (OpenSSL streams) or on the context
// of one link (libcurl).
int SslSlot()
{
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}
int ContextSlot()
{
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The expected name of the peer: a host name (no partial wildcards) or an
// address, which the certificate must carry as an IP address entry.
void ExpectHost(X509_VERIFY_PARAM* ioParam, const std::string& iHost)
{
  X509_VERIFY_PARAM_set_hostflags(ioParam, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  const int ok = IsIPAddress(iHost) ? X509_VERIFY_PARAM_set1_ip_asc(ioParam, iHost.c_str())
                                    : X509_VERIFY_PARAM_set1_host(ioParam, iHost.c_str(), iHost.size());
  if (ok != 1) throw ETlsTrustError(fmt::format("Invalid TLS host name \"{}\"", iHost));
}

// The system's trust store, loaded once and shared by every context that
// trusts it alone: loading the bundle costs tens of milliseconds of CPU, which
// each TLS connect attempt would pay again. Nothing when it cannot be made.
X509_STORE* SystemTrustStore()
{
  static X509_STORE* const store = [] {
    X509_STORE* made = X509_STORE_new();
    if (made && X509_STORE_set_default_paths(made) != 1) {
      X509_STORE_free(made);
      made = nullptr;
    }
    return made;
  }();
  return store;
}

}  // namespace

bool SetTlsServerName(SSL* ioSsl, const std::string& iHost)
{
  return IsIPAddress(iHost) || SSL_set_tlsext_host_name(ioSsl, iHost.c_str());
}

// --- TTlsTrust ---------------------------------------------------------------------

TTlsTrust::TTlsTrust(std::string iCAFile) : fCAFile(std::move(iCAFile))
{
  if (fCAFile.empty()) return;
  TBioPtr bio(BIO_new_file(fCAFile.c_str(), "r"));
  if (!bio) throw ETlsTrustError(fmt::format("CA file \"{}\" cannot be read: {}", fCAFile, std::strerror(errno)));
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
    fCertificates.push_back(certificate);
  if (fCertificates.empty()) throw ETlsTrustError(fmt::format("CA file \"{}\" holds no certificate", fCAFile));
}

TTlsTrust::~TTlsTrust()
{
  for (X509* certificate : fCertificates) X509_free(certificate);
}

void TTlsTrust::Configure(SSL_CTX* ioContext) const
{
  if (SSL_CTX_set_min_proto_version(ioContext, TLS1_2_VERSION) != 1)
    throw ETlsTrustError("Cannot require TLS 1.2 or later");
  if (fCertificates.empty()) {
    if (X509_STORE* system = SystemTrustStore()) {
      SSL_CTX_set1_cert_store(ioContext, system);
      SSL_CTX_set_verify(ioContext, SSL_VERIFY_PEER, nullptr);
      return;
    }
  }
  SSL_CTX_set_default_verify_paths(ioContext);
  X509_STORE* store = SSL_CTX_get_cert_store(ioContext);
  for (X509* certificate : fCertificates)
    if (X509_STORE_add_cert(store, certificate) != 1)
      throw ETlsTrustError(fmt::format("CA file \"{}\": a certificate cannot be used", fCAFile));
  SSL_CTX_set_verify(ioContext, SSL_VERIFY_PEER, nullptr);
}

bool TTlsTrust::IsPinned(X509* iCertificate) const
{
  for (X509* certificate : fCertificates)
    if (X509_cmp(certificate, iCertificate) == 0) return true;
  return false;
}

// --- TTlsPeerCheck -----------------------------------------------------------------

TTlsPeerCheck::TTlsPeerCheck(const TTlsTrust& iTrust, TTlsLogProc iLog) : fTrust(iTrust), fLog(std::move(iLog)) {}

void TTlsPeerCheck::Begin(const std::string& iHost)
{
  fHost = iHost;
  fVerdict = TVerdict::None;
  fOverridden = false;
  fRefusal.clear();
  fPeerPem.clear();
}

void TTlsPeerCheck::Attach(SSL* ioSsl, const std::string& iHost)
{
  Begin(iHost);
  ExpectHost(SSL_get0_param(ioSsl), iHost);
  SSL_set_ex_data(ioSsl, SslSlot(), this);
  SSL_set_verify(ioSsl, SSL_VERIFY_PEER, &TTlsPeerCheck::VerifyCallback);
}

void TTlsPeerCheck::Attach(SSL_CTX* ioContext, const std::string& iHost)
{
  Begin(iHost);
  ExpectHost(SSL_CTX_get0_param(ioContext), iHost);
  SSL_CTX_set_ex_data(ioContext, ContextSlot(), this);
  SSL_CTX_set_verify(ioContext, SSL_VERIFY_PEER, &TTlsPeerCheck::VerifyCallback);
}

int TTlsPeerCheck::VerifyCallback(int iPreverifyOk, X509_STORE_CTX* iStore)
{
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(iStore, SSL_get_ex_data_X509_STORE_CTX_idx()));
  if (!ssl) return 0;
  auto* check = static_cast<TTlsPeerCheck*>(SSL_get_ex_data(ssl, SslSlot()));
  if (!check) check = static_cast<TTlsPeerCheck*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ContextSlot()));
  if (!check) return 0;  // never accept a link the rule did not see
  try {
    return check->Verify(iPreverifyOk, iStore);
  } catch (...) {
    return 0;
  }
}

// OpenSSL calls this for every objection it has (iPreverifyOk 0) and, once
// the chain stands, once per certificate from the top down to the peer's own
// (depth 0), which is the last call for an accepted link.
int TTlsPeerCheck::Verify(int iPreverifyOk, X509_STORE_CTX* iStore)
{
  X509* peer = X509_STORE_CTX_get0_cert(iStore);
  const int depth = X509_STORE_CTX_get_error_depth(iStore);
  if (fPeerPem.empty() && peer) fPeerPem = PemOf(peer);
  const bool pinned = peer && fTrust.IsPinned(peer);

  if (!iPreverifyOk) {
    const int error = X509_STORE_CTX_get_error(iStore);
    const bool outOfPeriod =
        depth == 0 && (error == X509_V_ERR_CERT_HAS_EXPIRED || error == X509_V_ERR_CERT_NOT_YET_VALID);
    if (pinned && !outOfPeriod) {
      // The device's own certificate: its issuer and the names it carries
      // do not matter. The link's result must read as verified, too.
      fOverridden = true;
      X509_STORE_CTX_set_error(iStore, X509_V_OK);
      return 1;
    }
    std::string reason = X509_verify_cert_error_string(error);
    if (depth > 0) reason += fmt::format(" (at \"{}\")", SubjectOf(X509_STORE_CTX_get_current_cert(iStore)));
    if (pinned)
      reason += "; it is pinned in the CA file, but out of its validity period";
    else
      reason += fTrust.CAFile().empty() ? "; no CA file is set" : "; it is not pinned in the CA file";
    fVerdict = TVerdict::Refused;
    // Not sent to the log proc: the client's error carries it, and the same
    // text twice (debug and error) would keep repeats from being folded.
    fRefusal = fmt::format("TLS certificate \"{}\" of {} refused: {}", SubjectOf(peer), fHost, reason);
    return 0;
  }
  if (depth == 0 && fVerdict != TVerdict::Refused) {
    fVerdict = fOverridden ? TVerdict::Pinned : TVerdict::Chain;
    if (fLog)
      fLog(fOverridden
               ? fmt::format("TLS link to {} accepted: certificate \"{}\" is pinned in the CA file (host name not checked)",
                             fHost, SubjectOf(peer))
               : fmt::format("TLS link to {} accepted: certificate \"{}\" chains to a trusted authority and names the host",
                             fHost, SubjectOf(peer)));
  }
  return 1;
}

// --- TTlsProbe ---------------------------------------------------------------------

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

asio::ssl::context TrustingContext(const TTlsTrust& iTrust)
{
  asio::ssl::context context(asio::ssl::context::tls_client);
  iTrust.Configure(context.native_handle());
  return context;
}

}  // namespace

// One probe on a strand of the reactor. Every handler holds the state, so it
// lives until the last one has run; the first end (handshake, failure,
// deadline, stop) counts.
struct TTlsProbe::TState : std::enable_shared_from_this<TState> {
  TState(std::shared_ptr<const TTlsTrust> iTrust, TTlsLogProc iLog, std::function<void()> iEnded)
      : Trust(std::move(iTrust)), Strand(NewIOStrand()), Context(TrustingContext(*Trust)), Stream(Strand, Context),
        Deadline(Strand), Check(*Trust, std::move(iLog)), Ended(std::move(iEnded))
  {
  }

  void Start(const std::string& iHost, uint16_t iPort, std::chrono::milliseconds iTimeout)
  {
    asio::post(Strand, [self = shared_from_this(), host = iHost, port = int(iPort), iTimeout] {
      self->Deadline.expires_after(iTimeout + std::chrono::seconds(1));
      self->Deadline.async_wait([self](const beast::error_code& iError) {
        if (!iError) self->End("Timed out");
      });
      // The connect attempt every TCP client uses, then the handshake.
      self->Connect = TTCPConnectAttempt::Start(
          self->Strand, host, port, iTimeout,
          [self, iTimeout](const std::string& iError, std::optional<tcp::socket> iSocket) {
            if (self->Over) return;
            if (!iSocket) return self->End(iError);
            beast::get_lowest_layer(self->Stream).socket() = std::move(*iSocket);
            beast::get_lowest_layer(self->Stream).expires_after(iTimeout);
            self->Stream.async_handshake(asio::ssl::stream_base::client,
                                         [self](const beast::error_code& iHandshakeError) {
                                           if (self->Over) return;
                                           self->End(iHandshakeError ? iHandshakeError.message() : std::string());
                                         });
          });
    });
  }

  // Any thread.
  void Abort()
  {
    asio::post(Strand, [self = shared_from_this()] { self->End("Aborted"); });
  }

  // The strand: the verdict, then the link goes.
  void End(const std::string& iError)
  {
    if (Over) return;
    Over = true;
    Deadline.cancel();
    if (Connect) Connect->Cancel();
    TTlsProbeResult result;
    result.Error = iError;
    result.Verdict = Check.Verdict();
    if (result.Verdict == TTlsPeerCheck::TVerdict::Refused) {
      result.Error = Check.Refusal();
    } else if (result.Error.empty()) {
      result.PeerCertificatePem = Check.PeerCertificatePem();
      if (X509* peer = SSL_get1_peer_certificate(Stream.native_handle())) {
        result.PeerSelfSigned = (X509_get_extension_flags(peer) & EXFLAG_SS) != 0;
        X509_free(peer);
      }
    } else {
      result.Verdict = TTlsPeerCheck::TVerdict::None;  // accepted, then the handshake failed all the same
    }
    beast::error_code ignored;
    beast::get_lowest_layer(Stream).socket().close(ignored);
    {
      std::lock_guard lock(ResultLock);
      Result = std::move(result);
    }
    if (Ended) Ended();
  }

  const std::shared_ptr<const TTlsTrust> Trust;  // before the context and the check, which use it
  TIOStrand Strand;
  asio::ssl::context Context;  // before the stream, which refers to it
  beast::ssl_stream<beast::tcp_stream> Stream;
  std::shared_ptr<TTCPConnectAttempt> Connect;  // strand
  asio::steady_timer Deadline;
  TTlsPeerCheck Check;
  const std::function<void()> Ended;
  bool Over = false;  // strand
  mutable std::mutex ResultLock;
  std::optional<TTlsProbeResult> Result;
};

TTlsProbe::TTlsProbe(std::shared_ptr<const TTlsTrust> iTrust, const std::string& iHost, uint16_t iPort,
                     std::chrono::milliseconds iTimeout, TTlsLogProc iLog, std::function<void()> iEnded,
                     std::stop_token iStop)
    : fState(std::make_shared<TState>(std::move(iTrust), std::move(iLog), std::move(iEnded)))
{
  fState->Check.Attach(fState->Stream.native_handle(), iHost);
  if (!SetTlsServerName(fState->Stream.native_handle(), iHost)) throw ETlsTrustError("Cannot set the TLS server name");
  fState->Start(iHost, iPort, iTimeout);
  fOnStop.emplace(std::move(iStop), [state = fState] { state->Abort(); });
}

TTlsProbe::~TTlsProbe()
{
  fOnStop.reset();
  fState->Abort();
}

std::optional<TTlsProbeResult> TTlsProbe::Result() const
{
  std::lock_guard lock(fState->ResultLock);
  return fState->Result;
}

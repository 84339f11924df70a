#pragma once
// Sends one e-mail over SMTP with libcurl: plain, STARTTLS required after the
// greeting, or TLS from the first byte; the server's certificate is always
// verified (the system's store plus an optional CA file), TLS 1.2 or later.
// One session per mail: libcurl connects, says EHLO and upgrades to TLS;
// the login (with credentials: the first of CRAM-MD5, LOGIN and PLAIN that
// the session's EHLO reply offers, so an anonymous mechanism is never chosen)
// and the mail itself follow over that connection.
//
// A server that stops answering fails the mail after the response time-out,
// and Abort() (any thread) or the stop token ends a running send at once.

#include "Classes/Net/TlsTrust.h"
#include "Protocols/SMTP/SMTPProtocol.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <mutex>
#include <string>
#include <vector>

#include <curl/curl.h>

class TCurlTlsTrust;

enum TSMTPEncryption { encNone, encSTARTTLS, encSSL };

struct TSMTPSettings {
  std::string Host;
  int32_t Port = 25;
  TSMTPEncryption Encryption = encNone;
  std::string User;
  std::string Password;
  std::string SenderAddress;
  std::string CAFile;  // trusted besides the system's store, and pinned certificates; empty: the store alone
};

struct TEmailInfo {
  std::string Recipient;  // one address or a comma-separated list
  std::string Subject;
  std::string Body;
};

class ESMTPSendError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class TSMTPMailSender {
public:
  static constexpr std::chrono::milliseconds cDefaultConnectTimeout{30000};
  static constexpr std::chrono::milliseconds cDefaultResponseTimeout{30000};

  explicit TSMTPMailSender(TSMTPSettings iSettings);
  ~TSMTPMailSender();
  TSMTPMailSender(const TSMTPMailSender&) = delete;
  TSMTPMailSender& operator=(const TSMTPMailSender&) = delete;

  std::chrono::milliseconds ConnectTimeout = cDefaultConnectTimeout;
  // Longest wait for any one answer of the server (rounded up to seconds).
  std::chrono::milliseconds ResponseTimeout = cDefaultResponseTimeout;
  void SetStopToken(std::stop_token iToken) { fStopToken = std::move(iToken); }
  // Receives one debug line per accepted TLS link: which trust rule accepted it.
  TTlsLogProc TlsLog;

  // Builds and sends the mail; raises ESMTPSendError (or ESMTPMessageError for
  // a bad address) with the reason.
  void Send(const TEmailInfo& iMail);
  // After Send: credentials were set, yet the server offered no login, so the
  // mail went without one.
  bool SentWithoutLogin() const { return fSentWithoutLogin; }
  // Ends the running send (and any later one) with an error.
  void Abort();

private:
  // URL, transport, TLS, time-outs and the socket hooks of one exchange.
  void SetServerOptions(CURL* ioHandle, const std::string& iURL, TCurlTlsTrust& ioTls, char* oErrorBuffer);
  // Connects on the multi handle as far as the greeting, EHLO and STARTTLS;
  // raises ESMTPSendError with the reason. The handle stays on the multi
  // handle (its connection lives there) until the caller removes it.
  void Connect(CURL* ioHandle, const TCurlTlsTrust& iTls, const char* iErrorBuffer);

  static curl_socket_t OpenSocket(void* iSelf, curlsocktype iPurpose, curl_sockaddr* iAddress);
  static int CloseSocket(void* iSelf, curl_socket_t iSocket);

  TSMTPSettings fSettings;
  // The socket of the running send, shut down by Abort() so that no wait of
  // libcurl (also the farewell QUIT) can outlast it; guarded by fSocketLock.
  std::mutex fSocketLock;
  int fSocket = -1;
  std::stop_token fStopToken;
  std::atomic<bool> fAborted{false};
  bool fSentWithoutLogin = false;
  void* fMulti = nullptr;  // CURLM*
};

// The SMTP server's URL: "smtp://host:port" or, for encSSL, "smtps://host:port"
// (an IPv6 address in brackets). Raises ESMTPSendError for an empty host or
// one holding characters that do not belong in a host name.
std::string SMTPServerURL(const TSMTPSettings& iSettings);

// A new random GUID in lower case without braces.
std::string NewMailGuid();
// The Date header of now, in local time.
std::string MailDateNow();

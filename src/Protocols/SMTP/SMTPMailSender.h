#pragma once
// Sends one e-mail per SMTP session, on the I/O reactor: no thread waits
// while the server is slow or silent, however many servers are. Plain,
// STARTTLS required after the greeting, or TLS from the first byte; the
// server's certificate is always verified (the system's store plus an
// optional CA file, TLS 1.2 or later). With credentials the login uses the
// first of CRAM-MD5, LOGIN and PLAIN that the session's EHLO reply offers
// (an anonymous mechanism is never chosen); a server that offers no login at
// all takes the mail without one.
//
// Every wait has its deadline: the connect time-out, the response time-out
// for each answer, and the session time-out for the whole session. A session
// given up on a server that still answers (a refusal, no common login
// mechanism) ends with QUIT, as a delivered one does. A stop request ends
// the session at once.

#include "Classes/Net/TlsTrust.h"
#include "Protocols/SMTP/SMTPProtocol.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>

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

struct TSMTPSessionOptions {
  static constexpr std::chrono::milliseconds cDefaultConnectTimeout{30000};
  static constexpr std::chrono::milliseconds cDefaultResponseTimeout{30000};
  static constexpr std::chrono::milliseconds cDefaultSessionTimeout{120000};

  std::chrono::milliseconds ConnectTimeout = cDefaultConnectTimeout;
  // Longest wait for any one answer of the server (or for it to take what we send).
  std::chrono::milliseconds ResponseTimeout = cDefaultResponseTimeout;
  // Longest session, from the connect to the farewell.
  std::chrono::milliseconds SessionTimeout = cDefaultSessionTimeout;
  std::stop_token Stop;
  // Receives one debug line per accepted TLS link: which trust rule accepted it.
  TTlsLogProc TlsLog;
};

struct TSMTPSessionResult {
  std::string Error;          // empty: the mail was delivered
  bool Aborted = false;       // the stop ended the session
  bool WithoutLogin = false;  // delivered without a login, credentials set, since the server offers none
};
// Called once, on an I/O thread: must not block.
using TSMTPSessionDone = std::function<void(const TSMTPSessionResult& iResult)>;

// Checks the mail and starts its session. Raises ESMTPSendError (or
// ESMTPMessageError for a bad address) at once for a mail that cannot go:
// no server, no valid sender, no recipient, a CA file that cannot be read.
void StartMailSession(const TSMTPSettings& iSettings, const TEmailInfo& iMail, TSMTPSessionOptions iOptions,
                      TSMTPSessionDone iDone);

// The same, waiting on the caller's thread for the outcome (the dialog's test
// button): raises ESMTPSendError with the reason. True when the mail went
// without a login although credentials are set.
bool SendMailAndWait(const TSMTPSettings& iSettings, const TEmailInfo& iMail, TSMTPSessionOptions iOptions);

// The SMTP server's address check: raises ESMTPSendError for an empty host,
// one holding characters that do not belong in a host name, or a port
// outside 1..65535.
void CheckSMTPServer(const TSMTPSettings& iSettings);

// A new random GUID in lower case without braces.
std::string NewMailGuid();
// The Date header of now, in local time.
std::string MailDateNow();

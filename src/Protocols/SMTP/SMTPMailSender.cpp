/*
 * Sends one e-mail over SMTP without a thread waiting on the server. StartMailSession checks the
 * server, port and addresses, builds the envelope commands and the MIME message, then starts a
 * TSMTPSession whose steps run as handlers on one I/O strand. The session goes through connect,
 * greeting, EHLO or HELO, STARTTLS or implicit TLS, login, MAIL FROM and RCPT TO, DATA and QUIT. A
 * per-step response timer and a session timer interrupt it by closing the socket. Every path ends
 * in End, which calls the done callback once with the error (empty on delivery), the abort flag
 * and the no-login flag; SendMailAndWait blocks on that result.
 */
#include "Protocols/SMTP/SMTPMailSender.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/TCPConnectAttempt.h"
#include "Classes/Text/Base64.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include <array>
#include <cctype>
#include <ctime>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <vector>

// Rejects an empty host, any character other than letters, digits, '.', '-' and '_' (plus ':' once
// the host contains one, for IPv6 literals), and ports outside 1..65535; "mail server" fails on
// its blank.
void CheckSMTPServer(const TSMTPSettings& iSettings)
{
  const std::string& host = iSettings.Host;
  if (host.empty()) throw ESMTPSendError("No SMTP server configured");
  const bool ipv6 = host.find(':') != std::string::npos;
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || (ipv6 && c == ':');
    if (!ok) throw ESMTPSendError(fmt::format("Invalid SMTP server name \"{}\"", host));
  }
  if (iSettings.Port < 1 || iSettings.Port > 65535) throw ESMTPSendError(fmt::format("Invalid SMTP port {}", iSettings.Port));
}

std::string NewMailGuid()
{
  // One generator per thread, so no locking, seeded once per thread from random_device.
  static thread_local std::mt19937_64 generator(std::random_device{}());
  const uint64_t high = (generator() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;               // version 4
  const uint64_t low = (generator() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // variant 1
  // The high word prints as 8-4-4 hex digits (bits 63-32, 31-16, 15-0) and the low word as 4-12
  // (bits 63-48, 47-0), the usual UUID layout.
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                     low >> 48, low & 0xFFFFFFFFFFFFull);
}

std::string MailDateNow()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // tm_year counts from 1900 and tm_mon from 0, hence the additions; tm_gmtoff is seconds east of
  // UTC, so 7200 becomes 120 minutes.
  localtime_r(&now, &local);
  return MailDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_wday, static_cast<int>(local.tm_gmtoff / 60));
}

namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using TTCP = TTCPConnectAttempt::TTCP;

std::string JoinBlanks(const std::vector<std::string>& iItems)
{
  std::string text;
  // Blanks go only between items: {"PLAIN", "LOGIN"} gives "PLAIN LOGIN", and an empty list gives
  // "".
  for (const std::string& item : iItems) text += (text.empty() ? "" : " ") + item;
  return text;
}

// What one session sends: the checked envelope and message.
struct TMailToSend {
  std::vector<std::string> Envelope;  // "MAIL FROM:<...>", then "RCPT TO:<...>" per recipient
  std::string Data;                   // the message as DATA sends it
};

// One SMTP session on a strand of the reactor. Each step sends a command and
// goes on from the server's reply; every wait has its deadline, and the
// session ends (End) exactly once, with the socket closed.
class TSMTPSession final : public std::enable_shared_from_this<TSMTPSession> {
public:
  // Members initialise in declaration order, and fStrand is declared before both timers, so the
  // timers are built on the strand and their handlers run there alongside the I/O handlers.
  TSMTPSession(const TSMTPSettings& iSettings, TSMTPSessionOptions iOptions, TMailToSend iMail,
               std::unique_ptr<TTlsTrust> iTrust, TSMTPSessionDone iDone)
      : fSettings(iSettings), fOptions(std::move(iOptions)), fMail(std::move(iMail)), fDone(std::move(iDone)),
        fStrand(NewIOStrand()), fStepTimer(fStrand), fSessionTimer(fStrand), fTrust(std::move(iTrust))
  {
  }

  // Needs the session to be owned by a shared_ptr already, since it uses weak_from_this and
  // shared_from_this.
  void Start()
  {
    // Set before anything runs on the strand, which resets it; a weak
    // reference, so that the session does not keep itself alive through it.
    fOnStop.emplace(fOptions.Stop, [weak = weak_from_this()] {
      // A stop may come from any thread; the abort is posted to the strand so session state is
      // only touched there, and nothing happens if the session is already gone.
      if (const auto self = weak.lock()) asio::post(self->fStrand, [self] { self->Abort(); });
    });
    // This handler, like every later one, holds a shared_ptr, so the session lives until its last
    // pending handler has run.
    asio::post(fStrand, [self = shared_from_this()] { self->Begin(); });
  }

private:
  using TStep = std::function<void()>;
  using TReplyStep = std::function<void(const TSMTPReply&)>;
  static constexpr size_t cMaxReplySize = 64 * 1024;

  // --- The dialog (all on the strand) ---

  void Begin()
  {
    // A stop that arrived before Begin ran ends the session without connecting.
    if (fAborted) return End("Sending aborted");
    // Bounds the whole dialog: on expiry the flag makes Cause report the session time-out once the
    // interrupted operation fails.
    fSessionTimer.expires_after(fOptions.SessionTimeout);
    fSessionTimer.async_wait([self = shared_from_this()](const boost::system::error_code& iError) {
      if (iError || self->fEnded) return;
      self->fSessionExpired = true;
      self->Interrupt();
    });
    fConnect = TTCPConnectAttempt::Start(
        fStrand, fSettings.Host, fSettings.Port, fOptions.ConnectTimeout,
        [self = shared_from_this()](const std::string& iError, std::optional<TTCP::socket> iSocket) {
          // Dropped once the attempt reports, so Interrupt does not cancel a finished attempt.
          self->fConnect.reset();
          if (!iError.empty()) return self->End(self->Cause(iError));
          self->Connected(std::move(*iSocket));
        });
  }

  void Connected(TTCP::socket iSocket)
  {
    boost::system::error_code error;
    const TTCP::endpoint local = iSocket.local_endpoint(error);
    // EHLO names this end by its address, the form for a client without a name of its own.
    fDomain = error ? std::string("[127.0.0.1]")
                    : local.address().is_v6() ? "[IPv6:" + local.address().to_string() + "]"
                                              : "[" + local.address().to_string() + "]";
    fPlain.emplace(std::move(iSocket));
    const TStep greeting = [self = shared_from_this()] {
      self->ReadReply([self](const TSMTPReply& iReply) {
        if (self->Expect(iReply, 220, "Session refused")) self->Hello();
      });
    };
    // With implicit TLS the handshake comes before the 220 greeting is read; otherwise the
    // greeting is read in clear.
    if (fSettings.Encryption == encSSL) return Handshake(greeting);
    greeting();
  }

  // EHLO, or HELO for a server that knows no extensions.
  void Hello()
  {
    Command("EHLO " + fDomain, [self = shared_from_this()](const TSMTPReply& iReply) {
      // Any 2xx reply to EHLO is parsed for extensions; otherwise HELO follows, and a HELO session
      // has no extensions, hence no STARTTLS and no login.
      if (iReply.Code / 100 == 2) return self->Offered(SMTPExtensionsOfReply(iReply));
      self->Command("HELO " + self->fDomain, [self](const TSMTPReply& iHelo) {
        if (self->Expect(iHelo, 250, "HELO refused")) self->Offered({});
      });
    });
  }

  void Offered(const TSMTPExtensions& iExtensions)
  {
    // After STARTTLS and its handshake, Hello runs again; fTls is then set, so this branch is
    // passed.
    if (fSettings.Encryption == encSTARTTLS && !fTls) {
      // Nothing goes out in clear when TLS was asked for.
      if (!iExtensions.StartTls) return GiveUp("The SMTP server offers no STARTTLS");
      return Command("STARTTLS", [self = shared_from_this()](const TSMTPReply& iReply) {
        if (self->Expect(iReply, 220, "STARTTLS refused")) self->Handshake([self] { self->Hello(); });
      });
    }
    // Without credentials the mail goes straight to the envelope.
    if (fSettings.User.empty() && fSettings.Password.empty()) return Envelope(0);
    if (iExtensions.Mechanisms.empty()) {
      // Credentials set but no AUTH offered: the mail still goes, and End reports fWithoutLogin
      // only if it is delivered.
      fWithoutLogin = true;
      return Envelope(0);
    }
    const std::string mechanism = ChooseSMTPAuthMechanism(iExtensions.Mechanisms);
    if (mechanism.empty())
      return GiveUp("no supported login mechanism (server offers " + JoinBlanks(iExtensions.Mechanisms) + ")");
    LogIn(mechanism);
  }

  void LogIn(const std::string& iMechanism)
  {
    // Every mechanism starts with AUTH and needs a 334 challenge. CRAM-MD5 answers the decoded
    // challenge once, and LOGIN sends the user, then the password. Any other chosen mechanism gets
    // the PLAIN form: NUL, user, NUL, password in one answer.
    Command("AUTH " + iMechanism, [self = shared_from_this(), iMechanism](const TSMTPReply& iChallenge) {
      if (!self->Expect(iChallenge, 334, cDenied)) return;
      const std::string& user = self->fSettings.User;
      const std::string& password = self->fSettings.Password;
      if (iMechanism == "CRAM-MD5") {
        std::string challenge;
        if (!Base64Decode(iChallenge.Text, challenge))
          return self->Command("*", [self](const TSMTPReply&) {  // cancels the exchange
            self->GiveUp("Login denied: the CRAM-MD5 challenge is no base64");
          });
        return self->Answer({CramMD5Response(user, password, challenge)}, 0);
      }
      if (iMechanism == "LOGIN") return self->Answer({user, password}, 0);
      self->Answer({std::string(1, '\0') + user + '\0' + password}, 0);
    });
  }

  // The answers of a login, one per challenge; the last one is accepted or not.
  void Answer(std::vector<std::string> iAnswers, size_t iIndex)
  {
    const std::string line = Base64Encode(iAnswers[iIndex]);
    Command(line, [self = shared_from_this(), answers = std::move(iAnswers), iIndex](const TSMTPReply& iReply) mutable {
      const bool last = iIndex + 1 == answers.size();
      // Each answer goes base64-encoded; answers before the last need 334, the last needs 235. For
      // LOGIN: user then 334, password then 235, then Envelope(0).
      if (!self->Expect(iReply, last ? 235 : 334, cDenied)) return;
      if (last) return self->Envelope(0);
      self->Answer(std::move(answers), iIndex + 1);
    });
  }

  // The envelope carries bare addresses; display names stay in the header.
  void Envelope(size_t iIndex)
  {
    // After the last RCPT TO, DATA follows.
    if (iIndex == fMail.Envelope.size()) return Data();
    const std::string& line = fMail.Envelope[iIndex];
    Command(line, [self = shared_from_this(), iIndex](const TSMTPReply& iReply) {
      const std::string what =
          iIndex == 0 ? std::string("Sender refused")
                      : fmt::format("Recipient {} refused", self->fMail.Envelope[iIndex].substr(8));
      if (self->Expect(iReply, 250, what)) self->Envelope(iIndex + 1);
    });
  }

  void Data()
  {
    Command("DATA", [self = shared_from_this()](const TSMTPReply& iReply) {
      if (!self->Expect(iReply, 354, "DATA refused")) return;
      // The message is moved into the write buffer, as it is sent only once, and only after the
      // 354 reply.
      self->Write(std::move(self->fMail.Data), [self] {
        self->ReadReply([self](const TSMTPReply& iAccepted) {
          if (!self->Expect(iAccepted, 250, "Message refused")) return;
          // From here an error during QUIT still ends with this empty outcome, because Failed
          // returns fOutcome once fQuitting is set.
          self->fOutcome.clear();  // delivered
          self->Quit();
        });
      });
    });
  }

  // --- Transport ---

  void Handshake(TStep iNext)
  {
    // The plain socket moves into the TLS stream and fPlain is emptied, so WithStream uses fTls
    // from then on.
    fTlsContext.emplace(ssl::context::tls_client);
    fTrust->Configure(fTlsContext->native_handle());
    fTls.emplace(std::move(*fPlain), *fTlsContext);
    fPlain.reset();
    fInput.clear();  // nothing said before the handshake counts after it
    SSL* link = fTls->native_handle();
    // Sets the server name for TLS on the link; if that fails, the session ends without QUIT.
    if (!SetTlsServerName(link, fSettings.Host)) return End("TLS setup failed");
    fCheck.emplace(*fTrust, fOptions.TlsLog);
    fCheck->Attach(link, fSettings.Host);
    // The handshake gets the same response time-out as any command.
    ArmStep();
    fTls->async_handshake(ssl::stream_base::client,
                          [self = shared_from_this(), next = std::move(iNext)](const boost::system::error_code& iError) {
                            self->StepDone();
                            if (!iError) return next();
                            // The rule's verdict says more than the handshake's error.
                            if (!self->fCheck->Refusal().empty() && !self->fAborted)
                              return self->End(self->fCheck->Refusal());
                            self->Failed(iError);
                          });
  }

  void Command(const std::string& iLine, TReplyStep iNext)
  {
    // SMTP lines end in CRLF; each command is followed by reading its reply.
    Write(iLine + "\r\n", [self = shared_from_this(), next = std::move(iNext)]() mutable { self->ReadReply(std::move(next)); });
  }

  void Write(std::string iBytes, TStep iNext)
  {
    // async_write needs its buffer to outlive this call, so it is a member; only one write is
    // pending at a time.
    fOutput = std::move(iBytes);
    ArmStep();
    WithStream([&](auto& ioStream) {
      asio::async_write(ioStream, asio::buffer(fOutput),
                        [self = shared_from_this(), next = std::move(iNext)](const boost::system::error_code& iError, size_t) {
                          self->StepDone();
                          if (iError) return self->Failed(iError);
                          next();
                        });
    });
  }

  void ReadReply(TReplyStep iNext)
  {
    try {
      // Takes a complete reply when one is already buffered; otherwise more is read and parsing is
      // tried again.
      if (std::optional<TSMTPReply> reply = TakeSMTPReply(fInput)) return iNext(*reply);
    } catch (const ESMTPMessageError& e) {
      return End(e.what());  // out of step: nothing more is said
    }
    // Input is capped at 64 KiB, so a reply that never completes cannot grow the buffer without
    // bound.
    if (fInput.size() > cMaxReplySize) return End("SMTP reply too long");
    ArmStep();
    WithStream([&](auto& ioStream) {
      ioStream.async_read_some(asio::buffer(fReadBuffer), [self = shared_from_this(), next = std::move(iNext)](
                                                              const boost::system::error_code& iError, size_t iBytes) mutable {
        self->StepDone();
        if (iError) return self->Failed(iError);
        self->fInput.append(self->fReadBuffer.data(), iBytes);
        self->ReadReply(std::move(next));
      });
    });
  }

  template <class F>
  void WithStream(F&& iUse)
  {
    // The same code serves the plain and TLS streams; iUse runs at once, so the callers'
    // by-reference captures still hold.
    if (fTls) iUse(*fTls);
    else iUse(*fPlain);
  }

  // The response time-out of the wait under way.
  void ArmStep()
  {
    // Each arm and StepDone bump the generation, so a timer handler from an earlier step that runs
    // late sees a different number and does nothing.
    const uint64_t generation = ++fStepGeneration;
    fStepTimer.expires_after(fOptions.ResponseTimeout);
    fStepTimer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& iError) {
      if (iError || generation != self->fStepGeneration || self->fEnded) return;
      self->fStepExpired = true;
      self->Interrupt();
    });
  }

  void StepDone()
  {
    ++fStepGeneration;
    fStepTimer.cancel();
  }

  // --- Ending ---

  // The reply must have the code (or, for 250, any 2xx code); otherwise the
  // session is given up.
  bool Expect(const TSMTPReply& iReply, int iCode, std::string_view iWhat)
  {
    // For 250 any 2xx passes, e.g. 251 for a forwarded recipient; other codes must match exactly.
    const bool ok = iCode == 250 ? iReply.Code / 100 == 2 : iReply.Code == iCode;
    if (!ok) GiveUp(fmt::format("{}: {} {}", iWhat, iReply.Code, iReply.Text));
    return ok;
  }

  // The server still answers: say goodbye, then end with the reason.
  void GiveUp(std::string iError)
  {
    fOutcome = std::move(iError);
    // The reason is kept in fOutcome and QUIT is still sent; its reply is ignored and End reports
    // the reason.
    Quit();
  }

  void Quit()
  {
    fQuitting = true;
    Command("QUIT", [self = shared_from_this()](const TSMTPReply&) { self->End(self->fOutcome); });
  }

  // An operation failed: why, as the session sees it.
  void Failed(const boost::system::error_code& iError)
  {
    if (fQuitting) return End(fOutcome);  // the farewell changes nothing
    // End of stream, in clear or as a truncated TLS stream, means the server hung up.
    const bool closed = iError == asio::error::eof || iError == ssl::error::stream_truncated;
    End(Cause(closed ? std::string("The SMTP server closed the connection") : iError.message()));
  }

  std::string Cause(const std::string& iError) const
  {
    // Order matters: Interrupt closes the socket, so the raw error would hide why; abort wins over
    // the session time-out, which wins over the step time-out.
    if (fAborted) return "Sending aborted";
    if (fSessionExpired)
      return fmt::format("The SMTP session took longer than {} ms", fOptions.SessionTimeout.count());
    if (fStepExpired) return fmt::format("No answer from the SMTP server within {} ms", fOptions.ResponseTimeout.count());
    return iError;
  }

  // Ends the operation under way; its handler ends the session.
  void Interrupt()
  {
    // Cancelling the connect or closing the socket makes the pending handler fail, and that
    // handler ends the session.
    if (fConnect) fConnect->Cancel();
    boost::system::error_code ignored;
    if (fTls) fTls->lowest_layer().close(ignored);
    if (fPlain) fPlain->close(ignored);
  }

  void Abort()
  {
    fAborted = true;
    if (!fEnded) Interrupt();
  }

  void End(const std::string& iError)
  {
    // Timers, stop and I/O may each try to end the session; only the first call does anything.
    if (fEnded) return;
    fEnded = true;
    StepDone();
    fSessionTimer.cancel();
    Interrupt();
    fOnStop.reset();  // waits for nothing but a post under way in the stopping thread
    // WithoutLogin is reported only for a delivered mail.
    TSMTPSessionResult result{iError, fAborted, iError.empty() && fWithoutLogin};
    TSMTPSessionDone done = std::move(fDone);
    fDone = {};
    // fDone was moved out and cleared before the call, so the callback cannot be run a second
    // time.
    done(result);
  }

  static constexpr std::string_view cDenied = "Login denied";

  const TSMTPSettings fSettings;
  const TSMTPSessionOptions fOptions;
  TMailToSend fMail;
  TSMTPSessionDone fDone;
  TIOStrand fStrand;
  asio::steady_timer fStepTimer;
  asio::steady_timer fSessionTimer;
  std::shared_ptr<TTCPConnectAttempt> fConnect;  // while connecting
  std::string fDomain;
  // Declared in the order they depend on each other: the link (last) goes first.
  std::unique_ptr<TTlsTrust> fTrust;  // with TLS only
  std::optional<TTlsPeerCheck> fCheck;
  std::optional<ssl::context> fTlsContext;
  std::optional<TTCP::socket> fPlain;
  std::optional<ssl::stream<TTCP::socket>> fTls;
  std::array<char, 4096> fReadBuffer{};
  std::string fInput;
  std::string fOutput;
  std::string fOutcome = "Sending aborted";  // what ends the session after QUIT
  uint64_t fStepGeneration = 0;
  bool fStepExpired = false;
  bool fSessionExpired = false;
  bool fAborted = false;
  bool fQuitting = false;
  bool fWithoutLogin = false;
  bool fEnded = false;
  // Declared last, so it is destroyed first and the stop callback is unregistered before the other
  // members go.
  std::optional<std::stop_callback<std::function<void()>>> fOnStop;
};

}  // namespace

void StartMailSession(const TSMTPSettings& iSettings, const TEmailInfo& iMail, TSMTPSessionOptions iOptions,
                      TSMTPSessionDone iDone)
{
  // These checks throw before a session exists, so for them the done callback is never called.
  CheckSMTPServer(iSettings);
  const std::vector<std::string> senders = SplitMailAddresses(iSettings.SenderAddress);
  // Exactly one sender address is required; "a@x, b@y" is refused.
  if (senders.size() != 1) throw ESMTPSendError("No valid sender address configured");
  const std::vector<std::string> recipients = SplitMailAddresses(iMail.Recipient);
  if (recipients.empty()) throw ESMTPSendError("No recipient address");
  TMailToSend mail;
  mail.Data = SMTPDataOfMessage(
      BuildMimeMessage({iSettings.SenderAddress, iMail.Recipient, iMail.Subject, iMail.Body, MailDateNow(), NewMailGuid()}));
  mail.Envelope.push_back("MAIL FROM:<" + MailboxAddress(senders[0]) + ">");
  for (const std::string& r : recipients) mail.Envelope.push_back("RCPT TO:<" + MailboxAddress(r) + ">");
  std::unique_ptr<TTlsTrust> trust;
  // A trust store is built only when TLS is asked for; its errors are rethrown as ESMTPSendError.
  if (iSettings.Encryption != encNone) {
    try {
      trust = std::make_unique<TTlsTrust>(iSettings.CAFile);
    } catch (const ETlsTrustError& e) {
      throw ESMTPSendError(e.what());
    }
  }
  // make_shared gives Start the ownership it needs; the temporary pointer dies here, and the
  // posted handler keeps the session alive.
  std::make_shared<TSMTPSession>(iSettings, std::move(iOptions), std::move(mail), std::move(trust), std::move(iDone))
      ->Start();
}

bool SendMailAndWait(const TSMTPSettings& iSettings, const TEmailInfo& iMail, TSMTPSessionOptions iOptions)
{
  std::promise<TSMTPSessionResult> ended;
  // The promise is filled from the strand by the done callback; get() waits for it, so the
  // by-reference capture lives long enough.
  StartMailSession(iSettings, iMail, std::move(iOptions),
                   [&ended](const TSMTPSessionResult& iResult) { ended.set_value(iResult); });
  const TSMTPSessionResult result = ended.get_future().get();
  if (!result.Error.empty()) throw ESMTPSendError(result.Error);
  // True only when the mail was delivered without a login although credentials were set.
  return result.WithoutLogin;
}

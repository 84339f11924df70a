#include "Protocols/SMTP/SMTPMailSender.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Text/Base64.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <optional>
#include <random>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* iHandle) const { curl_easy_cleanup(iHandle); }
};

template <class T>
void SetOpt(CURL* iHandle, CURLoption iOption, T iValue)
{
  if (curl_easy_setopt(iHandle, iOption, iValue) != CURLE_OK)
    throw ESMTPSendError(fmt::format("SMTP client setup failed (option {})", static_cast<int>(iOption)));
}

}  // namespace

std::string SMTPServerURL(const TSMTPSettings& iSettings)
{
  const std::string& host = iSettings.Host;
  if (host.empty()) throw ESMTPSendError("No SMTP server configured");
  const bool ipv6 = host.find(':') != std::string::npos;
  for (char c : host) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_' || (ipv6 && c == ':');
    if (!ok) throw ESMTPSendError(fmt::format("Invalid SMTP server name \"{}\"", host));
  }
  if (iSettings.Port < 1 || iSettings.Port > 65535) throw ESMTPSendError(fmt::format("Invalid SMTP port {}", iSettings.Port));
  return fmt::format("{}://{}{}{}:{}", iSettings.Encryption == encSSL ? "smtps" : "smtp", ipv6 ? "[" : "", host,
                     ipv6 ? "]" : "", iSettings.Port);
}

std::string NewMailGuid()
{
  static thread_local std::mt19937_64 generator(std::random_device{}());
  const uint64_t high = (generator() & 0xFFFFFFFFFFFF0FFFull) | 0x4000ull;               // version 4
  const uint64_t low = (generator() & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;    // variant 1
  return fmt::format("{:08x}-{:04x}-{:04x}-{:04x}-{:012x}", high >> 32, (high >> 16) & 0xFFFF, high & 0xFFFF,
                     low >> 48, low & 0xFFFFFFFFFFFFull);
}

std::string MailDateNow()
{
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return MailDate(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  local.tm_wday, static_cast<int>(local.tm_gmtoff / 60));
}

TSMTPMailSender::TSMTPMailSender(TSMTPSettings iSettings) : fSettings(std::move(iSettings))
{
  HttpClientGlobalInit();
  fMulti = curl_multi_init();
  if (!fMulti) throw ESMTPSendError("SMTP client setup failed");
}

TSMTPMailSender::~TSMTPMailSender()
{
  curl_multi_cleanup(static_cast<CURLM*>(fMulti));
}

void TSMTPMailSender::Abort()
{
  fAborted.store(true);
  {
    std::lock_guard lock(fSocketLock);
    if (fSocket >= 0) shutdown(fSocket, SHUT_RDWR);
  }
  curl_multi_wakeup(static_cast<CURLM*>(fMulti));
}

curl_socket_t TSMTPMailSender::OpenSocket(void* iSelf, curlsocktype, curl_sockaddr* iAddress)
{
  auto& self = *static_cast<TSMTPMailSender*>(iSelf);
  std::lock_guard lock(self.fSocketLock);
  if (self.fAborted.load()) return CURL_SOCKET_BAD;
  const int fd = socket(iAddress->family, iAddress->socktype | SOCK_CLOEXEC, iAddress->protocol);
  if (fd < 0) return CURL_SOCKET_BAD;
  self.fSocket = fd;
  return fd;
}

int TSMTPMailSender::CloseSocket(void* iSelf, curl_socket_t iSocket)
{
  auto& self = *static_cast<TSMTPMailSender*>(iSelf);
  std::lock_guard lock(self.fSocketLock);
  if (self.fSocket == iSocket) self.fSocket = -1;
  return close(iSocket);
}

void TSMTPMailSender::SetServerOptions(CURL* ioHandle, const std::string& iURL, TCurlTlsTrust& ioTls,
                                       char* oErrorBuffer)
{
  CURL* c = ioHandle;
  SetOpt(c, CURLOPT_URL, iURL.c_str());
  SetOpt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  SetOpt(c, CURLOPT_NOSIGNAL, 1L);
  SetOpt(c, CURLOPT_OPENSOCKETFUNCTION, &TSMTPMailSender::OpenSocket);
  SetOpt(c, CURLOPT_OPENSOCKETDATA, this);
  SetOpt(c, CURLOPT_CLOSESOCKETFUNCTION, &TSMTPMailSender::CloseSocket);
  SetOpt(c, CURLOPT_CLOSESOCKETDATA, this);
  SetOpt(c, CURLOPT_ERRORBUFFER, oErrorBuffer);
  SetOpt(c, CURLOPT_USE_SSL, static_cast<long>(fSettings.Encryption == encSTARTTLS ? CURLUSESSL_ALL : CURLUSESSL_NONE));
  ioTls.Apply(c);
  SetOpt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, ConnectTimeout.count())));
  SetOpt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT,
         static_cast<long>(std::max<int64_t>(1, (ResponseTimeout.count() + 999) / 1000)));
}

void TSMTPMailSender::Connect(CURL* ioHandle, const TCurlTlsTrust& iTls, const char* iErrorBuffer)
{
  // On the multi handle, so Abort() can wake the wait.
  auto* multi = static_cast<CURLM*>(fMulti);
  if (curl_multi_add_handle(multi, ioHandle) != CURLM_OK) throw ESMTPSendError("SMTP client setup failed");
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done && !fAborted.load()) {
    int running = 0;
    if (const CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      curl_multi_remove_handle(multi, ioHandle);
      throw ESMTPSendError(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == ioHandle) {
        result = msg->data.result;
        done = true;
      }
    if (!done) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  if (done && result == CURLE_OK) return;
  curl_multi_remove_handle(multi, ioHandle);
  if (!done) throw ESMTPSendError("Sending aborted");
  const std::string refusal = iTls.Refusal();
  throw ESMTPSendError(!refusal.empty() ? refusal : iErrorBuffer[0] ? iErrorBuffer : curl_easy_strerror(result));
}

namespace {

// The server's EHLO replies as libcurl's debug hook shows them: the
// mechanisms of the last one (EHLO is said again after STARTTLS).
struct TEhloReplies {
  std::vector<std::string> Mechanisms;
  static int OnDebug(CURL*, curl_infotype iType, char* iData, size_t iSize, void* iSelf)
  {
    auto& self = *static_cast<TEhloReplies*>(iSelf);
    const std::string_view line(iData, iSize);
    if (iType == CURLINFO_HEADER_OUT && (line.starts_with("EHLO") || line.starts_with("ehlo")))
      self.Mechanisms.clear();
    if (iType == CURLINFO_HEADER_IN)
      if (std::vector<std::string> offered = SMTPAuthMechanismsOfLine(line); !offered.empty())
        self.Mechanisms = std::move(offered);
    return 0;
  }
};

// The dialog after EHLO over the connection libcurl opened (TLS included):
// a command out, its reply in, each reply within the response time-out. A
// shut-down socket (Abort) ends any wait at once.
class TSMTPDialog {
public:
  TSMTPDialog(CURL* iHandle, std::chrono::milliseconds iTimeout, const std::atomic<bool>& iAborted)
      : fHandle(iHandle), fTimeout(iTimeout), fAborted(iAborted)
  {
    if (curl_easy_getinfo(iHandle, CURLINFO_ACTIVESOCKET, &fSocket) != CURLE_OK || fSocket == CURL_SOCKET_BAD)
      throw ESMTPSendError("SMTP connection lost");
  }

  TSMTPReply Command(std::string_view iLine)
  {
    Write(std::string(iLine) + "\r\n");
    return Reply();
  }

  // Says goodbye to a server that is still talking (it answered the last
  // command, if not as we wished): the session ends in order, not by a drop.
  void Quit()
  {
    if (fBroken || fAborted.load()) return;
    try {
      Command("QUIT");
    } catch (const std::exception&) {
      // the session is over either way
    }
  }

  void Write(std::string_view iBytes)
  {
    TBreakOnThrow guard(fBroken);
    // The time-out counts from the last progress, so a long message is no fault.
    auto deadline = std::chrono::steady_clock::now() + fTimeout;
    while (!iBytes.empty()) {
      size_t sent = 0;
      const CURLcode result = curl_easy_send(fHandle, iBytes.data(), iBytes.size(), &sent);
      if (result == CURLE_AGAIN) {
        Wait(POLLOUT, deadline);
        continue;
      }
      if (result != CURLE_OK) throw ESMTPSendError(fAborted.load() ? "Sending aborted" : curl_easy_strerror(result));
      iBytes.remove_prefix(sent);
      deadline = std::chrono::steady_clock::now() + fTimeout;
    }
  }

  TSMTPReply Reply()
  {
    TBreakOnThrow guard(fBroken);
    const auto deadline = std::chrono::steady_clock::now() + fTimeout;
    while (true) {
      if (std::optional<TSMTPReply> reply = TakeSMTPReply(fBuffer)) return *reply;
      char buffer[4096];
      size_t received = 0;
      const CURLcode result = curl_easy_recv(fHandle, buffer, sizeof buffer, &received);
      if (result == CURLE_AGAIN) {
        Wait(POLLIN, deadline);
        continue;
      }
      if (fAborted.load()) throw ESMTPSendError("Sending aborted");
      if (result != CURLE_OK) throw ESMTPSendError(curl_easy_strerror(result));
      if (received == 0) throw ESMTPSendError("The SMTP server closed the connection");
      if (fBuffer.size() + received > cMaxReplySize) throw ESMTPSendError("SMTP reply too long");
      fBuffer.append(buffer, received);
    }
  }

private:
  static constexpr size_t cMaxReplySize = 64 * 1024;

  // A write or read that fails leaves the stream out of step: nothing more is said.
  struct TBreakOnThrow {
    bool& Broken;
    const int Exceptions = std::uncaught_exceptions();
    ~TBreakOnThrow()
    {
      if (std::uncaught_exceptions() > Exceptions) Broken = true;
    }
  };

  void Wait(short iEvents, std::chrono::steady_clock::time_point iDeadline)
  {
    if (fAborted.load()) throw ESMTPSendError("Sending aborted");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      throw ESMTPSendError(fmt::format("No answer from the SMTP server within {} ms", fTimeout.count()));
    pollfd descriptor{static_cast<int>(fSocket), iEvents, 0};
    if (poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000))) < 0 && errno != EINTR)
      throw ESMTPSendError(std::strerror(errno));
  }

  CURL* fHandle;
  std::chrono::milliseconds fTimeout;
  const std::atomic<bool>& fAborted;
  curl_socket_t fSocket = CURL_SOCKET_BAD;
  std::string fBuffer;
  bool fBroken = false;
};

// The reply must have the code (or, for iCode 250, any 2xx code).
void ExpectReply(const TSMTPReply& iReply, int iCode, std::string_view iWhat)
{
  const bool ok = iCode == 250 ? iReply.Code / 100 == 2 : iReply.Code == iCode;
  if (!ok) throw ESMTPSendError(fmt::format("{}: {} {}", iWhat, iReply.Code, iReply.Text));
}

void LogIn(TSMTPDialog& ioDialog, const std::string& iMechanism, const std::string& iUser, const std::string& iPassword)
{
  constexpr std::string_view cDenied = "Login denied";
  std::vector<std::string> answers;  // one per challenge
  if (iMechanism == "CRAM-MD5") {
    const TSMTPReply challenge = ioDialog.Command("AUTH CRAM-MD5");
    ExpectReply(challenge, 334, cDenied);
    std::string bytes;
    if (!Base64Decode(challenge.Text, bytes)) {
      ioDialog.Command("*");  // cancels the exchange
      throw ESMTPSendError("Login denied: the CRAM-MD5 challenge is no base64");
    }
    answers = {CramMD5Response(iUser, iPassword, bytes)};
  } else {
    ExpectReply(ioDialog.Command("AUTH " + iMechanism), 334, cDenied);
    answers = iMechanism == "LOGIN" ? std::vector<std::string>{iUser, iPassword}
                                    : std::vector<std::string>{std::string(1, '\0') + iUser + '\0' + iPassword};
  }
  for (size_t i = 0; i < answers.size(); ++i)
    ExpectReply(ioDialog.Command(Base64Encode(answers[i])), i + 1 < answers.size() ? 334 : 235, cDenied);
}

std::string JoinBlanks(const std::vector<std::string>& iItems)
{
  std::string text;
  for (const std::string& item : iItems) text += (text.empty() ? "" : " ") + item;
  return text;
}

// Logs in (when credentials are set and the server offers a login) and
// delivers the mail; true when it went without a login.
bool Deliver(TSMTPDialog& ioDialog, const TSMTPSettings& iSettings, const std::vector<std::string>& iMechanisms,
             const std::vector<std::string>& iEnvelope, const std::string& iMessage);

}  // namespace

void TSMTPMailSender::Send(const TEmailInfo& iMail)
{
  fSentWithoutLogin = false;
  const std::string url = SMTPServerURL(fSettings);
  const std::vector<std::string> senders = SplitMailAddresses(fSettings.SenderAddress);
  if (senders.size() != 1) throw ESMTPSendError("No valid sender address configured");
  const std::vector<std::string> recipients = SplitMailAddresses(iMail.Recipient);
  if (recipients.empty()) throw ESMTPSendError("No recipient address");
  const std::string message = BuildMimeMessage({fSettings.SenderAddress, iMail.Recipient, iMail.Subject, iMail.Body,
                                                MailDateNow(), NewMailGuid()});
  std::vector<std::string> envelope;
  envelope.push_back("MAIL FROM:<" + MailboxAddress(senders[0]) + ">");
  for (const std::string& r : recipients) envelope.push_back("RCPT TO:<" + MailboxAddress(r) + ">");

  std::optional<TCurlTlsTrust> tls;
  try {
    tls.emplace(fSettings.CAFile, TlsLog);
  } catch (const ETlsTrustError& e) {
    throw ESMTPSendError(e.what());
  }

  // libcurl connects as far as EHLO (and STARTTLS); without credentials it
  // logs in with nothing. The rest of the session is ours.
  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw ESMTPSendError("SMTP client setup failed");
  CURL* c = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetServerOptions(c, url, *tls, errorBuffer);
  SetOpt(c, CURLOPT_CONNECT_ONLY, 1L);  // such a link is never reused for another mail
  TEhloReplies ehlo;
  SetOpt(c, CURLOPT_VERBOSE, 1L);  // the lines reach OnDebug only, never standard error
  SetOpt(c, CURLOPT_DEBUGFUNCTION, &TEhloReplies::OnDebug);
  SetOpt(c, CURLOPT_DEBUGDATA, &ehlo);

  std::stop_callback onStop(fStopToken, [this] { Abort(); });
  Connect(c, *tls, errorBuffer);
  // The link ends with the mail, also after a failure: shut down first, so
  // libcurl's own farewell when it drops the link cannot wait on the server.
  struct TOnMulti {
    TSMTPMailSender& Sender;
    CURL* Handle;
    ~TOnMulti()
    {
      {
        std::lock_guard lock(Sender.fSocketLock);
        if (Sender.fSocket >= 0) shutdown(Sender.fSocket, SHUT_RDWR);
      }
      curl_multi_remove_handle(static_cast<CURLM*>(Sender.fMulti), Handle);
    }
  } onMulti{*this, c};

  TSMTPDialog dialog(c, std::chrono::milliseconds(std::max<int64_t>(1, ResponseTimeout.count())), fAborted);
  try {
    fSentWithoutLogin = Deliver(dialog, fSettings, ehlo.Mechanisms, envelope, message);
  } catch (const ESMTPSendError&) {
    dialog.Quit();
    throw;
  }
}

namespace {

bool Deliver(TSMTPDialog& ioDialog, const TSMTPSettings& iSettings, const std::vector<std::string>& iMechanisms,
             const std::vector<std::string>& iEnvelope, const std::string& iMessage)
{
  TSMTPDialog& dialog = ioDialog;
  const std::vector<std::string>& envelope = iEnvelope;
  bool withoutLogin = false;
  if (!iSettings.User.empty() || !iSettings.Password.empty()) {
    if (iMechanisms.empty()) {
      withoutLogin = true;
    } else {
      const std::string mechanism = ChooseSMTPAuthMechanism(iMechanisms);
      if (mechanism.empty())
        throw ESMTPSendError("no supported login mechanism (server offers " + JoinBlanks(iMechanisms) + ")");
      LogIn(dialog, mechanism, iSettings.User, iSettings.Password);
    }
  }
  // The envelope carries bare addresses; display names stay in the header.
  ExpectReply(dialog.Command(envelope[0]), 250, "Sender refused");
  for (size_t i = 1; i < envelope.size(); ++i)
    ExpectReply(dialog.Command(envelope[i]), 250, fmt::format("Recipient {} refused", envelope[i].substr(8)));
  ExpectReply(dialog.Command("DATA"), 354, "DATA refused");
  dialog.Write(SMTPDataOfMessage(iMessage));
  ExpectReply(dialog.Reply(), 250, "Message refused");
  dialog.Quit();  // the mail is delivered; a farewell that goes wrong changes nothing
  return withoutLogin;
}

}  // namespace

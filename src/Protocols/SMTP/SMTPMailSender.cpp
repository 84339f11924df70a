#include "Protocols/SMTP/SMTPMailSender.h"

#include "Classes/IdHTTPEx.h"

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

#include <sys/socket.h>
#include <unistd.h>

namespace {

struct CurlEasyDeleter {
  void operator()(CURL* iHandle) const { curl_easy_cleanup(iHandle); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* iList) const { curl_slist_free_all(iList); }
};

template <class T>
void SetOpt(CURL* iHandle, CURLoption iOption, T iValue)
{
  if (curl_easy_setopt(iHandle, iOption, iValue) != CURLE_OK)
    throw ESMTPSendError(fmt::format("SMTP client setup failed (option {})", static_cast<int>(iOption)));
}

// The message handed to libcurl piece by piece.
struct TUpload {
  std::string_view Rest;
  static size_t Read(char* oBuffer, size_t iSize, size_t iCount, void* iSelf)
  {
    auto& upload = *static_cast<TUpload*>(iSelf);
    const size_t n = std::min(iSize * iCount, upload.Rest.size());
    std::memcpy(oBuffer, upload.Rest.data(), n);
    upload.Rest.remove_prefix(n);
    return n;
  }
};

void AppendList(std::unique_ptr<curl_slist, CurlSlistDeleter>& ioList, const std::string& iLine)
{
  curl_slist* list = curl_slist_append(ioList.get(), iLine.c_str());
  if (!list) throw ESMTPSendError("Out of memory");
  ioList.release();
  ioList.reset(list);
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
  SetOpt(c, CURLOPT_FORBID_REUSE, 1L);  // one exchange, one connection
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

void TSMTPMailSender::Perform(CURL* ioHandle, const TCurlTlsTrust& iTls, const char* iErrorBuffer)
{
  // On the multi handle, so Abort() can wake the wait.
  auto* multi = static_cast<CURLM*>(fMulti);
  std::stop_callback onStop(fStopToken, [this] { Abort(); });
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
  curl_multi_remove_handle(multi, ioHandle);
  if (!done) throw ESMTPSendError("Sending aborted");
  if (result != CURLE_OK) {
    const std::string refusal = iTls.Refusal();
    throw ESMTPSendError(!refusal.empty() ? refusal : iErrorBuffer[0] ? iErrorBuffer : curl_easy_strerror(result));
  }
}

std::vector<std::string> TSMTPMailSender::OfferedAuthMechanisms(const std::string& iURL, TCurlTlsTrust& ioTls)
{
  // The library picks PLAIN before LOGIN; the mechanism is chosen here from
  // what the server offers, asked over a connection of its own that says
  // EHLO (again after STARTTLS), NOOP and QUIT, without credentials.
  struct TEhloReplies {
    std::vector<std::string> Mechanisms;  // of the last EHLO reply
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
    static size_t Discard(char*, size_t iSize, size_t iCount, void*) { return iSize * iCount; }
  } replies;

  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw ESMTPSendError("SMTP client setup failed");
  CURL* c = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetServerOptions(c, iURL, ioTls, errorBuffer);
  SetOpt(c, CURLOPT_CUSTOMREQUEST, "NOOP");
  SetOpt(c, CURLOPT_WRITEFUNCTION, &TEhloReplies::Discard);
  SetOpt(c, CURLOPT_VERBOSE, 1L);  // the lines reach OnDebug only, never standard error
  SetOpt(c, CURLOPT_DEBUGFUNCTION, &TEhloReplies::OnDebug);
  SetOpt(c, CURLOPT_DEBUGDATA, &replies);
  Perform(c, ioTls, errorBuffer);
  return replies.Mechanisms;
}

void TSMTPMailSender::Send(const TEmailInfo& iMail)
{
  const std::string url = SMTPServerURL(fSettings);
  const std::vector<std::string> senders = SplitMailAddresses(fSettings.SenderAddress);
  if (senders.size() != 1) throw ESMTPSendError("No valid sender address configured");
  const std::vector<std::string> recipients = SplitMailAddresses(iMail.Recipient);
  if (recipients.empty()) throw ESMTPSendError("No recipient address");
  const std::string message = BuildMimeMessage({fSettings.SenderAddress, iMail.Recipient, iMail.Subject, iMail.Body,
                                                MailDateNow(), NewMailGuid()});

  std::optional<TCurlTlsTrust> tls;
  try {
    tls.emplace(fSettings.CAFile, TlsLog);
  } catch (const ETlsTrustError& e) {
    throw ESMTPSendError(e.what());
  }
  const bool login = !fSettings.User.empty() || !fSettings.Password.empty();
  // Only mechanisms that prove the credentials; never EXTERNAL or ANONYMOUS.
  // A server offering none of them refuses the login before any is sent.
  std::string loginOptions = "AUTH=CRAM-MD5;AUTH=LOGIN;AUTH=PLAIN";
  if (login)
    if (const std::string mechanism = ChooseSMTPAuthMechanism(OfferedAuthMechanisms(url, *tls)); !mechanism.empty())
      loginOptions = "AUTH=" + mechanism;

  std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) throw ESMTPSendError("SMTP client setup failed");
  CURL* c = handle.get();
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetServerOptions(c, url, *tls, errorBuffer);
  if (login) {
    SetOpt(c, CURLOPT_USERNAME, fSettings.User.c_str());
    SetOpt(c, CURLOPT_PASSWORD, fSettings.Password.c_str());
    SetOpt(c, CURLOPT_LOGIN_OPTIONS, loginOptions.c_str());
  }
  // The envelope carries bare addresses; display names stay in the header.
  SetOpt(c, CURLOPT_MAIL_FROM, ("<" + MailboxAddress(senders[0]) + ">").c_str());
  std::unique_ptr<curl_slist, CurlSlistDeleter> rcpt;
  for (const std::string& r : recipients) AppendList(rcpt, "<" + MailboxAddress(r) + ">");
  SetOpt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  TUpload upload{message};
  SetOpt(c, CURLOPT_UPLOAD, 1L);
  SetOpt(c, CURLOPT_READFUNCTION, &TUpload::Read);
  SetOpt(c, CURLOPT_READDATA, &upload);
  SetOpt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  Perform(c, *tls, errorBuffer);
}

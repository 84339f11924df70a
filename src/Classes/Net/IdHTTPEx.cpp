#include "Classes/Net/IdHTTPEx.h"

#include "Classes/Net/CurlMulti.h"
#include "Classes/Net/IOReactor.h"
#include "Classes/Net/NameResolver.h"

#include "Classes/Text/Base64.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/Charset.h"
#include "Classes/Text/PercentEncoding.h"
#include "Classes/Text/Utf8.h"
#include "OrdalinkVersion.h"

#include <curl/curl.h>
#include <boost/asio/steady_timer.hpp>
#include <openssl/ssl.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b)
{
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A header value from a caller must stay one header line.
void CheckHeaderText(std::string_view iText, const char* iWhat)
{
  if (iText.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EIdException(fmt::sprintf("Invalid %s: line breaks are not allowed in HTTP headers", iWhat));
}

// The charset parameter of a Content-Type value, or empty.
std::string CharSetOf(std::string_view iContentType)
{
  size_t pos = iContentType.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = iContentType.substr(pos + 1);
    const size_t next = rest.find(';');
    std::string_view param = TrimBlanks(rest.substr(0, next));
    const size_t eq = param.find('=');
    if (eq != std::string_view::npos && EqualsNoCase(TrimBlanks(param.substr(0, eq)), "charset")) {
      std::string_view value = TrimBlanks(param.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

// Without a declared character set, valid UTF-8 is taken as such and
// anything else as ISO-8859-1 (the old default of HTTP text).
std::string DecodeReply(const std::string& iBytes, const std::string& iCharSet)
{
  if (iCharSet.empty())
    return IsValidUtf8(iBytes) ? iBytes : CharsetToUtf8(iBytes, "iso-8859-1");
  return CharsetToUtf8(iBytes, iCharSet);
}

struct CurlEasyDeleter {
  void operator()(CURL* p) const { curl_easy_cleanup(p); }
};
struct CurlSlistDeleter {
  void operator()(curl_slist* p) const { curl_slist_free_all(p); }
};
struct CurlMimeDeleter {
  void operator()(curl_mime* p) const { curl_mime_free(p); }
};

// Bytes libcurl takes from a socket at a time (its default: 16 KiB).
constexpr long cReceiveBufferSize = 128 * 1024;

template <typename T>
void SetOpt(CURL* iCurl, CURLoption iOption, T iValue)
{
  const CURLcode rc = curl_easy_setopt(iCurl, iOption, iValue);
  if (rc != CURLE_OK)
    throw EIdException(fmt::sprintf("HTTP client setup failed: %s", curl_easy_strerror(rc)));
}

}  // namespace

void HttpClientGlobalInit()
{
  static std::once_flag once;
  static CURLcode result = CURLE_OK;
  std::call_once(once, [] { result = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (result != CURLE_OK)
    throw EIdException(fmt::sprintf("HTTP library initialisation failed: %s", curl_easy_strerror(result)));
}

namespace {

CURLcode CurlTlsContext(CURL* iCurl, void* iContext, void* iSelf)
{
  return static_cast<TCurlTlsTrust*>(iSelf)->PrepareLink(iCurl, iContext) ? CURLE_OK : CURLE_SSL_CERTPROBLEM;
}

}  // namespace

TCurlTlsTrust::TCurlTlsTrust(const std::string& iCAFile, TTlsLogProc iLog)
    : fTrust(iCAFile), fCheck(fTrust, std::move(iLog))
{
}

void TCurlTlsTrust::Apply(void* ioCurl)
{
  CURL* c = static_cast<CURL*>(ioCurl);
  SetOpt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  SetOpt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  // The host name is checked by the rule inside OpenSSL's verification,
  // where a pinned certificate is let through; libcurl's own later check
  // would refuse it again.
  SetOpt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // The trust store is made anew for each link, never shared between
  // requests with other CA files.
  SetOpt(c, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  SetOpt(c, CURLOPT_SSL_CTX_FUNCTION, &CurlTlsContext);
  SetOpt(c, CURLOPT_SSL_CTX_DATA, this);
}

std::string TCurlTlsTrust::Refusal() const
{
  return fSetupError.empty() ? fCheck.Refusal() : fSetupError;
}

bool TCurlTlsTrust::PrepareLink(void* iCurl, void* iContext) noexcept
{
  try {
    char* url = nullptr;
    curl_easy_getinfo(static_cast<CURL*>(iCurl), CURLINFO_EFFECTIVE_URL, &url);  // the link being made
    const std::string host = UrlHostOf(url ? url : "");
    if (host.empty()) throw ETlsTrustError("TLS link without a host name");
    auto* context = static_cast<SSL_CTX*>(iContext);
    fTrust.Configure(context);
    fCheck.Attach(context, host);
    return true;
  } catch (const std::exception& e) {
    fSetupError = e.what();
    return false;
  }
}

std::string UrlHostOf(const std::string& iURL)
{
  CURLU* url = curl_url();
  if (!url) return {};
  std::string result;
  char* host = nullptr;
  if (curl_url_set(url, CURLUPART_URL, iURL.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
    result = host;
    curl_free(host);
  }
  curl_url_cleanup(url);
  if (result.size() >= 2 && result.front() == '[' && result.back() == ']') result = result.substr(1, result.size() - 2);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return result;
}

std::string HttpFormEncode(std::string_view iText)
{
  return PercentEncode(
    iText, [](unsigned char c) { return IsAsciiAlphanumeric(c) || c == '*' || c == '-' || c == '.' || c == '_'; }, true);
}

TIdFormDataPart TIdFormDataPart::Field(std::string iName, std::string iValue, std::string iCharSet)
{
  TIdFormDataPart part;
  part.Name = std::move(iName);
  part.Data = std::move(iValue);
  if (!iCharSet.empty()) {
    part.ContentType = "text/plain";
    part.CharSet = std::move(iCharSet);
  }
  return part;
}

TIdFormDataPart TIdFormDataPart::File(std::string iName, const std::string& iPath, std::string iContentType)
{
  std::ifstream in(iPath, std::ios::binary);
  if (!in)
    throw EIdException(fmt::sprintf("Cannot open file \"%s\"", iPath));
  TIdFormDataPart part;
  part.Name = std::move(iName);
  part.Data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad())
    throw EIdException(fmt::sprintf("Cannot read file \"%s\"", iPath));
  const size_t slash = iPath.find_last_of('/');
  part.FileName = slash == std::string::npos ? iPath : iPath.substr(slash + 1);
  part.ContentType = std::move(iContentType);
  return part;
}

TIdHTTPRequest TIdHTTPRequest::Get(std::string iURL)
{
  TIdHTTPRequest request;
  request.URL = std::move(iURL);
  return request;
}

TIdHTTPRequest TIdHTTPRequest::Delete(std::string iURL)
{
  TIdHTTPRequest request;
  request.Method = "DELETE";
  request.URL = std::move(iURL);
  return request;
}

TIdHTTPRequest TIdHTTPRequest::Post(std::string iURL, std::string iBody)
{
  TIdHTTPRequest request;
  request.Method = "POST";
  request.URL = std::move(iURL);
  request.Body = std::move(iBody);
  return request;
}

TIdHTTPRequest TIdHTTPRequest::Put(std::string iURL, std::string iBody)
{
  TIdHTTPRequest request = Post(std::move(iURL), std::move(iBody));
  request.Method = "PUT";
  return request;
}

TIdHTTPRequest TIdHTTPRequest::PostForm(std::string iURL,
                                        const std::vector<std::pair<std::string, std::string>>& iFields)
{
  std::string body;
  for (const auto& [name, value] : iFields) {
    if (!body.empty())
      body += '&';
    body += HttpFormEncode(name);
    body += '=';
    body += HttpFormEncode(value);
  }
  TIdHTTPRequest request = Post(std::move(iURL), std::move(body));
  request.ContentType = "application/x-www-form-urlencoded";
  return request;
}

TIdHTTPRequest TIdHTTPRequest::PostFormData(std::string iURL, std::vector<TIdFormDataPart> iParts)
{
  TIdHTTPRequest request;
  request.Method = "POST";
  request.URL = std::move(iURL);
  request.Parts = std::move(iParts);
  return request;
}

// One request under way: the easy handle and everything it points to, and
// what the reply brought so far. libcurl's callbacks run on the curl strand.
struct TIdHTTPEx::TTransfer : std::enable_shared_from_this<TIdHTTPEx::TTransfer> {
  // Why a callback ended the transfer.
  enum class TStop {
    None,
    TooLarge,        // a kept body past its bound
    HeaderTooLarge,  // a header past its bound
    Enough,          // a dropped body past its bound: the reply counts as whole
  };

  TIdHTTPRequest Request;
  std::unique_ptr<CURL, CurlEasyDeleter> Easy;
  std::unique_ptr<curl_slist, CurlSlistDeleter> HeaderLines;
  std::unique_ptr<curl_slist, CurlSlistDeleter> HostAddresses;  // CURLOPT_RESOLVE: the URL's host looked up
  std::unique_ptr<curl_mime, CurlMimeDeleter> Mime;
  std::optional<TCurlTlsTrust> Tls;
  char ErrorBuffer[CURL_ERROR_SIZE] = {};
  size_t MaxReplySize = 0;
  bool KeepBody = true;
  int Timeout = 0;  // ms, for the error text
  std::string Host, HostPort;  // of the URL, for CURLOPT_RESOLVE

  bool Connected = false;  // TCP and TLS stand: a time-out is the reply's
  // The request's deadline, counted from the connection on; armed and
  // cancelled on the curl strand, its handler on any reactor thread.
  std::optional<boost::asio::steady_timer> Deadline;
  std::atomic<bool> TimedOut{false};
  std::shared_ptr<TRunState> Run;
  uint64_t Id = 0;  // at the curl driver while it runs; guarded by Run->Lock
  TStop Stop = TStop::None;
  size_t TurnBytes = 0;  // body bytes taken since the driver last let the transfer go on
  // Of the current reply (a redirect's or an interim one's start afresh).
  size_t BodyBytes = 0;      // kept or not
  size_t HeaderBytes = 0;
  bool HeaderEnded = false;  // its blank line came
  std::string Body;
  std::string StatusLine;
  std::vector<std::string> Headers;
  TDone Done;
  // A stop request aborts; made when the request starts, gone when it ended.
  std::optional<std::stop_callback<std::function<void()>>> OnStop;

  static size_t OnWrite(char* iData, size_t iSize, size_t iCount, void* iUser)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    const size_t n = iSize * iCount;
    if (self->BodyBytes == 0) {
      // A body whose declared length is past the bound ends before any of it is taken.
      curl_off_t length = -1;
      curl_easy_getinfo(self->Easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (length > 0 && static_cast<uint64_t>(length) > self->MaxReplySize) return self->EndBody();
      if (length > 0 && self->KeepBody) self->Body.reserve(static_cast<size_t>(length));
    }
    if (self->TurnBytes >= static_cast<size_t>(cReceiveBufferSize) && self->YieldTurn()) return CURL_WRITEFUNC_PAUSE;
    self->TurnBytes += n;
    self->BodyBytes += n;
    if (self->BodyBytes > self->MaxReplySize) return self->EndBody();
    if (self->KeepBody) {
      // Grows by doubling, but never past the bound: a body at the bound holds no more.
      if (self->Body.size() + n > self->Body.capacity())
        self->Body.reserve(std::min(self->MaxReplySize, std::max(self->Body.size() + n, 2 * self->Body.capacity())));
      self->Body.append(iData, n);
    }
    return n;
  }

  // Every transfer's bytes pass the curl driver's one strand, and libcurl
  // reads on while a socket has bytes: a reply arriving without end would take
  // the strand for a long run each time. After a receive buffer's worth the
  // transfer pauses (these bytes held back) and goes on behind the others.
  // False when it cannot be resumed (not at the driver): it goes on now.
  bool YieldTurn()
  {
    TurnBytes = 0;
    std::lock_guard lock(Run->Lock);
    if (Id == 0)
      return false;
    TCurlMulti::Shared().Resume(Id);
    return true;
  }

  // Ends the transfer at once (libcurl fails it with CURLE_WRITE_ERROR, which Outcome reads as Stop says).
  size_t EndBody()
  {
    Stop = KeepBody ? TStop::TooLarge : TStop::Enough;
    return 0;
  }

  static size_t OnHeader(char* iData, size_t iSize, size_t iCount, void* iUser)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    const size_t n = iSize * iCount;
    std::string_view line = TrimBlanks(std::string_view(iData, n));
    if (line.starts_with("HTTP/")) {
      // A new reply (after an interim reply or a redirect) starts afresh.
      self->StatusLine = line;
      self->Headers.clear();
      self->Body.clear();
      self->BodyBytes = 0;
      self->HeaderBytes = 0;
      self->HeaderEnded = false;
    }
    // Line after line, each one short, never ending: bounded as a whole.
    self->HeaderBytes += n;
    if (self->HeaderBytes > cMaxReplyHeaderSize) {
      self->Stop = TStop::HeaderTooLarge;
      return 0;  // libcurl fails the transfer
    }
    if (line.empty())
      self->HeaderEnded = true;
    else if (!line.starts_with("HTTP/"))
      self->Headers.emplace_back(line);
    return n;
  }

  // Called once the connection (TCP and TLS) stands, before the request goes out.
  static int OnPrereq(void* iUser, char*, char*, int, int)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    if (!self->Connected && self->Timeout > 0) {
      self->Deadline.emplace(TIOReactor::Shared().Context());
      self->Deadline->expires_after(std::chrono::milliseconds(self->Timeout));
      self->Deadline->async_wait([transfer = self->weak_from_this()](const boost::system::error_code& iError) {
        const std::shared_ptr<TTransfer> self = transfer.lock();
        if (iError || !self)
          return;
        self->TimedOut.store(true);
        std::lock_guard lock(self->Run->Lock);
        if (self->Id != 0)
          TCurlMulti::Shared().Cancel(self->Id);
      });
    }
    self->Connected = true;
    return CURL_PREREQFUNC_OK;
  }

  // What the transfer's end means for the caller: null for a reply (of any
  // status), else the error to raise.
  std::exception_ptr Outcome(CURLcode iResult) const
  {
    switch (Stop) {
      case TStop::TooLarge:
        return std::make_exception_ptr(
          EIdException(fmt::sprintf("Reply larger than %u bytes", static_cast<unsigned long long>(MaxReplySize))));
      case TStop::HeaderTooLarge:
        return std::make_exception_ptr(EIdException(
          fmt::sprintf("Reply header larger than %u bytes", static_cast<unsigned long long>(cMaxReplyHeaderSize))));
      case TStop::Enough:
        return nullptr;  // the status decides
      case TStop::None:
        break;
    }
    if (iResult == CURLE_OK)
      return nullptr;
    // libcurl's one bound inside a reply's header: a line past CURL_MAX_HTTP_HEADER
    // ends the transfer as if memory had run out.
    if (iResult == CURLE_OUT_OF_MEMORY && Connected && !HeaderEnded)
      return std::make_exception_ptr(
        EIdException(fmt::sprintf("Reply header line longer than %d bytes", CURL_MAX_HTTP_HEADER)));
    const std::string text = ErrorBuffer[0] ? std::string(ErrorBuffer) : std::string(curl_easy_strerror(iResult));
    switch (iResult) {
      case CURLE_ABORTED_BY_CALLBACK:
        if (TimedOut.load())
          return std::make_exception_ptr(
            EIdReadTimeout(fmt::sprintf("Read timed out (no complete reply within %d ms).", Timeout)));
        return std::make_exception_ptr(EIdAborted("Request aborted"));
      case CURLE_OPERATION_TIMEDOUT:
        return std::make_exception_ptr(EIdConnectTimeout("Connect timed out."));
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
      case CURLE_SSL_ISSUER_ERROR:
      case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
      case CURLE_SSL_INVALIDCERTSTATUS:
      case CURLE_SSL_CRL_BADFILE:
      case CURLE_USE_SSL_FAILED: {
        const std::string refusal = Tls ? Tls->Refusal() : std::string();
        return std::make_exception_ptr(EIdTLSError(refusal.empty() ? text : refusal));
      }
      default:
        return std::make_exception_ptr(EIdSocketError(text));
    }
  }
};

TIdHTTPEx::TIdHTTPEx(bool iSetUserAgent, int iReadTimeout) : ReadTimeout(iReadTimeout)
{
  HttpClientGlobalInit();
  if (iSetUserAgent)
    UserAgent = ProgramUserAgent();
}

TIdHTTPEx::~TIdHTTPEx()
{
  // An owner that lets go of a running client: the request ends first (its
  // completion called), as its callbacks point here.
  {
    std::lock_guard lock(fRun->Lock);
    if (fRun->LookupId != 0)
      TNameResolver::Shared().Cancel(fRun->LookupId);
    if (fRun->TransferId != 0)
      TCurlMulti::Shared().Cancel(fRun->TransferId);
  }
  WaitUntilEnded();
}

void TIdHTTPEx::WaitUntilEnded()
{
  std::unique_lock lock(fRun->Lock);
  // From inside the completion (which may end this object) there is nothing to wait for.
  if (fRun->CompletingThread == std::this_thread::get_id())
    return;
  fRun->Ended.wait(lock, [this] { return !fRun->Running; });
}

std::string TIdHTTPEx::ProgramUserAgent()
{
  static const std::string agent =
    fmt::sprintf("Mozilla/5.0 (compatible; %s/%d.%d.%d.%d)", "Ordalink", ORDALINK_VERSION_MAJOR, ORDALINK_VERSION_MINOR,
                 ORDALINK_VERSION_RELEASE, ORDALINK_VERSION_BUILD);
  return agent;
}

void TIdHTTPEx::Abort()
{
  fAborted.store(true);
  std::lock_guard lock(fRun->Lock);
  if (fRun->LookupId != 0)
    TNameResolver::Shared().Cancel(fRun->LookupId);
  if (fRun->TransferId != 0)
    TCurlMulti::Shared().Cancel(fRun->TransferId);
}

std::string TIdHTTPEx::ResponseHeader(std::string_view iName) const
{
  for (const auto& line : fResponseHeaders) {
    const size_t colon = line.find(':');
    if (colon != std::string::npos && EqualsNoCase(TrimBlanks(std::string_view(line).substr(0, colon)), iName))
      return std::string(TrimBlanks(std::string_view(line).substr(colon + 1)));
  }
  return {};
}

std::string TIdHTTPEx::ResponseCharSet() const
{
  return CharSetOf(ResponseHeader("Content-Type"));
}

std::string TIdHTTPEx::ResponseBody() const
{
  return DecodeReply(fResponseBytes, ResponseCharSet());
}

std::string TIdHTTPEx::Get(const std::string& iURL)
{
  return Execute(TIdHTTPRequest::Get(iURL));
}

std::string TIdHTTPEx::Delete(const std::string& iURL)
{
  return Execute(TIdHTTPRequest::Delete(iURL));
}

std::string TIdHTTPEx::Post(const std::string& iURL, std::string_view iBody)
{
  return Execute(TIdHTTPRequest::Post(iURL, std::string(iBody)));
}

std::string TIdHTTPEx::Put(const std::string& iURL, std::string_view iBody)
{
  return Execute(TIdHTTPRequest::Put(iURL, std::string(iBody)));
}

std::string TIdHTTPEx::PostForm(const std::string& iURL,
                                const std::vector<std::pair<std::string, std::string>>& iFields)
{
  return Execute(TIdHTTPRequest::PostForm(iURL, iFields));
}

std::string TIdHTTPEx::PostFormData(const std::string& iURL, const std::vector<TIdFormDataPart>& iParts)
{
  return Execute(TIdHTTPRequest::PostFormData(iURL, iParts));
}

std::string TIdHTTPEx::DoRequest(const std::string& iMethod, const std::string& iURL, const std::string_view* iBody)
{
  TIdHTTPRequest request;
  request.Method = iMethod;
  request.URL = iURL;
  if (iBody)
    request.Body = std::string(*iBody);
  return Execute(std::move(request));
}

std::string TIdHTTPEx::Execute(TIdHTTPRequest iRequest)
{
  std::promise<std::exception_ptr> ended;
  std::future<std::exception_ptr> outcome = ended.get_future();
  Start(std::move(iRequest), [&ended](std::exception_ptr iError) { ended.set_value(std::move(iError)); });
  const std::exception_ptr error = outcome.get();
  WaitUntilEnded();  // the client is free for the next request
  if (error)
    std::rethrow_exception(error);
  return ResponseBody();
}

void TIdHTTPEx::Start(TIdHTTPRequest iRequest, TDone iDone)
{
  fResponseCode = 0;
  fResponseText.clear();
  fResponseHeaders.clear();
  fResponseBytes.clear();
  std::shared_ptr<TTransfer> transfer = Prepare(std::move(iRequest));
  transfer->Done = std::move(iDone);

  {
    std::lock_guard lock(fRun->Lock);
    if (fRun->Running)
      throw EIdException("HTTP client busy: one request at a time");
    if (fAborted.load() || fStopToken.stop_requested())
      throw EIdAborted("Request aborted");
    fRun->Running = true;
  }
  // A stop request from now on aborts (at once, should it have come
  // meanwhile); made before the driver has the request, which may end at once.
  transfer->OnStop.emplace(fStopToken, [this] { Abort(); });
  std::lock_guard lock(fRun->Lock);
  transfer->Run = fRun;
  // The URL's host by the program's resolver; an address (or a URL libcurl
  // will refuse) needs none.
  std::string host;
  if (CURLU* url = curl_url()) {
    char* part = nullptr;
    if (curl_url_set(url, CURLUPART_URL, transfer->Request.URL.c_str(), 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
      host = part;
      curl_free(part);
      char* port = nullptr;
      if (curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
        transfer->HostPort = port;
        curl_free(port);
      }
    }
    curl_url_cleanup(url);
  }
  // An IPv6 address stands in brackets in a URL.
  if (host.empty() || transfer->HostPort.empty() ||
      TNameResolver::Literal(host.starts_with('[') ? host.substr(1, host.size() - 2) : host))
    return StartTransfer(transfer);
  transfer->Host = host;
  const int deadline = ConnectTimeout > 0 ? ConnectTimeout : cDefaultConnectTimeout;
  fRun->LookupId = TNameResolver::Shared().Lookup(
      host, std::chrono::milliseconds(deadline),
      [this, transfer](const std::string& iError, std::vector<TNameResolver::TAddress> iAddresses) {
        std::string entry = transfer->Host + ":" + transfer->HostPort + ":";
        for (size_t i = 0; i < iAddresses.size(); ++i)
          entry += (i ? "," : "") + (iAddresses[i].is_v6() ? "[" + iAddresses[i].to_string() + "]" : iAddresses[i].to_string());
        if (iError.empty()) {
          transfer->HostAddresses.reset(curl_slist_append(nullptr, entry.c_str()));
          curl_easy_setopt(transfer->Easy.get(), CURLOPT_RESOLVE, transfer->HostAddresses.get());
        }
        HostLookedUp(transfer, iError);
      });
}

void TIdHTTPEx::HostLookedUp(const std::shared_ptr<TTransfer>& iTransfer, const std::string& iError)
{
  {
    std::lock_guard lock(fRun->Lock);
    fRun->LookupId = 0;
    if (iError.empty() && !fAborted.load())
      return StartTransfer(iTransfer);
  }
  const std::shared_ptr<TRunState> run = fRun;
  Finish(iTransfer, fAborted.load() ? std::make_exception_ptr(EIdAborted("Request aborted"))
                                    : std::make_exception_ptr(EIdSocketError(iError)));
  // This object may be gone by now; its run state is not.
  std::lock_guard lock(run->Lock);
  run->Running = false;
  run->CompletingThread = {};
  run->Ended.notify_all();
}

void TIdHTTPEx::StartTransfer(const std::shared_ptr<TTransfer>& iTransfer)
{
  fRun->TransferId = TCurlMulti::Shared().Start(iTransfer->Easy.get(), [this, run = fRun, iTransfer](int iResult) {
    Completed(iTransfer, iResult);
    // This object may be gone by now; its run state is not.
    std::lock_guard lock(run->Lock);
    run->Running = false;
    run->CompletingThread = {};
    run->Ended.notify_all();
  });
  iTransfer->Id = fRun->TransferId;
  if (fAborted.load())
    TCurlMulti::Shared().Cancel(fRun->TransferId);
}

void TIdHTTPEx::Completed(const std::shared_ptr<TTransfer>& iTransfer, int iResult)
{
  const CURLcode result = static_cast<CURLcode>(iResult);
  std::exception_ptr error = iTransfer->Outcome(result);
  if (!error) {
    long code = 0;
    curl_easy_getinfo(iTransfer->Easy.get(), CURLINFO_RESPONSE_CODE, &code);
    fResponseCode = static_cast<int>(code);
    fResponseText = iTransfer->StatusLine.empty() ? fmt::sprintf("HTTP/1.1 %d", fResponseCode) : iTransfer->StatusLine;
    fResponseHeaders = std::move(iTransfer->Headers);
    fResponseBytes = std::move(iTransfer->Body);
    if (fResponseCode >= 400)
      error = std::make_exception_ptr(EIdHTTPProtocolException(fResponseCode, fResponseText, ResponseBody()));
  }
  Finish(iTransfer, std::move(error));
}

void TIdHTTPEx::Finish(const std::shared_ptr<TTransfer>& iTransfer, std::exception_ptr error)
{
  // A stop request under way waits here for its Abort to return.
  iTransfer->OnStop.reset();
  if (iTransfer->Deadline)
    iTransfer->Deadline->cancel();
  TDone done = std::move(iTransfer->Done);
  {
    std::lock_guard lock(fRun->Lock);
    fRun->TransferId = 0;
    iTransfer->Id = 0;
    fRun->CompletingThread = std::this_thread::get_id();
  }
  // The last use of this object: the completion may destroy it.
  if (done)
    done(std::move(error));
}

std::shared_ptr<TIdHTTPEx::TTransfer> TIdHTTPEx::Prepare(TIdHTTPRequest iRequest)
{
  const std::string method = iRequest.Method;
  const std::string contentType = !iRequest.ContentType.empty() ? iRequest.ContentType
                                  : ContentType.empty()         ? std::string()
                                                                : ContentType + (CharSet.empty() ? std::string() : "; charset=" + CharSet);
  CheckHeaderText(method, "method");
  CheckHeaderText(UserAgent, "user agent");
  CheckHeaderText(contentType, "content type");
  CheckHeaderText(Accept, "accept header");
  for (const auto& h : CustomHeaders)
    CheckHeaderText(h, "header");
  if (method.empty() || method.find_first_of(" \t") != std::string::npos)
    throw EIdException("Invalid HTTP method");

  auto transfer = std::make_shared<TTransfer>();
  transfer->Request = std::move(iRequest);
  transfer->MaxReplySize = MaxReplySize;
  transfer->KeepBody = KeepReplyBody;
  transfer->Timeout = ReadTimeout;
  const TIdHTTPRequest& request = transfer->Request;
  transfer->Easy.reset(curl_easy_init());
  if (!transfer->Easy)
    throw EIdException("HTTP client setup failed");
  CURL* c = transfer->Easy.get();

  SetOpt(c, CURLOPT_URL, request.URL.c_str());
  // Only web URLs, also when redirected: never file://, ftp:// or others.
  SetOpt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOpt(c, CURLOPT_NOSIGNAL, 1L);
  SetOpt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A connection of its own per request, as the trust rule of one request
  // (its CA file) must never vouch for the link of another.
  SetOpt(c, CURLOPT_FRESH_CONNECT, 1L);
  SetOpt(c, CURLOPT_FORBID_REUSE, 1L);
  // A CA file that cannot be read fails the request with its reason.
  try {
    transfer->Tls.emplace(CaFile, TlsLog);
  } catch (const ETlsTrustError& e) {
    throw EIdTLSError(e.what());
  }
  transfer->Tls->Apply(c);
  if (ConnectTimeout > 0)
    SetOpt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout));
  SetOpt(c, CURLOPT_FOLLOWLOCATION, HandleRedirects ? 1L : 0L);
  SetOpt(c, CURLOPT_MAXREDIRS, static_cast<long>(RedirectMaximum));
  // The URL's own host comes looked up (CURLOPT_RESOLVE); a redirect to
  // another host is looked up by a thread of libcurl's. Ending the transfer
  // (its time-out, an abort, the stop) leaves that thread to finish alone
  // instead of waiting for its lookup on the curl driver's strand, which
  // every transfer of the program shares.
  SetOpt(c, CURLOPT_QUICK_EXIT, 1L);
  if (!UserAgent.empty())
    SetOpt(c, CURLOPT_USERAGENT, UserAgent.c_str());
  // Basic credentials sent first are a header line of our own: libcurl drops
  // its own Basic line when another Authorization line (a bearer token) is
  // given, and it keeps custom Authorization lines to the first host, too.
  const bool hasCredentials = !Username.empty() || !Password.empty();
  const bool basicHeader = BasicAuthFirst && hasCredentials;
  if (hasCredentials && !basicHeader) {
    SetOpt(c, CURLOPT_USERNAME, Username.c_str());
    SetOpt(c, CURLOPT_PASSWORD, Password.c_str());
  }
  SetOpt(c, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC | CURLAUTH_DIGEST));
  SetOpt(c, CURLOPT_ERRORBUFFER, transfer->ErrorBuffer);
  // Every transfer's bytes pass the curl driver's one strand: a reply read in
  // larger pieces takes that strand fewer times (a body at its bound in 64
  // turns instead of 512), so a server sending without end crowds the others
  // less.
  SetOpt(c, CURLOPT_BUFFERSIZE, cReceiveBufferSize);

  TTransfer* self = transfer.get();
  SetOpt(c, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
  SetOpt(c, CURLOPT_WRITEDATA, self);
  SetOpt(c, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  SetOpt(c, CURLOPT_HEADERDATA, self);
  SetOpt(c, CURLOPT_PREREQFUNCTION, &TTransfer::OnPrereq);
  SetOpt(c, CURLOPT_PREREQDATA, self);

  // Header lines; curl_slist_append copies the text.
  const auto addHeader = [&lines = transfer->HeaderLines](const std::string& iLine) {
    curl_slist* list = curl_slist_append(lines.get(), iLine.c_str());
    if (!list)
      throw EIdException("Out of memory");
    lines.release();
    lines.reset(list);
  };
  addHeader("Expect:");  // no 100-continue round trip
  if (!Accept.empty())
    addHeader("Accept: " + Accept);
  if (!contentType.empty() && request.Parts.empty())
    addHeader("Content-Type: " + contentType);
  if (basicHeader)
    addHeader("Authorization: Basic " + Base64Encode(Username + ":" + Password));
  for (const auto& h : CustomHeaders)
    addHeader(h);
  SetOpt(c, CURLOPT_HTTPHEADER, transfer->HeaderLines.get());

  if (!request.Parts.empty()) {
    transfer->Mime.reset(curl_mime_init(c));
    for (const auto& p : request.Parts) {
      curl_mimepart* part = curl_mime_addpart(transfer->Mime.get());
      if (!part)
        throw EIdException("Out of memory");
      curl_mime_name(part, p.Name.c_str());
      curl_mime_data(part, p.Data.data(), p.Data.size());
      if (!p.FileName.empty())
        curl_mime_filename(part, p.FileName.c_str());
      if (!p.ContentType.empty()) {
        const std::string type = p.ContentType + (p.CharSet.empty() ? std::string() : "; charset=" + p.CharSet);
        CheckHeaderText(type, "content type");
        curl_mime_type(part, type.c_str());
      }
    }
    SetOpt(c, CURLOPT_MIMEPOST, transfer->Mime.get());
    if (method != "POST")
      SetOpt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  } else if (method == "GET" && !request.Body) {
    SetOpt(c, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !request.Body) {
    SetOpt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (request.Body) {
      // The request keeps the bytes until the transfer ends.
      SetOpt(c, CURLOPT_POST, 1L);
      SetOpt(c, CURLOPT_POSTFIELDS, request.Body->data());
      SetOpt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.Body->size()));
    }
    if (method != "POST" || !request.Body)
      SetOpt(c, CURLOPT_CUSTOMREQUEST, request.Method.c_str());
  }
  return transfer;
}

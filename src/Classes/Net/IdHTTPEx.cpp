#include "Classes/Net/IdHTTPEx.h"

#include "Classes/Text/Base64.h"
#include "Classes/Text/Blanks.h"
#include "Classes/Text/Charset.h"
#include "Classes/Text/PercentEncoding.h"
#include "Classes/Text/Utf8.h"
#include "OrdalinkVersion.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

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

// State of one running transfer, shared with libcurl's callbacks.
struct TIdHTTPEx::TTransfer {
  enum class TStop { None, Aborted, ReadTimeout, TooLarge };

  TIdHTTPEx* Owner = nullptr;
  bool Connected = false;  // request under way: the read timeout counts
  Clock::time_point LastActivity = Clock::now();
  curl_off_t LastDown = 0;
  curl_off_t LastUp = 0;
  TStop Stop = TStop::None;
  std::string Body;
  std::string StatusLine;
  std::vector<std::string> Headers;

  void Touch() { LastActivity = Clock::now(); }

  // Whether the transfer must end now; remembers why.
  bool MustStop()
  {
    if (Stop != TStop::None)
      return true;
    if (Owner->fAborted.load()) {
      Stop = TStop::Aborted;
    } else if (Connected && Owner->ReadTimeout > 0 &&
               Clock::now() - LastActivity > std::chrono::milliseconds(Owner->ReadTimeout)) {
      Stop = TStop::ReadTimeout;
    }
    return Stop != TStop::None;
  }

  static size_t OnWrite(char* iData, size_t iSize, size_t iCount, void* iUser)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    const size_t n = iSize * iCount;
    self->Touch();
    if (self->Body.size() + n > self->Owner->MaxReplySize) {
      self->Stop = TStop::TooLarge;
      return 0;  // makes libcurl fail the transfer
    }
    self->Body.append(iData, n);
    return n;
  }

  static size_t OnHeader(char* iData, size_t iSize, size_t iCount, void* iUser)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    const size_t n = iSize * iCount;
    self->Touch();
    std::string_view line = TrimBlanks(std::string_view(iData, n));
    if (line.starts_with("HTTP/")) {
      // A new reply (after an interim reply or a redirect) starts afresh.
      self->StatusLine = line;
      self->Headers.clear();
      self->Body.clear();
    } else if (!line.empty()) {
      self->Headers.emplace_back(line);
    }
    return n;
  }

  static int OnProgress(void* iUser, curl_off_t, curl_off_t iDown, curl_off_t, curl_off_t iUp)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    if (iDown != self->LastDown || iUp != self->LastUp) {
      self->LastDown = iDown;
      self->LastUp = iUp;
      self->Touch();
    }
    return self->MustStop() ? 1 : 0;
  }

  // Called once the connection (TCP and TLS) stands, before the request goes out.
  static int OnPrereq(void* iUser, char*, char*, int, int)
  {
    auto* self = static_cast<TTransfer*>(iUser);
    self->Connected = true;
    self->Touch();
    return CURL_PREREQFUNC_OK;
  }
};

TIdHTTPEx::TIdHTTPEx(bool iSetUserAgent, int iReadTimeout) : ReadTimeout(iReadTimeout)
{
  HttpClientGlobalInit();
  if (iSetUserAgent)
    UserAgent = ProgramUserAgent();
  fMulti = curl_multi_init();
  if (!fMulti)
    throw EIdException("HTTP client setup failed");
}

TIdHTTPEx::~TIdHTTPEx()
{
  curl_multi_cleanup(static_cast<CURLM*>(fMulti));
}

std::string TIdHTTPEx::ProgramUserAgent()
{
  static const std::string agent =
    fmt::sprintf("Mozilla/5.0 (compatible; %s/%d.%d.%d.%d)", "Ordalink", ORDALINK_VERSION_MAJOR, ORDALINK_VERSION_MINOR,
                 ORDALINK_VERSION_RELEASE, ORDALINK_VERSION_BUILD);
  return agent;
}

void TIdHTTPEx::WakeUp()
{
  curl_multi_wakeup(static_cast<CURLM*>(fMulti));
}

void TIdHTTPEx::Abort()
{
  fAborted.store(true);
  WakeUp();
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

std::string TIdHTTPEx::Get(const std::string& iURL)
{
  return Perform("GET", iURL, nullptr, nullptr);
}

std::string TIdHTTPEx::Delete(const std::string& iURL)
{
  return Perform("DELETE", iURL, nullptr, nullptr);
}

std::string TIdHTTPEx::Post(const std::string& iURL, std::string_view iBody)
{
  return Perform("POST", iURL, &iBody, nullptr);
}

std::string TIdHTTPEx::Put(const std::string& iURL, std::string_view iBody)
{
  return Perform("PUT", iURL, &iBody, nullptr);
}

std::string TIdHTTPEx::PostForm(const std::string& iURL,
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
  const std::string savedType = std::exchange(ContentType, "application/x-www-form-urlencoded");
  const std::string savedCharSet = std::exchange(CharSet, std::string());
  std::string_view view(body);
  try {
    std::string result = Perform("POST", iURL, &view, nullptr);
    ContentType = savedType;
    CharSet = savedCharSet;
    return result;
  } catch (...) {
    ContentType = savedType;
    CharSet = savedCharSet;
    throw;
  }
}

std::string TIdHTTPEx::PostFormData(const std::string& iURL, const std::vector<TIdFormDataPart>& iParts)
{
  return Perform("POST", iURL, nullptr, &iParts);
}

std::string TIdHTTPEx::DoRequest(const std::string& iMethod, const std::string& iURL, const std::string_view* iBody)
{
  return Perform(iMethod, iURL, iBody, nullptr);
}

std::string TIdHTTPEx::Perform(const std::string& iMethod, const std::string& iURL, const std::string_view* iBody,
                               const std::vector<TIdFormDataPart>* iParts)
{
  fResponseCode = 0;
  fResponseText.clear();
  fResponseHeaders.clear();
  fResponseBytes.clear();

  CheckHeaderText(iMethod, "method");
  CheckHeaderText(UserAgent, "user agent");
  CheckHeaderText(ContentType, "content type");
  CheckHeaderText(CharSet, "charset");
  CheckHeaderText(Accept, "accept header");
  for (const auto& h : CustomHeaders)
    CheckHeaderText(h, "header");
  if (iMethod.empty() || iMethod.find_first_of(" \t") != std::string::npos)
    throw EIdException("Invalid HTTP method");

  std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
  if (!easy)
    throw EIdException("HTTP client setup failed");
  CURL* c = easy.get();

  TTransfer transfer;
  transfer.Owner = this;
  char errorBuffer[CURL_ERROR_SIZE] = {};

  SetOpt(c, CURLOPT_URL, iURL.c_str());
  // Only web URLs, also when redirected: never file://, ftp:// or others.
  SetOpt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  SetOpt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  SetOpt(c, CURLOPT_NOSIGNAL, 1L);
  SetOpt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A CA file that cannot be read fails the request with its reason.
  std::optional<TCurlTlsTrust> tls;
  try {
    tls.emplace(CaFile, TlsLog);
  } catch (const ETlsTrustError& e) {
    throw EIdTLSError(e.what());
  }
  tls->Apply(c);
  if (ConnectTimeout > 0)
    SetOpt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout));
  SetOpt(c, CURLOPT_FOLLOWLOCATION, HandleRedirects ? 1L : 0L);
  SetOpt(c, CURLOPT_MAXREDIRS, static_cast<long>(RedirectMaximum));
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
  SetOpt(c, CURLOPT_ERRORBUFFER, errorBuffer);

  SetOpt(c, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
  SetOpt(c, CURLOPT_WRITEDATA, &transfer);
  SetOpt(c, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  SetOpt(c, CURLOPT_HEADERDATA, &transfer);
  SetOpt(c, CURLOPT_XFERINFOFUNCTION, &TTransfer::OnProgress);
  SetOpt(c, CURLOPT_XFERINFODATA, &transfer);
  SetOpt(c, CURLOPT_NOPROGRESS, 0L);
  SetOpt(c, CURLOPT_PREREQFUNCTION, &TTransfer::OnPrereq);
  SetOpt(c, CURLOPT_PREREQDATA, &transfer);

  // Header lines; curl_slist_append copies the text.
  std::unique_ptr<curl_slist, CurlSlistDeleter> headers;
  const auto addHeader = [&headers](const std::string& iLine) {
    curl_slist* list = curl_slist_append(headers.get(), iLine.c_str());
    if (!list)
      throw EIdException("Out of memory");
    headers.release();
    headers.reset(list);
  };
  addHeader("Expect:");  // no 100-continue round trip
  if (!Accept.empty())
    addHeader("Accept: " + Accept);
  if (!ContentType.empty() && !iParts)
    addHeader("Content-Type: " + ContentType + (CharSet.empty() ? std::string() : "; charset=" + CharSet));
  if (basicHeader)
    addHeader("Authorization: Basic " + Base64Encode(Username + ":" + Password));
  for (const auto& h : CustomHeaders)
    addHeader(h);
  SetOpt(c, CURLOPT_HTTPHEADER, headers.get());

  std::unique_ptr<curl_mime, CurlMimeDeleter> mime;
  if (iParts) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : *iParts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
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
    SetOpt(c, CURLOPT_MIMEPOST, mime.get());
    if (iMethod != "POST")
      SetOpt(c, CURLOPT_CUSTOMREQUEST, iMethod.c_str());
  } else if (iMethod == "GET" && !iBody) {
    SetOpt(c, CURLOPT_HTTPGET, 1L);
  } else if (iMethod == "HEAD" && !iBody) {
    SetOpt(c, CURLOPT_NOBODY, 1L);
  } else {
    if (iBody) {
      SetOpt(c, CURLOPT_POST, 1L);
      SetOpt(c, CURLOPT_POSTFIELDS, iBody->data());
      SetOpt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(iBody->size()));
    }
    if (iMethod != "POST" || !iBody)
      SetOpt(c, CURLOPT_CUSTOMREQUEST, iMethod.c_str());
  }

  // The transfer runs on the multi handle so that Abort() can wake its wait.
  auto* multi = static_cast<CURLM*>(fMulti);
  std::stop_callback onStop(fStopToken, [this] { Abort(); });
  if (curl_multi_add_handle(multi, c) != CURLM_OK)
    throw EIdException("HTTP client setup failed");
  CURLcode result = CURLE_OK;
  bool done = false;
  while (!done) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, c);
      throw EIdSocketError(curl_multi_strerror(mc));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == c) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done || transfer.MustStop())
      break;
    int waitMs = 1000;
    if (transfer.Connected && ReadTimeout > 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        transfer.LastActivity + std::chrono::milliseconds(ReadTimeout) - Clock::now());
      waitMs = static_cast<int>(std::clamp<long long>(left.count() + 1, 1, waitMs));
    }
    curl_multi_poll(multi, nullptr, 0, waitMs, nullptr);
  }
  curl_multi_remove_handle(multi, c);

  switch (transfer.Stop) {
    case TTransfer::TStop::Aborted:
      throw EIdAborted("Request aborted");
    case TTransfer::TStop::ReadTimeout:
      throw EIdReadTimeout("Read timed out.");
    case TTransfer::TStop::TooLarge:
      throw EIdException(fmt::sprintf("Reply larger than %u bytes", static_cast<unsigned long long>(MaxReplySize)));
    case TTransfer::TStop::None:
      break;
  }
  if (result != CURLE_OK) {
    const std::string text = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(result));
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT:
        if (transfer.Connected)
          throw EIdReadTimeout("Read timed out.");
        throw EIdConnectTimeout("Connect timed out.");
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
        const std::string refusal = tls->Refusal();
        throw EIdTLSError(refusal.empty() ? text : refusal);
      }
      default:
        throw EIdSocketError(text);
    }
  }

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  fResponseCode = static_cast<int>(code);
  fResponseText = transfer.StatusLine.empty() ? fmt::sprintf("HTTP/1.1 %d", fResponseCode) : transfer.StatusLine;
  fResponseHeaders = std::move(transfer.Headers);
  fResponseBytes = std::move(transfer.Body);
  std::string text = DecodeReply(fResponseBytes, ResponseCharSet());
  if (fResponseCode >= 400)
    throw EIdHTTPProtocolException(fResponseCode, fResponseText, std::move(text));
  return text;
}

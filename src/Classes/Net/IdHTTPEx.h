#pragma once
// The HTTP client of every outgoing HTTP request (libcurl underneath, its
// transfers run by the reactor's curl driver, CurlMulti.h).
//
// A request waits on the reactor, not on a thread: Start() hands it over and
// returns, and its completion comes when the reply is in. The blocking forms
// (Get, Post, ...) wait for that completion; they are for callers that may
// block (never an I/O thread). One request at a time per object; Abort() and
// a stop token may be used from any other thread to end it at once.
//
// Each request is bounded as a whole by ReadTimeout (from the moment its
// connection stands to the reply's last byte: a server that sends a header
// line every few seconds ends there too), its connection set-up (TCP and
// TLS) besides by ConnectTimeout. The URL's host is looked up by the
// program's resolver within ConnectTimeout and libcurl is handed the
// addresses (CURLOPT_RESOLVE), so that no libcurl lookup thread runs and an
// abort never waits on one; TLS still checks the URL's name. A host that
// cannot be resolved fails the request with "Cannot resolve <host>: <cause>".

#include "Classes/Net/TlsTrust.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

// Initialises libcurl for the process. main() calls it before any thread
// starts; it is safe to call more than once (test fixtures do).
void HttpClientGlobalInit();

// Base of every error the client raises; what() is the text for the log.
class EIdException : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The server answered with a status of 400 or above. what() is the reply's
// status line, e.g. "HTTP/1.1 500 Internal Server Error".
class EIdHTTPProtocolException : public EIdException {
public:
  EIdHTTPProtocolException(int iErrorCode, const std::string& iStatusLine, std::string iErrorMessage)
    : EIdException(iStatusLine), fErrorCode(iErrorCode), fErrorMessage(std::move(iErrorMessage))
  {
  }
  int ErrorCode() const { return fErrorCode; }
  // The reply body, decoded by its character set.
  const std::string& ErrorMessage() const { return fErrorMessage; }

private:
  int fErrorCode;
  std::string fErrorMessage;
};

class EIdConnectTimeout : public EIdException {
public:
  using EIdException::EIdException;
};
// The reply was not complete within the request's time-out.
class EIdReadTimeout : public EIdException {
public:
  using EIdException::EIdException;
};
// The request was ended by Abort() or the stop token.
class EIdAborted : public EIdException {
public:
  using EIdException::EIdException;
};
// TLS handshake or certificate verification failed.
class EIdTLSError : public EIdException {
public:
  using EIdException::EIdException;
};
// Any other transport failure (refused, unresolvable host, bad URL, ...).
class EIdSocketError : public EIdException {
public:
  using EIdException::EIdException;
};

// One part of a multipart/form-data body.
struct TIdFormDataPart {
  std::string Name;
  std::string Data;         // field value or file content (bytes)
  std::string FileName;     // non-empty: a file part with this file name
  std::string ContentType;  // empty: none given for the part
  std::string CharSet;      // appended to the content type when set

  static TIdFormDataPart Field(std::string iName, std::string iValue, std::string iCharSet = {});
  // Reads the file now; raises EIdException when it cannot be read.
  static TIdFormDataPart File(std::string iName, const std::string& iPath, std::string iContentType);
};

// What one request sends: method, URL and body.
struct TIdHTTPRequest {
  std::string Method = "GET";
  std::string URL;
  std::optional<std::string> Body;      // sent when set
  std::vector<TIdFormDataPart> Parts;   // non-empty: a multipart/form-data body
  std::string ContentType;              // of the body; empty: the client's ContentType and CharSet

  static TIdHTTPRequest Get(std::string iURL);
  static TIdHTTPRequest Delete(std::string iURL);
  static TIdHTTPRequest Post(std::string iURL, std::string iBody);
  static TIdHTTPRequest Put(std::string iURL, std::string iBody);
  // application/x-www-form-urlencoded from name/value pairs (both encoded).
  static TIdHTTPRequest PostForm(std::string iURL, const std::vector<std::pair<std::string, std::string>>& iFields);
  static TIdHTTPRequest PostFormData(std::string iURL, std::vector<TIdFormDataPart> iParts);
};

class TIdHTTPEx {
public:
  static constexpr int cDefaultReadTimeout = 10000;
  static constexpr int cDefaultConnectTimeout = 10000;

  // iSetUserAgent: send "Mozilla/5.0 (compatible; Ordalink/a.b.c.d)".
  explicit TIdHTTPEx(bool iSetUserAgent = true, int iReadTimeout = cDefaultReadTimeout);
  ~TIdHTTPEx();
  TIdHTTPEx(const TIdHTTPEx&) = delete;
  TIdHTTPEx& operator=(const TIdHTTPEx&) = delete;

  static std::string ProgramUserAgent();

  // --- request settings (kept between requests) ---
  std::string UserAgent;
  int ReadTimeout;                             // ms the request may take once connected; <= 0: none
  int ConnectTimeout = cDefaultConnectTimeout; // ms for TCP and TLS set-up; <= 0: none
  bool HandleRedirects = false;
  int RedirectMaximum = 15;
  std::string ContentType;                     // of the request body
  std::string CharSet;                         // appended to ContentType when set
  std::string Accept;                          // empty: libcurl's default
  // Credentials answered to an authentication challenge (Basic or Digest);
  // user information in the URL serves the same way. They never follow a
  // redirect to another host.
  std::string Username;
  std::string Password;
  // Send Basic credentials with the first request instead of waiting for a
  // challenge, also beside an Authorization line of CustomHeaders (a bearer
  // token): both lines go. Digest is then not offered.
  bool BasicAuthFirst = false;
  // Extra header lines "Name: value". CR or LF in a line is refused.
  std::vector<std::string> CustomHeaders;
  // CA file trusted besides the system's store, its certificates also the
  // pinned certificates of devices (see TlsTrust.h); empty: the system's
  // store alone. A file that cannot be read fails the request (EIdTLSError),
  // as does a certificate the rule refuses (the text names its subject and
  // the host).
  std::string CaFile;
  // Receives one debug line per accepted TLS link: which rule accepted it.
  TTlsLogProc TlsLog;
  // Largest reply body taken; a longer one fails the request ("Reply larger
  // than N bytes"), at its first bytes already when its length says so. The
  // body never holds more memory than this.
  size_t MaxReplySize = 64u << 20;
  // Whether the reply body is kept (ResponseBytes, ResponseBody). A caller
  // that uses only the status drops it: its bytes are counted, not kept, and
  // once more than MaxReplySize came the transfer ends there, the status
  // deciding as for a whole reply.
  bool KeepReplyBody = true;
  // Largest reply header taken (all lines of one reply); a longer one fails
  // the request. A single line longer than libcurl's limit (100 KiB) fails
  // it too, either naming the bound.
  static constexpr size_t cMaxReplyHeaderSize = 256u << 10;

  // --- the asynchronous form ---
  // Null when the reply is in, else the error the blocking form raises.
  using TDone = std::function<void(std::exception_ptr iError)>;
  // Hands the request to the reactor and returns. iDone is called once, on
  // the reactor's curl strand (it must not block: it hands on what it has),
  // when the request ended; the reply is then read here (ResponseCode,
  // ResponseBody, ...). The object must live until then and start nothing
  // else meanwhile. Raises at once, with nothing started, when the request
  // cannot go out (a line break in a header, an unreadable CA file, an
  // aborted client, one still running).
  void Start(TIdHTTPRequest iRequest, TDone iDone);
  // The blocking form of Start: returns the reply body decoded to UTF-8.
  std::string Execute(TIdHTTPRequest iRequest);

  // --- blocking requests; each returns the reply body decoded to UTF-8 ---
  std::string Get(const std::string& iURL);
  std::string Delete(const std::string& iURL);
  std::string Post(const std::string& iURL, std::string_view iBody);
  std::string Put(const std::string& iURL, std::string_view iBody);
  // application/x-www-form-urlencoded from name/value pairs (both encoded).
  std::string PostForm(const std::string& iURL, const std::vector<std::pair<std::string, std::string>>& iFields);
  std::string PostFormData(const std::string& iURL, const std::vector<TIdFormDataPart>& iParts);
  // Any method; a body is sent when iBody is given.
  std::string DoRequest(const std::string& iMethod, const std::string& iURL, const std::string_view* iBody);

  // --- the last reply (of the final hop after redirects) ---
  int ResponseCode() const { return fResponseCode; }
  const std::string& ResponseText() const { return fResponseText; }  // status line
  const std::vector<std::string>& ResponseHeaders() const { return fResponseHeaders; }
  std::string ResponseHeader(std::string_view iName) const;  // first match, any case; empty if none
  const std::string& ResponseBytes() const { return fResponseBytes; }
  std::string ResponseCharSet() const;
  // The reply body decoded to UTF-8 by its character set.
  std::string ResponseBody() const;

  // Ends the running request (and any started later) with EIdAborted.
  // Thread-safe. ResetAbort() makes the client usable again.
  void Abort();
  void ResetAbort() { fAborted.store(false); }
  bool Aborted() const { return fAborted.load(); }
  // A stop request on this token aborts like Abort().
  void SetStopToken(std::stop_token iToken) { fStopToken = std::move(iToken); }

private:
  struct TTransfer;
  std::shared_ptr<TTransfer> Prepare(TIdHTTPRequest iRequest);
  // On the curl strand: the transfer ended with iResult (a CURLcode).
  void Completed(const std::shared_ptr<TTransfer>& iTransfer, int iResult);
  // Hands the transfer to the curl driver; under fRun->Lock.
  void StartTransfer(const std::shared_ptr<TTransfer>& iTransfer);
  // The host was looked up (or not): the transfer starts, or ends with iError.
  void HostLookedUp(const std::shared_ptr<TTransfer>& iTransfer, const std::string& iError);
  // The request's end: its completion called, the client free again.
  void Finish(const std::shared_ptr<TTransfer>& iTransfer, std::exception_ptr iError);

  std::atomic<bool> fAborted{false};
  std::stop_token fStopToken;
  // Whether a request runs, shared with its completion (which may outlive
  // this object when it destroys it).
  struct TRunState {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Running = false;
    uint64_t LookupId = 0;            // at the resolver while the URL's host is looked up
    uint64_t TransferId = 0;          // at the curl driver, once handed over
    std::thread::id CompletingThread;  // while the completion is called
  };
  const std::shared_ptr<TRunState> fRun = std::make_shared<TRunState>();
  void WaitUntilEnded();

  int fResponseCode = 0;
  std::string fResponseText;
  std::vector<std::string> fResponseHeaders;
  std::string fResponseBytes;
};

// The trust rule of TlsTrust.h on a libcurl handle (the HTTP client's HTTPS
// requests): the context of every TLS link libcurl makes gets the rule, with the
// host of the URL libcurl is connecting to (also after a redirect).
class TCurlTlsTrust {
public:
  // Raises ETlsTrustError for a CA file that cannot be used.
  TCurlTlsTrust(const std::string& iCAFile, TTlsLogProc iLog);
  // Sets the handle's TLS options (CURL*); the object must outlive the transfer.
  void Apply(void* ioCurl);
  // Why the last link was refused by the rule or could not be set up; empty
  // when it was not.
  std::string Refusal() const;
  // libcurl's context callback (through a trampoline of its exact type);
  // false when the link cannot be set up.
  bool PrepareLink(void* iCurl, void* iContext) noexcept;

private:

  TTlsTrust fTrust;
  TTlsPeerCheck fCheck;
  std::string fSetupError;
};

// The host of a URL as libcurl reads it (IPv6 without brackets, lower case);
// empty when it has none or does not parse. libcurl's own parser, so that the
// name checked for TLS is the one it connects to.
std::string UrlHostOf(const std::string& iURL);

// application/x-www-form-urlencoded form of a text: letters, digits and
// "*-._" kept, a blank as "+", every other byte as "%XX".
std::string HttpFormEncode(std::string_view iText);

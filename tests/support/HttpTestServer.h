#pragma once
// A real HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients.
//
// It records every request (method, target, raw header block, body) and
// answers with a scripted reply: any status, extra headers, a delay, a
// reply that never comes, or a head without its body. With TLS it presents
// a certificate for 127.0.0.1/localhost signed by a throw-away test CA
// (made with the openssl tool once per test process; see CaFile()).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct THttpTestRequest {
  std::string Method;      // "GET", "POST", ...
  std::string Target;      // as in the request line: "/path?query"
  std::string RawHeaders;  // header lines exactly as received, each ending in CR LF
  std::string Body;        // decoded (chunked transfer undone)

  // Value of the first header of that name (any case), or empty.
  std::string Header(std::string_view iName) const;
  // Values of every header of that name, in the order received.
  std::vector<std::string> Headers(std::string_view iName) const;
  bool HasHeader(std::string_view iName) const;
};

struct THttpTestReply {
  int Status = 200;
  std::string Reason;  // empty: the usual phrase for Status
  std::vector<std::pair<std::string, std::string>> Headers;  // Content-Length is added
  std::string Body;
  std::chrono::milliseconds Delay{0};  // wait before answering
  bool NeverAnswer = false;            // keep the connection open, send nothing
  bool StallAfterHeaders = false;      // send the head, then nothing of the body

  static THttpTestReply Text(int iStatus, std::string iBody, std::string iContentType = "text/plain; charset=utf-8");
  static THttpTestReply Redirect(int iStatus, std::string iLocation);
};

class THttpTestServer {
public:
  enum class TMode { Plain, Tls };

  explicit THttpTestServer(TMode iMode = TMode::Plain);
  // TLS with this certificate and key (PEM files) instead of the test CA's.
  THttpTestServer(const std::string& iCertFile, const std::string& iKeyFile);
  ~THttpTestServer();
  THttpTestServer(const THttpTestServer&) = delete;
  THttpTestServer& operator=(const THttpTestServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>" (or https) followed by iTarget.
  std::string Url(std::string_view iTarget = "/") const;
  // PEM file of the test CA that signed the TLS server's certificate.
  static std::string CaFile();
  // The TLS server's certificate (for 127.0.0.1 and localhost) and key, for
  // other test servers; and the CA's key, to sign further certificates.
  static std::string ServerCertFile();
  static std::string ServerKeyFile();
  static std::string CaKeyFile();

  // The reply to every request from now on (default: 200 with body "OK").
  void SetReply(THttpTestReply iReply);
  // Or a reply computed per request (runs on the server's thread).
  void SetHandler(std::function<THttpTestReply(const THttpTestRequest&)> iHandler);

  std::vector<THttpTestRequest> Requests() const;
  // Waits until at least iCount requests have arrived; false on timeout.
  bool WaitForRequests(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10)) const;

private:
  class TImpl;
  std::unique_ptr<TImpl> fImpl;
};

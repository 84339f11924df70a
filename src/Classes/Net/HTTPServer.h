#pragma once
// A small HTTP/1.1 server on Boost.Beast, asynchronous on the I/O reactor:
// no thread per connection and none per listener.
//
// Each connection reads requests on a strand of its own, hands each to the
// handler on the worker pool (a handler may take locks or wait for the
// engine; it never holds up an I/O thread) and writes the reply back from
// the strand, keeping the connection alive as the client asks. A handler may
// take the socket over (protocol switch, e.g. WebSocket): after the reply's
// header the socket goes to the connection the handler's take-over makes,
// and is never used for HTTP again.
//
// No client can lock the server out: a request header must be whole within a
// short time, however its bytes trickle in, an idle kept-alive connection is
// closed, every connection counts against the shared admission (a total and
// a per-address share, see ServerAdmission.h), and connections still sending
// their first header, served HTTP connections and taken-over ones have
// bounds of their own. When the clients still sending their first header
// fill theirs, accepting waits (the kernel holds the newcomers) until one
// of them is whole or out of time; beyond any other bound the answer is 503.
// When descriptors run out, accepting pauses. Stop() ends every connection,
// taken-over ones too.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Classes/Net/ServerAdmission.h"
#include "Classes/Net/StreamConnection.h"

class EHTTPServerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct THTTPServerOptions {
  // An address or a host name (every address it resolves to is bound);
  // surrounding blanks are ignored. Empty: every local address.
  std::string BindIP;
  uint16_t Port = 0;  // 0: any free port (see THTTPServer::GetPort)
  // Every open connection (sending its header, served, kept alive or taken
  // over) and those of one peer address. 512 in all leaves room for several
  // hundred browser WebSockets through a local proxy (loopback is exempt from
  // the share), and with the Ember+ provider's and the ECP server's bounds it
  // still fits in a service's usual 1,024 descriptors. 16 per address means
  // a flood needs 8 addresses to take the served bound below, 16 to fill the
  // header bound, and 32 to take the total.
  TServerLimits Limits{.MaxClients = 512, .MaxClientsPerAddress = 16};
  // HTTP connections being served or kept alive; a first request takes its
  // slot once its header is whole (beyond the bound: 503), a request to
  // switch protocols only if it is answered without a switch.
  size_t MaxConnections = 128;
  // Accepted connections whose first request header is not whole yet (a
  // request to switch protocols until its handler has switched). When they
  // fill this, accepting waits instead of refusing: each leaves within the
  // header time, so a burst waits a moment and a trickler cannot hold the
  // server longer than that.
  size_t MaxPendingConnections = 256;
  // Connections a handler took over (WebSockets).
  size_t MaxUpgradedConnections = 512;
  // Time a request header has to be whole, whatever arrives meanwhile: from
  // the accept for the first request, from its first byte for later ones on
  // a kept-alive connection.
  std::chrono::milliseconds HeaderTimeout{5000};
  // Time a client has for sending a whole request, body included.
  std::chrono::milliseconds RequestTimeout{10000};
  // Time a kept-alive connection may stay idle before its next request.
  std::chrono::milliseconds KeepAliveTimeout{5000};
  // Time a closing connection waits for the client to close, reading and
  // dropping what it still sends, so the last reply is not lost to a reset.
  std::chrono::milliseconds CloseLingerTimeout{1000};
  // Time a taken-over socket may refuse to take any bytes before writing fails.
  std::chrono::milliseconds WriteTimeout{10000};
  // Names the server's work in diagnostics (the running requests).
  std::string ThreadName = "HTTPServer";
  // Begins the admission's log lines (refusals, descriptor shortage).
  std::string Name = "HTTP server";
  TServerLogEvent OnLog;
};

using THTTPParams = std::vector<std::pair<std::string, std::string>>;

class THTTPServerRequest {
public:
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // raw request target
  std::string Path;        // percent-decoded path of the target
  bool PathValid = false;  // false when the target could not be parsed
  std::string Body;
  // Decoded fields of the query and, for an URL-encoded form, of the body
  // (query first), in the order sent.
  THTTPParams Params;
  std::string PeerIP;
  uint16_t PeerPort = 0;

  // Raw header value ("" when missing) and presence; names case-insensitive.
  std::string GetHeader(std::string_view iName) const;
  bool HasHeader(std::string_view iName) const;
  // The first field of that name; false when there is none.
  bool FindParam(std::string_view iName, std::string& oValue) const;

  std::vector<std::pair<std::string, std::string>> Headers;
};

class THTTPServerResponse {
public:
  int Code = 200;
  std::string Reason;       // empty: the standard text of the code
  std::string ContentType;  // empty: no Content-Type header
  std::string Charset;      // appended as "; charset=..." to ContentType
  std::string Body;
  // A file to send instead of Body (streamed from disk).
  std::string FileName;
  std::vector<std::pair<std::string, std::string>> Headers;
  // Close the connection after this reply.
  bool CloseConnection = false;

  void SetText(int iCode, std::string iReason, std::string iBody);
};

class THTTPServer;

// A socket handed over after a protocol switch.
struct THTTPSwitchedSocket {
  boost::asio::ip::tcp::socket Socket;  // on a strand of its own
  std::string PeerIP;
  uint16_t PeerPort = 0;
  // The server's write and closing times, for the connection that takes over.
  std::chrono::milliseconds WriteTimeout{10000};
  std::chrono::milliseconds CloseLingerTimeout{1000};
  // Where the server says that clients were dropped for not reading.
  std::shared_ptr<TNotReadingReport> NotReading;
};
// Makes the connection that takes a switched socket over; runs on an I/O
// thread and must not block. The server opens the connection with the bytes
// that arrived behind the request, counts it among its connections, and shuts
// it down on Stop; the connection calls Release once it is done.
using THTTPTakeOver = std::function<std::shared_ptr<TStreamConnection>(THTTPSwitchedSocket&& ioSocket)>;

// One request being handled, with its reply.
class THTTPServerContext {
public:
  THTTPServerRequest Request;
  THTTPServerResponse Response;

  // After the handler returns, Response's status line and headers are
  // written and the socket goes to iTakeOver. Only once. False, with nothing
  // to happen, when the server takes no more taken-over connections: the
  // caller answers instead.
  bool SwitchProtocols(THTTPTakeOver iTakeOver);
  bool Switched() const { return fSwitched; }

private:
  friend class THTTPConnection;
  std::function<bool(THTTPTakeOver)> fSwitch;
  bool fSwitched = false;
};

class THTTPServer {
public:
  // Runs on the worker pool, several at once (for different connections).
  using THandler = std::function<void(THTTPServerContext& ioContext)>;
  // Looks at a request once its header has arrived, before the body is read
  // (the request has no body and no form fields yet). False: Response is
  // sent at once, the body is never read and the connection closes. Runs on
  // an I/O thread and must not block.
  using THeaderCheck = std::function<bool(THTTPServerContext& ioContext)>;

  // Answers, on the I/O thread, a request that needs no waiting (a look-up,
  // a publish that never blocks): a round trip through the pool costs more
  // than such an answer. False, with the context left as it was, hands the
  // request to the handler on the pool. It must not block nor switch
  // protocols.
  using TQuickHandler = std::function<bool(THTTPServerContext& ioContext)>;

  THTTPServer(THTTPServerOptions iOptions, THandler iHandler, THeaderCheck iHeaderCheck = {},
              TQuickHandler iQuickHandler = {});
  ~THTTPServer();
  THTTPServer(const THTTPServer&) = delete;
  THTTPServer& operator=(const THTTPServer&) = delete;

  // Binds and starts accepting. Throws EHTTPServerError, naming the address,
  // when it cannot be resolved or bound.
  void Start();
  // Stops accepting, shuts every open connection down and returns once each
  // has ended (a handler under way finishes first). Not from a handler.
  void Stop() noexcept;
  bool Active() const;
  // The bound port (the chosen one when the options asked for port 0).
  uint16_t GetPort() const;
  // Open connections: pending, served, kept alive or taken over.
  size_t ConnectionCount() const;
  // Connections turned away by a bound since the server was made.
  uint64_t RefusedCount() const;

private:
  friend class THTTPConnection;
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

// The content type for a file name's extension ("application/octet-stream"
// when unknown).
std::string_view MimeTypeForFile(std::string_view iFileName);

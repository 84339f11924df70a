#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/StreamListener.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <optional>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include <sys/socket.h>

#include "Classes/WorkerPool.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

namespace {

bool StartsWithNoCase(std::string_view iText, std::string_view iPrefix)
{
  if (iText.size() < iPrefix.size()) return false;
  for (size_t i = 0; i < iPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(iText[i])) != std::tolower(static_cast<unsigned char>(iPrefix[i])))
      return false;
  }
  return true;
}

// Decoded name=value fields of an URL-encoded text ("+" is a blank). Fields
// without "=" carry no value and are left out.
void AddParams(std::string_view iEncoded, THTTPParams& ioParams)
{
  if (iEncoded.empty()) return;
  auto parsed = boost::urls::parse_query(iEncoded);
  if (!parsed) return;
  boost::urls::encoding_opts options;
  options.space_as_plus = true;
  for (auto param : *parsed) {
    if (!param.has_value) continue;
    ioParams.emplace_back(param.key.decode(options), param.value.decode(options));
  }
}

} // namespace

std::string THTTPServerRequest::GetHeader(std::string_view iName) const
{
  for (const auto& [name, value] : Headers) {
    if (name.size() == iName.size() && StartsWithNoCase(name, iName)) return value;
  }
  return {};
}

bool THTTPServerRequest::HasHeader(std::string_view iName) const
{
  return std::any_of(Headers.begin(), Headers.end(), [&](const auto& h) {
    return h.first.size() == iName.size() && StartsWithNoCase(h.first, iName);
  });
}

bool THTTPServerRequest::FindParam(std::string_view iName, std::string& oValue) const
{
  for (const auto& [name, value] : Params) {
    if (name == iName) {
      oValue = value;
      return true;
    }
  }
  return false;
}

void THTTPServerResponse::SetText(int iCode, std::string iReason, std::string iBody)
{
  Code = iCode;
  Reason = std::move(iReason);
  Body = std::move(iBody);
}

bool THTTPServerContext::SwitchProtocols(THTTPTakeOver iTakeOver)
{
  if (fSwitched || !fSwitch) throw EHTTPServerError("The connection was already switched");
  fSwitched = fSwitch(std::move(iTakeOver));
  return fSwitched;
}

std::string_view MimeTypeForFile(std::string_view iFileName)
{
  static constexpr std::pair<std::string_view, std::string_view> cTable[] = {
      {"htm", "text/html"},          {"html", "text/html"},        {"css", "text/css"},
      {"js", "text/javascript"},     {"mjs", "text/javascript"},   {"json", "application/json"},
      {"txt", "text/plain"},         {"xml", "text/xml"},          {"csv", "text/csv"},
      {"svg", "image/svg+xml"},      {"png", "image/png"},         {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},        {"gif", "image/gif"},         {"ico", "image/x-icon"},
      {"bmp", "image/bmp"},          {"webp", "image/webp"},       {"woff", "font/woff"},
      {"woff2", "font/woff2"},       {"ttf", "font/ttf"},          {"otf", "font/otf"},
      {"pdf", "application/pdf"},    {"zip", "application/zip"},   {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},         {"wav", "audio/wav"},         {"ogg", "audio/ogg"},
      {"mp4", "video/mp4"},          {"webm", "video/webm"},       {"map", "application/json"},
  };
  const size_t slash = iFileName.find_last_of('/');
  const size_t dot = iFileName.find_last_of('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  const std::string_view ext = iFileName.substr(dot + 1);
  for (const auto& [e, type] : cTable) {
    if (e.size() == ext.size() && StartsWithNoCase(ext, e)) return type;
  }
  return "application/octet-stream";
}

// ---------------------------------------------------------------------------

namespace {

// Tells a client beyond a bound so, best effort and never blocking.
void RejectBusy(tcp::socket& ioSocket)
{
  static constexpr std::string_view cBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                            "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
  const int fd = ioSocket.native_handle();
  [[maybe_unused]] ssize_t n = ::send(fd, cBusy.data(), cBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Unread input would turn the close into a reset that can swallow the reply.
  ::shutdown(fd, SHUT_WR);
  char discard[4096];
  for (int i = 0; i < 16 && ::recv(fd, discard, sizeof(discard), MSG_DONTWAIT) > 0; ++i) {
  }
  beast::error_code ec;
  ioSocket.shutdown(tcp::socket::shutdown_both, ec);
  ioSocket.close(ec);
}


// How a request's Transfer-Encoding is to be answered: 0 when the body can
// be read (none, or chunked alone). A final coding other than chunked leaves
// the body's end unknown (400); another coding before chunked is one we
// cannot decode (501); a length beside a coding invites request smuggling (400).
unsigned TransferEncodingRefusal(const http::request_parser<http::string_body>& iParser)
{
  const auto& header = iParser.get();
  if (header.find(http::field::transfer_encoding) == header.end()) return 0;
  if (header.find(http::field::content_length) != header.end() || !iParser.chunked()) return 400;
  for (const auto& field : header) {
    if (field.name() != http::field::transfer_encoding) continue;
    for (const auto& coding : http::token_list(field.value())) {
      if (!beast::iequals(coding, "chunked")) return 501;
    }
  }
  return 0;
}


} // namespace

class THTTPConnection;

struct THTTPServer::TImpl {
  THTTPServerOptions Options;
  THandler Handler;
  THeaderCheck HeaderCheck;
  TQuickHandler QuickHandler;
  std::unique_ptr<TStreamListener> Listener;  // its admission outlives every ticket
  // For the connections that take sockets over.
  const std::shared_ptr<TNotReadingReport> NotReading = ClientNotReadingReport(Options.OnLog);

  mutable std::mutex Lock;
  std::condition_variable Gone;
  bool Stopping = false;
  size_t PendingCount = 0;   // accepted, first request header not yet whole
  size_t ServedCount = 0;    // HTTP connections being served or kept alive
  size_t UpgradedCount = 0;  // taken over, or about to be
  std::set<std::shared_ptr<THTTPConnection>> Connections;
  struct TSwitched {
    std::shared_ptr<TStreamConnection> Connection;
    TServerAdmission::TTicket Ticket;
  };
  std::map<const TStreamConnection*, TSwitched> Switched;

  TServerAdmission& Admission() { return Listener->Admission(); }
  // Accepting waits while the clients still sending their first header
  // fill their bound (the kernel holds the newcomers; they are not refused).
  bool MayAccept() const;
  // With Lock held: a client leaves the header stage. True when accepting,
  // held for that bound, may go on (ResumeAccepting, without the lock).
  bool LeavePending();
  void Accepted(TAcceptedClient&& ioClient);
  void TakenOver(std::shared_ptr<TStreamConnection> iConnection, TServerAdmission::TTicket iTicket,
                 std::vector<uint8_t> iPending);
};

// One HTTP connection: every step on its strand, the handler on the pool.
class THTTPConnection : public std::enable_shared_from_this<THTTPConnection> {
public:
  enum class TState { Pending, Served, Upgrading, Ended };

  THTTPConnection(THTTPServer::TImpl& iServer, TAcceptedClient&& ioClient)
      : fServer(iServer), fStream(std::move(ioClient.Socket)), fTimer(fStream.get_executor()),
        fPeerIP(ioClient.Peer.Text), fPeerPort(ioClient.PeerPort), fTicket(std::move(ioClient.Ticket)),
        fHeaderDeadline(TClock::now() + iServer.Options.HeaderTimeout)
  {
  }

  ~THTTPConnection() { NameTask(this, {}); }

  // Reads the first request; the connection holds a header-stage slot, no
  // HTTP one, until its header is whole.
  void Begin()
  {
    NameTask(this, fServer.Options.ThreadName + " " + fPeerIP);
    Post([this] { ReadRequest(true); });
  }

  // Any thread: shuts the socket down; whatever is under way ends.
  void Abort()
  {
    Post([this] {
      fAborted = true;
      beast::error_code ec;
      fTimer.cancel();
      fStream.socket().shutdown(tcp::socket::shutdown_both, ec);
      fStream.socket().close(ec);
    });
  }

private:
  template <class TFunction>
  void Post(TFunction iFunction)
  {
    asio::post(fStream.get_executor(), [self = shared_from_this(), iFunction] { iFunction(); });
  }

  // Calls iThen(true) once bytes wait to be read, iThen(false) when the
  // deadline passes first or the socket fails.
  void AwaitInput(TClock::time_point iDeadline, std::function<void(bool)> iThen)
  {
    if (fBuffer.size() > 0) {
      iThen(true);
      return;
    }
    if (fAborted) {
      iThen(false);
      return;
    }
    fTimer.expires_at(iDeadline);
    fTimer.async_wait([self = shared_from_this()](const beast::error_code& iError) {
      if (iError) return;
      beast::error_code ec;
      self->fStream.socket().cancel(ec);
    });
    fStream.socket().async_wait(tcp::socket::wait_read,
                                [self = shared_from_this(), iThen](const beast::error_code& iError) {
                                  // A wait cut off by the timer has been cancelled.
                                  self->fTimer.cancel();
                                  iThen(!iError && !self->fAborted);
                                });
  }

  void ReadRequest(bool iFirst)
  {
    if (iFirst) {
      ReadHeader(fHeaderDeadline, TClock::now());
      return;
    }
    // Between requests: the next one must begin within the keep-alive time,
    // and its header must then arrive within the header time.
    AwaitInput(TClock::now() + fServer.Options.KeepAliveTimeout, [this](bool iReadable) {
      if (!iReadable) {
        Finish();
        return;
      }
      const auto start = TClock::now();
      ReadHeader(start + fServer.Options.HeaderTimeout, start);
    });
  }

  void ReadHeader(TClock::time_point iHeaderDeadline, TClock::time_point iStart)
  {
    fRequestDeadline = iStart + fServer.Options.RequestTimeout;
    fContext = std::make_unique<THTTPServerContext>();
    fParser.emplace();
    fParser->header_limit(16 * 1024);
    fParser->body_limit(1024 * 1024);
    fStream.expires_at(std::min(iHeaderDeadline, fRequestDeadline));
    http::async_read_header(fStream, fBuffer, *fParser,
                            [self = shared_from_this()](const beast::error_code& iError, size_t) {
                              self->HeaderRead(iError);
                            });
  }

  void HeaderRead(beast::error_code iError)
  {
    if (iError) {
      ReadFailed(iError);
      return;
    }
    THTTPServerResponse& response = fContext->Response;
    if (const unsigned refusal = TransferEncodingRefusal(*fParser); refusal == 501) {
      response.SetText(501, "Not Implemented", "Transfer-Encoding not supported");
      response.CloseConnection = true;
    } else if (refusal != 0) {
      response.SetText(400, "Bad Request", "Transfer-Encoding must end with chunked");
      response.CloseConnection = true;
    }
    THTTPServerRequest& request = fContext->Request;
    if (!response.CloseConnection && !LeaveHeaderStage()) {
      response.SetText(503, "Service Unavailable", "Too many connections");
      response.CloseConnection = true;
    }
    if (!response.CloseConnection) {
      const auto& header = fParser->get();
      request.Method = std::string(header.method_string());
      request.Target = std::string(header.target());
      request.PeerIP = fPeerIP;
      request.PeerPort = fPeerPort;
      for (const auto& field : header)
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (auto url = boost::urls::parse_origin_form(request.Target)) {
        request.PathValid = true;
        request.Path = url->path();
        AddParams(url->encoded_query(), request.Params);
      }
      // Refused at the header: the body is never waited for.
      try {
        if (fServer.HeaderCheck && !fServer.HeaderCheck(*fContext)) response.CloseConnection = true;
      } catch (...) {
        response = THTTPServerResponse();
        response.SetText(500, "Internal Server Error", "");
        response.CloseConnection = true;
      }
    }
    if (response.CloseConnection) {
      WriteResponse(false, request.Method == "HEAD", [this](bool) { Finish(); });
      return;
    }
    fStream.expires_at(fRequestDeadline);
    http::async_read(fStream, fBuffer, *fParser, [self = shared_from_this()](const beast::error_code& iError, size_t) {
      self->BodyRead(iError);
    });
  }

  void ReadFailed(beast::error_code iError)
  {
    // Out of time (a header or request that never ended): nothing to say,
    // and lingering would let a trickling client hold its slot longer.
    if (iError == beast::error::timeout) {
      End();
      return;
    }
    if (iError.category() == http::make_error_code(http::error::bad_target).category() &&
        iError != http::error::end_of_stream && iError != http::error::partial_message) {
      fContext->Response = THTTPServerResponse();
      fContext->Response.SetText(400, "Bad Request", "Malformed request");
      WriteResponse(false, false, [this](bool) { Finish(); });
      return;
    }
    Finish();
  }

  void BodyRead(beast::error_code iError)
  {
    if (iError) {
      ReadFailed(iError);
      return;
    }
    fStream.expires_never();
    THTTPServerRequest& request = fContext->Request;
    auto& req = fParser->get();
    request.Body = std::move(req.body());
    if (request.Method == "POST" &&
        StartsWithNoCase(request.GetHeader("Content-Type"), "application/x-www-form-urlencoded"))
      AddParams(request.Body, request.Params);
    fKeepAliveAsked = req.keep_alive();
    if (fServer.QuickHandler && AnsweredAtOnce()) {
      Handled();
      return;
    }
    fContext->fSwitch = [this](THTTPTakeOver iTakeOver) { return AcceptSwitch(std::move(iTakeOver)); };
    // The handler may block (locks, the engine): it runs on the pool, and
    // the reply goes back to the strand.
    TWorkerPool::Shared().Post([self = shared_from_this()] {
      THTTPServerContext& context = *self->fContext;
      try {
        self->fServer.Handler(context);
      } catch (...) {
        // After a switch the connection just closes.
        self->fHandlerFailed = true;
        context.Response = THTTPServerResponse();
        context.Response.SetText(500, "Internal Server Error", "");
      }
      self->Post([self] { self->Handled(); });
    });
  }

  // On the strand, once a request header is whole: a first request takes an
  // HTTP slot; false when they are all taken (the refusal is counted). A
  // request to switch protocols (without a body, which could trickle in)
  // waits for its handler in the header stage instead, so a burst of
  // WebSockets needs no HTTP slot on the way.
  bool LeaveHeaderStage()
  {
    const bool switchOnly = fParser->upgrade() && !fParser->chunked() && fParser->content_length().value_or(0) == 0;
    bool wake = false;
    bool refused = false;
    {
      std::lock_guard guard(fServer.Lock);
      if (fState != TState::Pending || switchOnly) return true;
      refused = !TakeServedSlot(wake);
    }
    if (wake) fServer.Listener->ResumeAccepting();
    if (refused)
      fServer.Admission().CountRefusal(
          fPeerIP, fmt::format("at most {} HTTP connections served at once", fServer.Options.MaxConnections));
    return !refused;
  }

  // With the server's lock held: from the header stage to an HTTP slot, if
  // one is free. oWake: see LeavePending.
  bool TakeServedSlot(bool& oWake)
  {
    if (fServer.ServedCount >= fServer.Options.MaxConnections) return false;
    oWake = fServer.LeavePending();
    ++fServer.ServedCount;
    fState = TState::Served;
    return true;
  }

  // On the strand: the quick handler's answer, if it gives one.
  bool AnsweredAtOnce()
  {
    try {
      return fServer.QuickHandler(*fContext);
    } catch (...) {
      fContext->Response = THTTPServerResponse();
      fContext->Response.SetText(500, "Internal Server Error", "");
      return true;
    }
  }

  // On the pool, inside the handler.
  bool AcceptSwitch(THTTPTakeOver iTakeOver)
  {
    bool wake = false;
    {
      std::unique_lock guard(fServer.Lock);
      if (fServer.UpgradedCount >= fServer.Options.MaxUpgradedConnections) {
        guard.unlock();
        fServer.Admission().CountRefusal(
            fPeerIP, fmt::format("at most {} upgraded connections (WebSockets)", fServer.Options.MaxUpgradedConnections));
        return false;
      }
      // From now on the connection holds an upgraded slot, no other one.
      ++fServer.UpgradedCount;
      if (fState == TState::Pending)
        wake = fServer.LeavePending();
      else
        --fServer.ServedCount;
      fState = TState::Upgrading;
    }
    if (wake) fServer.Listener->ResumeAccepting();
    fTakeOver = std::move(iTakeOver);
    return true;
  }

  void Handled()
  {
    THTTPServerContext& context = *fContext;
    if (context.Switched()) {
      if (fHandlerFailed)
        Finish();
      else
        SwitchOver();
      return;
    }
    bool stopping;
    bool served;
    bool wake = false;
    {
      std::lock_guard guard(fServer.Lock);
      stopping = fServer.Stopping;
      // A request to switch protocols that was answered without a switch:
      // kept alive only if an HTTP slot is free, else the answer ends it.
      served = fState == TState::Served || (fState == TState::Pending && TakeServedSlot(wake));
    }
    if (wake) fServer.Listener->ResumeAccepting();
    const bool keepAlive = fKeepAliveAsked && served && !context.Response.CloseConnection && !stopping;
    WriteResponse(keepAlive, context.Request.Method == "HEAD", [this, keepAlive](bool iWritten) {
      if (iWritten && keepAlive)
        ReadRequest(false);
      else
        Finish();
    });
  }

  // Writes iMessage piece by piece, so a client that stops reading runs into
  // the write time-out instead of holding anything for ever.
  template <class TBody>
  void WriteMessage(std::shared_ptr<http::response<TBody>> iMessage, std::function<void(bool)> iThen)
  {
    auto serializer = std::make_shared<http::response_serializer<TBody>>(*iMessage);
    WriteSome(iMessage, serializer, std::move(iThen));
  }

  template <class TBody>
  void WriteSome(std::shared_ptr<http::response<TBody>> iMessage,
                 std::shared_ptr<http::response_serializer<TBody>> iSerializer, std::function<void(bool)> iThen)
  {
    fStream.expires_after(fServer.Options.WriteTimeout);
    http::async_write_some(fStream, *iSerializer,
                           [self = shared_from_this(), iMessage, iSerializer, iThen](const beast::error_code& iError,
                                                                                      size_t) {
                             if (iError) {
                               iThen(false);
                             } else if (iSerializer->is_done()) {
                               self->fStream.expires_never();
                               iThen(true);
                             } else {
                               self->WriteSome(iMessage, iSerializer, iThen);
                             }
                           });
  }

  void WriteResponse(bool iKeepAlive, bool iHeadOnly, std::function<void(bool)> iThen)
  {
    THTTPServerResponse& response = fContext->Response;
    auto fill = [&](auto& res) {
      res.result(static_cast<unsigned>(response.Code));
      if (!response.Reason.empty()) res.reason(response.Reason);
      if (!response.ContentType.empty()) {
        std::string type = response.ContentType;
        if (!response.Charset.empty()) type += "; charset=" + response.Charset;
        res.set(http::field::content_type, type);
      }
      for (const auto& [name, value] : response.Headers) res.insert(name, value);
      res.keep_alive(iKeepAlive);
    };
    if (!response.FileName.empty() && !iHeadOnly) {
      auto res = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      res->body().open(response.FileName.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        fill(*res);
        res->prepare_payload();
        WriteMessage(res, std::move(iThen));
        return;
      }
      // The file went away between the check and the open.
      response = THTTPServerResponse();
      response.SetText(404, "Not found", "The requested resource was not found");
    }
    auto res = std::make_shared<http::response<http::string_body>>();
    fill(*res);
    if (iHeadOnly) {
      // The length of the body a GET would get, without the body.
      res->content_length(response.Body.size());
    } else {
      res->body() = response.Body;
      res->prepare_payload();
    }
    WriteMessage(res, std::move(iThen));
  }

  void SwitchOver()
  {
    const THTTPServerResponse& response = fContext->Response;
    auto res = std::make_shared<http::response<http::empty_body>>();
    res->result(static_cast<unsigned>(response.Code));
    if (!response.Reason.empty()) res->reason(response.Reason);
    for (const auto& [name, value] : response.Headers) res->insert(name, value);
    WriteMessage(res, [this](bool iWritten) {
      if (!iWritten || fAborted) {
        Finish();
        return;
      }
      // Bytes the client sent right behind the request belong to the new protocol.
      std::vector<uint8_t> pending(fBuffer.size());
      asio::buffer_copy(asio::buffer(pending), fBuffer.data());
      fBuffer.consume(fBuffer.size());
      std::shared_ptr<TStreamConnection> connection;
      try {
        THTTPSwitchedSocket socket{fStream.release_socket(), fPeerIP, fPeerPort, fServer.Options.WriteTimeout,
                                   fServer.Options.CloseLingerTimeout, fServer.NotReading};
        connection = fTakeOver(std::move(socket));
      } catch (...) {
        // nothing took it: the socket (if it was handed on) went with the failure
      }
      fTakeOver = nullptr;
      // Counted as taken over before this connection ends, so that a stop
      // waiting for both never misses it.
      if (connection) fServer.TakenOver(std::move(connection), std::move(fTicket), std::move(pending));
      End();
    });
  }

  // Closing a socket with unread input resets the connection, and the reset
  // can destroy our last reply before the client has read it. So say we are
  // done, then drop what the client still sends until it closes too.
  void Finish()
  {
    if (fState == TState::Ended) return;
    beast::error_code ec;
    fStream.socket().shutdown(tcp::socket::shutdown_send, ec);
    if (ec || fAborted) {
      End();
      return;
    }
    fStream.expires_after(fServer.Options.CloseLingerTimeout);
    Drain();
  }

  void Drain()
  {
    fStream.async_read_some(asio::buffer(fDiscard), [self = shared_from_this()](const beast::error_code& iError,
                                                                                 size_t iBytes) {
      if (iError || iBytes == 0)
        self->End();
      else
        self->Drain();
    });
  }

  void End()
  {
    if (fEnded) return;
    fEnded = true;
    beast::error_code ec;
    fTimer.cancel();
    if (fStream.socket().is_open()) {
      fStream.socket().shutdown(tcp::socket::shutdown_both, ec);
      fStream.socket().close(ec);
    }
    fTicket.Release();
    bool wake = false;
    {
      std::lock_guard guard(fServer.Lock);
      switch (fState) {
        case TState::Pending: wake = fServer.LeavePending(); break;
        case TState::Served: --fServer.ServedCount; break;
        case TState::Upgrading: --fServer.UpgradedCount; break;
        case TState::Ended: break;
      }
      fState = TState::Ended;
      fServer.Connections.erase(shared_from_this());
      fServer.Gone.notify_all();
    }
    if (wake) fServer.Listener->ResumeAccepting();
  }

  THTTPServer::TImpl& fServer;
  beast::tcp_stream fStream;
  asio::steady_timer fTimer;
  const std::string fPeerIP;
  const uint16_t fPeerPort;
  TServerAdmission::TTicket fTicket;
  const TClock::time_point fHeaderDeadline;  // of the first request
  TState fState = TState::Pending;           // changed under the server's lock
  bool fEnded = false;
  bool fAborted = false;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<http::string_body>> fParser;
  std::unique_ptr<THTTPServerContext> fContext;
  TClock::time_point fRequestDeadline;
  bool fKeepAliveAsked = false;
  bool fHandlerFailed = false;
  THTTPTakeOver fTakeOver;
  std::array<char, 4096> fDiscard{};
};

bool THTTPServer::TImpl::MayAccept() const
{
  std::lock_guard guard(Lock);
  return PendingCount < Options.MaxPendingConnections;
}

bool THTTPServer::TImpl::LeavePending()
{
  return PendingCount-- >= Options.MaxPendingConnections;
}

void THTTPServer::TImpl::Accepted(TAcceptedClient&& ioClient)
{
  auto connection = std::make_shared<THTTPConnection>(*this, std::move(ioClient));
  {
    std::lock_guard guard(Lock);
    ++PendingCount;
    Connections.insert(connection);
  }
  connection->Begin();
}

void THTTPServer::TImpl::TakenOver(std::shared_ptr<TStreamConnection> iConnection, TServerAdmission::TTicket iTicket,
                                   std::vector<uint8_t> iPending)
{
  const TStreamConnection* key = iConnection.get();
  iConnection->SetReleaseHook([this, key] {
    std::lock_guard guard(Lock);
    if (Switched.erase(key) > 0) --UpgradedCount;
    Gone.notify_all();
  });
  bool stopping;
  {
    std::lock_guard guard(Lock);
    ++UpgradedCount;
    Switched.emplace(key, TSwitched{iConnection, std::move(iTicket)});
    stopping = Stopping;
  }
  iConnection->Open(std::move(iPending));
  if (stopping) iConnection->Close();
}

// ---------------------------------------------------------------------------

THTTPServer::THTTPServer(THTTPServerOptions iOptions, THandler iHandler, THeaderCheck iHeaderCheck,
                         TQuickHandler iQuickHandler) :
    fImpl(std::make_unique<TImpl>())
{
  auto& impl = *fImpl;
  impl.Options = std::move(iOptions);
  impl.Handler = std::move(iHandler);
  impl.HeaderCheck = std::move(iHeaderCheck);
  impl.QuickHandler = std::move(iQuickHandler);
  impl.Listener = std::make_unique<TStreamListener>(
      TStreamListenerOptions{.BindIP = impl.Options.BindIP,
                             .Port = impl.Options.Port,
                             .Limits = impl.Options.Limits,
                             .Name = impl.Options.Name,
                             .OnLog = impl.Options.OnLog,
                             .MayAccept = [&impl] { return impl.MayAccept(); }},
      [&impl](TAcceptedClient&& ioClient) { impl.Accepted(std::move(ioClient)); },
      [](tcp::socket& ioSocket) { RejectBusy(ioSocket); });
}

THTTPServer::~THTTPServer()
{
  Stop();
}

void THTTPServer::Start()
{
  auto& impl = *fImpl;
  if (impl.Listener->Active()) return;
  {
    std::lock_guard guard(impl.Lock);
    impl.Stopping = false;
  }
  try {
    impl.Listener->Start();
  } catch (const EStreamListenerError& e) {
    throw EHTTPServerError(e.what());
  }
}

void THTTPServer::Stop() noexcept
{
  auto& impl = *fImpl;
  impl.Listener->Stop();
  std::unique_lock lock(impl.Lock);
  impl.Stopping = true;
  for (const auto& connection : impl.Connections) connection->Abort();
  for (const auto& [key, switched] : impl.Switched) switched.Connection->Close();
  impl.Gone.wait(lock, [&] { return impl.Connections.empty() && impl.Switched.empty(); });
}

bool THTTPServer::Active() const
{
  return fImpl->Listener->Active();
}

uint16_t THTTPServer::GetPort() const
{
  return fImpl->Listener->Port();
}

size_t THTTPServer::ConnectionCount() const
{
  std::lock_guard guard(fImpl->Lock);
  return fImpl->Connections.size() + fImpl->Switched.size();
}

uint64_t THTTPServer::RefusedCount() const
{
  return fImpl->Listener->Admission().RefusedCount();
}

#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/StreamListener.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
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

#include "Classes/Work/WorkerPool.h"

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
void RejectBusy(TStrandSocket& ioSocket)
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


// The status line, fields and body of a reply, as the connection has always
// sent them: Content-Type, the handler's fields, "Connection: close" when
// the connection ends, Content-Length (of the body a GET would get, for
// HEAD). Beast's rules for these fields decide every case; a reply whose
// fields those rules would reorder or rewrite is built by Beast itself.
template <class TMessage>
void FillResponse(const THTTPServerResponse& iResponse, bool iKeepAlive, TMessage& ioMessage)
{
  ioMessage.result(static_cast<unsigned>(iResponse.Code));
  if (!iResponse.Reason.empty()) ioMessage.reason(iResponse.Reason);
  if (!iResponse.ContentType.empty()) {
    std::string type = iResponse.ContentType;
    if (!iResponse.Charset.empty()) type += "; charset=" + iResponse.Charset;
    ioMessage.set(http::field::content_type, type);
  }
  for (const auto& [name, value] : iResponse.Headers) ioMessage.insert(name, value);
  ioMessage.keep_alive(iKeepAlive);
}

// Appends every byte Beast's serializer writes for iMessage.
template <class TBody>
void SerializeResponse(http::response<TBody>& iMessage, std::string& ioText)
{
  http::response_serializer<TBody> serializer(iMessage);
  beast::error_code ec;
  do {
    serializer.next(ec, [&](beast::error_code&, const auto& iBuffers) {
      for (const auto buffer : beast::buffers_range_ref(iBuffers))
        ioText.append(static_cast<const char*>(buffer.data()), buffer.size());
      serializer.consume(beast::buffer_bytes(iBuffers));
    });
  } while (!ec && !serializer.is_done());
}

// A field value as Beast stores it: without surrounding blanks and tabs.
std::string_view TrimValue(std::string_view iValue)
{
  while (!iValue.empty() && (iValue.front() == ' ' || iValue.front() == '\t')) iValue.remove_prefix(1);
  while (!iValue.empty() && (iValue.back() == ' ' || iValue.back() == '\t')) iValue.remove_suffix(1);
  return iValue;
}

bool SameFieldName(std::string_view iA, std::string_view iB)
{
  return iA.size() == iB.size() && StartsWithNoCase(iA, iB);
}

// True when the fields go out as given: none of them is one that Beast
// rewrites (Connection, Content-Length, Transfer-Encoding, Content-Type set
// from ContentType), and fields of one name stand together (Beast groups
// them). No status without a body (1xx, 204, 304) and no code that Beast
// refuses or has no text for.
bool WrittenAsGiven(const THTTPServerResponse& iResponse)
{
  if (iResponse.Code < 200 || iResponse.Code > 599 || iResponse.Code == 204 || iResponse.Code == 304) return false;
  if (iResponse.Reason.empty() &&
      http::int_to_status(static_cast<unsigned>(iResponse.Code)) == http::status::unknown)
    return false;
  const auto& headers = iResponse.Headers;
  for (size_t i = 0; i < headers.size(); ++i) {
    const std::string_view name = headers[i].first;
    if (SameFieldName(name, "Connection") || SameFieldName(name, "Content-Length") ||
        SameFieldName(name, "Transfer-Encoding") ||
        (!iResponse.ContentType.empty() && SameFieldName(name, "Content-Type")))
      return false;
    for (size_t j = 0; j + 1 < i; ++j)
      if (SameFieldName(headers[j].first, name)) return false;
  }
  return true;
}

// Appends the whole reply (status line, fields, body) to ioText.
void FormatResponse(const THTTPServerResponse& iResponse, bool iKeepAlive, bool iHeadOnly, std::string& ioText)
{
  if (!WrittenAsGiven(iResponse)) {
    http::response<http::string_body> res;
    FillResponse(iResponse, iKeepAlive, res);
    if (iHeadOnly) {
      // The length of the body a GET would get, without the body.
      res.content_length(iResponse.Body.size());
    } else {
      res.body() = iResponse.Body;
      res.prepare_payload();
    }
    SerializeResponse(res, ioText);
    return;
  }
  char number[24];
  ioText.append("HTTP/1.1 ");
  ioText.append(number, std::to_chars(number, number + sizeof(number), iResponse.Code).ptr);
  ioText.push_back(' ');
  if (iResponse.Reason.empty()) {
    const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(iResponse.Code)));
    ioText.append(reason.data(), reason.size());
  } else {
    ioText.append(iResponse.Reason);
  }
  ioText.append("\r\n");
  if (!iResponse.ContentType.empty()) {
    ioText.append("Content-Type: ");
    const size_t valueStart = ioText.size();
    std::string_view type = iResponse.ContentType;
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    ioText.append(type);
    if (!iResponse.Charset.empty()) ioText.append("; charset=").append(iResponse.Charset);
    while (ioText.size() > valueStart && (ioText.back() == ' ' || ioText.back() == '\t')) ioText.pop_back();
    ioText.append("\r\n");
  }
  for (const auto& [name, value] : iResponse.Headers)
    ioText.append(name).append(": ").append(TrimValue(value)).append("\r\n");
  if (!iKeepAlive) ioText.append("Connection: close\r\n");
  ioText.append("Content-Length: ");
  ioText.append(number, std::to_chars(number, number + sizeof(number), iResponse.Body.size()).ptr);
  ioText.append("\r\n\r\n");
  if (!iHeadOnly) ioText.append(iResponse.Body);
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
//
// The request path is kept short, since reads and updates are answered on
// the I/O thread: the socket and the timer have the strand as their concrete
// executor, the header and body are parsed from our own reads (a request
// without a body costs one read), a reply is formatted into a buffer the
// connection keeps and sent at once when the socket takes it, and one timer
// carries every deadline of the connection (see SetDeadline).
class THTTPConnection : public std::enable_shared_from_this<THTTPConnection> {
public:
  enum class TState { Pending, Served, Upgrading, Ended };

  THTTPConnection(THTTPServer::TImpl& iServer, TAcceptedClient&& ioClient)
      : fServer(iServer), fSocket(std::move(ioClient.Socket)), fTimer(fSocket.get_executor()),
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
      CancelTimer();
      beast::error_code ec;
      fSocket.shutdown(tcp::socket::shutdown_both, ec);
      fSocket.close(ec);
    });
  }

private:
  using TTimer = asio::basic_waitable_timer<TClock, asio::wait_traits<TClock>, TStrandSocket::executor_type>;
  static constexpr TClock::time_point cNever = TClock::time_point::max();

  // What the connection waits for; decides what its deadline's passing does.
  enum class TStage {
    Idle,      // the first byte of the next request on a kept-alive connection
    Header,    // the rest of a request header
    Body,      // the rest of a request body
    Handling,  // the handler's answer (no deadline)
    Writing,   // the socket to take more of the reply
    Lingering  // the client to close, after the last reply
  };
  // What follows a reply once it is written (or failed).
  enum class TAfterWrite { NextRequest, Close, SwitchOver };

  template <class TFunction>
  void Post(TFunction iFunction)
  {
    asio::post(fSocket.get_executor(), [self = shared_from_this(), iFunction] { iFunction(); });
  }

  // One deadline at a time, on one timer: the armed wait is moved only when
  // a deadline comes earlier than it. A later one (each new request's) is
  // taken up when the wait ends, so a request on a kept-alive connection
  // neither cancels nor starts a wait.
  void SetDeadline(TClock::time_point iDeadline)
  {
    fDeadline = iDeadline;
    fTimedOut = false;
    if (iDeadline < fTimerExpiry && !fEnded) ArmTimer(iDeadline);
  }

  void ClearDeadline()
  {
    fDeadline = cNever;
    fTimedOut = false;
  }

  void ArmTimer(TClock::time_point iExpiry)
  {
    fTimerExpiry = iExpiry;
    // A wait still armed ends as cancelled; its generation tells it apart.
    fTimer.expires_at(iExpiry);
    fTimer.async_wait([self = shared_from_this(), generation = ++fTimerGeneration](const beast::error_code& iError) {
      self->TimerEnded(generation, iError);
    });
  }

  void CancelTimer()
  {
    ++fTimerGeneration;
    fTimerExpiry = cNever;
    fTimer.cancel();
  }

  void TimerEnded(uint64_t iGeneration, const beast::error_code& iError)
  {
    if (iGeneration != fTimerGeneration) return;
    fTimerExpiry = cNever;
    if (iError || fEnded || fDeadline == cNever) return;
    if (TClock::now() < fDeadline) {
      ArmTimer(fDeadline);
      return;
    }
    // Out of time: what waits ends. An idle kept-alive connection closes in
    // order; any other wait closes the socket at once.
    fTimedOut = true;
    beast::error_code ec;
    if (fStage == TStage::Idle)
      fSocket.cancel(ec);
    else
      fSocket.close(ec);
  }

  void ReadRequest(bool iFirst)
  {
    if (iFirst) {
      NewRequest(fHeaderDeadline, TClock::now());
      Parse();
      return;
    }
    // Between requests: the next one must begin within the keep-alive time,
    // and its header must then arrive within the header time.
    if (fBuffer.size() > 0) {
      const auto start = TClock::now();
      NewRequest(start + fServer.Options.HeaderTimeout, start);
      Parse();
      return;
    }
    fStage = TStage::Idle;
    SetDeadline(TClock::now() + fServer.Options.KeepAliveTimeout);
    ReadSome();
  }

  void NewRequest(TClock::time_point iHeaderDeadline, TClock::time_point iStart)
  {
    fRequestDeadline = iStart + fServer.Options.RequestTimeout;
    fContext = std::make_unique<THTTPServerContext>();
    fParser.emplace();
    fParser->header_limit(16 * 1024);
    fParser->body_limit(1024 * 1024);
    fParser->eager(false);
    fStage = TStage::Header;
    SetDeadline(std::min(iHeaderDeadline, fRequestDeadline));
  }

  void ReadSome()
  {
    fSocket.async_read_some(fBuffer.prepare(beast::read_size(fBuffer, 65536)),
                            [self = shared_from_this()](const beast::error_code& iError, size_t iBytes) {
                              self->Received(iError, iBytes);
                            });
  }

  void Received(beast::error_code iError, size_t iBytes)
  {
    fBuffer.commit(iBytes);
    // Bytes that came in as the keep-alive time ended still begin a request.
    const bool arrived = !iError && iBytes > 0;
    if (fTimedOut && !(fStage == TStage::Idle && arrived)) {
      if (fStage == TStage::Idle)
        Finish();
      else
        ReadFailed(beast::error::timeout);
      return;
    }
    if (iError == asio::error::eof) {
      // As Beast reads: the end of a request begun is the parser's to judge.
      if (fStage == TStage::Idle || !fParser->got_some()) {
        ReadFailed(http::error::end_of_stream);
        return;
      }
      beast::error_code ec;
      fParser->put_eof(ec);
      if (ec) {
        ReadFailed(ec);
        return;
      }
    } else if (iError) {
      ReadFailed(iError);
      return;
    }
    if (fStage == TStage::Idle) {
      const auto start = TClock::now();
      NewRequest(start + fServer.Options.HeaderTimeout, start);
    }
    Parse();
  }

  // Feeds the parser what has been read; reads more while the header (or,
  // after it, the body) is not whole.
  void Parse()
  {
    for (;;) {
      if (fStage == TStage::Header && fParser->is_header_done()) {
        HeaderRead();
        return;
      }
      if (fStage == TStage::Body && fParser->is_done()) {
        BodyRead();
        return;
      }
      if (fBuffer.size() == 0) break;
      beast::error_code ec;
      fBuffer.consume(fParser->put(fBuffer.data(), ec));
      if (ec == http::error::need_more) break;
      if (ec) {
        ReadFailed(ec);
        return;
      }
    }
    ReadSome();
  }

  void HeaderRead()
  {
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
      WriteResponse(false, request.Method == "HEAD", TAfterWrite::Close);
      return;
    }
    // The body, if any, within the request's time; none: on at once.
    fStage = TStage::Body;
    SetDeadline(fRequestDeadline);
    fParser->eager(true);
    Parse();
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
      WriteResponse(false, false, TAfterWrite::Close);
      return;
    }
    Finish();
  }

  void BodyRead()
  {
    fStage = TStage::Handling;
    ClearDeadline();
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
    WriteResponse(keepAlive, context.Request.Method == "HEAD",
                  keepAlive ? TAfterWrite::NextRequest : TAfterWrite::Close);
  }

  void WriteResponse(bool iKeepAlive, bool iHeadOnly, TAfterWrite iThen)
  {
    THTTPServerResponse& response = fContext->Response;
    fAfterWrite = iThen;
    if (!response.FileName.empty() && !iHeadOnly) {
      auto res = std::make_shared<http::response<http::file_body>>();
      beast::error_code ec;
      res->body().open(response.FileName.c_str(), beast::file_mode::scan, ec);
      if (!ec) {
        FillResponse(response, iKeepAlive, *res);
        res->prepare_payload();
        auto serializer = std::make_shared<http::response_serializer<http::file_body>>(*res);
        WriteFile(std::move(res), std::move(serializer));
        return;
      }
      // The file went away between the check and the open.
      response = THTTPServerResponse();
      response.SetText(404, "Not found", "The requested resource was not found");
    }
    fOut.clear();
    FormatResponse(response, iKeepAlive, iHeadOnly, fOut);
    fWritten = 0;
    WriteOut();
  }

  // Sends what is left of fOut: at once as far as the socket takes it (a
  // reply usually fits), the rest each time the socket can take more, each
  // wait within the write time, so a client that stops reading holds
  // nothing for ever.
  void WriteOut()
  {
    while (fWritten < fOut.size()) {
      const ssize_t sent = ::send(fSocket.native_handle(), fOut.data() + fWritten, fOut.size() - fWritten,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent >= 0) {
        fWritten += static_cast<size_t>(sent);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      Written(false);
      return;
    }
    if (fWritten == fOut.size()) {
      Written(true);
      return;
    }
    fStage = TStage::Writing;
    SetDeadline(TClock::now() + fServer.Options.WriteTimeout);
    fSocket.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const beast::error_code& iError) {
      if (iError || self->fTimedOut)
        self->Written(false);
      else
        self->WriteOut();
    });
  }

  // A file, piece by piece, each within the write time.
  void WriteFile(std::shared_ptr<http::response<http::file_body>> iMessage,
                 std::shared_ptr<http::response_serializer<http::file_body>> iSerializer)
  {
    fStage = TStage::Writing;
    SetDeadline(TClock::now() + fServer.Options.WriteTimeout);
    http::async_write_some(fSocket, *iSerializer,
                           [self = shared_from_this(), iMessage, iSerializer](const beast::error_code& iError, size_t) {
                             if (iError || self->fTimedOut)
                               self->Written(false);
                             else if (iSerializer->is_done())
                               self->Written(true);
                             else
                               self->WriteFile(iMessage, iSerializer);
                           });
  }

  void Written(bool iWritten)
  {
    ClearDeadline();
    switch (fAfterWrite) {
      case TAfterWrite::NextRequest:
        if (iWritten)
          ReadRequest(false);
        else
          Finish();
        break;
      case TAfterWrite::Close: Finish(); break;
      case TAfterWrite::SwitchOver: SwitchedOver(iWritten); break;
    }
  }

  void SwitchOver()
  {
    const THTTPServerResponse& response = fContext->Response;
    http::response<http::empty_body> res;
    res.result(static_cast<unsigned>(response.Code));
    if (!response.Reason.empty()) res.reason(response.Reason);
    for (const auto& [name, value] : response.Headers) res.insert(name, value);
    fOut.clear();
    SerializeResponse(res, fOut);
    fWritten = 0;
    fAfterWrite = TAfterWrite::SwitchOver;
    WriteOut();
  }

  void SwitchedOver(bool iWritten)
  {
    if (!iWritten || fAborted) {
      Finish();
      return;
    }
    CancelTimer();
    // Bytes the client sent right behind the request belong to the new protocol.
    std::vector<uint8_t> pending(fBuffer.size());
    asio::buffer_copy(asio::buffer(pending), fBuffer.data());
    fBuffer.consume(fBuffer.size());
    std::shared_ptr<TStreamConnection> connection;
    try {
      THTTPSwitchedSocket socket{tcp::socket(std::move(fSocket)), fPeerIP, fPeerPort, fServer.Options.WriteTimeout,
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
  }

  // Closing a socket with unread input resets the connection, and the reset
  // can destroy our last reply before the client has read it. So say we are
  // done, then drop what the client still sends until it closes too.
  void Finish()
  {
    if (fState == TState::Ended) return;
    beast::error_code ec;
    fSocket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec || fAborted) {
      End();
      return;
    }
    fStage = TStage::Lingering;
    SetDeadline(TClock::now() + fServer.Options.CloseLingerTimeout);
    Drain();
  }

  void Drain()
  {
    fSocket.async_read_some(asio::buffer(fDiscard), [self = shared_from_this()](const beast::error_code& iError,
                                                                                 size_t iBytes) {
      if (iError || iBytes == 0 || self->fTimedOut)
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
    CancelTimer();
    if (fSocket.is_open()) {
      fSocket.shutdown(tcp::socket::shutdown_both, ec);
      fSocket.close(ec);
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
  TStrandSocket fSocket;
  TTimer fTimer;
  const std::string fPeerIP;
  const uint16_t fPeerPort;
  TServerAdmission::TTicket fTicket;
  const TClock::time_point fHeaderDeadline;  // of the first request
  TState fState = TState::Pending;           // changed under the server's lock
  TStage fStage = TStage::Header;
  bool fEnded = false;
  bool fAborted = false;
  // The deadline of what the connection waits for, and the armed wait.
  TClock::time_point fDeadline = cNever;
  TClock::time_point fTimerExpiry = cNever;  // cNever: no wait armed
  uint64_t fTimerGeneration = 0;
  bool fTimedOut = false;
  beast::flat_buffer fBuffer;
  std::optional<http::request_parser<http::string_body>> fParser;
  std::unique_ptr<THTTPServerContext> fContext;
  TClock::time_point fRequestDeadline;
  bool fKeepAliveAsked = false;
  bool fHandlerFailed = false;
  THTTPTakeOver fTakeOver;
  // The reply being written; kept, with its capacity, for the next one.
  std::string fOut;
  size_t fWritten = 0;
  TAfterWrite fAfterWrite = TAfterWrite::Close;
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
      [](TStrandSocket& ioSocket) { RejectBusy(ioSocket); });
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

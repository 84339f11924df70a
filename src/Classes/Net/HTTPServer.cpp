#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/BindAddress.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

#include <cerrno>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Classes/SimpleThread.h"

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

int64_t NowTicks()
{
  return TClock::now().time_since_epoch().count();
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

std::unique_ptr<ISocketStream> THTTPServerContext::SwitchProtocols()
{
  if (fSwitched || !fSwitch) throw EHTTPServerError("The connection was already switched");
  std::unique_ptr<ISocketStream> stream = fSwitch();
  fSwitched = stream != nullptr;
  return stream;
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

struct THTTPServer::TImpl {
  // An accepted connection that has not sent anything yet; only the
  // accepting thread touches these.
  struct TPending {
    tcp::socket Socket;
    std::string PeerIP;
    uint16_t PeerPort = 0;
    TClock::time_point HeaderDeadline;
    TServerAdmission::TTicket Ticket;
  };
  struct TClient {
    TClient(TPending&& iPending) :
        Socket(std::move(iPending.Socket)), PeerIP(std::move(iPending.PeerIP)), PeerPort(iPending.PeerPort),
        HeaderDeadline(iPending.HeaderDeadline), Ticket(std::move(iPending.Ticket))
    {
    }
    tcp::socket Socket;
    const std::string PeerIP;
    const uint16_t PeerPort;
    const TClock::time_point HeaderDeadline;  // of the first request
    std::thread Thread;
    std::atomic<int64_t> Deadline{0};  // steady-clock ticks; 0: none
    bool Closed = false;               // socket shut down for good (guarded by Lock)
    bool Upgraded = false;             // taken over by a handler (guarded by Lock)
    std::atomic<bool> Finished{false};
    TServerAdmission::TTicket Ticket;  // released when the socket is closed
  };

  THTTPServerOptions Options;
  THandler Handler;
  THeaderCheck HeaderCheck;
  std::unique_ptr<TServerAdmission> Admission;  // made with the options; outlives every ticket
  TClock::time_point ResumeAcceptingAt{};       // accepting pauses while descriptors are short
  asio::io_context IO;
  std::vector<tcp::acceptor> Acceptors;
  int WakeFd = -1;
  std::thread AcceptThread;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Running{false};
  uint16_t BoundPort = 0;
  std::list<TPending> Pending;
  std::atomic<size_t> PendingCount{0};
  mutable std::mutex Lock;
  std::list<std::shared_ptr<TClient>> Clients;

  void Bind();
  void AcceptLoop();
  // One poll of the listeners and waiting connections, and what follows from it.
  void AcceptRound(int iTick, std::vector<pollfd>& fds);
  void AcceptNew(tcp::acceptor& ioAcceptor);
  void StartServing(TPending&& iPending);
  void CheckDeadlines();
  void ReapFinished();
  void RejectBusy(tcp::socket& ioSocket);
  void ServeClient(TClient& ioClient);
  void Serve(TClient& ioClient);
  void CloseLingering(TClient& ioClient);
  std::unique_ptr<ISocketStream> Upgrade(TClient& ioClient, THTTPServerResponse& ioResponse,
                                         beast::flat_buffer& ioBuffer);
  template <class TResponse>
  void WriteWithProgress(TClient& ioClient, TResponse& ioResponse, beast::error_code& oError);
  void WriteResponse(TClient& ioClient, THTTPServerResponse& ioResponse, bool iKeepAlive, bool iHeadOnly,
                     beast::error_code& oError);
  // Served HTTP connections (not taken over). With Lock held.
  size_t HTTPCount() const;
  size_t ActiveCount() const;
};

size_t THTTPServer::TImpl::HTTPCount() const
{
  return static_cast<size_t>(std::count_if(Clients.begin(), Clients.end(), [&](const auto& c) {
    return !c->Finished.load() && !c->Upgraded;
  }));
}

size_t THTTPServer::TImpl::ActiveCount() const
{
  std::lock_guard guard(Lock);
  return PendingCount.load() + static_cast<size_t>(std::count_if(Clients.begin(), Clients.end(), [](const auto& c) {
           return !c->Finished.load();
         }));
}

void THTTPServer::TImpl::CheckDeadlines()
{
  const int64_t now = NowTicks();
  std::lock_guard guard(Lock);
  for (auto& client : Clients) {
    const int64_t deadline = client->Deadline.load();
    // A client that is too slow with its request loses the connection; the
    // blocked read on its thread then returns with an error.
    if (deadline != 0 && deadline < now && !client->Closed) ::shutdown(client->Socket.native_handle(), SHUT_RDWR);
  }
}

void THTTPServer::TImpl::ReapFinished()
{
  std::list<std::shared_ptr<TClient>> done;
  {
    std::lock_guard guard(Lock);
    for (auto it = Clients.begin(); it != Clients.end();) {
      if ((*it)->Finished.load()) {
        done.push_back(std::move(*it));
        it = Clients.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& client : done) {
    if (client->Thread.joinable()) client->Thread.join();
  }
}

void THTTPServer::TImpl::RejectBusy(tcp::socket& ioSocket)
{
  static constexpr std::string_view cBusy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                            "Content-Length: 20\r\nConnection: close\r\n\r\nToo many connections";
  // Best effort, never blocking the accepting thread.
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

void THTTPServer::TImpl::AcceptNew(tcp::acceptor& ioAcceptor)
{
  // Take what is waiting, a bounded number per round.
  for (int i = 0; i < 64; ++i) {
    beast::error_code ec;
    tcp::socket socket(IO);
    ioAcceptor.accept(socket, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    if (ec) {
      const auto pause = Admission->AcceptFailed(ec.value());
      if (pause.count() > 0) ResumeAcceptingAt = TClock::now() + pause;
      return;
    }
    TPending pending{std::move(socket), {}, 0, TClock::now() + Options.HeaderTimeout, {}};
    const auto remote = pending.Socket.remote_endpoint(ec);
    if (ec) continue;  // already gone
    const TPeerAddress peer = PeerAddressOf(remote.data());
    pending.PeerIP = peer.Text;
    pending.PeerPort = remote.port();
    pending.Ticket = Admission->Admit(peer);
    if (!pending.Ticket) {
      RejectBusy(pending.Socket);
      continue;
    }
    if (Pending.size() >= Options.MaxPendingConnections) {
      Admission->CountRefusal(pending.PeerIP);
      RejectBusy(pending.Socket);
      continue;
    }
    Pending.push_back(std::move(pending));
    PendingCount = Pending.size();
  }
}

void THTTPServer::TImpl::StartServing(TPending&& iPending)
{
  std::lock_guard guard(Lock);
  if (HTTPCount() >= Options.MaxConnections) {
    Admission->CountRefusal(iPending.PeerIP);
    RejectBusy(iPending.Socket);
    return;
  }
  beast::error_code ec;
  iPending.Socket.non_blocking(false, ec);
  auto client = std::make_shared<TClient>(std::move(iPending));
  Clients.push_back(client);
  try {
    client->Thread = std::thread([this, client] { ServeClient(*client); });
  } catch (const std::exception& e) {
    // No thread to serve it: drop the connection, and let the process catch its breath.
    client->Socket.close(ec);
    client->Closed = true;
    client->Ticket.Release();
    client->Finished = true;
    const auto pause = Admission->ClientSetupFailed(e.what());
    ResumeAcceptingAt = TClock::now() + pause;
  }
}

void THTTPServer::TImpl::AcceptLoop()
{
  NameCurrentThread(Options.ThreadName + " Accept");
  const auto shortest = std::min({Options.HeaderTimeout, Options.RequestTimeout, Options.WriteTimeout});
  const auto tick = static_cast<int>(std::clamp<int64_t>(shortest.count() / 4, 5, 250));
  std::vector<pollfd> fds;
  while (!Stopping.load()) {
    // Nothing may end this thread but a stop: a failure (memory, say) costs
    // a pause, as a shortage of descriptors does.
    try {
      AcceptRound(tick, fds);
    } catch (const std::exception& e) {
      ResumeAcceptingAt = TClock::now() + Admission->ClientSetupFailed(e.what());
    }
  }
}

void THTTPServer::TImpl::AcceptRound(int iTick, std::vector<pollfd>& fds)
{
  // While descriptors are short the listeners are not polled: they stay
  // readable, and polling them would spin.
  const bool paused = TClock::now() < ResumeAcceptingAt;
  fds.clear();
  fds.push_back({WakeFd, POLLIN, 0});
  for (auto& acceptor : Acceptors) fds.push_back({acceptor.native_handle(), short(paused ? 0 : POLLIN), 0});
  for (auto& pending : Pending) fds.push_back({pending.Socket.native_handle(), POLLIN, 0});
  const int r = ::poll(fds.data(), fds.size(), iTick);
  if (Stopping.load()) return;
  if (r > 0 && (fds[0].revents & POLLIN) != 0) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t n = ::read(WakeFd, &count, sizeof(count));
  }
  CheckDeadlines();
  ReapFinished();
  Admission->Tick();
  // Pending connections that sent something get a thread; those that sent
  // nothing in time are closed. Their entries in fds follow the acceptors'.
  const auto now = TClock::now();
  size_t index = 1 + Acceptors.size();
  for (auto it = Pending.begin(); it != Pending.end(); ++index) {
    const bool readable = r > 0 && fds[index].revents != 0;
    if (readable) {
      StartServing(std::move(*it));
    } else if (it->HeaderDeadline <= now) {
      beast::error_code ec;
      it->Socket.close(ec);
    } else {
      ++it;
      continue;
    }
    it = Pending.erase(it);
  }
  PendingCount = Pending.size();
  if (r <= 0) return;
  for (size_t i = 0; i < Acceptors.size(); ++i) {
    if ((fds[1 + i].revents & POLLIN) != 0) AcceptNew(Acceptors[i]);
  }
}

void THTTPServer::TImpl::ServeClient(TClient& ioClient)
{
  NameCurrentThread(Options.ThreadName);
  try {
    Serve(ioClient);
  } catch (...) {
    // A failing request ends its connection only.
  }
  CloseLingering(ioClient);
  ioClient.Finished = true;
  // Wake the accepting thread so it joins this one soon.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(WakeFd, &one, sizeof(one));
}

void THTTPServer::TImpl::CloseLingering(TClient& ioClient)
{
  // Closing a socket with unread input resets the connection, and the reset
  // can destroy our last reply before the client has read it. So say we are
  // done, then drop what the client still sends until it closes too.
  const int fd = ioClient.Socket.native_handle();
  ::shutdown(fd, SHUT_WR);
  ioClient.Deadline = 0;
  const auto giveUp = TClock::now() + Options.CloseLingerTimeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(giveUp - TClock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char discard[4096];
    if (::recv(fd, discard, sizeof(discard), MSG_DONTWAIT) <= 0) break;
  }
  std::lock_guard guard(Lock);
  ioClient.Closed = true;
  beast::error_code ec;
  ioClient.Socket.shutdown(tcp::socket::shutdown_both, ec);
  ioClient.Socket.close(ec);
  ioClient.Ticket.Release();
}

template <class TResponse>
void THTTPServer::TImpl::WriteWithProgress(TClient& ioClient, TResponse& ioResponse, beast::error_code& oError)
{
  // Written piece by piece so a client that stops reading runs into the write
  // timeout instead of holding its thread for ever.
  http::serializer<false, typename TResponse::body_type, typename TResponse::fields_type> serializer(ioResponse);
  while (!serializer.is_done()) {
    ioClient.Deadline = NowTicks() + TClock::duration(Options.WriteTimeout).count();
    http::write_some(ioClient.Socket, serializer, oError);
    if (oError) break;
  }
  ioClient.Deadline = 0;
}

void THTTPServer::TImpl::WriteResponse(TClient& ioClient, THTTPServerResponse& ioResponse, bool iKeepAlive,
                                       bool iHeadOnly, beast::error_code& oError)
{
  auto fill = [&](auto& res) {
    res.result(static_cast<unsigned>(ioResponse.Code));
    if (!ioResponse.Reason.empty()) res.reason(ioResponse.Reason);
    if (!ioResponse.ContentType.empty()) {
      std::string type = ioResponse.ContentType;
      if (!ioResponse.Charset.empty()) type += "; charset=" + ioResponse.Charset;
      res.set(http::field::content_type, type);
    }
    for (const auto& [name, value] : ioResponse.Headers) res.insert(name, value);
    res.keep_alive(iKeepAlive);
  };
  if (!ioResponse.FileName.empty() && !iHeadOnly) {
    http::response<http::file_body> res;
    res.body().open(ioResponse.FileName.c_str(), beast::file_mode::scan, oError);
    if (!oError) {
      fill(res);
      res.prepare_payload();
      WriteWithProgress(ioClient, res, oError);
      return;
    }
    // The file went away between the check and the open.
    oError = {};
    ioResponse = THTTPServerResponse();
    ioResponse.SetText(404, "Not found", "The requested resource was not found");
  }
  http::response<http::string_body> res;
  fill(res);
  if (iHeadOnly) {
    // The length of the body a GET would get, without the body.
    res.content_length(ioResponse.Body.size());
  } else {
    res.body() = ioResponse.Body;
    res.prepare_payload();
  }
  WriteWithProgress(ioClient, res, oError);
}

std::unique_ptr<ISocketStream> THTTPServer::TImpl::Upgrade(TClient& ioClient, THTTPServerResponse& ioResponse,
                                                           beast::flat_buffer& ioBuffer)
{
  {
    std::lock_guard guard(Lock);
    const auto overall = std::count_if(Clients.begin(), Clients.end(),
                                       [](const auto& c) { return c->Upgraded && !c->Finished.load(); });
    if (static_cast<size_t>(overall) >= Options.MaxUpgradedConnections) {
      Admission->CountRefusal(ioClient.PeerIP);
      return nullptr;
    }
    // From now on the connection holds an upgraded slot, no HTTP one.
    ioClient.Upgraded = true;
  }
  http::response<http::empty_body> res;
  res.result(static_cast<unsigned>(ioResponse.Code));
  if (!ioResponse.Reason.empty()) res.reason(ioResponse.Reason);
  for (const auto& [name, value] : ioResponse.Headers) res.insert(name, value);
  beast::error_code ec;
  WriteWithProgress(ioClient, res, ec);
  if (ec) throw EHTTPServerError("Could not write the response");
  // Bytes the client sent right behind the request belong to the new protocol.
  std::vector<uint8_t> pending(ioBuffer.size());
  asio::buffer_copy(asio::buffer(pending), ioBuffer.data());
  ioBuffer.consume(ioBuffer.size());
  return std::make_unique<TSocketStream>(ioClient.Socket.native_handle(), std::move(pending), ioClient.PeerIP,
                                         ioClient.PeerPort, Options.WriteTimeout);
}

namespace {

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

void THTTPServer::TImpl::Serve(TClient& ioClient)
{
  beast::error_code ec;
  beast::flat_buffer buffer;
  const int fd = ioClient.Socket.native_handle();
  for (bool first = true;; first = false) {
    TClock::time_point headerDeadline = ioClient.HeaderDeadline;
    TClock::time_point start = TClock::now();
    if (!first) {
      // Between requests: the next one must begin within the keep-alive time.
      if (buffer.size() == 0) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(Options.KeepAliveTimeout.count())) <= 0) return;
        start = TClock::now();
      }
      headerDeadline = start + Options.HeaderTimeout;
    }
    const auto requestDeadline = start + Options.RequestTimeout;
    ioClient.Deadline = std::min(headerDeadline, requestDeadline).time_since_epoch().count();
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    http::read_header(ioClient.Socket, buffer, parser, ec);
    THTTPServerContext context;
    THTTPServerResponse& response = context.Response;
    if (!ec) {
      if (const unsigned refusal = TransferEncodingRefusal(parser); refusal == 501) {
        response.SetText(501, "Not Implemented", "Transfer-Encoding not supported");
        response.CloseConnection = true;
      } else if (refusal != 0) {
        response.SetText(400, "Bad Request", "Transfer-Encoding must end with chunked");
        response.CloseConnection = true;
      }
    }
    THTTPServerRequest& request = context.Request;
    if (!ec && !response.CloseConnection) {
      const auto& header = parser.get();
      request.Method = std::string(header.method_string());
      request.Target = std::string(header.target());
      request.PeerIP = ioClient.PeerIP;
      request.PeerPort = ioClient.PeerPort;
      for (const auto& field : header)
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      if (auto url = boost::urls::parse_origin_form(request.Target)) {
        request.PathValid = true;
        request.Path = url->path();
        AddParams(url->encoded_query(), request.Params);
      }
      // Refused at the header: the body is never waited for.
      if (HeaderCheck && !HeaderCheck(context)) response.CloseConnection = true;
    }
    if (!ec && !response.CloseConnection) {
      ioClient.Deadline = requestDeadline.time_since_epoch().count();
      http::read(ioClient.Socket, buffer, parser, ec);
    }
    ioClient.Deadline = 0;
    if (ec) {
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        THTTPServerResponse bad;
        bad.SetText(400, "Bad Request", "Malformed request");
        WriteResponse(ioClient, bad, false, false, ec);
      }
      return;
    }
    if (response.CloseConnection) {
      WriteResponse(ioClient, response, false, request.Method == "HEAD", ec);
      return;
    }
    auto& req = parser.get();
    request.Body = std::move(req.body());
    if (request.Method == "POST" && StartsWithNoCase(request.GetHeader("Content-Type"), "application/x-www-form-urlencoded"))
      AddParams(request.Body, request.Params);

    context.fSwitch = [&]() { return Upgrade(ioClient, response, buffer); };
    try {
      Handler(context);
    } catch (...) {
      if (context.Switched()) return;
      response = THTTPServerResponse();
      response.SetText(500, "Internal Server Error", "");
    }
    if (context.Switched()) return;
    const bool keepAlive = req.keep_alive() && !response.CloseConnection && !Stopping.load();
    WriteResponse(ioClient, response, keepAlive, request.Method == "HEAD", ec);
    if (ec || !keepAlive) return;
  }
}

void THTTPServer::TImpl::Bind()
{
  const std::string_view host = BindAddressHost(Options.BindIP);
  beast::error_code ec;
  std::vector<asio::ip::address> addresses;
  if (host.empty()) {
    addresses.push_back(asio::ip::address_v4::any());
  } else if (auto literal = asio::ip::make_address(host, ec); !ec) {
    addresses.push_back(literal);
  } else {
    tcp::resolver resolver(IO);
    const auto results = resolver.resolve(host, "", tcp::resolver::passive, ec);
    if (ec) throw EHTTPServerError(fmt::format("Could not resolve the bind address {}: {}", host, ec.message()));
    for (const auto& entry : results) {
      const auto address = entry.endpoint().address();
      if (std::find(addresses.begin(), addresses.end(), address) == addresses.end()) addresses.push_back(address);
    }
  }
  // Every address of a name is bound, on one port; one that this host does
  // not have (e.g. IPv6 switched off) is left out while another one binds.
  uint16_t port = Options.Port;
  std::string firstFailure;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint(address, port);
    tcp::acceptor acceptor(IO);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec && address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) acceptor.non_blocking(true, ec);
    if (!ec) port = acceptor.local_endpoint(ec).port();
    if (!ec) {
      Acceptors.push_back(std::move(acceptor));
      continue;
    }
    const std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string failure = fmt::format("Could not bind socket {}:{}: {}", text, port, ec.message());
    const bool notHere = ec.category() == boost::system::system_category() &&
                         (ec.value() == EADDRNOTAVAIL || ec.value() == EAFNOSUPPORT);
    if (!notHere) {
      Acceptors.clear();
      throw EHTTPServerError(failure);
    }
    if (firstFailure.empty()) firstFailure = failure;
  }
  if (Acceptors.empty()) throw EHTTPServerError(firstFailure);
  BoundPort = port;
}

// ---------------------------------------------------------------------------

THTTPServer::THTTPServer(THTTPServerOptions iOptions, THandler iHandler, THeaderCheck iHeaderCheck) :
    fImpl(std::make_unique<TImpl>())
{
  fImpl->Options = std::move(iOptions);
  fImpl->Admission = std::make_unique<TServerAdmission>(fImpl->Options.Name, fImpl->Options.Limits, fImpl->Options.OnLog);
  fImpl->Handler = std::move(iHandler);
  fImpl->HeaderCheck = std::move(iHeaderCheck);
}

THTTPServer::~THTTPServer()
{
  Stop();
}

void THTTPServer::Start()
{
  if (fImpl->Running.load()) return;
  auto& impl = *fImpl;
  impl.Acceptors.clear();
  impl.Bind();
  impl.WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.WakeFd < 0) {
    impl.Acceptors.clear();
    throw EHTTPServerError("Could not create the wake-up event");
  }
  impl.Stopping = false;
  impl.AcceptThread = std::thread([&impl] { impl.AcceptLoop(); });
  impl.Running = true;
}

void THTTPServer::Stop() noexcept
{
  auto& impl = *fImpl;
  if (!impl.Running.exchange(false)) return;
  impl.Stopping = true;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl.WakeFd, &one, sizeof(one));
  if (impl.AcceptThread.joinable()) impl.AcceptThread.join();
  impl.Acceptors.clear();
  impl.Pending.clear();
  impl.PendingCount = 0;
  std::list<std::shared_ptr<TImpl::TClient>> clients;
  {
    std::lock_guard guard(impl.Lock);
    for (auto& client : impl.Clients) {
      if (!client->Closed) ::shutdown(client->Socket.native_handle(), SHUT_RDWR);
    }
    clients.swap(impl.Clients);
  }
  for (auto& client : clients) {
    if (client->Thread.joinable()) client->Thread.join();
  }
  ::close(impl.WakeFd);
  impl.WakeFd = -1;
}

bool THTTPServer::Active() const
{
  return fImpl->Running.load();
}

uint16_t THTTPServer::GetPort() const
{
  return fImpl->BoundPort;
}

size_t THTTPServer::ConnectionCount() const
{
  return fImpl->ActiveCount();
}

uint64_t THTTPServer::RefusedCount() const
{
  return fImpl->Admission->RefusedCount();
}

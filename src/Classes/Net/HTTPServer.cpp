#include "Classes/Net/HTTPServer.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <list>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <fmt/format.h>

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
  fSwitched = true;
  return fSwitch();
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
  struct TClient {
    explicit TClient(tcp::socket iSocket) : Socket(std::move(iSocket)) {}
    tcp::socket Socket;
    std::thread Thread;
    std::atomic<int64_t> Deadline{0};  // steady-clock ticks; 0: none
    bool Closed = false;               // socket closed (guarded by fLock)
    std::atomic<bool> Finished{false};
  };

  THTTPServerOptions Options;
  THandler Handler;
  asio::io_context IO;
  tcp::acceptor Acceptor{IO};
  int WakeFd = -1;
  std::thread AcceptThread;
  std::atomic<bool> Stopping{false};
  std::atomic<bool> Running{false};
  uint16_t BoundPort = 0;
  mutable std::mutex Lock;
  std::list<std::shared_ptr<TClient>> Clients;

  void AcceptLoop();
  void CheckDeadlines();
  void ReapFinished();
  void RejectBusy(tcp::socket& ioSocket);
  void ServeClient(TClient& ioClient);
  void Serve(TClient& ioClient);
  template <class TResponse>
  void WriteWithProgress(TClient& ioClient, TResponse& ioResponse, beast::error_code& oError);
  void WriteResponse(TClient& ioClient, THTTPServerResponse& ioResponse, bool iKeepAlive, bool iHeadOnly,
                     beast::error_code& oError);
  size_t ActiveCount() const;
};

size_t THTTPServer::TImpl::ActiveCount() const
{
  std::lock_guard guard(Lock);
  return static_cast<size_t>(std::count_if(Clients.begin(), Clients.end(),
                                           [](const auto& c) { return !c->Finished.load(); }));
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
  static constexpr std::string_view cBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  // Best effort, never blocking the accepting thread.
  [[maybe_unused]] ssize_t n = ::send(ioSocket.native_handle(), cBusy.data(), cBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  beast::error_code ec;
  ioSocket.shutdown(tcp::socket::shutdown_both, ec);
  ioSocket.close(ec);
}

void THTTPServer::TImpl::AcceptLoop()
{
  NameCurrentThread(Options.ThreadName + " Accept");
  const auto tick = std::clamp<int64_t>(Options.RequestTimeout.count() / 4, 5, 250);
  while (!Stopping.load()) {
    pollfd fds[2] = {{Acceptor.native_handle(), POLLIN, 0}, {WakeFd, POLLIN, 0}};
    const int r = ::poll(fds, 2, static_cast<int>(tick));
    if (Stopping.load()) break;
    if (r > 0 && (fds[1].revents & POLLIN) != 0) {
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(WakeFd, &count, sizeof(count));
    }
    CheckDeadlines();
    ReapFinished();
    if (r <= 0 || (fds[0].revents & POLLIN) == 0) continue;
    beast::error_code ec;
    tcp::socket socket(IO);
    Acceptor.accept(socket, ec);
    if (ec) continue;
    if (ActiveCount() >= Options.MaxConnections) {
      RejectBusy(socket);
      continue;
    }
    socket.non_blocking(false, ec);
    auto client = std::make_shared<TClient>(std::move(socket));
    std::lock_guard guard(Lock);
    Clients.push_back(client);
    try {
      client->Thread = std::thread([this, client] { ServeClient(*client); });
    } catch (...) {
      // No thread to serve it: drop the connection.
      beast::error_code ignored;
      client->Socket.close(ignored);
      client->Closed = true;
      client->Finished = true;
    }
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
  {
    std::lock_guard guard(Lock);
    ioClient.Closed = true;
    beast::error_code ec;
    ioClient.Socket.shutdown(tcp::socket::shutdown_both, ec);
    ioClient.Socket.close(ec);
  }
  ioClient.Finished = true;
  // Wake the accepting thread so it joins this one soon.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(WakeFd, &one, sizeof(one));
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

void THTTPServer::TImpl::Serve(TClient& ioClient)
{
  beast::error_code ec;
  const auto remote = ioClient.Socket.remote_endpoint(ec);
  const std::string peerIP = ec ? std::string() : remote.address().to_string();
  const uint16_t peerPort = ec ? 0 : remote.port();
  beast::flat_buffer buffer;
  for (;;) {
    ioClient.Deadline = NowTicks() + TClock::duration(Options.RequestTimeout).count();
    http::request_parser<http::string_body> parser;
    parser.header_limit(16 * 1024);
    parser.body_limit(1024 * 1024);
    http::read(ioClient.Socket, buffer, parser, ec);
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
    auto& req = parser.get();
    THTTPServerContext context;
    THTTPServerRequest& request = context.Request;
    request.Method = std::string(req.method_string());
    request.Target = std::string(req.target());
    request.PeerIP = peerIP;
    request.PeerPort = peerPort;
    for (const auto& field : req) request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    request.Body = std::move(req.body());
    if (auto url = boost::urls::parse_origin_form(request.Target)) {
      request.PathValid = true;
      request.Path = url->path();
      AddParams(url->encoded_query(), request.Params);
    }
    if (request.Method == "POST" && StartsWithNoCase(request.GetHeader("Content-Type"), "application/x-www-form-urlencoded"))
      AddParams(request.Body, request.Params);

    context.fSwitch = [&]() -> std::unique_ptr<ISocketStream> {
      http::response<http::empty_body> res;
      res.result(static_cast<unsigned>(context.Response.Code));
      if (!context.Response.Reason.empty()) res.reason(context.Response.Reason);
      for (const auto& [name, value] : context.Response.Headers) res.insert(name, value);
      http::write(ioClient.Socket, res, ec);
      if (ec) throw EHTTPServerError("Could not write the response");
      // Bytes the client sent right behind the request belong to the new protocol.
      std::vector<uint8_t> pending(buffer.size());
      asio::buffer_copy(asio::buffer(pending), buffer.data());
      buffer.consume(buffer.size());
      return std::make_unique<TSocketStream>(ioClient.Socket.native_handle(), std::move(pending), peerIP, peerPort,
                                             Options.WriteTimeout);
    };
    try {
      Handler(context);
    } catch (...) {
      if (context.Switched()) return;
      context.Response = THTTPServerResponse();
      context.Response.SetText(500, "Internal Server Error", "");
    }
    if (context.Switched()) return;
    const bool keepAlive = req.keep_alive() && !Stopping.load();
    WriteResponse(ioClient, context.Response, keepAlive, request.Method == "HEAD", ec);
    if (ec || !keepAlive) return;
  }
}

// ---------------------------------------------------------------------------

THTTPServer::THTTPServer(THTTPServerOptions iOptions, THandler iHandler) : fImpl(std::make_unique<TImpl>())
{
  fImpl->Options = std::move(iOptions);
  fImpl->Handler = std::move(iHandler);
}

THTTPServer::~THTTPServer()
{
  Stop();
}

void THTTPServer::Start()
{
  if (fImpl->Running.load()) return;
  auto& impl = *fImpl;
  beast::error_code ec;
  asio::ip::address address = asio::ip::address_v4::any();
  if (!impl.Options.BindIP.empty()) {
    address = asio::ip::make_address(impl.Options.BindIP, ec);
    if (ec) throw EHTTPServerError(fmt::format("Invalid bind address: {}", impl.Options.BindIP));
  }
  const tcp::endpoint endpoint(address, impl.Options.Port);
  impl.Acceptor = tcp::acceptor(impl.IO);
  impl.Acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl.Acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl.Acceptor.bind(endpoint, ec);
  if (!ec) impl.Acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) impl.Acceptor.non_blocking(true, ec);
  if (ec) {
    beast::error_code ignored;
    impl.Acceptor.close(ignored);
    throw EHTTPServerError(fmt::format("Could not bind socket {}:{}: {}", address.to_string(), impl.Options.Port,
                                       ec.message()));
  }
  impl.BoundPort = impl.Acceptor.local_endpoint(ec).port();
  impl.WakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl.WakeFd < 0) {
    impl.Acceptor.close(ec);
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
  beast::error_code ec;
  impl.Acceptor.close(ec);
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

/*
 * Serves HTTP/1.1, plain or over TLS, on a loopback port chosen by the system, for tests. One
 * io_context runs on a thread of its own. On that thread a coroutine accepts connections and
 * spawns a session per socket; each session parses requests with a Beast parser, records them
 * under fLock and wakes WaitForRequests. It then answers from the fixed reply or the handler,
 * honouring the delay, silence and stall options. The test's thread shares only fRequests, fReply
 * and fHandler with the server thread, always under fLock. TLS certificates come from a CA made on
 * first use with the openssl tool.
 */
#include "support/HttpTestServer.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

bool EqualsNoCase(std::string_view a, std::string_view b)
{
  // Characters go through unsigned char before tolower, which is undefined for negative values
  // other than EOF.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Runs a program with an argument vector, output discarded; true on exit code 0.
bool RunQuiet(const std::vector<std::string>& iArgs)
{
  // posix_spawnp takes a null-terminated array of non-const pointers; the strings are not written
  // to, and iArgs outlives the spawn.
  std::vector<char*> argv;
  for (const auto& a : iArgs)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // All three standard streams go to /dev/null so openssl prompts and chatter neither block nor
  // clutter test output.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp searches PATH for argv[0]; a spawn failure returns false without waiting.
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0)
    return false;
  int status = 0;
  // waitpid is retried when a signal interrupts it, so the status read below is the child's.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The test CA and a server certificate signed by it, made once per process
// in a private temporary folder that is removed at exit.
class TTestPki {
public:
  static const TTestPki& Get()
  {
    // A function-local static is built on first use in a thread-safe way and destroyed at process
    // exit; if the constructor throws, the next call tries again.
    static TTestPki pki;
    return pki;
  }
  // Folder holds every generated file; the three strings are paths of PEM files inside it.
  std::filesystem::path Folder;
  std::string CaCert, ServerCert, ServerKey;

  ~TTestPki()
  {
    std::error_code ec;
    // Errors are ignored so a failed removal cannot throw during static destruction.
    std::filesystem::remove_all(Folder, ec);
  }

private:
  TTestPki()
  {
    std::string pattern = (std::filesystem::temp_directory_path() / "ordalink-testpki-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's path.
    if (!mkdtemp(pattern.data()))
      throw std::runtime_error("cannot create a temporary folder for the test CA");
    Folder = pattern;
    const auto file = [this](const char* name) { return (Folder / name).string(); };
    {
      // The inner scope closes the stream, flushing the file before openssl reads it.
      std::ofstream cnf(file("pki.cnf"));
      cnf << "[req]\ndistinguished_name = dn\nprompt = no\n"
             "[dn]\nCN = Ordalink Test CA\n"
             "[ca_ext]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier = hash\n"
             "[server_ext]\nbasicConstraints = CA:FALSE\nkeyUsage = critical,digitalSignature,keyEncipherment\n"
             "extendedKeyUsage = serverAuth\nsubjectAltName = IP:127.0.0.1,DNS:localhost\n"
             "authorityKeyIdentifier = keyid\n";
    }
    CaCert = file("ca.pem");
    ServerCert = file("server.pem");
    ServerKey = file("server.key");
    const bool ok =
      RunQuiet({"openssl", "req", "-x509", "-config", file("pki.cnf"), "-extensions", "ca_ext", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", file("ca.key"), "-out", CaCert,
                "-days", "2"}) &&
      RunQuiet({"openssl", "req", "-new", "-config", file("pki.cnf"), "-subj", "/CN=127.0.0.1", "-newkey", "ec",
                "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ServerKey, "-out",
                file("server.csr")}) &&
      RunQuiet({"openssl", "x509", "-req", "-in", file("server.csr"), "-CA", CaCert, "-CAkey", file("ca.key"),
                "-set_serial", "2", "-days", "2", "-extfile", file("pki.cnf"), "-extensions", "server_ext", "-out",
                ServerCert});
    if (!ok)
      throw std::runtime_error("the openssl tool failed to make the test certificates");
  }
};

std::string BuildHead(const THttpTestReply& iReply)
{
  std::string reason = iReply.Reason;
  // An empty Reason takes Beast's standard phrase for the status, such as "Not Found" for 404.
  if (reason.empty())
    reason = std::string(http::obsolete_reason(static_cast<http::status>(iReply.Status)));
  std::string head = "HTTP/1.1 " + std::to_string(iReply.Status) + " " + reason + "\r\n";
  for (const auto& [name, value] : iReply.Headers)
    head += name + ": " + value + "\r\n";
  // Content-Length always reflects the full Body, even when StallAfterHeaders withholds it, so the
  // client waits for bytes that never come.
  head += "Content-Length: " + std::to_string(iReply.Body.size()) + "\r\n\r\n";
  return head;
}

}  // namespace

std::vector<std::string> THttpTestRequest::Headers(std::string_view iName) const
{
  std::vector<std::string> values;
  // Splits RawHeaders at CR LF; the last line is taken even without a trailing CR LF.
  std::string_view rest(RawHeaders);
  while (!rest.empty()) {
    const size_t end = rest.find("\r\n");
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const size_t colon = line.find(':');
    // The name must equal the text before the first colon, ignoring case, with no spaces in
    // between; "X-A:  v \r\n" yields "v" after spaces and tabs are trimmed at both ends.
    if (colon != std::string_view::npos && EqualsNoCase(line.substr(0, colon), iName)) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
        value.remove_suffix(1);
      values.emplace_back(value);
    }
  }
  return values;
}

std::string THttpTestRequest::Header(std::string_view iName) const
{
  std::vector<std::string> values = Headers(iName);
  // An empty result cannot tell a missing header from an empty value; HasHeader can.
  return values.empty() ? std::string() : std::move(values.front());
}

bool THttpTestRequest::HasHeader(std::string_view iName) const
{
  // Prefixing CR LF lets the first header line match the same "\r\nname:" key as the others; both
  // strings are lowered so the search ignores case.
  std::string all = "\r\n" + RawHeaders;
  std::string key = "\r\n" + std::string(iName) + ":";
  const auto lower = [](std::string& s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  };
  lower(all);
  lower(key);
  return all.find(key) != std::string::npos;
}

THttpTestReply THttpTestReply::Text(int iStatus, std::string iBody, std::string iContentType)
{
  THttpTestReply reply;
  reply.Status = iStatus;
  reply.Body = std::move(iBody);
  // An empty content type adds no Content-Type header.
  if (!iContentType.empty())
    reply.Headers.emplace_back("Content-Type", std::move(iContentType));
  return reply;
}

THttpTestReply THttpTestReply::Redirect(int iStatus, std::string iLocation)
{
  THttpTestReply reply;
  reply.Status = iStatus;
  // No body, so BuildHead sends Content-Length: 0.
  reply.Headers.emplace_back("Location", std::move(iLocation));
  return reply;
}

class THttpTestServer::TImpl {
public:
  TImpl(TMode iMode, std::string iCertFile = {}, std::string iKeyFile = {}) : fMode(iMode)
  {
    // Default reply: 200 with body "OK", until SetReply or SetHandler changes it.
    fReply.Body = "OK";
    fIo = std::make_unique<asio::io_context>();
    if (iMode == TMode::Tls) {
      const auto& pki = TTestPki::Get();
      fSsl.emplace(asio::ssl::context::tls_server);
      // Custom files replace the test CA's, but TTestPki::Get is still called, so the test CA is
      // still made.
      fSsl->use_certificate_chain_file(iCertFile.empty() ? pki.ServerCert : iCertFile);
      fSsl->use_private_key_file(iKeyFile.empty() ? pki.ServerKey : iKeyFile, asio::ssl::context::pem);
    }
    // Port 0 lets the system choose a free port, which is read back at once for Port() and Url().
    fAcceptor = std::make_unique<tcp::acceptor>(*fIo, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    fPort = fAcceptor->local_endpoint().port();
    // The accept coroutine is spawned before the thread runs the context, and its pending accept
    // keeps run() from returning.
    asio::co_spawn(*fIo, Accept(), asio::detached);
    fThread = std::thread([this] { fIo->run(); });
  }

  ~TImpl()
  {
    // Stopping and joining first ensures no session runs while the acceptor and context are torn
    // down; the acceptor goes before the context it was made on.
    fIo->stop();
    fThread.join();
    // Destroying the context destroys the suspended sessions with their sockets.
    fAcceptor.reset();
    fIo.reset();
  }

  TMode fMode;
  uint16_t fPort = 0;
  // Guards fRequests, fReply and fHandler, which both the test's thread and the server's thread
  // touch; fArrived is notified after each recorded request.
  mutable std::mutex fLock;
  mutable std::condition_variable fArrived;
  std::vector<THttpTestRequest> fRequests;
  THttpTestReply fReply;
  std::function<THttpTestReply(const THttpTestRequest&)> fHandler;

private:
  asio::awaitable<void> Accept()
  {
    for (;;) {
      // Each connection gets a detached coroutine, so sessions interleave on the single server
      // thread.
      tcp::socket socket = co_await fAcceptor->async_accept(asio::use_awaitable);
      if (fMode == TMode::Tls) {
        asio::co_spawn(*fIo, ServeTls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(*fIo, ServePlain(std::move(socket)), asio::detached);
      }
    }
  }

  asio::awaitable<void> ServeTls(tcp::socket iSocket)
  {
    asio::ssl::stream<tcp::socket> stream(std::move(iSocket), *fSsl);
    // A failed handshake throws, which ends this detached session only.
    co_await stream.async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
    co_await Serve(stream);
  }

  asio::awaitable<void> ServePlain(tcp::socket iSocket)
  {
    co_await Serve(iSocket);
  }

  template <class Stream>
  asio::awaitable<void> Serve(Stream& ioStream)
  {
    std::string buffer;
    for (;;) {
      // headSize counts up to and including the blank line; bytes beyond it may already be in
      // buffer and stay there for the body or a pipelined request.
      const size_t headSize =
        co_await asio::async_read_until(ioStream, asio::dynamic_buffer(buffer), "\r\n\r\n", asio::use_awaitable);
      http::request_parser<http::string_body> parser;
      // Eager mode lets put parse body bytes as they come; the body limit is 64 MiB.
      parser.eager(true);
      parser.body_limit(64u << 20);
      boost::beast::error_code ec;
      parser.put(asio::buffer(buffer.data(), headSize), ec);
      if (ec)
        co_return;
      THttpTestRequest request;
      const size_t lineEnd = buffer.find("\r\n");
      // Drops the request line and the final CR LF; for "GET / HTTP/1.1\r\nHost: x\r\n\r\n"
      // lineEnd is 14 and headSize 27, giving "Host: x\r\n".
      request.RawHeaders = buffer.substr(lineEnd + 2, headSize - lineEnd - 4);
      buffer.erase(0, headSize);
      // Feeds buffered bytes first and reads the socket only when the buffer is empty or the
      // parser took nothing and needs more bytes to go on; bytes past the end of the body remain
      // for the next request.
      while (!parser.is_done()) {
        if (!buffer.empty()) {
          const size_t used = parser.put(asio::buffer(buffer), ec);
          buffer.erase(0, used);
          // need_more only means the parser waits for more input; any other error ends the
          // session.
          if (ec && ec != http::error::need_more)
            co_return;
          if (parser.is_done())
            break;
          if (used > 0 && !buffer.empty())
            continue;
        }
        char chunk[4096];
        const size_t n = co_await ioStream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
        buffer.append(chunk, n);
      }
      auto message = parser.release();
      request.Method = std::string(message.method_string());
      request.Target = std::string(message.target());
      request.Body = std::move(message.body());

      std::function<THttpTestReply(const THttpTestRequest&)> handler;
      THttpTestReply reply;
      {
        // The handler and reply are copied under the lock and the handler runs outside it, so a
        // handler may call Requests or SetReply without deadlock. The request is recorded before
        // any reply is sent, so WaitForRequests can return while a delayed reply is still pending.
        std::lock_guard lock(fLock);
        handler = fHandler;
        reply = fReply;
        fRequests.push_back(request);
      }
      fArrived.notify_all();
      if (handler)
        reply = handler(request);

      if (reply.Delay.count() > 0) {
        // The wait runs on the context, so other sessions go on meanwhile.
        asio::steady_timer timer(*fIo, reply.Delay);
        co_await timer.async_wait(asio::use_awaitable);
      }
      // Sends nothing and keeps the connection open until the client gives up.
      if (reply.NeverAnswer) {
        co_await DrainUntilClosed(ioStream);
        co_return;
      }
      std::string out = BuildHead(reply);
      // With StallAfterHeaders only the head goes out, and its Content-Length still announces the
      // body.
      if (!reply.StallAfterHeaders)
        out += reply.Body;
      co_await asio::async_write(ioStream, asio::buffer(out), asio::use_awaitable);
      if (reply.StallAfterHeaders) {
        co_await DrainUntilClosed(ioStream);
        co_return;
      }
      // A request that does not ask to keep the connection ends the session, which closes the
      // socket.
      if (!message.keep_alive())
        co_return;
    }
  }

  // Reads and drops whatever comes until the peer closes (which ends with an
  // exception that finishes the session).
  template <class Stream>
  asio::awaitable<void> DrainUntilClosed(Stream& ioStream)
  {
    char chunk[1024];
    for (;;)
      co_await ioStream.async_read_some(asio::buffer(chunk), asio::use_awaitable);
  }

  std::unique_ptr<asio::io_context> fIo;
  std::optional<asio::ssl::context> fSsl;
  std::unique_ptr<tcp::acceptor> fAcceptor;
  std::thread fThread;
};

// Plain mode by default; TMode::Tls uses the test CA's server certificate.
THttpTestServer::THttpTestServer(TMode iMode) : fImpl(std::make_unique<TImpl>(iMode)) {}

THttpTestServer::THttpTestServer(const std::string& iCertFile, const std::string& iKeyFile)
    : fImpl(std::make_unique<TImpl>(TMode::Tls, iCertFile, iKeyFile))
{
}

THttpTestServer::~THttpTestServer() = default;

uint16_t THttpTestServer::Port() const
{
  return fImpl->fPort;
}

std::string THttpTestServer::Url(std::string_view iTarget) const
{
  return std::string(fImpl->fMode == TMode::Tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(Port()) +
         std::string(iTarget);
}

std::string THttpTestServer::CaFile()
{
  return TTestPki::Get().CaCert;
}

std::string THttpTestServer::ServerCertFile()
{
  return TTestPki::Get().ServerCert;
}

std::string THttpTestServer::ServerKeyFile()
{
  return TTestPki::Get().ServerKey;
}

std::string THttpTestServer::CaKeyFile()
{
  // The CA key sits beside the CA certificate in the test PKI folder.
  return (TTestPki::Get().Folder / "ca.key").string();
}

void THttpTestServer::SetReply(THttpTestReply iReply)
{
  std::lock_guard lock(fImpl->fLock);
  fImpl->fReply = std::move(iReply);
  // Clearing the handler makes the fixed reply take effect.
  fImpl->fHandler = nullptr;
}

void THttpTestServer::SetHandler(std::function<THttpTestReply(const THttpTestRequest&)> iHandler)
{
  std::lock_guard lock(fImpl->fLock);
  // While a handler is set, its result replaces fReply entirely; passing nullptr returns to
  // fReply.
  fImpl->fHandler = std::move(iHandler);
}

std::vector<THttpTestRequest> THttpTestServer::Requests() const
{
  std::lock_guard lock(fImpl->fLock);
  // A copy, taken under the lock.
  return fImpl->fRequests;
}

bool THttpTestServer::WaitForRequests(size_t iCount, std::chrono::milliseconds iTimeout) const
{
  std::unique_lock lock(fImpl->fLock);
  // Counts every request since the server started, not since the call; the predicate is checked
  // under the lock before and after each wake-up.
  return fImpl->fArrived.wait_for(lock, iTimeout, [&] { return fImpl->fRequests.size() >= iCount; });
}

#include "Classes/Net/WebSocketClient.h"

#include "Classes/Net/TlsTrust.h"
#include "Classes/SimpleThread.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>

#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = boost::asio::ssl;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

std::string_view WebSocketCloseStatusKey(uint16_t iCode)
{
  switch (iCode) {
    case 1000: return "csNormalClosure";
    case 1001: return "csEndpointUnavailable";
    case 1002: return "csProtocolError";
    case 1003: return "csUnsupportedData";
    case 1005: return "csEmpty";
    case 1006: return "csAbnormalClosure";
    case 1007: return "csInvalidPayloadData";
    case 1008: return "csPolicyViolation";
    case 1009: return "csMessageTooBig";
    case 1010: return "csMandatoryExtension";
    case 1011: return "csInternalServerError";
    case 1015: return "csTLSHandshakeError";
    default: return "csUnknown";
  }
}

std::string RedactUrlUserInfo(std::string_view iURL)
{
  auto parsed = boost::urls::parse_uri_reference(iURL);
  if (!parsed || !parsed->has_userinfo()) return std::string(iURL);
  boost::urls::url url(*parsed);
  url.set_encoded_userinfo("***");
  return std::string(url.buffer());
}

namespace {

// Where a URL points, in the pieces the handshake needs.
struct TTarget {
  bool Secure = false;
  std::string Host;        // for name resolution, TLS name check and SNI (IPv6 without brackets)
  std::string Port;
  std::string HostHeader;  // host as written, with the port when the URL gives one
  std::string Resource;    // path and query
};

TTarget ParseTarget(const std::string& iURL)
{
  auto parsed = boost::urls::parse_uri(iURL);
  if (!parsed) throw EWebSocketError("Invalid URL");
  const boost::urls::url_view url = *parsed;
  TTarget target;
  if (url.scheme_id() == boost::urls::scheme::ws) target.Secure = false;
  else if (url.scheme_id() == boost::urls::scheme::wss) target.Secure = true;
  else throw EWebSocketError("Unsupported URL scheme: " + std::string(url.scheme()));
  if (!url.has_authority() || url.encoded_host().empty()) throw EWebSocketError("No host in the URL");
  target.Host = url.host_address();
  target.Port = url.has_port() ? std::string(url.port()) : (target.Secure ? "443" : "80");
  target.HostHeader = std::string(url.encoded_host_and_port());
  target.Resource = url.encoded_path().empty() ? "/" : std::string(url.encoded_path());
  if (url.has_query()) target.Resource += "?" + std::string(url.encoded_query());
  return target;
}

bool IsIPAddress(const std::string& iHost)
{
  boost::system::error_code ec;
  asio::ip::make_address(iHost, ec);
  return !ec;
}

// The close code a read error stands for (see TDisconnectEvent).
uint16_t CloseCodeOf(const beast::error_code& iError, uint16_t iReceived)
{
  if (iError == websocket::error::closed) return iReceived != 0 ? iReceived : WebSocketCloseCode::cNoStatus;
  if (iError == websocket::error::message_too_big || iError == websocket::error::buffer_overflow)
    return WebSocketCloseCode::cMessageTooBig;
  if (iError == websocket::error::bad_frame_payload) return WebSocketCloseCode::cInvalidPayloadData;
  if (iError == websocket::condition::protocol_violation) return WebSocketCloseCode::cProtocolError;
  return WebSocketCloseCode::cAbnormalClosure;
}

// How a connect or a write ended: nothing, or why it failed. The waiting
// thread turns a failure into its own exception, so no exception object is
// shared between threads (its reference count is invisible to the race
// checker, and the waiter may be done with it before the I/O thread is).
using TOutcome = std::optional<std::string>;

void ThrowIfFailed(const TOutcome& iOutcome)
{
  if (iOutcome) throw EWebSocketError(*iOutcome);
}

}  // namespace

// --- The session: one link and the thread that serves it ------------------------
//
// Everything below the public operations runs on the session's own thread
// (the io_context's only thread), which is what keeps the Beast stream to one
// operation of each kind at a time. Other threads only post to it.

class TWebSocketClient::TSession {
public:
  TSession(const TWebSocketClientOptions& iOptions, TMessageEvent iOnMessage, TDisconnectEvent iOnDisconnect)
      : fOptions(iOptions), fOnMessage(std::move(iOnMessage)), fOnDisconnect(std::move(iOnDisconnect)),
        fDeadline(fIo)
  {
  }
  virtual ~TSession() = default;
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Starts the thread and the connect; the future tells how it ended.
  std::future<TOutcome> Start(const TTarget& iTarget)
  {
    fTarget = iTarget;
    std::future<TOutcome> connected = fConnected.get_future();
    asio::post(fIo, [this] {
      fDeadline.expires_after(fOptions.ConnectTimeout);
      fDeadline.async_wait([this](const beast::error_code& iError) {
        if (!iError) FailConnect("Timed out");
      });
      StartConnect();
    });
    fThread = std::thread([this] { Run(); });
    return connected;
  }

  bool IsOpen() const { return fOpen.load(std::memory_order_acquire); }
  bool OnOwnThread() const { return std::this_thread::get_id() == fThreadID; }

  // Any thread: ends a connect that is still under way.
  void AbortConnect()
  {
    Post([this] { FailConnect("Aborted"); });
  }

  // Any thread but the session's: queues iText and waits until it is written.
  void SendAndWait(std::string iText)
  {
    auto done = std::make_shared<std::promise<TOutcome>>();
    std::future<TOutcome> written = done->get_future();
    if (!Post([this, text = std::move(iText), done]() mutable { QueueWrite(std::move(text), std::move(done)); }))
      throw EWebSocketError("Not connected");
    ThrowIfFailed(written.get());
  }
  // The session's own thread: queues iText behind the others.
  void SendQueued(std::string iText) { QueueWrite(std::move(iText), nullptr); }

  // The owner's thread: a normal closure, then the end of the thread (cut
  // short after the handshake time-out), then whatever was still posted runs
  // here and finds the session ended.
  void Finish() noexcept
  {
    if (!fThread.joinable()) return;
    Post([this] { StartClose(); });
    const bool ended = fThreadDone.get_future().wait_for(fOptions.ConnectTimeout + std::chrono::seconds(1)) ==
                       std::future_status::ready;
    if (!ended) fIo.stop();
    fThread.join();
    {
      std::lock_guard lock(fPostLock);
      fFinished = true;
    }
    // The thread is gone: this thread is the session's only one now.
    try {
      if (!ended) CancelConnect();  // a peer that ignored the closing handshake
      fIo.restart();
      fIo.poll();
    } catch (...) {
      // a handler's failure has nowhere to go any more
    }
    fOpen.store(false, std::memory_order_release);
    FailWrites("Connection closed", true);
  }

protected:
  virtual void StartConnect() = 0;
  // Cancels the pending connect operations (their handlers then fail).
  virtual void CancelConnect() = 0;
  virtual void StartWrite(const std::string& iText) = 0;
  virtual void StartClose() = 0;

  void Connected()
  {
    if (fConnectDone) return;
    fConnectDone = true;
    fDeadline.cancel();
    fOpen.store(true, std::memory_order_release);
    fConnected.set_value(std::nullopt);
  }

  // The connect failed (or was cut short); the first reason counts.
  void FailConnect(const std::string& iReason)
  {
    if (fConnectDone) return;
    fConnectDone = true;
    fDeadline.cancel();
    CancelConnect();
    fConnected.set_value(iReason);
    EndThread();
  }

  void Deliver(std::string_view iData, bool iText, bool iEnd)
  {
    if (fOnMessage) fOnMessage(iData, iText, iEnd);
  }

  // The open link ended (read error or closure).
  void Ended(uint16_t iCode)
  {
    if (fEnded) return;
    fEnded = true;
    fOpen.store(false, std::memory_order_release);
    FailWrites("Connection closed", false);
    if (fOnDisconnect) fOnDisconnect(fClosing ? WebSocketCloseCode::cNormalClosure : iCode);
    EndThread();
  }

  void WriteDone(const beast::error_code& iError)
  {
    if (fWrites.empty()) return;  // failed already by Finish
    TWrite write = std::move(fWrites.front());
    fWrites.pop_front();
    fWriting = false;
    if (write.Done) {
      if (iError) write.Done->set_value(iError.message());
      else write.Done->set_value(std::nullopt);
    }
    if (iError) return;  // the read side sees the failure too and ends the link
    NextWrite();
  }

  const TWebSocketClientOptions fOptions;
  TTarget fTarget;
  asio::io_context fIo;
  bool fClosing = false;  // session's thread

private:
  struct TWrite {
    std::string Text;
    std::shared_ptr<std::promise<TOutcome>> Done;  // null: nobody waits
  };

  void Run()
  {
    fThreadID = std::this_thread::get_id();  // published to senders through fOpen
    NameCurrentThread(fOptions.ThreadName);
    try {
      fIo.run();
    } catch (...) {
      ReportThreadException(fOptions.ThreadName, std::current_exception());
    }
    NameCurrentThread({});
    fThreadDone.set_value();
  }

  // The link is over: nothing more is taken, what was posted before runs
  // (and finds the link ended), then the thread ends at once instead of
  // waiting for Beast's timers. Completions still pending run in Finish.
  void EndThread()
  {
    std::lock_guard lock(fPostLock);
    if (fFinished) return;
    fFinished = true;
    asio::post(fIo, [this] { fIo.stop(); });
  }

  // False once the session is finished (nothing would run the handler).
  template <class THandler>
  bool Post(THandler&& iHandler)
  {
    std::lock_guard lock(fPostLock);
    if (fFinished) return false;
    asio::post(fIo, std::forward<THandler>(iHandler));
    return true;
  }

  void QueueWrite(std::string iText, std::shared_ptr<std::promise<TOutcome>> iDone)
  {
    if (!IsOpen() || fClosing) {
      if (iDone) iDone->set_value("Not connected");
      return;
    }
    fWrites.push_back({std::move(iText), std::move(iDone)});
    NextWrite();
  }

  void NextWrite()
  {
    if (fWriting || fWrites.empty() || fEnded) return;
    fWriting = true;
    StartWrite(fWrites.front().Text);
  }

  // Fails the queued writes; an outstanding one keeps its entry until its
  // handler runs, unless iAll (nothing will run it any more).
  void FailWrites(const std::string& iReason, bool iAll)
  {
    const size_t keep = (fWriting && !iAll) ? 1 : 0;
    for (size_t i = keep; i < fWrites.size(); ++i)
      if (fWrites[i].Done) fWrites[i].Done->set_value(iReason);
    fWrites.erase(fWrites.begin() + static_cast<std::ptrdiff_t>(keep), fWrites.end());
    if (iAll) fWriting = false;
  }

  const TMessageEvent fOnMessage;
  const TDisconnectEvent fOnDisconnect;
  asio::steady_timer fDeadline;
  std::promise<TOutcome> fConnected;
  std::promise<void> fThreadDone;
  std::thread fThread;
  std::thread::id fThreadID;
  std::atomic<bool> fOpen{false};
  bool fConnectDone = false;  // session's thread, like everything below
  bool fEnded = false;
  bool fWriting = false;
  std::deque<TWrite> fWrites;
  std::mutex fPostLock;
  bool fFinished = false;  // guarded by fPostLock
};

namespace {

// The session over a plain TCP stream (TNext = beast::tcp_stream) or TLS over
// it (beast::ssl_stream<beast::tcp_stream>).
template <class TNext>
class TStreamSession final : public TWebSocketClient::TSession {
  static constexpr bool cSecure = !std::is_same_v<TNext, beast::tcp_stream>;

public:
  TStreamSession(const TWebSocketClientOptions& iOptions, TWebSocketClient::TMessageEvent iOnMessage,
                 TWebSocketClient::TDisconnectEvent iOnDisconnect)
      : TSession(iOptions, std::move(iOnMessage), std::move(iOnDisconnect)), fTrust(MakeTrust(iOptions)),
        fTls(MakeTlsContext()), fResolver(fIo), fStream(MakeStream())
  {
  }

protected:
  void StartConnect() override
  {
    fResolver.async_resolve(fTarget.Host, fTarget.Port,
                            [this](const beast::error_code& iError, const tcp::resolver::results_type& iResults) {
                              if (iError) return FailConnect(iError.message());
                              beast::get_lowest_layer(fStream).async_connect(
                                  iResults, [this](const beast::error_code& iConnectError, const tcp::endpoint&) {
                                    if (iConnectError) return FailConnect(iConnectError.message());
                                    StartTls();
                                  });
                            });
  }

  void CancelConnect() override
  {
    fResolver.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(fStream).socket().close(ignored);
  }

  void StartWrite(const std::string& iText) override
  {
    fStream.text(true);
    fStream.async_write(asio::buffer(iText),
                        [this](const beast::error_code& iError, std::size_t) { WriteDone(iError); });
  }

  void StartClose() override
  {
    if (!IsOpen() || fClosing) {
      CancelConnect();
      return;
    }
    fClosing = true;
    fStream.async_close(websocket::close_code::normal, [this](const beast::error_code& iError) {
      if (!iError) return;  // the pending read ends with "closed"
      beast::error_code ignored;
      beast::get_lowest_layer(fStream).socket().close(ignored);
    });
  }

private:
  static std::optional<TTlsTrust> MakeTrust(const TWebSocketClientOptions& iOptions)
  {
    if constexpr (!cSecure) {
      return std::nullopt;
    } else {
      try {
        return std::optional<TTlsTrust>(std::in_place, iOptions.CAFile);
      } catch (const ETlsTrustError& e) {
        throw EWebSocketError(e.what());
      }
    }
  }

  std::optional<ssl::context> MakeTlsContext()
  {
    if constexpr (!cSecure) {
      return std::nullopt;
    } else {
      std::optional<ssl::context> context(std::in_place, ssl::context::tls_client);
      try {
        fTrust->Configure(context->native_handle());
      } catch (const ETlsTrustError& e) {
        throw EWebSocketError(e.what());
      }
      return context;
    }
  }

  websocket::stream<TNext> MakeStream()
  {
    if constexpr (cSecure) return websocket::stream<TNext>(fIo, *fTls);
    else return websocket::stream<TNext>(fIo);
  }

  void StartTls()
  {
    if constexpr (!cSecure) {
      StartHandshake();
    } else {
      SSL* ssl = fStream.next_layer().native_handle();
      // SNI carries names only, never address literals.
      if (!IsIPAddress(fTarget.Host) && !SSL_set_tlsext_host_name(ssl, fTarget.Host.c_str()))
        return FailConnect("Cannot set the TLS server name");
      try {
        fCheck.emplace(*fTrust, fOptions.TlsLog);
        fCheck->Attach(ssl, fTarget.Host);
      } catch (const ETlsTrustError& e) {
        return FailConnect(e.what());
      }
      fStream.next_layer().async_handshake(ssl::stream_base::client, [this](const beast::error_code& iError) {
        if (iError) return FailConnect(fCheck->Refusal().empty() ? iError.message() : fCheck->Refusal());
        StartHandshake();
      });
    }
  }

  void StartHandshake()
  {
    // From here the WebSocket stream runs the socket's timer.
    beast::get_lowest_layer(fStream).expires_never();
    websocket::stream_base::timeout timeout{};
    timeout.handshake_timeout = fOptions.ConnectTimeout;
    timeout.idle_timeout = fOptions.IdleTimeout.count() > 0 ? std::chrono::steady_clock::duration(fOptions.IdleTimeout)
                                                            : websocket::stream_base::none();
    timeout.keep_alive_pings = fOptions.IdleTimeout.count() > 0;
    fStream.set_option(timeout);
    if (!fOptions.UserAgent.empty())
      fStream.set_option(websocket::stream_base::decorator(
          [agent = fOptions.UserAgent](websocket::request_type& ioRequest) { ioRequest.set("User-Agent", agent); }));
    fStream.read_message_max(fOptions.MaxMessageSize);
    fStream.async_handshake(fTarget.HostHeader, fTarget.Resource, [this](const beast::error_code& iError) {
      if (iError) return FailConnect(iError.message());
      Connected();
      Read();
    });
  }

  void Read()
  {
    fStream.async_read_some(fBuffer, 64 * 1024, [this](const beast::error_code& iError, std::size_t) {
      if (iError) {
        const uint16_t code = CloseCodeOf(iError, fStream.reason().code);
        beast::error_code ignored;
        beast::get_lowest_layer(fStream).socket().close(ignored);
        return Ended(code);
      }
      const auto data = fBuffer.cdata();
      const std::string_view piece(static_cast<const char*>(data.data()), data.size());
      Deliver(piece, fStream.got_text(), fStream.is_message_done());
      fBuffer.consume(fBuffer.size());
      Read();
    });
  }

  std::optional<TTlsTrust> fTrust;       // before the context and the check, which use it
  std::optional<TTlsPeerCheck> fCheck;   // the verdict on the link
  std::optional<ssl::context> fTls;      // before the stream, which refers to it
  tcp::resolver fResolver;
  websocket::stream<TNext> fStream;
  beast::flat_buffer fBuffer;
};

}  // namespace

// --- TWebSocketClient -------------------------------------------------------------

TWebSocketClient::TWebSocketClient(TWebSocketClientOptions iOptions) : fOptions(std::move(iOptions)) {}

TWebSocketClient::~TWebSocketClient()
{
  Close();
}

std::shared_ptr<TWebSocketClient::TSession> TWebSocketClient::CurrentSession() const
{
  std::lock_guard lock(fSessionLock);
  return fSession;
}

void TWebSocketClient::Connect(const std::string& iURL)
{
  Close();
  if (fAborted.load()) throw EWebSocketError("Aborted");
  const TTarget target = ParseTarget(iURL);
  std::shared_ptr<TSession> session;
  if (target.Secure)
    session = std::make_shared<TStreamSession<beast::ssl_stream<beast::tcp_stream>>>(fOptions, OnMessage, OnDisconnect);
  else
    session = std::make_shared<TStreamSession<beast::tcp_stream>>(fOptions, OnMessage, OnDisconnect);
  std::future<TOutcome> connected = session->Start(target);
  {
    std::lock_guard lock(fSessionLock);
    fSession = session;
  }
  if (fAborted.load()) session->AbortConnect();  // Abort came before the session was visible
  try {
    ThrowIfFailed(connected.get());
  } catch (...) {
    Close();
    throw;
  }
}

void TWebSocketClient::Close() noexcept
{
  std::shared_ptr<TSession> session;
  {
    std::lock_guard lock(fSessionLock);
    session = fSession;
  }
  if (!session) return;
  session->Finish();
  std::lock_guard lock(fSessionLock);
  if (fSession == session) fSession.reset();
}

void TWebSocketClient::Abort() noexcept
{
  fAborted.store(true);
  if (std::shared_ptr<TSession> session = CurrentSession()) session->AbortConnect();
}

void TWebSocketClient::ResetAbort() noexcept
{
  fAborted.store(false);
}

bool TWebSocketClient::IsOpen() const
{
  std::shared_ptr<TSession> session = CurrentSession();
  return session && session->IsOpen();
}

void TWebSocketClient::SendText(std::string iText)
{
  std::shared_ptr<TSession> session = CurrentSession();
  if (!session || !session->IsOpen()) throw EWebSocketError("Not connected");
  if (session->OnOwnThread()) session->SendQueued(std::move(iText));
  else session->SendAndWait(std::move(iText));
}

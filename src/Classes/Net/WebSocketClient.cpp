#include "Classes/Net/WebSocketClient.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Lanes/PoolLane.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/TCPConnectAttempt.h"
#include "Classes/Net/TlsTrust.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <openssl/ssl.h>

#include <charconv>
#include <deque>
#include <exception>
#include <future>
#include <optional>
#include <mutex>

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

// How a connect ended: nothing, or why it failed. It crosses threads as
// text, so no exception object is shared between them (its reference count
// is invisible to the race checker).
using TOutcome = std::optional<std::string>;

}  // namespace

// The outcome of one connect, kept for the owner's step, and the owner's
// signal that it is there. The signal runs under the lock, so Detach waits for
// one under way and none follows it.
struct TWebSocketClient::TAttempt {
  explicit TAttempt(std::function<void()> iOnEnded) : OnEnded(std::move(iOnEnded)) {}

  void End(TOutcome iOutcome)
  {
    std::lock_guard lock(Lock);
    if (Outcome) return;
    Outcome = std::move(iOutcome);
    if (OnEnded) OnEnded();
  }
  std::optional<TOutcome> Take()
  {
    std::lock_guard lock(Lock);
    return Outcome;
  }
  void Detach()
  {
    std::lock_guard lock(Lock);
    OnEnded = nullptr;
  }

  std::mutex Lock;
  std::optional<TOutcome> Outcome;
  std::function<void()> OnEnded;
};

// --- The session: one link on a strand of the I/O reactor ------------------------
//
// Everything below the public operations runs on the session's strand, which
// keeps the Beast stream to one operation of each kind at a time; other
// threads only post to it. What the owner hears (message pieces, the end of
// the link, TLS log lines) goes through the session's event lane on the
// worker pool, in order, so a slow handler never holds an I/O thread: the
// strand stops reading while more than cMaxPendingInput bytes wait for it.
// Writes are queued from any thread against a byte bound and never waited
// for; while one is under way a watch looks at what the peer takes, and one
// that takes nothing for the write time-out loses the link.

class TWebSocketClient::TSession : public std::enable_shared_from_this<TSession> {
public:
  TSession(const TWebSocketClientOptions& iOptions, TMessageEvent iOnMessage, TDisconnectEvent iOnDisconnect,
           TErrorEvent iOnError)
      : fOptions(iOptions), fStrand(NewIOStrand()), fOnMessage(std::move(iOnMessage)),
        fOnDisconnect(std::move(iOnDisconnect)), fOnError(std::move(iOnError)), fEvents(fOptions.ThreadName),
        fDeadline(fStrand), fWriteWatch(fStrand)
  {
  }
  virtual ~TSession() { fEvents.Stop(); }
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Starts the connect; iEnded hears how it ended, once, on the strand.
  void Start(const TTarget& iTarget, std::function<void(TOutcome)> iEnded)
  {
    fTarget = iTarget;
    fConnectEnded = std::move(iEnded);
    fStoppedFuture = fStopped.get_future();
    fEvents.SetResumeHook([weak = weak_from_this()] {
      if (const auto self = weak.lock()) asio::post(self->fStrand, [self] { self->ResumeReading(); });
    });
    asio::post(fStrand, [self = shared_from_this()] {
      self->fDeadline.expires_after(self->fOptions.ConnectTimeout);
      self->fDeadline.async_wait([self](const beast::error_code& iError) {
        // A TCP connect under way ends by the same deadline with its own cause
        // (a host that cannot be resolved is named).
        if (!iError && !self->TcpConnectUnderWay()) self->FailConnect("Timed out");
      });
      self->StartConnect();
    });
  }

  bool IsOpen() const { return fOpen.load(std::memory_order_acquire); }

  // Any thread: ends a connect that is still under way.
  void AbortConnect()
  {
    asio::post(fStrand, [self = shared_from_this()] { self->FailConnect("Aborted"); });
  }

  // Any thread: queues iText behind the others and returns at once.
  void Send(std::string iText)
  {
    const size_t size = iText.size();
    {
      std::lock_guard lock(fQueueLock);
      if (!IsOpen()) throw EWebSocketError("Not connected");
      if (fQueuedBytes + size > fOptions.MaxQueuedBytes)
        throw EWebSocketError(PeerText() + " is not taking data (" + QueuedBytesText(fQueuedBytes) + " waiting)");
      fQueuedBytes += size;
    }
    asio::post(fStrand, [self = shared_from_this(), text = std::move(iText)]() mutable {
      self->QueueWrite(std::move(text));
    });
  }

  // Any thread: ends the open link at once, without a closing handshake
  // (still our own closure: the owner hears 1000).
  void EndNow()
  {
    asio::post(fStrand, [self = shared_from_this()] {
      self->fClosing = true;
      self->ForceEnd();
    });
  }

  // A normal closure (cut short after the handshake time-out; at once when
  // the peer is not taking what waits for it), then the owner's last events;
  // none comes afterwards. Never from inside an event.
  void Finish() noexcept
  {
    std::call_once(fFinishOnce, [this] {
      asio::post(fStrand, [self = shared_from_this()] {
        if (self->fWriting) self->ForceEnd();  // a closing handshake would wait behind it
        else self->StartClose();
      });
      const auto patience = fOptions.ConnectTimeout + std::chrono::seconds(1);
      if (fStoppedFuture.wait_for(patience) != std::future_status::ready) {
        // A peer that ignores the closing handshake: the socket goes.
        asio::post(fStrand, [self = shared_from_this()] { self->ForceEnd(); });
        fStoppedFuture.wait_for(patience);
      }
      fEvents.WaitIdle();
      fEvents.Stop();
    });
  }

protected:
  virtual void StartConnect() = 0;
  // Cancels the pending connect operations (their handlers then fail).
  virtual void CancelConnect() = 0;
  // True while the TCP connect attempt runs: it ends by the connect deadline itself.
  virtual bool TcpConnectUnderWay() const = 0;
  // What is left of the connect time-out.
  std::chrono::milliseconds ConnectTimeLeft() const
  {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(fDeadline.expiry() - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(1));
  }
  virtual void StartWrite(const std::string& iText) = 0;
  // The socket's descriptor, for the write watch.
  virtual int NativeSocket() = 0;
  virtual void StartClose() = 0;
  // Closes the socket: every operation ends.
  virtual void CloseSocket() = 0;
  virtual void Read() = 0;

  void Connected()
  {
    if (fConnectDone) return;
    fConnectDone = true;
    fDeadline.cancel();
    fOpen.store(true, std::memory_order_release);
    fConnectEnded(std::nullopt);
  }

  // The connect failed (or was cut short); the first reason counts, and the
  // steps still under way end at their next handler.
  void FailConnect(const std::string& iReason)
  {
    if (fConnectDone) return;
    fConnectDone = true;
    fDeadline.cancel();
    CancelConnect();
    fConnectEnded(iReason);
    fStopped.set_value();
  }
  bool ConnectOver() const { return fConnectDone; }

  void Deliver(std::string_view iData, bool iText, bool iEnd)
  {
    fEvents.Post([this, data = std::string(iData), iText, iEnd] {
      if (fOnMessage) fOnMessage(data, iText, iEnd);
    }, iData.size());
  }
  // The piece just delivered was read; the next read starts unless the
  // owner's events are behind.
  void ReadOn()
  {
    // A closing link reads on: its end comes with the peer's close frame.
    if (!fClosing && fEvents.HoldBackAbove(cMaxPendingInput)) {
      fReadPaused = true;
      return;
    }
    Read();
  }

  // Reads on after the owner's events caught up (or the link is closing).
  void ResumeReading()
  {
    if (!fReadPaused) return;
    fReadPaused = false;
    if (!fEnded) Read();
  }

  // The TLS trust rule's line, to the owner's log.
  TTlsLogProc TlsLog()
  {
    if (!fOptions.TlsLog) return {};
    return [this](const std::string& iLine) {
      fEvents.Post([this, iLine] { fOptions.TlsLog(iLine); });
    };
  }

  // The open link ended (read error or closure).
  void Ended(uint16_t iCode)
  {
    if (fEnded) return;
    fEnded = true;
    fOpen.store(false, std::memory_order_release);
    fWriteWatch.cancel();
    DropWrites();
    const uint16_t code = fClosing ? WebSocketCloseCode::cNormalClosure : iCode;
    fEvents.Post([this, code] {
      if (fOnDisconnect) fOnDisconnect(code);
    });
    fStopped.set_value();
  }

  void WriteDone(const beast::error_code& iError)
  {
    Release(fWrites.front().size());
    fWrites.pop_front();
    fWriting = false;
    if (iError) return;  // the read side sees the failure too and ends the link
    NextWrite();
  }

  // Bytes of received pieces the owner's events may be behind by.
  static constexpr size_t cMaxPendingInput = 1 << 20;

  const TWebSocketClientOptions fOptions;
  TIOStrand fStrand;
  TTarget fTarget;
  bool fClosing = false;  // strand, like everything below

private:
  void QueueWrite(std::string iText)
  {
    if (!IsOpen() || fClosing) {
      Release(iText.size());  // the link went meanwhile: the message goes with it
      return;
    }
    fWrites.push_back(std::move(iText));
    NextWrite();
  }

  void NextWrite()
  {
    if (fWriting || fWrites.empty() || fEnded) return;
    fWriting = true;
    ++fWritesStarted;
    WatchWrites();
    StartWrite(fWrites.front());
  }

  void Release(size_t iBytes)
  {
    std::lock_guard lock(fQueueLock);
    fQueuedBytes -= iBytes;
  }

  // Drops the queued writes; the one under way keeps its entry until its
  // handler runs.
  void DropWrites()
  {
    const size_t keep = fWriting ? 1 : 0;
    for (size_t i = keep; i < fWrites.size(); ++i) Release(fWrites[i].size());
    fWrites.erase(fWrites.begin() + static_cast<std::ptrdiff_t>(keep), fWrites.end());
  }

  // While a write is under way, looks now and then whether the peer takes
  // anything (a write that ended, or bytes its TCP acknowledged); after the
  // write time-out without any, the link ends.
  void WatchWrites()
  {
    if (fWatching || fOptions.WriteTimeout.count() <= 0) return;
    fWatching = true;
    fLastTaken = BytesTakenByPeer(NativeSocket());
    fLastWritesStarted = fWritesStarted;
    fLastProgress = std::chrono::steady_clock::now();
    ArmWriteWatch();
  }

  void ArmWriteWatch()
  {
    const auto look = std::clamp<std::chrono::milliseconds>(fOptions.WriteTimeout / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
    fWriteWatch.expires_after(look);
    fWriteWatch.async_wait([self = shared_from_this()](const beast::error_code& iError) {
      if (!iError) self->LookAtWrites();
    });
  }

  void LookAtWrites()
  {
    if (!fWriting || fEnded) {
      fWatching = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const int64_t taken = BytesTakenByPeer(NativeSocket());
    if (taken != fLastTaken || fWritesStarted != fLastWritesStarted) {
      fLastTaken = taken;
      fLastWritesStarted = fWritesStarted;
      fLastProgress = now;
    } else if (now - fLastProgress >= fOptions.WriteTimeout) {
      fWatching = false;
      const std::string text = "Write error: no byte taken for " + SecondsText(fOptions.WriteTimeout);
      fEvents.Post([this, text] {
        if (fOnError) fOnError(text);
      });
      ForceEnd();
      return;
    }
    ArmWriteWatch();
  }

  std::string PeerText() const
  {
    const bool v6 = fTarget.Host.find(':') != std::string::npos;
    return (v6 ? "[" + fTarget.Host + "]" : fTarget.Host) + ":" + fTarget.Port;
  }

  void ForceEnd()
  {
    if (!fConnectDone) return FailConnect("Closed");
    if (fEnded) return;
    CloseSocket();  // a pending read ends the link
    if (fReadPaused) {
      fReadPaused = false;
      Ended(WebSocketCloseCode::cAbnormalClosure);
    }
  }

  const TMessageEvent fOnMessage;
  const TDisconnectEvent fOnDisconnect;
  const TErrorEvent fOnError;
  TEventLane fEvents;
  asio::steady_timer fDeadline;
  asio::steady_timer fWriteWatch;
  // Bytes of the messages queued and not yet written, against MaxQueuedBytes.
  std::mutex fQueueLock;
  size_t fQueuedBytes = 0;
  std::function<void(TOutcome)> fConnectEnded;  // set before the strand's first handler
  std::promise<void> fStopped;  // the connect failed or the open link ended
  std::future<void> fStoppedFuture;
  std::once_flag fFinishOnce;
  std::atomic<bool> fOpen{false};
  bool fConnectDone = false;  // strand, like everything below
  bool fEnded = false;
  bool fWriting = false;
  bool fReadPaused = false;
  std::deque<std::string> fWrites;
  uint64_t fWritesStarted = 0;
  bool fWatching = false;
  int64_t fLastTaken = 0;
  uint64_t fLastWritesStarted = 0;
  std::chrono::steady_clock::time_point fLastProgress;
};

namespace {

// The session over a plain TCP stream (TNext = beast::tcp_stream) or TLS over
// it (beast::ssl_stream<beast::tcp_stream>). Every handler holds the session,
// so it lives until its last operation has ended.
template <class TNext>
class TStreamSession final : public TWebSocketClient::TSession {
  static constexpr bool cSecure = !std::is_same_v<TNext, beast::tcp_stream>;

public:
  TStreamSession(const TWebSocketClientOptions& iOptions, TWebSocketClient::TMessageEvent iOnMessage,
                 TWebSocketClient::TDisconnectEvent iOnDisconnect, TWebSocketClient::TErrorEvent iOnError)
      : TSession(iOptions, std::move(iOnMessage), std::move(iOnDisconnect), std::move(iOnError)), fTrust(MakeTrust(iOptions)),
        fTls(MakeTlsContext()), fStream(MakeStream())
  {
  }

protected:
  void StartConnect() override
  {
    int port = 0;
    std::from_chars(fTarget.Port.data(), fTarget.Port.data() + fTarget.Port.size(), port);
    fConnect = TTCPConnectAttempt::Start(
        fStrand, fTarget.Host, port, ConnectTimeLeft(),
        [self = Self()](const std::string& iError, std::optional<TTCPConnectAttempt::TTCP::socket> iSocket) {
          self->fConnect.reset();
          if (self->ConnectOver()) return;
          if (!iSocket) return self->FailConnect(iError);
          beast::get_lowest_layer(self->fStream).socket() = std::move(*iSocket);
          EnableTcpClientProbes(beast::get_lowest_layer(self->fStream).socket().native_handle(), self->fOptions.Probes);
          self->StartTls();
        });
  }

  void CancelConnect() override
  {
    if (fConnect) fConnect->Cancel();
    CloseSocket();
  }

  bool TcpConnectUnderWay() const override { return fConnect != nullptr; }

  void CloseSocket() override
  {
    beast::error_code ignored;
    beast::get_lowest_layer(fStream).socket().close(ignored);
  }

  void StartWrite(const std::string& iText) override
  {
    fStream.text(true);
    fStream.async_write(asio::buffer(iText),
                        [self = Self()](const beast::error_code& iError, std::size_t) { self->WriteDone(iError); });
  }

  int NativeSocket() override { return beast::get_lowest_layer(fStream).socket().native_handle(); }

  void StartClose() override
  {
    if (!IsOpen() || fClosing) {
      FailConnect("Closed");  // a connect under way ends here
      return;
    }
    fClosing = true;
    ResumeReading();
    fStream.async_close(websocket::close_code::normal, [self = Self()](const beast::error_code& iError) {
      if (iError) self->CloseSocket();  // the pending read ends the link
    });
  }

  void Read() override
  {
    fStream.async_read_some(fBuffer, 64 * 1024, [self = Self()](const beast::error_code& iError, std::size_t) {
      self->Received(iError);
    });
  }

private:
  std::shared_ptr<TStreamSession> Self() { return std::static_pointer_cast<TStreamSession>(shared_from_this()); }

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
    if constexpr (cSecure) return websocket::stream<TNext>(fStrand, *fTls);
    else return websocket::stream<TNext>(fStrand);
  }

  void StartTls()
  {
    if constexpr (!cSecure) {
      StartHandshake();
    } else {
      SSL* ssl = fStream.next_layer().native_handle();
      if (!SetTlsServerName(ssl, fTarget.Host))
        return FailConnect("Cannot set the TLS server name");
      try {
        fCheck.emplace(*fTrust, TlsLog());
        fCheck->Attach(ssl, fTarget.Host);
      } catch (const ETlsTrustError& e) {
        return FailConnect(e.what());
      }
      fStream.next_layer().async_handshake(ssl::stream_base::client, [self = Self()](const beast::error_code& iError) {
        if (self->ConnectOver()) return;
        if (iError)
          return self->FailConnect(self->fCheck->Refusal().empty() ? iError.message() : self->fCheck->Refusal());
        self->StartHandshake();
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
    fStream.async_handshake(fTarget.HostHeader, fTarget.Resource, [self = Self()](const beast::error_code& iError) {
      if (self->ConnectOver()) return;
      // The stream's handshake timer and the connect deadline end together on
      // a quick link; either way the connect time-out has passed.
      if (iError == beast::error::timeout) return self->FailConnect("Timed out");
      if (iError) return self->FailConnect(iError.message());
      self->Connected();
      self->Read();
    });
  }

  void Received(const beast::error_code& iError)
  {
    if (iError) {
      const uint16_t code = CloseCodeOf(iError, fStream.reason().code);
      CloseSocket();
      return Ended(code);
    }
    const auto data = fBuffer.cdata();
    Deliver(std::string_view(static_cast<const char*>(data.data()), data.size()), fStream.got_text(),
            fStream.is_message_done());
    fBuffer.consume(fBuffer.size());
    ReadOn();
  }

  std::optional<TTlsTrust> fTrust;       // before the context and the check, which use it
  std::optional<TTlsPeerCheck> fCheck;   // the verdict on the link
  std::optional<ssl::context> fTls;      // before the stream, which refers to it
  std::shared_ptr<TTCPConnectAttempt> fConnect;  // while the TCP connect is under way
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

void TWebSocketClient::StartConnect(const std::string& iURL, std::function<void()> iEnded)
{
  Close();
  auto attempt = std::make_shared<TAttempt>(std::move(iEnded));
  {
    std::lock_guard lock(fSessionLock);
    fAttempt = attempt;
  }
  std::shared_ptr<TSession> session;
  TTarget target;
  try {
    if (fAborted.load()) throw EWebSocketError("Aborted");
    target = ParseTarget(iURL);
    if (target.Secure)
      session = std::make_shared<TStreamSession<beast::ssl_stream<beast::tcp_stream>>>(fOptions, OnMessage,
                                                                                       OnDisconnect, OnError);
    else
      session = std::make_shared<TStreamSession<beast::tcp_stream>>(fOptions, OnMessage, OnDisconnect, OnError);
  } catch (const std::exception& e) {
    attempt->End(e.what());
    return;
  }
  session->Start(target, [attempt](TOutcome iOutcome) { attempt->End(std::move(iOutcome)); });
  {
    std::lock_guard lock(fSessionLock);
    fSession = session;
  }
  if (fAborted.load()) session->AbortConnect();  // Abort came before the session was visible
}

std::optional<TWebSocketClient::TConnectOutcome> TWebSocketClient::TakeConnectOutcome()
{
  std::shared_ptr<TAttempt> attempt;
  {
    std::lock_guard lock(fSessionLock);
    attempt = fAttempt;
  }
  if (!attempt) return std::nullopt;
  const std::optional<TOutcome> outcome = attempt->Take();
  if (!outcome) return std::nullopt;
  {
    std::lock_guard lock(fSessionLock);
    if (fAttempt == attempt) fAttempt.reset();
  }
  if (!*outcome) return TConnectOutcome{true, {}};
  Close();  // the failed session's last events (TLS lines) run first
  return TConnectOutcome{false, **outcome};
}

void TWebSocketClient::Connect(const std::string& iURL)
{
  auto ended = std::make_shared<std::promise<void>>();
  std::future<void> waited = ended->get_future();
  StartConnect(iURL, [ended] { ended->set_value(); });
  waited.wait();
  const std::optional<TConnectOutcome> outcome = TakeConnectOutcome();
  if (!outcome) throw EWebSocketError("Closed");  // another attempt took its place
  if (!outcome->Open) throw EWebSocketError(outcome->Error);
}

void TWebSocketClient::Close() noexcept
{
  std::shared_ptr<TSession> session;
  std::shared_ptr<TAttempt> attempt;
  {
    std::lock_guard lock(fSessionLock);
    session = fSession;
    attempt = fAttempt;
  }
  if (session) session->Finish();
  // The attempt's end has been told (Finish ends a connect under way); no
  // signal reaches the owner after Close.
  if (attempt) attempt->Detach();
  if (!session) return;
  std::lock_guard lock(fSessionLock);
  if (fSession == session) fSession.reset();
}

void TWebSocketClient::Abort() noexcept
{
  fAborted.store(true);
  if (std::shared_ptr<TSession> session = CurrentSession()) {
    session->AbortConnect();
    session->EndNow();
  }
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
  if (!session) throw EWebSocketError("Not connected");
  session->Send(std::move(iText));
}

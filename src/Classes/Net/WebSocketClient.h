#pragma once
// A WebSocket client (RFC 6455, "ws" and "wss") over Boost.Beast, for the
// connection types that keep one WebSocket open to a device.
//
// The client has no thread of its own: its link lives on a strand of the I/O
// reactor, and what it hears reaches the owner as events on a lane of the worker
// pool (one at a time, in order; reading waits while the owner is behind).
// StartConnect starts the connect attempt every TCP client makes
// (TCPConnectAttempt.h: the program's resolver, then the host's addresses),
// TLS and the upgrade, all within the connect time-out, and returns; a silent
// peer or name server holds no thread. When the attempt is over (done, failed, timed
// out or aborted) the owner is told and takes the outcome with
// TakeConnectOutcome on its own thread (Connect is the waiting form, for tools
// and tests). From then on every piece of a message goes to OnMessage, and
// the end of the link to OnDisconnect with its close code. Writes are queued
// (bounded in bytes) and go out one at a time, in the order they were given;
// no writer waits for the peer, and a peer that takes no byte for the write
// time-out loses the link. TLS peers are verified by the one trust rule of TlsTrust.h (the
// system's store plus an optional CA file whose certificates also pin
// devices; the host name checked and sent as SNI; TLS 1.2 or later). Idle
// links are pinged and, when nothing comes back, closed.
//
//   TWebSocketClient client(options);
//   client.OnMessage = [](std::string_view iData, bool iText, bool iEnd) { ... };  // client's events
//   client.OnDisconnect = [](uint16_t iCloseCode) { ... };                          // client's events
//   client.StartConnect("wss://core.local/api/ws", [] { /* wake the owner */ });
//   ... client.TakeConnectOutcome() -> {Open, Error}
//   client.SendText("{}");
//   client.Close();

#include "Classes/Net/TcpProbes.h"
#include "Classes/Net/TlsTrust.h"

#include "Classes/Net/WebSocketFrames.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>


// Close codes of RFC 6455 that the client reports.
namespace WebSocketCloseCode {
inline constexpr uint16_t cNormalClosure = 1000;
inline constexpr uint16_t cGoingAway = 1001;
inline constexpr uint16_t cProtocolError = 1002;
inline constexpr uint16_t cNoStatus = 1005;        // a close frame without a code
inline constexpr uint16_t cAbnormalClosure = 1006; // the link ended without a close frame
inline constexpr uint16_t cInvalidPayloadData = 1007;
inline constexpr uint16_t cMessageTooBig = 1009;
}  // namespace WebSocketCloseCode

// The key a close code is logged with: "csNormalClosure" (1000),
// "csEndpointUnavailable" (1001), "csProtocolError" (1002), "csUnsupportedData"
// (1003), "csEmpty" (1005), "csAbnormalClosure" (1006), "csInvalidPayloadData"
// (1007), "csPolicyViolation" (1008), "csMessageTooBig" (1009),
// "csMandatoryExtension" (1010), "csInternalServerError" (1011),
// "csTLSHandshakeError" (1015); "csUnknown" for every other code.
std::string_view WebSocketCloseStatusKey(uint16_t iCode);

// iURL with its user information replaced by "***", for log lines. Text that
// is no URL comes back unchanged.
std::string RedactUrlUserInfo(std::string_view iURL);

struct TWebSocketClientOptions {
  // Trusted besides the system's store, and the pinned certificates of
  // devices (see TlsTrust.h); empty: the system's store alone.
  std::string CAFile;
  // Receives one debug line per TLS link: which trust rule accepted or
  // refused it. Client's events.
  TTlsLogProc TlsLog;
  // Name resolution, TCP, TLS and the WebSocket handshake together.
  std::chrono::milliseconds ConnectTimeout{10000};
  // Silence after which the link counts as dead; a ping goes out after half
  // of it. 0: never.
  std::chrono::milliseconds IdleTimeout{30000};
  // Largest message taken; a longer one closes the link (1009).
  size_t MaxMessageSize = 16u << 20;
  // Time the peer may take no byte of what waits for it; then the link ends
  // (OnError "Write error: no byte taken for 10 s", then OnDisconnect with 1006).
  std::chrono::milliseconds WriteTimeout{10000};
  // Keep-alive and the deadline for bytes the peer does not acknowledge (a
  // pulled cable), as on every TCP client link.
  TTcpClientProbes Probes;
  // Bytes of messages that may wait to be written; a message beyond it is refused.
  size_t MaxQueuedBytes = 64u << 20;
  // Sent as "User-Agent" in the handshake; empty: none.
  std::string UserAgent;
  // Name of the client's events in diagnostics.
  std::string ThreadName = "WebSocketClient";
};

class TWebSocketClient {
public:
  // A piece of a message: its bytes, whether the message is text, and
  // whether this piece ends it. Client's events.
  using TMessageEvent = std::function<void(std::string_view iData, bool iText, bool iEndOfMessage)>;
  // The open link ended, with the close code the peer sent (1005 for a close
  // frame without one), 1006 when it ended without a close frame, or the code
  // the client closed with (1000 after Close, 1002 or 1007 for a peer's
  // protocol violation, 1009 for an overlong message). Client's events.
  using TDisconnectEvent = std::function<void(uint16_t iCloseCode)>;
  // Why the client ended the link, before OnDisconnect ("Write error: no
  // byte taken for 10 s"). Client's events.
  using TErrorEvent = std::function<void(const std::string& iText)>;

  explicit TWebSocketClient(TWebSocketClientOptions iOptions = {});
  // Closes.
  ~TWebSocketClient();
  TWebSocketClient(const TWebSocketClient&) = delete;
  TWebSocketClient& operator=(const TWebSocketClient&) = delete;

  // Set before the first Connect.
  TMessageEvent OnMessage;
  TDisconnectEvent OnDisconnect;
  TErrorEvent OnError;

  // How a connect ended.
  struct TConnectOutcome {
    bool Open = false;
    std::string Error;  // why not (bad URL, refused, TLS or handshake failure, time-out, Abort)
  };
  // Starts opening a link to iURL ("ws://" or "wss://"), ending an earlier one
  // first, and returns. iEnded runs once the attempt is over (on an I/O thread
  // or, for an attempt that fails at once, here): it only wakes the owner,
  // which then calls TakeConnectOutcome. Never from the client's events or an
  // I/O thread.
  void StartConnect(const std::string& iURL, std::function<void()> iEnded);
  // The outcome of the attempt StartConnect began once it is over, else
  // nothing; taken once. A failed attempt's session is closed here.
  std::optional<TConnectOutcome> TakeConnectOutcome();
  // The waiting form: opens the link or throws EWebSocketError with the reason.
  void Connect(const std::string& iURL);
  // Ends the link with a normal closure (an attempt under way fails) and waits
  // until the client's last event has run; StartConnect's iEnded does not run
  // afterwards. Idempotent; never from the client's events or an I/O thread.
  void Close() noexcept;
  // Any thread: ends an attempt under way at once (it fails) and the open link
  // (at once, without a closing handshake: the peer may not be reading);
  // until ResetAbort every attempt fails at once.
  void Abort() noexcept;
  void ResetAbort() noexcept;

  // True from a successful attempt until the link ends.
  bool IsOpen() const;

  // Queues one text message behind those before it and returns at once (any
  // thread). Throws EWebSocketError "Not connected" when the link is not
  // open, and "<host>:<port> is not taking data (<n> waiting)" when the
  // message does not fit beside those waiting (MaxQueuedBytes); either way
  // nothing is sent. A link that fails later drops what still waits.
  void SendText(std::string iText);

  class TSession;

private:
  struct TAttempt;
  std::shared_ptr<TSession> CurrentSession() const;

  const TWebSocketClientOptions fOptions;
  mutable std::mutex fSessionLock;  // the pointer; the session guards itself
  std::shared_ptr<TSession> fSession;
  std::shared_ptr<TAttempt> fAttempt;  // the attempt whose outcome is not taken yet
  std::atomic<bool> fAborted{false};
};

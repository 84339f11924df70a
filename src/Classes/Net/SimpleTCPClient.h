#pragma once
// Self-reconnecting TCP client on which every TCP device connection rests.
//
// The client has no thread of its own. Its link lives on a strand of the
// process's I/O reactor (Net/IOReactor.h): the connect attempt every TCP
// client makes (Net/TCPConnectAttempt.h: the program's resolver, then the
// host's addresses, one connect time-out over both), the waits of the reconnect policy (Net/ReconnectSupervisor.h:
// retries every five seconds, a back-off while links die young) and the read
// time-out are asynchronous operations and timers there, and the established
// link is the stream connection the servers' clients use too
// (Net/StreamConnection.h). A closed or failed read is how a lost link is
// noticed.
//
// The owner's events (state, log, new connection, disconnect, idle ticks) may
// block, write and await answers: they run one at a time, in the order they
// happened, on an event lane of the worker pool (Lanes/PoolLane.h), never on an
// I/O thread. Received bytes go to OnReceive on the link's strand, which must
// not block; the owner hands what needs more (whole frames, say) to RunSerial,
// which runs it in order with the events.
//
// Writes go to the link's output queue and are sent by the strand in the order
// they were queued; no writer ever waits for the peer. The queue is bounded in
// bytes: a write that finds it full fails at once ("127.0.0.1:7201 is not
// taking data (64 MiB waiting)"), and a peer that takes no byte for the write
// time-out loses the link ("Write error: no byte taken for 10 s"); the
// reconnect follows as for any lost link.

#include "Classes/Net/Framing.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/Net/TcpProbes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>

enum class TTCPConnectionState { csDisabled, csConnecting, csConnected, csError };
enum class TTCPLogLevel { llInfo, llWarning, llError };

// A wait ended because the link was interrupted (switch-off, a lost link,
// AbortLink, a stop request): the interrupter reports why, so the reader
// whose wait ended says nothing of its own.
class ELinkInterrupted : public ESocketError {
public:
  ELinkInterrupted() : ESocketError("Connection closed") {}
};

// An operation that needs a link found none.
class ENotConnected : public std::runtime_error {
public:
  ENotConnected() : std::runtime_error("Not connected") {}
};

// Intervals of the client's link; the defaults are the product's, tests
// shorten them.
struct TTCPClientTimings {
  uint32_t RetryInterval = 5000;     // ms between failed connection attempts
  uint32_t LinkCheckInterval = 1000; // ms between checks of an established link
  // The back-off after links that die young (see Net/ReconnectSupervisor.h).
  uint32_t MinLostDelay = 1000;
  uint32_t MaxLostDelay = 30000;
  uint32_t ShortLinkTime = 5000;
  uint32_t StableLinkTime = 30000;
  uint32_t LossSummaryInterval = 60000;
  // ms the peer may take no byte of what waits for it before the link goes
  // (the read time-out does not change it).
  uint32_t WriteTimeout = 10000;
  // Keep-alive and the deadline for bytes the peer does not acknowledge: a
  // pulled cable ends the link ("Write error: no byte acknowledged for 30 s"
  // when bytes wait) and the reconnect follows.
  TTcpClientProbes Probes;

  TReconnectPolicy Policy() const;
};

// The link of ConnectTCPLink, for one exchange on the caller's thread:
// the socket, the descriptor that interrupts waits on it, and the bytes read
// but not yet consumed. It belongs to its caller.
class TTCPLink {
public:
  // ms a write may wait for the peer to take a byte.
  static constexpr uint32_t cWriteTimeout = 10000;

  TTCPLink(int iSocket, uint32_t iReadTimeout);
  ~TTCPLink();
  TTCPLink(const TTCPLink&) = delete;
  TTCPLink& operator=(const TTCPLink&) = delete;

  // Writes all bytes; throws ESocketError when the link fails or is
  // interrupted, or "no byte taken for 10 s" when the peer takes nothing for
  // cWriteTimeout.
  void WriteBytes(const std::string& iBytes);
  // The text followed by CR LF, as 7-bit ASCII (every character from 128 up is
  // sent as "?"). A text containing CR, LF or NUL would put lines of its own
  // into the protocol: it is refused with EFramingError "Line contains CR, LF
  // or NUL" and nothing is sent.
  void WriteLn(const std::string& iText);
  // One line up to a line feed (a carriage return before it is dropped) as
  // 7-bit ASCII (bytes from 128 up become U+FFFD), at most 16384 characters;
  // waits at most the read timeout (0: no limit) and then raises "Read timeout".
  std::string ReadLn();
  // Exactly iCount bytes, with the same time-out.
  std::string ReadBytes(size_t iCount);
  // Waits up to iTimeoutMs for data and returns everything available (possibly
  // nothing). Throws when the peer has closed the link or it failed.
  std::string ReadAvailable(uint32_t iTimeoutMs);

  // Interrupts every wait on the link and shuts the socket down (any thread).
  void Interrupt();
  // Interrupt() as soon as iStop is requested (at once when it already is),
  // for as long as the link lives.
  void InterruptOn(std::stop_token iStop);
  bool Interrupted() const { return fInterrupted.load(); }
  // False once the peer has closed the link, it failed, or it was interrupted.
  bool CheckConnected();
  int Socket() const { return fSocket; }

private:
  // Waits for iEvents on the socket; false on time-out. Throws when interrupted.
  bool WaitFor(short iEvents, int iTimeoutMs);
  // Reads what is there into the buffer; throws on close or error.
  void Fill(int iTimeoutMs);
  int ReadWaitMs() const;

  int fSocket;
  int fInterrupt; // an eventfd that stays readable once signalled
  uint32_t fReadTimeout;
  std::atomic<bool> fInterrupted{false};
  std::string fInput;
  // Goes first in the destructor: no stop request reaches a closed link.
  std::unique_ptr<std::stop_callback<std::function<void()>>> fStopCallback;
};

// A link for one exchange on the caller's own thread (a dialog's query of a
// device), without reconnecting: connected by the reactor's connect attempt
// (the program's resolver, then the host's addresses, all within
// iConnectTimeoutMs), which the caller waits for; throws ESocketError with
// the reason ("Cannot resolve <host>: <cause>", "Connection refused", ...).
// The caller owns the link; its destructor closes the socket.
std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs = 0);
// The same for a caller that may give up (a dialog's Cancel): a stop request
// ends the connect, its lookup included (ESocketError "Connection aborted"),
// and every later wait on the link (ELinkInterrupted) at once.
std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs, std::stop_token iStop);

class TSimpleTCPClient {
public:
  using TStateChangeEvent = std::function<void(TSimpleTCPClient& iSender, TTCPConnectionState iState)>;
  using TNotifyEvent = std::function<void(TSimpleTCPClient& iSender)>;
  using TLogEvent = std::function<void(TSimpleTCPClient& iSender, TTCPLogLevel iLevel, const std::string& iText)>;
  using TReceiveEvent = std::function<void(TSimpleTCPClient& iSender, std::string_view iBytes)>;

  // How many bytes a link's output queue holds before writes fail (every
  // link's bound, see Net/StreamConnection.h).
  static constexpr size_t cMaxOutput = 64 * 1024 * 1024;
  // How many received bytes may wait in RunSerial tasks before the client
  // stops reading (the peer is then held back by TCP itself).
  static constexpr size_t cMaxPendingInput = 1 << 20;

  explicit TSimpleTCPClient(TTCPClientTimings iTimings = {});
  // Switches the client off (see SetActive) and waits for its last event.
  ~TSimpleTCPClient();
  TSimpleTCPClient(const TSimpleTCPClient&) = delete;
  TSimpleTCPClient& operator=(const TSimpleTCPClient&) = delete;

  // Events: set them before switching the client on. State, log,
  // new-connection, disconnect and idle events run on the client's serial
  // runner, one at a time and in order; they may block, write and await
  // answers. OnNewConnection runs with the link already being read.
  TStateChangeEvent OnStateChange;
  TNotifyEvent OnNewConnection;
  TNotifyEvent OnDisconnect;
  TLogEvent OnLog;
  // The link brought no bytes for the idle interval (SetIdleInterval).
  TNotifyEvent OnIdle;
  // Bytes as they arrive, on the link's strand (an I/O thread): must not
  // block. A socket error raised here (a write that finds the output queue
  // full, say) is logged "Read error: %s"
  // (an EFramingError too) and ends the link; an ELinkInterrupted ends it
  // without a line (whoever raised it has reported why); any other error is
  // dropped and reading goes on.
  TReceiveEvent OnReceive;
  // The link has ended, on its strand (before OnDisconnect is queued): for
  // per-link state of the reading side (a framing, waiting exchanges). Must
  // not block.
  TNotifyEvent OnLinkEnd;

  // Switching on starts connecting. Switching off ends the link and returns
  // once the state is csDisabled and its event has run (so every event has);
  // it must not be called from the client's own events nor from OnReceive
  // (that throws std::logic_error). While it waits, a caller on a pool thread
  // runs the client's pending events itself if no other thread does.
  void SetActive(bool iActive);
  bool Active() const;
  // The state of the latest state event (it changes as its OnStateChange runs).
  TTCPConnectionState State() const;

  void SetHost(const std::string& iHost);
  void SetPort(int iPort);
  std::string Host() const;
  int Port() const;
  void SetConnectTimeout(uint32_t iMs);
  // Silence longer than this ends the link ("Read error: Read timeout"); 0: none.
  void SetReadTimeout(uint32_t iMs);
  uint32_t ReadTimeout() const;
  // Interval of OnIdle while the link is silent; 0 (the default): no ticks.
  void SetIdleInterval(uint32_t iMs);
  // Names the client's serial activity "ConnectThread <postfix>" for
  // diagnostics (TaskNamesSnapshot).
  void SetThreadNamePostfix(const std::string& iPostfix);
  std::string ThreadNamePostfix() const;

  // Queues all bytes for the current link and returns (any thread, never
  // waiting for the peer); writes from several threads never interleave, and
  // each thread's arrive in its order. Raises ENotConnected "Not connected"
  // without a link, ESocketError "<host>:<port> is not taking data (<n>
  // waiting)" when the output queue has no room for them (nothing is queued).
  void WriteBytes(const std::string& iBytes);
  // Ends the current link (it is then lost and reconnected), from any thread:
  // for an owner that found the stream out of step.
  void AbortLink();
  // Runs iTask on the event lane after the events and tasks queued before
  // it (frames handed on from OnReceive, in order). iBytes counts against
  // cMaxPendingInput until the task has run.
  void RunSerial(std::function<void()> iTask, size_t iBytes = 0);

private:
  class TCore;
  std::shared_ptr<TCore> fCore;
};

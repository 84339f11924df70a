#pragma once
// Self-reconnecting TCP client on which every TCP device connection rests.
//
// One connect thread owns the link: while the client is switched on it
// connects, checks the link every second, reconnects after a loss (backing
// off while links die young: a peer that accepts and closes at once gets a
// few attempts a minute) and retries failed attempts every five seconds. Per
// link a read thread calls OnReceive again and again; the owner reads what
// arrived in it (the TCP connection base feeds it to its framing). The owner
// writes with WriteBytes, from any thread, one write at a time.
//
// Sockets are blocking-style but every wait goes through poll() together with
// an interrupt descriptor, so switching off or losing the link ends any read,
// write or connect at once. Only the connect thread closes a socket.

#include "Classes/Net/Framing.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/SimpleThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>

enum class TTCPConnectionState { csDisabled, csConnecting, csConnected, csError };
enum class TTCPLogLevel { llInfo, llWarning, llError };

// A wait ended because the link was interrupted (switch-off, loss noticed by
// the connect thread, AbortLink): the interrupter reports why, so the reader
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

// Intervals of the connect thread; the defaults are the product's, tests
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

  TReconnectPolicy Policy() const;
};

// One established link: the socket, the descriptor that interrupts waits on
// it, and the bytes read but not yet consumed. Owned by the client's connect
// thread; other threads use it only while it is alive (in the client's
// WriteBytes, or from the read thread, which ends before it is closed). A link
// of ConnectTCPLink belongs to its caller.
class TTCPLink {
public:
  TTCPLink(int iSocket, uint32_t iReadTimeout);
  ~TTCPLink();
  TTCPLink(const TTCPLink&) = delete;
  TTCPLink& operator=(const TTCPLink&) = delete;

  // Writes all bytes; throws ESocketError when the link fails or is interrupted.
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

// One connection without a connect thread or reconnecting, for a single
// exchange (a command file, a query from a dialog): connects within
// iConnectTimeoutMs or throws ESocketError with the reason. The caller owns
// the link; its destructor closes the socket.
std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs = 0);
// The same for a caller that may give up (a dialog's Cancel): a stop request
// ends the connect (ESocketError "Connection aborted") and every later wait
// on the link (ELinkInterrupted) at once. The name lookup is not interrupted.
std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs, std::stop_token iStop);

class TSimpleTCPClient {
public:
  using TStateChangeEvent = std::function<void(TSimpleTCPClient& iSender, TTCPConnectionState iState)>;
  using TNotifyEvent = std::function<void(TSimpleTCPClient& iSender)>;
  using TLogEvent = std::function<void(TSimpleTCPClient& iSender, TTCPLogLevel iLevel, const std::string& iText)>;

  explicit TSimpleTCPClient(TTCPClientTimings iTimings = {});
  ~TSimpleTCPClient();
  TSimpleTCPClient(const TSimpleTCPClient&) = delete;
  TSimpleTCPClient& operator=(const TSimpleTCPClient&) = delete;

  // Events: set them before switching the client on. State, log, new-connection
  // and disconnect events run on the connect thread.
  TStateChangeEvent OnStateChange;
  TNotifyEvent OnNewConnection;
  TNotifyEvent OnDisconnect;
  TLogEvent OnLog;
  // Runs on the read thread, again and again: one read step on the current
  // link (ReadAvailable) and its handling. Must be set. A socket error raised
  // here is logged "Read error: %s" (an ELinkInterrupted is not: whoever
  // interrupted reports why) and ends the link; any other error is dropped
  // and reading goes on.
  TNotifyEvent OnReceive;

  // Switching on wakes the connect thread. Switching off closes the link and
  // returns once the state is csDisabled; it must not be called from the
  // client's own threads or events (that throws std::logic_error).
  void SetActive(bool iActive);
  bool Active() const { return fActive.load(); }
  TTCPConnectionState State() const;

  void SetHost(const std::string& iHost);
  void SetPort(int iPort);
  std::string Host() const;
  int Port() const;
  void SetConnectTimeout(uint32_t iMs) { fConnectTimeout = iMs; }
  void SetReadTimeout(uint32_t iMs) { fReadTimeout = iMs; }
  uint32_t ReadTimeout() const { return fReadTimeout; }
  // Names the threads "ConnectThread <postfix>" and "ReadThread <postfix>".
  void SetThreadNamePostfix(const std::string& iPostfix);
  std::string ThreadNamePostfix() const;

  // Writes all bytes to the current link, one caller at a time, so writes
  // from several threads never interleave. Raises ENotConnected "Not
  // connected" without a link, and ESocketError when the link fails or is
  // interrupted meanwhile.
  void WriteBytes(const std::string& iBytes);
  // Ends the current link (it is then lost and reconnected) and wakes the
  // connect thread: for a reader that found the stream out of step.
  void AbortLink();
  // Waits up to iTimeoutMs for bytes on the current link and returns what came
  // (see TTCPLink::ReadAvailable); for the read thread.
  std::string ReadAvailable(uint32_t iTimeoutMs);

private:
  void ConnectThreadExecute(TSimpleThread& iThread);
  void ReadThreadExecute(TSimpleThread& iThread);
  // The read thread of a new link, then OnNewConnection.
  void DoAfterConnect();
  // Stops the read thread, then OnDisconnect.
  void DoAfterDisconnect();
  void SetState(TTCPConnectionState iState);
  void Log(TTCPLogLevel iLevel, const std::string& iText);
  bool IsOwnThread() const;
  int OpenSocket(const std::string& iHost, int iPort);
  void CloseLink();

  const TTCPClientTimings fTimings;
  std::atomic<bool> fActive{false};
  // The link is flapping (links die young): routine lines are left out.
  std::atomic<bool> fQuiet{false};
  mutable std::mutex fStateLock;
  std::condition_variable fStateChanged;
  TTCPConnectionState fState = TTCPConnectionState::csDisabled;
  bool fStateEventRunning = false; // OnStateChange of the latest state still runs

  mutable std::mutex fConfigLock;
  std::string fHost;
  int fPort = 0;
  std::string fThreadNamePostfix;
  std::atomic<uint32_t> fConnectTimeout{10000};
  std::atomic<uint32_t> fReadTimeout{0};

  // The client's own threads, for refusing a switch-off there.
  std::atomic<std::thread::id> fConnectThreadID;
  std::atomic<std::thread::id> fReadThreadID;

  std::mutex fConnectionMutex;             // link lock: guards fLink's replacement and checks
  std::mutex fWriteMutex;                  // one WriteBytes at a time; closing a link waits for it
  std::unique_ptr<TTCPLink> fLink;
  int fConnectingSocket = -1;              // interruptible while a connect is under way
  std::unique_ptr<TSimpleThread> fReadThread;
  std::unique_ptr<TSimpleThread> fConnectThread;
};

#pragma once
// Self-reconnecting TCP client on which every TCP device connection rests.
//
// One connect thread owns the link: while the client is switched on it
// connects, checks the link every second, reconnects after a loss (backing
// off while links die young: a peer that accepts and closes at once gets a
// few attempts a minute) and retries failed attempts every five seconds. Three
// variants decide how data is read:
//  - TSimpleSyncTCPClient: the owner reads and writes under LockConnection;
//  - TSimpleAsyncTCPClient: a read thread calls OnReceive again and again, and
//    the owner reads one unit (a line, a frame) in it;
//  - TSimpleBufferedAsyncTCPClient: a read thread hands over whatever arrived.
// The asynchronous variants also run a write thread fed by Write().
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

enum class TTCPConnectionState { csDisabled, csConnecting, csConnected, csError };
enum class TTCPLogLevel { llInfo, llWarning, llError };

// A wait ended because the link was interrupted (switch-off, loss noticed by
// the connect thread, AbortLink): the interrupter reports why, so the reader
// whose wait ended says nothing of its own.
class ELinkInterrupted : public ESocketError {
public:
  ELinkInterrupted() : ESocketError("Connection closed") {}
};

// LockConnection without a link.
class ENotConnected : public std::runtime_error {
public:
  ENotConnected() : std::runtime_error("Not connected") {}
};

// Intervals of the connect thread; the defaults are the product's, tests
// shorten them.
struct TTCPClientTimings {
  uint32_t RetryInterval = 5000;     // ms between failed connection attempts
  uint32_t LinkCheckInterval = 1000; // ms between checks of an established link
  uint32_t NoDataInterval = 1000;    // buffered variant: ms of silence per OnNoData
  uint32_t WriteInterval = 10;       // asynchronous variants: longest delay of a queued write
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
// thread; other threads use it only while it is alive (under LockConnection, or
// from the read and write threads, which end before it is closed).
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

class TBaseSimpleTCPClient {
public:
  using TStateChangeEvent = std::function<void(TBaseSimpleTCPClient& iSender, TTCPConnectionState iState)>;
  using TNotifyEvent = std::function<void(TBaseSimpleTCPClient& iSender)>;
  using TLogEvent = std::function<void(TBaseSimpleTCPClient& iSender, TTCPLogLevel iLevel, const std::string& iText)>;

  virtual ~TBaseSimpleTCPClient();
  TBaseSimpleTCPClient(const TBaseSimpleTCPClient&) = delete;
  TBaseSimpleTCPClient& operator=(const TBaseSimpleTCPClient&) = delete;

  // Events: set them before switching the client on. State, log, new-connection
  // and disconnect events run on the connect thread.
  TStateChangeEvent OnStateChange;
  TNotifyEvent OnNewConnection;
  TNotifyEvent OnDisconnect;
  TLogEvent OnLog;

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
  // Names the threads "ConnectThread <postfix>", "ReadThread <postfix>", "WriteThread <postfix>".
  void SetThreadNamePostfix(const std::string& iPostfix);
  std::string ThreadNamePostfix() const;

  // Takes the socket lock and keeps it; raises ENotConnected "Not connected"
  // (lock released) when there is no link. Every owner use of the socket
  // happens between LockConnection and UnlockConnection.
  TTCPLink& LockConnection();
  void UnlockConnection();
  // LockConnection, WriteLn, UnlockConnection.
  void LockedWriteLn(const std::string& iData);
  // Reads one line from the current link (see TTCPLink::ReadLn). Takes no lock:
  // callers hold LockConnection when other threads may use the socket.
  std::string ReadLnWithTimeout();
  // Exactly iCount bytes from the current link, with the same time-out (see
  // TTCPLink::ReadBytes); for readers of fixed-size frames.
  std::string ReadBytesWithTimeout(size_t iCount);
  // Ends the current link (it is then lost and reconnected) and wakes the
  // connect thread: for a reader that found the stream out of step.
  void AbortLink();
  // Waits up to iTimeoutMs for bytes on the current link and returns what came
  // (see TTCPLink::ReadAvailable); for the read thread of a framed connection.
  std::string ReadAvailable(uint32_t iTimeoutMs);

protected:
  explicit TBaseSimpleTCPClient(TTCPClientTimings iTimings);
  // The most-derived destructor calls this first, so no thread runs into a
  // half-destroyed object.
  void Shutdown();

  virtual void DoAfterConnect();
  virtual void DoAfterDisconnect();

  void Log(TTCPLogLevel iLevel, const std::string& iText);
  // The current link; only valid on the client's own threads while connected.
  TTCPLink* CurrentLink() const { return fLink.get(); }
  bool IsOwnThread() const;
  const TTCPClientTimings fTimings;
  // The link is flapping (links die young): routine lines are left out.
  std::atomic<bool> fQuiet{false};
  std::unique_ptr<TSimpleThread> NewLinkThread(const char* iPrefix, TSimpleThread::TProc iProc);

private:
  void ConnectThreadExecute(TSimpleThread& iThread);
  void SetState(TTCPConnectionState iState);
  int OpenSocket(const std::string& iHost, int iPort);
  void CloseLink();

  std::atomic<bool> fActive{false};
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

  std::mutex fConnectionMutex;             // link lock: guards fLink's replacement and checks
  std::recursive_mutex fIOHandlerMutex;    // socket lock held by the owner
  std::unique_ptr<TTCPLink> fLink;
  int fConnectingSocket = -1;              // interruptible while a connect is under way
  std::unique_ptr<TSimpleThread> fConnectThread;
};

// Holds LockConnection for a scope, so an exception cannot leave the socket
// lock taken (the connect thread waits for it before it closes a link).
class TTCPConnectionLock {
public:
  explicit TTCPConnectionLock(TBaseSimpleTCPClient& iClient) : fClient(iClient), fLink(iClient.LockConnection()) {}
  ~TTCPConnectionLock() { fClient.UnlockConnection(); }
  TTCPConnectionLock(const TTCPConnectionLock&) = delete;
  TTCPConnectionLock& operator=(const TTCPConnectionLock&) = delete;
  TTCPLink& Link() { return fLink; }

private:
  TBaseSimpleTCPClient& fClient;
  TTCPLink& fLink;
};

class TSimpleSyncTCPClient final : public TBaseSimpleTCPClient {
public:
  explicit TSimpleSyncTCPClient(TTCPClientTimings iTimings = {});
  ~TSimpleSyncTCPClient() override;
};

class TBaseSimpleAsyncTCPClient : public TBaseSimpleTCPClient {
public:
  ~TBaseSimpleAsyncTCPClient() override;
  // Queues bytes for the write thread and returns at once. Bytes queued while
  // there is no link are dropped at the next disconnect.
  void Write(const std::string& iData);

protected:
  explicit TBaseSimpleAsyncTCPClient(TTCPClientTimings iTimings);
  void DoAfterConnect() override;
  void DoAfterDisconnect() override;
  virtual void ReadThreadExecute(TSimpleThread& iThread) = 0;

private:
  void WriteThreadExecute(TSimpleThread& iThread);

  std::unique_ptr<TSimpleThread> fReadThread;
  std::unique_ptr<TSimpleThread> fWriteThread;
  std::mutex fWriteBufferMutex;
  std::string fWriteBuffer;
};

class TSimpleAsyncTCPClient final : public TBaseSimpleAsyncTCPClient {
public:
  explicit TSimpleAsyncTCPClient(TTCPClientTimings iTimings = {});
  ~TSimpleAsyncTCPClient() override;
  // Runs on the read thread, again and again: read exactly one unit from the
  // socket (blocking as long as needed) and handle it. Must be set.
  TNotifyEvent OnReceive;

protected:
  void ReadThreadExecute(TSimpleThread& iThread) override;
};

class TSimpleBufferedAsyncTCPClient final : public TBaseSimpleAsyncTCPClient {
public:
  explicit TSimpleBufferedAsyncTCPClient(TTCPClientTimings iTimings = {});
  ~TSimpleBufferedAsyncTCPClient() override;
  // Run on the read thread: the bytes that arrived (then the same bytes again
  // as an 8-bit string), or, after a silent NoDataInterval, OnNoData.
  std::function<void(TBaseSimpleTCPClient& iSender, const std::string& iBytes)> OnData;
  std::function<void(TBaseSimpleTCPClient& iSender, const std::string& iText)> OnDataString;
  TNotifyEvent OnNoData;

protected:
  void ReadThreadExecute(TSimpleThread& iThread) override;
};

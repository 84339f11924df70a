/*
 * A TCP line and byte client built in two layers. TTCPLink owns one connected non-blocking socket
 * and an eventfd; it reads into fInput through poll and can be interrupted from any thread, which
 * shuts the socket down and signals the eventfd so that its waits throw ELinkInterrupted.
 * TSimpleTCPClient runs a connect thread that gives hooks to a reconnect supervisor. Connect
 * creates the link under fConnectionMutex, the connected phase starts a read thread that calls
 * OnReceive in a loop, and Disconnect interrupts the link, stops the read thread and frees the
 * link. fWriteMutex keeps the link alive during writes, and a switch-off waits until the disabled
 * state event has run.
 */
#include "Classes/SimpleTCPClient.h"

#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SocketWait.h"

#include <fmt/printf.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxLineLength = 16384;

std::string ErrnoText(int iError)
{
  return std::strerror(iError);
}

// Connects to the first address of iHost that accepts within iTimeoutMs each;
// a signal on iInterrupt (-1: none) aborts the attempt.
int OpenTCPSocket(const std::string& iHost, int iPort, int iInterrupt, int iTimeoutMs)
{
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  // AF_UNSPEC lets getaddrinfo return IPv4 and IPv6 addresses. The port goes in as a decimal
  // service string, so 8080 becomes "8080".
  const std::string service = std::to_string(iPort);
  const int rc = ::getaddrinfo(iHost.c_str(), service.c_str(), &hints, &addresses);
  if (rc != 0) throw ESocketError(::gai_strerror(rc));
  // The guard frees the address list on every return and throw below.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(addresses, ::freeaddrinfo);

  std::string lastError = "No address";
  for (addrinfo* a = addresses; a; a = a->ai_next) {
    // Non-blocking, so connect returns EINPROGRESS and the wait below can be bounded by the
    // timeout and broken by the interrupt; close-on-exec keeps the descriptor from child
    // processes.
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastError = ErrnoText(errno);
      continue;
    }
    int error = 0;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        const int revents = PollWithInterrupt(fd, POLLOUT, iInterrupt, iTimeoutMs);
        // A negative result is taken as the interrupt firing; it aborts the whole attempt instead
        // of trying the next address.
        if (revents < 0) {
          ::close(fd);
          throw ESocketError("Connection aborted");
        }
        // Zero events means the timeout ran out. Otherwise SO_ERROR tells how the asynchronous
        // connect ended, 0 being success.
        if (revents == 0) {
          error = ETIMEDOUT;
        } else {
          socklen_t length = sizeof error;
          if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
        }
      }
    }
    if (error == 0) {
      // Disables Nagle's algorithm so short writes such as single lines go out at once; a failure
      // of this option is ignored.
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return fd;
    }
    // Each failing address overwrites lastError, so the thrown message gives the last address's
    // reason.
    lastError = ErrnoText(error);
    ::close(fd);
  }
  throw ESocketError(lastError);
}

} // namespace

// --- TTCPLink ---------------------------------------------------------------

TTCPLink::TTCPLink(int iSocket, uint32_t iReadTimeout)
  : fSocket(iSocket), fInterrupt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fReadTimeout(iReadTimeout)
{
  // The link owns iSocket from here on, so it closes the socket itself when the eventfd cannot be
  // made; no destructor runs for a constructor that throws.
  if (fInterrupt < 0) {
    const int error = errno;
    ::close(fSocket);
    throw ESocketError("eventfd: " + ErrnoText(error));
  }
}

TTCPLink::~TTCPLink()
{
  fStopCallback.reset();  // waits for a stop request being handled right now
  ::close(fSocket);
  ::close(fInterrupt);
}

void TTCPLink::Interrupt()
{
  // exchange lets only the first call act. shutdown wakes a blocked recv or send, and the eventfd
  // wakes a poll.
  if (fInterrupted.exchange(true)) return;
  ::shutdown(fSocket, SHUT_RDWR);
  SignalInterruptFd(fInterrupt);
}

void TTCPLink::InterruptOn(std::stop_token iStop)
{
  // The callback runs Interrupt on the thread that requests the stop, or at once during this
  // construction when a stop was already requested.
  fStopCallback = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(iStop),
                                                                               std::function<void()>([this] { Interrupt(); }));
}

bool TTCPLink::WaitFor(short iEvents, int iTimeoutMs)
{
  const int revents = PollWithInterrupt(fSocket, iEvents, fInterrupt, iTimeoutMs);
  // A negative result means the interrupt eventfd fired, and that ends every wait on the link.
  if (revents < 0) throw ELinkInterrupted();
  return revents != 0;
}

int TTCPLink::ReadWaitMs() const
{
  // A read timeout of 0 means wait forever (poll's -1); 5000 waits five seconds per Fill.
  return fReadTimeout == 0 ? -1 : int(fReadTimeout);
}

void TTCPLink::Fill(int iTimeoutMs)
{
  // Each call adds at most one chunk of up to 16384 bytes. EAGAIN after a readable poll returns
  // with nothing added, and the callers loop.
  if (!WaitFor(POLLIN, iTimeoutMs)) throw ESocketError("Read timeout");
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fSocket, buffer, sizeof buffer, 0);
    if (got > 0) {
      fInput.append(buffer, size_t(got));
      return;
    }
    if (got == 0) throw ESocketError("Connection closed gracefully");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    throw ESocketError(ErrnoText(errno));
  }
}

void TTCPLink::WriteBytes(const std::string& iBytes)
{
  size_t sent = 0;
  while (sent < iBytes.size()) {
    // Checked before each send: after the interrupt the socket is shut down, and a partial write
    // must not go on.
    if (fInterrupted) throw ELinkInterrupted();
    const ssize_t rc = ::send(fSocket, iBytes.data() + sent, iBytes.size() - sent, MSG_NOSIGNAL);
    if (rc > 0) {
      sent += size_t(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A full send buffer is waited out without a limit; only the interrupt can end that wait.
      WaitFor(POLLOUT, -1);
      continue;
    }
    throw ESocketError(rc == 0 ? std::string("Connection closed") : ErrnoText(errno));
  }
}

void TTCPLink::WriteLn(const std::string& iText)
{
  // The line is checked before any byte of it is sent, and each line goes out ending in CR LF.
  TLineFraming::CheckWritableLine(iText);
  WriteBytes(TLineFraming::EncodeText(iText, TLineCharset::lcASCII) + "\r\n");
}

std::string TTCPLink::ReadLn()
{
  // scanned records how far the buffer has been searched, so after each Fill only the new bytes
  // are scanned.
  size_t scanned = 0;
  for (;;) {
    const size_t end = fInput.find('\n', scanned);
    if (end != std::string::npos) {
      // end is the newline's index, so a line of 16384 bytes passes, while a newline at index
      // 16385 ends the link.
      if (end > kMaxLineLength) {
        // The stream cannot be trusted any more: end the link instead of
        // returning to a reader that would fail on the same bytes again.
        Interrupt();
        throw ESocketError("Line too long");
      }
      size_t length = end;
      // One trailing CR is removed, so "ok\r\n" and "ok\n" both give "ok".
      if (length > 0 && fInput[length - 1] == '\r') --length;
      std::string line = TLineFraming::DecodeText(std::string_view(fInput).substr(0, length), TLineCharset::lcASCII);
      fInput.erase(0, end + 1);
      return line;
    }
    scanned = fInput.size();
    // With no newline yet, more than kMaxLineLength buffered bytes already prove the line too
    // long.
    if (scanned > kMaxLineLength) {
      Interrupt();
      throw ESocketError("Line too long");
    }
    Fill(ReadWaitMs());
  }
}

// Blocks until iCount bytes are buffered, each Fill bounded by the read timeout; bytes past iCount
// stay in fInput for the next read.
std::string TTCPLink::ReadBytes(size_t iCount)
{
  while (fInput.size() < iCount) Fill(ReadWaitMs());
  std::string bytes = fInput.substr(0, iCount);
  fInput.erase(0, iCount);
  return bytes;
}

std::string TTCPLink::ReadAvailable(uint32_t iTimeoutMs)
{
  // Only an empty buffer waits. A read timeout is recognised by its message text and gives an
  // empty result; other socket errors propagate.
  if (fInput.empty()) {
    try {
      Fill(int(iTimeoutMs));
    } catch (const ESocketError& e) {
      if (std::strcmp(e.what(), "Read timeout") == 0) return {};
      throw;
    }
  }
  std::string bytes;
  bytes.swap(fInput);
  return bytes;
}

bool TTCPLink::CheckConnected()
{
  if (fInterrupted) return false;
  // A zero-timeout poll. EINTR counts as still connected, while an error, a hangup or an invalid
  // descriptor means the link is lost.
  pollfd fd{fSocket, short(POLLIN | POLLRDHUP), 0};
  if (::poll(&fd, 1, 0) < 0) return errno == EINTR;
  if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  // POLLRDHUP alone means the peer shut down its sending side; the link counts as up only while
  // unread bytes remain in the kernel buffer.
  if (fd.revents & POLLRDHUP) {
    // The peer has finished sending; the link is over once its last bytes are read.
    int pending = 0;
    if (::ioctl(fSocket, FIONREAD, &pending) != 0 || pending == 0) return false;
  }
  return true;
}

// --- TSimpleTCPClient -----------------------------------------------------

TSimpleTCPClient::TSimpleTCPClient(TTCPClientTimings iTimings) : fTimings(iTimings)
{
  // One interrupt eventfd serves every connect attempt; a switch-off or the destructor signals it
  // to abort a connect in progress.
  fConnectingSocket = NewInterruptFd();
  fConnectThread = std::make_unique<TSimpleThread>(
    false, [this](TSimpleThread& iThread) { ConnectThreadExecute(iThread); }, "ConnectThread");
}

TSimpleTCPClient::~TSimpleTCPClient()
{
  // fActive goes false first, so Wanted and Connect see the switch-off. The eventfd signal and the
  // link interrupt then wake whichever wait is running.
  fActive = false;
  SignalInterruptFd(fConnectingSocket);
  {
    std::lock_guard<std::mutex> lock(fConnectionMutex);
    if (fLink) fLink->Interrupt();
  }
  // The connect thread ends the link (and with it the read thread) as it goes.
  fConnectThread->Stop();
  fConnectThread.reset();
  ::close(fConnectingSocket);
}

bool TSimpleTCPClient::IsOwnThread() const
{
  const std::thread::id self = std::this_thread::get_id();
  return self == fConnectThreadID.load() || self == fReadThreadID.load();
}

void TSimpleTCPClient::SetActive(bool iActive)
{
  if (iActive == fActive.load()) return;
  // A switch-off waits for the disabled state, which only the connect thread reaches, and the
  // connect thread stops the read thread; calling it from either of them would wait on itself.
  if (!iActive && IsOwnThread())
    throw std::logic_error("A TCP client cannot be switched off from its own threads");
  fActive = iActive;
  if (!iActive) {
    SignalInterruptFd(fConnectingSocket);
    std::lock_guard<std::mutex> lock(fConnectionMutex);
    if (fLink) fLink->Interrupt();
  }
  // Wakes the connect thread so that it acts on the new setting.
  fConnectThread->SignalEvent();
  if (!iActive) {
    std::unique_lock<std::mutex> lock(fStateLock);
    // Returns once the disabled event handler has finished, or early when another call has
    // switched the client on again.
    fStateChanged.wait(lock, [this] {
      return (fState == TTCPConnectionState::csDisabled && !fStateEventRunning) || fActive.load();
    });
  }
}

TTCPConnectionState TSimpleTCPClient::State() const
{
  std::lock_guard<std::mutex> lock(fStateLock);
  return fState;
}

void TSimpleTCPClient::SetState(TTCPConnectionState iState)
{
  {
    std::lock_guard<std::mutex> lock(fStateLock);
    // An unchanged state is not reported again. fStateEventRunning is set before the handler runs,
    // so a switch-off cannot return in the gap between the state change and its event.
    if (fState == iState) return;
    fState = iState;
    fStateEventRunning = true;
  }
  // The handler runs without fStateLock, so it may call State.
  if (OnStateChange) OnStateChange(*this, iState);
  {
    // A switch-off returns only after the csDisabled event has run, so the
    // owner may destroy what the event handler uses.
    std::lock_guard<std::mutex> lock(fStateLock);
    fStateEventRunning = false;
  }
  fStateChanged.notify_all();
}

void TSimpleTCPClient::SetHost(const std::string& iHost)
{
  std::lock_guard<std::mutex> lock(fConfigLock);
  fHost = iHost;
}

void TSimpleTCPClient::SetPort(int iPort)
{
  std::lock_guard<std::mutex> lock(fConfigLock);
  fPort = iPort;
}

std::string TSimpleTCPClient::Host() const
{
  std::lock_guard<std::mutex> lock(fConfigLock);
  return fHost;
}

int TSimpleTCPClient::Port() const
{
  std::lock_guard<std::mutex> lock(fConfigLock);
  return fPort;
}

void TSimpleTCPClient::SetThreadNamePostfix(const std::string& iPostfix)
{
  {
    std::lock_guard<std::mutex> lock(fConfigLock);
    fThreadNamePostfix = iPostfix;
  }
  fConnectThread->SetThreadName("ConnectThread " + iPostfix);
}

std::string TSimpleTCPClient::ThreadNamePostfix() const
{
  std::lock_guard<std::mutex> lock(fConfigLock);
  return fThreadNamePostfix;
}

void TSimpleTCPClient::Log(TTCPLogLevel iLevel, const std::string& iText)
{
  if (!OnLog) return;
  try {
    OnLog(*this, iLevel, iText);
  } catch (...) {
    // A failing log handler must not take the link down.
  }
}

void TSimpleTCPClient::WriteBytes(const std::string& iBytes)
{
  // fWriteMutex is taken first and held through the send; CloseLink takes it before freeing the
  // link, so the raw pointer stays valid. An interrupted link counts as not connected.
  std::lock_guard<std::mutex> write(fWriteMutex);
  TTCPLink* link;
  {
    std::lock_guard<std::mutex> lock(fConnectionMutex);
    link = fLink.get();
    if (!link || link->Interrupted()) throw ENotConnected();
  }
  // The link stays while the write lock is held: closing it waits for the lock.
  link->WriteBytes(iBytes);
}

std::string TSimpleTCPClient::ReadAvailable(uint32_t iTimeoutMs)
{
  TTCPLink* link = fLink.get();
  if (!link) throw ENotConnected();
  return link->ReadAvailable(iTimeoutMs);
}

void TSimpleTCPClient::AbortLink()
{
  {
    std::lock_guard<std::mutex> lock(fConnectionMutex);
    // Interrupting ends any blocked read or write, and CheckConnected then returns false. The
    // signal wakes the connect thread so that the supervisor sees the loss.
    if (fLink) fLink->Interrupt();
  }
  if (fConnectThread) fConnectThread->SignalEvent();
}

void TSimpleTCPClient::DoAfterConnect()
{
  // A fresh read thread is made for each connection; with the postfix "A" it is named "ReadThread
  // A".
  std::string name = "ReadThread";
  if (const std::string postfix = ThreadNamePostfix(); !postfix.empty()) name += " " + postfix;
  fReadThread = std::make_unique<TSimpleThread>(
    false, [this](TSimpleThread& iThread) { ReadThreadExecute(iThread); }, name);
  if (OnNewConnection) OnNewConnection(*this);
}

void TSimpleTCPClient::DoAfterDisconnect()
{
  // Runs in Disconnect after the link was interrupted, so a blocked read returns, and before
  // CloseLink frees the link that OnReceive reads from.
  if (fReadThread) fReadThread->Stop();
  fReadThread.reset();
  if (OnDisconnect) OnDisconnect(*this);
}

int TSimpleTCPClient::OpenSocket(const std::string& iHost, int iPort)
{
  // The shared eventfd lets a switch-off or the destructor abort the connect; the current connect
  // timeout is read for each attempt.
  return OpenTCPSocket(iHost, iPort, fConnectingSocket, int(fConnectTimeout.load()));
}

std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs)
{
  // With no interrupt descriptor (-1), only the timeout ends a connect wait.
  return std::make_unique<TTCPLink>(OpenTCPSocket(iHost, iPort, -1, int(iConnectTimeoutMs)), iReadTimeoutMs);
}

std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs, std::stop_token iStop)
{
  // A temporary eventfd carries a stop request into the connect wait. The stop_callback is
  // destroyed at the end of the try block, before the descriptor is closed, so it never signals a
  // closed one. Once connected, the link watches the stop token itself.
  const int interrupt = NewInterruptFd();
  int socket = -1;
  try {
    std::stop_callback onStop(iStop, [interrupt] { SignalInterruptFd(interrupt); });
    socket = OpenTCPSocket(iHost, iPort, interrupt, int(iConnectTimeoutMs));
  } catch (...) {
    ::close(interrupt);
    throw;
  }
  ::close(interrupt);
  auto link = std::make_unique<TTCPLink>(socket, iReadTimeoutMs);
  link->InterruptOn(std::move(iStop));
  return link;
}

void TSimpleTCPClient::CloseLink()
{
  // Waits for a write still under way; its waits were interrupted.
  std::lock_guard<std::mutex> write(fWriteMutex);
  // fWriteMutex is taken before fConnectionMutex, in the same order as WriteBytes.
  std::lock_guard<std::mutex> lock(fConnectionMutex);
  fLink.reset();
}

void TSimpleTCPClient::ConnectThreadExecute(TSimpleThread& iThread)
{
  // Recorded so that IsOwnThread can refuse a switch-off from this thread.
  fConnectThreadID = std::this_thread::get_id();
  TReconnectHooks hooks;
  hooks.Wanted = [this] { return fActive.load(); };
  hooks.Connect = [this, &iThread](bool iQuiet) {
    const std::string host = Host();
    const int port = Port();
    if (!iQuiet) Log(TTCPLogLevel::llInfo, fmt::sprintf("Connecting to %s:%d", host, port));
    // Clear an interrupt left from an earlier switch-off, then look again.
    ClearInterruptFd(fConnectingSocket);
    if (!fActive) return false;
    int socket = -1;
    try {
      socket = OpenSocket(host, port);
    } catch (const std::exception& e) {
      // Failures caused by a switch-off or a thread stop are not logged.
      if (fActive && !iThread.Terminated())
        Log(TTCPLogLevel::llError, fmt::sprintf("Unable to connect: %s", e.what()));
      return false;
    }
    if (!iQuiet) Log(TTCPLogLevel::llInfo, fmt::sprintf("Connection to %s:%d established", host, port));
    std::lock_guard<std::mutex> lock(fConnectionMutex);
    fLink = std::make_unique<TTCPLink>(socket, fReadTimeout.load());
    // A switch-off that came in while connecting.
    if (!fActive) fLink->Interrupt();
    return true;
  };
  hooks.CheckLink = [this](bool iQuiet) {
    bool connected;
    {
      std::lock_guard<std::mutex> lock(fConnectionMutex);
      connected = fLink->CheckConnected();
    }
    if (!connected && !iQuiet) Log(TTCPLogLevel::llWarning, "No longer connected");
    return connected;
  };
  hooks.Disconnect = [this] {
    {
      std::lock_guard<std::mutex> lock(fConnectionMutex);
      // Interrupting first makes a read thread blocked in recv or poll return, so
      // DoAfterDisconnect can stop it.
      fLink->Interrupt();
    }
    try {
      DoAfterDisconnect();
    } catch (const std::exception& e) {
      Log(TTCPLogLevel::llError, fmt::sprintf("DoAfterDisconnect: %s", e.what()));
    }
    CloseLink();
  };
  hooks.OnPhase = [this](TLinkPhase iPhase, bool iWasConnected, bool iQuiet) {
    switch (iPhase) {
    case TLinkPhase::lpConnecting:
      // Taken from the supervisor at each connect, so the read thread reports read errors only
      // when connection messages are not suppressed.
      fQuiet = iQuiet;
      SetState(TTCPConnectionState::csConnecting);
      break;
    case TLinkPhase::lpConnected:
      SetState(TTCPConnectionState::csConnected);
      try {
        DoAfterConnect();
      } catch (const std::exception& e) {
        Log(TTCPLogLevel::llError, fmt::sprintf("DoAfterConnect: %s", e.what()));
      }
      break;
    case TLinkPhase::lpLost:
      SetState(TTCPConnectionState::csError);
      if (iWasConnected && !iQuiet) Log(TTCPLogLevel::llError, "Connection lost");
      break;
    case TLinkPhase::lpIdle:
      if (iWasConnected) Log(TTCPLogLevel::llError, "Connection closed");
      SetState(TTCPConnectionState::csDisabled);
      break;
    }
  };
  hooks.OnLossSummary = [this](const std::string& iText) { Log(TTCPLogLevel::llWarning, iText); };
  TReconnectSupervisor supervisor(fTimings.Policy(), std::move(hooks));
  supervisor.Run(iThread);
}

TReconnectPolicy TTCPClientTimings::Policy() const
{
  using std::chrono::milliseconds;
  // Converts the millisecond settings into the supervisor's policy; the idle interval is set to
  // 10000 ms whatever the settings hold.
  return {.RetryInterval = milliseconds(RetryInterval),
          .MinLostDelay = milliseconds(MinLostDelay),
          .MaxLostDelay = milliseconds(MaxLostDelay),
          .ShortLinkTime = milliseconds(ShortLinkTime),
          .StableLinkTime = milliseconds(StableLinkTime),
          .LinkCheckInterval = milliseconds(LinkCheckInterval),
          .IdleInterval = milliseconds(10000),
          .LossSummaryInterval = milliseconds(LossSummaryInterval)};
}

// --- Read thread ----------------------------------------------------------------

void TSimpleTCPClient::ReadThreadExecute(TSimpleThread& iThread)
{
  // A client without a receive handler raises here, before any read.
  if (!OnReceive) throw std::logic_error("TSimpleTCPClient: no receive handler");
  fReadThreadID = std::this_thread::get_id();
  while (!iThread.Terminated()) {
    try {
      // Called again after each return until the thread is terminated or a link error breaks the
      // loop.
      OnReceive(*this);
    } catch (const ELinkInterrupted&) {
      // Whoever interrupted the link reports why.
      AbortLink();
      break;
    } catch (const ESocketError& e) {
      // The reader's own finding (a closed or failed socket, a read time-out,
      // a broken framing), reported even when the connect thread has
      // meanwhile noticed the loss and is stopping this thread.
      if (!fQuiet) Log(TTCPLogLevel::llError, fmt::sprintf("Read error: %s", e.what()));
      AbortLink();
      break;
    } catch (...) {
      // The owner's own failure: drop it and read on, but never spin a core
      // on a handler that fails before reading anything.
      iThread.WaitForEvent(1);
    }
  }
  // Cleared so that another thread that gets this id later is not taken for the read thread.
  fReadThreadID = std::thread::id();
}

#include "Classes/Net/SimpleTCPClient.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Lanes/PoolLane.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/TCPConnectAttempt.h"
#include "Classes/Work/WorkerPool.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include <fmt/printf.h>

#include <span>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <optional>
#include <vector>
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

// Connects through the reactor's connect attempt and waits for it on the
// caller's own thread: a stop request abandons it (the lookup too) at once.
int ConnectSocket(const std::string& iHost, int iPort, uint32_t iTimeoutMs, std::stop_token iStop)
{
  struct TOutcome {
    std::mutex Lock;
    std::condition_variable Ended;
    bool Done = false;
    std::string Error;
    int Socket = -1;
  };
  const auto outcome = std::make_shared<TOutcome>();
  const TIOStrand strand = NewIOStrand();
  const auto attempt = TTCPConnectAttempt::Start(
      strand, iHost, iPort, std::chrono::milliseconds(std::max<uint32_t>(iTimeoutMs, 1)),
      [outcome](const std::string& iError, std::optional<TTCPConnectAttempt::TTCP::socket> iSocket) {
        std::lock_guard lock(outcome->Lock);
        if (iSocket) outcome->Socket = iSocket->release();
        outcome->Error = iError;
        outcome->Done = true;
        outcome->Ended.notify_all();
      });
  std::stop_callback onStop(iStop, [strand, attempt] { boost::asio::post(strand, [attempt] { attempt->Cancel(); }); });
  std::unique_lock lock(outcome->Lock);
  outcome->Ended.wait(lock, [&] { return outcome->Done; });
  if (outcome->Socket >= 0) return outcome->Socket;
  if (iStop.stop_requested()) throw ESocketError("Connection aborted");
  throw ESocketConnectError(outcome->Error);
}

} // namespace

// --- TTCPLink ---------------------------------------------------------------

TTCPLink::TTCPLink(int iSocket, uint32_t iReadTimeout)
  : fSocket(iSocket), fInterrupt(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), fReadTimeout(iReadTimeout)
{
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
  if (fInterrupted.exchange(true)) return;
  ::shutdown(fSocket, SHUT_RDWR);
  SignalInterruptFd(fInterrupt);
}

void TTCPLink::InterruptOn(std::stop_token iStop)
{
  fStopCallback = std::make_unique<std::stop_callback<std::function<void()>>>(std::move(iStop),
                                                                               std::function<void()>([this] { Interrupt(); }));
}

bool TTCPLink::WaitFor(short iEvents, int iTimeoutMs)
{
  const int revents = PollWithInterrupt(fSocket, iEvents, fInterrupt, iTimeoutMs);
  if (revents < 0) throw ELinkInterrupted();
  return revents != 0;
}

int TTCPLink::ReadWaitMs() const
{
  return fReadTimeout == 0 ? -1 : int(fReadTimeout);
}

void TTCPLink::Fill(int iTimeoutMs)
{
  if (!WaitFor(POLLIN, iTimeoutMs)) throw ESocketError("Read timeout");
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::recv(fSocket, buffer, sizeof buffer, 0);
    if (got > 0) {
      fInput.append(buffer, size_t(got));
      return;
    }
    if (got == 0) throw ESocketClosedError();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return;
    throw ESocketError(ErrnoText(errno));
  }
}

void TTCPLink::WriteBytes(const std::string& iBytes)
{
  size_t sent = 0;
  while (sent < iBytes.size()) {
    if (fInterrupted) throw ELinkInterrupted();
    const ssize_t rc = ::send(fSocket, iBytes.data() + sent, iBytes.size() - sent, MSG_NOSIGNAL);
    if (rc > 0) {
      sent += size_t(rc);
      continue;
    }
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, int(cWriteTimeout)))
        throw ESocketError("no byte taken for " + SecondsText(std::chrono::milliseconds(cWriteTimeout)));
      continue;
    }
    throw ESocketError(rc == 0 ? std::string("Connection closed") : ErrnoText(errno));
  }
}

void TTCPLink::WriteLn(const std::string& iText)
{
  TLineFraming::CheckWritableLine(iText);
  WriteBytes(TLineFraming::EncodeText(iText, TLineCharset::lcASCII) + "\r\n");
}

std::string TTCPLink::ReadLn()
{
  size_t scanned = 0;
  for (;;) {
    const size_t end = fInput.find('\n', scanned);
    if (end != std::string::npos) {
      if (end > kMaxLineLength) {
        // The stream cannot be trusted any more: end the link instead of
        // returning to a reader that would fail on the same bytes again.
        Interrupt();
        throw ESocketError("Line too long");
      }
      size_t length = end;
      if (length > 0 && fInput[length - 1] == '\r') --length;
      std::string line = TLineFraming::DecodeText(std::string_view(fInput).substr(0, length), TLineCharset::lcASCII);
      fInput.erase(0, end + 1);
      return line;
    }
    scanned = fInput.size();
    if (scanned > kMaxLineLength) {
      Interrupt();
      throw ESocketError("Line too long");
    }
    Fill(ReadWaitMs());
  }
}

std::string TTCPLink::ReadBytes(size_t iCount)
{
  while (fInput.size() < iCount) Fill(ReadWaitMs());
  std::string bytes = fInput.substr(0, iCount);
  fInput.erase(0, iCount);
  return bytes;
}

std::string TTCPLink::ReadAvailable(uint32_t iTimeoutMs)
{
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
  pollfd fd{fSocket, short(POLLIN | POLLRDHUP), 0};
  if (::poll(&fd, 1, 0) < 0) return errno == EINTR;
  if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
  if (fd.revents & POLLRDHUP) {
    // The peer has finished sending; the link is over once its last bytes are read.
    int pending = 0;
    if (::ioctl(fSocket, FIONREAD, &pending) != 0 || pending == 0) return false;
  }
  return true;
}

// --- Links for one exchange on the caller's thread -------------------------------

std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs)
{
  return std::make_unique<TTCPLink>(ConnectSocket(iHost, iPort, iConnectTimeoutMs, {}), iReadTimeoutMs);
}

std::unique_ptr<TTCPLink> ConnectTCPLink(const std::string& iHost, int iPort, uint32_t iConnectTimeoutMs,
                                         uint32_t iReadTimeoutMs, std::stop_token iStop)
{
  auto link = std::make_unique<TTCPLink>(ConnectSocket(iHost, iPort, iConnectTimeoutMs, iStop), iReadTimeoutMs);
  link->InterruptOn(std::move(iStop));
  return link;
}


// --- TSimpleTCPClient -----------------------------------------------------------

TReconnectPolicy TTCPClientTimings::Policy() const
{
  using std::chrono::milliseconds;
  return {.RetryInterval = milliseconds(RetryInterval),
          .MinLostDelay = milliseconds(MinLostDelay),
          .MaxLostDelay = milliseconds(MaxLostDelay),
          .ShortLinkTime = milliseconds(ShortLinkTime),
          .StableLinkTime = milliseconds(StableLinkTime),
          .LinkCheckInterval = milliseconds(LinkCheckInterval),
          .IdleInterval = milliseconds(10000),
          .LossSummaryInterval = milliseconds(LossSummaryInterval)};
}

static_assert(TSimpleTCPClient::cMaxOutput == cDefaultMaxQueuedBytes);

namespace {

using TTCP = boost::asio::ip::tcp;
using TClock = std::chrono::steady_clock;

// One established link: the stream connection every TCP link of the program
// runs on (its output queue, write deadline and byte bound), here on the
// core's strand, which also runs its hooks. The reading side's bookkeeping is
// the core's, on that strand.
class TLink final : public TStreamConnection {
public:
  struct THooks {
    // Each runs on the strand; Data returns whether to read on.
    std::function<bool(TLink&, std::span<const uint8_t>)> Data;
    std::function<void(TLink&, const std::string&)> WriteFailed;
    std::function<void(TLink&, const boost::system::error_code&)> ReadEnded;
  };

  TLink(TTCP::socket iSocket, const TStreamConnectionOptions& iOptions, uint64_t iID, std::string iPeer, THooks iHooks)
      : TStreamConnection(std::move(iSocket), iOptions), ID(iID), Peer(std::move(iPeer)), fHooks(std::move(iHooks))
  {
  }

  const uint64_t ID;
  const std::string Peer;  // "host:port", as errors name it
  // Strand only.
  TClock::time_point LastRead;  // the read time-out counts from here
  TClock::time_point LastTick;  // the idle interval counts from the later of this and LastRead
  bool ReadPaused = false;      // the owner's serial work is behind: reading waits
  // Bytes were queued after the last bytes arrived: a link that then times
  // out lost them unacknowledged (any thread).
  std::atomic<bool> SentSinceRead{false};
  bool Ended = false;           // closed: handlers of its operations do nothing

private:
  bool OnData(std::span<const uint8_t> iData) override { return fHooks.Data(*this, iData); }
  void OnWriteFailed(const std::string& iError) override { fHooks.WriteFailed(*this, iError); }
  void OnReadEnded(const boost::system::error_code& iError) override { fHooks.ReadEnded(*this, iError); }
  void OnEnded() override { fHooks = {}; }  // lets go of the core

  THooks fHooks;
};

} // namespace

class TSimpleTCPClient::TCore : public std::enable_shared_from_this<TCore> {
public:
  TCore(TSimpleTCPClient& iOwner, const TTCPClientTimings& iTimings);

  void Start();
  // Switches off, waits for the last event and lets go of the owner.
  void Shutdown();
  void SetActive(bool iActive);
  void WriteBytes(const std::string& iBytes);
  void AbortLink();
  void RunSerial(std::function<void()> iTask, size_t iBytes);
  void SetThreadName(const std::string& iPostfix);

  TSimpleTCPClient& fOwner;
  const TTCPClientTimings fTimings;
  std::atomic<bool> fActive{false};
  std::atomic<uint32_t> fConnectTimeout{10000};
  std::atomic<uint32_t> fReadTimeout{0};
  std::atomic<uint32_t> fIdleInterval{0};
  mutable std::mutex fConfigLock;
  std::string fHost;
  int fPort = 0;
  std::string fThreadNamePostfix;

  // Under fEventLock: the state whose event runs or has run.
  mutable std::mutex fEventLock;
  TTCPConnectionState fState = TTCPConnectionState::csDisabled;

private:
  // --- strand ---
  void Drive();
  void StartAttempt(bool iQuiet);
  void AttemptFailed(const std::string& iReason);
  void Established(TTCP::socket iSocket);
  void CancelAttempt();
  // The link's hooks.
  bool Received(TLink& iLink, std::span<const uint8_t> iData);
  void ReadEnded(TLink& iLink, const boost::system::error_code& iError);
  void WriteFailed(TLink& iLink, const std::string& iError);
  void ArmReadTimer(const std::shared_ptr<TLink>& iLink, TClock::time_point iNow);
  void ReadTimerExpired(const std::shared_ptr<TLink>& iLink);
  void ResumeRead(uint64_t iLinkID);
  // Ends the link at once (writers fail, operations end); the supervisor
  // notices it at its next pass.
  void CloseLink(const std::shared_ptr<TLink>& iLink);
  // The link was lost: closes it and lets the supervisor react now.
  void LinkLost(const std::shared_ptr<TLink>& iLink);
  void SetState(TTCPConnectionState iState);
  void Log(TTCPLogLevel iLevel, std::string iText);
  TReconnectHooks Hooks();
  bool OnStrand() const { return fStrand.running_in_this_thread(); }

  // Queues an owner event (any thread).
  void Queue(std::function<void()> iTask, size_t iBytes = 0);

  TIOStrand fStrand;
  boost::asio::steady_timer fWaitTimer;     // the supervisor's waits
  boost::asio::steady_timer fReadTimer;     // read time-out and idle ticks of the link
  std::unique_ptr<TReconnectSupervisor> fSupervisor;
  uint64_t fWaitGeneration = 0;  // a wait whose generation is older is over
  bool fAttempting = false;
  uint64_t fAttempt = 0;         // the attempt under way; handlers of older ones do nothing
  std::string fAttemptHost;
  int fAttemptPort = 0;
  std::shared_ptr<TTCPConnectAttempt> fConnect;  // while connecting
  std::shared_ptr<TLink> fLink;  // the standing link (strand)
  std::atomic<uint64_t> fLinkID{0};  // its ID, for AbortLink from other threads
  uint64_t fNextLinkID = 0;
  std::atomic<bool> fQuiet{false};
  TTCPConnectionState fStrandState = TTCPConnectionState::csDisabled;  // the latest state reported

  // The link writers use.
  std::mutex fWriteLock;
  std::shared_ptr<TLink> fWriteLink;

  // Switch-offs, under fEventLock.
  std::condition_variable fEventsChanged;
  uint64_t fOffRequested = 0; // switch-offs asked for
  uint64_t fOffDone = 0;      // switch-offs the strand has carried out
  int fWaiters = 0;           // SetActive(false) calls waiting
  // Owner events, in order on the worker pool; stopped when the owner goes.
  TEventLane fEvents;
};

TSimpleTCPClient::TCore::TCore(TSimpleTCPClient& iOwner, const TTCPClientTimings& iTimings)
    : fOwner(iOwner),
      fTimings(iTimings),
      fStrand(NewIOStrand()),
      fWaitTimer(fStrand),
      fReadTimer(fStrand)
{
}

void TSimpleTCPClient::TCore::Start()
{
  fSupervisor = std::make_unique<TReconnectSupervisor>(fTimings.Policy(), Hooks());
  // The owner caught up with the input: the paused link reads on.
  fEvents.SetResumeHook([weak = weak_from_this()] {
    if (const auto self = weak.lock())
      boost::asio::post(self->fStrand, [self, id = self->fLinkID.load()] { self->ResumeRead(id); });
  });
  SetThreadName({});
}

void TSimpleTCPClient::TCore::SetThreadName(const std::string& iPostfix)
{
  NameTask(this, iPostfix.empty() ? std::string("ConnectThread") : "ConnectThread " + iPostfix);
}

TReconnectHooks TSimpleTCPClient::TCore::Hooks()
{
  // Every hook runs on the strand, inside Drive.
  TReconnectHooks hooks;
  hooks.Wanted = [this] { return fActive.load(); };
  hooks.CheckLink = [this](bool iQuiet) {
    if (fLink && !fLink->Ended) return true;
    if (!iQuiet) Log(TTCPLogLevel::llWarning, "No longer connected");
    return false;
  };
  hooks.Disconnect = [this] {
    if (fLink) CloseLink(fLink);
    fLink.reset();
    fLinkID = 0;
    Queue([this] {
      try {
        if (fOwner.OnDisconnect) fOwner.OnDisconnect(fOwner);
      } catch (const std::exception& e) {
        if (fOwner.OnLog) fOwner.OnLog(fOwner, TTCPLogLevel::llError, fmt::sprintf("DoAfterDisconnect: %s", e.what()));
      }
    });
  };
  hooks.OnPhase = [this](TLinkPhase iPhase, bool iWasConnected, bool iQuiet) {
    switch (iPhase) {
    case TLinkPhase::lpConnecting:
      fQuiet = iQuiet;
      SetState(TTCPConnectionState::csConnecting);
      break;
    case TLinkPhase::lpConnected:
      SetState(TTCPConnectionState::csConnected);
      Queue([this] {
        try {
          if (fOwner.OnNewConnection) fOwner.OnNewConnection(fOwner);
        } catch (const std::exception& e) {
          if (fOwner.OnLog) fOwner.OnLog(fOwner, TTCPLogLevel::llError, fmt::sprintf("DoAfterConnect: %s", e.what()));
        }
      });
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
  return hooks;
}

// --- Owner events ----------------------------------------------------------------

void TSimpleTCPClient::TCore::Queue(std::function<void()> iTask, size_t iBytes)
{
  fEvents.Post(std::move(iTask), iBytes);
}

void TSimpleTCPClient::TCore::RunSerial(std::function<void()> iTask, size_t iBytes)
{
  Queue(std::move(iTask), iBytes);
}

void TSimpleTCPClient::TCore::Log(TTCPLogLevel iLevel, std::string iText)
{
  Queue([this, iLevel, text = std::move(iText)] {
    // A failing log handler must not take the link down.
    if (fOwner.OnLog) fOwner.OnLog(fOwner, iLevel, text);
  });
}

void TSimpleTCPClient::TCore::SetState(TTCPConnectionState iState)
{
  if (fStrandState == iState) return;
  fStrandState = iState;
  // The state others see changes with its event, so the events before it
  // (the "established" line before csConnected, say) have run by then.
  Queue([this, iState] {
    {
      std::lock_guard lock(fEventLock);
      fState = iState;
    }
    if (fOwner.OnStateChange) fOwner.OnStateChange(fOwner, iState);
  });
}

// --- Switching ------------------------------------------------------------------

void TSimpleTCPClient::TCore::SetActive(bool iActive)
{
  if (iActive == fActive.load()) return;
  if (!iActive && (OnStrand() || fEvents.InEvent()))
    throw std::logic_error("A TCP client cannot be switched off from its own threads");
  uint64_t request = 0;
  {
    std::lock_guard lock(fEventLock);
    fActive = iActive;
    if (!iActive) request = ++fOffRequested;
    if (fWaiters > 0) fEventsChanged.notify_all();  // a switch-off waiting below ends
  }
  boost::asio::post(fStrand, [self = shared_from_this()] {
    if (!self->fActive) self->CancelAttempt();
    self->Drive();
  });
  if (iActive) return;

  // Waits until the strand has carried the switch-off out, then until every
  // event it caused has run (on a pool thread they are run here when nobody
  // else runs them, so a switch-off never waits for a free pool thread).
  {
    std::unique_lock lock(fEventLock);
    ++fWaiters;
    fEventsChanged.wait(lock, [&] { return fActive.load() || fOffDone >= request; });
    --fWaiters;
    if (fActive.load()) return;
  }
  fEvents.WaitIdle();
}

void TSimpleTCPClient::TCore::Shutdown()
{
  SetActive(false);
  boost::asio::post(fStrand, [self = shared_from_this()] {
    // Nothing of the core stays behind on the reactor.
    self->fWaitTimer.cancel();
    self->fReadTimer.cancel();
  });
  fEvents.Stop();
  NameTask(this, {});
}

// --- Supervising (strand) -----------------------------------------------------------

void TSimpleTCPClient::TCore::Drive()
{
  if (fAttempting) return;  // the attempt's end drives on
  ++fWaitGeneration;
  fWaitTimer.cancel();
  // The switch and the switch-offs asked for so far, read together: a pass
  // that starts switched off ends idle and so carries those switch-offs out.
  // A switch-off during a pass that started switched on comes with a pass of
  // its own.
  bool wanted;
  uint64_t offRequested;
  {
    std::lock_guard lock(fEventLock);
    wanted = fActive.load();
    offRequested = fOffRequested;
  }
  const TReconnectSupervisor::TStep step = fSupervisor->Next(wanted);
  if (!wanted) {
    // Idle: no waits (switching on drives again).
    std::lock_guard lock(fEventLock);
    fOffDone = std::max(fOffDone, offRequested);
    if (fWaiters > 0) fEventsChanged.notify_all();
    return;
  }
  if (step.Kind == TReconnectSupervisor::TStep::TKind::Connect) {
    StartAttempt(step.Quiet);
    return;
  }
  fWaitTimer.expires_after(std::chrono::milliseconds(step.WaitMs));
  fWaitTimer.async_wait([self = shared_from_this(), generation = fWaitGeneration](const boost::system::error_code&) {
    if (generation == self->fWaitGeneration) self->Drive();
  });
}

void TSimpleTCPClient::TCore::StartAttempt(bool iQuiet)
{
  fAttempting = true;
  const uint64_t attempt = ++fAttempt;
  {
    std::lock_guard lock(fConfigLock);
    fAttemptHost = fHost;
    fAttemptPort = fPort;
  }
  if (!iQuiet) Log(TTCPLogLevel::llInfo, fmt::sprintf("Connecting to %s:%d", fAttemptHost, fAttemptPort));
  // One deadline over the lookup and every address of the host.
  fConnect = TTCPConnectAttempt::Start(
      fStrand, fAttemptHost, fAttemptPort, std::chrono::milliseconds(fConnectTimeout.load()),
      [self = shared_from_this(), attempt](const std::string& iError, std::optional<TTCP::socket> iSocket) {
        if (attempt != self->fAttempt || !self->fAttempting) return;
        self->fConnect.reset();
        if (!self->fActive) return self->AttemptFailed("Connection aborted");
        if (!iSocket) return self->AttemptFailed(iError);
        self->Established(std::move(*iSocket));
      });
}

void TSimpleTCPClient::TCore::CancelAttempt()
{
  if (fAttempting && fConnect) fConnect->Cancel();
}

void TSimpleTCPClient::TCore::AttemptFailed(const std::string& iReason)
{
  fAttempting = false;
  fConnect.reset();
  if (fActive) Log(TTCPLogLevel::llError, fmt::sprintf("Unable to connect: %s", iReason));
  fSupervisor->Attempted(false);
  Drive();
}

void TSimpleTCPClient::TCore::Established(TTCP::socket iSocket)
{
  fAttempting = false;
  boost::system::error_code ignored;
  iSocket.set_option(TTCP::no_delay(true), ignored);
  EnableTcpClientProbes(iSocket.native_handle(), fTimings.Probes);
  // The link's hooks reach the core only while it lives.
  const auto call = [weak = weak_from_this()](auto iMethod, auto&... iArgs) {
    if (const auto self = weak.lock()) return (self.get()->*iMethod)(iArgs...);
    using TResult = decltype((std::declval<TCore*>()->*iMethod)(iArgs...));
    return TResult();
  };
  TLink::THooks hooks{
      .Data = [call](TLink& iLink, std::span<const uint8_t> iData) { return call(&TCore::Received, iLink, iData); },
      .WriteFailed = [call](TLink& iLink, const std::string& iError) { call(&TCore::WriteFailed, iLink, iError); },
      .ReadEnded = [call](TLink& iLink, const boost::system::error_code& iError) { call(&TCore::ReadEnded, iLink, iError); }};
  TStreamConnectionOptions options;
  options.WriteTimeout = std::chrono::milliseconds(fTimings.WriteTimeout);
  options.MaxQueuedBytes = cMaxOutput;
  options.DropWhenFull = false;  // the write fails; the deadline judges the peer
  // A device's replies are small: the buffer is held for the link's life, and
  // a program may keep a thousand links.
  options.ReadChunk = 16 * 1024;
  auto link = std::make_shared<TLink>(std::move(iSocket), options, ++fNextLinkID,
                                      fmt::format("{}:{}", fAttemptHost, fAttemptPort), std::move(hooks));
  link->LastRead = link->LastTick = TClock::now();
  fLink = link;
  fLinkID = link->ID;
  {
    std::lock_guard lock(fWriteLock);
    fWriteLink = link;
  }
  link->Open();
  // Logged once writers reach the link, so the line is true when an owner
  // reads it (a write from its handler is taken). Written also while the
  // link is flapping: the log's last word about a link that came back must
  // not be its loss.
  Log(TTCPLogLevel::llInfo, fmt::sprintf("Connection to %s:%d established", fAttemptHost, fAttemptPort));
  ArmReadTimer(link, link->LastRead);
  fSupervisor->Attempted(true);
  Drive();
}

// --- Reading (strand) ---------------------------------------------------------------

bool TSimpleTCPClient::TCore::Received(TLink& iLink, std::span<const uint8_t> iData)
{
  if (&iLink != fLink.get() || iLink.Ended) return false;
  const std::shared_ptr<TLink> link = fLink;
  link->LastRead = TClock::now();
  link->SentSinceRead.store(false, std::memory_order_relaxed);
  if (fOwner.OnReceive) {
    try {
      fOwner.OnReceive(fOwner, std::string_view(reinterpret_cast<const char*>(iData.data()), iData.size()));
    } catch (const ELinkInterrupted&) {
      LinkLost(link);  // whoever raised it has said why
      return false;
    } catch (const ESocketError& e) {
      if (!fQuiet) Log(TTCPLogLevel::llError, fmt::sprintf("Read error: %s", e.what()));
      LinkLost(link);
      return false;
    } catch (const EFramingError& e) {
      Log(TTCPLogLevel::llError, fmt::sprintf("Read error: %s", e.what()));
      LinkLost(link);
      return false;
    } catch (...) {
      // The owner's own failure: dropped, reading goes on.
    }
  }
  if (link->Ended) return false;
  if (fEvents.HoldBackAbove(cMaxPendingInput)) {
    // The owner is behind: read on once it has caught up (the resume hook).
    link->ReadPaused = true;
    return false;
  }
  return true;
}

void TSimpleTCPClient::TCore::ReadEnded(TLink& iLink, const boost::system::error_code& iError)
{
  if (&iLink != fLink.get() || iLink.Ended) return;
  // A peer that closed is found by the supervisor ("No longer connected");
  // a failed read says why first. A link that timed out with bytes on their
  // way lost them: the peer acknowledged nothing for the probes' deadline.
  if (fQuiet || iError == boost::asio::error::eof) {
  } else if (iError == boost::asio::error::timed_out && iLink.SentSinceRead.load(std::memory_order_relaxed) &&
             fTimings.Probes.AckTimeout.count() > 0) {
    Log(TTCPLogLevel::llError,
        fmt::sprintf("Write error: no byte acknowledged for %s", SecondsText(fTimings.Probes.AckTimeout)));
  } else {
    Log(TTCPLogLevel::llError, fmt::sprintf("Read error: %s", iError.message()));
  }
  LinkLost(fLink);
}

void TSimpleTCPClient::TCore::ResumeRead(uint64_t iLinkID)
{
  if (!fLink || fLink->ID != iLinkID || fLink->Ended || !fLink->ReadPaused) return;
  fLink->ReadPaused = false;
  fLink->LastRead = TClock::now();  // the time spent waiting for the owner is no silence of the peer
  fLink->ResumeReading();
}

void TSimpleTCPClient::TCore::ArmReadTimer(const std::shared_ptr<TLink>& iLink, TClock::time_point iNow)
{
  // One timer serves the read time-out and the idle ticks: it wakes at the
  // earlier of the two deadlines and looks again.
  const uint32_t readTimeout = fReadTimeout.load();
  const uint32_t idleInterval = fIdleInterval.load();
  std::optional<TClock::time_point> due;
  if (readTimeout != 0) due = iLink->LastRead + std::chrono::milliseconds(readTimeout);
  if (idleInterval != 0) {
    const auto tick = std::max(iLink->LastRead, iLink->LastTick) + std::chrono::milliseconds(idleInterval);
    due = due ? std::min(*due, tick) : tick;
  }
  if (!due) return;
  fReadTimer.expires_at(std::max(*due, iNow));
  fReadTimer.async_wait([self = shared_from_this(), iLink](const boost::system::error_code&) {
    self->ReadTimerExpired(iLink);
  });
}

void TSimpleTCPClient::TCore::ReadTimerExpired(const std::shared_ptr<TLink>& iLink)
{
  if (iLink != fLink || iLink->Ended) return;
  const auto now = TClock::now();
  if (iLink->ReadPaused) {
    iLink->LastRead = now;
  } else {
    const uint32_t readTimeout = fReadTimeout.load();
    if (readTimeout != 0 && now - iLink->LastRead >= std::chrono::milliseconds(readTimeout)) {
      if (!fQuiet) Log(TTCPLogLevel::llError, "Read error: Read timeout");
      return LinkLost(iLink);
    }
    const uint32_t idleInterval = fIdleInterval.load();
    if (idleInterval != 0 &&
        now - std::max(iLink->LastRead, iLink->LastTick) >= std::chrono::milliseconds(idleInterval)) {
      iLink->LastTick = now;
      Queue([this] {
        if (fOwner.OnIdle) fOwner.OnIdle(fOwner);
      });
    }
  }
  ArmReadTimer(iLink, now);
}

// --- Writing ------------------------------------------------------------------------

void TSimpleTCPClient::TCore::WriteBytes(const std::string& iBytes)
{
  std::shared_ptr<TLink> link;
  {
    std::lock_guard lock(fWriteLock);
    link = fWriteLink;
  }
  if (!link || link->Closing()) throw ENotConnected();
  if (iBytes.empty()) return;
  // Marked before the bytes can go out: marked after, it could land after the
  // peer's answer to them was read and stand for bytes long acknowledged.
  link->SentSinceRead.store(true, std::memory_order_relaxed);
  if (link->Send(std::vector<uint8_t>(iBytes.begin(), iBytes.end()))) return;
  if (link->Closing()) throw ENotConnected();
  throw ESocketError(fmt::format("{} is not taking data ({} waiting)", link->Peer, QueuedBytesText(link->QueuedBytes())));
}

void TSimpleTCPClient::TCore::WriteFailed(TLink& iLink, const std::string& iError)
{
  if (&iLink != fLink.get() || iLink.Ended) return;
  if (!fQuiet) Log(TTCPLogLevel::llError, fmt::sprintf("Write error: %s", iError));
  LinkLost(fLink);
}

// --- Ending a link (strand) ------------------------------------------------------------

void TSimpleTCPClient::TCore::CloseLink(const std::shared_ptr<TLink>& iLink)
{
  if (iLink->Ended) return;
  iLink->Ended = true;
  {
    std::lock_guard lock(fWriteLock);
    if (fWriteLink == iLink) fWriteLink.reset();
  }
  iLink->Close();  // unsent bytes go with the link
  fReadTimer.cancel();
  if (fOwner.OnLinkEnd) {
    try {
      fOwner.OnLinkEnd(fOwner);
    } catch (...) {
      // The link is gone whatever the owner makes of it.
    }
  }
}

void TSimpleTCPClient::TCore::LinkLost(const std::shared_ptr<TLink>& iLink)
{
  CloseLink(iLink);
  Drive();
}

void TSimpleTCPClient::TCore::AbortLink()
{
  const uint64_t id = fLinkID.load();
  if (id == 0) return;
  boost::asio::post(fStrand, [self = shared_from_this(), id] {
    if (self->fLink && self->fLink->ID == id && !self->fLink->Ended) self->LinkLost(self->fLink);
  });
}

// --- TSimpleTCPClient ------------------------------------------------------------------

TSimpleTCPClient::TSimpleTCPClient(TTCPClientTimings iTimings) : fCore(std::make_shared<TCore>(*this, iTimings))
{
  fCore->Start();
}

TSimpleTCPClient::~TSimpleTCPClient()
{
  fCore->Shutdown();
}

void TSimpleTCPClient::SetActive(bool iActive)
{
  fCore->SetActive(iActive);
}

bool TSimpleTCPClient::Active() const
{
  return fCore->fActive.load();
}

TTCPConnectionState TSimpleTCPClient::State() const
{
  std::lock_guard lock(fCore->fEventLock);
  return fCore->fState;
}

void TSimpleTCPClient::SetHost(const std::string& iHost)
{
  std::lock_guard lock(fCore->fConfigLock);
  fCore->fHost = iHost;
}

void TSimpleTCPClient::SetPort(int iPort)
{
  std::lock_guard lock(fCore->fConfigLock);
  fCore->fPort = iPort;
}

std::string TSimpleTCPClient::Host() const
{
  std::lock_guard lock(fCore->fConfigLock);
  return fCore->fHost;
}

int TSimpleTCPClient::Port() const
{
  std::lock_guard lock(fCore->fConfigLock);
  return fCore->fPort;
}

void TSimpleTCPClient::SetConnectTimeout(uint32_t iMs)
{
  fCore->fConnectTimeout = iMs;
}

void TSimpleTCPClient::SetReadTimeout(uint32_t iMs)
{
  fCore->fReadTimeout = iMs;
}

uint32_t TSimpleTCPClient::ReadTimeout() const
{
  return fCore->fReadTimeout.load();
}

void TSimpleTCPClient::SetIdleInterval(uint32_t iMs)
{
  fCore->fIdleInterval = iMs;
}

void TSimpleTCPClient::SetThreadNamePostfix(const std::string& iPostfix)
{
  {
    std::lock_guard lock(fCore->fConfigLock);
    fCore->fThreadNamePostfix = iPostfix;
  }
  fCore->SetThreadName(iPostfix);
}

std::string TSimpleTCPClient::ThreadNamePostfix() const
{
  std::lock_guard lock(fCore->fConfigLock);
  return fCore->fThreadNamePostfix;
}

void TSimpleTCPClient::WriteBytes(const std::string& iBytes)
{
  fCore->WriteBytes(iBytes);
}

void TSimpleTCPClient::AbortLink()
{
  fCore->AbortLink();
}

void TSimpleTCPClient::RunSerial(std::function<void()> iTask, size_t iBytes)
{
  fCore->RunSerial(std::move(iTask), iBytes);
}

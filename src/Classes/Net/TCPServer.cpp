#include "Classes/Net/TCPServer.h"

#include "Classes/Net/BindAddress.h"
#include "Classes/Net/SocketWait.h"

#include <fmt/format.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

namespace {

void SetThreadName(const std::string& iName)
{
  pthread_setname_np(pthread_self(), iName.substr(0, 15).c_str());
}

}  // namespace

class TServedClient final : public TTCPServerClient {
public:
  // Owns iSocket once constructed; when construction throws (no descriptor
  // left for the wake-ups) the caller still owns and closes it.
  TServedClient(int iSocket, std::string iPeerIP, TServerAdmission::TTicket iTicket, ITCPServerHandler& iHandler,
                const TTCPServerOptions& iOptions)
    : fSocket(iSocket), fPeerIP(std::move(iPeerIP)), fTicket(std::move(iTicket)), fHandler(iHandler),
      fOptions(iOptions), fReadInterrupt(NewInterruptFd())
  {
    try {
      fWriteInterrupt = NewInterruptFd();
    } catch (...) {
      close(fReadInterrupt);
      throw;
    }
  }
  ~TServedClient() override
  {
    close(fReadInterrupt);
    close(fWriteInterrupt);
    close(fSocket);
  }

  const std::string& PeerIP() const override { return fPeerIP; }

  void OutputReady() override
  {
    {
      std::lock_guard guard(fWriteLock);
      fOutputReady = true;
    }
    fWriteWake.notify_one();
  }

  void Disconnect() noexcept override
  {
    shutdown(fSocket, SHUT_RDWR);
    SignalInterruptFd(fReadInterrupt);
    SignalInterruptFd(fWriteInterrupt);
    {
      std::lock_guard guard(fWriteLock);
      fWriterStop = true;
    }
    fWriteWake.notify_one();
  }

  void Start()
  {
    fReader = std::thread([this] { Read(); });
  }
  bool Finished() const { return fFinished.load(); }
  void Join()
  {
    if (fReader.joinable())
      fReader.join();
  }

private:
  void Read()
  {
    SetThreadName(fOptions.ThreadName);
    try {
      fHandler.ClientConnected(*this);
      fWriter = std::thread([this] { Write(); });
      std::vector<uint8_t> buffer(64 * 1024);
      const int tick = static_cast<int>(fOptions.IdleTick.count());
      for (;;) {
        const int events = PollWithInterrupt(fSocket, POLLIN, fReadInterrupt, tick);
        if (events < 0)
          break;
        if (events == 0) {
          fHandler.ClientNoDataReceived(*this);
          continue;
        }
        const ssize_t n = recv(fSocket, buffer.data(), buffer.size(), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
          continue;
        if (n <= 0)
          break;
        fHandler.ClientDataReceived(*this, std::span(buffer.data(), static_cast<size_t>(n)));
      }
    } catch (const std::exception& e) {
      Fail(e.what(), false);
    } catch (...) {
      Fail("unknown exception", false);
    }
    Disconnect();
    if (fWriter.joinable())
      fWriter.join();
    try {
      fHandler.ClientDisconnected(*this);
    } catch (...) {
      // nothing more can be done for a client that is gone
    }
    fFinished = true;
  }

  void Write()
  {
    SetThreadName(fOptions.ThreadName);
    try {
      for (;;) {
        {
          std::unique_lock lock(fWriteLock);
          fWriteWake.wait(lock, [this] { return fOutputReady || fWriterStop; });
          if (fWriterStop)
            return;
          fOutputReady = false;
        }
        for (auto bytes = fHandler.TakeClientOutput(*this); !bytes.empty(); bytes = fHandler.TakeClientOutput(*this))
          if (!SendAll(bytes))
            return;
      }
    } catch (const std::exception& e) {
      Fail(e.what(), true);
      Disconnect();
    } catch (...) {
      Disconnect();
    }
  }

  bool SendAll(std::span<const uint8_t> iBytes)
  {
    size_t done = 0;
    const int timeout = static_cast<int>(fOptions.WriteTimeout.count());
    while (done < iBytes.size()) {
      const ssize_t n = send(fSocket, iBytes.data() + done, iBytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const int events = PollWithInterrupt(fSocket, POLLOUT, fWriteInterrupt, timeout);
        if (events < 0)
          return false;
        if (events == 0) {
          Fail(fmt::format("no byte taken for {} ms", fOptions.WriteTimeout.count()), true);
          Disconnect();
          return false;
        }
        continue;
      }
      Fail(n < 0 ? std::strerror(errno) : "connection closed", true);
      Disconnect();
      return false;
    }
    return true;
  }

  // Reports the first failure only (the others follow from it).
  void Fail(const std::string& iError, bool iWhileWriting)
  {
    if (fFailed.exchange(true))
      return;
    try {
      fHandler.ClientFailed(*this, iError, iWhileWriting);
    } catch (...) {
    }
  }

  int fSocket;
  std::string fPeerIP;
  TServerAdmission::TTicket fTicket;  // given back with the descriptors, when the client is destroyed
  ITCPServerHandler& fHandler;
  const TTCPServerOptions& fOptions;
  int fReadInterrupt;
  int fWriteInterrupt = -1;
  std::mutex fWriteLock;
  std::condition_variable fWriteWake;
  bool fOutputReady = false;
  bool fWriterStop = false;
  std::atomic<bool> fFailed{false};
  std::atomic<bool> fFinished{false};
  std::thread fReader;
  std::thread fWriter;  // started and joined by the reader
};

struct TTCPServer::TImpl {
  TTCPServerOptions Options;
  ITCPServerHandler& Handler;
  TServerAdmission Admission;  // before the clients, whose tickets point to it
  std::vector<int> Listeners;
  uint16_t BoundPort = 0;
  int Interrupt = -1;
  std::thread AcceptThread;
  mutable std::mutex Lock;
  std::list<std::unique_ptr<TServedClient>> Clients;
  bool Running = false;

  TImpl(TTCPServerOptions iOptions, ITCPServerHandler& iHandler)
    : Options(std::move(iOptions)), Handler(iHandler), Admission(Options.Name, Options.Limits, Options.OnLog)
  {
  }

  void Bind()
  {
    const std::string host(BindAddressHost(Options.BindIP));
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | (host.empty() ? 0 : AI_ADDRCONFIG);
    addrinfo* list = nullptr;
    const std::string service = std::to_string(Options.Port);
    // Empty: every IPv4 address (as the other servers of the program do).
    if (host.empty())
      hints.ai_family = AF_INET;
    if (const int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &list); rc != 0)
      throw ETCPServerError(fmt::format("Could not resolve the bind address {}: {}", host, gai_strerror(rc)));
    std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(list, &freeaddrinfo);
    uint16_t port = Options.Port;
    for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
      if (port != 0) {
        if (a->ai_family == AF_INET)
          reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_port = htons(port);
        else if (a->ai_family == AF_INET6)
          reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_port = htons(port);
      }
      const int fd = socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0)
        continue;
      const int one = 1;
      setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      if (a->ai_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        close(fd);
        for (int l : Listeners)
          close(l);
        Listeners.clear();
        throw ETCPServerError(fmt::format("Could not bind socket {}:{}: {}", host.empty() ? "0.0.0.0" : host,
                                          port, std::strerror(error)));
      }
      sockaddr_storage bound{};
      socklen_t length = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
      port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(bound).sin6_port
                                               : reinterpret_cast<sockaddr_in&>(bound).sin_port);
      Listeners.push_back(fd);
    }
    if (Listeners.empty())
      throw ETCPServerError(fmt::format("Could not bind socket {}:{}", host, Options.Port));
    BoundPort = port;
  }

  void Accept()
  {
    SetThreadName(Options.ThreadName);
    std::vector<pollfd> fds;
    for (int l : Listeners)
      fds.push_back({l, POLLIN, 0});
    fds.push_back({Interrupt, POLLIN, 0});
    // While short of descriptors the listeners are left alone for a moment:
    // they stay readable, and polling them would spin.
    auto resumeAt = std::chrono::steady_clock::now();
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      const bool paused = now < resumeAt;
      for (size_t i = 0; i + 1 < fds.size(); ++i)
        fds[i].events = paused ? 0 : POLLIN;
      const int timeout =
        paused ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(resumeAt - now).count()) : 1000;
      if (poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR)
        break;
      if (fds.back().revents != 0)
        break;
      Reap();
      Admission.Tick();
      for (size_t i = 0; i + 1 < fds.size(); ++i) {
        if ((fds[i].revents & POLLIN) == 0)
          continue;
        std::chrono::milliseconds pause;
        try {
          pause = AcceptOne(fds[i].fd);
        } catch (const std::exception& e) {
          // Nothing may end this thread but a stop.
          pause = Admission.ClientSetupFailed(e.what());
        }
        if (pause.count() > 0) {
          resumeAt = std::chrono::steady_clock::now() + pause;
          break;
        }
      }
    }
  }

  // Takes one waiting client; returns how long accepting is to pause.
  std::chrono::milliseconds AcceptOne(int iListener)
  {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = accept4(iListener, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0)
      return errno == EAGAIN || errno == EWOULDBLOCK ? std::chrono::milliseconds(0) : Admission.AcceptFailed(errno);
    const TPeerAddress address = PeerAddressOf(reinterpret_cast<const sockaddr*>(&peer));
    TServerAdmission::TTicket ticket = Admission.Admit(address);
    if (!ticket) {
      close(fd);
      return std::chrono::milliseconds(0);
    }
    std::unique_ptr<TServedClient> client;
    try {
      client = std::make_unique<TServedClient>(fd, address.Text, std::move(ticket), Handler, Options);
    } catch (const std::exception& e) {
      close(fd);
      return Admission.ClientSetupFailed(e.what());
    }
    try {
      client->Start();
    } catch (const std::exception& e) {
      // No thread for it: the client (and its socket) goes at once.
      return Admission.ClientSetupFailed(e.what());
    }
    std::lock_guard guard(Lock);
    Clients.push_back(std::move(client));
    return std::chrono::milliseconds(0);
  }

  // Joins the threads of clients that have gone.
  void Reap()
  {
    std::list<std::unique_ptr<TServedClient>> done;
    {
      std::lock_guard guard(Lock);
      for (auto it = Clients.begin(); it != Clients.end();) {
        if ((*it)->Finished())
          done.splice(done.end(), Clients, it++);
        else
          ++it;
      }
    }
    for (auto& c : done)
      c->Join();
  }
};

TTCPServer::TTCPServer(TTCPServerOptions iOptions, ITCPServerHandler& iHandler)
  : fImpl(std::make_unique<TImpl>(std::move(iOptions), iHandler))
{
}

TTCPServer::~TTCPServer()
{
  Stop();
}

void TTCPServer::Start()
{
  if (fImpl->Running)
    return;
  fImpl->Bind();
  fImpl->Interrupt = NewInterruptFd();
  fImpl->Running = true;
  fImpl->AcceptThread = std::thread([this] { fImpl->Accept(); });
}

void TTCPServer::Stop() noexcept
{
  if (!fImpl->Running)
    return;
  SignalInterruptFd(fImpl->Interrupt);
  if (fImpl->AcceptThread.joinable())
    fImpl->AcceptThread.join();
  std::list<std::unique_ptr<TServedClient>> clients;
  {
    std::lock_guard guard(fImpl->Lock);
    clients.swap(fImpl->Clients);
  }
  for (auto& c : clients)
    c->Disconnect();
  for (auto& c : clients)
    c->Join();
  for (int l : fImpl->Listeners)
    close(l);
  fImpl->Listeners.clear();
  close(fImpl->Interrupt);
  fImpl->Interrupt = -1;
  fImpl->Running = false;
}

uint16_t TTCPServer::GetPort() const
{
  return fImpl->BoundPort;
}

uint64_t TTCPServer::RefusedCount() const
{
  return fImpl->Admission.RefusedCount();
}

size_t TTCPServer::ClientCount() const
{
  std::lock_guard guard(fImpl->Lock);
  return static_cast<size_t>(std::count_if(fImpl->Clients.begin(), fImpl->Clients.end(),
                                           [](const auto& c) { return !c->Finished(); }));
}

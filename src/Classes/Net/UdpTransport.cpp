#include "Classes/Net/UdpTransport.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include <fmt/format.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxDatagram = 65535;

struct TAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
};

TAddress Resolve(const std::string& iHost, int iPort, int iFamily, bool iPassive)
{
  addrinfo hints{};
  hints.ai_family = iFamily;
  hints.ai_socktype = SOCK_DGRAM;
  if (iPassive) hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(iPort);
  const int rc = ::getaddrinfo(iHost.empty() ? nullptr : iHost.c_str(), service.c_str(), &hints, &found);
  if (rc != 0) throw ESocketError(fmt::format("{}: {}", iHost, ::gai_strerror(rc)));
  TAddress address;
  std::memcpy(&address.Storage, found->ai_addr, found->ai_addrlen);
  address.Length = found->ai_addrlen;
  ::freeaddrinfo(found);
  return address;
}

void DescribePeer(const sockaddr_storage& iAddress, TTransportMessage& oMessage)
{
  char text[INET6_ADDRSTRLEN] = "";
  if (iAddress.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(iAddress);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    oMessage.PeerPort = ntohs(a.sin_port);
  } else if (iAddress.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(iAddress);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
    oMessage.PeerPort = ntohs(a.sin6_port);
  }
  oMessage.PeerAddress = text;
}

} // namespace

// Waits for datagrams on the reactor and hands each to the transport's
// events while the transport is running. Every step runs on its strand, so
// Stop (which closes on the strand) knows that no event is under way after it.
struct TUdpTransport::TReceiver : std::enable_shared_from_this<TUdpTransport::TReceiver> {
  TReceiver(int iSocket, TUdpTransport& iOwner, std::string iName)
      : Strand(NewIOStrand()), Descriptor(Strand), Owner(&iOwner),
        Name(std::move(iName)), Buffer(kMaxDatagram, '\0')
  {
    Descriptor.assign(iSocket);  // not owned: released before the transport closes it
    NameTask(this, Name);
  }
  ~TReceiver() { NameTask(this, {}); }

  void Wait()
  {
    Descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& iError) {
                            if (!iError)
                              self->Receive();
                          });
  }

  void Receive()
  {
    if (!Owner)
      return;
    // Everything waiting, then wait again.
    for (;;) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(Descriptor.native_handle(), Buffer.data(), Buffer.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
      if (got < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        // An ICMP "port unreachable" for an earlier datagram, for example:
        // the socket itself stays usable.
        try {
          if (Owner->OnError)
            Owner->OnError(fmt::format("Receive error: {}", std::strerror(errno)));
        } catch (...) {
        }
        continue;
      }
      TTransportMessage message;
      message.Bytes.assign(Buffer.data(), size_t(got));
      DescribePeer(from, message);
      try {
        if (Owner->OnMessage)
          Owner->OnMessage(message);
      } catch (...) {
        // A failing handler loses its datagram, not the socket.
      }
    }
    Wait();
  }

  // On the strand: no event after this.
  void Close()
  {
    Owner = nullptr;
    boost::system::error_code ignored;
    Descriptor.cancel(ignored);
    Descriptor.release();
  }

  TIOStrand Strand;
  boost::asio::posix::stream_descriptor Descriptor;
  TUdpTransport* Owner;  // null once closed
  const std::string Name;
  std::string Buffer;
};

TUdpTransport::TUdpTransport(TUdpTransportOptions iOptions) : fOptions(std::move(iOptions)) {}

TUdpTransport::~TUdpTransport()
{
  Stop();
}

void TUdpTransport::Start()
{
  std::lock_guard lock(fLock);
  if (fReceiver) return;
  const TAddress local = Resolve(fOptions.BindAddress, fOptions.LocalPort, AF_UNSPEC, true);
  const int fd = ::socket(local.Storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) throw ESocketError(std::strerror(errno));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local.Storage), local.Length) != 0) {
    const int error = errno;
    ::close(fd);
    throw ESocketError(fmt::format("Unable to bind {}:{}: {}", fOptions.BindAddress, fOptions.LocalPort,
                                   std::strerror(error)));
  }
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &length);
  TTransportMessage described;
  DescribePeer(bound, described);
  fBoundPort = described.PeerPort;
  try {
    fInterrupt = NewInterruptFd();
  } catch (...) {
    ::close(fd);
    throw;
  }
  fSocket = fd;
  fFamily = local.Storage.ss_family;
  std::string name = "UDPReadThread";
  if (!fOptions.ThreadNamePostfix.empty()) name += " " + fOptions.ThreadNamePostfix;
  fReceiver = std::make_shared<TReceiver>(fd, *this, name);
  boost::asio::post(fReceiver->Strand, [receiver = fReceiver] { receiver->Wait(); });
}

void TUdpTransport::Stop() noexcept
{
  std::unique_lock lock(fLock);
  if (!fReceiver) return;
  SignalInterruptFd(fInterrupt);
  fSendsEnded.wait(lock, [this] { return fSendsUnderWay == 0; });
  std::promise<void> closed;
  boost::asio::post(fReceiver->Strand, [&closed, receiver = fReceiver] {
    receiver->Close();
    closed.set_value();
  });
  closed.get_future().wait();
  fReceiver.reset();
  ::close(fSocket);
  ::close(fInterrupt);
  fSocket = fInterrupt = -1;
}

void TUdpTransport::Send(std::string_view iBytes, bool)
{
  SendTo(fOptions.RemoteHost, fOptions.RemotePort, iBytes);
}

void TUdpTransport::SendTo(const std::string& iHost, int iPort, std::string_view iBytes)
{
  if (iBytes.size() > kMaxDatagram) throw ESocketError(fmt::format("Datagram of {} bytes is too large", iBytes.size()));
  int family;
  {
    std::lock_guard lock(fLock);
    if (!fReceiver) throw ENotConnected();
    family = fFamily;
  }
  const TAddress peer = Resolve(iHost, iPort, family, false);
  // The socket stays open while this send uses it: Stop wakes the wait below
  // and closes only after the last send has let go.
  int fd;
  int interrupt;
  {
    std::lock_guard lock(fLock);
    if (!fReceiver) throw ENotConnected();
    fd = fSocket;
    interrupt = fInterrupt;
    ++fSendsUnderWay;
  }
  struct TSendUnderWay {
    TUdpTransport& Owner;
    ~TSendUnderWay()
    {
      std::lock_guard lock(Owner.fLock);
      if (--Owner.fSendsUnderWay == 0) Owner.fSendsEnded.notify_all();
    }
  } underWay{*this};
  const auto deadline = std::chrono::steady_clock::now() + fOptions.SendTimeout;
  for (;;) {
    const ssize_t sent = ::sendto(fd, iBytes.data(), iBytes.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&peer.Storage), peer.Length);
    if (sent >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int revents = left.count() > 0 ? PollWithInterrupt(fd, POLLOUT, interrupt, int(std::min<int64_t>(left.count(), INT32_MAX))) : 0;
      if (revents < 0) throw ELinkInterrupted();
      if (revents == 0)
        throw ESocketError(fmt::format("Datagram to {}:{} not sent: the socket had no room for {}", iHost, iPort,
                                       SecondsText(fOptions.SendTimeout)));
      continue;
    }
    throw ESocketError(std::strerror(errno));
  }
}

/*
 * Sends datagrams to one remote host and receives datagrams from any peer over a single
 * non-blocking UDP socket. Start binds the socket and creates an interrupt descriptor. It also
 * creates a TReceiver, which drains the socket on a reactor strand and hands each datagram to
 * OnMessage, and a TRemote, which holds the remote host's addresses: a literal is used at once,
 * and a name goes to the shared resolver. Send takes the first known address, and SendDatagram
 * waits up to SendTimeout for room in the socket; a failed send starts a new lookup. Stop cancels
 * the lookup, wakes blocked sends through the interrupt descriptor, waits until no send holds the
 * socket, closes the receiver on its strand, and only then closes both descriptors.
 */
#include "Classes/Net/UdpTransport.h"

#include "Classes/Lanes/IOStrand.h"
#include "Classes/Net/NameResolver.h"
#include "Classes/Net/SocketWait.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/SimpleTCPClient.h"
#include "Classes/Work/SimpleThread.h"
#include "Classes/Work/WorkerPool.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <future>
#include <optional>
#include <utility>
#include <vector>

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

// The largest value of UDP's 16-bit length field; it sizes the receive buffer and limits each
// send.
constexpr size_t kMaxDatagram = 65535;

// A sockaddr ready for bind or sendto; Length tells which family's struct fills Storage.
struct TAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
};

// The port is narrowed to 16 bits, so 70000 would wrap to 4464; an IPv6 address keeps its scope id
// for link-local use.
TAddress SocketAddress(const boost::asio::ip::address& iAddress, int iPort)
{
  TAddress address;
  if (iAddress.is_v4()) {
    auto& in = reinterpret_cast<sockaddr_in&>(address.Storage);
    in.sin_family = AF_INET;
    in.sin_port = htons(uint16_t(iPort));
    in.sin_addr.s_addr = htonl(iAddress.to_v4().to_uint());
    address.Length = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address.Storage);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(uint16_t(iPort));
    const auto bytes = iAddress.to_v6().to_bytes();
    std::memcpy(in6.sin6_addr.s6_addr, bytes.data(), bytes.size());
    in6.sin6_scope_id = iAddress.to_v6().scope_id();
    address.Length = sizeof in6;
  }
  return address;
}

// An address a socket of iFamily can send to (an IPv4 one mapped for an IPv6
// socket), or none.
std::optional<boost::asio::ip::address> ForFamily(const boost::asio::ip::address& iAddress, int iFamily)
{
  namespace ip = boost::asio::ip;
  if (iFamily == AF_INET6)
    return iAddress.is_v6() ? iAddress : ip::address(ip::make_address_v6(ip::v4_mapped, iAddress.to_v4()));
  if (iAddress.is_v4()) return iAddress;
  if (iAddress.to_v6().is_v4_mapped()) return ip::address(ip::make_address_v4(ip::v4_mapped, iAddress.to_v6()));
  return std::nullopt;
}

// Any family other than IPv4 or IPv6 leaves PeerAddress empty and PeerPort unchanged. Start also
// uses this function to read back the bound port.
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

// RemoteHost's addresses, looked up at the start and again after a send
// failed; a lookup's completion may come after the transport stopped.
struct TUdpTransport::TRemote : std::enable_shared_from_this<TUdpTransport::TRemote> {
  // OnError points at the transport's event rather than copying it, so Found calls whatever
  // handler is set at that moment.
  TRemote(const TUdpTransportOptions& iOptions, int iFamily, TErrorEvent& iOnError)
      : Host(iOptions.RemoteHost), Port(iOptions.RemotePort), Timeout(iOptions.LookupTimeout), Family(iFamily),
        OnError(&iOnError)
  {
  }

  // Under Lock.
  void StartLookup()
  {
    // Runs at most one lookup at a time: a send that fails during a lookup does not start another,
    // and no lookup starts after Stop.
    if (Lookup != 0 || Stopped) return;
    // The completion keeps this TRemote alive through shared_from_this, so it can safely arrive
    // after the transport dropped it.
    Lookup = TNameResolver::Shared().Lookup(
        Host, Timeout, [self = shared_from_this()](const std::string& iError, std::vector<TNameResolver::TAddress> iFound) {
          self->Found(iError, iFound);
        });
  }

  void Found(const std::string& iError, const std::vector<TNameResolver::TAddress>& iFound)
  {
    std::lock_guard lock(Lock);
    // Cleared before anything else, so a failed lookup still lets the next send start a fresh one.
    Lookup = 0;
    if (Stopped) return;
    std::vector<boost::asio::ip::address> usable;
    for (const auto& address : iFound)
      if (const auto mapped = ForFamily(address, Family)) usable.push_back(*mapped);
    // Any usable result replaces the whole list and clears the stored error.
    if (!usable.empty()) {
      Addresses = std::move(usable);
      Error.clear();
      return;
    }
    // A refresh that failed keeps the addresses known so far.
    Error = !iError.empty() ? iError
                            : fmt::format("Cannot resolve {}: no IPv{} address", Host, Family == AF_INET6 ? 6 : 4);
    // The handler runs under Lock, and its exceptions are swallowed so they never leave the
    // resolver's completion.
    try {
      if (*OnError) (*OnError)(Error);
    } catch (...) {
    }
  }

  void Stop()
  {
    std::lock_guard lock(Lock);
    Stopped = true;
    // A completion that still arrives after the cancel finds Stopped set and returns before
    // touching the addresses or the error event.
    if (Lookup != 0) TNameResolver::Shared().Cancel(Lookup);
  }

  const std::string Host;
  const int Port;
  const std::chrono::milliseconds Timeout;
  const int Family;
  mutable std::mutex Lock;
  std::vector<boost::asio::ip::address> Addresses;  // the socket's family
  std::string Error;                                 // why there are none
  // 0 when no lookup is pending; StartLookup and Found depend on that.
  uint64_t Lookup = 0;                               // under way
  bool Stopped = false;
  TErrorEvent* const OnError;                        // not called once stopped
};

// Waits for datagrams on the reactor and hands each to the transport's
// events while the transport is running. Every step runs on its strand, so
// Stop (which closes on the strand) knows that no event is under way after it.
struct TUdpTransport::TReceiver : std::enable_shared_from_this<TUdpTransport::TReceiver> {
  // The buffer holds the largest possible datagram, so recvfrom never truncates one.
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
    // A cancelled wait, as from Close, ends the cycle: only a clean wakeup receives and waits
    // again.
    Descriptor.async_wait(boost::asio::posix::descriptor_base::wait_read,
                          [self = shared_from_this()](const boost::system::error_code& iError) {
                            if (!iError)
                              self->Receive();
                          });
  }

  void Receive()
  {
    // Owner is null after Close, so a Receive still queued on the strand does nothing.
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
        // The socket is drained; only now does the loop end and re-arm the wait.
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          break;
        // An ICMP "port unreachable" for an earlier datagram, for example:
        // the socket itself stays usable.
        try {
          if (Owner->OnError)
            Owner->OnError(fmt::format("Receive error: {}", std::strerror(errno)));
        } catch (...) {
        }
        // Reading goes on after the error is reported; a later EAGAIN still ends the loop.
        continue;
      }
      TTransportMessage message;
      // Only the received bytes are copied, since the buffer is reused for the next datagram.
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
    // Nulling Owner first turns any handler still queued on the strand into a no-op.
    Owner = nullptr;
    boost::system::error_code ignored;
    Descriptor.cancel(ignored);
    // release hands the descriptor back without closing it, because Stop closes the socket itself
    // after this.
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
  // While the transport is running, a second Start returns at once.
  if (fReceiver) return;
  boost::system::error_code notAnAddress;
  const auto bindAddress =
      boost::asio::ip::make_address(fOptions.BindAddress.empty() ? "0.0.0.0" : fOptions.BindAddress, notAnAddress);
  if (notAnAddress) throw ESocketError(fmt::format("Unable to bind {}: not an address", fOptions.BindAddress));
  const TAddress local = SocketAddress(bindAddress, fOptions.LocalPort);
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
  // With LocalPort 0 the system picks the port; the one actually bound is read back through
  // getsockname.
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
  // The first wait is posted to the receiver's strand, so it runs there like every later step.
  boost::asio::post(fReceiver->Strand, [receiver = fReceiver] { receiver->Wait(); });
  fRemote = std::make_shared<TRemote>(fOptions, fFamily, OnError);
  // StartLookup and the address list require Lock, even though fLock is also held here.
  std::lock_guard remoteLock(fRemote->Lock);
  const auto numeric = TNameResolver::Literal(fOptions.RemoteHost);
  if (!numeric) {
    fRemote->StartLookup();
  } else if (const auto usable = ForFamily(*numeric, fFamily)) {
    fRemote->Addresses.push_back(*usable);  // an address needs no lookup
  } else {
    fRemote->Error = fmt::format("{} cannot be reached from {}", fOptions.RemoteHost, fOptions.BindAddress);
  }
}

void TUdpTransport::Stop() noexcept
{
  std::unique_lock lock(fLock);
  if (!fReceiver) return;
  // The lookup is cancelled first, then sends blocked in PollWithInterrupt are woken so the wait
  // below can finish.
  fRemote->Stop();
  SignalInterruptFd(fInterrupt);
  // The condition variable releases fLock while waiting; the guard in SendDatagram decrements the
  // count and notifies.
  fSendsEnded.wait(lock, [this] { return fSendsUnderWay == 0; });
  // Stopped from here on: a send fails, another Stop returns.
  const std::shared_ptr<TReceiver> receiver = std::move(fReceiver);
  const int socket = std::exchange(fSocket, -1);
  const int interrupt = std::exchange(fInterrupt, -1);
  // The receiver's handler may be in a call that takes fLock (the owner
  // asking IsRemoteAddress about a datagram): its close is awaited unlocked.
  lock.unlock();
  // Blocks until the strand has run Close, so no OnMessage or OnError from the receiver runs after
  // Stop returns.
  std::promise<void> closed;
  boost::asio::post(receiver->Strand, [&closed, receiver] {
    receiver->Close();
    closed.set_value();
  });
  // The receiver released its descriptor, so these are the only closes of the socket and the
  // interrupt descriptor.
  closed.get_future().wait();
  ::close(socket);
  ::close(interrupt);
}

bool TUdpTransport::IsRemoteAddress(const std::string& iAddress) const
{
  std::shared_ptr<TRemote> remote;
  {
    std::lock_guard lock(fLock);
    remote = fRemote;
  }
  boost::system::error_code notAnAddress;
  const auto address = boost::asio::ip::make_address(iAddress, notAnAddress);
  if (!remote || notAnAddress) return false;
  const auto usable = ForFamily(address, remote->Family);
  std::lock_guard lock(remote->Lock);
  return usable && std::find(remote->Addresses.begin(), remote->Addresses.end(), *usable) != remote->Addresses.end();
}

void TUdpTransport::Send(std::string_view iBytes, bool)
{
  // Rejected before anything else; 65536 bytes throws here without touching the socket.
  if (iBytes.size() > kMaxDatagram) throw ESocketError(fmt::format("Datagram of {} bytes is too large", iBytes.size()));
  std::shared_ptr<TRemote> remote;
  {
    std::lock_guard lock(fLock);
    if (!fReceiver) throw ENotConnected();
    remote = fRemote;
  }
  TAddress peer;
  {
    std::lock_guard lock(remote->Lock);
    // With no address yet, the send fails with the stored error or the pending-lookup message. It
    // also starts a lookup (a no-op if one is running) so a later send may succeed.
    if (remote->Addresses.empty()) {
      const std::string why = !remote->Error.empty() ? remote->Error
                                                     : fmt::format("Cannot send to {}:{}: its address is being looked up",
                                                                   remote->Host, remote->Port);
      remote->StartLookup();
      throw ESocketError(why);
    }
    // Only the first address is used, even when the lookup found several.
    peer = SocketAddress(remote->Addresses.front(), remote->Port);
  }
  try {
    SendDatagram(&peer.Storage, peer.Length, iBytes);
  } catch (const ELinkInterrupted&) {
    throw;
  } catch (...) {
    // The device may have moved: its name is looked up again.
    std::lock_guard lock(remote->Lock);
    remote->StartLookup();
    throw;
  }
}

void TUdpTransport::SendDatagram(const void* iPeer, unsigned iPeerLength, std::string_view iBytes)
{
  // The socket stays open while this send uses it: Stop wakes the wait below
  // and closes only after the last send has let go.
  int fd;
  int interrupt;
  {
    std::lock_guard lock(fLock);
    if (!fReceiver) throw ENotConnected();
    fd = fSocket;
    interrupt = fInterrupt;
    // Counted under fLock, so Stop cannot close the descriptor this send has just copied.
    ++fSendsUnderWay;
  }
  // Decrements on every exit path, return or throw, so Stop's wait always ends.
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
                                  static_cast<const sockaddr*>(iPeer), socklen_t(iPeerLength));
    if (sent >= 0) return;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Rounded up so that 0.4 ms left becomes 1 ms rather than 0, which would count as a timeout.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const int revents = left.count() > 0 ? PollWithInterrupt(fd, POLLOUT, interrupt, int(std::min<int64_t>(left.count(), INT32_MAX))) : 0;
      // A negative result is treated as the interrupt from Stop; 0 means the deadline passed
      // without room.
      if (revents < 0) throw ELinkInterrupted();
      if (revents == 0)
        throw ESocketError(fmt::format("Datagram to {}:{} not sent: the socket had no room for {}", fOptions.RemoteHost,
                                       fOptions.RemotePort, SecondsText(fOptions.SendTimeout)));
      // Retries sendto; a wakeup without room only returns to EAGAIN and a shorter wait against
      // the same deadline.
      continue;
    }
    // Any other sendto error fails the send, and Send then starts a fresh lookup.
    throw ESocketError(std::strerror(errno));
  }
}

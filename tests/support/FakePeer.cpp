/*
 * Implements loopback network peers for tests: a TCP server and a UDP endpoint, each served by one
 * background thread that polls its sockets together with an eventfd used to wake it. The TCP
 * thread accepts one client at a time, records what arrives, feeds it to the byte or line rule and
 * sends back the rule's answer. Test-side calls change descriptors and rules under fLock, then
 * wake the thread so that its next poll sees the change. CloseClient only shuts a client down and
 * hands its descriptor to the thread, which closes it at the top of its loop. The thread takes
 * fSendLock with fLock whenever it closes or replaces the client descriptor, so it cannot do so
 * while a Send is writing to that descriptor.
 */
#include "support/FakePeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testutil {

// Address and port are converted to network byte order; port 0 lets bind pick a free port.
sockaddr_in Loopback(int iPort)
{
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(uint16_t(iPort));
  return address;
}

// The receive buffer is set on the listening socket before listen, so accepted sockets start with
// it; getsockname then reads back the port bind chose.
int ListenWithSmallBuffer(int iBacklog, int& oPort)
{
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, iBacklog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot listen");
  }
  oPort = ntohs(address.sin_port);
  return fd;
}

TSilentListener::~TSilentListener()
{
  ::close(fListen);
}

namespace {

// Reads back the port picked for a port-0 bind; on failure the zeroed address gives 0.
int BoundPort(int iFd)
{
  sockaddr_in address{};
  socklen_t length = sizeof address;
  ::getsockname(iFd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Adding 1 to the eventfd counter makes it readable, which ends the thread's poll.
void WakeFd(int iFd)
{
  const uint64_t one = 1;
  (void)!::write(iFd, &one, sizeof one);
}

} // namespace

TFakeTcpPeer::TFakeTcpPeer() : TFakeTcpPeer("127.0.0.1") {}

// The thread starts only after the socket listens, so its first poll already includes it.
TFakeTcpPeer::TFakeTcpPeer(const std::string& iAddress)
{
  if (::inet_pton(AF_INET, iAddress.c_str(), &fAddress) != 1)
    throw std::invalid_argument("fake peer: not an IPv4 address: " + iAddress);
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Listen();
  fThread = std::thread([this] { Run(); });
}

// The thread is stopped first so no descriptor is closed while it polls or receives on it; then
// handed-over and still-open descriptors are closed.
TFakeTcpPeer::~TFakeTcpPeer()
{
  fStop = true;
  Wake();
  fThread.join();
  CloseHandedOver();
  std::lock_guard<std::mutex> lock(fLock);
  if (fClientFd >= 0) ::close(fClientFd);
  if (fListenFd >= 0) ::close(fListenFd);
  ::close(fWake);
}

void TFakeTcpPeer::Wake()
{
  WakeFd(fWake);
}

// Does nothing while already listening. fPort starts at 0, so the first call takes a free port and
// calls after StopListening bind that same port again, which SO_REUSEADDR allows while old
// connections linger in TIME_WAIT.
void TFakeTcpPeer::Listen()
{
  std::lock_guard<std::mutex> lock(fLock);
  if (fListenFd >= 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address = Loopback(fPort);
  address.sin_addr.s_addr = fAddress;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("fake peer cannot listen");
  }
  fPort = BoundPort(fd);
  fListenFd = fd;
  // Waking makes the running thread add the new socket to its poll set.
  if (fWake >= 0) Wake();
}

void TFakeTcpPeer::StopListening()
{
  std::lock_guard<std::mutex> lock(fLock);
  // Shut down first: a thread still polling the socket keeps it open past
  // close(), and a connect meanwhile would be taken instead of refused.
  if (fListenFd >= 0) {
    ::shutdown(fListenFd, SHUT_RDWR);
    ::close(fListenFd);
  }
  fListenFd = -1;
  // Waking makes the thread reload the descriptors and drop the closed one from its poll set.
  Wake();
}

void TFakeTcpPeer::SetByteRule(TByteRule iRule)
{
  std::lock_guard<std::mutex> lock(fLock);
  fByteRule = std::move(iRule);
}

void TFakeTcpPeer::SetLineRule(TLineRule iRule)
{
  std::lock_guard<std::mutex> lock(fLock);
  fLineRule = std::move(iRule);
}

// Each pass copies the descriptors under the lock and polls them without it, for at most a second;
// poll ignores the negative ones. A wake means the copies may be stale, so the pass restarts
// instead of acting on them.
void TFakeTcpPeer::Run()
{
  while (!fStop) {
    // Descriptors handed over by CloseClient are closed here, between polls, when this thread
    // cannot be using them.
    CloseHandedOver();
    int listenFd, clientFd;
    {
      std::lock_guard<std::mutex> lock(fLock);
      listenFd = fListenFd;
      clientFd = fClientFd;
    }
    pollfd fds[3] = {{fWake, POLLIN, 0}, {listenFd, POLLIN, 0}, {clientFd, POLLIN, 0}};
    // Any poll error other than an interrupt ends the thread.
    if (::poll(fds, 3, 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents) {
      uint64_t drained;
      (void)!::read(fWake, &drained, sizeof drained);
      continue; // descriptors may have changed
    }
    // A pending accept is served first; received data waits for the next pass.
    if (listenFd >= 0 && (fds[1].revents & POLLIN)) {
      const int accepted = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (accepted >= 0) {
        const int one = 1;
        ::setsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // scoped_lock takes both locks without deadlock, so the replacement waits for a Send in
        // progress; the previous client is closed and its unconsumed input dropped.
        std::scoped_lock locks(fSendLock, fLock);
        if (fClientFd >= 0) ::close(fClientFd);
        fClientFd = accepted;
        fPending.clear();
        fClientConnected = true;
        ++fConnections;
        fChanged.notify_all();
      }
      continue;
    }
    if (clientFd >= 0 && fds[2].revents) {
      char buffer[65536];
      const ssize_t got = ::recv(clientFd, buffer, sizeof buffer, 0);
      if (got > 0) {
        HandleInput(buffer, size_t(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        std::scoped_lock locks(fSendLock, fLock);
        // Closes only if the descriptor was not replaced or handed over by CloseClient meanwhile.
        if (fClientFd == clientFd) {
          ::close(fClientFd);
          fClientFd = -1;
          fClientConnected = false;
          fChanged.notify_all();
        }
      }
    }
  }
}

// Every byte goes to fReceived, while fPending keeps only bytes no rule has consumed. The byte
// rule wins when both are set. With the line rule, a trailing partial line stays pending:
// receiving "AB\r\nC" answers line "AB" and keeps "C" until its newline. Without rules, pending
// input is discarded.
void TFakeTcpPeer::HandleInput(const char* iData, size_t iLength)
{
  std::string reply;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fReceived.append(iData, iLength);
    fPending.append(iData, iLength);
    if (fByteRule) {
      reply = fByteRule(fPending);
    } else if (fLineRule) {
      size_t end;
      while ((end = fPending.find('\n')) != std::string::npos) {
        std::string line = fPending.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        fPending.erase(0, end + 1);
        reply += fLineRule(line);
      }
    } else {
      fPending.clear();
    }
    fChanged.notify_all();
  }
  // Sent after fLock is released: Send takes fSendLock and then fLock, so holding fLock here would
  // take them in the opposite order and could deadlock.
  if (!reply.empty()) Send(reply);
}

// Counts connections ever accepted, so waiting for 2 succeeds after a reconnect even if that
// client is already gone.
bool TFakeTcpPeer::WaitForConnections(int iCount, std::chrono::milliseconds iTimeout)
{
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [&] { return fConnections.load() >= iCount; });
}

bool TFakeTcpPeer::WaitForDisconnect(std::chrono::milliseconds iTimeout)
{
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [&] { return !fClientConnected.load(); });
}

std::string TFakeTcpPeer::Received() const
{
  std::lock_guard<std::mutex> lock(fLock);
  return fReceived;
}

bool TFakeTcpPeer::WaitForReceived(const std::string& iNeedle, std::chrono::milliseconds iTimeout)
{
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [&] { return fReceived.find(iNeedle) != std::string::npos; });
}

void TFakeTcpPeer::ClearReceived()
{
  std::lock_guard<std::mutex> lock(fLock);
  fReceived.clear();
}

// fSendLock is held throughout, so concurrent sends never interleave and the thread cannot close
// the descriptor midway. Ten bytes in chunks of 4 go as 4, 4 and 2, with a pause after the first
// two only. A failure partway returns false; bytes already sent stay sent.
bool TFakeTcpPeer::Send(const std::string& iBytes, size_t iChunk, std::chrono::milliseconds iPause)
{
  std::lock_guard<std::mutex> sendLock(fSendLock);
  int fd;
  {
    std::lock_guard<std::mutex> lock(fLock);
    fd = fClientFd;
  }
  if (fd < 0) return false;
  const size_t step = iChunk == 0 ? iBytes.size() : iChunk;
  for (size_t pos = 0; pos < iBytes.size(); pos += step) {
    const size_t length = std::min(step, iBytes.size() - pos);
    size_t sent = 0;
    while (sent < length) {
      // MSG_NOSIGNAL makes sending on a closed connection fail with an error instead of raising
      // SIGPIPE.
      const ssize_t rc = ::send(fd, iBytes.data() + pos + sent, length - sent, MSG_NOSIGNAL);
      if (rc <= 0) return false;
      sent += size_t(rc);
    }
    if (iPause.count() > 0 && pos + step < iBytes.size()) std::this_thread::sleep_for(iPause);
  }
  return true;
}

void TFakeTcpPeer::CloseClient()
{
  // Only the peer's thread closes descriptors (it may be inside recv on this
  // one); here the connection is ended and handed over for closing.
  std::lock_guard<std::mutex> lock(fLock);
  if (fClientFd >= 0) {
    ::shutdown(fClientFd, SHUT_RDWR);
    fClosingFds.push_back(fClientFd);
  }
  fClientFd = -1;
  fClientConnected = false;
  fChanged.notify_all();
  // Waking makes the thread drop the old descriptor from its poll set and close it.
  Wake();
}

void TFakeTcpPeer::CloseHandedOver()
{
  std::scoped_lock locks(fSendLock, fLock);
  for (int fd : fClosingFds) ::close(fd);
  fClosingFds.clear();
}

// Bound to a free loopback port before the thread starts polling it.
TFakeUdpPeer::TFakeUdpPeer()
{
  fWake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  fFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  if (::bind(fFd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("fake UDP peer cannot bind");
  fPort = BoundPort(fFd);
  fThread = std::thread([this] { Run(); });
}

TFakeUdpPeer::~TFakeUdpPeer()
{
  fStop = true;
  WakeFd(fWake);
  fThread.join();
  ::close(fFd);
  ::close(fWake);
}

// A wake is not drained, so poll returns at once from then on; it is only sent by the destructor
// after setting fStop, so the loop then ends.
void TFakeUdpPeer::Run()
{
  while (!fStop) {
    pollfd fds[2] = {{fWake, POLLIN, 0}, {fFd, POLLIN, 0}};
    if (::poll(fds, 2, 1000) < 0 && errno != EINTR) return;
    if (fds[0].revents) continue;
    if (fds[1].revents & POLLIN) {
      char buffer[65536];
      sockaddr_in from{};
      socklen_t length = sizeof from;
      const ssize_t got = ::recvfrom(fFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Empty datagrams (got 0) are recorded too, each with the sender's port.
      if (got >= 0) {
        std::lock_guard<std::mutex> lock(fLock);
        fDatagrams.emplace_back(ntohs(from.sin_port), std::string(buffer, size_t(got)));
        fChanged.notify_all();
      }
    }
  }
}

std::vector<std::pair<int, std::string>> TFakeUdpPeer::Received() const
{
  std::lock_guard<std::mutex> lock(fLock);
  return fDatagrams;
}

bool TFakeUdpPeer::WaitForDatagrams(size_t iCount, std::chrono::milliseconds iTimeout)
{
  std::unique_lock<std::mutex> lock(fLock);
  return fChanged.wait_for(lock, iTimeout, [&] { return fDatagrams.size() >= iCount; });
}

// Sent from the peer's own bound socket, so the receiver sees Port() as the source; send errors
// are ignored.
void TFakeUdpPeer::SendTo(int iPort, const std::string& iBytes)
{
  sockaddr_in address = Loopback(iPort);
  ::sendto(fFd, iBytes.data(), iBytes.size(), 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

} // namespace testutil

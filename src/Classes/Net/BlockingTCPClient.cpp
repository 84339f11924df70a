/*
 * A blocking TCP client built on a non-blocking socket: every wait goes through poll with a
 * deadline, so Connect, ReadUntil and Write each end by their time limit. Connect tries every
 * address getaddrinfo returns, in turn, against one shared deadline and keeps the first that
 * connects. ReadUntil and Write need a connected socket and raise ESocketError on failure, and the
 * destructor closes the socket.
 */
#include "Classes/Net/BlockingTCPClient.h"

#include "Classes/SimpleTCPClient.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

std::string ErrnoText(int iError) { return std::strerror(iError); }

int RemainingMs(TBlockingTCPClient::TClock::time_point iDeadline)
{
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(iDeadline - TBlockingTCPClient::TClock::now());
  // A deadline that has passed gives 0, which makes poll return at once; a negative timeout would
  // make it wait forever.
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for iEvents until iDeadline; false on time-out.
bool WaitFor(int iSocket, short iEvents, TBlockingTCPClient::TClock::time_point iDeadline)
{
  for (;;) {
    pollfd entry{iSocket, iEvents, 0};
    const int rc = ::poll(&entry, 1, RemainingMs(iDeadline));
    if (rc > 0) return true;
    if (rc == 0) return false;
    // On EINTR the loop retries with the remaining time recomputed, so signals do not stretch the
    // wait.
    if (errno != EINTR) throw ESocketError(ErrnoText(errno));
  }
}

}  // namespace

TBlockingTCPClient::~TBlockingTCPClient()
{
  if (fSocket >= 0) ::close(fSocket);
}

void TBlockingTCPClient::Connect(const std::string& iHost, int iPort, std::chrono::milliseconds iTimeout)
{
  if (iPort <= 0 || iPort > 65535) throw ESocketError("Invalid port " + std::to_string(iPort));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* addresses = nullptr;
  const int rc = ::getaddrinfo(iHost.c_str(), std::to_string(iPort).c_str(), &hints, &addresses);
  if (rc != 0) throw ESocketError(std::string(::gai_strerror(rc)));
  // One deadline covers all addresses, so an address that times out leaves the later ones little
  // or no time.
  const auto deadline = TClock::now() + iTimeout;
  // Reported only when getaddrinfo yields no address; otherwise the failure of the last address
  // tried replaces it.
  std::string error = "Connection refused";
  for (addrinfo* address = addresses; address; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                            address->ai_protocol);
    if (fd < 0) {
      error = ErrnoText(errno);
      continue;
    }
    int connectError = 0;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
      connectError = errno;
      // A non-blocking connect usually returns EINPROGRESS; writability then marks completion, and
      // SO_ERROR gives its result, 0 on success.
      if (connectError == EINPROGRESS) {
        if (!WaitFor(fd, POLLOUT, deadline)) {
          connectError = ETIMEDOUT;
        } else {
          socklen_t length = sizeof(connectError);
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &connectError, &length);
        }
      }
    }
    if (connectError == 0) {
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
      fSocket = fd;
      break;
    }
    error = ErrnoText(connectError);
    ::close(fd);
  }
  ::freeaddrinfo(addresses);
  // Raises the last failure when no address connected.
  if (fSocket < 0) throw ESocketError(error);
}

std::string TBlockingTCPClient::ReadUntil(TClock::time_point iDeadline)
{
  if (fSocket < 0) throw ESocketError("Not connected");
  // A time-out returns empty, so an empty result means no data yet, while a closed peer raises
  // instead.
  if (!WaitFor(fSocket, POLLIN, iDeadline)) return {};
  // One recv returns whatever has arrived, up to 4096 bytes, with no framing.
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::recv(fSocket, buffer, sizeof(buffer), 0);
    if (got > 0) return std::string(buffer, static_cast<size_t>(got));
    if (got == 0) throw ESocketError("Connection closed gracefully");
    if (errno == EINTR) continue;
    // poll can report readable when nothing is there to read; that case also returns empty.
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    throw ESocketError(ErrnoText(errno));
  }
}

void TBlockingTCPClient::Write(std::string_view iBytes, std::chrono::milliseconds iTimeout)
{
  if (fSocket < 0) throw ESocketError("Not connected");
  // The whole write shares one deadline rather than one per send.
  const auto deadline = TClock::now() + iTimeout;
  while (!iBytes.empty()) {
    if (!WaitFor(fSocket, POLLOUT, deadline)) throw ESocketError("Write timed out");
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE signal.
    const ssize_t sent = ::send(fSocket, iBytes.data(), iBytes.size(), MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      throw ESocketError(ErrnoText(errno));
    }
    // send may take only part of the bytes; the rest waits for the next writable poll.
    iBytes.remove_prefix(static_cast<size_t>(sent));
  }
}

/*
 * Waits on a socket through poll() alongside an eventfd, so that another thread can cut the wait
 * short, and reads from TCP_INFO how many bytes the peer has acknowledged. NewInterruptFd makes
 * the eventfd, SignalInterruptFd raises it and ClearInterruptFd drains it.
 */
#include "Classes/Net/SocketWait.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <unistd.h>

int PollWithInterrupt(int iSocket, short iEvents, int iInterrupt, int iTimeoutMs)
{
  pollfd fds[2] = {{iSocket, iEvents, 0}, {iInterrupt, POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, iTimeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      throw ESocketError(std::strerror(errno));
    }
    // The interrupt wins even when the socket is ready too.
    if (fds[1].revents) return -1;
    return rc == 0 ? 0 : fds[0].revents;
  }
}

int NewInterruptFd()
{
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) throw ESocketError(std::string("eventfd: ") + std::strerror(errno));
  return fd;
}

void SignalInterruptFd(int iEventFd)
{
  const uint64_t one = 1;
  (void)!::write(iEventFd, &one, sizeof one);
}

void ClearInterruptFd(int iEventFd)
{
  uint64_t drained;
  (void)!::read(iEventFd, &drained, sizeof drained);
}

int64_t BytesTakenByPeer(int iSocket)
{
  tcp_info info{};
  socklen_t length = sizeof info;
  // A kernel whose tcp_info is too short to hold the field gives -1.
  if (::getsockopt(iSocket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked)
    return -1;
  return int64_t(info.tcpi_bytes_acked);
}

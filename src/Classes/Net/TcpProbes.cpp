/*
 * Turns the probe settings into socket options, keep-alive first and then the acknowledgement
 * deadline, clamping each value into the range the option accepts.
 */
#include "Classes/Net/TcpProbes.h"

#include <algorithm>
#include <cstdint>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

bool EnableTcpKeepAlive(int iSocket, const TTcpKeepAlive& iKeepAlive)
{
  if (iKeepAlive.Idle.count() <= 0) return true;
  const int on = 1;
  const int idle = static_cast<int>(std::min<int64_t>(iKeepAlive.Idle.count(), 32767));
  // Out-of-range values are clamped, not refused: Idle 100000 s becomes 32767 s, Interval 0
  // becomes 1 s and Probes 200 becomes 127.
  const int interval = static_cast<int>(std::clamp<int64_t>(iKeepAlive.Interval.count(), 1, 32767));
  const int probes = std::clamp(iKeepAlive.Probes, 1, 127);
  return ::setsockopt(iSocket, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) == 0 &&
         ::setsockopt(iSocket, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle) == 0 &&
         ::setsockopt(iSocket, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval) == 0 &&
         ::setsockopt(iSocket, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) == 0;
}

bool EnableTcpClientProbes(int iSocket, const TTcpClientProbes& iProbes)
{
  bool done = EnableTcpKeepAlive(iSocket, iProbes.KeepAlive);
  if (iProbes.AckTimeout.count() > 0) {
    const unsigned int timeout = static_cast<unsigned int>(std::min<int64_t>(iProbes.AckTimeout.count(), INT32_MAX));
    // setsockopt runs before `&& done`, so the deadline is still set after a keep-alive failure,
    // and either failure makes the result false.
    done = ::setsockopt(iSocket, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout) == 0 && done;
  }
  return done;
}

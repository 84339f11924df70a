/*
 * Treats a TCP socket as a byte stream. ReadExact first hands out bytes already in the read-ahead
 * buffer, which starts with the bytes read before the stream took over. After that, large requests
 * are received straight into the caller's memory and small ones refill the buffer. Write sends
 * without blocking and polls for room, failing once no byte leaves within the write timeout.
 */
#include "Classes/Net/SocketStream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>

TSocketStream::TSocketStream(int iSocket, std::vector<uint8_t> iPending, std::string iPeerIP, uint16_t iPeerPort,
                             std::chrono::milliseconds iWriteTimeout)
    : fSocket(iSocket), fBuffer(std::move(iPending)), fPeerIP(std::move(iPeerIP)), fPeerPort(iPeerPort),
      fWriteTimeout(iWriteTimeout)
{
}

// Example: 20 bytes wanted with 5 buffered: 5 are copied, then the remaining 15 (below 16384)
// cause a buffer refill.
void TSocketStream::ReadExact(uint8_t* oData, size_t iCount)
{
  while (iCount > 0) {
    if (fBufferPos < fBuffer.size()) {
      const size_t n = std::min(iCount, fBuffer.size() - fBufferPos);
      std::memcpy(oData, fBuffer.data() + fBufferPos, n);
      fBufferPos += n;
      oData += n;
      iCount -= n;
      continue;
    }
    // Large reads go straight to the target; small ones through a read-ahead
    // buffer so a frame header does not cost a system call per field.
    constexpr size_t cReadAhead = 16384;
    if (iCount >= cReadAhead) {
      // recv may return fewer bytes than asked; the loop carries on until iCount reaches zero.
      const ssize_t n = ::recv(fSocket, oData, iCount, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw EWebSocketReadError("Connection closed");
      oData += n;
      iCount -= static_cast<size_t>(n);
      continue;
    }
    // The buffer is sized for the recv, then trimmed to what arrived. It is cleared on EINTR or
    // close, so fBufferPos never points past stale bytes.
    fBuffer.resize(cReadAhead);
    fBufferPos = 0;
    const ssize_t n = ::recv(fSocket, fBuffer.data(), fBuffer.size(), 0);
    if (n < 0 && errno == EINTR) {
      fBuffer.clear();
      continue;
    }
    if (n <= 0) {
      fBuffer.clear();
      throw EWebSocketReadError("Connection closed");
    }
    fBuffer.resize(static_cast<size_t>(n));
  }
}

void TSocketStream::Write(std::span<const uint8_t> iData)
{
  using TClock = std::chrono::steady_clock;
  auto deadline = TClock::now() + fWriteTimeout;
  while (!iData.empty()) {
    // MSG_NOSIGNAL turns a gone peer into an error instead of SIGPIPE. MSG_DONTWAIT leaves all
    // waiting to the poll below, which is bound by the deadline.
    const ssize_t n = ::send(fSocket, iData.data(), iData.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      iData = iData.subspan(static_cast<size_t>(n));
      deadline = TClock::now() + fWriteTimeout;  // the timeout is for a peer that takes nothing
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - TClock::now());
      if (left.count() <= 0) throw EWebSocketError("Write timeout");
      pollfd p{fSocket, POLLOUT, 0};
      // Each poll lasts at most one second, so the deadline is rechecked. With 2500 ms left it
      // waits 1000, 1000, then 500 ms.
      const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
      if (r < 0 && errno != EINTR) throw EWebSocketError("Write failed");
      if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) throw EWebSocketError("Connection closed");
      continue;
    }
    throw EWebSocketError("Write failed");
  }
}

void TSocketStream::Disconnect() noexcept
{
  ::shutdown(fSocket, SHUT_RDWR);
}

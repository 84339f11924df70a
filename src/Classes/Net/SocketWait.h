#pragma once
// Interruptible waits on a socket, for the few blocking transports that run
// on their caller's thread (the links of one exchange that ConnectTCPLink
// gives a dialog, the UDP transport's sends): each wait goes through poll() together with an eventfd, so any
// thread can end it at once by signalling the eventfd (and shutting the
// socket down). The TCP client's links and the servers' clients never block:
// they run on the I/O reactor (Net/StreamConnection.h).

#include <cstdint>
#include <stdexcept>

// A failure of the socket itself (connect, read, write, time-out).
class ESocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// No connection could be made (name lookup, refused, unreachable, time-out):
// nothing was read or written.
class ESocketConnectError : public ESocketError {
public:
  using ESocketError::ESocketError;
};

// The peer ended the connection in order ("Connection closed gracefully").
class ESocketClosedError : public ESocketError {
public:
  ESocketClosedError() : ESocketError("Connection closed gracefully") {}
};

// Waits for iEvents on iSocket or for iInterrupt to become readable. Returns
// the socket's revents, 0 on time-out (iTimeoutMs < 0: none), -1 when
// interrupted. Throws ESocketError when poll fails.
int PollWithInterrupt(int iSocket, short iEvents, int iInterrupt, int iTimeoutMs);
// A non-blocking, close-on-exec eventfd; throws ESocketError on failure.
int NewInterruptFd();
// Makes the eventfd readable (any thread, async-signal-safe).
void SignalInterruptFd(int iEventFd);
// Makes it unreadable again.
void ClearInterruptFd(int iEventFd);
// How many bytes of ours the peer's TCP has acknowledged on iSocket so far,
// which grows as long as the peer takes what we send; -1 when the system
// does not say.
int64_t BytesTakenByPeer(int iSocket);

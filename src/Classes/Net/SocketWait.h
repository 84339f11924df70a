#pragma once
// Interruptible waits on a socket: every blocking wait of the transports goes
// through poll() together with an eventfd, so any thread can end it at once by
// signalling the eventfd (and shutting the socket down).

#include <cstdint>
#include <stdexcept>

// A failure of the socket itself (connect, read, write, time-out).
class ESocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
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

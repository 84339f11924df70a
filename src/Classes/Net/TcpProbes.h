#pragma once
// How a TCP link finds a peer that vanished without a word (power cut, cable
// pulled, a switch port gone): nothing arrives to say so, so the system is
// asked to probe. Keep-alive probes a silent link; the acknowledgement
// deadline (TCP_USER_TIMEOUT) ends a link whose sent bytes the peer has not
// acknowledged for that long, instead of the system's retransmissions going
// on for a quarter of an hour while writes vanish into the send buffer.
// Either way the link's read fails with "timed out" and the link ends.

#include <chrono>

// TCP keep-alive: after Idle without any packet the system probes the peer
// every Interval; a peer that answers none of Probes is gone and the read
// ends. Finds a dead peer of a link that may be silent for ever.
struct TTcpKeepAlive {
  std::chrono::seconds Idle{0};  // 0: off
  std::chrono::seconds Interval{10};
  int Probes = 6;
};

// What every TCP client link asks of the system. With both, a pulled cable
// ends a link within about two minutes: at once after AckTimeout when bytes
// wait, after the idle time and a few probes when the link is silent.
struct TTcpClientProbes {
  TTcpKeepAlive KeepAlive{.Idle = std::chrono::seconds(60)};
  // Time sent bytes may wait for the peer's acknowledgement; 0: the system's own.
  std::chrono::milliseconds AckTimeout{30000};
};

// Switches keep-alive on for the socket as iKeepAlive says (nothing when its
// Idle is 0); false when the system refused an option.
bool EnableTcpKeepAlive(int iSocket, const TTcpKeepAlive& iKeepAlive);
// Keep-alive and the acknowledgement deadline on a client socket; false when
// the system refused an option (the link works on without it).
bool EnableTcpClientProbes(int iSocket, const TTcpClientProbes& iProbes);

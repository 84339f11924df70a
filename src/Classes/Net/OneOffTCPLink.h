#pragma once
// One TCP connection for one message, on the I/O reactor: look the host up,
// connect, send the bytes, say we are done, read and drop whatever the peer
// answers until it closes or the close time is over, then close. No thread
// waits while the peer is slow or silent: every step is an asynchronous
// operation with its deadline (the connect time-out for lookup and connect
// together, the write time-out for each byte the peer does not take), and a
// stop request ends the exchange at once.
//
// The bytes are shared, never copied: a command file sent to many peers at
// once is held in memory once.

#include "Classes/Net/StreamConnection.h"

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>

struct TOneOffTCPSend {
  std::string Host;
  int Port = 0;
  std::chrono::milliseconds ConnectTimeout{10000};
  // Time the peer may take no byte of ours before the send fails.
  std::chrono::milliseconds WriteTimeout{10000};
  // Time to wait for the peer's close after our last byte (it may answer meanwhile).
  std::chrono::milliseconds CloseTimeout{1000};
  std::stop_token Stop;
};

// Receives the outcome once: empty when every byte went out, otherwise why
// not ("Connection refused", "Connection timed out", "no byte taken for
// 10 s", "Connection aborted" after a stop request). It runs on an I/O
// thread and must not block.
using TOneOffTCPSendDone = std::function<void(const std::string& iError)>;

// Starts the exchange and returns at once.
void SendOverOneOffTCPLink(TOneOffTCPSend iSend, TStreamConnection::TBuffer iBytes, TOneOffTCPSendDone iDone);

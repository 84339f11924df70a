#pragma once
// A UDP socket bound to a local port that sends datagrams to a configured
// host:port and receives datagrams on the I/O reactor (no thread of its own;
// named "UDPReadThread <postfix>" in diagnostics). OnMessage runs on an I/O
// thread, one datagram at a time, and must not block.
//
// The remote host is looked up by the program's resolver when the transport
// starts and again after a send failed, never per datagram: a send finds the
// address looked up already, or fails at once with why there is none
// ("Cannot resolve <host>: <cause>"). A failed lookup is also reported
// through OnError.

#include "Classes/Net/MessageTransport.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>


struct TUdpTransportOptions {
  std::string BindAddress = "0.0.0.0"; // numeric local address to bind
  int LocalPort = 0;                   // 0: any free port
  std::string RemoteHost = {};         // where Send goes
  int RemotePort = 0;
  std::string ThreadNamePostfix = {};
  // Time a send may wait for room in the socket (the system's queue towards
  // a congested or held-up interface); then it fails with an error.
  std::chrono::milliseconds SendTimeout{1000};
  // Time a lookup of RemoteHost may take.
  std::chrono::milliseconds LookupTimeout{10000};
};

class TUdpTransport final : public IMessageTransport {
public:
  explicit TUdpTransport(TUdpTransportOptions iOptions);
  ~TUdpTransport() override;
  TUdpTransport(const TUdpTransport&) = delete;
  TUdpTransport& operator=(const TUdpTransport&) = delete;

  void Start() override;
  void Stop() noexcept override;
  // To RemoteHost:RemotePort. Throws ESocketError when its address is not
  // known (yet) or the socket has no room for SendTimeout.
  void Send(std::string_view iBytes, bool iText = false) override;
  // True when iAddress (numeric) is one of RemoteHost's addresses.
  bool IsRemoteAddress(const std::string& iAddress) const;

  // The port actually bound (after Start).
  int LocalPort() const { return fBoundPort.load(); }

private:
  struct TRemote;    // RemoteHost's addresses and their lookup; shared with the lookup's completion
  struct TReceiver;  // the socket's waits on the reactor; outlives the transport while a wait is pending

  // One datagram to the socket address iPeer, waiting at most SendTimeout for room.
  void SendDatagram(const void* iPeer, unsigned iPeerLength, std::string_view iBytes);

  const TUdpTransportOptions fOptions;
  mutable std::mutex fLock; // Start/Stop and the sends under way
  std::condition_variable fSendsEnded;
  size_t fSendsUnderWay = 0;  // Stop closes the socket only once none uses it
  int fSocket = -1;
  int fInterrupt = -1;  // ends a send waiting for room at Stop
  int fFamily = 0;
  std::atomic<int> fBoundPort{0};
  std::shared_ptr<TReceiver> fReceiver;
  std::shared_ptr<TRemote> fRemote;
};

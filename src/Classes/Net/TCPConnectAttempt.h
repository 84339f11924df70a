#pragma once
// The one way a TCP client connects, on the I/O reactor: the host looked up
// by the program's resolver (an address needs no lookup), then its addresses
// tried in turn until one accepts, all within the connect time-out. Every
// TCP client uses it: the reconnecting device clients, the WebSocket client,
// the one-off command links, mail sessions, the TLS check of a broker and the
// links a dialog's retrieve waits on. Nothing waits on a thread.

#include "Classes/Lanes/IOStrand.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TTCPConnectAttempt : public std::enable_shared_from_this<TTCPConnectAttempt> {
public:
  using TTCP = boost::asio::ip::tcp;
  // On the strand, once: the connected socket (on the strand, close-on-exec,
  // without delay, with the client probes), or why there is none
  // ("Cannot resolve <host>: <cause>", "Connection refused", "Connection
  // timed out", "Connection aborted").
  using TDone = std::function<void(const std::string& iError, std::optional<TTCP::socket> iSocket)>;

  // Starts connecting to iHost:iPort (1..65535) on iStrand.
  static std::shared_ptr<TTCPConnectAttempt> Start(TIOStrand iStrand, std::string iHost, int iPort,
                                                   std::chrono::milliseconds iTimeout, TDone iDone);
  // On the strand: ends the attempt ("Connection aborted"), unless it ended already.
  void Cancel();

  TTCPConnectAttempt(TIOStrand iStrand, std::string iHost, int iPort, TDone iDone);

private:
  void Begin(std::chrono::milliseconds iTimeout);
  void TryEndpoint(size_t iIndex);
  // Ends the attempt when the deadline or a cancel came first.
  bool Ended();
  void Complete(const std::string& iError, std::optional<TTCP::socket> iSocket = std::nullopt);

  TIOStrand fStrand;
  const std::string fHost;
  const int fPort;
  TDone fDone;
  uint64_t fLookup = 0;  // at the resolver while it looks the host up
  boost::asio::steady_timer fTimer;
  std::optional<TTCP::socket> fSocket;
  std::vector<TTCP::endpoint> fEndpoints;
  std::string fLastError = "No address";
  bool fCancelled = false;
  bool fTimedOut = false;
  bool fCompleted = false;
};

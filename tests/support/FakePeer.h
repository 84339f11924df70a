#pragma once
// Scripted network peers on 127.0.0.1 for protocol tests: a TCP server that
// records the raw bytes it receives, answers by rule, pushes bytes in chosen
// chunks and closes on demand; and a UDP peer.

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// 127.0.0.1 at iPort (0: any free port, for a bind).
sockaddr_in Loopback(int iPort);

// A listening socket on a free port of 127.0.0.1 whose accepted sockets take
// little (a 4 KiB receive buffer), for peers that stop reading; oPort is its
// port. Throws std::runtime_error when it cannot listen.
int ListenWithSmallBuffer(int iBacklog, int& oPort);

// A broker or server that has gone silent: connections to it are made (the
// kernel completes them, up to the backlog) and never hear a byte.
class TSilentListener {
public:
  explicit TSilentListener(int iBacklog = 256) : fListen(ListenWithSmallBuffer(iBacklog, fPort)) {}
  ~TSilentListener();
  TSilentListener(const TSilentListener&) = delete;
  TSilentListener& operator=(const TSilentListener&) = delete;
  int Port() const { return fPort; }

private:
  int fPort = 0;
  int fListen;
};

class TFakeTcpPeer {
public:
  // Called on the peer's thread with the bytes received and not yet consumed;
  // it removes what it handled from ioPending and returns the bytes to answer.
  using TByteRule = std::function<std::string(std::string& ioPending)>;
  // Called per received line (without CR LF); returns the answer ("" for none).
  using TLineRule = std::function<std::string(const std::string& iLine)>;

  // Listens on 127.0.0.1 (or the IPv4 address iAddress, in the network
  // namespace of the constructing thread) and a free port. One client at a
  // time: a new connection replaces (closes) the previous one.
  TFakeTcpPeer();
  explicit TFakeTcpPeer(const std::string& iAddress);
  ~TFakeTcpPeer();
  TFakeTcpPeer(const TFakeTcpPeer&) = delete;
  TFakeTcpPeer& operator=(const TFakeTcpPeer&) = delete;

  int Port() const { return fPort; }

  void SetByteRule(TByteRule iRule);
  void SetLineRule(TLineRule iRule);

  // Number of connections accepted so far.
  int Connections() const { return fConnections.load(); }
  bool Connected() const { return fClientConnected.load(); }
  bool WaitForConnections(int iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  bool WaitForDisconnect(std::chrono::milliseconds iTimeout = std::chrono::seconds(10));

  // Every byte received on all connections, in order.
  std::string Received() const;
  bool WaitForReceived(const std::string& iNeedle, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  void ClearReceived();

  // Sends to the current client, in pieces of iChunk bytes (0: at once) with
  // iPause between them. Returns false when no client is connected.
  bool Send(const std::string& iBytes, size_t iChunk = 0,
            std::chrono::milliseconds iPause = std::chrono::milliseconds(0));
  // Closes the current client's connection.
  void CloseClient();
  // Stops accepting: later connection attempts are refused. Resume with Listen().
  void StopListening();
  void Listen();

private:
  void Run();
  void Wake();
  void HandleInput(const char* iData, size_t iLength);
  void CloseHandedOver();

  int fPort = 0;
  uint32_t fAddress = 0;  // network order
  int fListenFd = -1;
  int fClientFd = -1;
  int fWake = -1;
  std::atomic<int> fConnections{0};
  std::atomic<bool> fClientConnected{false};
  std::atomic<bool> fStop{false};
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  std::string fReceived;
  std::string fPending;
  std::vector<int> fClosingFds; // ended by CloseClient, closed by the peer's thread
  TByteRule fByteRule;
  TLineRule fLineRule;
  std::mutex fSendLock;
  std::thread fThread;
};

class TFakeUdpPeer {
public:
  TFakeUdpPeer();
  ~TFakeUdpPeer();
  TFakeUdpPeer(const TFakeUdpPeer&) = delete;
  TFakeUdpPeer& operator=(const TFakeUdpPeer&) = delete;

  int Port() const { return fPort; }
  // Datagrams received so far, each with the sender's port.
  std::vector<std::pair<int, std::string>> Received() const;
  bool WaitForDatagrams(size_t iCount, std::chrono::milliseconds iTimeout = std::chrono::seconds(10));
  void SendTo(int iPort, const std::string& iBytes);

private:
  void Run();
  int fFd = -1;
  int fWake = -1;
  int fPort = 0;
  std::atomic<bool> fStop{false};
  mutable std::mutex fLock;
  std::condition_variable fChanged;
  std::vector<std::pair<int, std::string>> fDatagrams;
  std::thread fThread;
};

} // namespace testutil

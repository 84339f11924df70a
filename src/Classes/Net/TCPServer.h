#pragma once
// A plain TCP server for byte-stream protocols on the I/O reactor: it binds
// the configured address (every local address when empty), accepts clients
// and reads each asynchronously (with an idle tick after each silence); no
// client and no listener has a thread of its own. The handler's calls for a
// client run on the shared worker pool, one at a time and in order, so a
// handler may take locks and publish without holding up an I/O thread. The
// bytes to send are pulled from the handler as the socket takes them. A
// client whose socket refuses every byte for the write time-out is dropped,
// so a client that stops reading costs neither memory nor the other clients'
// time. Who gets in is decided by the shared admission (total, per-address
// share, pause when descriptors run out).

#include "Classes/Net/ServerAdmission.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

class ETCPServerError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct TTCPServerOptions {
  // An address or a host name; surrounding blanks are ignored. Empty: every
  // local address.
  std::string BindIP;
  uint16_t Port = 0;  // 0: any free port (see TTCPServer::GetPort)
  // 100 clients (each holds a descriptor), at most 8 from one address: a
  // flood needs 13 addresses to fill the server.
  TServerLimits Limits{.MaxClients = 100, .MaxClientsPerAddress = 8};
  // Silence after which the handler's ClientNoDataReceived is called (again
  // after each further silence of this length).
  std::chrono::milliseconds IdleTick{1000};
  // Time the socket may refuse any byte before the client is dropped.
  std::chrono::milliseconds WriteTimeout{10000};
  // Names the clients' serial work in diagnostics.
  std::string ThreadName = "TCPServer";
  // Begins the admission's log lines (refusals, descriptor shortage).
  std::string Name = "TCP server";
  TServerLogEvent OnLog;
};

class TTCPServerClient {
public:
  virtual ~TTCPServerClient() = default;
  virtual const std::string& PeerIP() const = 0;
  // Has TakeClientOutput called (again and again as the socket takes the
  // bytes) until it returns nothing. Any thread; never blocks.
  virtual void OutputReady() = 0;
  // Shuts the socket down; ClientDisconnected follows.
  virtual void Disconnect() noexcept = 0;
};

// The calls for one client never overlap and come in order, on a thread of
// the worker pool (never an I/O thread): Connected first, then DataReceived,
// NoDataReceived, TakeClientOutput and ClientFailed as things happen, and
// Disconnected last. An exception from Connected, DataReceived,
// NoDataReceived or TakeClientOutput, and a write that fails, is handed to
// ClientFailed and ends the client.
class ITCPServerHandler {
public:
  virtual ~ITCPServerHandler() = default;
  virtual void ClientConnected(TTCPServerClient& iClient) = 0;
  virtual void ClientDisconnected(TTCPServerClient& iClient) = 0;
  virtual void ClientDataReceived(TTCPServerClient& iClient, std::span<const uint8_t> iData) = 0;
  virtual void ClientNoDataReceived(TTCPServerClient& iClient) = 0;
  virtual std::vector<uint8_t> TakeClientOutput(TTCPServerClient& iClient) = 0;
  virtual void ClientFailed(TTCPServerClient& iClient, const std::string& iError, bool iWhileWriting) = 0;
};

class TTCPServer {
public:
  TTCPServer(TTCPServerOptions iOptions, ITCPServerHandler& iHandler);
  ~TTCPServer();
  TTCPServer(const TTCPServer&) = delete;
  TTCPServer& operator=(const TTCPServer&) = delete;

  // Binds and starts accepting. Throws ETCPServerError naming the address.
  void Start();
  // Stops accepting, disconnects every client and returns once each has had
  // its ClientDisconnected. Not from inside a handler call.
  void Stop() noexcept;
  uint16_t GetPort() const;
  size_t ClientCount() const;
  // Clients turned away by a bound since the server was made.
  uint64_t RefusedCount() const;

private:
  friend class TServedClient;
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

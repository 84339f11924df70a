#pragma once
// The VirtualCore's ECP server: DHD ECP clients (consoles, control systems)
// send 16-byte logic frames to set input logics and receive a logic frame for
// every change. The clients are served on the I/O reactor (no thread of the
// server's own); their logic frames reach the logic core one at a time, in
// the order they arrived, on the worker pool. A change is queued for each
// client (a bounded queue each), so the logic core never waits for a socket,
// and a client that stops reading is dropped when its queue is full.
// Who gets in is decided by the shared server admission (a total and a share
// per address). A client may listen without ever sending: TCP keep-alive
// finds a dead one; a frame once begun must be whole within the frame time.

#include "Classes/Values/GlobalTypes.h"
#include "Classes/Net/ServerAdmission.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

struct TECPServerOptions {
  // An address or a host name; surrounding blanks are ignored. Empty: every
  // local address, IPv4 and IPv6.
  std::string BindIP;
  uint16_t Port = 2008;  // 0: any free port (see Port())
  // Frames waiting for one client behind its write in flight; beyond it the
  // client is dropped (one pass may change every logic of an interlock group).
  size_t MaxQueuedFrames = 65536;
  // ECP clients are consoles and control systems, a handful per studio: 64
  // in all, 8 from one address, so a flood needs 8 addresses to fill it.
  TServerLimits Limits{.MaxClients = 64, .MaxClientsPerAddress = 8};
  // The 16 bytes of a frame, from its first byte on (bytes trickling in do
  // not extend it).
  std::chrono::milliseconds FrameTimeout{10000};
  // A client silent this long is probed by TCP keep-alive; one that answers
  // no probe (every 10 s, 6 times) is gone.
  std::chrono::seconds KeepAliveIdle{60};
  // Names the server's serial work in diagnostics.
  std::string ThreadName = "ECPServer";
  std::string Name = "ECP server";
};

class TVirtualCoreECPServer {
public:
  // A client's logic frame (0x110E0000, length 3); one at a time, never on an I/O thread.
  using TLogicEvent = std::function<void(int iLogic, bool iValue)>;
  using TLogEvent = std::function<void(TLogLevel iLevel, const std::string& iText)>;

  TVirtualCoreECPServer(TECPServerOptions iOptions, TLogicEvent iOnLogic, TLogEvent iOnLog);
  // Stops first.
  ~TVirtualCoreECPServer();
  TVirtualCoreECPServer(const TVirtualCoreECPServer&) = delete;
  TVirtualCoreECPServer& operator=(const TVirtualCoreECPServer&) = delete;

  // The address and port of the next Start (while stopped).
  void Configure(std::string iBindIP, uint16_t iPort);
  // Binds and starts serving; throws std::runtime_error naming the address
  // when the port cannot be bound.
  void Start();
  // Closes every client and returns once each is gone and no logic event
  // runs any more. Idempotent; not from inside the logic event.
  void Stop();
  bool Active() const;
  // The bound port (after Start).
  uint16_t Port() const;
  size_t ClientCount() const;
  // Clients turned away by a bound since the server was made.
  uint64_t RefusedCount() const;

  // Queues the logic frame for every connected client, in the order of the
  // client list; returns at once. Any thread.
  void Broadcast(int iLogic, bool iValue);

private:
  friend class TECPServedClient;
  struct TImpl;
  std::unique_ptr<TImpl> fImpl;
};

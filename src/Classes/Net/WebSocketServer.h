#pragma once
// WebSocket end points on sockets taken over from the HTTP server, on the
// I/O reactor: no thread per connection.
//
// TSimpleWSConnection reads frames asynchronously and writes from a bounded
// queue of encoded frames, so senders never wait for the network; a frame
// pushed to many connections is encoded once and the same bytes go to every
// queue. A peer that lets its queue overflow is dropped, and so is one that
// stays silent: after PingInterval without a frame from the peer it is
// pinged, and closed when nothing arrives within PongTimeout. The server's
// events for one connection run on the worker pool, one at a time and in
// order (new connection, messages, closed), so they may block without
// holding up an I/O thread; the next frame is read once a message has been
// handled. TSimpleWSServer answers the upgrade handshake and keeps the set of
// live connections for send-to-one, broadcast and disconnect-all.

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/StreamConnection.h"
#include "Classes/Net/WebSocketFrames.h"

class TLaneRunner;

struct TWebSocketConnectionOptions {
  TWebSocketFrameLimits Limits;
  // Payload bytes and packets a connection may have waiting to be written;
  // beyond either the peer is taken as stalled and disconnected.
  size_t MaxQueuedBytes = 64 * 1024 * 1024;
  size_t MaxQueuedPackets = 1'000'000;
  // Silence from the peer after which it is pinged, and the time it then has
  // to send anything (a pong, normally) before it is disconnected.
  std::chrono::milliseconds PingInterval{30000};
  std::chrono::milliseconds PongTimeout{30000};
  // Names the connections' work in diagnostics.
  std::string WriterThreadName = "WSWriter";
};

using TSimpleWSPacketPtr = std::shared_ptr<const TSimpleWSPacket>;

class TSimpleWSServer;

class TSimpleWSConnection final : public TStreamConnection {
public:
  // Made by TSimpleWSServer::Upgrade.
  TSimpleWSConnection(THTTPSwitchedSocket&& ioSocket, TWebSocketConnectionOptions iOptions, TSimpleWSServer& iServer);
  ~TSimpleWSConnection() override;

  // Thread-safe and never blocking: queues the packet. False when it was not
  // queued (connection closing, or the queue limit was reached, in which
  // case the connection is disconnected).
  bool SendPacket(const TSimpleWSPacket& iPacket);
  bool SendPacket(TSimpleWSPacketPtr iPacket);
  // The same, with a frame already encoded (iPayloadSize counts against the limit).
  bool SendFrame(TBuffer iFrame, size_t iPayloadSize);
  // Closes the connection; the server's closed event follows.
  void Disconnect();

  const std::string& IP() const { return fIP; }
  uint16_t Port() const { return fPort; }

private:
  friend class TSimpleWSServer;
  void Begin();
  bool OnData(std::span<const uint8_t> iData) override;
  void OnEnded() override;
  // On the strand: reads what the buffer holds; true when more bytes are needed.
  bool Parse();
  // How far the buffer holds what the next ReadNext needs.
  enum class TScan { NeedMore, Ready };
  TScan Scan();
  // Drops what waits, sends a close frame with iPayload and closes.
  void EndWith(std::vector<uint8_t> iPayload);
  void CheckAlive();
  // On the pool: the server's events, in order.
  void Run();
  // Any thread: a run of the server's events.
  void ScheduleEvents();
  // Any thread: back to the strand to read on after a message was handled.
  void ReadOn();
  std::shared_ptr<TSimpleWSConnection> Self();

  class TBufferSource;
  using TClock = std::chrono::steady_clock;

  const TWebSocketConnectionOptions fOptions;
  TSimpleWSServer& fServer;
  const std::string fIP;
  const uint16_t fPort;

  // Strand only.
  std::vector<uint8_t> fIn;  // bytes received; fIn[fInPos..] not yet read by the frame reader
  size_t fInPos = 0;
  size_t fScanPos = 0;           // the first frame not yet known to be complete
  uint64_t fScanMessageBytes = 0;  // payload of the fragments before it
  std::unique_ptr<TBufferSource> fSource;
  std::unique_ptr<TWebSocketFrameReader> fReader;
  bool fDispatching = false;  // a message is with the server's events
  bool fStopped = false;      // closing: nothing more is read
  boost::asio::steady_timer fAliveTimer;
  TClock::time_point fLastReceived{};
  TClock::time_point fPingSent{};

  // The server's events.
  bool fAnnounced = false;  // runs only
  std::mutex fEventLock;    // guards the runner, the message and fEnded
  std::shared_ptr<TLaneRunner> fRunner;
  std::unique_ptr<TSimpleWSPacket> fMessage;
  bool fEnded = false;
};

class TSimpleWSServer {
public:
  using TServerConnectionEvent = std::function<void(TSimpleWSServer& iSender, TSimpleWSConnection& iConnection)>;
  using TServerPacketReceivedEvent = std::function<void(TSimpleWSServer& iSender, TSimpleWSConnection& iConnection,
                                                        const TSimpleWSPacket& iPacket)>;
  using TServerTextDataReceivedEvent =
      std::function<void(TSimpleWSServer& iSender, TSimpleWSConnection& iConnection, const std::string& iText)>;
  using TServerBinaryDataReceivedEvent = std::function<void(
      TSimpleWSServer& iSender, TSimpleWSConnection& iConnection, const std::vector<uint8_t>& iData)>;

  explicit TSimpleWSServer(TWebSocketConnectionOptions iOptions = {});
  // Disconnects every live connection. The HTTP server that took the
  // upgrades must be stopped before the server is destroyed.
  ~TSimpleWSServer();
  TSimpleWSServer(const TSimpleWSServer&) = delete;
  TSimpleWSServer& operator=(const TSimpleWSServer&) = delete;

  // Answers the handshake of a request that is to become a WebSocket; when
  // it succeeds the HTTP server hands the socket over after the reply. When
  // the HTTP server takes no more upgraded connections the answer is 503
  // "Too many WebSocket connections".
  void Upgrade(THTTPServerContext& ioContext);

  // Queue to one connection, if it is still live.
  bool SendTo(const TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket);
  // Queue to every live connection except iExceptTo (nullptr: all); the
  // frame is encoded once.
  void Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo = nullptr);
  void DisconnectAll();
  size_t ConnectionCount() const;

  // Set before the server is used; called on the worker pool, one at a time
  // for each connection.
  TServerConnectionEvent OnNewConnection;
  TServerConnectionEvent OnConnectionClosed;
  TServerPacketReceivedEvent OnPacketReceived;
  TServerTextDataReceivedEvent OnTextReceived;
  TServerBinaryDataReceivedEvent OnBinaryDataReceived;

private:
  friend class TSimpleWSConnection;
  std::shared_ptr<TStreamConnection> Adopt(THTTPSwitchedSocket&& ioSocket);
  void Remove(const TSimpleWSConnection* iConnection);

  TWebSocketConnectionOptions fOptions;
  mutable std::mutex fConnectionsLock;
  std::map<const TSimpleWSConnection*, std::shared_ptr<TSimpleWSConnection>> fConnections;
};

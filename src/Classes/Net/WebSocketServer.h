#pragma once
// WebSocket end points on sockets taken over from the HTTP server.
//
// TSimpleWSConnection runs one WebSocket: its reader on the calling thread
// (the HTTP server's thread of that request) and a writer thread of its own,
// fed by a bounded queue, so senders never wait for the network. A peer that
// lets its queue overflow is dropped, and so is one that stays silent: after
// PingInterval without a frame from the peer it is pinged, and closed when
// nothing arrives within PongTimeout. TSimpleWSServer answers the upgrade
// handshake and keeps the set of live connections for send-to-one, broadcast
// and disconnect-all.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Classes/Net/HTTPServer.h"
#include "Classes/Net/SocketStream.h"
#include "Classes/Net/WebSocketFrames.h"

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
  std::string WriterThreadName = "WSWriter";
};

using TSimpleWSPacketPtr = std::shared_ptr<const TSimpleWSPacket>;

class TSimpleWSConnection {
public:
  using TPacketReceivedEvent = std::function<void(TSimpleWSConnection& iSender, const TSimpleWSPacket& iPacket)>;
  using TTextDataReceivedEvent = std::function<void(TSimpleWSConnection& iSender, const std::string& iText)>;
  using TBinaryDataReceivedEvent =
      std::function<void(TSimpleWSConnection& iSender, const std::vector<uint8_t>& iData)>;

  // iStream must outlive the connection. iMasking: frames written by this
  // end are masked (client role).
  TSimpleWSConnection(ISocketStream& iStream, bool iMasking, TWebSocketConnectionOptions iOptions = {});
  ~TSimpleWSConnection();
  TSimpleWSConnection(const TSimpleWSConnection&) = delete;
  TSimpleWSConnection& operator=(const TSimpleWSConnection&) = delete;

  // Runs the reader until the WebSocket ends (close frame, protocol error,
  // read error, or an exception from a handler), then stops the writer and
  // sends a close frame (with the status code of a protocol error, empty
  // otherwise). Throws only when that close frame cannot be written.
  void Execute();
  // Thread-safe and never blocking: queues the packet for the writer. False
  // when it was not queued (writer gone, or the queue limit was reached, in
  // which case the connection is disconnected).
  bool SendPacket(const TSimpleWSPacket& iPacket);
  bool SendPacket(TSimpleWSPacketPtr iPacket);
  // Shuts the socket down; a running Execute ends with a read error.
  void Disconnect();

  const std::string& IP() const { return fIP; }
  uint16_t Port() const { return fPort; }

  // Run on the reader's thread; set before Execute.
  TPacketReceivedEvent OnPacketReceived;
  TTextDataReceivedEvent OnTextDataReceived;
  TBinaryDataReceivedEvent OnBinaryDataReceived;

private:
  void WriteLoop();
  // On the writer, with fQueueLock held: pings a silent peer, and false when
  // it has been silent too long. oWakeAt: when to look again.
  bool CheckAlive(TSimpleWSPacketPtr& oPing, std::chrono::steady_clock::time_point& oWakeAt);
  void WriteFrame(const TSimpleWSPacket& iPacket);
  void StopWriter();
  void Dispatch(const TSimpleWSPacket& iPacket);

  ISocketStream& fStream;
  bool fMasking;
  TWebSocketConnectionOptions fOptions;
  std::string fIP;
  uint16_t fPort;

  std::mutex fQueueLock;  // guards the queue, the pending pong and the writer's state
  std::condition_variable fWriteEvent;
  std::deque<TSimpleWSPacketPtr> fWriteQueue;
  size_t fQueuedBytes = 0;
  bool fPendingPong = false;
  std::vector<uint8_t> fPendingPongPayload;
  bool fTerminated = false;
  bool fWriterFailed = false;
  // Steady-clock ticks: the last frame from the peer, and our unanswered ping (0: none).
  std::atomic<int64_t> fLastReceived{0};
  int64_t fPingSent = 0;

  std::mutex fWriteLock;  // one frame at a time on the socket
  std::thread fWriteThread;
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
  // Disconnects every live connection. The HTTP server running Upgrade calls
  // must be stopped before the server is destroyed.
  ~TSimpleWSServer();
  TSimpleWSServer(const TSimpleWSServer&) = delete;
  TSimpleWSServer& operator=(const TSimpleWSServer&) = delete;

  // Answers the handshake of a request that is to become a WebSocket and,
  // when it succeeds, runs the WebSocket to its end before returning. When
  // the HTTP server takes no more upgraded connections the answer is 503
  // "Too many WebSocket connections".
  void Upgrade(THTTPServerContext& ioContext);

  // Queue to one connection, if it is still live.
  bool SendTo(const TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket);
  // Queue to every live connection except iExceptTo (nullptr: all).
  void Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo = nullptr);
  void DisconnectAll();
  size_t ConnectionCount() const;

  // Set before the server is used; called on the reader threads.
  TServerConnectionEvent OnNewConnection;
  TServerConnectionEvent OnConnectionClosed;
  TServerPacketReceivedEvent OnPacketReceived;
  TServerTextDataReceivedEvent OnTextReceived;
  TServerBinaryDataReceivedEvent OnBinaryDataReceived;

private:
  TWebSocketConnectionOptions fOptions;
  mutable std::mutex fConnectionsLock;
  std::set<TSimpleWSConnection*> fConnections;
};

/*
 * Serves WebSocket links upgraded from the HTTP server. TSimpleWSServer answers the upgrade
 * request, adopts the switched socket as a TSimpleWSConnection, and keeps each live connection in
 * a set keyed by its address; that set is used for sending, broadcasting and disconnecting. Each
 * connection collects incoming bytes on the I/O executor (OnData). Scan holds parsing back until
 * the frame reader can reach a result without running short. Parse then answers pings and closes,
 * and hands each whole message under fEventLock to a lane runner. The runner's Run delivers the
 * server's events on a worker, then posts ReadOn back, so reading pauses while a message is out.
 * When the stream ends, OnEnded wakes the runner one last time to report the closure, leave the
 * set and call Release.
 */
#include "Classes/Net/WebSocketServer.h"

#include "Classes/Lanes/LaneRunner.h"
#include "Classes/Work/WorkerPool.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

// The frame reader's view of the bytes received so far. The connection asks
// for a frame only once the bytes it needs are there (Scan).
class TSimpleWSConnection::TBufferSource final : public IByteSource {
public:
  explicit TBufferSource(TSimpleWSConnection& iOwner) : fOwner(iOwner) {}
  void ReadExact(uint8_t* oData, size_t iCount) override
  {
    // A short buffer surfaces as EWebSocketReadError, which Parse handles like any other reader
    // failure by ending the link.
    if (fOwner.fIn.size() - fOwner.fInPos < iCount) throw EWebSocketReadError("Connection closed");
    std::memcpy(oData, fOwner.fIn.data() + fOwner.fInPos, iCount);
    fOwner.fInPos += iCount;
  }

private:
  TSimpleWSConnection& fOwner;
};

namespace {

TStreamConnectionOptions StreamOptions(const THTTPSwitchedSocket& iSocket, const TWebSocketConnectionOptions& iOptions)
{
  TStreamConnectionOptions options;
  options.WriteTimeout = iSocket.WriteTimeout;
  options.CloseLingerTimeout = iSocket.CloseLingerTimeout;
  options.NotReading = iSocket.NotReading;
  options.MaxQueuedBytes = iOptions.MaxQueuedBytes;
  options.MaxQueuedBuffers = iOptions.MaxQueuedPackets;
  // The read chunk is at least 4096 bytes, even when the reader's chunk size is smaller.
  options.ReadChunk = std::max<size_t>(iOptions.Limits.RXBufferSize, 4096);
  // A push goes to every client: written at once where the socket takes it.
  options.DirectSend = true;
  return options;
}

TStreamConnection::TBuffer Encode(const TSimpleWSPacket& iPacket)
{
  // The encoded frame is shared and immutable, so Broadcast can hand the same buffer to every
  // connection.
  return std::make_shared<const std::vector<uint8_t>>(EncodeWebSocketFrame(iPacket));
}

} // namespace

TSimpleWSConnection::TSimpleWSConnection(THTTPSwitchedSocket&& ioSocket, TWebSocketConnectionOptions iOptions,
                                         TSimpleWSServer& iServer)
    : TStreamConnection(std::move(ioSocket.Socket), StreamOptions(ioSocket, iOptions)), fOptions([&] {
        // A server reads masked frames only.
        iOptions.Limits.ExpectMasked = true;
        return std::move(iOptions);
      }()),
      fServer(iServer), fIP(std::move(ioSocket.PeerIP)), fPort(ioSocket.PeerPort),
      fSource(std::make_unique<TBufferSource>(*this)), fReader(std::make_unique<TWebSocketFrameReader>(*fSource, fOptions.Limits)),
      fAliveTimer(Executor())
{
}

TSimpleWSConnection::~TSimpleWSConnection()
{
  NameTask(this, {});
}

std::shared_ptr<TSimpleWSConnection> TSimpleWSConnection::Self()
{
  return std::static_pointer_cast<TSimpleWSConnection>(shared_from_this());
}

// Self relies on shared_from_this, so Begin may run only once a shared_ptr owns the connection;
// Adopt calls it straight after make_shared.
void TSimpleWSConnection::Begin()
{
  NameTask(this, fOptions.WriterThreadName + " " + fIP);
  // The runner holds only a weak pointer, so a pending run does not keep a released connection
  // alive; after each run it goes idle until it is scheduled again.
  auto runner = TLaneRunner::Create([weak = std::weak_ptr(Self())] {
    if (const auto self = weak.lock()) self->Run();
    return TLaneRunner::TNext::Idle();
  });
  {
    // A disconnect may already have come (its event waits for this runner).
    std::lock_guard guard(fEventLock);
    fRunner = runner;
  }
  // The first run delivers the new-connection event. The liveness check starts on the I/O executor
  // with the clock set to now, so the first ping waits a full PingInterval.
  runner->Schedule();
  boost::asio::post(Executor(), [self = Self()] {
    self->fLastReceived = TClock::now();
    self->CheckAlive();
  });
}

bool TSimpleWSConnection::SendPacket(const TSimpleWSPacket& iPacket)
{
  return SendFrame(Encode(iPacket), iPacket.Payload.size());
}

bool TSimpleWSConnection::SendPacket(TSimpleWSPacketPtr iPacket)
{
  return SendPacket(*iPacket);
}

bool TSimpleWSConnection::SendFrame(TBuffer iFrame, size_t iPayloadSize)
{
  return Send(std::move(iFrame), iPayloadSize);
}

void TSimpleWSConnection::Disconnect()
{
  Close();
}

bool TSimpleWSConnection::OnData(std::span<const uint8_t> iData)
{
  // Any byte counts as a sign of life, even after the link has stopped. The result tells the
  // stream whether to keep reading: false while a message is being dispatched or once the link is
  // ended.
  fLastReceived = TClock::now();
  if (fStopped) return false;
  fIn.insert(fIn.end(), iData.begin(), iData.end());
  return Parse();
}

// Walks frame headers from fScanPos without consuming anything, and reports Ready once ReadNext
// can finish on the bytes at hand. Complete non-final fragments are skipped, their lengths summed
// in fScanMessageBytes. Example: limit 1048576, fragments of 600000 and 500000 bytes; after the
// first, room is 448576, so the second header alone gives Ready and the reader refuses it with
// 1009.
TSimpleWSConnection::TScan TSimpleWSConnection::Scan()
{
  for (;;) {
    const size_t pos = fScanPos;
    const size_t available = fIn.size() - pos;
    if (available < 2) return TScan::NeedMore;
    const uint8_t b0 = fIn[pos];
    const uint8_t b1 = fIn[pos + 1];
    uint64_t length = b1 & 0x7F;
    // The length first: the reader refuses a frame by it before the mask key.
    const size_t lengthEnd = 2 + (length == 126 ? 2 : length == 127 ? 8 : 0);
    const size_t header = lengthEnd + ((b1 & 0x80) != 0 ? 4 : 0);
    if (available < lengthEnd) return TScan::NeedMore;
    if (length == 126) {
      length = (uint64_t(fIn[pos + 2]) << 8) | fIn[pos + 3];
    } else if (length == 127) {
      length = 0;
      for (size_t i = 0; i < 8; ++i) length = (length << 8) | fIn[pos + 2 + i];
    }
    const bool control = (b0 & 0x08) != 0;
    const bool fin = (b0 & 0x80) != 0;
    // std::min keeps the subtraction from wrapping below zero.
    const uint64_t room = fOptions.Limits.MaxPayloadSize - std::min(fScanMessageBytes, fOptions.Limits.MaxPayloadSize);
    // A frame the reader refuses at its header is handed to it at once.
    if (control ? length > cWebSocketMaxControlPayload : length > room) return TScan::Ready;
    // Comparing available - header with length avoids adding header to a 64-bit length, which
    // could overflow.
    if (available < header || available - header < length) return TScan::NeedMore;
    if (control || fin) return TScan::Ready;
    fScanMessageBytes += length;
    fScanPos = pos + header + length;
  }
}

bool TSimpleWSConnection::Parse()
{
  // While a message is out for dispatch, or after the link ended, nothing more is parsed.
  while (!fStopped && !fDispatching) {
    if (Scan() == TScan::NeedMore) {
      // What has been read goes; the frame under way stays.
      if (fInPos > 0 && (fInPos == fIn.size() || fInPos >= 64 * 1024)) {
        fIn.erase(fIn.begin(), fIn.begin() + static_cast<std::ptrdiff_t>(fInPos));
        fScanPos -= fInPos;
        fInPos = 0;
      }
      return true;
    }
    auto packet = std::make_unique<TSimpleWSPacket>();
    TWebSocketFrameReader::TResult result;
    try {
      result = fReader->ReadNext(*packet);
    } catch (const EWebSocketProtocolError& e) {
      // The peer learns why it is refused.
      EndWith(WebSocketClosePayload(e.CloseCode()));
      return false;
    } catch (...) {
      EndWith({});
      return false;
    }
    // The reader has consumed everything up to the returned frame, so scanning restarts there with
    // no fragment bytes counted.
    fScanPos = fInPos;
    fScanMessageBytes = 0;
    switch (result) {
      case TWebSocketFrameReader::wrPing:
        // A pong owed goes before anything queued; only the latest
        // unanswered ping is answered.
        SendUrgent(Encode(TSimpleWSPacket::NewPong(std::move(packet->Payload))));
        break;
      // A peer's close frame is answered with a close frame without a status code, and reading
      // stops.
      case TWebSocketFrameReader::wrClose: EndWith({}); return false;
      case TWebSocketFrameReader::wrOtherControl: break;
      case TWebSocketFrameReader::wrMessage: {
        {
          std::lock_guard guard(fEventLock);
          fMessage = std::move(packet);
        }
        // Reading goes on once the server's events have had the message.
        fDispatching = true;
        ScheduleEvents();
        // Returning false pauses reading; ReadOn resumes it after Run has delivered the message.
        return false;
      }
    }
  }
  return false;
}

void TSimpleWSConnection::ScheduleEvents()
{
  std::shared_ptr<TLaneRunner> runner;
  {
    std::lock_guard guard(fEventLock);
    runner = fRunner;
  }
  if (runner) runner->Schedule();
}

void TSimpleWSConnection::ReadOn()
{
  boost::asio::post(Executor(), [self = Self()] {
    self->fDispatching = false;
    if (self->Parse()) self->ResumeReading();
  });
}

void TSimpleWSConnection::EndWith(std::vector<uint8_t> iPayload)
{
  // fStopped is set first, so bytes that arrive while Finish sends the close frame are ignored.
  fStopped = true;
  TSimpleWSPacket close = TSimpleWSPacket::Create(wsoClose);
  close.Payload = std::move(iPayload);
  Finish(Encode(close));
}

// Runs on the I/O executor and rearms one timer. A ping is due PingInterval after the last
// received byte, and any byte counts, not only a pong. Example: PingInterval 30 s, PongTimeout 10
// s, silence from 0 s: ping at 30 s, close at 40 s unless something arrives.
void TSimpleWSConnection::CheckAlive()
{
  if (fStopped || Closing()) return;
  const auto now = TClock::now();
  TClock::time_point wakeAt;
  if (fPingSent > fLastReceived) {
    // Our ping is unanswered.
    const auto giveUp = fPingSent + fOptions.PongTimeout;
    if (now >= giveUp) {
      Close();
      return;
    }
    wakeAt = giveUp;
  } else if (const auto pingAt = fLastReceived + fOptions.PingInterval; now < pingAt) {
    wakeAt = pingAt;
  } else {
    fPingSent = now;
    SendPacket(TSimpleWSPacket::Create(wsoPing));
    wakeAt = now + fOptions.PongTimeout;
  }
  fAliveTimer.expires_at(wakeAt);
  fAliveTimer.async_wait([self = Self()](const boost::system::error_code& iError) {
    // A cancelled wait, as after OnEnded, does not rearm the timer.
    if (!iError) self->CheckAlive();
  });
}

void TSimpleWSConnection::OnEnded()
{
  // Cancelling the timer stops liveness checks on an ended link; fEnded tells the next Run to
  // report the closure.
  fAliveTimer.cancel();
  {
    std::lock_guard guard(fEventLock);
    fEnded = true;
  }
  ScheduleEvents();
}

void TSimpleWSConnection::Run()
{
  TSimpleWSServer& server = fServer;
  // Handler failures are posted to the I/O executor, where fStopped and EndWith are used. They end
  // the link with a close frame unless it has already stopped.
  auto failed = [this] {
    boost::asio::post(Executor(), [self = Self()] {
      if (!self->fStopped) self->EndWith({});
    });
  };
  // The new-connection event comes first, and only once, before any message.
  if (!fAnnounced) {
    fAnnounced = true;
    try {
      if (server.OnNewConnection) server.OnNewConnection(server, *this);
    } catch (...) {
      failed();
    }
  }
  std::unique_ptr<TSimpleWSPacket> message;
  bool ended;
  {
    std::lock_guard guard(fEventLock);
    message = std::move(fMessage);
    ended = fEnded;
  }
  // A message that meets the end of the link is dropped without events.
  if (message && !ended) {
    try {
      if (server.OnPacketReceived) server.OnPacketReceived(server, *this, *message);
      if (message->Opcode == wsoText) {
        // The frame reader lets only valid UTF-8 through.
        if (server.OnTextReceived) server.OnTextReceived(server, *this, std::string(message->PayloadText()));
      } else if (message->Opcode == wsoBinary) {
        if (server.OnBinaryDataReceived) server.OnBinaryDataReceived(server, *this, message->Payload);
      }
      // Reading resumes only after every handler has returned. When a handler throws, ReadOn is
      // skipped and reading stays paused until the posted EndWith ends the link.
      ReadOn();
    } catch (...) {
      // A handler's exception ends this WebSocket, with a close frame.
      failed();
    }
  }
  // The end is handled in this order: the closed event, removal from the set, the runner stopped
  // under the lock ScheduleEvents takes, then Release.
  if (ended) {
    try {
      if (server.OnConnectionClosed) server.OnConnectionClosed(server, *this);
    } catch (...) {
      // the connection is gone either way
    }
    server.Remove(this);
    {
      std::lock_guard guard(fEventLock);
      fRunner->Stop();
    }
    Release();
  }
}

// ---------------------------------------------------------------------------

TSimpleWSServer::TSimpleWSServer(TWebSocketConnectionOptions iOptions) : fOptions(std::move(iOptions)) {}

TSimpleWSServer::~TSimpleWSServer()
{
  // DisconnectAll only starts each connection's close; each entry leaves the set once its runner
  // reports the end.
  DisconnectAll();
}

void TSimpleWSServer::Upgrade(THTTPServerContext& ioContext)
{
  auto& response = ioContext.Response;
  // Only version 13 is accepted; any other version gets 426 with the supported version in a
  // header.
  if (ioContext.Request.GetHeader("Sec-WebSocket-Version") != "13") {
    response.SetText(426, "Upgrade Required", "");
    response.Headers.emplace_back("Sec-WebSocket-Version", "13");
    return;
  }
  const std::string key = ioContext.Request.GetHeader("Sec-WebSocket-Key");
  if (key.empty()) {
    response.SetText(400, "Bad Request", "Sec-WebSocket-Key header missing");
    return;
  }
  // The 101 response carries the accept value derived from the client's key.
  response.Code = 101;
  response.Reason = "Switching Protocols";
  response.Headers.emplace_back("Connection", "Upgrade");
  response.Headers.emplace_back("Upgrade", "websocket");
  response.Headers.emplace_back("Sec-WebSocket-Accept", WebSocketAcceptKey(key));
  if (!ioContext.SwitchProtocols([this](THTTPSwitchedSocket&& ioSocket) { return Adopt(std::move(ioSocket)); })) {
    // When SwitchProtocols refuses the switch, the prepared 101 is replaced by 503 and the HTTP
    // connection closes.
    response = THTTPServerResponse();
    response.SetText(503, "Service Unavailable", "Too many WebSocket connections");
    response.CloseConnection = true;
  }
}

std::shared_ptr<TStreamConnection> TSimpleWSServer::Adopt(THTTPSwitchedSocket&& ioSocket)
{
  auto connection = std::make_shared<TSimpleWSConnection>(std::move(ioSocket), fOptions, *this);
  {
    std::lock_guard guard(fConnectionsLock);
    // The set holds the owning pointer, keyed by the raw address that SendTo and Remove look up.
    fConnections.emplace(connection.get(), connection);
  }
  // Its new-connection event finds it in the set.
  connection->Begin();
  return connection;
}

void TSimpleWSServer::Remove(const TSimpleWSConnection* iConnection)
{
  std::lock_guard guard(fConnectionsLock);
  fConnections.erase(iConnection);
}

bool TSimpleWSServer::SendTo(const TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket)
{
  // The pointer is taken under the lock but the send happens outside it. An unknown or removed
  // connection gives false.
  std::shared_ptr<TSimpleWSConnection> connection;
  {
    std::lock_guard guard(fConnectionsLock);
    auto it = fConnections.find(iConnection);
    if (it == fConnections.end()) return false;
    connection = it->second;
  }
  return connection->SendPacket(iPacket);
}

void TSimpleWSServer::Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo)
{
  // One frame, encoded once, for every queue.
  const TStreamConnection::TBuffer frame = Encode(iPacket);
  // Unlike SendTo, each send runs while the set is locked. iExceptTo skips one connection; nullptr
  // skips none.
  std::lock_guard guard(fConnectionsLock);
  for (const auto& [key, connection] : fConnections) {
    if (key != iExceptTo) connection->SendFrame(frame, iPacket.Payload.size());
  }
}

void TSimpleWSServer::DisconnectAll()
{
  std::lock_guard guard(fConnectionsLock);
  for (const auto& [key, connection] : fConnections) connection->Disconnect();
}

size_t TSimpleWSServer::ConnectionCount() const
{
  std::lock_guard guard(fConnectionsLock);
  return fConnections.size();
}

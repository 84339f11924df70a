#include "Classes/Net/WebSocketServer.h"

#include <random>

#include "Classes/SimpleThread.h"

TSimpleWSConnection::TSimpleWSConnection(ISocketStream& iStream, bool iMasking, TWebSocketConnectionOptions iOptions)
    : fStream(iStream), fMasking(iMasking), fOptions(std::move(iOptions)), fIP(iStream.PeerIP()),
      fPort(iStream.PeerPort())
{
  // A server reads masked frames only, a client unmasked ones.
  fOptions.Limits.ExpectMasked = !fMasking;
}

namespace {

using TClock = std::chrono::steady_clock;

int64_t NowTicks()
{
  return TClock::now().time_since_epoch().count();
}

} // namespace

TSimpleWSConnection::~TSimpleWSConnection()
{
  StopWriter();
}

bool TSimpleWSConnection::SendPacket(const TSimpleWSPacket& iPacket)
{
  return SendPacket(std::make_shared<const TSimpleWSPacket>(iPacket));
}

bool TSimpleWSConnection::SendPacket(TSimpleWSPacketPtr iPacket)
{
  bool overflow = false;
  {
    std::lock_guard guard(fQueueLock);
    if (fWriterFailed || fTerminated) return false;
    if (fQueuedBytes + iPacket->Payload.size() > fOptions.MaxQueuedBytes ||
        fWriteQueue.size() >= fOptions.MaxQueuedPackets) {
      overflow = true;
    } else {
      fQueuedBytes += iPacket->Payload.size();
      fWriteQueue.push_back(std::move(iPacket));
    }
  }
  if (overflow) {
    // The peer does not take what it is sent: drop it rather than let its
    // queue grow without end.
    Disconnect();
    return false;
  }
  fWriteEvent.notify_one();
  return true;
}

void TSimpleWSConnection::Disconnect()
{
  fStream.Disconnect();
}

void TSimpleWSConnection::WriteFrame(const TSimpleWSPacket& iPacket)
{
  std::vector<uint8_t> frame;
  if (fMasking) {
    thread_local std::mt19937 generator{std::random_device{}()};
    std::array<uint8_t, 4> key{};
    for (auto& b : key) b = static_cast<uint8_t>(generator() & 0xFF);
    AppendWebSocketFrame(frame, iPacket.Opcode, iPacket.Payload, &key);
  } else {
    AppendWebSocketFrame(frame, iPacket.Opcode, iPacket.Payload);
  }
  std::lock_guard guard(fWriteLock);
  fStream.Write(frame);
}

bool TSimpleWSConnection::CheckAlive(TSimpleWSPacketPtr& oPing, TClock::time_point& oWakeAt)
{
  const int64_t now = NowTicks();
  const int64_t lastReceived = fLastReceived.load();
  if (fPingSent > lastReceived) {
    // Our ping is unanswered.
    const int64_t giveUp = fPingSent + TClock::duration(fOptions.PongTimeout).count();
    if (now >= giveUp) return false;
    oWakeAt = TClock::time_point(TClock::duration(giveUp));
    return true;
  }
  const int64_t pingAt = lastReceived + TClock::duration(fOptions.PingInterval).count();
  if (now < pingAt) {
    oWakeAt = TClock::time_point(TClock::duration(pingAt));
    return true;
  }
  fPingSent = now;
  oPing = std::make_shared<const TSimpleWSPacket>(TSimpleWSPacket::Create(wsoPing));
  oWakeAt = TClock::now() + fOptions.PongTimeout;
  return true;
}

void TSimpleWSConnection::WriteLoop()
{
  NameCurrentThread(fOptions.WriterThreadName);
  try {
    for (;;) {
      TSimpleWSPacketPtr packet;
      {
        std::unique_lock lock(fQueueLock);
        TClock::time_point wakeAt;
        if (!CheckAlive(packet, wakeAt)) {
          lock.unlock();
          // Silent for too long: the reader ends with a read error.
          Disconnect();
          return;
        }
        if (!packet) {
          fWriteEvent.wait_until(lock, wakeAt,
                                 [this] { return fTerminated || fPendingPong || !fWriteQueue.empty(); });
          if (fTerminated) return;
          // A pong owed goes before anything queued.
          if (fPendingPong) {
            fPendingPong = false;
            packet =
                std::make_shared<const TSimpleWSPacket>(TSimpleWSPacket::NewPong(std::move(fPendingPongPayload)));
            fPendingPongPayload.clear();
          } else if (!fWriteQueue.empty()) {
            packet = std::move(fWriteQueue.front());
            fWriteQueue.pop_front();
            fQueuedBytes -= packet->Payload.size();
          }
        }
      }
      if (packet) WriteFrame(*packet);
    }
  } catch (...) {
    // A write error ends the writer only; the reader runs on until the peer
    // closes or a read fails.
    std::lock_guard guard(fQueueLock);
    fWriterFailed = true;
    fWriteQueue.clear();
    fQueuedBytes = 0;
  }
}

void TSimpleWSConnection::StopWriter()
{
  {
    std::lock_guard guard(fQueueLock);
    fTerminated = true;
  }
  fWriteEvent.notify_all();
  if (fWriteThread.joinable()) fWriteThread.join();
}

void TSimpleWSConnection::Dispatch(const TSimpleWSPacket& iPacket)
{
  if (OnPacketReceived) OnPacketReceived(*this, iPacket);
  if (iPacket.Opcode == wsoText) {
    // The frame reader lets only valid UTF-8 through.
    if (OnTextDataReceived) OnTextDataReceived(*this, std::string(iPacket.PayloadText()));
  } else if (iPacket.Opcode == wsoBinary) {
    if (OnBinaryDataReceived) OnBinaryDataReceived(*this, iPacket.Payload);
  }
}

void TSimpleWSConnection::Execute()
{
  fLastReceived = NowTicks();
  fWriteThread = std::thread([this] { WriteLoop(); });
  TSimpleWSPacket close = TSimpleWSPacket::Create(wsoClose);
  try {
    TWebSocketFrameReader reader(fStream, fOptions.Limits);
    TSimpleWSPacket packet;
    for (bool done = false; !done;) {
      const TWebSocketFrameReader::TResult result = reader.ReadNext(packet);
      fLastReceived = NowTicks();
      switch (result) {
        case TWebSocketFrameReader::wrPing: {
          {
            // Only the latest unanswered ping is answered.
            std::lock_guard guard(fQueueLock);
            fPendingPong = true;
            fPendingPongPayload = std::move(packet.Payload);
          }
          fWriteEvent.notify_one();
          break;
        }
        case TWebSocketFrameReader::wrClose: done = true; break;
        case TWebSocketFrameReader::wrOtherControl: break;
        case TWebSocketFrameReader::wrMessage: Dispatch(packet); break;
      }
    }
  } catch (const EWebSocketProtocolError& e) {
    // The peer learns why it is refused.
    close.Payload = WebSocketClosePayload(e.CloseCode());
  } catch (...) {
    // Read errors and handler exceptions end the WebSocket as well.
  }
  StopWriter();
  WriteFrame(close);
}

// ---------------------------------------------------------------------------

TSimpleWSServer::TSimpleWSServer(TWebSocketConnectionOptions iOptions) : fOptions(std::move(iOptions)) {}

TSimpleWSServer::~TSimpleWSServer()
{
  DisconnectAll();
}

void TSimpleWSServer::Upgrade(THTTPServerContext& ioContext)
{
  auto& response = ioContext.Response;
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
  response.Code = 101;
  response.Reason = "Switching Protocols";
  response.Headers.emplace_back("Connection", "Upgrade");
  response.Headers.emplace_back("Upgrade", "websocket");
  response.Headers.emplace_back("Sec-WebSocket-Accept", WebSocketAcceptKey(key));
  std::unique_ptr<ISocketStream> stream = ioContext.SwitchProtocols();
  if (!stream) {
    response = THTTPServerResponse();
    response.SetText(503, "Service Unavailable", "Too many WebSocket connections");
    response.CloseConnection = true;
    return;
  }

  auto connection = std::make_unique<TSimpleWSConnection>(*stream, false, fOptions);
  connection->OnPacketReceived = [this](TSimpleWSConnection& c, const TSimpleWSPacket& p) {
    if (OnPacketReceived) OnPacketReceived(*this, c, p);
  };
  connection->OnTextDataReceived = [this](TSimpleWSConnection& c, const std::string& t) {
    if (OnTextReceived) OnTextReceived(*this, c, t);
  };
  connection->OnBinaryDataReceived = [this](TSimpleWSConnection& c, const std::vector<uint8_t>& d) {
    if (OnBinaryDataReceived) OnBinaryDataReceived(*this, c, d);
  };

  std::exception_ptr error;
  try {
    {
      std::lock_guard guard(fConnectionsLock);
      fConnections.insert(connection.get());
    }
    if (OnNewConnection) OnNewConnection(*this, *connection);
    connection->Execute();
  } catch (...) {
    error = std::current_exception();
  }
  try {
    if (OnConnectionClosed) OnConnectionClosed(*this, *connection);
  } catch (...) {
    if (!error) error = std::current_exception();
  }
  {
    std::lock_guard guard(fConnectionsLock);
    fConnections.erase(connection.get());
  }
  connection.reset();
  if (error) std::rethrow_exception(error);
}

bool TSimpleWSServer::SendTo(const TSimpleWSConnection* iConnection, const TSimpleWSPacket& iPacket)
{
  std::lock_guard guard(fConnectionsLock);
  auto it = fConnections.find(const_cast<TSimpleWSConnection*>(iConnection));
  if (it == fConnections.end()) return false;
  return (*it)->SendPacket(iPacket);
}

void TSimpleWSServer::Broadcast(const TSimpleWSPacket& iPacket, const TSimpleWSConnection* iExceptTo)
{
  // One shared copy of the packet for every queue.
  auto shared = std::make_shared<const TSimpleWSPacket>(iPacket);
  std::lock_guard guard(fConnectionsLock);
  for (TSimpleWSConnection* connection : fConnections) {
    if (connection != iExceptTo) connection->SendPacket(shared);
  }
}

void TSimpleWSServer::DisconnectAll()
{
  std::lock_guard guard(fConnectionsLock);
  for (TSimpleWSConnection* connection : fConnections) connection->Disconnect();
}

size_t TSimpleWSServer::ConnectionCount() const
{
  std::lock_guard guard(fConnectionsLock);
  return fConnections.size();
}

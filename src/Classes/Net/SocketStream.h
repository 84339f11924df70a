#pragma once
// A byte stream over an accepted TCP socket, for protocols that take the
// socket over after an HTTP exchange (WebSocket). The socket stays owned by
// whoever accepted it; this object only reads, writes and shuts it down.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Classes/Net/WebSocketFrames.h"

class ISocketStream : public IByteSource {
public:
  // Writes every byte or throws EWebSocketError (peer gone, or no progress
  // within the stream's write timeout).
  virtual void Write(std::span<const uint8_t> iData) = 0;
  // Shuts the socket down both ways: a blocked read or write on another
  // thread returns with an error. Thread-safe, may be called repeatedly.
  virtual void Disconnect() noexcept = 0;
  virtual std::string PeerIP() const = 0;
  virtual uint16_t PeerPort() const = 0;
};

class TSocketStream final : public ISocketStream {
public:
  // iPending: bytes already read from the socket that belong to the stream.
  TSocketStream(int iSocket, std::vector<uint8_t> iPending, std::string iPeerIP, uint16_t iPeerPort,
                std::chrono::milliseconds iWriteTimeout);

  void ReadExact(uint8_t* oData, size_t iCount) override;
  void Write(std::span<const uint8_t> iData) override;
  void Disconnect() noexcept override;
  std::string PeerIP() const override { return fPeerIP; }
  uint16_t PeerPort() const override { return fPeerPort; }

private:
  int fSocket;
  std::vector<uint8_t> fBuffer;  // read-ahead; fBuffer[fBufferPos..] not yet handed out
  size_t fBufferPos = 0;
  std::string fPeerIP;
  uint16_t fPeerPort;
  std::chrono::milliseconds fWriteTimeout;
};

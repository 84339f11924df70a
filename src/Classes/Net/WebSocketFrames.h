#pragma once
// The WebSocket wire format (RFC 6455): frame reading with message
// reassembly, frame writing and the handshake's accept value. Pure code over
// a byte source, so it runs on sockets and on memory buffers alike.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Any failure that ends a WebSocket.
class EWebSocketError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};
// Status codes of a close frame (RFC 6455, 7.4.1).
enum TWebSocketCloseCode : uint16_t {
  wscProtocolError = 1002,
  wscInvalidPayload = 1007,  // a text message that is not UTF-8
  wscMessageTooBig = 1009,
};

// The peer broke the protocol: framing rules (reserved bits, unknown opcode,
// wrong masking, fragmented or oversized control frame, a data frame out of
// sequence, an impossible length), a message above the size limit or text
// that is not UTF-8. CloseCode is the status to close the WebSocket with.
class EWebSocketProtocolError : public EWebSocketError {
public:
  explicit EWebSocketProtocolError(const std::string& iMessage, uint16_t iCloseCode = wscProtocolError)
      : EWebSocketError(iMessage), fCloseCode(iCloseCode)
  {
  }
  uint16_t CloseCode() const { return fCloseCode; }

private:
  uint16_t fCloseCode;
};
// The byte source ended or failed.
class EWebSocketReadError : public EWebSocketError {
public:
  using EWebSocketError::EWebSocketError;
};

// Where the frame reader takes its bytes from.
class IByteSource {
public:
  virtual ~IByteSource() = default;
  // Fills exactly iCount bytes or throws EWebSocketReadError.
  virtual void ReadExact(uint8_t* oData, size_t iCount) = 0;
};

// A byte source over a buffer the caller keeps alive.
class TMemoryByteSource final : public IByteSource {
public:
  explicit TMemoryByteSource(std::span<const uint8_t> iData) : fData(iData) {}
  void ReadExact(uint8_t* oData, size_t iCount) override;
  size_t Remaining() const { return fData.size() - fPosition; }

private:
  std::span<const uint8_t> fData;
  size_t fPosition = 0;
};

enum TWebSocketOpcode : uint8_t {
  wsoContinuation = 0,
  wsoText = 1,
  wsoBinary = 2,
  wsoClose = 8,
  wsoPing = 9,
  wsoPong = 10,
};

// One whole message or control frame.
struct TSimpleWSPacket {
  uint8_t Opcode = wsoContinuation;
  std::vector<uint8_t> Payload;

  static TSimpleWSPacket Create(uint8_t iOpcode);
  static TSimpleWSPacket NewText(std::string_view iText);
  static TSimpleWSPacket NewPong(std::vector<uint8_t> iPayload);
  void Clear() { Payload.clear(); }
  std::string_view PayloadText() const {
    return {reinterpret_cast<const char*>(Payload.data()), Payload.size()};
  }
};

// Largest control-frame payload the protocol allows.
constexpr size_t cWebSocketMaxControlPayload = 125;

struct TWebSocketFrameLimits {
  // The chunk size data payloads are read in.
  size_t RXBufferSize = 8192;
  // Largest reassembled message; a frame that would take a message beyond it
  // ends the stream with wscMessageTooBig as soon as its header is read.
  uint64_t MaxPayloadSize = 0x100000;
  // Frames from a client must be masked, frames from a server must not be
  // (true: this end is the server).
  bool ExpectMasked = true;
};

// Reads frames from a byte source and hands out whole messages and control frames.
class TWebSocketFrameReader {
public:
  enum TResult { wrMessage, wrPing, wrClose, wrOtherControl };

  explicit TWebSocketFrameReader(IByteSource& iSource, TWebSocketFrameLimits iLimits = {});

  // Reads frames until a data message is complete (wrMessage: oPacket holds
  // its opcode and the joined, unmasked payload) or a control frame arrived
  // (oPacket holds the control frame). A text message is valid UTF-8.
  // Throws EWebSocketProtocolError and EWebSocketReadError; the reader is
  // unusable afterwards.
  TResult ReadNext(TSimpleWSPacket& oPacket);

private:
  void ReadPayload(uint64_t iLength, const uint8_t* iMask, std::vector<uint8_t>& ioTarget);

  IByteSource& fSource;
  TWebSocketFrameLimits fLimits;
  bool fInMessage = false;
  TSimpleWSPacket fMessage;
  std::vector<uint8_t> fChunk;
};

// Appends one frame with FIN set: the length in the shortest of the three
// forms, and the payload masked with iMaskKey when one is given.
void AppendWebSocketFrame(std::vector<uint8_t>& ioFrame, uint8_t iOpcode, std::span<const uint8_t> iPayload,
                          const std::array<uint8_t, 4>* iMaskKey = nullptr);
std::vector<uint8_t> EncodeWebSocketFrame(const TSimpleWSPacket& iPacket,
                                          const std::array<uint8_t, 4>* iMaskKey = nullptr);

// The payload of a close frame carrying a status code.
std::vector<uint8_t> WebSocketClosePayload(uint16_t iCode);

// Base64 of the SHA-1 digest of the key followed by the protocol's GUID.
std::string WebSocketAcceptKey(std::string_view iKey);

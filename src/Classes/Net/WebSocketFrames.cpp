/*
 * Implements the WebSocket wire format: a byte source over memory, packet builders, a frame
 * reader, a frame writer, close payloads and the handshake's accept value. The reader takes bytes
 * only through IByteSource::ReadExact, so the same code runs over sockets and over buffers.
 * Between calls it keeps one piece of state: the data message being reassembled (fInMessage,
 * fMessage). Control frames may arrive between that message's fragments and are returned on their
 * own. Reader and writer share the three length forms: up to 125 in the header byte, a 16-bit
 * extension up to 65535, a 64-bit one beyond that.
 */
#include "Classes/Net/WebSocketFrames.h"

#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/sha.h>

void TMemoryByteSource::ReadExact(uint8_t* oData, size_t iCount)
{
  // A short read uses up the rest of the buffer before it throws, so every later non-empty read
  // fails as well.
  if (iCount > Remaining()) {
    fPosition = fData.size();
    throw EWebSocketReadError("Connection closed");
  }
  // A zero-byte read copies nothing and leaves the position where it is.
  if (iCount > 0) std::memcpy(oData, fData.data() + fPosition, iCount);
  fPosition += iCount;
}

TSimpleWSPacket TSimpleWSPacket::Create(uint8_t iOpcode)
{
  TSimpleWSPacket packet;
  packet.Opcode = iOpcode;
  return packet;
}

TSimpleWSPacket TSimpleWSPacket::NewText(std::string_view iText)
{
  TSimpleWSPacket packet = Create(wsoText);
  packet.Payload.assign(iText.begin(), iText.end());
  return packet;
}

TSimpleWSPacket TSimpleWSPacket::NewPong(std::vector<uint8_t> iPayload)
{
  TSimpleWSPacket packet = Create(wsoPong);
  packet.Payload = std::move(iPayload);
  return packet;
}

TWebSocketFrameReader::TWebSocketFrameReader(IByteSource& iSource, TWebSocketFrameLimits iLimits)
    : fSource(iSource), fLimits(iLimits)
{
  // With a chunk size of zero, ReadPayload would loop forever without shrinking remaining, so the
  // size is raised to one byte.
  if (fLimits.RXBufferSize == 0) fLimits.RXBufferSize = 1;
}

void TWebSocketFrameReader::ReadPayload(uint64_t iLength, const uint8_t* iMask, std::vector<uint8_t>& ioTarget)
{
  // Read in chunks, so a peer that announces much and sends little does not
  // make us reserve it all. The mask index runs on across the chunks.
  uint64_t maskIndex = 0;
  uint64_t remaining = iLength;
  while (remaining > 0) {
    // With RXBufferSize 8192, a 20000-byte payload is read as 8192, 8192 and 3616 bytes, so the
    // target grows only as bytes actually arrive.
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(remaining, fLimits.RXBufferSize));
    fChunk.resize(chunk);
    fSource.ReadExact(fChunk.data(), chunk);
    remaining -= chunk;
    if (iMask != nullptr) {
      // maskIndex is not reset per chunk, so payload byte 8192 uses mask[8192 & 3] = mask[0],
      // exactly as a single pass over the whole payload would.
      for (size_t i = 0; i < chunk; ++i, ++maskIndex) fChunk[i] ^= iMask[maskIndex & 3];
    }
    ioTarget.insert(ioTarget.end(), fChunk.begin(), fChunk.end());
  }
}

TWebSocketFrameReader::TResult TWebSocketFrameReader::ReadNext(TSimpleWSPacket& oPacket)
{
  for (;;) {
    uint8_t head[2];
    fSource.ReadExact(head, 2);
    const bool fin = (head[0] & 0x80) != 0;
    // No extension is ever negotiated, so the reserved bits must be clear.
    if ((head[0] & 0x70) != 0) throw EWebSocketProtocolError("Reserved bits set");
    const uint8_t opcode = head[0] & 0x0F;
    const bool isControl = (opcode & 0x08) != 0;
    // Only opcodes 0, 1, 2, 8, 9 and 10 get past this check; 3 to 7 and 11 to 15 are refused.
    if (opcode > wsoBinary && opcode != wsoClose && opcode != wsoPing && opcode != wsoPong)
      throw EWebSocketProtocolError("Unknown opcode");
    const bool masked = (head[1] & 0x80) != 0;
    // ExpectMasked true means this end is the server, so each frame must carry a mask; a client
    // must receive unmasked frames.
    if (masked != fLimits.ExpectMasked)
      throw EWebSocketProtocolError(masked ? "Masked frame from the server" : "Unmasked frame from the client");
    uint64_t length = head[1] & 0x7F;
    // The extended length is big-endian; for example, extension bytes 0x01 0x00 give 256.
    if (length == 126) {
      uint8_t ext[2];
      fSource.ReadExact(ext, 2);
      length = (uint64_t{ext[0]} << 8) | ext[1];
    } else if (length == 127) {
      uint8_t ext[8];
      fSource.ReadExact(ext, 8);
      length = 0;
      for (uint8_t b : ext) length = (length << 8) | b;
      // The most significant bit must be zero; such a length is no real frame.
      if ((length >> 63) != 0) throw EWebSocketProtocolError("Invalid frame length");
    }
    // Every limit is checked on the header alone: a peer announcing too much
    // is refused at once, not after we have waited for the bytes.
    if (isControl) {
      // Control frames may not be fragmented and carry at most 125 bytes.
      if (!fin || length > cWebSocketMaxControlPayload) throw EWebSocketProtocolError("Invalid control frame");
    } else if (!fInMessage && opcode == wsoContinuation) {
      throw EWebSocketProtocolError("Continuation frame without a message");
    } else if (fInMessage && opcode != wsoContinuation) {
      throw EWebSocketProtocolError("Data frame inside a fragmented message");
    } else if (length > fLimits.MaxPayloadSize - (fInMessage ? fMessage.Payload.size() : 0)) {
      throw EWebSocketProtocolError("Message too big", wscMessageTooBig);
    }
    uint8_t mask[4] = {0, 0, 0, 0};
    if (masked) fSource.ReadExact(mask, 4);
    const uint8_t* maskPtr = masked ? mask : nullptr;

    // Any fragments already joined stay in fMessage, so the next call goes on with that message.
    if (isControl) {
      oPacket = TSimpleWSPacket::Create(opcode);
      ReadPayload(length, maskPtr, oPacket.Payload);
      switch (opcode) {
        case wsoPing: return wrPing;
        case wsoClose: return wrClose;
        default: return wrOtherControl;
      }
    }

    // A message takes its opcode from its first frame; continuation frames only append to it.
    if (!fInMessage) fMessage = TSimpleWSPacket::Create(opcode);
    ReadPayload(length, maskPtr, fMessage.Payload);
    fInMessage = !fin;
    if (fInMessage) continue;
    // UTF-8 is checked on the joined message, because a single character may be split across
    // fragments.
    if (fMessage.Opcode == wsoText && !IsValidUtf8(fMessage.PayloadText()))
      throw EWebSocketProtocolError("Text that is not UTF-8", wscInvalidPayload);
    oPacket = std::move(fMessage);
    // The member is reset so the next message starts from an empty packet.
    fMessage = TSimpleWSPacket();
    return wrMessage;
  }
}

void AppendWebSocketFrame(std::vector<uint8_t>& ioFrame, uint8_t iOpcode, std::span<const uint8_t> iPayload,
                          const std::array<uint8_t, 4>* iMaskKey)
{
  // Every frame written has FIN set, so this writer never fragments a message.
  const uint8_t maskBit = iMaskKey != nullptr ? 0x80 : 0x00;
  const uint64_t length = iPayload.size();
  // 14 bytes covers the largest header: 2 bytes, 8 length bytes and 4 mask bytes.
  ioFrame.reserve(ioFrame.size() + 14 + iPayload.size());
  ioFrame.push_back(static_cast<uint8_t>(0x80 | (iOpcode & 0x0F)));
  if (length <= 125) {
    ioFrame.push_back(static_cast<uint8_t>(maskBit | length));
  } else if (length <= 0xFFFF) {
    ioFrame.push_back(maskBit | 126);
    ioFrame.push_back(static_cast<uint8_t>(length >> 8));
    ioFrame.push_back(static_cast<uint8_t>(length));
  } else {
    ioFrame.push_back(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) ioFrame.push_back(static_cast<uint8_t>(length >> shift));
  }
  if (iMaskKey == nullptr) {
    ioFrame.insert(ioFrame.end(), iPayload.begin(), iPayload.end());
    return;
  }
  ioFrame.insert(ioFrame.end(), iMaskKey->begin(), iMaskKey->end());
  // Byte i is XORed with key byte i mod 4, the same rule the reader undoes.
  for (size_t i = 0; i < iPayload.size(); ++i) ioFrame.push_back(iPayload[i] ^ (*iMaskKey)[i & 3]);
}

std::vector<uint8_t> EncodeWebSocketFrame(const TSimpleWSPacket& iPacket, const std::array<uint8_t, 4>* iMaskKey)
{
  std::vector<uint8_t> frame;
  AppendWebSocketFrame(frame, iPacket.Opcode, iPacket.Payload, iMaskKey);
  return frame;
}

std::vector<uint8_t> WebSocketClosePayload(uint16_t iCode)
{
  // The code is written big-endian; for example, 1009 becomes 0x03 0xF1.
  return {static_cast<uint8_t>(iCode >> 8), static_cast<uint8_t>(iCode & 0xFF)};
}

std::string WebSocketAcceptKey(std::string_view iKey)
{
  static constexpr std::string_view cGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string input;
  input.reserve(iKey.size() + cGuid.size());
  input.append(iKey).append(cGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // Base64 of the 20-byte digest takes 4 * 7 = 28 characters, plus the terminating zero that
  // EVP_EncodeBlock writes; n excludes that zero.
  unsigned char encoded[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(encoded, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<size_t>(n));
}

// S101 framing of Ember+: byte-stuffed frames between 0xFE and 0xFF, a CRC-16
// over the unescaped content, EmBER packets split over first/middle/last frames.
#pragma once

#include "Classes/Net/Framing.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace emberplus::s101 {

constexpr uint8_t kBeginOfFrame = 0xFE;
constexpr uint8_t kEndOfFrame = 0xFF;
constexpr uint8_t kEscape = 0xFD;
constexpr uint8_t kEscapeXor = 0x20;
constexpr uint8_t kFirstEscaped = 0xF8;  // bytes from here on are escaped

constexpr uint8_t kMessageEmber = 0x0E;
constexpr uint8_t kCommandEmberPacket = 0x00;
constexpr uint8_t kCommandKeepAliveRequest = 0x01;
constexpr uint8_t kCommandKeepAliveResponse = 0x02;
constexpr uint8_t kVersion = 0x01;

constexpr uint8_t kFlagFirst = 0x80;
constexpr uint8_t kFlagLast = 0x40;
constexpr uint8_t kFlagSingle = 0xC0;
constexpr uint8_t kFlagEmpty = 0x20;
constexpr uint8_t kFlagMiddle = 0x00;

constexpr uint8_t kDtdGlow = 0x01;
// Glow DTD version announced in the application bytes (minor first): 2.31.
constexpr uint8_t kGlowVersionMinor = 0x1F;
constexpr uint8_t kGlowVersionMajor = 0x02;

// Bytes of an EmBER frame before the payload: slot, message, command, version,
// flags, DTD, application byte count and the two application bytes.
constexpr size_t kEmberHeaderSize = 9;

// CRC-16 as S101 uses it: reflected polynomial 0x8408, initial value 0xFFFF.
// The frame carries the complement, low byte first; a frame is intact when the
// CRC over its content and both CRC bytes is 0xF0B8.
uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t crc = 0xFFFF);
constexpr uint16_t kCrcGood = 0xF0B8;

// S101 on a byte stream as a TByteStuffedFraming: BOF, EOF, escape 0xFD with
// XOR 0x20, every byte from 0xF8 up escaped. Its frames are the unescaped
// content (slot onwards) followed by the CRC; maxContent bounds the content.
TByteStuffingOptions FramingOptions(size_t maxContent = 64 * 1024);
// The unescaped frame of the content: the content and its CRC.
std::vector<uint8_t> WithCrc(std::span<const uint8_t> content);
// The content of an unescaped frame; false when it is shorter than a CRC or
// the CRC does not match.
bool CheckCrc(std::span<const uint8_t> frame, std::span<const uint8_t>& content);

// Wraps unescaped frame content (slot onwards) into BOF, escaped content and
// CRC, EOF.
std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> content);
void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> content);

// A keep-alive request or response: unescaped with its CRC, and as bytes.
std::vector<uint8_t> KeepAliveFrame(uint8_t command, uint8_t slot = 0);
std::vector<uint8_t> KeepAliveRequest(uint8_t slot = 0);
std::vector<uint8_t> KeepAliveResponse(uint8_t slot = 0);

// One Glow message as EmBER packets of at most maxPayload bytes each (single
// packet, or first/middle/last); an empty message gives one empty packet.
// EmberFrames gives them unescaped with their CRCs, EncodeEmberMessage as bytes.
std::vector<std::vector<uint8_t>> EmberFrames(std::span<const uint8_t> message, uint8_t slot = 0,
                                              size_t maxPayload = 1024);
std::vector<uint8_t> EncodeEmberMessage(std::span<const uint8_t> message, uint8_t slot = 0,
                                        size_t maxPayload = 1024);
// Appends unescaped frames (with their CRCs) as bytes on the wire.
void AppendStuffed(std::vector<uint8_t>& out, std::span<const uint8_t> frame);

// Splits a byte stream into frames. Bytes outside a frame are ignored, a begin
// marker restarts the frame, a frame with a bad CRC, a broken escape or more
// than maxFrameSize content bytes is dropped. The callback gets the unescaped
// content without the CRC.
class Deframer {
public:
  using FrameHandler = std::function<void(std::span<const uint8_t> frame)>;

  explicit Deframer(size_t maxFrameSize = 64 * 1024) : fMaxFrameSize(maxFrameSize) {}

  // Returns after every complete frame of the input has been handed on. An
  // exception from the handler leaves the rest of the input unread; the
  // deframer itself stays consistent (the next Feed starts where it stopped).
  void Feed(std::span<const uint8_t> bytes, const FrameHandler& handler);
  // Number of bytes the last Feed consumed (all of them unless a handler threw).
  size_t Consumed() const { return fConsumed; }
  void Reset();

  size_t DroppedFrames() const { return fDropped; }
  // Intact frames handed on so far.
  size_t FramesRead() const { return fFramesRead; }

private:
  enum class State { Idle, InFrame, Escaped, Discard };
  size_t fMaxFrameSize;
  State fState = State::Idle;
  std::vector<uint8_t> fFrame;
  size_t fConsumed = 0;
  size_t fDropped = 0;
  size_t fFramesRead = 0;
};

}  // namespace emberplus::s101

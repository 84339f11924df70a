/*
 * Builds and parses S101 frames around Ember+ data. Outgoing content gets a CRC from WithCrc and
 * is then byte-stuffed by one shared TByteStuffedFraming in AppendStuffed. EmberFrames first
 * splits a Glow message into packets, each with a nine-byte header. Incoming bytes go through
 * Deframer, a state machine that works one byte at a time: it unescapes the bytes, checks the CRC
 * with the same table and passes each intact content to a callback.
 */
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace emberplus::s101 {

namespace {

// Entry i is i run through eight reflected shift steps with polynomial 0x8408, computed at compile
// time so that Crc16 handles a whole byte per lookup.
constexpr std::array<uint16_t, 256> MakeCrcTable()
{
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    unsigned crc = i;
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    table[i] = static_cast<uint16_t>(crc);
  }
  return table;
}

constexpr auto kCrcTable = MakeCrcTable();

const TByteStuffedFraming& Stuffing()
{
  // MaxLength is maxContent + 2, so SIZE_MAX - 2 gives exactly SIZE_MAX: encoding gets no
  // practical length bound and the sum does not wrap.
  static const TByteStuffedFraming cStuffing(FramingOptions(SIZE_MAX - 2));
  return cStuffing;
}

}  // namespace

TByteStuffingOptions FramingOptions(size_t maxContent)
{
  return {.Start = kBeginOfFrame,
          .End = kEndOfFrame,
          .Escape = kEscape,
          .EscapeXor = kEscapeXor,
          .MaxLength = maxContent + 2,
          .EscapeFrom = kFirstEscaped};
}

std::vector<uint8_t> WithCrc(std::span<const uint8_t> content)
{
  std::vector<uint8_t> frame(content.size() + 2);
  std::copy(content.begin(), content.end(), frame.begin());
  // Storing the complement low byte first is what lets a CRC over the whole frame end at kCrcGood.
  const auto crc = static_cast<uint16_t>(~Crc16(content));
  frame[content.size()] = static_cast<uint8_t>(crc & 0xFF);
  frame[content.size() + 1] = static_cast<uint8_t>(crc >> 8);
  return frame;
}

bool CheckCrc(std::span<const uint8_t> frame, std::span<const uint8_t>& content)
{
  // The CRC run over the content and its two trailing CRC bytes ends at a fixed value for an
  // intact frame. The output span views the frame's memory and is valid only while the frame
  // lives.
  if (frame.size() < 2 || Crc16(frame) != kCrcGood)
    return false;
  content = frame.first(frame.size() - 2);
  return true;
}

void AppendStuffed(std::vector<uint8_t>& out, std::span<const uint8_t> frame)
{
  const std::string bytes =
    Stuffing().Encode(std::string_view(reinterpret_cast<const char*>(frame.data()), frame.size()));
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// Passing a previous result as crc continues a CRC over several spans.
uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t crc)
{
  for (const uint8_t b : bytes)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> content)
{
  AppendStuffed(out, WithCrc(content));
}

std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> content)
{
  std::vector<uint8_t> out;
  out.reserve(content.size() + content.size() / 8 + 6);
  AppendFrame(out, content);
  return out;
}

std::vector<uint8_t> KeepAliveFrame(uint8_t command, uint8_t slot)
{
  const uint8_t content[] = {slot, kMessageEmber, command, kVersion};
  return WithCrc(content);
}

std::vector<uint8_t> KeepAliveRequest(uint8_t slot)
{
  std::vector<uint8_t> out;
  AppendStuffed(out, KeepAliveFrame(kCommandKeepAliveRequest, slot));
  return out;
}

std::vector<uint8_t> KeepAliveResponse(uint8_t slot)
{
  std::vector<uint8_t> out;
  AppendStuffed(out, KeepAliveFrame(kCommandKeepAliveResponse, slot));
  return out;
}

std::vector<std::vector<uint8_t>> EmberFrames(std::span<const uint8_t> message, uint8_t slot, size_t maxPayload)
{
  // With a maxPayload of zero every chunk would be empty and the loop would never advance.
  maxPayload = std::max<size_t>(maxPayload, 1);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> content;
  size_t offset = 0;
  bool first = true;
  // The do-while yields one packet even for an empty message, flagged first, last and empty.
  // Example: 2500 bytes with maxPayload 1024 give payloads of 1024 (first), 1024 (middle, flags 0)
  // and 452 (last).
  do {
    const size_t chunk = std::min(maxPayload, message.size() - offset);
    const bool last = offset + chunk == message.size();
    uint8_t flags = kFlagMiddle;
    if (first)
      flags |= kFlagFirst;
    if (last)
      flags |= kFlagLast;
    if (message.empty())
      flags |= kFlagEmpty;
    content.assign({slot, kMessageEmber, kCommandEmberPacket, kVersion, flags, kDtdGlow, 2, kGlowVersionMinor,
                    kGlowVersionMajor});
    content.insert(content.end(), message.begin() + static_cast<std::ptrdiff_t>(offset),
                   message.begin() + static_cast<std::ptrdiff_t>(offset + chunk));
    out.push_back(WithCrc(content));
    offset += chunk;
    first = false;
  } while (offset < message.size());
  return out;
}

std::vector<uint8_t> EncodeEmberMessage(std::span<const uint8_t> message, uint8_t slot, size_t maxPayload)
{
  std::vector<uint8_t> out;
  for (const auto& frame : EmberFrames(message, slot, maxPayload))
    AppendStuffed(out, frame);
  return out;
}

void Deframer::Reset()
{
  fState = State::Idle;
  fFrame.clear();
}

void Deframer::Feed(std::span<const uint8_t> bytes, const FrameHandler& handler)
{
  // The count is bumped before each byte is handled, so if the handler throws it includes the end
  // marker of the frame being handed on.
  fConsumed = 0;
  for (const uint8_t b : bytes) {
    ++fConsumed;
    // A begin marker restarts in every state, including Discard. Only a frame already under way
    // counts as dropped.
    if (b == kBeginOfFrame) {
      if (fState == State::InFrame || fState == State::Escaped)
        ++fDropped;
      fFrame.clear();
      fState = State::InFrame;
      continue;
    }
    switch (fState) {
      case State::Idle:
        break;
      case State::Discard:
        if (b == kEndOfFrame)
          fState = State::Idle;
        break;
      case State::Escaped:
        // An end or escape byte right after an escape breaks the frame. End returns to Idle, while
        // escape skips input up to the next end marker.
        if (b == kEndOfFrame || b == kEscape) {
          ++fDropped;
          fFrame.clear();
          fState = b == kEndOfFrame ? State::Idle : State::Discard;
          break;
        }
        fFrame.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
        fState = State::InFrame;
        break;
      case State::InFrame:
        if (b == kEscape) {
          fState = State::Escaped;
        } else if (b == kEndOfFrame) {
          // State and buffer are reset before the handler runs, so a handler that throws leaves
          // the deframer ready for the next frame.
          fState = State::Idle;
          std::vector<uint8_t> frame;
          frame.swap(fFrame);
          if (frame.size() < 2 || Crc16(frame) != kCrcGood) {
            ++fDropped;
            break;
          }
          frame.resize(frame.size() - 2);
          ++fFramesRead;
          handler(frame);
        } else {
          fFrame.push_back(b);
        }
        break;
    }
    // The limit adds 2 because the CRC bytes are still in fFrame. An oversize frame is dropped
    // once and the rest of it is skipped.
    if ((fState == State::InFrame || fState == State::Escaped) && fFrame.size() > fMaxFrameSize + 2) {
      ++fDropped;
      fFrame.clear();
      fState = State::Discard;
    }
  }
}

}  // namespace emberplus::s101

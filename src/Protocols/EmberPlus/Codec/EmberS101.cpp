#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <algorithm>
#include <array>

namespace emberplus::s101 {

namespace {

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

void AppendEscaped(std::vector<uint8_t>& out, uint8_t b)
{
  if (b >= kFirstEscaped) {
    out.push_back(kEscape);
    out.push_back(static_cast<uint8_t>(b ^ kEscapeXor));
  } else {
    out.push_back(b);
  }
}

std::vector<uint8_t> KeepAlive(uint8_t slot, uint8_t command)
{
  const uint8_t content[] = {slot, kMessageEmber, command, kVersion};
  return EncodeFrame(content);
}

}  // namespace

uint16_t Crc16(std::span<const uint8_t> bytes, uint16_t crc)
{
  for (const uint8_t b : bytes)
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrcTable[(crc ^ b) & 0xFF]);
  return crc;
}

void AppendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> content)
{
  out.push_back(kBeginOfFrame);
  for (const uint8_t b : content)
    AppendEscaped(out, b);
  const auto crc = static_cast<uint16_t>(~Crc16(content));
  AppendEscaped(out, static_cast<uint8_t>(crc & 0xFF));
  AppendEscaped(out, static_cast<uint8_t>(crc >> 8));
  out.push_back(kEndOfFrame);
}

std::vector<uint8_t> EncodeFrame(std::span<const uint8_t> content)
{
  std::vector<uint8_t> out;
  out.reserve(content.size() + content.size() / 8 + 6);
  AppendFrame(out, content);
  return out;
}

std::vector<uint8_t> KeepAliveRequest(uint8_t slot) { return KeepAlive(slot, kCommandKeepAliveRequest); }

std::vector<uint8_t> KeepAliveResponse(uint8_t slot) { return KeepAlive(slot, kCommandKeepAliveResponse); }

std::vector<uint8_t> EncodeEmberMessage(std::span<const uint8_t> message, uint8_t slot, size_t maxPayload)
{
  maxPayload = std::max<size_t>(maxPayload, 1);
  std::vector<uint8_t> out;
  std::vector<uint8_t> content;
  size_t offset = 0;
  bool first = true;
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
    AppendFrame(out, content);
    offset += chunk;
    first = false;
  } while (offset < message.size());
  return out;
}

void Deframer::Reset()
{
  fState = State::Idle;
  fFrame.clear();
}

void Deframer::Feed(std::span<const uint8_t> bytes, const FrameHandler& handler)
{
  fConsumed = 0;
  for (const uint8_t b : bytes) {
    ++fConsumed;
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
          fState = State::Idle;
          std::vector<uint8_t> frame;
          frame.swap(fFrame);
          if (frame.size() < 2 || Crc16(frame) != kCrcGood) {
            ++fDropped;
            break;
          }
          frame.resize(frame.size() - 2);
          handler(frame);
        } else {
          fFrame.push_back(b);
        }
        break;
    }
    if ((fState == State::InFrame || fState == State::Escaped) && fFrame.size() > fMaxFrameSize + 2) {
      ++fDropped;
      fFrame.clear();
      fState = State::Discard;
    }
  }
}

}  // namespace emberplus::s101

// Decodes an S101 byte stream of Glow messages into callbacks.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberGlow.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace emberplus {

using GlowPathView = std::span<const int32_t>;

// Every callback is optional. Records and paths are valid only during the call.
// Node, parameter and matrix callbacks come as soon as the element's contents
// end (before its children), so a child always finds its parent.
struct GlowReaderCallbacks {
  std::function<void(const GlowNode&, GlowFieldFlags fields, GlowPathView path)> OnNode;
  std::function<void(const GlowParameter&, GlowFieldFlags fields, GlowPathView path)> OnParameter;
  // path: the element the command is addressed to (empty: the root).
  std::function<void(const GlowCommand&, GlowPathView path)> OnCommand;
  std::function<void(const GlowMatrix&, GlowPathView path)> OnMatrix;
  // path: the matrix the connection belongs to.
  std::function<void(const GlowConnection&, GlowPathView path)> OnConnection;
  // Any intact frame that is not an EmBER packet (keep-alive request/response
  // ...), unescaped from the slot byte on, without its CRC: byte 1 is the
  // message type (0x0E), byte 2 the command (0x01 keep-alive request).
  std::function<void(std::span<const uint8_t> package)> OnOtherPackage;
  // Malformed input (the frame or message concerned is dropped, the stream goes on).
  std::function<void(const std::string& error)> OnError;
};

struct GlowReaderLimits {
  size_t MaxMessageSize = 4 * 1024 * 1024;  // reassembled Glow message bytes
  size_t MaxDepth = 256;                    // BER nesting
  size_t MaxPathLength = 64;                // numbers in an element path
};

class GlowReader {
public:
  explicit GlowReader(GlowReaderCallbacks callbacks, GlowReaderLimits limits = {});

  // Decodes the bytes and raises the callbacks before it returns. Partial
  // frames and multi-packet messages carry over to the next call. An exception
  // thrown by a callback leaves this call; the bytes after the frame being
  // handled are kept and decoded by the next call.
  void ReadBytes(std::span<const uint8_t> bytes);
  // One intact frame's content (slot onwards, without its CRC), for a
  // transport that cuts and checks the frames itself. An exception thrown by
  // a callback leaves this call.
  void ReadFrame(std::span<const uint8_t> frame) { HandleFrame(frame); }
  // The longest frame content taken (the longest message in one packet).
  size_t MaxFrameContent() const { return fLimits.MaxMessageSize + s101::kEmberHeaderSize + 64; }
  // Forgets partial frames and messages (for a new link).
  void Reset();

  size_t ErrorCount() const { return fErrors; }
  // Intact frames ReadBytes has taken so far.
  size_t FramesRead() const { return fDeframer.FramesRead(); }

private:
  void HandleFrame(std::span<const uint8_t> frame);
  void HandleEmberPacket(std::span<const uint8_t> frame);
  void DecodeMessage(std::span<const uint8_t> message);
  void ReportError(const std::string& text);

  GlowReaderCallbacks fCallbacks;
  GlowReaderLimits fLimits;
  s101::Deframer fDeframer;
  std::vector<uint8_t> fMessage;
  bool fInMessage = false;
  std::vector<uint8_t> fPending;  // input left unread by a throwing callback
  size_t fErrors = 0;
};

// Decodes one complete Glow message (the BER of the root) into callbacks.
// Throws ber::DecodeError; callbacks for elements before the fault have run.
void DecodeGlowMessage(std::span<const uint8_t> message, const GlowReaderCallbacks& callbacks,
                       const GlowReaderLimits& limits = {});

}  // namespace emberplus

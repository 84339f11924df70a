// Builds one Glow message (root and element collection) and frames it as S101.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberBer.h"
#include "Protocols/EmberPlus/Codec/EmberGlow.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace emberplus {

class GlowOutput {
public:
  // maxPacketPayload: Glow bytes per S101 packet; longer messages go out as
  // first/middle/last packets.
  explicit GlowOutput(uint8_t slot = 0, size_t maxPacketPayload = 1024);

  // Starts a new message (anything unfinished is discarded).
  void BeginPackage();

  // A qualified node or parameter: its path and the fields of the mask (no
  // contents at all when the mask selects none).
  void WriteQualifiedNode(const GlowNode& node, GlowFieldFlags fieldMask, std::span<const int32_t> path);
  void WriteQualifiedParameter(const GlowParameter& parameter, GlowFieldFlags fieldMask,
                               std::span<const int32_t> path);
  // A command for the element at path (the root when empty), wrapped in the
  // qualified form of parentType.
  void WriteQualifiedCommand(const GlowCommand& command, std::span<const int32_t> path,
                             EGlowElementType parentType = GlowElementType_Node);

  // Connections of one matrix: prefix, any number of connections, suffix.
  void WriteConnectionsPrefix(std::span<const int32_t> matrixPath);
  void WriteConnection(const GlowConnection& connection);
  void WriteConnectionsSuffix();

  // Closes the message and returns its S101 frames; empty when no message was
  // begun or it was left inconsistent (an unclosed connections prefix).
  std::vector<uint8_t> FinishPackage();

  // The Glow bytes of the message so far (open containers not yet closed).
  const std::vector<uint8_t>& GlowBytes() const { return fWriter.Bytes(); }

private:
  void OpenRootElement(uint32_t applicationTag, std::span<const int32_t> path);

  ber::Writer fWriter;
  uint8_t fSlot;
  size_t fMaxPacketPayload;
  bool fBegun = false;
  bool fInConnections = false;
};

}  // namespace emberplus

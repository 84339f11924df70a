/*
 * Serializes Glow elements into one BER message through a ber::Writer and frames the finished
 * message as S101. BeginPackage opens the root and the root element collection. Each node,
 * parameter or command call appends one qualified element inside a [0] wrapper and closes
 * everything it opened, so the writer is back at collection level between calls. Connections are
 * the exception: the prefix leaves four containers open and sets fInConnections, which blocks
 * other elements and FinishPackage until the suffix closes them. FinishPackage closes the two
 * outer containers and passes the bytes to s101::EncodeEmberMessage with the slot and per-packet
 * payload size.
 */
#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"

#include "Protocols/EmberPlus/Codec/EmberGlowTags.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <stdexcept>

namespace emberplus {

namespace {

using ber::ApplicationTag;
using ber::ContextTag;

// Wraps whatever the callback writes in an explicit context tag [number]. The callback must close
// everything it opens, because the Close here is meant to end the [number] tag.
template <class F>
void Field(ber::Writer& w, uint32_t number, F&& write)
{
  w.Open(ContextTag(number));
  write();
  w.Close();
}

// Enum goes out as an INTEGER from the Integer member. None and Trigger both become NULL, so a
// None value read back arrives as a Trigger.
void WriteValue(ber::Writer& w, const GlowValue& v)
{
  switch (v.Type) {
    case GlowParameterType_Integer:
    case GlowParameterType_Enum: w.WriteInteger(v.Integer); break;
    case GlowParameterType_Real: w.WriteReal(v.Real); break;
    case GlowParameterType_String: w.WriteUtf8(v.String); break;
    case GlowParameterType_Boolean: w.WriteBoolean(v.Boolean); break;
    case GlowParameterType_Octets: w.WriteOctets(v.Octets); break;
    case GlowParameterType_None:
    case GlowParameterType_Trigger: w.WriteNull(); break;
  }
}

// Any type other than Integer or Real is written as NULL. A String minimum, for instance, goes out
// as NULL.
void WriteMinMax(ber::Writer& w, const GlowMinMax& m)
{
  if (m.Type == GlowParameterType_Integer)
    w.WriteInteger(m.Integer);
  else if (m.Type == GlowParameterType_Real)
    w.WriteReal(m.Real);
  else
    w.WriteNull();
}

// These masks decide whether a contents [1] SET is written at all. Bits that a node does not carry
// do not force an empty SET. For example, a mask of Value (0x4) selects no node field, so only the
// path is written.
constexpr GlowFieldFlags kNodeContentFields =
  GlowField::Identifier | GlowField::Description | GlowField::IsRoot | GlowField::IsOnline;

constexpr GlowFieldFlags kParameterContentFields =
  GlowField::Identifier | GlowField::Description | GlowField::Value | GlowField::Minimum | GlowField::Maximum |
  GlowField::Access | GlowField::Format | GlowField::Factor | GlowField::IsOnline | GlowField::Step |
  GlowField::Default | GlowField::Type | GlowField::StreamIdentifier | GlowField::Formula | GlowField::Enumeration;

}  // namespace

GlowOutput::GlowOutput(uint8_t slot, size_t maxPacketPayload) : fSlot(slot), fMaxPacketPayload(maxPacketPayload) {}

// A fresh writer discards any unfinished message. Clearing fInConnections lets a package start
// even after an abandoned connections prefix.
void GlowOutput::BeginPackage()
{
  fWriter = ber::Writer();
  fWriter.Open(ApplicationTag(glow::kRoot));
  fWriter.Open(ApplicationTag(glow::kRootElementCollection));
  fBegun = true;
  fInConnections = false;
}

// Leaves [0] and the application-tagged element open for the caller to close. Only the path field
// [0] is already closed.
void GlowOutput::OpenRootElement(uint32_t applicationTag, std::span<const int32_t> path)
{
  if (!fBegun)
    throw std::logic_error("GlowOutput: no package begun");
  if (fInConnections)
    throw std::logic_error("GlowOutput: connections not finished");
  fWriter.Open(ContextTag(0));
  fWriter.Open(ApplicationTag(applicationTag));
  Field(fWriter, 0, [&] { fWriter.WriteRelativeOid(path); });
}

void GlowOutput::WriteQualifiedNode(const GlowNode& node, GlowFieldFlags fieldMask, std::span<const int32_t> path)
{
  OpenRootElement(glow::kQualifiedNode, path);
  // Contents are [1] wrapping a universal SET. The inner two Close calls end the SET and [1]; the
  // final two end the element and its [0] wrapper.
  if (fieldMask & kNodeContentFields) {
    fWriter.Open(ContextTag(1));
    fWriter.Open(ber::UniversalTag(ber::universal::Set, true));
    if (fieldMask & GlowField::Identifier)
      Field(fWriter, 0, [&] { fWriter.WriteUtf8(node.Identifier); });
    if (fieldMask & GlowField::Description)
      Field(fWriter, 1, [&] { fWriter.WriteUtf8(node.Description); });
    if (fieldMask & GlowField::IsRoot)
      Field(fWriter, 2, [&] { fWriter.WriteBoolean(node.IsRoot); });
    if (fieldMask & GlowField::IsOnline)
      Field(fWriter, 3, [&] { fWriter.WriteBoolean(node.IsOnline); });
    fWriter.Close();
    fWriter.Close();
  }
  fWriter.Close();
  fWriter.Close();
}

void GlowOutput::WriteQualifiedParameter(const GlowParameter& p, GlowFieldFlags fieldMask,
                                         std::span<const int32_t> path)
{
  OpenRootElement(glow::kQualifiedParameter, path);
  if (fieldMask & kParameterContentFields) {
    fWriter.Open(ContextTag(1));
    fWriter.Open(ber::UniversalTag(ber::universal::Set, true));
    if (fieldMask & GlowField::Identifier)
      Field(fWriter, 0, [&] { fWriter.WriteUtf8(p.Identifier); });
    if (fieldMask & GlowField::Description)
      Field(fWriter, 1, [&] { fWriter.WriteUtf8(p.Description); });
    if (fieldMask & GlowField::Value)
      Field(fWriter, 2, [&] { WriteValue(fWriter, p.Value); });
    if (fieldMask & GlowField::Minimum)
      Field(fWriter, 3, [&] { WriteMinMax(fWriter, p.Minimum); });
    if (fieldMask & GlowField::Maximum)
      Field(fWriter, 4, [&] { WriteMinMax(fWriter, p.Maximum); });
    // Access and Type are written as plain INTEGERs carrying their DTD numbers.
    if (fieldMask & GlowField::Access)
      Field(fWriter, 5, [&] { fWriter.WriteInteger(p.Access); });
    if (fieldMask & GlowField::Format)
      Field(fWriter, 6, [&] { fWriter.WriteUtf8(p.Format); });
    if (fieldMask & GlowField::Enumeration)
      Field(fWriter, 7, [&] { fWriter.WriteUtf8(p.Enumeration); });
    if (fieldMask & GlowField::Factor)
      Field(fWriter, 8, [&] { fWriter.WriteInteger(p.Factor); });
    if (fieldMask & GlowField::IsOnline)
      Field(fWriter, 9, [&] { fWriter.WriteBoolean(p.IsOnline); });
    if (fieldMask & GlowField::Formula)
      Field(fWriter, 10, [&] { fWriter.WriteUtf8(p.Formula); });
    if (fieldMask & GlowField::Step)
      Field(fWriter, 11, [&] { fWriter.WriteInteger(p.Step); });
    if (fieldMask & GlowField::Default)
      Field(fWriter, 12, [&] { WriteValue(fWriter, p.Default); });
    if (fieldMask & GlowField::Type)
      Field(fWriter, 13, [&] { fWriter.WriteInteger(p.Type); });
    if (fieldMask & GlowField::StreamIdentifier)
      Field(fWriter, 14, [&] { fWriter.WriteInteger(p.StreamIdentifier); });
    fWriter.Close();
    fWriter.Close();
  }
  fWriter.Close();
  fWriter.Close();
}

void GlowOutput::WriteQualifiedCommand(const GlowCommand& command, std::span<const int32_t> path,
                                       EGlowElementType parentType)
{
  auto writeCommand = [&] {
    fWriter.Open(ApplicationTag(glow::kCommand));
    Field(fWriter, 0, [&] { fWriter.WriteInteger(command.Number); });
    // The mask is written only for GetDirectory and only when nonzero, and All becomes -1. For
    // example, Identifier|Value (0x5) is written as 5, while 0xFFFFFFFF is written as -1 rather
    // than 4294967295.
    if (command.Number == kGlowCommandGetDirectory && command.DirFieldMask != 0) {
      const int64_t mask = command.DirFieldMask == GlowField::All ? -1 : static_cast<int64_t>(command.DirFieldMask);
      Field(fWriter, 1, [&] { fWriter.WriteInteger(mask); });
    }
    fWriter.Close();
  };

  // With an empty path the command goes straight into the root element collection as [0] Command,
  // without a qualified wrapper. That is why the checks OpenRootElement would make are repeated
  // here.
  if (path.empty()) {
    if (!fBegun)
      throw std::logic_error("GlowOutput: no package begun");
    if (fInConnections)
      throw std::logic_error("GlowOutput: connections not finished");
    Field(fWriter, 0, writeCommand);
    return;
  }
  uint32_t tag = glow::kQualifiedNode;
  if (parentType == GlowElementType_Parameter)
    tag = glow::kQualifiedParameter;
  else if (parentType == GlowElementType_Matrix)
    tag = glow::kQualifiedMatrix;
  // Nesting is qualified element, [2] children, ElementCollection, then [0] command. The four
  // Close calls end the ElementCollection, [2], the element and its [0].
  OpenRootElement(tag, path);
  fWriter.Open(ContextTag(2));
  fWriter.Open(ApplicationTag(glow::kElementCollection));
  Field(fWriter, 0, writeCommand);
  fWriter.Close();
  fWriter.Close();
  fWriter.Close();
  fWriter.Close();
}

// Leaves the SEQUENCE, [5], the qualified matrix and its [0] open. WriteConnectionsSuffix is the
// only call that closes them.
void GlowOutput::WriteConnectionsPrefix(std::span<const int32_t> matrixPath)
{
  OpenRootElement(glow::kQualifiedMatrix, matrixPath);
  fWriter.Open(ContextTag(5));
  fWriter.Open(ber::UniversalTag(ber::universal::Sequence, true));
  fInConnections = true;
}

void GlowOutput::WriteConnection(const GlowConnection& connection)
{
  if (!fInConnections)
    throw std::logic_error("GlowOutput: connection outside a connections prefix");
  fWriter.Open(ContextTag(0));
  fWriter.Open(ApplicationTag(glow::kConnection));
  Field(fWriter, 0, [&] { fWriter.WriteInteger(connection.Target); });
  // An empty source list is left out entirely rather than written as an empty RELATIVE-OID.
  if (!connection.Sources.empty())
    Field(fWriter, 1, [&] { fWriter.WriteRelativeOid(connection.Sources); });
  Field(fWriter, 2, [&] { fWriter.WriteInteger(connection.Operation); });
  Field(fWriter, 3, [&] { fWriter.WriteInteger(connection.Disposition); });
  fWriter.Close();
  fWriter.Close();
}

void GlowOutput::WriteConnectionsSuffix()
{
  if (!fInConnections)
    throw std::logic_error("GlowOutput: connections suffix without prefix");
  fWriter.Close();  // SEQUENCE
  fWriter.Close();  // [5]
  fWriter.Close();  // QualifiedMatrix
  fWriter.Close();  // [0]
  fInConnections = false;
}

std::vector<uint8_t> GlowOutput::FinishPackage()
{
  // An unbegun package or an open prefix yields an empty result and a reset writer. The partial
  // bytes are discarded rather than closed.
  if (!fBegun || fInConnections) {
    fWriter = ber::Writer();
    fBegun = false;
    fInConnections = false;
    return {};
  }
  fWriter.Close();  // RootElementCollection
  fWriter.Close();  // Root
  // Clearing fBegun makes any element write before the next BeginPackage throw.
  fBegun = false;
  const auto message = fWriter.TakeBytes();
  return s101::EncodeEmberMessage(message, fSlot, fMaxPacketPayload);
}

}  // namespace emberplus

/*
 * Decodes Glow messages out of S101 frames and reports their elements through callbacks.
 * GlowReader feeds bytes to the deframer and keeps only Ember packets with the Glow DTD. It joins
 * their first/middle/last payloads into one message of at most MaxMessageSize and hands each
 * complete message to DecodeGlowMessage. GlowDecoder walks the BER tree with a ber::Reader: root,
 * element collections, node/parameter/matrix bodies, commands and connections, skipping unknown
 * tags. It calls OnNode, OnParameter, OnMatrix, OnCommand and OnConnection as each item is
 * complete. A DecodeError abandons the rest of the message, but callbacks already made stand, and
 * the error goes to OnError and the error count.
 */
#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"

#include "Protocols/EmberPlus/Codec/EmberBer.h"
#include "Protocols/EmberPlus/Codec/EmberGlowTags.h"

#include <limits>
#include <optional>
#include <utility>

namespace emberplus {

namespace {

using ber::ContextTag;
using ber::DecodeError;
using ber::Header;
using ber::TagClass;
using ber::UniversalTag;

enum class EKind { Node, Parameter, Matrix };

// Unlike Integer32 below, this throws. It is used where losing the value would leave nothing to
// report: the command number, connection target and element number.
int32_t ToInt32(int64_t v)
{
  if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
    throw DecodeError("Integer32 out of range");
  return static_cast<int32_t>(v);
}

// Glow fields are explicit wrappers, so only constructed context tags count. Callers skip a
// primitive context-tagged item.
bool IsContext(const Header& h) { return h.TagValue.Class == TagClass::Context && h.TagValue.Constructed; }

class GlowDecoder {
public:
  // fCallbacks and fLimits are held by reference, so the decoder must not outlive the objects
  // passed in. DecodeGlowMessage creates and drops it in one statement.
  GlowDecoder(std::span<const uint8_t> message, const GlowReaderCallbacks& callbacks, const GlowReaderLimits& limits)
    : fReader(message, limits.MaxDepth), fCallbacks(callbacks), fLimits(limits)
  {
  }

  void DecodeRoot()
  {
    // The root must be the constructed application Root tag, or the whole message is rejected.
    // Each RootElementCollection inside it is walked with an empty parent path.
    const Header root = fReader.ReadHeader();
    if (root.TagValue != ber::ApplicationTag(glow::kRoot))
      throw DecodeError("message is not a Glow root");
    auto c = fReader.Enter(root);
    while (fReader.Next(c)) {
      const Header h = fReader.ReadHeader();
      if (h.TagValue == ber::ApplicationTag(glow::kRootElementCollection))
        ElementCollection(h, {});
      else
        fReader.Skip(h);  // streams, invocation results
    }
  }

private:
  // Calls f with the single value inside an explicit tag; further values are
  // skipped. Returns false for an empty wrapper.
  template <class F>
  bool Inner(const Header& wrapper, F&& f)
  {
    // Only the first child goes to f, which must consume it; the rest are skipped. For example, a
    // [1] holding two SETs has only the first decoded.
    auto c = fReader.Enter(wrapper);
    bool any = false;
    while (fReader.Next(c)) {
      const Header in = fReader.ReadHeader();
      if (any) {
        fReader.Skip(in);
      } else {
        any = true;
        f(in);
      }
    }
    return any;
  }

  // A value of the wrong universal type is skipped and reported as absent, so the field is simply
  // left out instead of failing the element.
  std::optional<std::string> String(const Header& in)
  {
    if (in.TagValue == UniversalTag(ber::universal::UTF8String))
      return fReader.ReadUtf8(in);
    fReader.Skip(in);
    return std::nullopt;
  }

  std::optional<int64_t> Integer(const Header& in)
  {
    // ENUMERATED is accepted wherever an INTEGER is expected.
    if (in.TagValue == UniversalTag(ber::universal::Integer) || in.TagValue == UniversalTag(ber::universal::Enumerated))
      return fReader.ReadInteger(in);
    fReader.Skip(in);
    return std::nullopt;
  }

  // A 32-bit field: a value out of its range leaves just that field out, so
  // one odd field never costs the whole element.
  std::optional<int32_t> Integer32(const Header& in)
  {
    // Example: 2147483648 yields nullopt. The caller then leaves the field at its default and sets
    // no flag.
    const auto i = Integer(in);
    if (!i || *i < std::numeric_limits<int32_t>::min() || *i > std::numeric_limits<int32_t>::max())
      return std::nullopt;
    return static_cast<int32_t>(*i);
  }

  std::optional<bool> Boolean(const Header& in)
  {
    if (in.TagValue == UniversalTag(ber::universal::Boolean))
      return fReader.ReadBoolean(in);
    fReader.Skip(in);
    return std::nullopt;
  }

  std::optional<GlowValue> Value(const Header& in)
  {
    GlowValue v;
    // Only primitive universal values map to a GlowValue; a constructed or non-universal value is
    // skipped as absent. ENUMERATED is reported as Integer, never as Enum.
    if (in.TagValue.Class == TagClass::Universal && !in.TagValue.Constructed) {
      switch (in.TagValue.Number) {
        case ber::universal::Integer:
        case ber::universal::Enumerated:
          v.Type = GlowParameterType_Integer;
          v.Integer = fReader.ReadInteger(in);
          return v;
        case ber::universal::Real:
          v.Type = GlowParameterType_Real;
          v.Real = fReader.ReadReal(in);
          return v;
        case ber::universal::UTF8String:
          v.Type = GlowParameterType_String;
          v.String = fReader.ReadUtf8(in);
          return v;
        case ber::universal::Boolean:
          v.Type = GlowParameterType_Boolean;
          v.Boolean = fReader.ReadBoolean(in);
          return v;
        case ber::universal::OctetString:
          v.Type = GlowParameterType_Octets;
          v.Octets = fReader.ReadOctets(in);
          return v;
        case ber::universal::Null:
          // PrimitiveContent is called only to advance past the NULL's content; its result is
          // unused. The NULL itself is reported as a Trigger.
          fReader.PrimitiveContent(in);
          v.Type = GlowParameterType_Trigger;
          return v;
        default:
          break;
      }
    }
    fReader.Skip(in);
    return std::nullopt;
  }

  std::optional<GlowMinMax> MinMax(const Header& in)
  {
    auto v = Value(in);
    if (!v)
      return std::nullopt;
    GlowMinMax m;
    // A NULL (Trigger) becomes a GlowMinMax of type None. A string, boolean or octets bound yields
    // nullopt.
    if (v->Type == GlowParameterType_Integer) {
      m.Type = GlowParameterType_Integer;
      m.Integer = v->Integer;
    } else if (v->Type == GlowParameterType_Real) {
      m.Type = GlowParameterType_Real;
      m.Real = v->Real;
    } else if (v->Type != GlowParameterType_Trigger) {
      return std::nullopt;
    }
    return m;
  }

  // Walks the fields of a contents SET: f(tag number, inner value header)
  // must consume the inner value.
  template <class F>
  void Contents(const Header& wrapper, F&& f)
  {
    Inner(wrapper, [&](const Header& set) {
      // Both SET and SEQUENCE are accepted as the contents container. Anything else is skipped,
      // leaving the element without content fields.
      if (set.TagValue != UniversalTag(ber::universal::Set, true) &&
          set.TagValue != UniversalTag(ber::universal::Sequence, true)) {
        fReader.Skip(set);
        return;
      }
      auto c = fReader.Enter(set);
      while (fReader.Next(c)) {
        const Header field = fReader.ReadHeader();
        if (!IsContext(field)) {
          fReader.Skip(field);
          continue;
        }
        const uint32_t number = field.TagValue.Number;
        // Each constructed context field passes its tag number and first inner value to f. Extra
        // values inside one field are skipped by Inner.
        Inner(field, [&](const Header& in) { f(number, in); });
      }
    });
  }

  void NodeContents(const Header& wrapper, GlowNode& node, GlowFieldFlags& fields)
  {
    Contents(wrapper, [&](uint32_t tag, const Header& in) {
      switch (tag) {
        // A flag is set only when the value had the expected type, so fields lists exactly what
        // was stored.
        case 0: if (auto s = String(in)) { node.Identifier = std::move(*s); fields |= GlowField::Identifier; } break;
        case 1: if (auto s = String(in)) { node.Description = std::move(*s); fields |= GlowField::Description; } break;
        case 2: if (auto b = Boolean(in)) { node.IsRoot = *b; fields |= GlowField::IsRoot; } break;
        case 3: if (auto b = Boolean(in)) { node.IsOnline = *b; fields |= GlowField::IsOnline; } break;
        default: fReader.Skip(in); break;
      }
    });
  }

  void ParameterContents(const Header& wrapper, GlowParameter& p, GlowFieldFlags& fields)
  {
    Contents(wrapper, [&](uint32_t tag, const Header& in) {
      switch (tag) {
        case 0: if (auto s = String(in)) { p.Identifier = std::move(*s); fields |= GlowField::Identifier; } break;
        case 1: if (auto s = String(in)) { p.Description = std::move(*s); fields |= GlowField::Description; } break;
        case 2: if (auto v = Value(in)) { p.Value = std::move(*v); fields |= GlowField::Value; } break;
        case 3: if (auto m = MinMax(in)) { p.Minimum = *m; fields |= GlowField::Minimum; } break;
        case 4: if (auto m = MinMax(in)) { p.Maximum = *m; fields |= GlowField::Maximum; } break;
        case 5:
          // Access outside 0..3 is dropped. For example, 4 keeps the default Read and sets no
          // Access flag.
          if (auto i = Integer(in); i && *i >= GlowAccess_None && *i <= GlowAccess_ReadWrite) {
            p.Access = static_cast<EGlowAccess>(*i);
            fields |= GlowField::Access;
          }
          break;
        case 6: if (auto s = String(in)) { p.Format = std::move(*s); fields |= GlowField::Format; } break;
        case 7: if (auto s = String(in)) { p.Enumeration = std::move(*s); fields |= GlowField::Enumeration; } break;
        case 8: if (auto i = Integer32(in)) { p.Factor = *i; fields |= GlowField::Factor; } break;
        case 9: if (auto b = Boolean(in)) { p.IsOnline = *b; fields |= GlowField::IsOnline; } break;
        case 10: if (auto s = String(in)) { p.Formula = std::move(*s); fields |= GlowField::Formula; } break;
        case 11: if (auto i = Integer32(in)) { p.Step = *i; fields |= GlowField::Step; } break;
        case 12: if (auto v = Value(in)) { p.Default = std::move(*v); fields |= GlowField::Default; } break;
        case 13:
          // Type is accepted only in 0..7 (None through Octets).
          if (auto i = Integer(in); i && *i >= GlowParameterType_None && *i <= GlowParameterType_Octets) {
            p.Type = static_cast<EGlowParameterType>(*i);
            fields |= GlowField::Type;
          }
          break;
        case 14:
          if (auto i = Integer32(in)) {
            p.StreamIdentifier = *i;
            fields |= GlowField::StreamIdentifier;
          }
          break;
        default: fReader.Skip(in); break;
      }
    });
  }

  void MatrixContents(const Header& wrapper, GlowMatrix& m)
  {
    // HasContents is set on entering [1], even when the SET is missing or empty. Matrix fields
    // carry no flags, so absent ones keep their defaults.
    m.HasContents = true;
    Contents(wrapper, [&](uint32_t tag, const Header& in) {
      switch (tag) {
        case 0: if (auto s = String(in)) m.Identifier = std::move(*s); break;
        case 1: if (auto s = String(in)) m.Description = std::move(*s); break;
        case 2:
          if (auto i = Integer(in); i && *i >= GlowMatrixType_OneToN && *i <= GlowMatrixType_NToN)
            m.MatrixType = static_cast<EGlowMatrixType>(*i);
          break;
        case 3:
          if (auto i = Integer(in); i && (*i == 0 || *i == 1))
            m.AddressingMode = static_cast<EGlowMatrixAddressingMode>(*i);
          break;
        case 4: if (auto i = Integer32(in)) m.TargetCount = *i; break;
        case 5: if (auto i = Integer32(in)) m.SourceCount = *i; break;
        case 6: if (auto i = Integer32(in)) m.MaximumTotalConnects = *i; break;
        case 7: if (auto i = Integer32(in)) m.MaximumConnectsPerTarget = *i; break;
        case 8:
          // Field 8 is either a RELATIVE-OID base path, bounded by MaxPathLength, or an inline
          // integer. Any other value leaves Kind at None.
          if (in.TagValue == UniversalTag(ber::universal::RelativeOid)) {
            m.ParametersLocation.Kind = GlowParametersLocation::EKind::BasePath;
            m.ParametersLocation.BasePath = fReader.ReadRelativeOid(in, fLimits.MaxPathLength);
          } else if (auto i = Integer32(in)) {
            m.ParametersLocation.Kind = GlowParametersLocation::EKind::Inline;
            m.ParametersLocation.Inline = *i;
          }
          break;
        case 9: if (auto i = Integer32(in)) m.GainParameterNumber = *i; break;
        default: fReader.Skip(in); break;
      }
    });
  }

  void ElementCollection(const Header& collection, GlowPathView parent)
  {
    // Non-[0] children are skipped. Unlike Inner, every element inside each [0] wrapper is
    // handled, all with the same parent path.
    auto c = fReader.Enter(collection);
    while (fReader.Next(c)) {
      const Header wrapper = fReader.ReadHeader();
      if (wrapper.TagValue != ContextTag(0)) {
        fReader.Skip(wrapper);
        continue;
      }
      auto wc = fReader.Enter(wrapper);
      while (fReader.Next(wc))
        Element(fReader.ReadHeader(), parent);
    }
  }

  void Element(const Header& h, GlowPathView parent)
  {
    // Only constructed application tags are elements; anything else here is skipped.
    if (h.TagValue.Class != TagClass::Application || !h.TagValue.Constructed) {
      fReader.Skip(h);
      return;
    }
    switch (h.TagValue.Number) {
      case glow::kParameter: Body(h, parent, EKind::Parameter, false); break;
      case glow::kQualifiedParameter: Body(h, parent, EKind::Parameter, true); break;
      case glow::kNode: Body(h, parent, EKind::Node, false); break;
      case glow::kQualifiedNode: Body(h, parent, EKind::Node, true); break;
      case glow::kMatrix: Body(h, parent, EKind::Matrix, false); break;
      case glow::kQualifiedMatrix: Body(h, parent, EKind::Matrix, true); break;
      case glow::kCommand: Command(h, parent); break;
      default: fReader.Skip(h); break;  // functions, templates, anything newer
    }
  }

  void Command(const Header& h, GlowPathView parent)
  {
    GlowCommand command;
    bool haveNumber = false;
    bool haveMask = false;
    auto c = fReader.Enter(h);
    while (fReader.Next(c)) {
      const Header field = fReader.ReadHeader();
      // Only [0] number and [1] field mask are read. The mask is kept only in 1..INT32_MAX and is
      // taken for any command number, not just GetDirectory. For example, -1 or 0 leaves haveMask
      // false and yields All, while 5 yields Identifier|Value.
      if (!IsContext(field) || field.TagValue.Number > 1) {
        fReader.Skip(field);
        continue;
      }
      const uint32_t number = field.TagValue.Number;
      Inner(field, [&](const Header& in) {
        const auto i = Integer(in);
        if (!i)
          return;
        if (number == 0) {
          // A number outside int32 throws rather than dropping the command.
          command.Number = ToInt32(*i);
          haveNumber = true;
        } else if (*i > 0 && *i <= std::numeric_limits<int32_t>::max()) {
          command.DirFieldMask = static_cast<GlowFieldFlags>(*i);
          haveMask = true;
        }
      });
    }
    if (!haveNumber)
      throw DecodeError("command without number");
    // Absent, "default" (0) and the negative "all"/"sparse" all ask for everything.
    if (!haveMask)
      command.DirFieldMask = GlowField::All;
    // parent is the path of the element that holds the command, or empty for a command at the
    // root.
    if (fCallbacks.OnCommand)
      fCallbacks.OnCommand(command, parent);
  }

  void Connections(const Header& wrapper, GlowPathView matrixPath)
  {
    Inner(wrapper, [&](const Header& sequence) {
      // Only constructedness is checked here, not that the value is a SEQUENCE. Each [0] item
      // holding an application Connection is decoded; other items are skipped.
      if (!sequence.TagValue.Constructed) {
        fReader.Skip(sequence);
        return;
      }
      auto c = fReader.Enter(sequence);
      while (fReader.Next(c)) {
        const Header item = fReader.ReadHeader();
        if (item.TagValue != ContextTag(0)) {
          fReader.Skip(item);
          continue;
        }
        Inner(item, [&](const Header& h) {
          if (h.TagValue != ber::ApplicationTag(glow::kConnection)) {
            fReader.Skip(h);
            return;
          }
          Connection(h, matrixPath);
        });
      }
    });
  }

  void Connection(const Header& h, GlowPathView matrixPath)
  {
    GlowConnection connection;
    bool haveTarget = false;
    auto c = fReader.Enter(h);
    while (fReader.Next(c)) {
      const Header field = fReader.ReadHeader();
      if (!IsContext(field)) {
        fReader.Skip(field);
        continue;
      }
      const uint32_t number = field.TagValue.Number;
      Inner(field, [&](const Header& in) {
        // Sources come from field 1 only when it is a RELATIVE-OID. Fields above 3 are skipped.
        if (number == 1) {
          if (in.TagValue == UniversalTag(ber::universal::RelativeOid))
            connection.Sources = fReader.ReadRelativeOid(in, std::numeric_limits<size_t>::max());
          else
            fReader.Skip(in);
          return;
        }
        if (number > 3) {
          fReader.Skip(in);
          return;
        }
        const auto i = Integer(in);
        if (!i)
          return;
        // Target is required and must fit int32. Out-of-range operation or disposition values keep
        // the defaults Absolute and Tally.
        if (number == 0) {
          connection.Target = ToInt32(*i);
          haveTarget = true;
        } else if (number == 2 && *i >= GlowConnectionOperation_Absolute && *i <= GlowConnectionOperation_Disconnect) {
          connection.Operation = static_cast<EGlowConnectionOperation>(*i);
        } else if (number == 3 && *i >= GlowConnectionDisposition_Tally && *i <= GlowConnectionDisposition_Locked) {
          connection.Disposition = static_cast<EGlowConnectionDisposition>(*i);
        }
      });
    }
    if (!haveTarget)
      throw DecodeError("connection without target");
    if (fCallbacks.OnConnection)
      fCallbacks.OnConnection(connection, matrixPath);
  }

  // Node, parameter or matrix, plain or qualified: [0] number or path,
  // [1] contents, [2] children, matrix [3] targets, [4] sources, [5] connections.
  void Body(const Header& h, GlowPathView parent, EKind kind, bool qualified)
  {
    GlowPath path;
    bool havePath = false;
    bool raised = false;
    GlowNode node;
    GlowParameter parameter;
    GlowMatrix matrix;
    GlowFieldFlags fields = 0;

    // Reports the element once, at the first of contents [1], children [2], connections [5] or the
    // end of the body. A parent is therefore always reported before its children and connections.
    // For example, [0] 3, [2] children, [1] contents raises after the path only, and the late [1]
    // then throws as out of order.
    auto raise = [&] {
      if (raised)
        return;
      if (!havePath)
        throw DecodeError("element without number or path");
      raised = true;
      switch (kind) {
        case EKind::Node:
          if (fCallbacks.OnNode)
            fCallbacks.OnNode(node, fields, path);
          break;
        case EKind::Parameter:
          if (fCallbacks.OnParameter)
            fCallbacks.OnParameter(parameter, fields, path);
          break;
        case EKind::Matrix:
          if (fCallbacks.OnMatrix)
            fCallbacks.OnMatrix(matrix, path);
          break;
      }
    };

    auto c = fReader.Enter(h);
    while (fReader.Next(c)) {
      const Header field = fReader.ReadHeader();
      if (!IsContext(field)) {
        fReader.Skip(field);
        continue;
      }
      switch (field.TagValue.Number) {
        case 0: {
          // A second [0] throws rather than replacing the path, since the element may already have
          // been reported.
          if (havePath)
            throw DecodeError("element number given twice");
          Inner(field, [&](const Header& in) {
            // A qualified element takes its full path from a RELATIVE-OID. A plain one appends its
            // non-negative number to parent; for example, parent {1,2} and number 5 give {1,2,5}.
            if (qualified) {
              if (in.TagValue != UniversalTag(ber::universal::RelativeOid))
                throw DecodeError("qualified element without RELATIVE-OID path");
              path = fReader.ReadRelativeOid(in, fLimits.MaxPathLength);
            } else {
              const auto number = Integer(in);
              if (!number || *number < 0)
                throw DecodeError("invalid element number");
              // The length check happens before appending, so the result never exceeds
              // MaxPathLength.
              if (parent.size() >= fLimits.MaxPathLength)
                throw DecodeError("path too long");
              path.assign(parent.begin(), parent.end());
              path.push_back(ToInt32(*number));
            }
            havePath = true;
          });
          // An empty [0] wrapper never called the lambda, so the path is still missing.
          if (!havePath)
            throw DecodeError("empty element number");
          break;
        }
        case 1:
          // Contents must follow the path and precede any report, because raise sends what has
          // been gathered so far.
          if (!havePath || raised)
            throw DecodeError("element contents out of order");
          switch (kind) {
            case EKind::Node: NodeContents(field, node, fields); break;
            case EKind::Parameter: ParameterContents(field, parameter, fields); break;
            case EKind::Matrix: MatrixContents(field, matrix); break;
          }
          raise();
          break;
        case 2:
          // Raising before the children keeps the parent-first order. The children then receive
          // this element's full path as their parent.
          raise();
          Inner(field, [&](const Header& collection) {
            if (collection.TagValue == ber::ApplicationTag(glow::kElementCollection))
              ElementCollection(collection, path);
            else
              fReader.Skip(collection);
          });
          break;
        case 5:
          raise();
          // Connections are reported after the matrix itself; a [5] on a node or parameter is
          // skipped.
          if (kind == EKind::Matrix)
            Connections(field, path);
          else
            fReader.Skip(field);
          break;
        default:
          fReader.Skip(field);  // targets, sources and later additions
          break;
      }
    }
    // Reports an element that carried only a path. raise throws if the body had no [0] at all.
    raise();
  }

  // fReader holds the position, depth and open-container state shared by every helper above.
  ber::Reader fReader;
  const GlowReaderCallbacks& fCallbacks;
  const GlowReaderLimits& fLimits;
};

}  // namespace

void DecodeGlowMessage(std::span<const uint8_t> message, const GlowReaderCallbacks& callbacks,
                       const GlowReaderLimits& limits)
{
  GlowDecoder(message, callbacks, limits).DecodeRoot();
}

// The deframer's capacity is MaxMessageSize plus the S101 header size and a fixed margin.
GlowReader::GlowReader(GlowReaderCallbacks callbacks, GlowReaderLimits limits)
  : fCallbacks(std::move(callbacks)), fLimits(limits), fDeframer(limits.MaxMessageSize + s101::kEmberHeaderSize + 64)
{
}

// Drops the partial message, the deframer state and any input kept from a failed call. fErrors is
// not reset.
void GlowReader::Reset()
{
  fDeframer.Reset();
  fMessage.clear();
  fInMessage = false;
  fPending.clear();
}

void GlowReader::ReadBytes(std::span<const uint8_t> bytes)
{
  std::vector<uint8_t> input;
  std::span<const uint8_t> data = bytes;
  // Input left over from a call that threw is processed first, ahead of the new bytes.
  if (!fPending.empty()) {
    input = std::exchange(fPending, {});
    input.insert(input.end(), bytes.begin(), bytes.end());
    data = input;
  }
  try {
    fDeframer.Feed(data, [this](std::span<const uint8_t> frame) { HandleFrame(frame); });
  } catch (...) {
    // On any exception, from the deframer or a callback, the bytes the deframer had not consumed
    // are kept for the next call. They are kept only up to MaxMessageSize, and the exception is
    // rethrown.
    const auto rest = data.subspan(fDeframer.Consumed());
    // A handler that throws on every frame still drains the input one frame
    // per call; cap what is kept so garbage cannot pile up.
    if (rest.size() <= fLimits.MaxMessageSize)
      fPending.assign(rest.begin(), rest.end());
    throw;
  }
}

void GlowReader::ReportError(const std::string& text)
{
  // The count rises even when no OnError callback is set.
  ++fErrors;
  if (fCallbacks.OnError)
    fCallbacks.OnError(text);
}

void GlowReader::HandleFrame(std::span<const uint8_t> frame)
{
  // Byte 1 is the message type and byte 2 the command. Short frames and any other kind go to
  // OnOtherPackage.
  if (frame.size() >= 3 && frame[1] == s101::kMessageEmber && frame[2] == s101::kCommandEmberPacket) {
    HandleEmberPacket(frame);
    return;
  }
  if (fCallbacks.OnOtherPackage)
    fCallbacks.OnOtherPackage(frame);
}

void GlowReader::HandleEmberPacket(std::span<const uint8_t> frame)
{
  // slot, message, command, version, flags, DTD, application byte count, ...
  if (frame.size() < 7 || frame.size() - 7 < frame[6]) {
    ReportError("truncated EmBER packet header");
    return;
  }
  const uint8_t flags = frame[4];
  if (frame[5] != s101::kDtdGlow) {
    ReportError("EmBER packet with a DTD other than Glow");
    return;
  }
  const auto payload = frame.subspan(7 + frame[6]);

  // A First packet restarts the message, dropping any partial one. A continuation with no open
  // message is dropped, and reported only when it is not marked empty.
  if (flags & s101::kFlagFirst) {
    fMessage.clear();
    fInMessage = true;
  } else if (!fInMessage) {
    if ((flags & s101::kFlagEmpty) == 0)
      ReportError("EmBER packet continues no message");
    return;
  }
  if ((flags & s101::kFlagEmpty) == 0) {
    // Comparing against the remaining room avoids overflow. An over-size payload discards the
    // whole message, and later packets wait for the next First.
    if (payload.size() > fLimits.MaxMessageSize - fMessage.size()) {
      fMessage.clear();
      fInMessage = false;
      ReportError("Glow message too large");
      return;
    }
    fMessage.insert(fMessage.end(), payload.begin(), payload.end());
  }
  if (flags & s101::kFlagLast) {
    // State is cleared before decoding, so an exception from a callback leaves the reader ready
    // for the next message.
    std::vector<uint8_t> message = std::exchange(fMessage, {});
    fInMessage = false;
    DecodeMessage(message);
  }
}

void GlowReader::DecodeMessage(std::span<const uint8_t> message)
{
  // An empty message, such as one First|Last empty packet, is ignored without error.
  if (message.empty())
    return;
  try {
    // Only DecodeError is caught here. Exceptions from callbacks propagate out through ReadBytes.
    DecodeGlowMessage(message, fCallbacks, fLimits);
  } catch (const ber::DecodeError& e) {
    ReportError(e.what());
  }
}

}  // namespace emberplus

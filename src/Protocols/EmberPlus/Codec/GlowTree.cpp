/*
 * Holds a Glow element tree: typed values with conversions between types, and nodes, parameters
 * and matrices that each record in fFields which fields are set. Each node owns its children keyed
 * by number and also indexes them by identifier, so an element can be reached by a number path or
 * by a slash-separated identifier path from the root. The Read methods merge received Glow data,
 * touching only the fields flagged in the incoming mask. WriteGlowOutput builds a Glow record and
 * passes it on with the element's number path and its set fields limited by the caller's mask.
 * TGlowTree owns the root and creates missing nodes and parameters on demand.
 */
#include "Protocols/EmberPlus/Codec/GlowTree.h"

#include "Classes/Parameters/ParameterInfo.h"
#include "Classes/Text/Hex.h"
#include "Protocols/EmberPlus/Codec/EmberGlowOutput.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

using namespace emberplus;

namespace {

// "a/b" gives {"a","b"}, "a//b" gives {"a","","b"} and a trailing slash gives an empty last part.
// An empty text gives one empty part, which is why callers test for the empty path first.
std::vector<std::string> SplitAtSlash(const std::string& iText)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = iText.find('/', start);
    parts.push_back(iText.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos)
      return parts;
    start = slash + 1;
  }
}

[[noreturn]] void Unsupported(EGlowParameterType iFrom, EGlowParameterType iTo)
{
  // The types appear as their numeric enum values in the message.
  throw EGlowTreeError(fmt::format("Unsupported conversion from {} to {}", static_cast<int>(iFrom),
                                   static_cast<int>(iTo)));
}

}  // namespace

// ---------------------------------------------------------------- TGlowTreeValue

TGlowTreeValue TGlowTreeValue::NewNone() { return {}; }

TGlowTreeValue TGlowTreeValue::NewInteger(int64_t iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Integer;
  v.IntegerValue = iValue;
  return v;
}

TGlowTreeValue TGlowTreeValue::NewReal(double iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Real;
  v.RealValue = iValue;
  return v;
}

TGlowTreeValue TGlowTreeValue::NewString(std::string iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_String;
  v.StringValue = std::move(iValue);
  return v;
}

TGlowTreeValue TGlowTreeValue::NewBoolean(bool iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Boolean;
  v.BooleanValue = iValue;
  return v;
}

TGlowTreeValue TGlowTreeValue::NewTrigger()
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Trigger;
  return v;
}

TGlowTreeValue TGlowTreeValue::NewEnum(int64_t iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Enum;
  v.EnumValue = iValue;
  return v;
}

TGlowTreeValue TGlowTreeValue::NewOctets(std::vector<uint8_t> iValue)
{
  TGlowTreeValue v;
  v.ParameterType = GlowParameterType_Octets;
  v.OctetsValue = std::move(iValue);
  return v;
}

TGlowTreeValue TGlowTreeValue::FromGlowValue(const GlowValue& iGlowValue)
{
  // Enum values travel in the Integer member of GlowValue. None falls through, so any type not
  // listed also yields a None value.
  switch (iGlowValue.Type) {
    case GlowParameterType_Integer: return NewInteger(iGlowValue.Integer);
    case GlowParameterType_Real: return NewReal(iGlowValue.Real);
    case GlowParameterType_String: return NewString(iGlowValue.String);
    case GlowParameterType_Boolean: return NewBoolean(iGlowValue.Boolean);
    case GlowParameterType_Trigger: return NewTrigger();
    case GlowParameterType_Enum: return NewEnum(iGlowValue.Integer);
    case GlowParameterType_Octets: return NewOctets(iGlowValue.Octets);
    case GlowParameterType_None: break;
  }
  return NewNone();
}

GlowValue TGlowTreeValue::ToGlowValue() const
{
  // Only the member matching the type is filled; a Trigger carries its type and nothing else.
  GlowValue v;
  v.Type = ParameterType;
  switch (ParameterType) {
    case GlowParameterType_Integer: v.Integer = IntegerValue; break;
    case GlowParameterType_Real: v.Real = RealValue; break;
    case GlowParameterType_String: v.String = StringValue; break;
    case GlowParameterType_Boolean: v.Boolean = BooleanValue; break;
    case GlowParameterType_Enum: v.Integer = EnumValue; break;
    case GlowParameterType_Octets: v.Octets = OctetsValue; break;
    case GlowParameterType_None:
    case GlowParameterType_Trigger: break;
  }
  return v;
}

std::string TGlowTreeValue::ToString() const
{
  // A None value gives an empty string, the same as an empty String value.
  switch (ParameterType) {
    case GlowParameterType_Integer: return std::to_string(IntegerValue);
    case GlowParameterType_Real: return FloatToText(RealValue);
    case GlowParameterType_String: return StringValue;
    case GlowParameterType_Boolean: return BooleanValue ? "true" : "false";
    case GlowParameterType_Trigger: return "<Trigger>";
    case GlowParameterType_Enum: return fmt::format("<Enum {}>", EnumValue);
    case GlowParameterType_Octets: {
      std::string text = "<Octets";
      AppendHexBytes(OctetsValue, 0, -1, text);
      return text + ">";
    }
    case GlowParameterType_None: break;
  }
  return {};
}

TGlowTreeValue TGlowTreeValue::ToType(EGlowParameterType iType) const
{
  // A None value becomes None whatever the target type, before any other check, so this never
  // throws.
  if (ParameterType == GlowParameterType_None)
    return NewNone();
  // Enum, Octets and Trigger values convert to nothing, and nothing converts to None, Enum or
  // Octets. Any of these pairs throws EGlowTreeError.
  if (iType == GlowParameterType_None || iType == GlowParameterType_Enum || iType == GlowParameterType_Octets ||
      ParameterType == GlowParameterType_Trigger || ParameterType == GlowParameterType_Enum ||
      ParameterType == GlowParameterType_Octets)
    Unsupported(ParameterType, iType);
  // Any of the four remaining source types becomes a plain Trigger.
  if (iType == GlowParameterType_Trigger)
    return NewTrigger();

  switch (ParameterType) {
    case GlowParameterType_Integer:
      switch (iType) {
        case GlowParameterType_Integer: return *this;
        case GlowParameterType_Real: return NewReal(static_cast<double>(IntegerValue));
        case GlowParameterType_String: return NewString(std::to_string(IntegerValue));
        // Only positive numbers are true, so -1 gives false.
        case GlowParameterType_Boolean: return NewBoolean(IntegerValue > 0);
        default: break;
      }
      break;
    case GlowParameterType_Real:
      switch (iType) {
        case GlowParameterType_Integer: return NewInteger(TruncFloatToInt64(RealValue));
        case GlowParameterType_Real: return *this;
        case GlowParameterType_String: return NewString(FloatToText(RealValue));
        case GlowParameterType_Boolean: return NewBoolean(RealValue > 0);
        default: break;
      }
      break;
    case GlowParameterType_String:
      switch (iType) {
        case GlowParameterType_Integer: {
          // Parsing goes through a 32-bit parse even though the result is stored as int64.
          int32_t value = 0;
          if (!TryTextToInt32(StringValue, value))
            throw EGlowTreeError(fmt::format("'{}' is not a valid integer value", StringValue));
          return NewInteger(value);
        }
        case GlowParameterType_Real: {
          double value = 0;
          if (!TryTextToFloat(StringValue, value))
            throw EGlowTreeError(fmt::format("'{}' is not a valid floating point value", StringValue));
          return NewReal(value);
        }
        case GlowParameterType_String: return *this;
        case GlowParameterType_Boolean: {
          std::string lower = StringValue;
          // Only ASCII capitals are lowered (adding 32), so "TRUE" and "True" give true and "yes"
          // or "0" give false.
          std::transform(lower.begin(), lower.end(), lower.begin(),
                         [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
          return NewBoolean(StringValue == "1" || lower == "true");
        }
        default: break;
      }
      break;
    case GlowParameterType_Boolean:
      switch (iType) {
        case GlowParameterType_Integer: return NewInteger(BooleanValue ? 1 : 0);
        case GlowParameterType_Real: return NewReal(BooleanValue ? 1.0 : 0.0);
        case GlowParameterType_String: return NewString(BooleanValue ? "true" : "false");
        case GlowParameterType_Boolean: return *this;
        default: break;
      }
      break;
    default: break;
  }
  Unsupported(ParameterType, iType);
}

// ---------------------------------------------------------------- TGlowTreeElement

TGlowTreeElement::TGlowTreeElement(TGlowTree* iTree, std::string iIdentifier, TGlowPath iPath,
                                   TGlowTreeNode* iParent)
  : fTree(iTree), fParent(iParent), fPath(std::move(iPath)), fFields(GlowField::Identifier | GlowField::IsOnline),
    fIdentifier(std::move(iIdentifier))
{
  // The number is the last path entry; the root has an empty path and keeps the default number.
  if (!fPath.empty())
    fNumber = fPath.back();
  // Children of the root, whose identifier path is empty, start a new path: a child "a" of the
  // root has path "a", and its child "b" has path "a/b".
  if (fParent == nullptr || fParent->IdentifierPath().empty())
    fIdentifierPath = fIdentifier;
  else
    fIdentifierPath = fParent->IdentifierPath() + "/" + fIdentifier;
  // An identifier that does not start with a letter or underscore gets a leading underscore when
  // written: "1in" becomes "_1in" and an empty identifier becomes "_". The unescaped identifier
  // stays the key in the parent.
  const char first = fIdentifier.empty() ? '\0' : fIdentifier.front();
  const bool plain = (first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z') || first == '_';
  fEscapedIdentifier = plain ? fIdentifier : "_" + fIdentifier;
}

void TGlowTreeElement::SetDescription(std::string iDescription)
{
  fDescription = std::move(iDescription);
  // An empty description clears the flag, so it is not written at all.
  if (fDescription.empty())
    fFields &= ~GlowField::Description;
  else
    fFields |= GlowField::Description;
}

void TGlowTreeElement::ReadCommonFields(const std::string& iDescription, bool iIsOnline, uint32_t iFields)
{
  // A received identifier only sets the flag: the identifier is the element's
  // key in its parent and part of every identifier path below it.
  if (iFields & GlowField::Identifier)
    fFields |= GlowField::Identifier;
  // Fields not flagged keep their current values; a field is never cleared here.
  if (iFields & GlowField::Description) {
    fDescription = iDescription;
    fFields |= GlowField::Description;
  }
  if (iFields & GlowField::IsOnline) {
    fIsOnline = iIsOnline;
    fFields |= GlowField::IsOnline;
  }
}

// These casts yield nullptr when the element is another kind, which the lookup code relies on to
// reject mismatches.
TGlowTreeNode* TGlowTreeElement::AsNode() { return dynamic_cast<TGlowTreeNode*>(this); }
TGlowTreeParameter* TGlowTreeElement::AsParameter() { return dynamic_cast<TGlowTreeParameter*>(this); }
TGlowTreeMatrix* TGlowTreeElement::AsMatrix() { return dynamic_cast<TGlowTreeMatrix*>(this); }

// ---------------------------------------------------------------- TGlowTreeNode

void TGlowTreeNode::SetIsRoot(bool iIsRoot)
{
  fIsRoot = iIsRoot;
  // The flag is set even for false, so an explicit false is still written.
  fFields |= GlowField::IsRoot;
}

template <class T>
T* TGlowTreeNode::AddChild(int32_t iNumber, const std::string& iIdentifier)
{
  // A second element under a number would leave the identifier map pointing
  // at a freed element; every kind refuses it.
  if (fChildren.contains(iNumber))
    throw EGlowTreeError(fmt::format("Duplicate number: {}", iNumber));
  if (fChildrenByIdentifier.contains(iIdentifier))
    throw EGlowTreeError(fmt::format("Duplicate identifier: {}/{}", fIdentifierPath, iIdentifier));
  // The child's number path is the parent's path plus its own number.
  TGlowPath path = fPath;
  path.push_back(iNumber);
  auto child = std::make_unique<T>(fTree, iIdentifier, std::move(path), this);
  T* raw = child.get();
  fChildren.emplace(iNumber, std::move(child));
  fChildrenByIdentifier.emplace(iIdentifier, raw);
  // The next automatic number jumps past every explicit one. With next 0, adding number 5 makes it
  // 6. With next 6, adding number 2 makes it 7, so 6 is skipped. The counter is int64, so number
  // INT32_MAX pushes it to 2^31, which AddNode and AddParameter then refuse.
  fNextFreeNumber = std::max<int64_t>(fNextFreeNumber, iNumber) + 1;
  return raw;
}

TGlowTreeNode* TGlowTreeNode::AddNode(const std::string& iIdentifier)
{
  // This guard keeps the cast below from wrapping once the automatic numbers reach INT32_MAX.
  if (fNextFreeNumber > std::numeric_limits<int32_t>::max())
    throw EGlowTreeError(fmt::format("No free number in {}", fIdentifierPath));
  return AddChild<TGlowTreeNode>(static_cast<int32_t>(fNextFreeNumber), iIdentifier);
}

TGlowTreeParameter* TGlowTreeNode::AddParameter(const std::string& iIdentifier)
{
  if (fNextFreeNumber > std::numeric_limits<int32_t>::max())
    throw EGlowTreeError(fmt::format("No free number in {}", fIdentifierPath));
  return AddChild<TGlowTreeParameter>(static_cast<int32_t>(fNextFreeNumber), iIdentifier);
}

TGlowTreeNode* TGlowTreeNode::AddNodeWithNumber(int32_t iNumber, const std::string& iIdentifier)
{
  return AddChild<TGlowTreeNode>(iNumber, iIdentifier);
}

TGlowTreeParameter* TGlowTreeNode::AddParameterWithNumber(int32_t iNumber, const std::string& iIdentifier)
{
  return AddChild<TGlowTreeParameter>(iNumber, iIdentifier);
}

TGlowTreeMatrix* TGlowTreeNode::AddMatrixWithNumber(int32_t iNumber, const std::string& iIdentifier)
{
  return AddChild<TGlowTreeMatrix>(iNumber, iIdentifier);
}

std::vector<TGlowTreeElement*> TGlowTreeNode::GetChildren() const
{
  std::vector<TGlowTreeElement*> children;
  children.reserve(fChildren.size());
  for (const auto& [number, child] : fChildren)
    children.push_back(child.get());
  return children;
}

void TGlowTreeNode::Clear()
{
  // The identifier map holds raw pointers into fChildren, so it is emptied first. fNextFreeNumber
  // is not reset, so numbers already handed out are not reused.
  fChildrenByIdentifier.clear();
  fChildren.clear();
}

bool TGlowTreeNode::TryFindElementByNumber(int32_t iNumber, TGlowTreeElement*& oElement) const
{
  const auto it = fChildren.find(iNumber);
  // On a miss the output is set to nullptr, not left unchanged.
  oElement = it == fChildren.end() ? nullptr : it->second.get();
  return oElement != nullptr;
}

bool TGlowTreeNode::TryFindElementByIdentifier(const std::string& iIdentifier, TGlowTreeElement*& oElement) const
{
  const auto it = fChildrenByIdentifier.find(iIdentifier);
  oElement = it == fChildrenByIdentifier.end() ? nullptr : it->second;
  return oElement != nullptr;
}

void TGlowTreeNode::ReadGlowNode(const GlowNode& iGlowNode, uint32_t iFields)
{
  ReadCommonFields(iGlowNode.Description, iGlowNode.IsOnline, iFields);
  if (iFields & GlowField::IsRoot)
    SetIsRoot(iGlowNode.IsRoot);
}

void TGlowTreeNode::WriteGlowOutput(GlowOutput& iOutput, uint32_t iFieldMask) const
{
  GlowNode node;
  // fFields & iFieldMask decides what is emitted; IsOnline and IsRoot are copied unconditionally
  // and rely on that mask.
  if (fFields & GlowField::Identifier)
    node.Identifier = fEscapedIdentifier;
  if (fFields & GlowField::Description)
    node.Description = fDescription;
  node.IsOnline = fIsOnline;
  node.IsRoot = fIsRoot;
  iOutput.WriteQualifiedNode(node, fFields & iFieldMask, fPath);
}

// ---------------------------------------------------------------- TGlowTreeParameter

void TGlowTreeParameter::SetValue(TGlowTreeValue iValue)
{
  // The type is read before the move, because iValue is empty afterwards.
  const EGlowParameterType type = iValue.ParameterType;
  fValue = std::move(iValue);
  fFields |= GlowField::Value;
  SetParameterType(type);
}

void TGlowTreeParameter::SetMinimum(const GlowMinMax& iMinimum)
{
  fMinimum = iMinimum;
  fFields |= GlowField::Minimum;
}

void TGlowTreeParameter::SetMaximum(const GlowMinMax& iMaximum)
{
  fMaximum = iMaximum;
  fFields |= GlowField::Maximum;
}

void TGlowTreeParameter::SetAccess(EGlowAccess iAccess)
{
  fAccess = iAccess;
  fFields |= GlowField::Access;
}

void TGlowTreeParameter::SetFormat(std::string iFormat)
{
  fFormat = std::move(iFormat);
  fFields |= GlowField::Format;
}

void TGlowTreeParameter::SetFactor(int32_t iFactor)
{
  fFactor = iFactor;
  fFields |= GlowField::Factor;
}

void TGlowTreeParameter::SetStep(int32_t iStep)
{
  fStep = iStep;
  fFields |= GlowField::Step;
}

void TGlowTreeParameter::SetDefaultValue(TGlowTreeValue iValue)
{
  fDefaultValue = std::move(iValue);
  fFields |= GlowField::Default;
}

void TGlowTreeParameter::SetParameterType(EGlowParameterType iType)
{
  // The type is stored in the value itself, not in fParameterType, and the Type flag is set as
  // well.
  fValue.ParameterType = iType;
  fFields |= GlowField::Type;
}

void TGlowTreeParameter::SetFormula(std::string iFormula)
{
  fFormula = std::move(iFormula);
  fFields |= GlowField::Formula;
}

void TGlowTreeParameter::SetEnumeration(std::string iEnumeration)
{
  fEnumeration = std::move(iEnumeration);
  fFields |= GlowField::Enumeration;
}

EGlowParameterType TGlowTreeParameter::EffectiveParameterType() const
{
  // A set value's own type comes first; fParameterType applies only when no value has been set.
  if (fFields & GlowField::Value)
    return fValue.ParameterType;
  if (fFields & GlowField::Type)
    return fParameterType;
  return GlowParameterType_None;
}

// Without a received or set factor this returns 1.
int32_t TGlowTreeParameter::EffectiveFactor() const { return (fFields & GlowField::Factor) ? fFactor : 1; }

void TGlowTreeParameter::ReadGlowParameter(const GlowParameter& p, uint32_t iFields)
{
  ReadCommonFields(p.Description, p.IsOnline, iFields);
  // The value is taken directly rather than through SetValue, so receiving a value alone does not
  // set the Type flag.
  if (iFields & GlowField::Value) {
    fValue = TGlowTreeValue::FromGlowValue(p.Value);
    fFields |= GlowField::Value;
  }
  if (iFields & GlowField::Minimum)
    SetMinimum(p.Minimum);
  if (iFields & GlowField::Maximum)
    SetMaximum(p.Maximum);
  if (iFields & GlowField::Access)
    SetAccess(p.Access);
  if (iFields & GlowField::Format)
    SetFormat(p.Format);
  if (iFields & GlowField::Factor)
    SetFactor(p.Factor);
  if (iFields & GlowField::Step)
    SetStep(p.Step);
  if (iFields & GlowField::Default)
    SetDefaultValue(TGlowTreeValue::FromGlowValue(p.Default));
  // A received type goes to fParameterType and leaves the stored value's type alone.
  if (iFields & GlowField::Type) {
    fParameterType = p.Type;
    fFields |= GlowField::Type;
  }
  if (iFields & GlowField::Formula)
    SetFormula(p.Formula);
  if (iFields & GlowField::Enumeration)
    SetEnumeration(p.Enumeration);
}

void TGlowTreeParameter::WriteGlowOutput(GlowOutput& iOutput, uint32_t iFieldMask) const
{
  GlowParameter p;
  if (fFields & GlowField::Identifier)
    p.Identifier = fEscapedIdentifier;
  if (fFields & GlowField::Description)
    p.Description = fDescription;
  if (fFields & GlowField::Value)
    p.Value = fValue.ToGlowValue();
  // These fields are copied whether set or not; the mask fFields & iFieldMask passed below marks
  // which of them count.
  p.Minimum = fMinimum;
  p.Maximum = fMaximum;
  p.Access = fAccess;
  p.Format = fFormat;
  p.Factor = fFactor;
  p.Step = fStep;
  p.IsOnline = fIsOnline;
  if (fFields & GlowField::Default)
    p.Default = fDefaultValue.ToGlowValue();
  // The type written is the stored value's type, not fParameterType.
  p.Type = fValue.ParameterType;
  p.Formula = fFormula;
  p.Enumeration = fEnumeration;
  iOutput.WriteQualifiedParameter(p, fFields & iFieldMask, fPath);
}

// ---------------------------------------------------------------- TGlowTreeMatrix

void TGlowTreeMatrix::ReadGlowMatrix(const GlowMatrix& m)
{
  // A message that carries only connections (no contents) must not reset the
  // matrix's size to zero.
  if (!m.HasContents)
    return;
  fMatrixType = m.MatrixType;
  fAddressingMode = m.AddressingMode;
  fTargetCount = m.TargetCount;
  fSourceCount = m.SourceCount;
  fMaximumTotalConnects = m.MaximumTotalConnects;
  fMaximumConnectsPerTarget = m.MaximumConnectsPerTarget;
  fParametersLocation = m.ParametersLocation;
}

void TGlowTreeMatrix::ReadGlowConnection(const GlowConnection& c)
{
  // operator[] creates an empty source list for an unknown target, even on a disconnect, so that
  // target then appears in GetTargets.
  auto& sources = fConnections[c.Target];
  switch (c.Operation) {
    case GlowConnectionOperation_Absolute:
      // Absolute replaces the whole list. Connect appends only sources not yet present, in the
      // order they arrive. Disconnect removes them where found and ignores the rest.
      sources = c.Sources;
      break;
    case GlowConnectionOperation_Connect:
      for (const int32_t s : c.Sources)
        if (std::find(sources.begin(), sources.end(), s) == sources.end())
          sources.push_back(s);
      break;
    case GlowConnectionOperation_Disconnect:
      for (const int32_t s : c.Sources)
        if (const auto it = std::find(sources.begin(), sources.end(), s); it != sources.end())
          sources.erase(it);
      break;
  }
}

std::vector<int32_t> TGlowTreeMatrix::GetTargets() const
{
  std::vector<int32_t> targets;
  targets.reserve(fConnections.size());
  for (const auto& [target, sources] : fConnections)
    targets.push_back(target);
  return targets;
}

std::vector<int32_t> TGlowTreeMatrix::GetSourcesOfTarget(int32_t iTarget) const
{
  const auto it = fConnections.find(iTarget);
  if (it == fConnections.end())
    return {};
  // The stored list keeps arrival order; callers get a sorted copy, and an unknown target gives an
  // empty list.
  std::vector<int32_t> sources = it->second;
  std::sort(sources.begin(), sources.end());
  return sources;
}

void TGlowTreeMatrix::WriteGlowOutput(GlowOutput&, uint32_t) const
{
  // Matrices are only read into the tree; writing one always throws std::logic_error.
  throw std::logic_error("Glow matrices cannot be written");
}

// ---------------------------------------------------------------- TGlowTree

TGlowTree::TGlowTree() : fRootNode(std::make_unique<TGlowTreeNode>(this, std::string(), TGlowPath(), nullptr)) {}

TGlowTreeNode* TGlowTree::FindOrCreateNode(const std::string& iIdentifierPath)
{
  // An empty path names the root itself.
  TGlowTreeNode* node = fRootNode.get();
  if (iIdentifierPath.empty())
    return node;
  for (const auto& segment : SplitAtSlash(iIdentifierPath)) {
    TGlowTreeElement* child = nullptr;
    if (!node->TryFindElementByIdentifier(segment, child)) {
      // A missing segment is created as a node with the next free number. Because the loop
      // continues from it, every later segment is created as well.
      node = node->AddNode(segment);
      continue;
    }
    node = child->AsNode();
    if (node == nullptr)
      throw EGlowTreeError(fmt::format("Element \"{}\" exists but is not a node", segment));
  }
  return node;
}

TGlowTreeParameter* TGlowTree::FindOrCreateParameter(const std::string& iIdentifierPath)
{
  // The path is split at its last slash: "a/b/gain" gives parent "a/b" and leaf "gain", while
  // "gain" alone gives the root as parent.
  const size_t slash = iIdentifierPath.rfind('/');
  const std::string parentPath = slash == std::string::npos ? std::string() : iIdentifierPath.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? iIdentifierPath : iIdentifierPath.substr(slash + 1);
  TGlowTreeNode* parent = FindOrCreateNode(parentPath);
  TGlowTreeElement* existing = nullptr;
  // An existing parameter is returned as is. Any other kind of element under that identifier
  // throws instead of being replaced.
  if (parent->TryFindElementByIdentifier(leaf, existing)) {
    if (auto* parameter = existing->AsParameter())
      return parameter;
    throw EGlowTreeError(fmt::format("Element \"{}\" exists but is not a parameter", leaf));
  }
  return parent->AddParameter(leaf);
}

bool TGlowTree::TryFindElementByPath(std::span<const int32_t> iPath, TGlowTreeElement*& oElement) const
{
  TGlowTreeElement* current = fRootNode.get();
  // An empty path yields the root. Each step needs the current element to be a node holding that
  // number; a parameter or matrix in the middle of the path ends the search.
  for (const int32_t number : iPath) {
    auto* node = current->AsNode();
    if (node == nullptr || !node->TryFindElementByNumber(number, current)) {
      oElement = nullptr;
      return false;
    }
  }
  oElement = current;
  return true;
}

bool TGlowTree::TryFindElementByIdentifierPath(const std::string& iIdentifierPath, TGlowTreeElement*& oElement) const
{
  TGlowTreeElement* current = fRootNode.get();
  // An empty identifier path yields the root, skipping the single empty segment that SplitAtSlash
  // would produce.
  if (!iIdentifierPath.empty()) {
    for (const auto& segment : SplitAtSlash(iIdentifierPath)) {
      auto* node = current->AsNode();
      if (node == nullptr || !node->TryFindElementByIdentifier(segment, current)) {
        oElement = nullptr;
        return false;
      }
    }
  }
  oElement = current;
  return true;
}

// In-memory Glow tree shared by the Ember+ consumer and provider engines:
// nodes, parameters and matrices addressed by number path or identifier path.
#pragma once

#include "Protocols/EmberPlus/Codec/EmberGlow.h"

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace emberplus {
class GlowOutput;
}

// Failures of the tree and its values (texts are shown to the user by the engines).
class EGlowTreeError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

using TGlowPath = std::vector<int32_t>;

// One Glow value.
struct TGlowTreeValue {
  EGlowParameterType ParameterType = GlowParameterType_None;
  int64_t IntegerValue = 0;
  double RealValue = 0.0;
  std::string StringValue;
  bool BooleanValue = false;
  int64_t EnumValue = 0;
  std::vector<uint8_t> OctetsValue;

  static TGlowTreeValue NewNone();
  // Glow integers are 64-bit; the whole value is kept.
  static TGlowTreeValue NewInteger(int64_t iValue);
  static TGlowTreeValue NewReal(double iValue);
  static TGlowTreeValue NewString(std::string iValue);
  static TGlowTreeValue NewBoolean(bool iValue);
  static TGlowTreeValue NewTrigger();
  static TGlowTreeValue NewEnum(int64_t iValue);
  static TGlowTreeValue NewOctets(std::vector<uint8_t> iValue);

  static TGlowTreeValue FromGlowValue(const emberplus::GlowValue& iGlowValue);
  emberplus::GlowValue ToGlowValue() const;

  std::string ToString() const;
  // Converts to another type; throws EGlowTreeError "Unsupported conversion
  // from %d to %d" (or a parse error for text). A None value gives None.
  TGlowTreeValue ToType(EGlowParameterType iType) const;

  bool operator==(const TGlowTreeValue&) const = default;
};

class TGlowTree;
class TGlowTreeNode;
class TGlowTreeParameter;
class TGlowTreeMatrix;

class TGlowTreeElement {
public:
  TGlowTreeElement(TGlowTree* iTree, std::string iIdentifier, TGlowPath iPath, TGlowTreeNode* iParent);
  virtual ~TGlowTreeElement() = default;
  TGlowTreeElement(const TGlowTreeElement&) = delete;
  TGlowTreeElement& operator=(const TGlowTreeElement&) = delete;

  TGlowTree* Tree() const { return fTree; }
  TGlowTreeNode* Parent() const { return fParent; }
  int32_t Number() const { return fNumber; }
  const TGlowPath& Path() const { return fPath; }
  uint32_t Fields() const { return fFields; }
  const std::string& Identifier() const { return fIdentifier; }
  const std::string& EscapedIdentifier() const { return fEscapedIdentifier; }
  const std::string& IdentifierPath() const { return fIdentifierPath; }
  bool IsOnline() const { return fIsOnline; }
  const std::string& Description() const { return fDescription; }
  // Sets the description flag for a non-empty text, clears it for an empty one.
  void SetDescription(std::string iDescription);

  virtual void WriteGlowOutput(emberplus::GlowOutput& iOutput, uint32_t iFieldMask) const = 0;

  TGlowTreeNode* AsNode();
  TGlowTreeParameter* AsParameter();
  TGlowTreeMatrix* AsMatrix();

protected:
  // Identifier flag, description and is-online of a received element.
  void ReadCommonFields(const std::string& iDescription, bool iIsOnline, uint32_t iFields);

  TGlowTree* fTree;
  TGlowTreeNode* fParent;
  int32_t fNumber = 0;
  TGlowPath fPath;
  uint32_t fFields;
  std::string fIdentifier;
  bool fIsOnline = true;
  std::string fDescription;
  std::string fEscapedIdentifier;
  std::string fIdentifierPath;
};

class TGlowTreeNode : public TGlowTreeElement {
public:
  using TGlowTreeElement::TGlowTreeElement;

  bool IsRoot() const { return fIsRoot; }
  void SetIsRoot(bool iIsRoot);

  TGlowTreeNode* AddNode(const std::string& iIdentifier);
  TGlowTreeParameter* AddParameter(const std::string& iIdentifier);
  TGlowTreeNode* AddNodeWithNumber(int32_t iNumber, const std::string& iIdentifier);
  TGlowTreeParameter* AddParameterWithNumber(int32_t iNumber, const std::string& iIdentifier);
  TGlowTreeMatrix* AddMatrixWithNumber(int32_t iNumber, const std::string& iIdentifier);

  // Children ordered by number.
  std::vector<TGlowTreeElement*> GetChildren() const;
  std::vector<TGlowTreeElement*> Children() const { return GetChildren(); }
  void Clear();
  int64_t NextFreeNumber() const { return fNextFreeNumber; }

  bool TryFindElementByNumber(int32_t iNumber, TGlowTreeElement*& oElement) const;
  bool TryFindElementByIdentifier(const std::string& iIdentifier, TGlowTreeElement*& oElement) const;

  void ReadGlowNode(const emberplus::GlowNode& iGlowNode, uint32_t iFields);
  void WriteGlowOutput(emberplus::GlowOutput& iOutput, uint32_t iFieldMask) const override;

private:
  template <class T>
  T* AddChild(int32_t iNumber, const std::string& iIdentifier);

  bool fIsRoot = false;
  std::map<int32_t, std::unique_ptr<TGlowTreeElement>> fChildren;
  std::map<std::string, TGlowTreeElement*> fChildrenByIdentifier;
  int64_t fNextFreeNumber = 0;  // 64-bit: a peer's number INT32_MAX must not overflow it
};

class TGlowTreeParameter : public TGlowTreeElement {
public:
  using TGlowTreeElement::TGlowTreeElement;

  const TGlowTreeValue& Value() const { return fValue; }
  void SetValue(TGlowTreeValue iValue);
  const emberplus::GlowMinMax& Minimum() const { return fMinimum; }
  void SetMinimum(const emberplus::GlowMinMax& iMinimum);
  const emberplus::GlowMinMax& Maximum() const { return fMaximum; }
  void SetMaximum(const emberplus::GlowMinMax& iMaximum);
  EGlowAccess Access() const { return fAccess; }
  // Whether a consumer may write it: a declared access that includes writing,
  // or no access field at all (the owner did not say).
  bool IsWritable() const
  {
    return (Fields() & emberplus::GlowField::Access) == 0 || fAccess == GlowAccess_Write || fAccess == GlowAccess_ReadWrite;
  }
  void SetAccess(EGlowAccess iAccess);
  const std::string& Format() const { return fFormat; }
  void SetFormat(std::string iFormat);
  int32_t Factor() const { return fFactor; }
  void SetFactor(int32_t iFactor);
  int32_t Step() const { return fStep; }
  void SetStep(int32_t iStep);
  const TGlowTreeValue& DefaultValue() const { return fDefaultValue; }
  void SetDefaultValue(TGlowTreeValue iValue);
  // Setting the type stores it in the value record and sets the type flag.
  EGlowParameterType ParameterType() const { return fValue.ParameterType; }
  void SetParameterType(EGlowParameterType iType);
  // The type field as received.
  EGlowParameterType ReceivedParameterType() const { return fParameterType; }
  const std::string& Formula() const { return fFormula; }
  void SetFormula(std::string iFormula);
  const std::string& Enumeration() const { return fEnumeration; }
  void SetEnumeration(std::string iEnumeration);

  EGlowParameterType EffectiveParameterType() const;
  int32_t EffectiveFactor() const;

  void ReadGlowParameter(const emberplus::GlowParameter& iGlowParameter, uint32_t iFields);
  void WriteGlowOutput(emberplus::GlowOutput& iOutput, uint32_t iFieldMask) const override;

private:
  TGlowTreeValue fValue;
  emberplus::GlowMinMax fMinimum;
  emberplus::GlowMinMax fMaximum;
  EGlowAccess fAccess = GlowAccess_None;
  std::string fFormat;
  int32_t fFactor = 0;
  int32_t fStep = 0;
  TGlowTreeValue fDefaultValue;
  EGlowParameterType fParameterType = GlowParameterType_None;
  std::string fFormula;
  std::string fEnumeration;
};

class TGlowTreeMatrix : public TGlowTreeElement {
public:
  using TGlowTreeElement::TGlowTreeElement;

  EGlowMatrixType MatrixType() const { return fMatrixType; }
  EGlowMatrixAddressingMode AddressingMode() const { return fAddressingMode; }
  int32_t TargetCount() const { return fTargetCount; }
  int32_t SourceCount() const { return fSourceCount; }
  int32_t MaximumTotalConnects() const { return fMaximumTotalConnects; }
  int32_t MaximumConnectsPerTarget() const { return fMaximumConnectsPerTarget; }
  const emberplus::GlowParametersLocation& ParametersLocation() const { return fParametersLocation; }

  // Copies the matrix contents when the message carried them.
  void ReadGlowMatrix(const emberplus::GlowMatrix& iGlowMatrix);
  void ReadGlowConnection(const emberplus::GlowConnection& iGlowConnection);
  // Targets that have a source list, ascending.
  std::vector<int32_t> GetTargets() const;
  // A sorted copy of the target's sources; empty for an unknown target.
  std::vector<int32_t> GetSourcesOfTarget(int32_t iTarget) const;

  // Matrices are never written (std::logic_error).
  void WriteGlowOutput(emberplus::GlowOutput& iOutput, uint32_t iFieldMask) const override;

private:
  EGlowMatrixType fMatrixType = GlowMatrixType_OneToN;
  EGlowMatrixAddressingMode fAddressingMode = GlowMatrixAddressingMode_Linear;
  int32_t fTargetCount = 0;
  int32_t fSourceCount = 0;
  int32_t fMaximumTotalConnects = 0;
  int32_t fMaximumConnectsPerTarget = 0;
  emberplus::GlowParametersLocation fParametersLocation;
  std::map<int32_t, std::vector<int32_t>> fConnections;
};

class TGlowTree {
public:
  TGlowTree();
  TGlowTree(const TGlowTree&) = delete;
  TGlowTree& operator=(const TGlowTree&) = delete;

  TGlowTreeNode& RootNode() { return *fRootNode; }
  const TGlowTreeNode& RootNode() const { return *fRootNode; }

  TGlowTreeNode* FindOrCreateNode(const std::string& iIdentifierPath);
  TGlowTreeParameter* FindOrCreateParameter(const std::string& iIdentifierPath);
  bool TryFindElementByPath(std::span<const int32_t> iPath, TGlowTreeElement*& oElement) const;
  bool TryFindElementByIdentifierPath(const std::string& iIdentifierPath, TGlowTreeElement*& oElement) const;

private:
  std::unique_ptr<TGlowTreeNode> fRootNode;
};

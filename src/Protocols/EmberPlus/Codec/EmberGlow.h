// Glow records of the Ember+ codec: what the reader reports and the writers take.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Enumerations keep the numbers of the Glow DTD (counted from 0 in this order).
enum EGlowParameterType : int32_t {
  GlowParameterType_None,
  GlowParameterType_Integer,
  GlowParameterType_Real,
  GlowParameterType_String,
  GlowParameterType_Boolean,
  GlowParameterType_Trigger,
  GlowParameterType_Enum,
  GlowParameterType_Octets,
};

enum EGlowAccess : int32_t { GlowAccess_None, GlowAccess_Read, GlowAccess_Write, GlowAccess_ReadWrite };

enum EGlowMatrixType : int32_t { GlowMatrixType_OneToN, GlowMatrixType_OneToOne, GlowMatrixType_NToN };

enum EGlowMatrixAddressingMode : int32_t { GlowMatrixAddressingMode_Linear, GlowMatrixAddressingMode_NonLinear };

enum EGlowConnectionOperation : int32_t {
  GlowConnectionOperation_Absolute,
  GlowConnectionOperation_Connect,
  GlowConnectionOperation_Disconnect,
};

enum EGlowConnectionDisposition : int32_t {
  GlowConnectionDisposition_Tally,
  GlowConnectionDisposition_Modified,
  GlowConnectionDisposition_Pending,
  GlowConnectionDisposition_Locked,
};

// The element kind a command is addressed to (chooses the qualified wrapper).
enum EGlowElementType : int32_t { GlowElementType_Node, GlowElementType_Parameter, GlowElementType_Matrix };

namespace emberplus {

// Field sets: which fields a received element carried, or which to write.
using GlowFieldFlags = uint32_t;
namespace GlowField {
constexpr GlowFieldFlags Identifier = 0x00001;
constexpr GlowFieldFlags Description = 0x00002;
constexpr GlowFieldFlags Value = 0x00004;
constexpr GlowFieldFlags Minimum = 0x00008;
constexpr GlowFieldFlags Maximum = 0x00010;
constexpr GlowFieldFlags Access = 0x00020;
constexpr GlowFieldFlags Format = 0x00040;
constexpr GlowFieldFlags Factor = 0x00080;
constexpr GlowFieldFlags IsOnline = 0x00100;
constexpr GlowFieldFlags Step = 0x00200;
constexpr GlowFieldFlags Default = 0x00400;
constexpr GlowFieldFlags Type = 0x00800;
constexpr GlowFieldFlags StreamIdentifier = 0x01000;
constexpr GlowFieldFlags Formula = 0x02000;
constexpr GlowFieldFlags Enumeration = 0x04000;
constexpr GlowFieldFlags IsRoot = 0x20000;
constexpr GlowFieldFlags All = 0xFFFFFFFF;
}  // namespace GlowField

constexpr int32_t kGlowCommandSubscribe = 30;
constexpr int32_t kGlowCommandUnsubscribe = 31;
constexpr int32_t kGlowCommandGetDirectory = 32;
constexpr int32_t kGlowCommandInvoke = 33;

using GlowPath = std::vector<int32_t>;

// One Glow value. A NULL on the wire is reported as a trigger; a trigger or
// None value is written as NULL; an enum value is written as an INTEGER.
struct GlowValue {
  EGlowParameterType Type = GlowParameterType_None;
  int64_t Integer = 0;
  double Real = 0.0;
  std::string String;
  bool Boolean = false;
  std::vector<uint8_t> Octets;

  friend bool operator==(const GlowValue&, const GlowValue&) = default;
};

// Minimum or maximum: Integer, Real or None (NULL).
struct GlowMinMax {
  EGlowParameterType Type = GlowParameterType_None;
  int64_t Integer = 0;
  double Real = 0.0;

  friend bool operator==(const GlowMinMax&, const GlowMinMax&) = default;
};

struct GlowNode {
  std::string Identifier;
  std::string Description;
  bool IsRoot = false;
  bool IsOnline = true;
};

struct GlowParameter {
  std::string Identifier;
  std::string Description;
  GlowValue Value;
  GlowMinMax Minimum;
  GlowMinMax Maximum;
  EGlowAccess Access = GlowAccess_Read;
  std::string Format;
  std::string Enumeration;
  int32_t Factor = 1;
  bool IsOnline = true;
  std::string Formula;
  int32_t Step = 1;
  GlowValue Default;
  EGlowParameterType Type = GlowParameterType_None;
  int32_t StreamIdentifier = 0;
};

struct GlowParametersLocation {
  enum class EKind { None, BasePath, Inline };
  EKind Kind = EKind::None;
  GlowPath BasePath;
  int32_t Inline = 0;

  friend bool operator==(const GlowParametersLocation&, const GlowParametersLocation&) = default;
};

struct GlowMatrix {
  bool HasContents = false;  // false: the message carried no matrix contents
  std::string Identifier;
  std::string Description;
  EGlowMatrixType MatrixType = GlowMatrixType_OneToN;
  EGlowMatrixAddressingMode AddressingMode = GlowMatrixAddressingMode_Linear;
  int32_t TargetCount = 0;
  int32_t SourceCount = 0;
  int32_t MaximumTotalConnects = 0;
  int32_t MaximumConnectsPerTarget = 0;
  GlowParametersLocation ParametersLocation;
  int32_t GainParameterNumber = 0;
};

struct GlowConnection {
  int32_t Target = 0;
  std::vector<int32_t> Sources;
  EGlowConnectionOperation Operation = GlowConnectionOperation_Absolute;
  EGlowConnectionDisposition Disposition = GlowConnectionDisposition_Tally;

  friend bool operator==(const GlowConnection&, const GlowConnection&) = default;
};

struct GlowCommand {
  int32_t Number = kGlowCommandGetDirectory;
  // GetDirectory: the fields asked for. Read: a request without a mask, with
  // 0 ("default") or a negative one ("all", "sparse") reports All. Written only
  // when not 0 (All is written as "all").
  GlowFieldFlags DirFieldMask = 0;
};

}  // namespace emberplus

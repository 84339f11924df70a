/*
 * Converts values and type tags between the system's TParameterValue and Glow tree values in both
 * directions, and slices numeric element paths. Each conversion is a stateless switch. A type that
 * no case matches falls through to a None value, a false Boolean or a string type.
 */
#include "Protocols/EmberPlus/Codec/EmberPlusCommon.h"

#include "Classes/Text/Hex.h"

#include <fmt/format.h>

TGlowTreeValue ParameterValueToGlowValue(const TParameterValue& iValue)
{
  // Every listed TParameterValueType has a case. An out-of-range value leaves the switch and
  // becomes NewNone.
  switch (iValue.ValueType) {
    case pvtInteger: return TGlowTreeValue::NewInteger(iValue.IntegerValue);
    case pvtFloat: return TGlowTreeValue::NewReal(iValue.FloatValue);
    case pvtBoolean: return TGlowTreeValue::NewBoolean(iValue.BooleanValue);
    case pvtString: return TGlowTreeValue::NewString(iValue.StringValue);
    case pvtTrigger: return TGlowTreeValue::NewTrigger();
  }
  return TGlowTreeValue::NewNone();
}

TParameterValue GlowValueToParameterValue(const TGlowTreeValue& iValue, int32_t iFactor)
{
  switch (iValue.ParameterType) {
    case GlowParameterType_Integer: {
      // Integers always come back as floats, scaled by the factor. For example, 250 with factor 10
      // gives 25.0, while factor 1 or 0 leaves it at 250.0.
      double value = static_cast<double>(iValue.IntegerValue);
      if (iFactor != 1 && iFactor != 0)
        value /= iFactor;
      return TParameterValue::FromFloat(value);
    }
    case GlowParameterType_Real: return TParameterValue::FromFloat(iValue.RealValue);
    case GlowParameterType_String: return TParameterValue::FromString(iValue.StringValue);
    case GlowParameterType_Boolean: return TParameterValue::FromBoolean(iValue.BooleanValue);
    // A trigger carries no payload, so it reads as true.
    case GlowParameterType_Trigger: return TParameterValue::FromBoolean(true);
    // An enum becomes its numeric index as a float.
    case GlowParameterType_Enum: return TParameterValue::FromFloat(static_cast<double>(iValue.EnumValue));
    case GlowParameterType_Octets: {
      // No parameter type holds bytes, so octets are carried as hex text.
      return TParameterValue::FromString(HexBytesText(iValue.OctetsValue));
    }
    case GlowParameterType_None: break;
  }
  // None, and any unlisted type, reads as false.
  return TParameterValue::FromBoolean(false);
}

EGlowParameterType ParameterTypeToGlowType(TParameterValueType iType)
{
  switch (iType) {
    case pvtInteger: return GlowParameterType_Integer;
    case pvtFloat: return GlowParameterType_Real;
    case pvtBoolean: return GlowParameterType_Boolean;
    case pvtString: return GlowParameterType_String;
    case pvtTrigger: return GlowParameterType_Trigger;
  }
  return GlowParameterType_None;
}

TParameterValueType GlowTypeToParameterType(EGlowParameterType iType)
{
  switch (iType) {
    case GlowParameterType_Integer:
    // Enum maps to integer to match the index GlowValueToParameterValue yields. Octets, String,
    // None and anything unlisted map to string.
    case GlowParameterType_Enum: return pvtInteger;
    case GlowParameterType_Real: return pvtFloat;
    case GlowParameterType_Boolean: return pvtBoolean;
    case GlowParameterType_Trigger: return pvtTrigger;
    default: return pvtString;
  }
}

TGlowPath PathFromGlow(std::span<const int32_t> iPath) { return {iPath.begin(), iPath.end()}; }

int32_t PathLastNumber(std::span<const int32_t> iPath)
{
  // Unlike PathParent, an empty path is an error here, since the root has no number of its own.
  if (iPath.empty())
    throw EGlowTreeError("Path is empty");
  return iPath.back();
}

TGlowPath PathParent(std::span<const int32_t> iPath)
{
  // The root's parent is the root itself. For example, {1,2,3} gives {1,2} and {1} gives {}.
  if (iPath.empty())
    return {};
  return {iPath.begin(), iPath.end() - 1};
}

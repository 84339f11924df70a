// Conversions between the system's parameter values and Glow values, and
// helpers for element paths.
#pragma once

#include "Classes/Parameters/ParameterInfo.h"
#include "Protocols/EmberPlus/Codec/GlowTree.h"

#include <cstdint>
#include <span>

TGlowTreeValue ParameterValueToGlowValue(const TParameterValue& iValue);
// Integers are divided by the factor unless it is 1 (or 0, which no device
// means: the value is then taken as it is).
TParameterValue GlowValueToParameterValue(const TGlowTreeValue& iValue, int32_t iFactor);
EGlowParameterType ParameterTypeToGlowType(TParameterValueType iType);
TParameterValueType GlowTypeToParameterType(EGlowParameterType iType);

TGlowPath PathFromGlow(std::span<const int32_t> iPath);
// Throws EGlowTreeError "Path is empty".
int32_t PathLastNumber(std::span<const int32_t> iPath);
TGlowPath PathParent(std::span<const int32_t> iPath);

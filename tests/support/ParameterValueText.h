#pragma once
// A parameter value as "type text" (e.g. "float 2.5", "trigger"), so tests can
// compare values together with their types in one readable string.

#include <string>

#include "Classes/Parameters/ParameterInfo.h"

namespace testutil {

inline std::string TypedValueText(const TParameterValue& iValue)
{
  switch (iValue.ValueType) {
    case pvtInteger: return "int " + iValue.ToString();
    case pvtFloat: return "float " + iValue.ToString();
    case pvtBoolean: return "bool " + iValue.ToString();
    case pvtString: return "string " + iValue.ToString();
    case pvtTrigger: return "trigger";
  }
  return "?";
}

} // namespace testutil

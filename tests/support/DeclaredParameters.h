#pragma once
// Checks a configuration's declared parameters against a table: ID, caption,
// value type and access of each, in order.

#include "Classes/Parameters/ParameterInfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

struct TExpectedParameter {
  std::string ID, Caption;
  TParameterValueType Type;
  TParameterAccess Access;
};

inline void ExpectDeclaredParameters(const std::vector<TParameterInfo>& iDeclared,
                                     const std::vector<TExpectedParameter>& iExpected)
{
  ASSERT_EQ(iDeclared.size(), iExpected.size());
  for (size_t i = 0; i < iDeclared.size(); ++i) {
    SCOPED_TRACE(iExpected[i].ID);
    EXPECT_EQ(iDeclared[i].ID, iExpected[i].ID);
    EXPECT_EQ(iDeclared[i].Caption, iExpected[i].Caption);
    EXPECT_EQ(iDeclared[i].ValueDefinition.ValueType, iExpected[i].Type);
    EXPECT_EQ(iDeclared[i].Access, iExpected[i].Access);
  }
}

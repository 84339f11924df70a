#pragma once
// What the rule editor tests share: a scripted prompter and JSON helpers.

#include "Classes/PersistentStorage.h"
#include "Classes/ValueConversion.h"
#include "GUI/ScriptedPrompter.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <string>

inline IPersistentObjectPtr JsonObject(const std::string& iJson)
{
  return ParsePersistentStorage(iJson)->AsObject();
}
inline TValueConversion ConversionFromJson(const std::string& iJson)
{
  TValueConversion conversion;
  conversion.SetConfig(JsonObject(iJson));
  return conversion;
}
inline std::string Json(const TValueConversion& iConversion)
{
  return iConversion.GetConfig()->AsJSon(false, false);
}

class RulesTest : public ::testing::Test {
protected:
  ~RulesTest() override { QLocale::setDefault(QLocale::c()); }

  TScriptedPrompter fPrompter;
  TPrompterOverride fUse{fPrompter};
};

/*
 * Gives the rule editor tests a fixture that routes prompts to a scripted prompter for each test
 * and restores the C locale when the test ends. It also has helpers that turn JSON text into
 * persistent objects and value conversions, and turn them back. RulesEngineTest adds an engine
 * that stores its data in a temporary folder and whose cache holds one static read-write
 * parameter.
 */
#pragma once
// What the rule editor tests share: a scripted prompter and JSON helpers.

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Classes/Rules/ValueConversion.h"
#include "GUI/ScriptedPrompter.h"
#include "support/TestUtil.h"

#include <QLocale>

#include <gtest/gtest.h>

#include <memory>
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
  // Resets the process-wide default locale, so a test that changes it cannot affect later tests.
  ~RulesTest() override { QLocale::setDefault(QLocale::c()); }

  TScriptedPrompter fPrompter;
  // Declared after fPrompter, so it is built after the prompter exists and destroyed before it.
  TPrompterOverride fUse{fPrompter};
};

// With an engine over a private data folder; its cache knows "Desk/Fader1"
// (caption "Fader 1").
class RulesEngineTest : public RulesTest {
protected:
  RulesEngineTest()
  {
    TEngineOptions options;
    options.DataFolder = fDir.Path().string() + "/";
    options.Registry = &fRegistry;
    // fDir and fRegistry are declared before fEngine, so they are destroyed after it; the engine
    // holds a pointer to fRegistry.
    fEngine = std::make_unique<TEngine>(std::move(options));
    fEngine->ParameterCache().SetStaticParameters(
        "Desk", {TParameterInfo::Create("Fader1", "Fader 1", "", {}, paReadWrite)});
  }

  testutil::TTempDir fDir{"ordalink-rules"};
  TConnectionTypeRegistry fRegistry;
  std::unique_ptr<TEngine> fEngine;
};

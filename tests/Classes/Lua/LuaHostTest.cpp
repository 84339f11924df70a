#include "Classes/LuaHost.h"

#include <gtest/gtest.h>

#include "support/ParameterValueText.h"

#include <lua.hpp>

#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TParameterState StateOf(TParameterValue iValue)
{
  TParameterState state;
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = true;
  return state;
}

// One script run: what it printed, what it asked to set, and its error.
struct TRunResult {
  std::vector<std::string> Printed;
  std::vector<std::string> Set;  // "connection|parameter|type value"
  std::optional<TLuaError> Error;
};

TRunResult RunScript(const std::string& iScript, const TParameterState& iState, int64_t iBudget = 200'000,
                     const std::string& iConnection = "dhd", const std::string& iParameter = "fader/1/on")
{
  TRunResult result;
  TEngineLua lua(
      iConnection, iParameter, iState, [&](std::string iText) { result.Printed.push_back(std::move(iText)); },
      [&](std::string iConnection2, std::string iParameter2, TParameterValue iValue) {
        result.Set.push_back(iConnection2 + "|" + iParameter2 + "|" + testutil::TypedValueText(iValue));
      },
      iBudget);
  result.Error = lua.Run(iScript);
  return result;
}

struct TGlobalsCase {
  const char* Name;
  TParameterValue Value;
  std::string Expected;  // printed by the script below
};

class LuaGlobals : public ::testing::TestWithParam<TGlobalsCase> {};

TEST_P(LuaGlobals, SeeTheSourceOfTheChange)
{
  const auto& c = GetParam();
  const auto result = RunScript(
      "print(connection, parameter, param, type(value), math.type(value) or '-', tostring(value), valuestr)",
      StateOf(c.Value));
  ASSERT_FALSE(result.Error) << result.Error->Message << " " << result.Error->Detail;
  ASSERT_EQ(result.Printed.size(), 1u);
  EXPECT_EQ(result.Printed[0], "dhd\tfader/1/on\tdhd/fader/1/on\t" + c.Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LuaGlobals,
    ::testing::Values(
        TGlobalsCase{"Integer", TParameterValue::FromInteger(5), "number\tinteger\t5\t5"},
        TGlobalsCase{"Int64", TParameterValue::FromInteger(INT64_C(9007199254740993)),
                     "number\tinteger\t9007199254740993\t9007199254740993"},
        TGlobalsCase{"Float", TParameterValue::FromFloat(1.5), "number\tfloat\t1.5\t1.5"},
        TGlobalsCase{"BooleanTrue", TParameterValue::FromBoolean(true), "boolean\t-\ttrue\ttrue"},
        TGlobalsCase{"BooleanFalse", TParameterValue::FromBoolean(false), "boolean\t-\tfalse\tfalse"},
        TGlobalsCase{"String", TParameterValue::FromString("On Air"), "string\t-\tOn Air\tOn Air"},
        TGlobalsCase{"TriggerIsNil", TParameterValue::FromTrigger(), "nil\t-\tnil\t(Trigger)"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

std::string TabJoined(const std::string& iItem, int iCount)
{
  std::string text = iItem;
  for (int i = 1; i < iCount; ++i)
    text += "\t" + iItem;
  return text;
}

struct TScriptCase {
  const char* Name;
  const char* Script;
  std::vector<std::string> Printed;
  std::vector<std::string> Set;
  const char* ErrorMessage;  // nullptr: success
  const char* DetailContains;
};

void PrintTo(const TScriptCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }
void PrintTo(const TGlobalsCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaScripts : public ::testing::TestWithParam<TScriptCase> {};

TEST_P(LuaScripts, Run)
{
  const auto& c = GetParam();
  const auto result = RunScript(c.Script, StateOf(TParameterValue::FromInteger(7)));
  EXPECT_EQ(result.Printed, c.Printed);
  EXPECT_EQ(result.Set, c.Set);
  if (c.ErrorMessage == nullptr) {
    EXPECT_FALSE(result.Error) << result.Error->Message << " " << result.Error->Detail;
  } else {
    ASSERT_TRUE(result.Error);
    EXPECT_EQ(result.Error->Message, c.ErrorMessage);
    EXPECT_NE(result.Error->Detail.find(c.DetailContains), std::string::npos) << result.Error->Detail;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LuaScripts,
    ::testing::Values(
        // print
        TScriptCase{"PrintJoinsWithTabs", "print(1, 'x', nil, true, 2.5, 3 // 2)", {"1\tx\tnil\ttrue\t2.5\t1"}, {}, nullptr, ""},
        TScriptCase{"PrintNothing", "print()", {""}, {}, nullptr, ""},
        TScriptCase{"PrintUsesTostring", "print(setmetatable({}, {__tostring = function() return 'T' end}))", {"T"}, {},
                    nullptr, ""},
        TScriptCase{"PrintManyArguments", "print(table.unpack((function() local t = {} for i = 1, 300 do t[i] = 'a' end return t end)()))",
                    {TabJoined("a", 300)},
                    {}, nullptr, ""},
        TScriptCase{"PrintInvalidUtf8Replaced", "print('a\\255b')", {"a\xEF\xBF\xBD" "b"}, {}, nullptr, ""},
        TScriptCase{"StandardLibraries", "print(string.format('%03d', 7), math.floor(2.7), table.concat({'a','b'}, '-'))",
                    {"007\t2\ta-b"}, {}, nullptr, ""},
        // setparameter, path form
        TScriptCase{"SetIntegerArrivesAsFloat", "setparameter('a/b', 5)", {}, {"a|b|float 5"}, nullptr, ""},
        TScriptCase{"SetFloat", "setparameter('a/b', 2.5)", {}, {"a|b|float 2.5"}, nullptr, ""},
        TScriptCase{"SetString", "setparameter('a/b', 'abc')", {}, {"a|b|string abc"}, nullptr, ""},
        TScriptCase{"SetNumericStringIsFloat", "setparameter('a/b', '12')", {}, {"a|b|float 12"}, nullptr, ""},
        TScriptCase{"SetHexStringIsFloat", "setparameter('a/b', '0x10')", {}, {"a|b|float 16"}, nullptr, ""},
        TScriptCase{"SetBoolean", "setparameter('a/b', true) setparameter('a/b', false)", {},
                    {"a|b|bool true", "a|b|bool false"}, nullptr, ""},
        TScriptCase{"SetPathSplitsAtFirstSlash", "setparameter('a/fader/1/on', 1)", {}, {"a|fader/1/on|float 1"}, nullptr, ""},
        TScriptCase{"SetPathEndingInSlash", "setparameter('a/', 1)", {}, {"a||float 1"}, nullptr, ""},
        TScriptCase{"SetNilWritesNothing", "setparameter('a/b', nil)", {}, {}, nullptr, ""},
        TScriptCase{"SetTableWritesNothing", "setparameter('a/b', {})", {}, {}, nullptr, ""},
        TScriptCase{"SetFunctionWritesNothing", "setparameter('a/b', print)", {}, {}, nullptr, ""},
        TScriptCase{"SetPathWithoutSlash", "setparameter('ab', 1)", {}, {}, nullptr, ""},
        TScriptCase{"SetPathSlashFirst", "setparameter('/b', 1)", {}, {}, nullptr, ""},
        TScriptCase{"SetPathNotText", "setparameter({}, 1) setparameter(nil, 1)", {}, {}, nullptr, ""},
        TScriptCase{"SetPathNumberAsText", "setparameter(5, 1)", {}, {}, nullptr, ""},
        // setparameter, connection and parameter form
        TScriptCase{"SetThreeArguments", "setparameter('a', 'b/c', 2.5)", {}, {"a|b/c|float 2.5"}, nullptr, ""},
        TScriptCase{"SetThreeArgumentsNumbersAsText", "setparameter(7, 1, 'x')", {}, {"7|1|string x"}, nullptr, ""},
        TScriptCase{"SetThreeArgumentsBadParameter", "setparameter('a', true, 1)", {}, {}, nullptr, ""},
        TScriptCase{"SetWrongArgumentCount", "setparameter('a/b') setparameter('a', 'b', 'c', 1) setparameter()", {}, {},
                    nullptr, ""},
        TScriptCase{"SetReturnsNothing", "print(select('#', setparameter('a/b', 1)))", {"0"}, {"a|b|float 1"}, nullptr, ""},
        // errors
        TScriptCase{"SyntaxError", "x = = 1", {}, {}, "Error 3", "LUAScript:1:"},
        TScriptCase{"RuntimeError", "print('before') error('boom') print('after')", {"before"}, {}, "Error 2", "boom"},
        TScriptCase{"RuntimeErrorInArithmetic", "local t = nil; return t.x", {}, {}, "Error 2", "attempt to index"},
        TScriptCase{"ErrorObjectNotText", "error({})", {}, {}, "Error 2", "(error object is a table value)"},
        TScriptCase{"EndlessLoopAborted", "setparameter('a/b', 1) while true do end", {}, {"a|b|float 1"}, "Error 2",
                    "instruction budget"},
        TScriptCase{"EndlessLoopCatchingItsAbort", "while true do pcall(function() while true do end end) end", {}, {},
                    "Error 2", "instruction budget"},
        TScriptCase{"EndlessLoopInCoroutine", "local co = coroutine.wrap(function() while true do end end) co()", {}, {},
                    "Error 2", "instruction budget"},
        TScriptCase{"EndlessRecursionInHandler",
                    "while true do xpcall(function() while true do end end, function() while true do end end) end", {}, {},
                    "Error 2", "instruction budget"},
        TScriptCase{"EndlessLoopInHandlerOfAFailedCall",
                    "xpcall(error, function() while true do end end, 'x')", {}, {}, "Error 2", "instruction budget"},
        TScriptCase{"XpcallStillHandlesErrors",
                    "print(xpcall(error, function(e) return 'handled ' .. e end, 'x', 0)) print(xpcall(math.max, print, 1, 3))",
                    {"false\thandled x", "true\t3"}, {}, nullptr, ""},
        TScriptCase{"FinalizersRefused",
                    "setmetatable({}, {__gc = function() while true do end end}) collectgarbage()", {}, {}, "Error 2",
                    "__gc"},
        TScriptCase{"FinalizersRefusedThroughDebug",
                    "debug.setmetatable({}, {__gc = function() while true do end end})", {}, {}, "Error 2", "__gc"},
        TScriptCase{"MetatablesWork", "print(setmetatable({}, {__index = function() return 4 end}).x)", {"4"}, {},
                    nullptr, ""}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

TEST(LuaHost, EveryRunStartsWithAFreshState)
{
  const auto state = StateOf(TParameterValue::FromInteger(1));
  for (int i = 0; i < 2; ++i) {
    const auto result = RunScript("counter = (counter or 0) + 1 print(counter)", state);
    EXPECT_EQ(result.Printed, std::vector<std::string>{"1"});
  }
}

TEST(LuaHost, GenerousBudgetLetsRealWorkFinish)
{
  // A loop of a million steps is far beyond what rule scripts do, and runs.
  const auto result = RunScript("local s = 0 for i = 1, 1000000 do s = s + i end print(s)",
                                StateOf(TParameterValue::FromInteger(1)), TEngineLua::cDefaultInstructionBudget);
  ASSERT_FALSE(result.Error) << result.Error->Detail;
  EXPECT_EQ(result.Printed, std::vector<std::string>{"500000500000"});
}

TEST(LuaHost, PrecompiledChunkIsRefused)
{
  lua_State* L = luaL_newstate();
  ASSERT_EQ(luaL_loadstring(L, "print('from bytecode')"), LUA_OK);
  std::string chunk;
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t sz, void* ud) {
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
        return 0;
      },
      &chunk, 1);
  lua_close(L);

  const auto result = RunScript(chunk, StateOf(TParameterValue::FromInteger(1)));
  ASSERT_TRUE(result.Error);
  EXPECT_EQ(result.Error->Message, "Error 3");
  EXPECT_TRUE(result.Printed.empty());
}

TEST(LuaHost, FailingSinkBecomesAScriptError)
{
  const auto state = StateOf(TParameterValue::FromInteger(1));
  TEngineLua lua(
      "c", "p", state, [](std::string) { throw std::runtime_error("log is gone"); },
      [](std::string, std::string, TParameterValue) { throw std::runtime_error("bus is gone"); });
  auto error = lua.Run("print('x')");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "Error 2");
  EXPECT_NE(error->Detail.find("log is gone"), std::string::npos);

  // A script can catch it like any error and go on.
  error = lua.Run("local ok, e = pcall(setparameter, 'a/b', 1) if ok then error('no error') end");
  EXPECT_FALSE(error) << error->Detail;
}

} // namespace

/*
 * Tests the Lua rule-script engine through its public entry points. TEngineLua covers a single
 * run, TLuaScriptHost a reused state with kept chunks, and TLuaScriptWorker runs on another
 * thread. TRuleEvaluator covers budget errors at rule level, and CheckLuaSyntax covers the
 * editor's check. Most tests go through RunScript, which builds a fresh TEngineLua whose print and
 * setparameter sinks append to a TRunResult, then compare the printed lines, the requested writes
 * and the returned error's Message and Detail. Parameterised suites list cases as structs whose
 * Name becomes the gtest case name through the last INSTANTIATE argument and through PrintTo. Host
 * tests share THostFixture, so a test can run scripts in sequence on one host and inspect what
 * each left.
 */
#include "Classes/Rules/LuaHost.h"
#include "Classes/Rules/RuleEvaluation.h"

#include <gtest/gtest.h>

#include "support/ParameterValueText.h"

#include <lua.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <limits>
#include <optional>
#include <thread>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Wraps iValue as a state marked known; every run in this suite gets its state from here, so the
// script's value globals reflect iValue.
TParameterState StateOf(TParameterValue iValue)
{
  TParameterState state;
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = true;
  return state;
}

// One script run: what it printed, what it asked to set, and its error.
struct TRunResult {
  // One entry per print call, with that call's arguments already joined into a single string.
  std::vector<std::string> Printed;
  // Written by the set sink in RunScript; the bar separator makes an empty part visible, so
  // "a||float 1" means an empty parameter.
  std::vector<std::string> Set;  // "connection|parameter|type value"
  // Empty when the run succeeded; otherwise Message carries the error kind (for example "Error 2")
  // and Detail the Lua text.
  std::optional<TLuaError> Error;
};

// Runs iScript once on a new TEngineLua with the default memory limit. The defaults are a budget
// of 200,000 instructions, connection "dhd" and parameter "fader/1/on", which are the names
// LuaGlobals expects in its printed line. The sinks capture result by reference, which holds
// because lua is destroyed before result is returned.
TRunResult RunScript(const std::string& iScript, const TParameterState& iState, int64_t iBudget = 200'000,
                     const std::string& iConnection = "dhd", const std::string& iParameter = "fader/1/on",
                     std::chrono::milliseconds iTimeBudget = TLuaLimits::cDefaultTimeBudget)
{
  TRunResult result;
  TEngineLua lua(
      iConnection, iParameter, iState, [&](std::string iText) { result.Printed.push_back(std::move(iText)); },
      [&](std::string iConnection2, std::string iParameter2, TParameterValue iValue) {
        // TypedValueText supplies the "type value" part, so an integer the script passed shows up
        // as, for example, "float 5" once the engine has converted it.
        result.Set.push_back(iConnection2 + "|" + iParameter2 + "|" + testutil::TypedValueText(iValue));
      },
      iBudget, TLuaLimits::cDefaultMemoryLimit, iTimeBudget);
  // Run reports success as an empty optional, so Error stays empty for a clean run.
  result.Error = lua.Run(iScript);
  return result;
}

// One value type seen from inside a script: Value becomes the state's current value, and Expected
// is the tail of the single printed line.
struct TGlobalsCase {
  const char* Name;
  TParameterValue Value;
  // The last four tab-separated fields: type(value), math.type(value) or '-', tostring(value), and
  // valuestr.
  std::string Expected;  // printed by the script below
};

class LuaGlobals : public ::testing::TestWithParam<TGlobalsCase> {};

// The script prints the three fixed globals before the four that depend on the value. For Integer
// 5 the whole line is "dhd", "fader/1/on", "dhd/fader/1/on", "number", "integer", "5", "5" joined
// by tabs, so param is the connection and the parameter joined with a slash.
TEST_P(LuaGlobals, SeeTheSourceOfTheChange)
{
  const auto& c = GetParam();
  const auto result = RunScript(
      "print(connection, parameter, param, type(value), math.type(value) or '-', tostring(value), valuestr)",
      StateOf(c.Value));
  // gtest streams the message only when the assertion fails, so Error is dereferenced only while
  // it holds a value; the same pattern recurs throughout.
  ASSERT_FALSE(result.Error) << result.Error->Message << " " << result.Error->Detail;
  ASSERT_EQ(result.Printed.size(), 1u);
  EXPECT_EQ(result.Printed[0], "dhd\tfader/1/on\tdhd/fader/1/on\t" + c.Expected);
}

// Int64 uses 2^53 + 1, which a double cannot hold exactly, so printing it exactly shows the value
// reached Lua as an integer. TriggerIsNil shows that a trigger is nil to the script while valuestr
// still names it "(Trigger)".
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

// Builds iCount copies of iItem separated by tabs; ("a", 3) gives "a\ta\ta". A count of 1 or less
// still returns one copy, because text starts as iItem.
std::string TabJoined(const std::string& iItem, int iCount)
{
  std::string text = iItem;
  for (int i = 1; i < iCount; ++i)
    text += "\t" + iItem;
  return text;
}

// One script with the exact printed lines and set records it must produce, plus the error it must
// end with.
struct TScriptCase {
  const char* Name;
  const char* Script;
  std::vector<std::string> Printed;
  std::vector<std::string> Set;
  // When set, Message must equal it exactly; when nullptr, the run must succeed and DetailContains
  // is not read.
  const char* ErrorMessage;  // nullptr: success
  // A substring searched for in Detail; "" is passed for success cases, where it is never used.
  const char* DetailContains;
};

// Lets gtest print a failing parameter as its case name instead of a byte dump of the struct.
void PrintTo(const TScriptCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }
void PrintTo(const TGlobalsCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaScripts : public ::testing::TestWithParam<TScriptCase> {};

TEST_P(LuaScripts, Run)
{
  const auto& c = GetParam();
  // Every case runs with value 7 and the default 200,000-instruction budget, so the endless loops
  // below end quickly on the budget.
  const auto result = RunScript(c.Script, StateOf(TParameterValue::FromInteger(7)));
  EXPECT_EQ(result.Printed, c.Printed);
  EXPECT_EQ(result.Set, c.Set);
  if (c.ErrorMessage == nullptr) {
    EXPECT_FALSE(result.Error) << result.Error->Message << " " << result.Error->Detail;
  } else {
    ASSERT_TRUE(result.Error);
    EXPECT_EQ(result.Error->Message, c.ErrorMessage);
    // Only a substring of Detail is checked, because the detail may carry a chunk name, a position
    // or extra wording around the key text.
    EXPECT_NE(result.Error->Detail.find(c.DetailContains), std::string::npos) << result.Error->Detail;
  }
}

// print joins its arguments with tabs and uses __tostring, and a call with no arguments gives one
// empty line. setparameter turns integers and numeric strings, hex included, into floats. The path
// form splits at the first slash and writes nothing, without raising an error, for a missing or
// leading slash, a non-text path, or nil, table and function values. Errors are Error 3 for syntax
// and Error 2 at run time, with chunk name "LUAScript". Budget aborts hold through pcall, xpcall
// handlers and coroutines, and __gc, native loading, os.exit and most of debug are refused.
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
        TScriptCase{"LibraryErrorsKeepNameAndPlace", "local s = 1\nstring.rep()", {}, {}, "Error 2",
                    "LUAScript:2: bad argument #1 to 'rep' (string expected, got no value)"},
        TScriptCase{"LibraryErrorsInsideGsub", "string.gsub('a', '(a)', '%2')", {}, {}, "Error 2",
                    "LUAScript:1: invalid capture index %2"},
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
        TScriptCase{"DebugSetmetatableIsGone",
                    "debug.setmetatable({}, {__gc = function() while true do end end})", {}, {}, "Error 2",
                    "attempt to call a nil value (field 'setmetatable')"},
        TScriptCase{"MetatablesWork", "print(setmetatable({}, {__index = function() return 4 end}).x)", {"4"}, {},
                    nullptr, ""},
        // code comes from text only, whatever loads it
        TScriptCase{"RequireLoadsTextModules",
                    "local n = os.tmpname() local f = io.open(n .. 'm.lua', 'w') f:write('return {answer = 42}') "
                    "f:close() package.path = n .. '?.lua' local m = require('m') os.remove(n .. 'm.lua') os.remove(n) "
                    "print(m.answer, require('m') == m, require('string') == string)",
                    {"42\ttrue\ttrue"}, {}, nullptr, ""},
        TScriptCase{"NativeLibrariesRefused", "package.loadlib('/lib/x86_64-linux-gnu/libc.so.6', '*')", {}, {},
                    "Error 2", "package.loadlib is not available"},
        TScriptCase{"NoNativeSearcher", "print(#package.searchers, package.cpath)", {"2\t"}, {}, nullptr, ""},
        TScriptCase{"TextLoadingWorks",
                    "print(load('return 1 + 1')(), load('return x', 'c', 't', {x = 5})(), load('return y', 'c', 'bt')())",
                    {"2\t5\tnil"}, {}, nullptr, ""},
        TScriptCase{"OsExitIsAScriptError", "print('before') os.exit(7) print('after')", {"before"}, {}, "Error 2",
                    "os.exit is not available"},
        TScriptCase{"OtherLibrariesStay",
                    "print(type(os.time()), type(os.getenv), type(io.write), type(coroutine.wrap), utf8.char(72), "
                    "type(debug.traceback), type(string.rep))",
                    {"number\tfunction\tfunction\tfunction\tH\tfunction\tfunction"}, {}, nullptr, ""},
        // the instruction budget cannot be switched off
        TScriptCase{"SethookIsNotAvailable", "debug.sethook()", {}, {}, "Error 2",
                    "attempt to call a nil value (field 'sethook')"},
        TScriptCase{"SethookCaughtThenEndlessLoop", "pcall(debug.sethook) while true do end", {}, {}, "Error 2",
                    "instruction budget"},
        TScriptCase{"SethookInsideACoroutine",
                    "coroutine.wrap(function() pcall(debug.sethook) pcall(debug.sethook, coroutine.running()) "
                    "while true do end end)()",
                    {}, {}, "Error 2", "instruction budget"},
        TScriptCase{"SethookOnAnotherCoroutine",
                    "local co = coroutine.create(function() while true do end end) "
                    "pcall(debug.sethook, co) coroutine.resume(co) while true do end",
                    {}, {}, "Error 2", "instruction budget"},
        TScriptCase{"DebugKeepsOnlyTraceback",
                    "local names = {} for name in pairs(debug) do names[#names + 1] = name end "
                    "print(table.concat(names, ','), package.loaded.debug == debug, debug.traceback('t', 1):match('^t\\n'))",
                    {"traceback\ttrue\tt\n"}, {}, nullptr, ""},
        TScriptCase{"FileFinalizerOutOfReach",
                    "print(getmetatable(io.stdout)) getmetatable(io.stdout).__gc = function() while true do end end",
                    {"FILE*"}, {}, "Error 2", "attempt to index"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// RunScript builds a new TEngineLua each time, so the global counter set by the first pass is
// absent in the second and both print 1.
TEST(LuaHost, EveryRunStartsWithAFreshState)
{
  const auto state = StateOf(TParameterValue::FromInteger(1));
  for (int i = 0; i < 2; ++i) {
    // Both passes share one state value, so any difference in output could only come from
    // something kept between runs.
    const auto result = RunScript("counter = (counter or 0) + 1 print(counter)", state);
    EXPECT_EQ(result.Printed, std::vector<std::string>{"1"});
  }
}

// Uses the default instruction budget rather than RunScript's 200,000. The expected sum is
// 1,000,000 × 1,000,001 / 2 = 500,000,500,000.
TEST(LuaHost, GenerousBudgetLetsRealWorkFinish)
{
  // A loop of a million steps is far beyond what rule scripts do, and runs.
  const auto result = RunScript("local s = 0 for i = 1, 1000000 do s = s + i end print(s)",
                                StateOf(TParameterValue::FromInteger(1)), TEngineLua::cDefaultInstructionBudget);
  ASSERT_FALSE(result.Error) << result.Error->Detail;
  EXPECT_EQ(result.Printed, std::vector<std::string>{"500000500000"});
}

// The precompiled chunk of iSource.
std::string PrecompiledChunk(const char* iSource)
{
  // Compiles iSource in a bare state that has no libraries, since compiling needs none. lua_dump
  // then writes the bytecode with debug info stripped (last argument 1), and the writer appends
  // each piece to chunk. The state is closed before returning, so the caller only ever holds the
  // bytes in the string.
  lua_State* L = luaL_newstate();
  // EXPECT rather than ASSERT, because a fatal assertion cannot return from a function that
  // returns a value.
  EXPECT_EQ(luaL_loadstring(L, iSource), LUA_OK);
  std::string chunk;
  lua_dump(
      L,
      [](lua_State*, const void* p, size_t sz, void* ud) {
        // Returning 0 tells lua_dump the write succeeded; a non-zero return would make it stop
        // early and leave chunk incomplete.
        static_cast<std::string*>(ud)->append(static_cast<const char*>(p), sz);
        return 0;
      },
      &chunk, 1);
  lua_close(L);
  return chunk;
}

// A precompiled chunk that prints "pwned" when it runs.
std::string PwnedChunk() { return PrecompiledChunk("print('pwned')"); }

// The bytecode is passed where source text is expected. The run must fail as a load error (Error
// 3, the same kind as a syntax error) before anything prints.
TEST(LuaHost, PrecompiledChunkIsRefused)
{
  const std::string chunk = PrecompiledChunk("print('from bytecode')");
  const auto result = RunScript(chunk, StateOf(TParameterValue::FromInteger(1)));
  ASSERT_TRUE(result.Error);
  EXPECT_EQ(result.Error->Message, "Error 3");
  EXPECT_TRUE(result.Printed.empty());
}

// No budgets are passed, so TEngineLua's own defaults apply. The print sink throws, and the
// exception must come back as a runtime error carrying its text rather than escape Run.
TEST(LuaHost, FailingSinkBecomesAScriptError)
{
  const auto state = StateOf(TParameterValue::FromInteger(1));
  TEngineLua lua(
      "c", "p", state, [](std::string) { throw std::runtime_error("log is gone"); },
      [](std::string, std::string, TParameterValue) { throw std::runtime_error("bus is gone"); });
  // print calls the throwing log sink, so the run ends with Error 2 and a detail containing "log
  // is gone".
  auto error = lua.Run("print('x')");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "Error 2");
  EXPECT_NE(error->Detail.find("log is gone"), std::string::npos);

  // A script can catch it like any error and go on.
  error = lua.Run("local ok, e = pcall(setparameter, 'a/b', 1) if ok then error('no error') end");
  EXPECT_FALSE(error) << error->Detail;
}

// One host running several scripts in turn, as a rule evaluator does.
struct THostFixture {
  std::vector<std::string> Printed;
  std::vector<std::string> Set;
  // Declared after Printed and Set, so those vectors are built before Host's sinks capture this
  // and are destroyed after Host.
  TLuaScriptHost Host;
  // A known integer 1, shared by every Run and RunKept call on this fixture.
  TParameterState State = StateOf(TParameterValue::FromInteger(1));

  // The default limits are 200,000 instructions and 4u << 20 = 4,194,304 bytes (4 MiB) of memory
  // per run.
  explicit THostFixture(TLuaScriptHost::TLimits iLimits = {200'000, 4u << 20})
      : Host([this](std::string iText) { Printed.push_back(std::move(iText)); },
             [this](std::string iConnection, std::string iParameter, TParameterValue iValue) {
               Set.push_back(iConnection + "|" + iParameter + "|" + testutil::TypedValueText(iValue));
             },
             iLimits)
  {
  }

  // Runs with a null key and fixed connection "c" and parameter "p"; the reuse and limit tests
  // pass each new script this way.
  std::optional<TLuaError> Run(const std::string& iScript) { return Host.Run(nullptr, iScript, "c", "p", State); }
  // iKey is any address naming the script. As KeptChunksFollowTheirKeyUntilForgotten shows, a
  // later run under the same key uses the chunk compiled first and ignores iScript.
  std::optional<TLuaError> RunKept(const void* iKey, const std::string& iScript)
  {
    return Host.Run(iKey, iScript, "c", "p", State);
  }
};

// A pair of runs on one host: First alters the shared state, and Second must behave as if First
// had never run.
struct TReuseCase {
  const char* Name;
  const char* First;   // leaves something behind (its error does not matter)
  const char* Second;  // must not see it
  // The single line Second must print.
  const char* Printed;
};

void PrintTo(const TReuseCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaStateReuse : public ::testing::TestWithParam<TReuseCase> {};

// The state is kept between runs, yet a run starts as if the state were new.
TEST_P(LuaStateReuse, NothingCarriesOverToTheNextRun)
{
  const auto& c = GetParam();
  THostFixture host;
  // First's error is ignored; several cases abort on purpose or fail partway, and what matters is
  // only what they leave behind.
  host.Run(c.First);
  // Clears First's output so the comparison covers Second alone.
  host.Printed.clear();
  const auto error = host.Run(c.Second);
  ASSERT_FALSE(error) << error->Message << " " << error->Detail;
  EXPECT_EQ(host.Printed, std::vector<std::string>{c.Printed});
}

// Edits to globals, library tables, metatables of strings and other types, the module cache, the
// searchers, the collector and the default output are all undone between runs. os.exit stays the
// refusal "os.exit is not available in rule scripts". In TypeMetatables, First stops at its first
// call because debug.setmetatable is absent, and Second still gets the plain indexing error. The
// last two cases show that a budget abort or a memory error leaves a state that still runs a
// normal script.
INSTANTIATE_TEST_SUITE_P(
    Cases, LuaStateReuse,
    ::testing::Values(
        TReuseCase{"Globals", "counter = 1 print = nil value = 'x'", "print(counter, value)", "nil\t1"},
        TReuseCase{"GlobalsOfLoadedChunks", "load('leak = 1')() _G.other = 2", "print(leak, other, _G == _ENV)",
                   "nil\tnil\ttrue"},
        TReuseCase{"LibraryTables", "string.extra = 1 math.pi = 3 table.insert = nil os.exit = print",
                   "print(string.extra, math.pi > 3, type(table.insert), pcall(os.exit))",
                   "nil\ttrue\tfunction\tfalse\tos.exit is not available in rule scripts"},
        TReuseCase{"ReplacedLibrary", "string = {} setmetatable(math, {__index = function() return 1 end})",
                   "print(string.upper('a'), math.nothing)", "A\tnil"},
        TReuseCase{"StringMetatable", "getmetatable('').__index = {upper = function() return 'hacked' end}",
                   "print(('a'):upper())", "A"},
        TReuseCase{"TypeMetatables", "debug.setmetatable(0, {__index = function() return 'n' end}) "
                                     "debug.setmetatable(nil, {__index = function() return 'nil' end})",
                   "local ok, e = pcall(function() return (5).x end) print(ok, e:match('attempt to index') ~= nil)",
                   "false\ttrue"},
        TReuseCase{"ModuleCache", "package.loaded.mine = 'cached' package.preload.other = function() return 1 end",
                   "print(package.loaded.mine, (pcall(require, 'other')))", "nil\tfalse"},
        TReuseCase{"Searchers", "package.searchers[3] = function() return function() return 'x' end end",
                   "print(#package.searchers)", "2"},
        TReuseCase{"Collector", "collectgarbage('stop')", "print(collectgarbage('isrunning'))", "true"},
        TReuseCase{"DefaultOutput", "io.output(io.stderr)", "print(io.output() == io.stdout)", "true"},
        TReuseCase{"AfterBudgetAbort", "while true do end", "local s = 0 for i = 1, 1000 do s = s + i end print(s)",
                   "500500"},
        TReuseCase{"AfterMemoryError", "local s = 'x' while true do s = s .. s end", "print(#string.rep('a', 1000))",
                   "1000"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// Uses the default instruction budget, so only the 4 MiB memory limit can end these runs.
TEST(LuaHost, MemoryLimitEndsARunWithNotEnoughMemory)
{
  // Scripts that double a string, grow a table or ask a library function for
  // a huge buffer: each ends at the limit instead of taking the machine's
  // memory. Lua reports the allocator's refusal as "not enough memory" (Error
  // 4); the string buffer of the standard library raises its own runtime
  // error (Error 2) for the same refusal.
  THostFixture host({TLuaScriptHost::cDefaultInstructionBudget, 4u << 20});
  // Each entry names the exact Message and Detail its script must end with.
  const struct {
    const char* Script;
    const char* Message;
    const char* Detail;
  } cases[] = {
      {"local s = 'x' while true do s = s .. s end", "Error 4", "not enough memory"},
      {"local t = {} for i = 1, 1e9 do t[i] = i end", "Error 4", "not enough memory"},
      {"local ok, e = pcall(function() local s = 'x' while true do s = s .. s end end) error(e, 0)", "Error 2",
       "not enough memory"},
      {"print(#string.rep('x', 64 * 1024 * 1024))", "Error 2", "LUAScript:1: not enough memory for buffer allocation"},
  };
  // In the pcall case the caught memory error is raised again with error(e, 0). Level 0 adds no
  // position, which is why its Detail is exactly "not enough memory". The string.rep case asks for
  // 64 MiB, far past the 4 MiB limit.
  for (const auto& c : cases) {
    const auto error = host.Run(c.Script);
    ASSERT_TRUE(error) << c.Script;
    EXPECT_EQ(error->Message, c.Message) << c.Script;
    // Detail is compared in full, unlike the substring checks elsewhere.
    EXPECT_EQ(error->Detail, c.Detail) << c.Script;
  }
  // The limit is per run: each run gets all of it again.
  for (int i = 0; i < 3; ++i) {
    // The 24 strings total 2,400,000 + (1 + ... + 24) = 2,400,300 bytes, about 2.3 MiB. Three runs
    // kept together would need about 6.9 MiB and overrun the 4 MiB limit, so three successes show
    // each run's memory is reclaimed.
    const auto error = host.Run("local t = {} for i = 1, 24 do t[i] = string.rep('x', 100000 + i) end print(#t)");
    ASSERT_FALSE(error) << error->Detail;
  }
  EXPECT_EQ(host.Printed, (std::vector<std::string>{"24", "24", "24"}));
}

// Uses the fixture's 200,000-instruction budget. If two runs were charged to one budget, the
// second would already fail.
TEST(LuaHost, BudgetIsPerRun)
{
  THostFixture host;
  // Each run needs well over half the budget.
  const std::string script = "local s = 0 for i = 1, 40000 do s = s + i end print(s)";
  for (int i = 0; i < 3; ++i) {
    const auto error = host.Run(script);
    ASSERT_FALSE(error) << error->Detail;
  }
}

TEST(LuaHost, KeptChunksFollowTheirKeyUntilForgotten)
{
  // The address of a local int serves as the key; only its identity matters, never its value.
  THostFixture host;
  const int key = 0;
  EXPECT_FALSE(host.RunKept(&key, "print('first')"));
  // Under the same key the compiled chunk is used again...
  EXPECT_FALSE(host.RunKept(&key, "print('second')"));
  // ...until the scripts are forgotten.
  host.Host.ForgetScripts();
  EXPECT_FALSE(host.RunKept(&key, "print('third')"));
  EXPECT_EQ(host.Printed, (std::vector<std::string>{"first", "first", "third"}));
  // A syntax error is kept too and reported on every run.
  const int bad = 0;
  // The failed compile is kept under its key as well, so both runs report Error 3 without the text
  // being compiled again.
  for (int i = 0; i < 2; ++i) {
    const auto error = host.RunKept(&bad, "x = = 1");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Message, "Error 3");
  }
}

TEST(LuaHost, StopEndsARunningScript)
{
  // The print sink fulfils this promise; the script prints exactly once, because a second
  // set_value on the same promise would throw.
  std::promise<void> started;
  // No budget: only the stop ends it.
  TLuaScriptHost host([&](std::string) { started.set_value(); }, nullptr,
                      {std::numeric_limits<int64_t>::max(), TLuaScriptHost::cDefaultMemoryLimit, std::chrono::milliseconds(0)});
  const auto state = StateOf(TParameterValue::FromInteger(1));
  std::optional<TLuaError> error;
  // error is written on the runner thread and read only after join, which orders the write before
  // the read.
  std::thread runner([&] {
    // pcall cannot hold it either.
    error = host.Run(nullptr, "print('go') while true do pcall(function() while true do end end) end", "c", "p", state);
  });
  started.get_future().wait();
  // Issued from the main thread while the script loops inside pcall. The stop must end the run
  // anyway, which a pcall-catchable error would not do.
  host.RequestStop();
  runner.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "Error 2");
  EXPECT_NE(error->Detail.find("the program is stopping"), std::string::npos) << error->Detail;
  // Later runs do not start.
  error = host.Run(nullptr, "print('late')", "c", "p", state);
  ASSERT_TRUE(error);
  EXPECT_NE(error->Detail.find("the program is stopping"), std::string::npos);
}

// Loads the chunk without running it, in a plain state with every library, in binary mode "b".
// Because it loads there, the refusals in the LuaBypass cases come from the host, not from a
// broken chunk.
TEST(LuaBypass, TheChunkIsRealBytecode)
{
  // Without the host's walls the chunk loads and runs.
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string chunk = PwnedChunk();
  EXPECT_EQ(luaL_loadbufferx(L, chunk.data(), chunk.size(), "chunk", "b"), LUA_OK);
  lua_close(L);
}

// A script that tries to reach the binary chunk held in value, and a text its failure detail must
// contain.
struct TBypassCase {
  const char* Name;
  const char* Script;  // `value` holds the chunk
  const char* DetailContains;
};

void PrintTo(const TBypassCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaBypass : public ::testing::TestWithParam<TBypassCase> {};

// Every known way to a binary chunk or to an unwrapped loader ends in a
// script error; the chunk never runs and the process goes on.
TEST_P(LuaBypass, ReachesNoBinaryChunk)
{
  const auto& c = GetParam();
  const auto result = RunScript(c.Script, StateOf(TParameterValue::FromString(PwnedChunk())),
                                TEngineLua::cDefaultInstructionBudget);
  EXPECT_EQ(std::find(result.Printed.begin(), result.Printed.end(), "pwned"), result.Printed.end());
  ASSERT_TRUE(result.Error);
  EXPECT_EQ(result.Error->Message, "Error 2");
  EXPECT_NE(result.Error->Detail.find(c.DetailContains), std::string::npos) << result.Error->Detail;
}

// In the reader case the reader calls the absent debug.getinfo, so load returns nil plus a message
// and f stays nil. In the handler case the handler fails the same way, and xpcall hands back a
// string as f. Binary mode is refused through load, loadstring, a reader, files, the module cache,
// the string metatable and a coroutine. string.dump, getupvalue and getregistry are absent, __gc
// metamethods and loadlib are refused.
INSTANTIATE_TEST_SUITE_P(
    Routes, LuaBypass,
    ::testing::Values(
        // The original load of a reader's caller, from the call stack.
        TBypassCase{"CallStackFromALoadReader",
                    "local f load(function() f = debug.getinfo(2, 'f').func end) f(value)()",
                    "attempt to call a nil value (local 'f')"},
        TBypassCase{"CallStackFromAMessageHandler",
                    "local _, f = xpcall(error, function() return debug.getinfo(2, 'f').func end, 'x') f(value)()",
                    "attempt to call a string value"},
        TBypassCase{"UpvaluesOfTheWrappers", "assert(debug.getupvalue, 'no getupvalue')(load, 1)", "no getupvalue"},
        TBypassCase{"Registry", "assert(debug.getregistry, 'no registry')()", "no registry"},
        TBypassCase{"LoadInBinaryMode", "assert(load(value, 'x', 'b'))()", "attempt to load a binary chunk"},
        TBypassCase{"LoadFromAReader",
                    "local v = value assert(load(function() local c = v v = nil return c end, 'x', 'bt'))()",
                    "attempt to load a binary chunk"},
        TBypassCase{"LoadstringOrLoadWithAnEnvironment", "assert((loadstring or load)(value, 'x', 'bt', {}))()",
                    "attempt to load a binary chunk"},
        TBypassCase{"FilesThroughLoadfileDofileRequire",
                    "local n = os.tmpname() local f = io.open(n, 'wb') f:write(value) f:close() "
                    "local a, e1 = loadfile(n, 'b') local b, e2 = pcall(dofile, n) package.path = n "
                    "local c, e3 = pcall(require, 'any') os.remove(n) "
                    "local all = e1:match('binary chunk') and e2:match('binary chunk') and e3:match('binary chunk') "
                    "error(table.concat({tostring(a), tostring(b), tostring(c), tostring(all)}, '|'), 0)",
                    "nil|false|false|binary chunk"},
        TBypassCase{"StringDump", "assert(load(string.dump(print)))", "attempt to call a nil value (field 'dump')"},
        TBypassCase{"ModuleCache", "assert(package.loaded._G.load(value, 'x', 'b'))()", "attempt to load a binary chunk"},
        TBypassCase{"ModuleCacheDebug", "assert(package.loaded.debug.getinfo, 'no getinfo')", "no getinfo"},
        TBypassCase{"StringMetatable",
                    "getmetatable('').__index = _G assert(('x').load(value, 'x', 'b'))()",
                    "attempt to load a binary chunk"},
        TBypassCase{"CoroutineAroundLoad", "assert(coroutine.wrap(load)(value, 'x', 'b'))()",
                    "attempt to load a binary chunk"},
        TBypassCase{"FinalizerOutsideTheBudget",
                    "setmetatable({}, {__gc = function() load(value, 'x', 'b')() end}) collectgarbage()",
                    "__gc metamethods are not available"},
        TBypassCase{"NativeLoader", "package.loadlib('liblua5.3.so.0', 'luaL_loadbufferx')",
                    "package.loadlib is not available"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// One library call over a long text or a huge range, and what it must print.
struct TLibraryCase {
  const char* Name;
  const char* Script;
  // When set, the run must succeed and print exactly this one line; when nullptr, it must end with
  // the budget error and print nothing.
  const char* Printed;  // nullptr: the run fails with the budget error
};

void PrintTo(const TLibraryCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaLibraryBudget : public ::testing::TestWithParam<TLibraryCase> {};

// A pattern that could backtrack past the budget, or a library loop that
// would run past it, fails before it runs (it would otherwise hold the thread
// inside one C call for hours); everyday work over sizeable texts runs.
TEST_P(LuaLibraryBudget, WorstCaseIsCharged)
{
  const auto& c = GetParam();
  const auto result =
      RunScript(c.Script, StateOf(TParameterValue::FromInteger(1)), TEngineLua::cDefaultInstructionBudget);
  if (c.Printed != nullptr) {
    ASSERT_FALSE(result.Error) << result.Error->Detail;
    EXPECT_EQ(result.Printed, std::vector<std::string>{c.Printed});
    return;
  }
  ASSERT_TRUE(result.Error);
  EXPECT_EQ(result.Error->Message, "Error 2");
  EXPECT_NE(result.Error->Detail.find("instruction budget exceeded"), std::string::npos) << result.Error->Detail;
  // Even CaughtByPcall prints nothing: the budget error passes pcall, so its print('after') never
  // runs.
  EXPECT_TRUE(result.Printed.empty());
}

// The failing cases are patterns that backtrack over 30,000 'a' with no 'b', a quick find repeated
// 10^6 times, sets of 100,000 bytes, a 50,000-fold replacement, string.rep of '' maxinteger times,
// table.move over 10^15 slots, a __len claiming maxinteger // 2, and collecting in a loop.
// EverydaySets repeats a 15-byte unit 5,000 times. Each unit has 3 words and 2 separator runs
// (15,000 and 10,000), and '%f[%d]%d+' turns '7' and '12' into '#', so 14 bytes per unit give
// 70,000.
INSTANTIATE_TEST_SUITE_P(
    Cases, LuaLibraryBudget,
    ::testing::Values(
        TLibraryCase{"Find", "string.rep('a', 30000):find('.-.-.-b')", nullptr},
        TLibraryCase{"Match", "local s = string.rep('a', 30000) s:match('(.-)(.-)(.-)b')", nullptr},
        TLibraryCase{"Gsub", "string.gsub(string.rep('a', 30000), 'a*a*a*b', '')", nullptr},
        TLibraryCase{"Gmatch", "for x in string.rep('a', 30000):gmatch('.-.-.-b') do end", nullptr},
        TLibraryCase{"CaughtByPcall", "pcall(string.find, string.rep('a', 30000), '.-.-.-b') print('after')", nullptr},
        // Each call is quick enough; together they are not.
        TLibraryCase{"InALoop", "local s = string.rep('a', 2000) for i = 1, 1e6 do s:find('a-b') end", nullptr},
        TLibraryCase{"AnchoredCaptures", "print(('fader/12/on'):match('^fader/(%d+)/on$'))", "12"},
        TLibraryCase{"KeyValue", "print(('key = some value'):match('^(%w+)%s*=%s*(.-)$'))", "key\tsome value"},
        TLibraryCase{"WordsOfALongText",
                     "local n = 0 for w in string.rep('word ', 20000):gmatch('%a+') do n = n + 1 end print(n)", "20000"},
        TLibraryCase{"GsubOverALongText", "print(select(2, string.rep('a  b ', 20000):gsub('%s+', ' ')))", "40000"},
        TLibraryCase{"PlainFind", "print(string.rep('ab', 50000):find('ba', 1, true))", "2\t3"},
        // A set is searched entry by entry: its length counts for every byte.
        TLibraryCase{"HugeSet",
                     "string.rep('b', 100000):find('[' .. string.rep('a', 100000) .. ']')", nullptr},
        TLibraryCase{"HugeSetRepeated",
                     "string.rep('b', 100000):match('^[' .. string.rep('a', 100000) .. 'b]*$')", nullptr},
        TLibraryCase{"HugeFrontierSet",
                     "string.rep('b', 100000):find('%f[' .. string.rep('a', 100000) .. ']')", nullptr},
        TLibraryCase{"LongReplacementOfEmptyCaptures",
                     "string.gsub(string.rep('a', 100000), '(x*)', string.rep('%1', 50000))", nullptr},
        TLibraryCase{"EverydaySets",
                     "local s = string.rep('id_7=Fader 12; ', 5000) "
                     "local words = 0 for w in s:gmatch('[%w_]+') do words = words + 1 end "
                     "print(words, select(2, s:gsub('[%s;]+', ' ')), #s:gsub('%f[%d]%d+', '#'), "
                     "('fader/12/on'):match('^[%a_]+/([%d]+)/[%a]+$'))",
                     "15000\t10000\t70000\t12"},
        // C loops as long as an argument or a length says, allocating nothing.
        TLibraryCase{"RepOfEmptyStrings", "string.rep('', math.maxinteger)", nullptr},
        TLibraryCase{"MoveOverAHugeRange", "table.move({}, 1, 1e15, 2)", nullptr},
        TLibraryCase{"InsertUnderALyingLength",
                     "local t = setmetatable({}, {__len = function() return math.maxinteger // 2 end}) "
                     "table.insert(t, 1, 'x')",
                     nullptr},
        TLibraryCase{"RemoveUnderALyingLength",
                     "local t = setmetatable({}, {__len = function() return math.maxinteger // 2 end}) "
                     "table.remove(t, 1)",
                     nullptr},
        TLibraryCase{"CollectingInALoop",
                     "local t = {} for i = 1, 100000 do t[i] = {} end while true do collectgarbage() end", nullptr},
        TLibraryCase{"EverydayTableAndStringWork",
                     "local t = {1, 2, 3} table.insert(t, 1, 0) table.remove(t, 2) table.move(t, 1, 3, 2) "
                     "collectgarbage() print(table.concat(t, ','), #string.rep('ab', 1000, ','), collectgarbage('isrunning'))",
                     "0,0,2,3\t2999\ttrue"},
        TLibraryCase{"EverydayTextAndListWork",
                     "local t = {5, 3, 9, 1} table.sort(t) local names = {'b', 'C', 'a'} "
                     "table.sort(names, function(x, y) return x:lower() < y:lower() end) "
                     "local codes = {} for p, c in utf8.codes('h\\u{e9}!') do codes[#codes + 1] = p .. ':' .. c end "
                     "local words = {} for w in ('a b c'):gmatch('%a') do words[#words + 1] = w end "
                     "print(table.concat(t, ','), table.concat(names), tonumber(' 12 ') + tonumber('ff', 16), "
                     "utf8.len('h\\u{e9}'), utf8.codepoint('h\\u{e9}', 1, -1), utf8.char(72, 233), "
                     "utf8.offset('h\\u{e9}!', 3), table.concat(codes, ' '), table.concat(words), "
                     "('abc'):byte(1, -1), string.char(104, 105), string.format('%5.1f|%s', 2.25, 'x'), "
                     "string.unpack('<i2', string.pack('<i2', -2)), math.max(table.unpack({4, 8, 6})), "
                     "load('return ...')(7), rawequal('a', 'a'), package.searchpath('none', './?.none') == nil)",
                     "1,3,5,9\tabC\t267\t2\t104\tH\xC3\xA9\t4\t1:104 2:233 4:33\tabc\t97\thi\t"
                     "  2.2|x\t-2\t8\t7\ttrue\ttrue"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// One loop over a long text that never ends by itself, plus how the run must be ended.
struct TLongTextCase {
  const char* Name;
  // s is string.rep('aB', 1 << 19), that is 2 × 524,288 = 1,048,576 bytes, prepended by the test
  // to every script.
  const char* Script;  // works on s, a text of 1 MB, without end
  // Ended by the charge of its library calls alone: the run has no time
  // budget, and its instruction budget would last the loop for hours.
  bool EndsByItsCharge = false;
};

void PrintTo(const TLongTextCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

class LuaTimeBudget : public ::testing::TestWithParam<TLongTextCase> {};

// Library calls and concatenations over long texts or tables do their work
// in few instructions: the run's time budget, or the charge of each call,
// ends them with the budget error naming the rule, also when the script
// catches the failures or runs in a coroutine, and the next rule still runs.
TEST_P(LuaTimeBudget, WorkOnLongTextsEndsWithTheBudgetError)
{
  std::vector<std::string> events;
  TRuleEvaluator::TCollaborators collaborators;
  collaborators.SendSetParameterValue = [&](TSetParameterValueMessage iMessage) {
    events.push_back("set " + iMessage.Connection + "/" + iMessage.Parameter);
  };
  collaborators.Log = [&](TLogMessage iMessage) { events.push_back(iMessage.Text); };
  // Zero for the charge-only cases, which the EndsByItsCharge comment calls no time budget; 100 ms
  // for the rest.
  collaborators.LuaTimeBudget = std::chrono::milliseconds(GetParam().EndsByItsCharge ? 0 : 100);
  if (GetParam().EndsByItsCharge)
    collaborators.LuaInstructionBudget = 10'000'000;
  TRuleEvaluator evaluator(std::move(collaborators));
  TConverterRuleFolder root;
  TConverterRule mixer = TConverterRule::NewFromSource("s/p");
  mixer.Description = "Mixer";
  // NoLogging on both rules keeps the events to the one error line and the next rule's set.
  mixer.NoLogging = true;
  mixer.LUAScript = std::string("local s = string.rep('aB', 1 << 19) ") + GetParam().Script;
  TConverterRule next = TConverterRule::NewFromSource("s/p");
  next.NoLogging = true;
  // A rule on the same source with destination d/after; its set is the second expected event.
  next.Destinations.push_back({"d/after", {}, 0});
  root.Rules = {mixer, next};
  evaluator.SetConverterRules(root);

  const auto started = std::chrono::steady_clock::now();
  TParameterState state;
  state.CurrentValue = TParameterValue::FromInteger(1);
  state.ValueKnown = true;
  // A change of s/p triggers both rules in order: Mixer first, then the rule writing d/after.
  evaluator.HandleParameterStateChange(TParameterStateChangeMessage::Create("s", "p", state));
  // Without the charges, the slowest of these held the rules for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 2u) << ::testing::PrintToString(events);
  EXPECT_TRUE(events[0].starts_with("Rule 'Mixer': LUA Script error: Error 2: ")) << events[0];
  EXPECT_NE(events[0].find("script aborted: instruction budget exceeded"), std::string::npos) << events[0];
  // An abort inside the wrappers of load and its kin names the script's line.
  EXPECT_EQ(events[0].find("prelude"), std::string::npos) << events[0];
  EXPECT_EQ(events[1], "set d/after");
}

// The first group, from Upper to InACoroutine, does heavy C work in few instructions and is ended
// by the 100 ms time budget. Cases marked true must end by per-call charges alone, with no time
// budget: sorting, utf8 functions, loading long comments or reader output, tonumber, byte, plain
// find, exhausted gmatch, long unpack formats, max of 100,000 arguments and long search paths.
// SortWithOrderFunction passes a C order function, which runs no instruction, and relies on the
// clock read between comparisons.
INSTANTIATE_TEST_SUITE_P(
    Cases, LuaTimeBudget,
    ::testing::Values(
        TLongTextCase{"Upper", "while true do s:upper() end print('after')"},
        TLongTextCase{"Lower", "while true do s:lower() end print('after')"},
        TLongTextCase{"Rep", "while true do s:rep(2) end print('after')"},
        TLongTextCase{"Sub", "while true do s:sub(2) end print('after')"},
        TLongTextCase{"Reverse", "while true do s:reverse() end print('after')"},
        TLongTextCase{"Format", "while true do string.format('%s.', s) end print('after')"},
        TLongTextCase{"GsubResult", "while true do s:gsub('a', 'b') end print('after')"},
        TLongTextCase{"TableConcat", "local t = {s, s} while true do table.concat(t) end print('after')"},
        TLongTextCase{"Concatenation", "while true do local t = s .. s end print('after')"},
        TLongTextCase{"ConcatenationOfMany", "while true do local t = s .. s .. s .. s .. s .. s end print('after')"},
        TLongTextCase{"CaughtByPcall", "while true do pcall(string.upper, s) end print('after')"},
        TLongTextCase{"InACoroutine",
                      "local co = coroutine.wrap(function() while true do local t = s .. s end end) co() "
                      "print('after')"},
        // Calls that read long texts or lists and allocate little or nothing.
        TLongTextCase{"SortByOperator",
                      "local t = {} for i = 1, 1e5 do t[i] = s end table.sort(t) print('after')", true},
        // An order function in C runs no instruction: its comparisons read the clock.
        TLongTextCase{"SortWithOrderFunction",
                      "table.sort(setmetatable({}, {__len = function() return 2^31 - 2 end}), rawequal) "
                      "print('after')"},
        TLongTextCase{"SortCaughtByPcall",
                      "local t = {} for i = 1, 1e5 do t[i] = s end while true do pcall(table.sort, t) end "
                      "print('after')", true},
        TLongTextCase{"Utf8Len", "while true do utf8.len(s) end print('after')", true},
        TLongTextCase{"Utf8Codepoint", "while true do utf8.codepoint(s, 1, 100000) end print('after')", true},
        TLongTextCase{"Utf8Char",
                      "local t = {} for i = 1, 100000 do t[i] = 0x41 end "
                      "while true do utf8.char(table.unpack(t)) end print('after')", true},
        TLongTextCase{"Utf8Offset", "while true do utf8.offset(s, #s) end print('after')", true},
        TLongTextCase{"Utf8CodesIterator",
                      "local c = 'a' .. string.rep('\\128', 1 << 20) local next = utf8.codes('') "
                      "while true do pcall(next, c, 1) end print('after')", true},
        TLongTextCase{"LoadOfALongComment", "local c = '--' .. s while true do load(c) end print('after')", true},
        TLongTextCase{"LoadFromAReader",
                      "local first = true "
                      "load(function() if first then first = false return '--[[' end return s end) "
                      "while true do end print('after')", true},
        TLongTextCase{"Tonumber",
                      "local n = string.rep(' ', 1 << 20) .. '1' while true do tonumber(n) end print('after')", true},
        TLongTextCase{"ByteOfALongSpan", "while true do s:byte(1, 100000) end print('after')", true},
        TLongTextCase{"PlainFind", "while true do s:find('x', 1, true) end print('after')", true},
        TLongTextCase{"GmatchAfterItsEnd", "local it = s:gmatch('x') while true do it() end print('after')", true},
        TLongTextCase{"UnpackWithALongFormat",
                      "local f = string.rep(' ', 1 << 20) while true do string.unpack(f, 'x') end print('after')", true},
        TLongTextCase{"MaxOfManyArguments",
                      "local t = {} for i = 1, 100000 do t[i] = i end "
                      "local function f(...) while true do math.max(...) end end f(table.unpack(t)) print('after')", true},
        TLongTextCase{"SearchPathOfManyTemplates",
                      "local p = string.rep('/nonexistent/?;', 1 << 12) "
                      "while true do package.searchpath('x', p) end print('after')", true}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// A script stuck inside one C call (here: opening a pipe nobody writes to)
// cannot be ended by the hook. A stop leaves it behind after the grace.
TEST(LuaScriptWorker, StuckRunIsLeftBehindOnStop)
{
  // The process id in the name keeps concurrent test processes apart; any leftover file of that
  // name is removed before mkfifo.
  const auto fifo = std::filesystem::temp_directory_path() / ("ordalink-lua-" + std::to_string(::getpid()));
  std::filesystem::remove(fifo);
  // A FIFO opened for reading blocks until a writer opens it, which keeps the script inside one C
  // call.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<void> started;
  std::vector<std::string> printed;
  // Guards printed, because the print sink runs on the worker's thread, possibly after the caller
  // has stopped waiting for it.
  std::mutex lock;
  // No set sink and default limits; the last argument is the 50 ms grace a stop waits before
  // leaving the run behind.
  TLuaScriptWorker worker(
      [&](std::string iText) {
        std::lock_guard guard(lock);
        printed.push_back(iText);
        if (iText == "go")
          started.set_value();
      },
      nullptr, {}, std::chrono::milliseconds(50));
  // value carries the FIFO's path, so io.open(value, 'r') in the script blocks on it.
  const auto state = StateOf(TParameterValue::FromString(fifo.string()));
  const auto script = std::make_shared<const std::string>("print('go') local f = io.open(value, 'r') print('opened')");
  std::optional<TLuaError> error;
  // Run blocks until the script ends or is left behind, so it runs on a helper thread while the
  // main thread issues the stop.
  std::thread caller([&] { error = worker.Run(script, "c", "p", state); });
  started.get_future().wait();
  // The hook cannot interrupt the blocked open, so after the 50 ms grace Run returns with a "left
  // behind" error instead.
  worker.RequestStop();
  caller.join();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message, "Error 2");
  EXPECT_NE(error->Detail.find("left behind"), std::string::npos) << error->Detail;
  EXPECT_TRUE(worker.LeftBehind());
  // Later runs are refused at once.
  error = worker.Run(script, "c", "p", state);
  ASSERT_TRUE(error);
  EXPECT_NE(error->Detail.find("the program is stopping"), std::string::npos);

  // Let the stuck call return: the thread ends on its own, and what the script
  // does after it no longer reaches the caller's sink.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
  EXPECT_GE(writer, 0);
  ::close(writer);
  std::filesystem::remove(fifo);
  std::lock_guard guard(lock);
  // Only "go" is recorded; the script's print of 'opened' never reaches the sink.
  EXPECT_EQ(printed, std::vector<std::string>{"go"});
}

TEST(LuaScriptWorker, RunsKeptScriptsUntilForgotten)
{
  std::vector<std::string> printed;
  // Default limits and grace; nullptr means no set sink.
  TLuaScriptWorker worker([&](std::string iText) { printed.push_back(std::move(iText)); }, nullptr);
  const auto state = StateOf(TParameterValue::FromInteger(3));
  auto script = std::make_shared<std::string>("print('first', value)");
  EXPECT_FALSE(worker.Run(script, "c", "p", state));
  *script = "print('second', value)";  // same address: the kept chunk runs
  EXPECT_FALSE(worker.Run(script, "c", "p", state));
  // Drops the kept chunks, so the next run compiles the text as it now stands.
  worker.ForgetScripts();
  EXPECT_FALSE(worker.Run(script, "c", "p", state));
  EXPECT_EQ(printed, (std::vector<std::string>{"first\t3", "first\t3", "second\t3"}));
  EXPECT_FALSE(worker.LeftBehind());
}

// The rule editor's check: compiled as a run compiles it, nothing of it run.
TEST(CheckLuaSyntax, FindsTheLineOfASyntaxErrorWithoutRunningTheScript)
{
  // One input to CheckLuaSyntax with the line and message part it must report.
  struct TCase {
    const char* Name;
    const char* Script;
    // A script that compiles; Message is not read then.
    int Line;              // -1: it compiles
    const char* Message;   // part of the message
  };
  const TCase cases[] = {
      {"empty", "", -1, ""},
      {"a statement", "setparameter('a/b', 1)", -1, ""},
      {"running it would fail", "os.exit(1) error('never run')", -1, ""},
      {"one end too many", "if value then\n  print(1)\nend end", 3, "<eof> expected near 'end'"},
      {"unclosed block", "for i = 1, 3 do\n  print(i)\n", 3, "'end' expected"},
      {"bad expression", "x = = 1", 1, "unexpected symbol near '='"},
      {"bytecode is refused", "\x1bLua", 0, "attempt to load a binary chunk"},
  };
  for (const TCase& c : cases) {
    // Prefixes any failure in this iteration with the case name, since all cases share one test
    // body.
    SCOPED_TRACE(c.Name);
    const std::optional<TLuaSyntaxError> error = CheckLuaSyntax(c.Script);
    if (c.Line < 0) {
      EXPECT_FALSE(error) << error->Message;
      continue;
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->Line, c.Line) << error->Message;
    EXPECT_NE(error->Message.find(c.Message), std::string::npos) << error->Message;
    // The message must come without the "LUAScript:" chunk-name prefix, because Line already
    // carries the position.
    EXPECT_EQ(error->Message.find("LUAScript:"), std::string::npos) << error->Message;
  }
}

} // namespace

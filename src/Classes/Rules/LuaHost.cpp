#include "Classes/Rules/LuaHost.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <vector>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include <lua.hpp>

#include "Classes/Work/SimpleThread.h"
#include "Classes/Text/Utf8.h"

// Lua raises errors with longjmp (the library is built as C), which skips C++
// destructors. Every function Lua calls therefore reads its arguments into
// plain pointers and numbers first, does its C++ work in a separate function
// that catches everything, and only raises once that frame is gone.

namespace {

// How often the count hook runs. Small enough that the budget is kept to
// within a few thousand instructions, large enough to cost nothing.
constexpr int cHookInterval = 1000;

// Allocations from this size on read the clock against the run's time
// budget: a long text is being built (and was just read or is about to be
// copied). Below it, a thousand instructions between hook calls cannot do
// enough work to matter.
constexpr size_t cTimedAllocation = 16 * 1024;

// The collector's settings as a new state has them; a script may change them
// for its own run only.
constexpr int cCollectorPause = 200;
constexpr int cCollectorStepMultiplier = 200;

std::string TextOf(const char* iText, size_t iLength) { return Utf8Sanitize(std::string_view(iText, iLength)); }

// Runs once per state, after the standard libraries are open. Its locals keep
// the original functions; scripts cannot reach them, because nothing that
// reads upvalues, locals, the call stack or the registry is left to them: of
// the debug library only debug.traceback stays (it returns text).
//
// Lua runs two kinds of script code with its hooks off, where no instruction
// budget can reach it: message handlers entered by an error raised from a
// hook (xpcall), and __gc finalizers. So xpcall calls its handler only after
// the failed call has returned (hooks on again), metatables with __gc are
// refused, and the metatable of file handles (whose __gc is called for every
// handle) is out of scripts' reach.
//
// Code is loaded from text only, by every loader; string.dump, binary modules
// and os.exit are gone or refused with a script error.
constexpr std::string_view cPrelude = R"lua(
local pcall, error, rawget, type, pack, unpack = pcall, error, rawget, type, table.pack, table.unpack
local setmetatable, getmetatable = setmetatable, getmetatable
local load, format, sub, find = load, string.format, string.sub, string.find
local open, stdin = io.open, io.stdin
local searchpath, preloadSearcher = package.searchpath, package.searchers[1]
xpcall = function(f, msgh, ...)
  local results = pack(pcall(f, ...))
  if results[1] then return unpack(results, 1, results.n) end
  local _, handled = pcall(msgh, results[2])
  return false, handled
end
_G.setmetatable = function(t, mt)
  if type(mt) == "table" and rawget(mt, "__gc") ~= nil then
    error("__gc metamethods are not available in rule scripts", 2)
  end
  return setmetatable(t, mt)
end
getmetatable(io.stdout).__metatable = "FILE*"

local function unavailable(name)
  return function() error(name .. " is not available in rule scripts", 2) end
end
_G.load = function(chunk, chunkname, mode, ...) return load(chunk, chunkname, "t", ...) end
-- A file is read whole (its growing buffer reads the clock) and compiled by
-- load, which charges its length; its first line is skipped when it starts
-- with "#", as Lua's own loader does.
local function loadfile(filename, ...)
  local file, message = stdin, nil
  if filename ~= nil then
    file, message = open(filename, "r")
    if not file then return nil, "cannot open " .. message end
  end
  local text, readMessage = file:read("a")
  if file ~= stdin then file:close() end
  if not text then return nil, format("cannot read %s: %s", filename or "stdin", readMessage) end
  if sub(text, 1, 3) == "\239\187\191" then text = sub(text, 4) end
  if sub(text, 1, 1) == "#" then
    local lineEnd = find(text, "\n", 1, true)
    text = lineEnd and "\n" .. sub(text, lineEnd + 1) or "\n"
  end
  return load(text, filename ~= nil and "@" .. filename or "=stdin", "t", ...)
end
_G.loadfile = function(filename, mode, ...) return loadfile(filename, ...) end
_G.dofile = function(filename)
  local chunk, message = loadfile(filename)
  if not chunk then error(message, 2) end
  return chunk()
end
if loadstring then
  loadstring = function(text, chunkname) return load(text, chunkname, "t") end
end
local function textSearcher(name)
  local path, message = searchpath(name, package.path)
  if not path then return message end
  local chunk, loadMessage = loadfile(path)
  if not chunk then
    error(format("error loading module '%s' from file '%s':\n\t%s", name, path, loadMessage), 2)
  end
  return chunk, path
end
package.searchers = {preloadSearcher, textSearcher}
package.loadlib = unavailable("package.loadlib")
package.cpath = ""
os.exit = unavailable("os.exit")
string.dump = nil
debug = {traceback = debug.traceback}
package.loaded.debug = debug
)lua";

// How a charged wrapper charges the library function it stands for. Each
// step is a byte read, an element moved or a comparison, like an instruction.
// The charge comes before the call where the arguments tell it; where only
// the results tell how far the call went, it follows the call.
enum TChargeRule : lua_Integer {
  // The pattern functions: their matcher's worst case.
  crFind,    // one match, may be anchored with "^"
  crMatch,
  crGsub,    // every position, may be anchored
  crGmatch,  // every position, "^" is an ordinary character; the iterator is charged too
  crGmatchStep,  // a gmatch iterator: a new pass over the subject once it has ended
  // C loops as long as an argument or a length says, allocating nothing
  // (string.rep of empty strings, table.move over a range, table.insert and
  // table.remove under a __len that lies), or over the whole heap.
  crRep,
  crMove,
  crInsert,
  crRemove,
  crCollect,
  crSort,        // every comparison (the order function is wrapped)
  // Reads of texts and argument lists, which allocate little or nothing.
  crTexts,       // each text argument is read whole (or scanned for a number)
  crLoad,        // the chunk's text, or each piece its reader function returns
  crSpan,        // s[i..j], j defaulting to i (string.byte, utf8.codepoint)
  crSpanToEnd,   // s[i..j], j defaulting to the end (utf8.len)
  crArguments,   // one step per argument
  crResults,     // one step per result (table.unpack)
  crOffset,      // the bytes utf8.offset walked
  crUnpack,      // string.unpack: the format, and the data it went through
  crCodes,       // utf8.codes: its iterator is charged
  crCodesStep,   // a utf8.codes iterator: the bytes it went through
  crSearchPath,  // one file opened per template of the path
};

// A bound on the steps Lua's backtracking matcher (lstrlib.c) can take for
// iPattern over a subject of iSubjectLength bytes, counting one step per
// character comparison or attempt of a pattern item.
//
// Each item of the pattern is reached at most (start positions) x (product of
// the branchings of the items before it) times: "*" and "-" try every length
// (n + 1 continuations), "?" two, every other item one; "*", "%b" and "%1"
// scan up to n bytes per visit. "+" is one character followed by "*". A set
// ("[...]", also the one of "%f") is searched entry by entry, so each byte
// matched against it costs the set's length, not one step. Items
// that cannot fail once reached ("*", "-", "?" and the captures' brackets) at
// the end of the pattern end the match when they are reached, so they are
// reached at most once per start position, and their scans cover disjoint
// stretches of the subject. The bound is sound and, for patterns that
// backtrack, pessimistic: ".-.-.-b" over 30,000 bytes is about 8e17 steps,
// "(%w+)=(%w+)" over 1,000 bytes about 2e6.
double PatternWorstCaseOf(size_t iSubjectLength, std::string_view iPattern, TChargeRule iUse, bool iPlain)
{
  const double n = static_cast<double>(iSubjectLength) + 1;
  if (iPlain)
    return n * (static_cast<double>(iPattern.size()) + 1);
  size_t i = 0;
  double starts = iUse == crGsub || iUse == crGmatch ? 2 * n : n;
  if (iUse != crGmatch && !iPattern.empty() && iPattern[0] == '^') {
    starts = 1;
    i = 1;
  }
  const size_t length = iPattern.size();
  // The end of the single-character class starting at iAt.
  const auto classEnd = [&](size_t iAt) {
    if (iAt >= length)
      return length;
    if (iPattern[iAt] == '%')
      return std::min(iAt + 2, length);
    if (iPattern[iAt] != '[')
      return iAt + 1;
    size_t j = iAt + 1;
    if (j < length && iPattern[j] == '^')
      ++j;
    do {
      if (j >= length)
        return length;
      if (iPattern[j++] == '%')
        ++j;
    } while (j < length && iPattern[j] != ']');
    return std::min(j + 1, length);
  };

  struct TItem {
    double Cost;    // steps per visit
    double Branch;  // continuations tried per visit
    bool Passes;    // cannot fail once reached
  };
  std::vector<TItem> items;
  items.reserve(length);
  while (i < length) {
    const char c = iPattern[i];
    if (c == '(' || c == ')') {
      i += c == '(' && i + 1 < length && iPattern[i + 1] == ')' ? 2 : 1;
      items.push_back({1, 1, true});
      continue;
    }
    if (c == '$' && i + 1 == length) {
      ++i;
      items.push_back({1, 1, false});
      continue;
    }
    if (c == '%' && i + 1 < length) {
      const char d = iPattern[i + 1];
      if (d == 'b' || (d >= '0' && d <= '9')) {
        i = std::min(i + (d == 'b' ? 4 : 2), length);
        items.push_back({n, 1, false});
        continue;
      }
      if (d == 'f') {
        // The byte before and the one at the position, each against the set.
        const size_t end = classEnd(i + 2);
        items.push_back({2 * static_cast<double>(end - (i + 2)), 1, false});
        i = end;
        continue;
      }
    }
    const size_t end = classEnd(i);
    // Steps to match one byte against the class: one for a single character
    // or an escape, the length of a set.
    const double compare = iPattern[i] == '[' ? static_cast<double>(end - i) : 1;
    const char quantifier = end < length ? iPattern[end] : '\0';
    switch (quantifier) {
      case '?': items.push_back({compare, 2, true}); break;
      case '*': items.push_back({n * compare, n, true}); break;
      // Each continuation first matches one more byte; for a single
      // character that step is the next item's visit, a set adds its length.
      case '-': items.push_back({1 + (compare - 1) * n, n, true}); break;
      case '+':
        items.push_back({compare, 1, false});
        items.push_back({n * compare, n, true});
        break;
      default: items.push_back({compare, 1, false}); break;
    }
    i = quantifier == '?' || quantifier == '*' || quantifier == '-' || quantifier == '+' ? end + 1 : end;
  }

  size_t tail = items.size();
  while (tail > 0 && items[tail - 1].Passes)
    --tail;
  double visits = starts;
  double steps = 0;
  for (size_t j = 0; j < tail; ++j) {
    steps += visits * items[j].Cost;
    visits *= items[j].Branch;
  }
  return steps + starts * static_cast<double>(items.size() - tail + 1) + 2 * n;
}

// Whether an error message starts with "chunk:line:".
bool HasPosition(std::string_view iMessage)
{
  size_t colon = iMessage.find(':');
  // A chunk name in brackets ([string "a:b"]) may hold colons itself.
  if (!iMessage.empty() && iMessage[0] == '[')
    if (const size_t close = iMessage.find("]:"); close != std::string_view::npos)
      colon = close + 1;
  if (colon == std::string_view::npos)
    return false;
  size_t at = colon + 1;
  while (at < iMessage.size() && iMessage[at] >= '0' && iMessage[at] <= '9')
    ++at;
  return at > colon + 1 && at < iMessage.size() && iMessage[at] == ':';
}

// Called from Lua: nothing may escape as an exception.
double PatternWorstCase(size_t iSubjectLength, std::string_view iPattern, TChargeRule iUse, bool iPlain) noexcept
{
  try {
    return PatternWorstCaseOf(iSubjectLength, iPattern, iUse, iPlain);
  } catch (...) {
    return HUGE_VAL;
  }
}

// Like luaL_where, but past the prelude's wrappers (load, loadfile, dofile,
// require's searcher): an abort inside them names the script's line.
void PushScriptPosition(lua_State* L, int iLevel)
{
  lua_Debug frame;
  for (int level = iLevel; lua_getstack(L, level, &frame) != 0; ++level) {
    lua_getinfo(L, "Sl", &frame);
    if (std::string_view(frame.source) == "=prelude")
      continue;
    if (frame.currentline > 0) {
      lua_pushfstring(L, "%s:%d: ", frame.short_src, frame.currentline);
      return;
    }
    break;
  }
  lua_pushliteral(L, "");
}

// What a step of an opened file costs: a template of a search path is a
// file the C loop tries to open (a system call), far more than a byte.
constexpr double cStepsPerOpen = 1000;

// The reason every budget abort gives.
constexpr const char* cBudgetExceeded = "script aborted: instruction budget exceeded";

// The integer argument at iIndex; iDefault when there is none; nothing when
// it is a text the library would read as a number (its length is charged
// with the texts, and the charge assumes the widest span).
std::optional<lua_Integer> IntegerArgument(lua_State* L, int iIndex, lua_Integer iDefault)
{
  switch (lua_type(L, iIndex)) {
    case LUA_TNONE:
    case LUA_TNIL: return iDefault;
    case LUA_TNUMBER: {
      int isInteger = 0;
      const lua_Integer value = lua_tointegerx(L, iIndex, &isInteger);
      return isInteger != 0 ? value : iDefault;  // the library refuses it
    }
    default: return std::nullopt;
  }
}

// A string position as the library reads it: negative counts from the end.
lua_Integer RelativePosition(lua_Integer iPosition, size_t iLength)
{
  if (iPosition >= 0)
    return iPosition;
  if (0u - static_cast<size_t>(iPosition) > iLength)
    return 0;
  return static_cast<lua_Integer>(iLength) + iPosition + 1;
}

// The length of the text at iIndex (0 when it is not a text).
double TextLength(lua_State* L, int iIndex)
{
  return lua_type(L, iIndex) == LUA_TSTRING ? static_cast<double>(lua_rawlen(L, iIndex)) : 0;
}

// The lengths of the text arguments from iFirst on.
double TextArgumentsLength(lua_State* L, int iFirst)
{
  double length = 0;
  for (int i = iFirst, top = lua_gettop(L); i <= top; ++i)
    length += TextLength(L, i);
  return length;
}

// The bytes s[i..j] covers (s, i, j being the arguments), j defaulting to i
// or to the end.
double SpanLength(lua_State* L, bool iToEnd)
{
  if (lua_type(L, 1) != LUA_TSTRING)
    return 0;
  const size_t length = lua_rawlen(L, 1);
  const std::optional<lua_Integer> first = IntegerArgument(L, 2, 1);
  if (!first)
    return static_cast<double>(length);
  const lua_Integer from = std::max<lua_Integer>(RelativePosition(*first, length), 1);
  const std::optional<lua_Integer> last = IntegerArgument(L, 3, iToEnd ? -1 : RelativePosition(*first, length));
  if (!last)
    return static_cast<double>(length);
  const lua_Integer to = std::min<lua_Integer>(RelativePosition(*last, length), static_cast<lua_Integer>(length));
  return to >= from ? static_cast<double>(to - from) + 1 : 0;
}

// The templates of a search path ("a/?.lua;b/?.lua"): the files it may open.
double PathTemplates(lua_State* L, int iIndex)
{
  if (lua_type(L, iIndex) != LUA_TSTRING)
    return 0;
  size_t length = 0;
  const char* path = lua_tolstring(L, iIndex, &length);
  double templates = 0;
  bool inTemplate = false;
  for (size_t i = 0; i < length; ++i) {
    const bool separator = path[i] == ';';
    templates += !separator && !inTemplate ? 1 : 0;
    inTemplate = !separator;
  }
  return templates;
}

// Slots of the registry table that holds what every run starts from.
enum : lua_Integer {
  cPristineGlobals = 1,    // copy of the global table after set-up
  cPristineTables,         // shared table -> copy of its contents
  cPristineStringMeta,     // the strings' metatable
  cPristineIoInput,        // io's default files
  cPristineIoOutput,
};

int Absolute(lua_State* L, int iIndex) { return lua_absindex(L, iIndex); }

// Pushes a new table holding the fields of the table at iSource.
void PushCopy(lua_State* L, int iSource)
{
  iSource = Absolute(L, iSource);
  lua_newtable(L);
  lua_pushnil(L);
  while (lua_next(L, iSource) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, -4);
  }
}

// Gives the table at iTarget exactly the fields of the table at iCopy, and no
// metatable.
void RestoreTable(lua_State* L, int iTarget, int iCopy)
{
  iTarget = Absolute(L, iTarget);
  iCopy = Absolute(L, iCopy);
  lua_pushnil(L);
  while (lua_next(L, iTarget) != 0) {
    lua_pop(L, 1);
    lua_pushvalue(L, -1);
    if (lua_rawget(L, iCopy) == LUA_TNIL) {
      // Clearing a field during the traversal is allowed.
      lua_pushvalue(L, -2);
      lua_pushnil(L);
      lua_rawset(L, iTarget);
    }
    lua_pop(L, 1);
  }
  lua_pushnil(L);
  while (lua_next(L, iCopy) != 0) {
    lua_pushvalue(L, -2);
    lua_insert(L, -2);
    lua_rawset(L, iTarget);
  }
  lua_pushnil(L);
  lua_setmetatable(L, iTarget);
}

// Remembers the table at iTable (and a copy of its fields) in the table of
// shared tables at iTables.
void AddPristine(lua_State* L, int iTables, int iTable)
{
  iTables = Absolute(L, iTables);
  iTable = Absolute(L, iTable);
  if (lua_type(L, iTable) != LUA_TTABLE)
    return;
  lua_pushvalue(L, iTable);
  PushCopy(L, iTable);
  lua_rawset(L, iTables);
}

} // namespace

TLuaScriptHost::TLuaScriptHost(TPrintSink iPrint, TSetParameterSink iSetParameter, TLimits iLimits)
    : fPrint(std::move(iPrint)), fSetParameter(std::move(iSetParameter)), fLimits(iLimits)
{
}

TLuaScriptHost::~TLuaScriptHost() { CloseState(); }

TLuaScriptHost& TLuaScriptHost::Self(lua_State* L) { return **static_cast<TLuaScriptHost**>(lua_getextraspace(L)); }

void* TLuaScriptHost::Allocate(void* iHost, void* iBlock, size_t iOldSize, size_t iNewSize) noexcept
{
  auto& self = *static_cast<TLuaScriptHost*>(iHost);
  // Without a block, iOldSize tells the kind of object, not a size.
  const size_t oldSize = iBlock != nullptr ? iOldSize : 0;
  if (iNewSize == 0) {
    std::free(iBlock);
    self.fMemoryUsed -= oldSize;
    return nullptr;
  }
  // Lua counts on shrinking never failing; growing past the ceiling fails,
  // and Lua turns that into its "not enough memory" error.
  if (iNewSize > oldSize && iNewSize - oldSize > self.fMemoryCeiling - std::min(self.fMemoryCeiling, self.fMemoryUsed))
    return nullptr;
  // A run past its time builds no more long texts: the failure ends the
  // library call or concatenation at once, and the hook ends the run.
  if (iNewSize > oldSize && iNewSize - oldSize >= cTimedAllocation && self.OutOfTime())
    return nullptr;
  void* block = std::realloc(iBlock, iNewSize);
  if (block == nullptr)
    return nullptr;
  self.fMemoryUsed = self.fMemoryUsed - oldSize + iNewSize;
  return block;
}

void TLuaScriptHost::PushValue(lua_State* L) const
{
  const TParameterValue& value = fRunState->CurrentValue;
  switch (value.ValueType) {
    case pvtInteger: lua_pushinteger(L, static_cast<lua_Integer>(value.IntegerValue)); break;
    case pvtFloat: lua_pushnumber(L, static_cast<lua_Number>(value.FloatValue)); break;
    case pvtBoolean: lua_pushboolean(L, value.BooleanValue ? 1 : 0); break;
    case pvtString: lua_pushlstring(L, value.StringValue.data(), value.StringValue.size()); break;
    case pvtTrigger: lua_pushnil(L); break;
  }
}

void TLuaScriptHost::SetSourceGlobals(lua_State* L)
{
  // The value's text was built in Run: C++ objects must not live here.
  const int env = lua_gettop(L);
  lua_pushlstring(L, fConnection.data(), fConnection.size());
  lua_setfield(L, env, "connection");
  lua_pushlstring(L, fParameter.data(), fParameter.size());
  lua_setfield(L, env, "parameter");
  lua_pushlstring(L, fConnection.data(), fConnection.size());
  lua_pushliteral(L, "/");
  lua_pushlstring(L, fParameter.data(), fParameter.size());
  lua_concat(L, 3);
  lua_setfield(L, env, "param");
  PushValue(L);
  lua_setfield(L, env, "value");
  lua_pushlstring(L, fValueText.data(), fValueText.size());
  lua_setfield(L, env, "valuestr");
}

int TLuaScriptHost::LuaSetUp(lua_State* L)
{
  luaL_openlibs(L);
  // Wrapped before the prelude, which keeps some of them (load, unpack,
  // format, searchpath) for its own wrappers.
  const struct {
    const char* Library;  // nullptr: a global function; LUA_FILEHANDLE: a file method
    const char* Name;
    TChargeRule Use;
  } charged[] = {
      {"string", "find", crFind},       {"string", "match", crMatch},      {"string", "gsub", crGsub},
      {"string", "gmatch", crGmatch},   {"string", "rep", crRep},          {"string", "byte", crSpan},
      {"string", "char", crArguments},  {"string", "format", crTexts},     {"string", "pack", crTexts},
      {"string", "packsize", crTexts},  {"string", "unpack", crUnpack},    {"utf8", "len", crSpanToEnd},
      {"utf8", "codepoint", crSpan},    {"utf8", "char", crArguments},     {"utf8", "offset", crOffset},
      {"utf8", "codes", crCodes},       {"table", "move", crMove},         {"table", "insert", crInsert},
      {"table", "remove", crRemove},    {"table", "unpack", crResults},    {"table", "sort", crSort},
      {"math", "max", crArguments},     {"math", "min", crArguments},      {nullptr, "collectgarbage", crCollect},
      {nullptr, "tonumber", crTexts},   {nullptr, "load", crLoad},         {nullptr, "rawequal", crTexts},
      {"package", "searchpath", crSearchPath}, {"io", "write", crTexts},   {"io", "open", crTexts},
      {LUA_FILEHANDLE, "write", crTexts}, {"os", "getenv", crTexts},       {"os", "setlocale", crTexts}};
  for (const auto& function : charged) {
    if (function.Library == nullptr)
      lua_pushglobaltable(L);
    else if (std::string_view(function.Library) == LUA_FILEHANDLE)
      luaL_getmetatable(L, LUA_FILEHANDLE);
    else
      lua_getglobal(L, function.Library);
    lua_getfield(L, -1, function.Name);
    PushCharged(L, function.Use, function.Name);
    lua_setfield(L, -2, function.Name);
    lua_pop(L, 1);
  }
  if (luaL_loadbufferx(L, cPrelude.data(), cPrelude.size(), "=prelude", "t") != LUA_OK)
    return lua_error(L);
  lua_call(L, 0, 0);
  lua_register(L, "print", &TLuaScriptHost::LuaPrint);
  lua_register(L, "setparameter", &TLuaScriptHost::LuaSetParameter);

  lua_createtable(L, 5, 0);
  const int pristine = lua_gettop(L);
  lua_pushglobaltable(L);
  const int globals = lua_gettop(L);
  PushCopy(L, globals);
  lua_rawseti(L, pristine, cPristineGlobals);

  // The tables every run shares: the libraries (through the global table and
  // the module cache), the module loaders, and the metatables scripts reach.
  lua_newtable(L);
  const int tables = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, globals) != 0) {
    if (!lua_rawequal(L, -1, globals))
      AddPristine(L, tables, -1);
    lua_pop(L, 1);
  }
  lua_getglobal(L, "package");
  for (const char* field : {"loaded", "preload", "searchers"}) {
    lua_getfield(L, -1, field);
    AddPristine(L, tables, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  lua_pushliteral(L, "");
  lua_getmetatable(L, -1);
  AddPristine(L, tables, -1);
  lua_rawseti(L, pristine, cPristineStringMeta);
  lua_pop(L, 1);
  luaL_getmetatable(L, LUA_FILEHANDLE);
  AddPristine(L, tables, -1);
  lua_pop(L, 1);
  lua_pushvalue(L, tables);
  lua_rawseti(L, pristine, cPristineTables);
  lua_getfield(L, LUA_REGISTRYINDEX, "_IO_input");
  lua_rawseti(L, pristine, cPristineIoInput);
  lua_getfield(L, LUA_REGISTRYINDEX, "_IO_output");
  lua_rawseti(L, pristine, cPristineIoOutput);

  lua_settop(L, pristine);
  Self(L).fPristineRef = luaL_ref(L, LUA_REGISTRYINDEX);
  return 0;
}

void TLuaScriptHost::PrepareRun(lua_State* L)
{
  lua_rawgeti(L, LUA_REGISTRYINDEX, fPristineRef);
  const int pristine = lua_gettop(L);

  lua_rawgeti(L, pristine, cPristineTables);
  const int tables = lua_gettop(L);
  lua_pushnil(L);
  while (lua_next(L, tables) != 0) {
    RestoreTable(L, -2, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);

  // Metatables shared by all values of a type.
  lua_pushnil(L);
  lua_pushboolean(L, 0);
  lua_pushinteger(L, 0);
  lua_pushcfunction(L, &TLuaScriptHost::LuaPrint);
  lua_pushthread(L);
  lua_pushlightuserdata(L, nullptr);
  for (int i = 0; i < 6; ++i) {
    lua_pushnil(L);
    lua_setmetatable(L, pristine + 1 + i);
  }
  lua_settop(L, pristine);
  lua_pushliteral(L, "");
  lua_rawgeti(L, pristine, cPristineStringMeta);
  lua_setmetatable(L, -2);
  lua_pop(L, 1);
  lua_rawgeti(L, pristine, cPristineIoInput);
  lua_setfield(L, LUA_REGISTRYINDEX, "_IO_input");
  lua_rawgeti(L, pristine, cPristineIoOutput);
  lua_setfield(L, LUA_REGISTRYINDEX, "_IO_output");

  // The run's own global table; chunks the script loads see it too.
  lua_rawgeti(L, pristine, cPristineGlobals);
  PushCopy(L, -1);
  lua_remove(L, -2);
  const int env = lua_gettop(L);
  lua_pushvalue(L, env);
  lua_setfield(L, env, "_G");
  lua_getfield(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
  lua_pushvalue(L, env);
  lua_setfield(L, -2, "_G");
  lua_pop(L, 1);
  lua_pushvalue(L, env);
  lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
  lua_remove(L, pristine);
}

int TLuaScriptHost::LuaRun(lua_State* L)
{
  TLuaScriptHost& self = Self(L);
  self.PrepareRun(L);
  self.SetSourceGlobals(L);
  lua_rawgeti(L, LUA_REGISTRYINDEX, self.fRunChunkRef);
  lua_pushvalue(L, -2);
  // A main chunk's one upvalue is its _ENV.
  lua_setupvalue(L, -2, 1);
  lua_call(L, 0, 0);
  return 0;
}

TThreadCpuClock::time_point TThreadCpuClock::now() noexcept
{
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return time_point(std::chrono::seconds(spent.tv_sec) + std::chrono::nanoseconds(spent.tv_nsec));
}

bool TLuaScriptHost::OutOfTime() noexcept
{
  if (fTimeUp || std::chrono::steady_clock::now() < fRunWallDeadline)
    return fTimeUp;
  if (TThreadCpuClock::now() >= fRunDeadline) {
    fTimeUp = true;
    // Every thread of the run (a coroutine too) ends at its next hook call.
    fInstructionsLeft = 0;
  }
  return fTimeUp;
}

void TLuaScriptHost::LuaCountHook(lua_State* L, lua_Debug* /*ar*/)
{
  TLuaScriptHost& self = Self(L);
  self.fInstructionsLeft -= cHookInterval;
  const bool stopping = self.fStopRequested.load(std::memory_order_relaxed);
  if (self.fInstructionsLeft > 0 && !stopping && !self.OutOfTime())
    return;
  lua_pushliteral(L, "");
  AbortRun(L, 1, stopping ? "script aborted: the program is stopping" : "script aborted: instruction budget exceeded");
}

int TLuaScriptHost::AbortRun(lua_State* L, int iLevel, const char* iReason)
{
  // The reason's suffix is on the stack. From now on every instruction fails,
  // so a script cannot go on by catching the error with pcall: each enclosing
  // frame fails at its next instruction.
  TLuaScriptHost& self = Self(L);
  self.fInstructionsLeft = 0;
  lua_sethook(L, &TLuaScriptHost::LuaCountHook, LUA_MASKCOUNT, 1);
  if (self.fState != nullptr && self.fState != L)
    lua_sethook(self.fState, &TLuaScriptHost::LuaCountHook, LUA_MASKCOUNT, 1);
  PushScriptPosition(L, iLevel);
  lua_pushstring(L, iReason);
  lua_rotate(L, -3, 2);
  lua_concat(L, 3);
  return lua_error(L);
}

void TLuaScriptHost::PushCharged(lua_State* L, int64_t iUse, const char* iName, int iExtra)
{
  lua_pushinteger(L, iUse);
  lua_pushstring(L, iName);
  lua_rotate(L, -(iExtra + 2), 2);
  lua_pushcclosure(L, &TLuaScriptHost::LuaChargedFunction, 3 + iExtra);
}

bool TLuaScriptHost::Charge(double iSteps) noexcept
{
  if (!(iSteps < static_cast<double>(fInstructionsLeft)))
    return false;
  if (iSteps <= 0)
    return true;
  const auto steps = static_cast<int64_t>(iSteps);
  fInstructionsLeft -= steps;
  // Many short calls between two hook calls add up: the clock is read once
  // they have done as much work as a long text's allocation stands for.
  fUnclockedSteps += steps;
  if (fUnclockedSteps < static_cast<int64_t>(cTimedAllocation))
    return true;
  fUnclockedSteps = 0;
  return !OutOfTime();
}

int TLuaScriptHost::LuaChargedFunction(lua_State* L)
{
  TLuaScriptHost& self = Self(L);
  const auto use = static_cast<TChargeRule>(lua_tointeger(L, lua_upvalueindex(2)));
  // Arguments of the wrong type are left to the original to report.
  double steps = 0;
  // What a charge after the call needs to know of the arguments.
  double length = TextLength(L, 1);
  lua_Integer start = 0;
  double pass = 0;  // gmatch: one pass over the subject
  switch (use) {
    case crFind:
    case crMatch:
    case crGsub:
    case crGmatch:
      if (lua_isstring(L, 1) != 0 && lua_isstring(L, 2) != 0) {
        size_t subjectLength = 0;
        size_t patternLength = 0;
        lua_tolstring(L, 1, &subjectLength);
        const char* pattern = lua_tolstring(L, 2, &patternLength);
        const bool plain = use == crFind && lua_toboolean(L, 4) != 0;
        steps = PatternWorstCase(subjectLength, std::string_view(pattern, patternLength), use, plain);
        // A replacement text is read whole for every match, and its empty
        // captures ("%1" of "(x*)") add nothing the memory limit would see.
        if (use == crGsub && lua_type(L, 3) == LUA_TSTRING) {
          size_t replacementLength = 0;
          lua_tolstring(L, 3, &replacementLength);
          steps += (static_cast<double>(subjectLength) + 1) * static_cast<double>(replacementLength);
        }
        if (!self.Charge(steps)) {
          lua_pushfstring(L, " (pattern worst case over a %I-byte subject)", static_cast<lua_Integer>(subjectLength));
          return AbortRun(L, 1, cBudgetExceeded);
        }
        pass = steps;
        steps = 0;
      }
      break;
    case crGmatchStep:
      // The first pass was charged with gmatch; an ended iterator starts anew.
      if (lua_toboolean(L, lua_upvalueindex(5)) != 0)
        steps = lua_tonumber(L, lua_upvalueindex(4));
      break;
    case crRep: steps = static_cast<double>(lua_tointeger(L, 2)); break;
    case crMove:
      steps = static_cast<double>(lua_tointeger(L, 3)) - static_cast<double>(lua_tointeger(L, 2));
      break;
    case crInsert:
    case crRemove:
      // Only these forms shift elements, as far as the length says.
      if (lua_gettop(L) == (use == crInsert ? 3 : 2) && lua_type(L, 1) == LUA_TTABLE)
        steps = static_cast<double>(luaL_len(L, 1));
      break;
    case crCollect: {
      const char* option = luaL_optstring(L, 1, "collect");
      if (std::string_view(option) == "collect" || std::string_view(option) == "step")
        steps = static_cast<double>(self.fMemoryUsed) / 4;
      break;
    }
    case crSort:
      // Each comparison goes through a wrapper that charges it: the sort
      // itself allocates nothing and may run over a length that lies.
      if (lua_isnoneornil(L, 2) || lua_type(L, 2) == LUA_TFUNCTION) {
        lua_settop(L, 2);
        lua_pushcclosure(L, &TLuaScriptHost::LuaSortComparison, 1);
      }
      break;
    case crLoad:
      steps = TextArgumentsLength(L, 1);
      if (lua_type(L, 1) == LUA_TFUNCTION) {
        lua_pushvalue(L, 1);
        lua_pushcclosure(L, &TLuaScriptHost::LuaChargedReader, 1);
        lua_replace(L, 1);
      }
      break;
    case crTexts: steps = TextArgumentsLength(L, 1); break;
    case crSpan:
    case crSpanToEnd: steps = SpanLength(L, use == crSpanToEnd) + TextArgumentsLength(L, 2); break;
    case crArguments: steps = lua_gettop(L); break;
    case crResults: break;
    case crOffset: {
      steps = TextArgumentsLength(L, 2);
      const lua_Integer n = IntegerArgument(L, 2, 1).value_or(1);
      start = RelativePosition(IntegerArgument(L, 3, n >= 0 ? 1 : static_cast<lua_Integer>(length) + 1).value_or(1),
                               static_cast<size_t>(length));
      break;
    }
    case crUnpack:
      steps = TextLength(L, 1) + TextLength(L, 3);
      length = TextLength(L, 2);
      start = RelativePosition(IntegerArgument(L, 3, 1).value_or(1), static_cast<size_t>(length));
      break;
    case crCodes: break;
    case crCodesStep:
      steps = TextLength(L, 2);
      start = IntegerArgument(L, 2, 0).value_or(0);
      break;
    case crSearchPath: steps = TextArgumentsLength(L, 1) + PathTemplates(L, 2) * cStepsPerOpen; break;
  }
  if (!self.Charge(steps)) {
    lua_pushliteral(L, "");
    return AbortRun(L, 1, cBudgetExceeded);
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  if (lua_pcall(L, lua_gettop(L) - 1, LUA_MULTRET, 0) == LUA_OK)
    return self.ChargeResults(L, use, length, start, pass);
  // The original, called from here, blames this wrapper: its own errors
  // ("bad argument #1 to '?'") lack the script's position and its name.
  size_t messageLength = 0;
  const char* message = lua_tolstring(L, -1, &messageLength);
  if (message != nullptr && !HasPosition(std::string_view(message, messageLength))) {
    const std::string_view text(message, messageLength);
    const size_t unnamed = text.find(" to '?'");
    luaL_where(L, 1);
    if (unnamed == std::string_view::npos) {
      lua_pushvalue(L, -2);
    } else {
      lua_pushlstring(L, message, unnamed);
      lua_pushliteral(L, " to '");
      lua_pushvalue(L, lua_upvalueindex(3));
      lua_pushliteral(L, "'");
      lua_pushlstring(L, message + unnamed + 7, messageLength - unnamed - 7);
      lua_concat(L, 5);
    }
    lua_concat(L, 2);
  }
  return lua_error(L);
}

int TLuaScriptHost::ChargeResults(lua_State* L, int iUse, double iLength, int64_t iStart, double iPass)
{
  // The results are all there is on the stack.
  const int results = lua_gettop(L);
  double steps = 0;
  switch (iUse) {
    case crResults: steps = results; break;
    case crOffset:
      steps = results > 0 && lua_isinteger(L, 1) ? std::abs(static_cast<double>(lua_tointeger(L, 1) - iStart)) : iLength;
      break;
    case crUnpack:
      if (results > 0 && lua_isinteger(L, results))
        steps = static_cast<double>(lua_tointeger(L, results) - iStart);
      break;
    case crCodesStep:
      steps = (results > 0 ? static_cast<double>(lua_tointeger(L, 1)) : iLength) - static_cast<double>(iStart);
      break;
    case crGmatchStep:
      if (results == 0) {
        lua_pushboolean(L, 1);
        lua_replace(L, lua_upvalueindex(5));
      }
      break;
    case crGmatch:
    case crCodes:
      // The iterator is charged for each call.
      if (results > 0 && lua_type(L, 1) == LUA_TFUNCTION) {
        luaL_checkstack(L, 5, nullptr);
        lua_pushvalue(L, 1);
        int extra = 0;
        if (iUse == crGmatch) {
          // A pass over the subject, charged once more each time it is
          // called after it has ended (it then starts over).
          lua_pushnumber(L, iPass);
          lua_pushboolean(L, 0);
          extra = 2;
        }
        PushCharged(L, iUse == crGmatch ? crGmatchStep : crCodesStep, "for iterator", extra);
        lua_replace(L, 1);
      }
      break;
    default: break;
  }
  if (!Charge(steps)) {
    lua_pushliteral(L, "");
    return AbortRun(L, 1, cBudgetExceeded);
  }
  return results;
}

int TLuaScriptHost::LuaSortComparison(lua_State* L)
{
  // The script's order function (upvalue 1), or nil for the "<" operator,
  // whose comparison of two texts reads them.
  const bool byOperator = lua_isnil(L, lua_upvalueindex(1));
  lua_settop(L, 2);
  double steps = 1;
  if (byOperator && lua_type(L, 1) == LUA_TSTRING && lua_type(L, 2) == LUA_TSTRING)
    steps += static_cast<double>(std::min(lua_rawlen(L, 1), lua_rawlen(L, 2)));
  if (!Self(L).Charge(steps)) {
    lua_pushliteral(L, "");
    return AbortRun(L, 1, cBudgetExceeded);
  }
  if (byOperator) {
    lua_pushboolean(L, lua_compare(L, 1, 2, LUA_OPLT));
    return 1;
  }
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  lua_call(L, 2, 1);
  return 1;
}

int TLuaScriptHost::LuaChargedReader(lua_State* L)
{
  // The script's reader (upvalue 1): each piece is charged before the
  // compiler reads it. A budget abort here fails the load, and the run ends
  // at its next instruction.
  lua_settop(L, 0);
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_call(L, 0, 1);
  if (!Self(L).Charge(TextLength(L, 1))) {
    lua_pushliteral(L, "");
    return AbortRun(L, 1, cBudgetExceeded);
  }
  return 1;
}

int TLuaScriptHost::LuaPrint(lua_State* L)
{
  // Joined step by step, so any number of arguments needs three stack slots.
  const int count = lua_gettop(L);
  lua_pushliteral(L, "");
  for (int i = 1; i <= count; ++i) {
    if (i > 1) {
      lua_pushliteral(L, "\t");
      lua_concat(L, 2);
    }
    luaL_tolstring(L, i, nullptr);
    lua_concat(L, 2);
  }
  size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  TLuaScriptHost& self = Self(L);
  if (!self.DeliverPrint(text, length))
    return luaL_error(L, "%s", self.fPendingError.c_str());
  lua_settop(L, 0);
  return 0;
}

bool TLuaScriptHost::DeliverPrint(const char* iText, size_t iLength) noexcept
{
  try {
    if (fPrint)
      fPrint(TextOf(iText, iLength));
    return true;
  } catch (const std::exception& e) {
    fPendingError = e.what();
  } catch (...) {
    fPendingError = "print failed";
  }
  return false;
}

int TLuaScriptHost::LuaSetParameter(lua_State* L)
{
  const int count = lua_gettop(L);
  TRawSetParameter raw;
  if (count == 2 || count == 3) {
    // Path, connection and parameter: strings, or numbers taken as their text
    // (lua_isstring is true for both; lua_tolstring turns a number into text).
    bool namesOk = true;
    for (int i = 1; i < count; ++i)
      namesOk = namesOk && lua_isstring(L, i) != 0;
    if (namesOk) {
      raw.First = lua_tolstring(L, 1, &raw.FirstLength);
      if (count == 3)
        raw.Second = lua_tolstring(L, 2, &raw.SecondLength);
      switch (lua_type(L, count)) {
        case LUA_TNUMBER:
          raw.Kind = TRawSetParameter::kFloat;
          raw.Number = static_cast<double>(lua_tonumber(L, count));
          break;
        case LUA_TSTRING:
          if (lua_isnumber(L, count) != 0) {
            // A string Lua reads as a number is a number.
            raw.Kind = TRawSetParameter::kFloat;
            raw.Number = static_cast<double>(lua_tonumber(L, count));
          } else {
            raw.Kind = TRawSetParameter::kString;
            raw.Text = lua_tolstring(L, count, &raw.TextLength);
          }
          break;
        case LUA_TBOOLEAN:
          raw.Kind = TRawSetParameter::kBoolean;
          raw.Boolean = lua_toboolean(L, count) != 0;
          break;
        default: break; // nil, tables, functions: nothing is written
      }
    }
  }
  TLuaScriptHost& self = Self(L);
  if (raw.Kind != TRawSetParameter::kNone && !self.DeliverSetParameter(raw))
    return luaL_error(L, "%s", self.fPendingError.c_str());
  lua_settop(L, 0);
  return 0;
}

bool TLuaScriptHost::DeliverSetParameter(const TRawSetParameter& iRaw) noexcept
{
  try {
    std::string connection;
    std::string parameter;
    if (iRaw.Second == nullptr) {
      const std::string path = TextOf(iRaw.First, iRaw.FirstLength);
      const size_t slash = path.find('/');
      // No "/" or "/" first: not a usable path ("x/" names the parameter "").
      if (slash == std::string::npos || slash == 0)
        return true;
      connection = path.substr(0, slash);
      parameter = path.substr(slash + 1);
    } else {
      connection = TextOf(iRaw.First, iRaw.FirstLength);
      parameter = TextOf(iRaw.Second, iRaw.SecondLength);
    }
    TParameterValue value;
    switch (iRaw.Kind) {
      case TRawSetParameter::kFloat: value = TParameterValue::FromFloat(iRaw.Number); break;
      case TRawSetParameter::kBoolean: value = TParameterValue::FromBoolean(iRaw.Boolean); break;
      case TRawSetParameter::kString: value = TParameterValue::FromString(TextOf(iRaw.Text, iRaw.TextLength)); break;
      case TRawSetParameter::kNone: return true;
    }
    if (fSetParameter)
      fSetParameter(std::move(connection), std::move(parameter), std::move(value));
    return true;
  } catch (const std::exception& e) {
    fPendingError = e.what();
  } catch (...) {
    fPendingError = "setparameter failed";
  }
  return false;
}

namespace {

// The error object on top of the stack as text, without calling into Lua code
// (this runs outside any protected call, where a raised error would abort).
std::string ErrorObjectText(lua_State* L)
{
  if (lua_type(L, -1) == LUA_TSTRING) {
    size_t length = 0;
    const char* text = lua_tolstring(L, -1, &length);
    return TextOf(text, length);
  }
  return fmt::format("(error object is a {} value)", luaL_typename(L, -1));
}

// The name scripts are compiled under ("=" takes it as it is): errors read
// "LUAScript:3: ...".
constexpr const char* cChunkName = "=LUAScript";

} // namespace

std::optional<TLuaSyntaxError> CheckLuaSyntax(std::string_view iScript)
{
  // A bare state: nothing of the script runs, so it needs no library.
  std::unique_ptr<lua_State, void (*)(lua_State*)> state(luaL_newstate(), &lua_close);
  if (!state) return TLuaSyntaxError{.Line = 0, .Message = "not enough memory"};
  lua_State* L = state.get();
  if (luaL_loadbufferx(L, iScript.data(), iScript.size(), cChunkName, "t") == LUA_OK) return std::nullopt;
  TLuaSyntaxError error;
  error.Message = ErrorObjectText(L);
  // "LUAScript:<line>: <message>"
  const std::string prefix = std::string(cChunkName + 1) + ":";
  if (error.Message.starts_with(prefix)) {
    const char* begin = error.Message.data() + prefix.size();
    const char* end = error.Message.data() + error.Message.size();
    int line = 0;
    const auto [next, status] = std::from_chars(begin, end, line);
    if (status == std::errc() && next < end && *next == ':') {
      error.Line = line;
      error.Message.erase(0, static_cast<size_t>(next + 1 - error.Message.data()));
      if (error.Message.starts_with(' ')) error.Message.erase(0, 1);
    }
  }
  return error;
}

std::optional<std::string> TLuaScriptHost::OpenState()
{
  fMemoryUsed = 0;
  fMemoryCeiling = SIZE_MAX;
  lua_State* L = lua_newstate(&TLuaScriptHost::Allocate, this);
  if (L == nullptr)
    return "Cannot create a Lua state";
  fState = L;
  *static_cast<TLuaScriptHost**>(lua_getextraspace(L)) = this;
  // The set-up runs protected: opening libraries can raise (out of memory),
  // and an unprotected error would abort the process.
  lua_pushcfunction(L, &TLuaScriptHost::LuaSetUp);
  if (const int status = lua_pcall(L, 0, 0, 0); status != LUA_OK) {
    std::string message = fmt::format("Cannot prepare the Lua state: Error {}: {}", status, ErrorObjectText(L));
    CloseState();
    return message;
  }
  lua_gc(L, LUA_GCCOLLECT, 0);
  fSettledMemory = fMemoryUsed;
  return std::nullopt;
}

void TLuaScriptHost::CloseState() noexcept
{
  fCompiled.clear();
  fUncached = {};
  if (fState != nullptr)
    lua_close(fState);
  fState = nullptr;
}

void TLuaScriptHost::ForgetScripts()
{
  if (fState != nullptr)
    for (const auto& [key, compiled] : fCompiled)
      if (compiled.Status == LUA_OK)
        luaL_unref(fState, LUA_REGISTRYINDEX, compiled.Ref);
  fCompiled.clear();
}

const TLuaScriptHost::TCompiled& TLuaScriptHost::Compile(const void* iKey, std::string_view iScript)
{
  if (iKey != nullptr)
    if (const auto found = fCompiled.find(iKey); found != fCompiled.end())
      return found->second;
  lua_State* L = fState;
  TCompiled compiled;
  // Text chunks only: precompiled chunks are not verified by Lua and can
  // corrupt the interpreter.
  compiled.Status = luaL_loadbufferx(L, iScript.data(), iScript.size(), cChunkName, "t");
  if (compiled.Status == LUA_OK) {
    compiled.Ref = luaL_ref(L, LUA_REGISTRYINDEX);
  } else {
    compiled.Detail = ErrorObjectText(L);
    lua_pop(L, 1);
  }
  if (iKey != nullptr)
    return fCompiled.emplace(iKey, std::move(compiled)).first->second;
  if (fUncached.Status == LUA_OK && fUncached.Ref != 0)
    luaL_unref(L, LUA_REGISTRYINDEX, fUncached.Ref);
  fUncached = std::move(compiled);
  return fUncached;
}

std::optional<TLuaError> TLuaScriptHost::Run(const void* iKey, std::string_view iScript, std::string_view iConnection,
                                             std::string_view iParameter, const TParameterState& iState)
{
  if (fStopRequested.load(std::memory_order_relaxed))
    return TLuaError{fmt::format("Error {}", LUA_ERRRUN), "script aborted: the program is stopping"};
  if (fState == nullptr)
    if (std::optional<std::string> failure = OpenState())
      return TLuaError{std::move(*failure), {}};
  lua_State* L = fState;

  const TCompiled& compiled = Compile(iKey, iScript);
  if (compiled.Status != LUA_OK)
    return TLuaError{fmt::format("Error {}", compiled.Status), compiled.Detail};

  fConnection = iConnection;
  fParameter = iParameter;
  fRunState = &iState;
  fValueText = iState.CurrentValue.ToString();
  fPendingError.clear();
  fRunChunkRef = compiled.Ref;
  fInstructionsLeft = fLimits.InstructionBudget;
  fTimeUp = false;
  fUnclockedSteps = 0;
  if (fLimits.TimeBudget.count() > 0) {
    // The steady clock first: the CPU time used from here on cannot pass
    // the time passed since.
    fRunWallDeadline = std::chrono::steady_clock::now() + fLimits.TimeBudget;
    fRunDeadline = TThreadCpuClock::now() + fLimits.TimeBudget;
  } else {
    fRunWallDeadline = std::chrono::steady_clock::time_point::max();
    fRunDeadline = TThreadCpuClock::time_point::max();
  }
  // Copied into every coroutine the script makes, like the extra space; the
  // script has no way to change it.
  lua_sethook(L, &TLuaScriptHost::LuaCountHook, LUA_MASKCOUNT, cHookInterval);
  // An earlier run may have stopped or retuned the collector.
  lua_gc(L, LUA_GCRESTART, 0);
  lua_gc(L, LUA_GCSETPAUSE, cCollectorPause);
  lua_gc(L, LUA_GCSETSTEPMUL, cCollectorStepMultiplier);
  // Garbage of earlier runs does not count against this one, but it must not
  // pile up either.
  if (fMemoryUsed - std::min(fMemoryUsed, fSettledMemory) > fLimits.MemoryLimit / 4) {
    lua_gc(L, LUA_GCCOLLECT, 0);
    fSettledMemory = fMemoryUsed;
  }
  fMemoryCeiling = fLimits.MemoryLimit > SIZE_MAX - fMemoryUsed ? SIZE_MAX : fMemoryUsed + fLimits.MemoryLimit;

  lua_pushcfunction(L, &TLuaScriptHost::LuaRun);
  const int status = lua_pcall(L, 0, 0, 0);
  fMemoryCeiling = SIZE_MAX;
  fRunDeadline = TThreadCpuClock::time_point::max();
  fRunWallDeadline = std::chrono::steady_clock::time_point::max();
  fRunState = nullptr;
  if (status == LUA_OK) {
    lua_settop(L, 0);
    return std::nullopt;
  }
  TLuaError error{fmt::format("Error {}", status), ErrorObjectText(L)};
  // A long text refused for time may have ended the run before its next
  // hook call could (as Lua's memory error, or a library's own error about
  // it): the run outlived its budget, and says so.
  if (fTimeUp && error.Detail.find("script aborted: ") == std::string::npos)
    error = TLuaError{fmt::format("Error {}", LUA_ERRRUN), "script aborted: instruction budget exceeded"};
  lua_settop(L, 0);
  // After running out of memory (or failing in the error handling) the state
  // is made anew for the next run rather than trusted.
  if (status != LUA_ERRRUN)
    CloseState();
  return error;
}

// What the caller and the script thread share; the thread keeps it alive
// when it is left behind.
struct TLuaScriptWorker::TShared {
  TShared(TPrintSink iPrint, TSetParameterSink iSetParameter, TLuaLimits iLimits)
      : Print(std::move(iPrint)),
        SetParameter(std::move(iSetParameter)),
        Host([this](std::string iText) { Deliver([&] { if (Print) Print(std::move(iText)); }); },
             [this](std::string iConnection, std::string iParameter, TParameterValue iValue) {
               Deliver([&] {
                 if (SetParameter)
                   SetParameter(std::move(iConnection), std::move(iParameter), std::move(iValue));
               });
             },
             iLimits)
  {
  }

  // The sinks belong to the caller: once a run is left behind they are
  // closed, and what the script still prints or sets becomes its error.
  template <class F>
  void Deliver(F&& iDeliver)
  {
    std::lock_guard lock(SinkLock);
    if (!SinksOpen)
      throw std::runtime_error("script aborted: the program is stopping");
    iDeliver();
  }

  std::mutex SinkLock;
  bool SinksOpen = true;
  TPrintSink Print;
  TSetParameterSink SetParameter;

  std::mutex Lock;  // guards everything below
  std::condition_variable Wake;  // to the thread: a job, or the end
  std::condition_variable Done;  // to the caller: the result, or a stop
  bool HasJob = false;
  bool JobDone = false;
  bool Quit = false;
  bool LeftBehind = false;
  bool Stopping = false;
  std::shared_ptr<const std::string> Script;
  std::string Connection;
  std::string Parameter;
  TParameterState State;
  std::optional<TLuaError> Result;

  // Used by the thread while it runs a job, by the caller only while the
  // thread waits for one.
  TLuaScriptHost Host;
};

TLuaScriptWorker::TLuaScriptWorker(TPrintSink iPrint, TSetParameterSink iSetParameter, TLuaLimits iLimits,
                                   std::chrono::milliseconds iStuckGrace)
    : fShared(std::make_shared<TShared>(std::move(iPrint), std::move(iSetParameter), iLimits)), fStuckGrace(iStuckGrace)
{
}

TLuaScriptWorker::~TLuaScriptWorker()
{
  if (!fThread.joinable())
    return;
  {
    std::lock_guard lock(fShared->Lock);
    fShared->Quit = true;
  }
  fShared->Wake.notify_one();
  fThread.join();
}

void TLuaScriptWorker::Execute(std::shared_ptr<TShared> iShared)
{
  NameCurrentThread("LuaScripts");
  TShared& shared = *iShared;
  std::unique_lock lock(shared.Lock);
  for (;;) {
    shared.Wake.wait(lock, [&] { return shared.HasJob || shared.Quit; });
    if (shared.Quit)
      break;
    shared.HasJob = false;
    lock.unlock();
    // Host.Run catches what C++ raises; a failure outside it is the run's error.
    std::optional<TLuaError> result;
    try {
      result = shared.Host.Run(shared.Script.get(), *shared.Script, shared.Connection, shared.Parameter, shared.State);
    } catch (const std::exception& e) {
      result = TLuaError{e.what(), {}};
    }
    lock.lock();
    if (shared.LeftBehind)
      break;
    shared.Result = std::move(result);
    shared.JobDone = true;
    shared.Done.notify_all();
  }
  const bool leftBehind = shared.LeftBehind;
  lock.unlock();
  // A thread left behind may end while the process is ending, after the
  // registry of thread names is gone: it leaves its name there.
  if (!leftBehind)
    NameCurrentThread({});
}

std::optional<TLuaError> TLuaScriptWorker::Run(std::shared_ptr<const std::string> iScript, std::string_view iConnection,
                                               std::string_view iParameter, const TParameterState& iState)
{
  TShared& shared = *fShared;
  std::unique_lock lock(shared.Lock);
  if (shared.Stopping || fLeftBehind)
    return TLuaError{fmt::format("Error {}", LUA_ERRRUN), "script aborted: the program is stopping"};
  if (!fThread.joinable())
    fThread = std::thread(&TLuaScriptWorker::Execute, fShared);
  shared.Script = std::move(iScript);
  shared.Connection.assign(iConnection);
  shared.Parameter.assign(iParameter);
  shared.State = iState;
  shared.HasJob = true;
  shared.JobDone = false;
  shared.Wake.notify_one();

  shared.Done.wait(lock, [&] { return shared.JobDone || shared.Stopping; });
  if (!shared.JobDone && !shared.Done.wait_for(lock, fStuckGrace, [&] { return shared.JobDone; })) {
    // Stuck inside one C call: the hook that would end it does not run.
    shared.LeftBehind = true;
    lock.unlock();
    {
      std::lock_guard sinkLock(shared.SinkLock);
      shared.SinksOpen = false;
    }
    fThread.detach();
    fLeftBehind = true;
    return TLuaError{fmt::format("Error {}", LUA_ERRRUN),
                     "script aborted: the program is stopping, and the script is stuck inside one call of a "
                     "library function; it is left behind"};
  }
  shared.JobDone = false;
  shared.Script.reset();
  return std::move(shared.Result);
}

void TLuaScriptWorker::ForgetScripts()
{
  if (fLeftBehind)
    return;
  std::lock_guard lock(fShared->Lock);
  fShared->Host.ForgetScripts();
}

void TLuaScriptWorker::RequestStop() noexcept
{
  fShared->Host.RequestStop();
  {
    std::lock_guard lock(fShared->Lock);
    fShared->Stopping = true;
  }
  fShared->Done.notify_all();
}

TEngineLua::TEngineLua(std::string_view iConnection, std::string_view iParameter, const TParameterState& iState,
                       TPrintSink iPrint, TSetParameterSink iSetParameter, int64_t iInstructionBudget,
                       size_t iMemoryLimit, std::chrono::milliseconds iTimeBudget)
    : fConnection(iConnection),
      fParameter(iParameter),
      fState(iState),
      fHost(std::move(iPrint), std::move(iSetParameter), {iInstructionBudget, iMemoryLimit, iTimeBudget})
{
}

std::optional<TLuaError> TEngineLua::Run(std::string_view iScript)
{
  return fHost.Run(nullptr, iScript, fConnection, fParameter, fState);
}

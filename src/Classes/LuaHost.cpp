#include "Classes/LuaHost.h"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include <lua.hpp>

#include "Classes/CharsetConversion.h"

// Lua raises errors with longjmp (the library is built as C), which skips C++
// destructors. Every function Lua calls therefore reads its arguments into
// plain pointers and numbers first, does its C++ work in a separate function
// that catches everything, and only raises once that frame is gone.

namespace {

// How often the count hook runs. Small enough that the budget is kept to
// within a few thousand instructions, large enough to cost nothing.
constexpr int cHookInterval = 1000;

std::string TextOf(const char* iText, size_t iLength) { return Utf8Sanitize(std::string_view(iText, iLength)); }

// Lua runs two kinds of script code with its hooks off, where no instruction
// budget can reach it: message handlers entered by an error raised from a
// hook (xpcall), and __gc finalizers. So xpcall calls its handler only after
// the failed call has returned (hooks on again), and metatables with __gc are
// refused.
constexpr std::string_view cPrelude = R"lua(
local pcall, error, rawget, type, pack, unpack = pcall, error, rawget, type, table.pack, table.unpack
local setmetatable, debugsetmetatable = setmetatable, debug.setmetatable
xpcall = function(f, msgh, ...)
  local results = pack(pcall(f, ...))
  if results[1] then return unpack(results, 1, results.n) end
  local _, handled = pcall(msgh, results[2])
  return false, handled
end
local function refuseFinalizer(mt)
  if type(mt) == "table" and rawget(mt, "__gc") ~= nil then
    error("__gc metamethods are not available in rule scripts", 3)
  end
end
_G.setmetatable = function(t, mt) refuseFinalizer(mt) return setmetatable(t, mt) end
debug.setmetatable = function(v, mt) refuseFinalizer(mt) return debugsetmetatable(v, mt) end
)lua";

} // namespace

TEngineLua::TEngineLua(std::string_view iConnection, std::string_view iParameter, const TParameterState& iState,
                       TPrintSink iPrint, TSetParameterSink iSetParameter, int64_t iInstructionBudget)
    : fConnection(iConnection),
      fParameter(iParameter),
      fState(iState),
      fPrint(std::move(iPrint)),
      fSetParameter(std::move(iSetParameter)),
      fInstructionBudget(iInstructionBudget)
{
}

TEngineLua& TEngineLua::Self(lua_State* L) { return **static_cast<TEngineLua**>(lua_getextraspace(L)); }

void TEngineLua::PushValue(lua_State* L) const
{
  const TParameterValue& value = fState.CurrentValue;
  switch (value.ValueType) {
    case pvtInteger: lua_pushinteger(L, static_cast<lua_Integer>(value.IntegerValue)); break;
    case pvtFloat: lua_pushnumber(L, static_cast<lua_Number>(value.FloatValue)); break;
    case pvtBoolean: lua_pushboolean(L, value.BooleanValue ? 1 : 0); break;
    case pvtString: lua_pushlstring(L, value.StringValue.data(), value.StringValue.size()); break;
    case pvtTrigger: lua_pushnil(L); break;
  }
}

void TEngineLua::Open(lua_State* L)
{
  // The value's text was built in Run: C++ objects must not live here.
  lua_pushlstring(L, fConnection.data(), fConnection.size());
  lua_setglobal(L, "connection");
  lua_pushlstring(L, fParameter.data(), fParameter.size());
  lua_setglobal(L, "parameter");
  lua_pushlstring(L, fConnection.data(), fConnection.size());
  lua_pushliteral(L, "/");
  lua_pushlstring(L, fParameter.data(), fParameter.size());
  lua_concat(L, 3);
  lua_setglobal(L, "param");
  PushValue(L);
  lua_setglobal(L, "value");
  lua_pushlstring(L, fValueText.data(), fValueText.size());
  lua_setglobal(L, "valuestr");
}

int TEngineLua::LuaOpen(lua_State* L)
{
  TEngineLua& self = Self(L);
  luaL_openlibs(L);
  if (luaL_loadbufferx(L, cPrelude.data(), cPrelude.size(), "=prelude", "t") != LUA_OK)
    return lua_error(L);
  lua_call(L, 0, 0);
  lua_register(L, "print", &TEngineLua::LuaPrint);
  lua_register(L, "setparameter", &TEngineLua::LuaSetParameter);
  self.Open(L);
  return 0;
}

void TEngineLua::LuaCountHook(lua_State* L, lua_Debug* /*ar*/)
{
  TEngineLua& self = Self(L);
  self.fInstructionsLeft -= cHookInterval;
  if (self.fInstructionsLeft > 0)
    return;
  // From now on every instruction fails, so a script cannot go on by catching
  // the error with pcall: each enclosing frame fails at its next instruction.
  lua_sethook(L, &TEngineLua::LuaCountHook, LUA_MASKCOUNT, 1);
  if (self.fMainState != nullptr && self.fMainState != L)
    lua_sethook(self.fMainState, &TEngineLua::LuaCountHook, LUA_MASKCOUNT, 1);
  luaL_error(L, "script aborted: instruction budget exceeded");
}

int TEngineLua::LuaPrint(lua_State* L)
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
  TEngineLua& self = Self(L);
  if (!self.DeliverPrint(text, length))
    return luaL_error(L, "%s", self.fPendingError.c_str());
  lua_settop(L, 0);
  return 0;
}

bool TEngineLua::DeliverPrint(const char* iText, size_t iLength) noexcept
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

int TEngineLua::LuaSetParameter(lua_State* L)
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
  TEngineLua& self = Self(L);
  if (raw.Kind != TRawSetParameter::kNone && !self.DeliverSetParameter(raw))
    return luaL_error(L, "%s", self.fPendingError.c_str());
  lua_settop(L, 0);
  return 0;
}

bool TEngineLua::DeliverSetParameter(const TRawSetParameter& iRaw) noexcept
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

struct TStateCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

} // namespace

std::optional<TLuaError> TEngineLua::Run(std::string_view iScript)
{
  fValueText = fState.CurrentValue.ToString();
  fInstructionsLeft = fInstructionBudget;
  fPendingError.clear();

  std::unique_ptr<lua_State, TStateCloser> state(luaL_newstate());
  lua_State* L = state.get();
  if (L == nullptr)
    return TLuaError{"Cannot create a Lua state", {}};
  fMainState = L;
  *static_cast<TEngineLua**>(lua_getextraspace(L)) = this;
  // Copied into every coroutine the script makes, like the extra space.
  lua_sethook(L, &TEngineLua::LuaCountHook, LUA_MASKCOUNT, cHookInterval);

  auto fail = [L](int iStatus) {
    TLuaError error{fmt::format("Error {}", iStatus), ErrorObjectText(L)};
    lua_settop(L, 0);
    return error;
  };

  // The set-up runs protected too: opening libraries and pushing texts can
  // raise (out of memory), and an unprotected error would abort the process.
  lua_pushcfunction(L, &TEngineLua::LuaOpen);
  int status = lua_pcall(L, 0, 0, 0);
  if (status != LUA_OK)
    return fail(status);

  // Text chunks only: precompiled chunks are not verified by Lua and can
  // corrupt the interpreter.
  status = luaL_loadbufferx(L, iScript.data(), iScript.size(), "=LUAScript", "t");
  if (status != LUA_OK)
    return fail(status);
  status = lua_pcall(L, 0, 0, 0);
  if (status != LUA_OK)
    return fail(status);
  return std::nullopt;
}

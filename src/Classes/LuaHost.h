#pragma once
// The Lua host of converter rule scripts.
//
// Every run gets a fresh Lua 5.3 state with the standard libraries, so
// scripts keep nothing from one run to the next. The state sees the source of
// the change as globals (`connection`, `parameter`, `param`, `value`,
// `valuestr`) and two host functions:
//
//   print(...)                               -> the print sink, arguments
//                                               through tostring, tab-joined
//   setparameter(path, value)                -> the set-value sink
//   setparameter(connection, parameter, value)
//
// A script that never ends would block rule evaluation for good, so each run
// has an instruction budget; a script that exceeds it is aborted with a
// runtime error.
//
// Texts handed out of Lua (printed text, paths, string values) are made valid
// UTF-8 (bad bytes become U+FFFD): scripts can build arbitrary byte strings,
// and everything downstream (log lines, JSON) holds UTF-8.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Classes/ParameterInfo.h"

struct lua_State;

// What a failed run reports.
struct TLuaError {
  // "Error %d" with the Lua status (3 = syntax error, 2 = runtime error, 4 =
  // out of memory), or the text of a failure outside the script.
  std::string Message;
  // Lua's own error text (e.g. "[string \"...\"]:1: ..."), for diagnostics.
  std::string Detail;
};

// One script run. The object refers to the texts and the state it is given
// (it lives for one rule's run and never outlives them).
class TEngineLua {
public:
  using TPrintSink = std::function<void(std::string iText)>;
  using TSetParameterSink = std::function<void(std::string iConnection, std::string iParameter, TParameterValue iValue)>;

  // Instructions a script may run before it is aborted: far above anything a
  // rule script does (a simple script runs a few hundred), yet it ends an
  // endless loop within a second or so.
  static constexpr int64_t cDefaultInstructionBudget = 100'000'000;

  TEngineLua(std::string_view iConnection, std::string_view iParameter, const TParameterState& iState,
             TPrintSink iPrint, TSetParameterSink iSetParameter, int64_t iInstructionBudget = cDefaultInstructionBudget);
  TEngineLua(const TEngineLua&) = delete;
  TEngineLua& operator=(const TEngineLua&) = delete;

  // Loads and runs the script in a new state, which is closed again before
  // this returns. Nothing on success.
  std::optional<TLuaError> Run(std::string_view iScript);

private:
  static int LuaPrint(lua_State* L);
  static int LuaSetParameter(lua_State* L);
  static int LuaOpen(lua_State* L);
  static void LuaCountHook(lua_State* L, struct lua_Debug* ar);
  static TEngineLua& Self(lua_State* L);

  // The arguments of a setparameter call as Lua holds them.
  struct TRawSetParameter {
    enum { kNone, kFloat, kBoolean, kString } Kind = kNone;
    const char* First = nullptr;  // path, or connection ID
    size_t FirstLength = 0;
    const char* Second = nullptr; // parameter name in the three-argument form
    size_t SecondLength = 0;
    double Number = 0;
    bool Boolean = false;
    const char* Text = nullptr;
    size_t TextLength = 0;
  };
  // The C++ side of the host functions; false (with fPendingError) when a sink
  // failed.
  bool DeliverPrint(const char* iText, size_t iLength) noexcept;
  bool DeliverSetParameter(const TRawSetParameter& iRaw) noexcept;

  // Sets the globals of the source; called inside the protected set-up.
  void Open(lua_State* L);
  // Pushes fState's value by its type.
  void PushValue(lua_State* L) const;

  std::string_view fConnection;
  std::string_view fParameter;
  const TParameterState& fState;
  TPrintSink fPrint;
  TSetParameterSink fSetParameter;
  int64_t fInstructionBudget;
  int64_t fInstructionsLeft = 0;
  std::string fValueText;
  lua_State* fMainState = nullptr;
  // A C++ failure inside a host function, raised as a Lua error once no C++
  // object is left on the frame (Lua unwinds with longjmp).
  std::string fPendingError;
};

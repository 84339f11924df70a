#pragma once
// The Lua host of converter rule scripts.
//
// `TLuaScriptHost` keeps one Lua 5.3 state with the standard libraries for
// all the runs of one rule evaluator and compiles each script once. Every run
// still starts from a clean slate: a fresh global table (the standard
// library reachable as usual), the library tables, shared metatables and
// module cache put back as they were after set-up, so a script never sees what
// an earlier run left behind. The run sees the source of the change as
// globals (`connection`, `parameter`, `param`, `value`, `valuestr`) and two
// host functions:
//
//   print(...)                               -> the print sink, arguments
//                                               through tostring, tab-joined
//   setparameter(path, value)                -> the set-value sink
//   setparameter(connection, parameter, value)
//
// A script can neither end, crash nor stall the program:
// - code is loaded from text only, whatever loads it (load, loadfile,
//   dofile, require); precompiled chunks are not verified by Lua and can
//   corrupt the interpreter, and native libraries cannot be loaded. Scripts
//   reach no loader but these wrapped ones: of the debug library only
//   debug.traceback is left (the others hand out the functions on the call
//   stack, upvalues, locals and the registry), and string.dump is gone;
// - os.exit raises a script error instead of ending the process;
// - each run has an instruction budget the script cannot switch off
//   (coroutines inherit the hook when they are created);
// - the pattern functions (string.find, match, gmatch, gsub) are charged
//   their worst case before they run, from the subject's length and the
//   pattern's shape, each set counted by its length, and for gsub the
//   replacement's length (see PatternWorstCase in the source): a pattern that could
//   backtrack past what is left of the budget fails with the budget error
//   even when this subject would have matched quickly; a gmatch iterator
//   called again after its end is charged a new pass. The library functions
//   whose C loop runs as often as an argument or a length says (string.rep,
//   table.move, table.insert, table.remove) and a full collection are charged
//   likewise; table.sort is charged each comparison (a comparison of two texts
//   by their length), through a wrapper of its order function;
// - the library functions that read texts or argument lists without building
//   anything as long are charged a step per byte or element they read: load
//   (also each piece a reader function returns; loadfile, dofile and require
//   read the file whole and load its text), tonumber, rawequal,
//   string.byte, char, format, pack, packsize and unpack, the utf8 functions
//   and the utf8.codes iterator, table.unpack, math.max and min, io.write
//   and file:write, io.open, os.getenv and os.setlocale; package.searchpath
//   is charged each file it may open. Once the charges since the clock was
//   last read add up to a long text's worth, the time budget is read as well,
//   so many short calls between two hook calls cannot outlive it by much;
// - each run has a memory limit: past it, allocations fail and the run ends
//   with Lua's "not enough memory" error;
// - each run has a time budget as well, for work that instructions do not
//   count: library calls over long texts (string.upper, lower, rep, sub,
//   reverse, format, gsub's result, table.concat) and the concatenation of
//   long texts, which Lua does inside one instruction. The count hook reads
//   the clock; so does every allocation of a long text, since all of that
//   work builds one. Past the budget such an allocation is refused, so the
//   run does no more long work and ends at its next hook call with the
//   instruction budget's error (the same error: the time budget is the same
//   budget measured on the clock). The clock is the thread's CPU time, read
//   only once the steady clock says the budget could have passed;
// - RequestStop ends a running script at its next hook call.
// Other work inside one C call (a blocking os.execute, io.read or io.open of
// a pipe) runs to its end before the hook can stop it; TLuaScriptWorker lets
// the caller stop waiting for such a run when the program ends. Single
// instructions over long texts (comparing them, or reading one as a number
// in arithmetic) are neither calls nor allocations: each is bounded by the
// memory limit, and the hook reads the clock every thousand of them.
//
// Texts handed out of Lua (printed text, paths, string values) are made valid
// UTF-8 (bad bytes become U+FFFD): scripts can build arbitrary byte strings,
// and everything downstream (log lines, JSON) holds UTF-8.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "Classes/Parameters/ParameterInfo.h"

struct lua_State;

// What a failed run reports.
struct TLuaError {
  // "Error %d" with the Lua status (3 = syntax error, 2 = runtime error, 4 =
  // out of memory), or the text of a failure outside the script.
  std::string Message;
  // Lua's own error text (e.g. "[string \"...\"]:1: ..."), for diagnostics.
  std::string Detail;
};

// Where a rule script does not compile.
struct TLuaSyntaxError {
  int Line = 0;         // 1-based; 0 when Lua names no line
  std::string Message;  // Lua's text after the line ("'end' expected near <eof>")
};

// Compiles iScript as a text chunk, the way a rule's run compiles it, without
// running any of it. Nothing when it compiles (an empty script does).
std::optional<TLuaSyntaxError> CheckLuaSyntax(std::string_view iScript);

// What one script run may use.
struct TLuaLimits {
  // Instructions a script may run before it is aborted: far above anything a
  // rule script does (a simple script runs a few hundred), yet it ends an
  // endless loop within a second or so.
  static constexpr int64_t cDefaultInstructionBudget = 100'000'000;
  // Bytes a run may allocate on top of what the state held when it started.
  static constexpr size_t cDefaultMemoryLimit = 64u << 20;

  // CPU time a run may take: ample for rule scripts, short enough that no
  // script holds the other rules for a second.
  static constexpr std::chrono::milliseconds cDefaultTimeBudget{500};
  int64_t InstructionBudget = cDefaultInstructionBudget;
  size_t MemoryLimit = cDefaultMemoryLimit;
  std::chrono::milliseconds TimeBudget = cDefaultTimeBudget;
};

// The CPU time the calling thread has used. A script's time budget counts the
// work the script does, not the time a loaded machine kept its thread waiting.
struct TThreadCpuClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<TThreadCpuClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// The scripts of one rule evaluator: one thread at a time (RequestStop from
// any thread).
class TLuaScriptHost {
public:
  using TPrintSink = std::function<void(std::string iText)>;
  using TSetParameterSink = std::function<void(std::string iConnection, std::string iParameter, TParameterValue iValue)>;

  using TLimits = TLuaLimits;
  static constexpr int64_t cDefaultInstructionBudget = TLuaLimits::cDefaultInstructionBudget;
  static constexpr size_t cDefaultMemoryLimit = TLuaLimits::cDefaultMemoryLimit;

  TLuaScriptHost(TPrintSink iPrint, TSetParameterSink iSetParameter, TLimits iLimits = {});
  ~TLuaScriptHost();
  TLuaScriptHost(const TLuaScriptHost&) = delete;
  TLuaScriptHost& operator=(const TLuaScriptHost&) = delete;

  // Runs iScript for one state change. The compiled chunk is kept under iKey
  // (which must always name the same text) until ForgetScripts; a null key
  // compiles the text for this run only. Nothing on success.
  std::optional<TLuaError> Run(const void* iKey, std::string_view iScript, std::string_view iConnection,
                               std::string_view iParameter, const TParameterState& iState);

  // Drops every compiled chunk (the rules they belong to are gone).
  void ForgetScripts();

  // Ends the script running now at its next hook call, and every later run
  // before it starts. Any thread; it stays in force.
  void RequestStop() noexcept { fStopRequested.store(true, std::memory_order_relaxed); }

private:
  struct TCompiled {
    int Ref = 0;     // registry reference of the chunk, when Status is 0
    int Status = 0;  // the load status (3 = syntax error)
    std::string Detail;
  };

  static void* Allocate(void* iHost, void* iBlock, size_t iOldSize, size_t iNewSize) noexcept;
  static int LuaPrint(lua_State* L);
  static int LuaSetParameter(lua_State* L);
  static int LuaSetUp(lua_State* L);
  static int LuaRun(lua_State* L);
  static void LuaCountHook(lua_State* L, struct lua_Debug* ar);
  // The library functions whose C loop runs long on its own: the original
  // (upvalue 1) after its cost is charged to the budget (see TChargeRule in
  // the source); upvalue 2 says how, upvalue 3 is its name.
  static int LuaChargedFunction(lua_State* L);
  // Replaces the function on the stack top, below iExtra further upvalues,
  // with its charged wrapper.
  static void PushCharged(lua_State* L, int64_t iUse, const char* iName, int iExtra = 0);
  // The charge a call's results tell (they are the whole stack); returns
  // their count.
  int ChargeResults(lua_State* L, int iUse, double iLength, int64_t iStart, double iPass);
  // table.sort's order function: charges each comparison.
  static int LuaSortComparison(lua_State* L);
  // load's reader function: charges each piece it returns.
  static int LuaChargedReader(lua_State* L);
  // Takes iSteps from the instruction budget and reads the clock once enough
  // work has been charged since it was last read; false when the budget is
  // spent (the caller ends the run).
  bool Charge(double iSteps) noexcept;
  // Ends the run with iReason, the position of the function iLevel up the
  // stack before it and the text on the stack top after it; every instruction
  // from now on fails. Does not return.
  static int AbortRun(lua_State* L, int iLevel, const char* iReason);
  static TLuaScriptHost& Self(lua_State* L);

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

  // Creates and prepares the state; a message when that failed.
  std::optional<std::string> OpenState();
  void CloseState() noexcept;
  // The compiled chunk of iKey (compiled now when it is not kept).
  const TCompiled& Compile(const void* iKey, std::string_view iScript);
  // Puts the shared parts back as set-up left them and makes the run's global
  // table; called inside the protected run.
  void PrepareRun(lua_State* L);
  // Sets the globals of the source in the run's global table (on the stack top).
  void SetSourceGlobals(lua_State* L);
  // Pushes the run's value by its type.
  void PushValue(lua_State* L) const;

  TPrintSink fPrint;
  TSetParameterSink fSetParameter;
  TLimits fLimits;
  lua_State* fState = nullptr;
  std::unordered_map<const void*, TCompiled> fCompiled;
  TCompiled fUncached;
  int fPristineRef = 0;  // registry: what PrepareRun puts back

  // Memory accounting of the state (see Allocate).
  size_t fMemoryUsed = 0;
  size_t fMemoryCeiling = SIZE_MAX;
  size_t fSettledMemory = 0;  // in use after the last full collection

  // The run in progress.
  std::string_view fConnection;
  std::string_view fParameter;
  const TParameterState* fRunState = nullptr;
  std::string fValueText;
  int fRunChunkRef = 0;
  int64_t fInstructionsLeft = 0;
  // The end of the current run's time budget (max: no run); fTimeUp once it has passed.
  TThreadCpuClock::time_point fRunDeadline = TThreadCpuClock::time_point::max();
  // The same end on the steady clock, which is far cheaper to read: the
  // thread cannot have used more CPU time than has passed.
  std::chrono::steady_clock::time_point fRunWallDeadline = std::chrono::steady_clock::time_point::max();
  bool fTimeUp = false;
  // Steps charged by library calls since the clock was last read for them.
  int64_t fUnclockedSteps = 0;
  // Whether the run has outlived its time (reads the clock until it has).
  bool OutOfTime() noexcept;
  std::atomic<bool> fStopRequested{false};
  // A C++ failure inside a host function, raised as a Lua error once no C++
  // object is left on the frame (Lua unwinds with longjmp).
  std::string fPendingError;
};

// The scripts of one rule evaluator, run on a thread of their own so that the
// caller can stop waiting for a script stuck inside one C call (a backtracking
// library call, a blocking read) when the program ends. The thread starts with
// the first run. One calling thread at a time (RequestStop from any thread).
//
// After RequestStop, a run still going after iStuckGrace is left behind: Run
// returns an error, the run's output no longer reaches the sinks, and the
// thread goes on alone until the call it is stuck in returns (or the process
// ends), then frees the state and ends.
class TLuaScriptWorker {
public:
  using TPrintSink = TLuaScriptHost::TPrintSink;
  using TSetParameterSink = TLuaScriptHost::TSetParameterSink;
  static constexpr std::chrono::milliseconds cDefaultStuckGrace{1000};

  TLuaScriptWorker(TPrintSink iPrint, TSetParameterSink iSetParameter, TLuaLimits iLimits = {},
                   std::chrono::milliseconds iStuckGrace = cDefaultStuckGrace);
  // Ends the thread; one left behind is not waited for.
  ~TLuaScriptWorker();
  TLuaScriptWorker(const TLuaScriptWorker&) = delete;
  TLuaScriptWorker& operator=(const TLuaScriptWorker&) = delete;

  // Runs *iScript for one state change and waits for it. The compiled chunk
  // is kept under the text's address until ForgetScripts; the run holds
  // iScript (and what it shares ownership with) while it lasts.
  std::optional<TLuaError> Run(std::shared_ptr<const std::string> iScript, std::string_view iConnection,
                               std::string_view iParameter, const TParameterState& iState);
  void ForgetScripts();
  // As TLuaScriptHost::RequestStop; also starts the stuck grace of a run in
  // progress.
  void RequestStop() noexcept;
  // Whether a run was left behind.
  bool LeftBehind() const { return fLeftBehind; }

private:
  struct TShared;
  static void Execute(std::shared_ptr<TShared> iShared);

  std::shared_ptr<TShared> fShared;
  std::chrono::milliseconds fStuckGrace;
  std::thread fThread;
  bool fLeftBehind = false;
};

// One script run with a state of its own (the form the rule evaluator's host
// takes for a single run). The object refers to the texts and the state it is
// given and never outlives them.
class TEngineLua {
public:
  using TPrintSink = TLuaScriptHost::TPrintSink;
  using TSetParameterSink = TLuaScriptHost::TSetParameterSink;
  static constexpr int64_t cDefaultInstructionBudget = TLuaScriptHost::cDefaultInstructionBudget;

  TEngineLua(std::string_view iConnection, std::string_view iParameter, const TParameterState& iState,
             TPrintSink iPrint, TSetParameterSink iSetParameter, int64_t iInstructionBudget = cDefaultInstructionBudget,
             size_t iMemoryLimit = TLuaScriptHost::cDefaultMemoryLimit,
             std::chrono::milliseconds iTimeBudget = TLuaLimits::cDefaultTimeBudget);
  TEngineLua(const TEngineLua&) = delete;
  TEngineLua& operator=(const TEngineLua&) = delete;

  // Loads and runs the script. Nothing on success.
  std::optional<TLuaError> Run(std::string_view iScript);

private:
  std::string_view fConnection;
  std::string_view fParameter;
  const TParameterState& fState;
  TLuaScriptHost fHost;
};

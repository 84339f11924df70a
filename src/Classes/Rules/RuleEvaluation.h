#pragma once
// Converter rule evaluation: for every parameter state change, each enabled
// rule whose source is the changed parameter checks its condition, converts
// the value, asks its destinations to take it (guarded by feedback
// suppression) and runs its Lua script.
//
// The evaluator is owned by the engine and knows nothing of the bus or the
// parameter cache: it reads condition states, sends write requests, logs and
// reads the millisecond clock through the functions it is given.
//
// Threads: HandleParameterStateChange runs on one thread at a time (the
// engine's converter thread); the feedback-suppression table lives there.
// SetConverterRules and GetConverterRules may be called from any thread. The
// rule tree is an immutable snapshot behind a shared pointer: a swap costs one
// index build, and a message in progress finishes on the snapshot it started
// with, so a change takes effect with the next message.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "Classes/Rules/ConverterRule.h"
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Rules/LuaHost.h"
#include "Classes/Parameters/ParameterInfo.h"

class TRuleEvaluator {
public:
  // The current state of a parameter (the parameter cache), or nothing when
  // the parameter is unknown.
  using TStateLookup = std::function<std::optional<TParameterState>(const std::string& iConnection,
                                                                    const std::string& iParameter)>;
  using TSendSetParameterValue = std::function<void(TSetParameterValueMessage iMessage)>;
  using TLogSink = std::function<void(TLogMessage iMessage)>;
  // A monotonic millisecond counter.
  using TTickClock = std::function<int64_t()>;

  struct TCollaborators {
    TStateLookup GetParameterState;
    TSendSetParameterValue SendSetParameterValue;
    TLogSink Log;
    // Empty: the steady clock.
    TTickClock TickCount;
    int64_t LuaInstructionBudget = TLuaScriptHost::cDefaultInstructionBudget;
    size_t LuaMemoryLimit = TLuaScriptHost::cDefaultMemoryLimit;
    std::chrono::milliseconds LuaTimeBudget = TLuaLimits::cDefaultTimeBudget;
    // How long a stopping program waits for a script stuck inside one C call.
    std::chrono::milliseconds LuaStuckGrace = TLuaScriptWorker::cDefaultStuckGrace;
  };

  explicit TRuleEvaluator(TCollaborators iCollaborators);
  // Writes the counts of script errors still pending.
  ~TRuleEvaluator();
  TRuleEvaluator(const TRuleEvaluator&) = delete;
  TRuleEvaluator& operator=(const TRuleEvaluator&) = delete;

  // Replaces the rule tree. Any thread.
  void SetConverterRules(TConverterRuleFolder iRules);
  // The current rule tree (shared, never changes). Any thread.
  std::shared_ptr<const TConverterRuleFolder> GetConverterRules() const;

  // Evaluates the rules for one state change. Converter thread only.
  void HandleParameterStateChange(const TParameterStateChangeMessage& iMessage);

  // Ends a running rule script at once and refuses later ones: the program is
  // stopping. A script stuck inside one C call is left behind after a short
  // grace (TLuaScriptWorker). Any thread.
  void RequestStop() noexcept { fLua.RequestStop(); }

  // Paths currently held by feedback suppression (expired ones may linger
  // until the next sweep). Converter thread only.
  size_t SuppressionCount() const { return fSuppression.size(); }

  struct TSnapshot;

private:
  struct TPreparedRule;
  struct TRuleRun;

  bool IsSuppressed(const std::string& iSourcePath, int64_t iNow);
  void HandleRule(const TPreparedRule& iRule, TRuleRun& ioRun);
  void RunScript(const TPreparedRule& iRule, TRuleRun& ioRun);
  void Log(TLogLevel iLevel, std::string iText);

  TCollaborators fCollaborators;

  mutable std::mutex fLock;  // guards fSnapshot (the pointer, not the tree)
  std::shared_ptr<const TSnapshot> fSnapshot;

  // Destination path -> latest expiry (tick milliseconds). Entries are
  // checked when their path changes and swept all together now and then.
  std::unordered_map<std::string, int64_t> fSuppression;
  int64_t fNextSweep = 0;

  // The scripts of the rules, compiled once per snapshot (converter thread).
  TLuaScriptWorker fLua;
  std::shared_ptr<const TSnapshot> fScriptSnapshot;
};

#include "Classes/Rules/RuleEvaluation.h"

#include "Classes/Parameters/ParameterPath.h"
#include "Classes/Text/Utf8.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/printf.h>

namespace {

// How often expired suppression entries of paths that never changed again
// are dropped.
constexpr int64_t cSuppressionSweepInterval = 1000;

int64_t SteadyMilliseconds()
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

} // namespace

// A destination with its path split once, when the rules are set.
struct TPreparedDestination {
  const TRuleDestination* Destination = nullptr;
  bool PathValid = false;
  std::string Connection;
  std::string Parameter;
};

struct TRuleEvaluator::TPreparedRule {
  const TConverterRule* Rule = nullptr;
  bool ConditionValid = false;  // only looked at when the rule has a condition
  std::string ConditionConnection;
  std::string ConditionParameter;
  std::vector<TPreparedDestination> Destinations;
  // The first regular expression of the rule that does not compile: the rule
  // then writes nothing. Reported once per snapshot (converter thread only).
  std::string PatternError;
  mutable bool PatternErrorReported = false;
  // Where the rule sits in the rule tree, for the errors of its script:
  // folder names and the rule's description (or "#" and its place in its
  // folder when it has none), joined by "/".
  std::string Path;
};

namespace {

std::string FirstPatternError(const TConverterRule& iRule)
{
  std::string error;
  const auto check = [&error](const TValueConversion& iConversion) {
    if (error.empty())
      error = iConversion.PatternError();
  };
  if (!iRule.Condition.empty())
    check(iRule.ConditionFilter);
  for (const auto& conversion : iRule.Conversions)
    check(conversion);
  for (const auto& destination : iRule.Destinations)
    for (const auto& conversion : destination.Conversions)
      check(conversion);
  return error;
}

} // namespace

// The rule tree and, per source path, its enabled rules in the order of a
// depth-first walk. The index points into Root, which never changes.
struct TRuleEvaluator::TSnapshot {
  std::shared_ptr<const TConverterRuleFolder> Root;
  std::unordered_map<std::string, std::vector<TPreparedRule>> BySource;

  explicit TSnapshot(std::shared_ptr<const TConverterRuleFolder> iRoot) : Root(std::move(iRoot))
  {
    // At most one source per rule: the index never rehashes while it fills.
    BySource.reserve(CountRules(*Root));
    Add(*Root, {});
  }

private:
  static size_t CountRules(const TConverterRuleFolder& iFolder)
  {
    size_t count = iFolder.Rules.size();
    for (const auto& folder : iFolder.Folders)
      count += CountRules(folder);
    return count;
  }

  static std::string Joined(const std::string& iPath, const std::string& iName)
  {
    return iPath.empty() ? iName : iName.empty() ? iPath : iPath + "/" + iName;
  }

  // In the order of TConverterRuleFolder::Traverse.
  void Add(const TConverterRuleFolder& iFolder, const std::string& iPath)
  {
    for (const auto& folder : iFolder.Folders)
      Add(folder, Joined(iPath, folder.Name));
    size_t place = 0;
    for (const auto& rule : iFolder.Rules) {
      ++place;
      if (!rule.Enabled)
        continue;
      TPreparedRule prepared;
      prepared.Rule = &rule;
      if (!rule.Condition.empty())
        prepared.ConditionValid =
            SplitParameterPath(rule.Condition, prepared.ConditionConnection, prepared.ConditionParameter);
      prepared.Destinations.reserve(rule.Destinations.size());
      for (const auto& destination : rule.Destinations) {
        TPreparedDestination& d = prepared.Destinations.emplace_back();
        d.Destination = &destination;
        d.PathValid = SplitParameterPath(destination.Parameter, d.Connection, d.Parameter);
      }
      prepared.PatternError = FirstPatternError(rule);
      if (!rule.LUAScript.empty())
        prepared.Path = Joined(iPath, rule.Description.empty() ? "#" + std::to_string(place) : rule.Description);
      BySource[rule.Source].push_back(std::move(prepared));
    }
  }
};

// What one message's walk shares between its rules.
struct TRuleEvaluator::TRuleRun {
  const std::shared_ptr<const TSnapshot>& Snapshot;
  const TParameterStateChangeMessage& Message;
  int64_t Now;
  bool Suppressed;
  std::optional<std::string> ValueText;

  const std::string& SourceValueText()
  {
    if (!ValueText)
      ValueText = Message.State.CurrentValue.ToString();
    return *ValueText;
  }
};

TRuleEvaluator::TRuleEvaluator(TCollaborators iCollaborators)
    : fCollaborators(std::move(iCollaborators)),
      fSnapshot(std::make_shared<const TSnapshot>(std::make_shared<const TConverterRuleFolder>())),
      fLua([this](std::string iText) { Log(llInfo, fmt::sprintf("LUA: %s", CutLogText(std::move(iText)))); },
           [this](std::string iConnection, std::string iParameter, TParameterValue iValue) {
             if (fCollaborators.SendSetParameterValue)
               fCollaborators.SendSetParameterValue(TSetParameterValueMessage::Create(
                   std::move(iConnection), std::move(iParameter), std::move(iValue), std::string()));
           },
           {fCollaborators.LuaInstructionBudget, fCollaborators.LuaMemoryLimit, fCollaborators.LuaTimeBudget}, fCollaborators.LuaStuckGrace)
{
  if (!fCollaborators.TickCount)
    fCollaborators.TickCount = &SteadyMilliseconds;
}

TRuleEvaluator::~TRuleEvaluator() = default;

void TRuleEvaluator::SetConverterRules(TConverterRuleFolder iRules)
{
  // Built outside the lock: the handler only ever waits for a pointer swap.
  auto snapshot = std::make_shared<const TSnapshot>(std::make_shared<const TConverterRuleFolder>(std::move(iRules)));
  std::lock_guard lock(fLock);
  fSnapshot = std::move(snapshot);
}

std::shared_ptr<const TConverterRuleFolder> TRuleEvaluator::GetConverterRules() const
{
  std::lock_guard lock(fLock);
  return fSnapshot->Root;
}

void TRuleEvaluator::Log(TLogLevel iLevel, std::string iText)
{
  if (fCollaborators.Log)
    fCollaborators.Log(TLogMessage::Create(iLevel, std::string(), std::move(iText)));
}

bool TRuleEvaluator::IsSuppressed(const std::string& iSourcePath, int64_t iNow)
{
  if (fSuppression.empty())
    return false;
  if (iNow >= fNextSweep) {
    std::erase_if(fSuppression, [iNow](const auto& iEntry) { return iEntry.second < iNow; });
    fNextSweep = iNow + cSuppressionSweepInterval;
  }
  const auto it = fSuppression.find(iSourcePath);
  if (it == fSuppression.end())
    return false;
  if (it->second < iNow) {
    fSuppression.erase(it);
    return false;
  }
  return true;
}

void TRuleEvaluator::HandleParameterStateChange(const TParameterStateChangeMessage& iMessage)
{
  std::shared_ptr<const TSnapshot> snapshot;
  {
    std::lock_guard lock(fLock);
    snapshot = fSnapshot;
  }

  std::string sourcePath;
  sourcePath.reserve(iMessage.Connection.size() + 1 + iMessage.Parameter.size());
  sourcePath.append(iMessage.Connection).append("/").append(iMessage.Parameter);
  const int64_t now = fCollaborators.TickCount();

  // Decided once, before any rule of this message writes: a rule that writes
  // its own source does not suppress the rules after it.
  TRuleRun run{snapshot, iMessage, now, IsSuppressed(sourcePath, now), std::nullopt};

  const auto found = snapshot->BySource.find(sourcePath);
  if (found == snapshot->BySource.end())
    return;
  // Compiled scripts belong to the snapshot whose rules they were made for.
  if (fScriptSnapshot != snapshot) {
    fLua.ForgetScripts();
    fScriptSnapshot = snapshot;
  }
  for (const TPreparedRule& rule : found->second)
    HandleRule(rule, run);
}

void TRuleEvaluator::HandleRule(const TPreparedRule& iPrepared, TRuleRun& ioRun)
{
  const TConverterRule& rule = *iPrepared.Rule;
  const TParameterStateChangeMessage& message = ioRun.Message;

  if (ioRun.Suppressed) {
    if (!rule.NoLogging)
      Log(llInfo, fmt::sprintf("Converter: %s/%s (%s) -> [suppress]", message.Connection, message.Parameter,
                               ioRun.SourceValueText()));
    return;
  }

  // A rule with a broken pattern would write some destinations and not
  // others, depending on the value; it writes none, and says why once.
  if (!iPrepared.PatternError.empty()) {
    if (!iPrepared.PatternErrorReported) {
      iPrepared.PatternErrorReported = true;
      Log(llError, fmt::sprintf("Converter: %s/%s (%s) -> error: %s", message.Connection, message.Parameter,
                                ioRun.SourceValueText(), iPrepared.PatternError));
    }
    return;
  }

  // A failing conversion, lookup or sink ends this rule, logged; the walk goes
  // on with the next rule.
  try {
    if (!rule.Condition.empty()) {
      if (!iPrepared.ConditionValid || !fCollaborators.GetParameterState)
        return;
      const std::optional<TParameterState> condition =
          fCollaborators.GetParameterState(iPrepared.ConditionConnection, iPrepared.ConditionParameter);
      if (!condition || !condition->ValueKnown)
        return;
      bool pass = true;
      rule.ConditionFilter.Process(condition->CurrentValue, pass);
      if (!pass)
        return;
    }

    // The value whether or not the state marks it known.
    TParameterValue value = message.State.CurrentValue;
    for (const TValueConversion& conversion : rule.Conversions) {
      bool proceed = true;
      value = conversion.Process(value, proceed);
      if (!proceed)
        return;
    }

    for (const TPreparedDestination& prepared : iPrepared.Destinations) {
      const TRuleDestination& destination = *prepared.Destination;
      TParameterValue v = value;
      bool proceed = true;
      for (const TValueConversion& conversion : destination.Conversions) {
        v = conversion.Process(v, proceed);
        if (!proceed)
          break;
      }
      if (!proceed || !prepared.PathValid)
        continue;

      if (!rule.NoLogging)
        Log(llInfo, fmt::sprintf("Converter: %s/%s (%s) -> %s/%s (%s)", message.Connection, message.Parameter,
                                 ioRun.SourceValueText(), prepared.Connection, prepared.Parameter, v.ToString()));

      if (fCollaborators.SendSetParameterValue)
        fCollaborators.SendSetParameterValue(TSetParameterValueMessage::CreateWithSource(
            prepared.Connection, prepared.Parameter, std::move(v), message.Connection, message.Parameter,
            message.State.CurrentValue, rule.Description));

      if (destination.FeedbackSuppression > 0) {
        const int64_t expires = ioRun.Now + destination.FeedbackSuppression;
        auto [entry, inserted] = fSuppression.try_emplace(destination.Parameter, expires);
        if (!inserted)
          entry->second = std::max(entry->second, expires);
      }
    }
  } catch (const std::exception& e) {
    try {
      Log(llError, fmt::sprintf("Converter: %s/%s (%s) -> error: %s", message.Connection, message.Parameter,
                                ioRun.SourceValueText(), e.what()));
    } catch (...) {
    }
    return;
  }

  if (!rule.LUAScript.empty())
    RunScript(iPrepared, ioRun);
}

void TRuleEvaluator::RunScript(const TPreparedRule& iPrepared, TRuleRun& ioRun)
{
  const TParameterStateChangeMessage& message = ioRun.Message;
  try {
    const TConverterRule& rule = *iPrepared.Rule;
    std::string failure;
    try {
      // The run shares the snapshot, so the text outlives a run left behind.
      if (std::optional<TLuaError> error =
              fLua.Run(std::shared_ptr<const std::string>(ioRun.Snapshot, &rule.LUAScript), message.Connection,
                       message.Parameter, message.State))
        failure = error->Detail.empty() ? error->Message : error->Message + ": " + CutLogText(std::move(error->Detail));
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (failure.empty())
      return;
    // Repeats are folded where every log line passes (LogGate.h).
    if (fCollaborators.Log)
      fCollaborators.Log(TLogMessage::Create(llError, message.Connection + "/" + message.Parameter,
                                             fmt::sprintf("Rule '%s': LUA Script error: %s", iPrepared.Path, failure)));
  } catch (...) {
    // Reporting failed (out of memory): the walk goes on.
  }
}


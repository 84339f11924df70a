/*
 * Tests for the rule evaluator: parameter changes go in, and set-value requests and log lines come
 * out. A fake engine stands in for the parameter cache, the bus and a clock that the test moves.
 * It records each send and each log line in a single ordered Events list, so the tests check
 * ordering as well as content. Table-driven scenarios step the clock and feed changes. Other tests
 * cover swapping rule trees (including from another thread), per-tree script state, stopping a
 * running script, error isolation, truncated log text, regex errors reported once per tree, and
 * pruning of suppression entries.
 */
#include "Classes/Rules/RuleEvaluation.h"

#include <gtest/gtest.h>

#include "support/ParameterValueText.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Shortens a log level to the one letter used in event strings. A value outside the four levels
// gives "?".
const char* LevelLetter(TLogLevel iLevel)
{
  switch (iLevel) {
    case llInfo: return "I";
    case llWarning: return "W";
    case llError: return "E";
    case llDebug: return "D";
  }
  return "?";
}

// The engine's side: a parameter cache, the bus (write requests and log lines
// in one ordered list of events) and a clock the test moves.
struct TFakeEngine {
  // Keyed by "connection/parameter", the same joined form that GetParameterState looks up.
  std::map<std::string, TParameterState> Cache;  // "connection/parameter"
  // Sends appear as "set …" and logs as a level letter, an optional [origin] and the text.
  // Scenarios also insert "@t" markers, so one list shows the order of everything.
  std::vector<std::string> Events;
  std::vector<TSetParameterValueMessage> Sent;
  // Read by TickCount. Tests and scenarios move it to control suppression windows.
  int64_t Now = 5'000'000;
  // Called after each send with the stored copy, so a test can act while a message is still being
  // handled.
  std::function<void(const TSetParameterValueMessage&)> OnSend;

  // The lambdas capture this, so the engine must outlive any evaluator built from them.
  TRuleEvaluator::TCollaborators Collaborators()
  {
    TRuleEvaluator::TCollaborators c;
    c.GetParameterState = [this](const std::string& iConnection,
                                 const std::string& iParameter) -> std::optional<TParameterState> {
      const auto it = Cache.find(iConnection + "/" + iParameter);
      if (it == Cache.end())
        return std::nullopt;
      return it->second;
    };
    // The " from … 'description'" part is added only when SourceConnection is set. Writes made by
    // a script's setparameter carry no source, so they show as, for example, "set d/lua float 40".
    c.SendSetParameterValue = [this](TSetParameterValueMessage iMessage) {
      std::string event = "set " + iMessage.Connection + "/" + iMessage.Parameter + " " + testutil::TypedValueText(iMessage.Value);
      if (!iMessage.SourceConnection.empty())
        event += " from " + iMessage.SourceConnection + "/" + iMessage.SourceParameter + " " +
                 testutil::TypedValueText(iMessage.SourceValue) + " '" + iMessage.Description + "'";
      Events.push_back(event);
      Sent.push_back(iMessage);
      if (OnSend)
        OnSend(Sent.back());
    };
    c.Log = [this](TLogMessage iMessage) {
      Events.push_back(std::string(LevelLetter(iMessage.Level)) + (iMessage.Origin.empty() ? "" : "[" + iMessage.Origin + "]") +
                       " " + iMessage.Text);
    };
    c.TickCount = [this] { return Now; };
    // A finite budget is what lets scenario scripts such as "while true do end" end with a budget
    // error instead of hanging.
    c.LuaInstructionBudget = 200'000;
    return c;
  }

  // Marks the value as known. The Conditions scenario fills an entry by hand with ValueKnown left
  // false to test the opposite case.
  void SetKnown(const std::string& iPath, TParameterValue iValue)
  {
    TParameterState state;
    state.CurrentValue = std::move(iValue);
    state.ValueKnown = true;
    Cache[iPath] = state;
  }
};

// iKnown set to false lets a scenario send a change whose value is not known.
TParameterStateChangeMessage Change(std::string iConnection, std::string iParameter, TParameterValue iValue,
                                    bool iKnown = true)
{
  TParameterState state;
  state.CurrentValue = std::move(iValue);
  state.ValueKnown = iKnown;
  return TParameterStateChangeMessage::Create(std::move(iConnection), std::move(iParameter), state);
}

// Each destination gets no conversions and 0 in its third field. FeedbackSuppressionWindow puts
// 1000 there to open a suppression window.
TConverterRule Rule(std::string iSource, std::vector<std::string> iDestinations, std::string iDescription = "")
{
  TConverterRule rule = TConverterRule::NewFromSource(std::move(iSource));
  rule.Description = std::move(iDescription);
  for (auto& d : iDestinations)
    rule.Destinations.push_back({std::move(d), {}, 0});
  return rule;
}

TValueConversion Filter(std::vector<std::string> iValues, bool iNegate = false)
{
  TValueConversion c = TValueConversion::Create(ctFilter);
  c.FilterValues = std::move(iValues);
  c.FilterNegate = iNegate;
  return c;
}

// Results follow value * factor + offset. For example, Scale(2, 1) on 2 gives 5, as in the
// conversions scenario.
TValueConversion Scale(double iFactor, double iOffset)
{
  TValueConversion c = TValueConversion::Create(ctScale);
  c.ScaleFactor = iFactor;
  c.ScaleOffset = iOffset;
  return c;
}

// Pairs map input text to output text. The scenario below uses "*" as the catch-all for unmatched
// values.
TValueConversion Mapping(std::vector<TStringPair> iPairs)
{
  TValueConversion c = TValueConversion::Create(ctValueMapping);
  c.ValueMapping = std::move(iPairs);
  return c;
}

TConverterRuleFolder Root(std::vector<TConverterRule> iRules, std::vector<TConverterRuleFolder> iFolders = {})
{
  TConverterRuleFolder folder;
  folder.Rules = std::move(iRules);
  folder.Folders = std::move(iFolders);
  return folder;
}

TConverterRuleFolder Folder(std::string iName, std::vector<TConverterRule> iRules,
                            std::vector<TConverterRuleFolder> iFolders = {})
{
  TConverterRuleFolder folder = Root(std::move(iRules), std::move(iFolders));
  folder.Name = std::move(iName);
  return folder;
}

// One step of a scenario: move the clock to Now + At (from the scenario's
// start) and report a change.
struct TStep {
  // Offset from the clock value at the scenario's start, not an absolute tick.
  int64_t At;
  TParameterStateChangeMessage Message;
};

struct TScenario {
  // Used as the test's name and printed by PrintTo.
  const char* Name;
  std::function<TConverterRuleFolder()> Rules;
  std::function<void(TFakeEngine&)> Cache;  // may be empty
  std::vector<TStep> Steps;
  // The whole expected event list, including the "@t" markers.
  std::vector<std::string> Expected;
};

// Makes gtest print the scenario's name instead of a byte dump of the struct.
void PrintTo(const TScenario& iScenario, std::ostream* oStream) { *oStream << iScenario.Name; }

class RuleScenarios : public ::testing::TestWithParam<TScenario> {};

// The optional cache setup runs before the evaluator is built. For each step, the test sets the
// clock, pushes the "@t" marker, then handles the change. The whole Events list is compared at the
// end, so ordering matters.
TEST_P(RuleScenarios, Events)
{
  const auto& s = GetParam();
  TFakeEngine engine;
  if (s.Cache)
    s.Cache(engine);
  TRuleEvaluator evaluator(engine.Collaborators());
  evaluator.SetConverterRules(s.Rules());
  const int64_t start = engine.Now;
  for (const auto& step : s.Steps) {
    engine.Now = start + step.At;
    engine.Events.push_back("@" + std::to_string(step.At));
    evaluator.HandleParameterStateChange(step.Message);
  }
  EXPECT_EQ(engine.Events, s.Expected);
}

// Generic shorthand for integer values, used throughout the scenario table.
const auto I = [](auto v) { return TParameterValue::FromInteger(v); };

// In SourceIsTheWholePath, the source "x/y" matches only connection "x" with parameter "y". "y/z",
// an empty parameter and "X" do not match, so matching is exact and case-sensitive. In
// UnknownValueIsStillConverted, an unknown float still converts as 0, while a trigger on s/t
// matches no rule.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, RuleScenarios,
    ::testing::Values(
        TScenario{"SourceIsTheWholePath",
                  [] { return Root({Rule("x/y", {"d/out"}, "r")}); },
                  {},
                  {{0, Change("x", "y", I(1))}, {1, Change("x", "y/z", I(2))}, {2, Change("x/y", "", I(3))},
                   {3, Change("X", "y", I(4))}},
                  {"@0", "I Converter: x/y (1) -> d/out (1)", "set d/out int 1 from x/y int 1 'r'", "@1", "@2", "@3"}},
        TScenario{"FoldersBeforeOwnRulesDepthFirst",
                  [] {
                    // Subfolders are handled before a folder's own rules, depth first: A1, then A,
                    // then B, then the root's rules. The s/other rule never matches.
                    return Root({Rule("s/p", {"d/root"}), Rule("s/other", {"d/never"})},
                                {Folder("A", {Rule("s/p", {"d/a"})}, {Folder("A1", {Rule("s/p", {"d/a1"})})}),
                                 Folder("B", {Rule("s/p", {"d/b"})})});
                  },
                  {},
                  {{0, Change("s", "p", I(1))}},
                  {"@0", "I Converter: s/p (1) -> d/a1 (1)", "set d/a1 int 1 from s/p int 1 ''",
                   "I Converter: s/p (1) -> d/a (1)", "set d/a int 1 from s/p int 1 ''", "I Converter: s/p (1) -> d/b (1)",
                   "set d/b int 1 from s/p int 1 ''", "I Converter: s/p (1) -> d/root (1)",
                   "set d/root int 1 from s/p int 1 ''"}},
        TScenario{"DisabledRuleDoesNothing",
                  [] {
                    // The disabled rule neither writes nor runs its script. Only d/on appears.
                    auto off = Rule("s/p", {"d/off"});
                    off.Enabled = false;
                    off.LUAScript = "print('never')";
                    return Root({off, Rule("s/p", {"d/on"})});
                  },
                  {},
                  {{0, Change("s", "p", I(1))}},
                  {"@0", "I Converter: s/p (1) -> d/on (1)", "set d/on int 1 from s/p int 1 ''"}},
        TScenario{"NoLoggingWritesSilently",
                  [] {
                    // NoLogging drops the "I Converter" line but still sends the write.
                    auto quiet = Rule("s/p", {"d/q"});
                    quiet.NoLogging = true;
                    return Root({quiet});
                  },
                  {},
                  {{0, Change("s", "p", TParameterValue::FromString("x"))}},
                  {"@0", "set d/q string x from s/p string x ''"}},
        TScenario{"FeedbackSuppressionWindow",
                  [] {
                    // The forward write to a/b at tick 0 opens a 1000-tick window on a/b. Changes
                    // at 200 and at 1000 show one [suppress] line and no writes, so the window's
                    // end at 1000 is inclusive. At 1001 both a/b rules fire: a/x is written by the
                    // logged rule and a/y by the quiet one.
                    auto forward = Rule("a/x", {});
                    forward.Destinations.push_back({"a/b", {}, 1000});
                    auto quietReverse = Rule("a/b", {"a/y"});
                    quietReverse.NoLogging = true;
                    return Root({forward, Rule("a/b", {"a/x"}), quietReverse});
                  },
                  {},
                  {{0, Change("a", "x", I(1))},
                   {200, Change("a", "b", I(1))},
                   {1000, Change("a", "b", I(2))},
                   {1001, Change("a", "b", I(3))},
                   {1500, Change("a", "b", I(4))}},
                  {"@0", "I Converter: a/x (1) -> a/b (1)", "set a/b int 1 from a/x int 1 ''",
                   "@200", "I Converter: a/b (1) -> [suppress]",
                   "@1000", "I Converter: a/b (2) -> [suppress]",
                   "@1001", "I Converter: a/b (3) -> a/x (3)", "set a/x int 3 from a/b int 3 ''",
                   "set a/y int 3 from a/b int 3 ''",
                   "@1500", "I Converter: a/b (4) -> a/x (4)", "set a/x int 4 from a/b int 4 ''",
                   "set a/y int 4 from a/b int 4 ''"}},
        TScenario{"SuppressionKeepsTheLatestExpiry",
                  [] {
                    // The same path is written twice, with windows 1000 and 100. The later,
                    // shorter write does not shorten the entry, so at 500 a/b is still suppressed.
                    // At 1200, past 1000, the change passes.
                    auto r = Rule("s/p", {});
                    r.NoLogging = true;
                    r.Destinations.push_back({"a/b", {}, 1000});
                    r.Destinations.push_back({"a/b", {}, 100});
                    return Root({r, Rule("a/b", {"d/x"})});
                  },
                  {},
                  {{0, Change("s", "p", I(1))}, {500, Change("a", "b", I(1))}, {1200, Change("a", "b", I(2))}},
                  {"@0", "set a/b int 1 from s/p int 1 ''", "set a/b int 1 from s/p int 1 ''", "@500",
                   "I Converter: a/b (1) -> [suppress]", "@1200", "I Converter: a/b (2) -> d/x (2)",
                   "set d/x int 2 from a/b int 2 ''"}},
        TScenario{"SuppressionDecidedOncePerMessage",
                  [] {
                    // The first rule writes its own source: the second still fires
                    // for this message, the next message is suppressed for both.
                    auto self = Rule("s/p", {});
                    // Suppression is decided when the message arrives. The self-write at tick 0
                    // therefore does not stop the second rule for that same message, but the
                    // change at 10 falls inside the 50-tick window and is suppressed.
                    self.NoLogging = true;
                    self.Destinations.push_back({"s/p", {}, 50});
                    return Root({self, Rule("s/p", {"d/x"})});
                  },
                  {},
                  {{0, Change("s", "p", I(1))}, {10, Change("s", "p", I(1))}},
                  {"@0", "set s/p int 1 from s/p int 1 ''", "I Converter: s/p (1) -> d/x (1)",
                   "set d/x int 1 from s/p int 1 ''", "@10", "I Converter: s/p (1) -> [suppress]"}},
        TScenario{"SuppressedRuleRunsNoScript",
                  [] {
                    // At 50 the reverse rule is suppressed and its script does not run. At 150 the
                    // window has closed and the script prints. With no destinations, no converter
                    // line is logged.
                    auto forward = Rule("a/x", {});
                    forward.NoLogging = true;
                    forward.Destinations.push_back({"a/b", {}, 100});
                    auto reverse = Rule("a/b", {});
                    reverse.LUAScript = "print('ran')";
                    return Root({forward, reverse});
                  },
                  {},
                  {{0, Change("a", "x", I(1))}, {50, Change("a", "b", I(1))}, {150, Change("a", "b", I(1))}},
                  {"@0", "set a/b int 1 from a/x int 1 ''", "@50", "I Converter: a/b (1) -> [suppress]", "@150",
                   "I LUA: ran"}},
        TScenario{"Conditions",
                  [] {
                    // Each rule fires only if its condition parameter is cached, known, and passes
                    // ConditionFilter. c/off holds 0, which is not in {"1"}, so the negated rule
                    // fires. c/unknown holds 1 but is not known. c/missing is absent. "noslash" is
                    // not a path. So only ok and negated write.
                    auto ok = Rule("s/p", {"d/ok"});
                    ok.Condition = "c/on";
                    ok.ConditionFilter.FilterValues = {"1"};
                    auto mismatch = Rule("s/p", {"d/mismatch"});
                    mismatch.Condition = "c/off";
                    mismatch.ConditionFilter.FilterValues = {"1"};
                    auto unknown = Rule("s/p", {"d/unknown"});
                    unknown.Condition = "c/unknown";
                    auto missing = Rule("s/p", {"d/missing"});
                    missing.Condition = "c/missing";
                    auto invalid = Rule("s/p", {"d/invalid"});
                    invalid.Condition = "noslash";
                    auto emptyFilter = Rule("s/p", {"d/emptyfilter"});
                    emptyFilter.Condition = "c/on";  // an empty filter matches nothing
                    auto negated = Rule("s/p", {"d/negated"});
                    negated.Condition = "c/off";
                    negated.ConditionFilter.FilterValues = {"1"};
                    negated.ConditionFilter.FilterNegate = true;
                    return Root({ok, mismatch, unknown, missing, invalid, emptyFilter, negated});
                  },
                  [](TFakeEngine& e) {
                    e.SetKnown("c/on", TParameterValue::FromInteger(1));
                    e.SetKnown("c/off", TParameterValue::FromInteger(0));
                    TParameterState unknown;
                    unknown.CurrentValue = TParameterValue::FromInteger(1);
                    e.Cache["c/unknown"] = unknown;
                  },
                  {{0, Change("s", "p", I(7))}},
                  {"@0", "I Converter: s/p (7) -> d/ok (7)", "set d/ok int 7 from s/p int 7 ''",
                   "I Converter: s/p (7) -> d/negated (7)", "set d/negated int 7 from s/p int 7 ''"}},
        TScenario{"ConversionsAndDestinationConversions",
                  [] {
                    // The rule's scale turns 2 into 2*2+1 = 5 as a float, and destination
                    // conversions apply after it. d/mapped maps "5" to the string On. The negated
                    // filter on {"5"} blocks d/filtered. "noslash" and "/noconnection" are skipped
                    // without any event. "d/" is accepted and scaled to 50. Each set line shows
                    // the unconverted source value, int 2.
                    auto r = Rule("s/level", {}, "level");
                    r.Conversions = {Scale(2, 1)};
                    r.Destinations.push_back({"d/raw", {}, 0});
                    r.Destinations.push_back({"d/mapped", {Mapping({{"5", "On"}, {"*", "Off"}})}, 0});
                    r.Destinations.push_back({"d/filtered", {Filter({"5"}, true)}, 0});
                    r.Destinations.push_back({"noslash", {}, 0});
                    r.Destinations.push_back({"/noconnection", {}, 0});
                    r.Destinations.push_back({"d/", {Scale(10, 0)}, 0});
                    return Root({r});
                  },
                  {},
                  {{0, Change("s", "level", I(2))}},
                  {"@0", "I Converter: s/level (2) -> d/raw (5)", "set d/raw float 5 from s/level int 2 'level'",
                   "I Converter: s/level (2) -> d/mapped (On)", "set d/mapped string On from s/level int 2 'level'",
                   "I Converter: s/level (2) -> d/ (50)", "set d/ float 50 from s/level int 2 'level'"}},
        TScenario{"RuleFilterStopsEverything",
                  [] {
                    // A rule-level filter blocks both destinations and the script: the value 2 at
                    // @0 leaves no events. When the value passes, destinations are written before
                    // the script runs.
                    auto r = Rule("s/p", {"d/x"});
                    r.Conversions = {Filter({"1"})};
                    r.LUAScript = "print('script ran')";
                    return Root({r});
                  },
                  {},
                  {{0, Change("s", "p", I(2))}, {1, Change("s", "p", I(1))}},
                  {"@0", "@1", "I Converter: s/p (1) -> d/x (1)", "set d/x int 1 from s/p int 1 ''", "I LUA: script ran"}},
        TScenario{"UnknownValueIsStillConverted",
                  [] { return Root({Rule("s/p", {"d/x"})}); },
                  {},
                  {{0, Change("s", "p", TParameterValue::NewFloat(), false)}, {1, Change("s", "t", TParameterValue::FromTrigger())}},
                  {"@0", "I Converter: s/p (0) -> d/x (0)", "set d/x float 0 from s/p float 0 ''", "@1"}},
        TScenario{"ScriptsAfterDestinations",
                  [] {
                    // Scripts see param, value and valuestr. print joins its arguments with a tab.
                    // setparameter takes either a path or a connection and a parameter. The syntax
                    // error and the budget overrun are each logged against the rule's place ('#2',
                    // '#3') with the source as origin, and the walk still reaches d/last.
                    auto r = Rule("s/p", {"d/x"});
                    r.LUAScript = "print(param, value + 1) setparameter('d/lua', value * 2) setparameter('d', 'name', valuestr)";
                    auto broken = Rule("s/p", {});
                    broken.LUAScript = "this is not lua";
                    auto endless = Rule("s/p", {});
                    endless.LUAScript = "while true do end";
                    return Root({r, broken, endless, Rule("s/p", {"d/last"})});
                  },
                  {},
                  {{0, Change("s", "p", I(20))}},
                  {"@0", "I Converter: s/p (20) -> d/x (20)", "set d/x int 20 from s/p int 20 ''", "I LUA: s/p\t21",
                   "set d/lua float 40", "set d/name float 20",
                   "E[s/p] Rule '#2': LUA Script error: Error 3: LUAScript:1: syntax error near 'is'",
                   "E[s/p] Rule '#3': LUA Script error: Error 2: script aborted: instruction budget exceeded",
                   "I Converter: s/p (20) -> d/last (20)", "set d/last int 20 from s/p int 20 ''"}}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

// GetConverterRules returns the same shared tree on two calls. OnSend swaps the rules when d/1 is
// sent. The current message still sends d/2 from the old tree, and only the next message uses
// d/new. The handed-out old tree keeps its two rules.
TEST(RuleEvaluator, SwappedRulesTakeEffectWithTheNextMessage)
{
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  evaluator.SetConverterRules(Root({Rule("s/p", {"d/1"}), Rule("s/p", {"d/2"})}));
  const auto before = evaluator.GetConverterRules();
  EXPECT_EQ(before, evaluator.GetConverterRules()) << "the tree is shared, not copied";

  // Rules replaced while a message is being handled: that message finishes
  // on the tree it started with.
  engine.OnSend = [&](const TSetParameterValueMessage& iMessage) {
    if (iMessage.Parameter == "1")
      evaluator.SetConverterRules(Root({Rule("s/p", {"d/new"})}));
  };
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(2)));

  std::vector<std::string> targets;
  for (const auto& m : engine.Sent)
    targets.push_back(m.Connection + "/" + m.Parameter);
  EXPECT_EQ(targets, (std::vector<std::string>{"d/1", "d/2", "d/new"}));
  EXPECT_EQ(before->Rules.size(), 2u) << "a handed-out tree never changes";
  EXPECT_EQ(evaluator.GetConverterRules()->Rules.size(), 1u);
}

// The global seen set by the old tree's script reads as nil under the new tree, so script state
// does not carry over a swap.
TEST(RuleEvaluator, ScriptsFollowSwappedRules)
{
  // Scripts are compiled once per rule tree: a new tree brings its own
  // scripts, even where a rule sits at the same place with a new text.
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  auto withScript = [](const char* iScript) {
    TConverterRule rule = Rule("s/p", {});
    rule.LUAScript = iScript;
    return Root({rule});
  };
  evaluator.SetConverterRules(withScript("print('old', value) seen = true"));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(2)));
  evaluator.SetConverterRules(withScript("print('new', value, seen)"));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(3)));
  EXPECT_EQ(engine.Events, (std::vector<std::string>{"I LUA: old\t1", "I LUA: old\t2", "I LUA: new\t3\tnil"}));
}

// The script runs on a second thread, and started is atomic because Log is called from that
// thread. The main thread waits for the "go" print before calling RequestStop. The stop is the
// only thing that can end the loop, and it is logged as a script error.
TEST(RuleEvaluator, StopEndsARunningScript)
{
  TFakeEngine engine;
  auto collaborators = engine.Collaborators();
  collaborators.LuaInstructionBudget = std::numeric_limits<int64_t>::max();
  collaborators.LuaTimeBudget = std::chrono::milliseconds(0);  // no budget: only the stop ends it
  std::atomic<bool> started{false};
  collaborators.Log = [&](TLogMessage iMessage) {
    if (iMessage.Text == "LUA: go")
      started = true;
    else
      engine.Events.push_back(iMessage.Text);
  };
  TRuleEvaluator evaluator(std::move(collaborators));
  TConverterRule rule = Rule("s/p", {});
  rule.LUAScript = "print('go') while true do end";
  evaluator.SetConverterRules(Root({rule}));
  std::thread converter([&] { evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1))); });
  while (!started)
    std::this_thread::yield();
  evaluator.RequestStop();
  converter.join();
  EXPECT_EQ(engine.Events, (std::vector<std::string>{
                               "Rule '#1': LUA Script error: Error 2: script aborted: the program is stopping"}));
}

// The conditional rule's lookup throws, which is logged without an origin, and that rule stops.
// The second rule logs its converter line before the send throws, and d/after is never sent. In
// the script, the failing setparameter surfaces as a script error with its line, so the print is
// not reached. The last rule still runs.
TEST(RuleEvaluator, FailuresInOneRuleAreLoggedAndTheWalkGoesOn)
{
  TFakeEngine engine;
  auto collaborators = engine.Collaborators();
  collaborators.GetParameterState = [](const std::string&, const std::string&) -> std::optional<TParameterState> {
    throw std::runtime_error("cache unavailable");
  };
  // Wraps the engine's own send so that writes to other connections are still recorded.
  const auto send = collaborators.SendSetParameterValue;
  collaborators.SendSetParameterValue = [send](TSetParameterValueMessage iMessage) {
    if (iMessage.Connection == "broken")
      throw std::runtime_error("queue closed");
    send(std::move(iMessage));
  };
  TRuleEvaluator evaluator(collaborators);

  auto conditional = Rule("s/p", {"d/cond"});
  conditional.Condition = "c/x";
  auto script = Rule("s/p", {});
  script.LUAScript = "setparameter('broken/x', 1) print('not reached')";
  evaluator.SetConverterRules(Root({conditional, Rule("s/p", {"broken/x", "d/after"}), script, Rule("s/p", {"d/last"})}));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));

  EXPECT_EQ(engine.Events,
            (std::vector<std::string>{"E Converter: s/p (1) -> error: cache unavailable",
                                      "I Converter: s/p (1) -> broken/x (1)",
                                      "E Converter: s/p (1) -> error: queue closed",
                                      "E[s/p] Rule '#3': LUA Script error: Error 2: LUAScript:1: queue closed",
                                      "I Converter: s/p (1) -> d/last (1)",
                                      "set d/last int 1 from s/p int 1 ''"}));
}

// A script error names its rule (folders and description, or its place in
// its folder) with the source path as origin, and is written at once, every
// time (repeats are folded where every log line passes, not here, so no count
// waits for a later change).
TEST(RuleEvaluator, ScriptErrorsNameTheirRuleAndAreWrittenAtOnce)
{
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  // The rule name joins folder names and description into 'Studio 1/Lamps/On air lamp'. The
  // unnamed rule is named by its place in its folder, '#2'. The lamp error comes first because
  // subfolders run before a folder's own rules. error(…, 0) adds no position prefix.
  auto lamp = Rule("lwrp1/gpi/3", {}, "On air lamp");
  lamp.LUAScript = "local t = nil\nlocal x = 1\nreturn t.x";
  auto unnamed = Rule("lwrp1/gpi/3", {});
  unnamed.LUAScript = "error('value ' .. valuestr, 0)";
  TConverterRuleFolder studio = Root({Rule("other/x", {}), unnamed});
  studio.Name = "Studio 1";
  TConverterRuleFolder lamps = Root({lamp});
  lamps.Name = "Lamps";
  studio.Folders.push_back(lamps);
  evaluator.SetConverterRules(Root({}, {studio}));

  const std::string lampError = "E[lwrp1/gpi/3] Rule 'Studio 1/Lamps/On air lamp': LUA Script error: Error 2: "
                                "LUAScript:3: attempt to index a nil value (local 't')";
  const auto unnamedError = [](int iValue) {
    return "E[lwrp1/gpi/3] Rule 'Studio 1/#2': LUA Script error: Error 2: value " + std::to_string(iValue);
  };
  // The value 1 is sent twice, and each time the same error is logged again.
  for (const int value : {1, 1, 2}) {
    engine.Events.clear();
    evaluator.HandleParameterStateChange(Change("lwrp1", "gpi/3", TParameterValue::FromInteger(value)));
    EXPECT_EQ(engine.Events, (std::vector<std::string>{lampError, unnamedError(value)}));
  }
}

// Work on long texts that takes few instructions still ends with the budget
// error, which names the rule; the walk goes on.
TEST(RuleEvaluator, WorkOnLongTextsEndsWithTheBudgetErrorNamingItsRule)
{
  TFakeEngine engine;
  auto collaborators = engine.Collaborators();
  collaborators.LuaInstructionBudget = TLuaScriptHost::cDefaultInstructionBudget;
  collaborators.LuaTimeBudget = std::chrono::milliseconds(50);
  TRuleEvaluator evaluator(std::move(collaborators));
  auto mixer = Rule("s/p", {}, "Mixer");
  // string.rep gives 2 × 2^19 = 1,048,576 bytes. Each upper/lower pass is a few instructions but
  // much work, so the time budget of 50 ms also applies.
  mixer.LUAScript = "local s = string.rep('ab', 1 << 19) while true do s = s:upper():lower() end";
  evaluator.SetConverterRules(Root({mixer, Rule("s/p", {"d/after"})}));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  // The three events are the error, the d/after converter line and its send.
  ASSERT_EQ(engine.Events.size(), 3u) << ::testing::PrintToString(engine.Events);
  EXPECT_TRUE(engine.Events[0].starts_with("E[s/p] Rule 'Mixer': LUA Script error: Error 2: ")) << engine.Events[0];
  EXPECT_NE(engine.Events[0].find("script aborted: instruction budget exceeded"), std::string::npos) << engine.Events[0];
  EXPECT_EQ(engine.Events[2], "set d/after int 1 from s/p int 1 ''");
}

TEST(RuleEvaluator, LongScriptTextsAreCutInTheLog)
{
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  auto rule = Rule("s/p", {});
  // The print output of 5000 bytes is cut to 4096. The error text is 4095 'e', then 'é' (two
  // bytes), then 5000 'e', for 9097 bytes. A cut at 4096 would split 'é', so it falls back to
  // 4095.
  rule.LUAScript = "print(string.rep('p', 5000)) error(string.rep('e', 4095) .. '\\u{e9}' .. string.rep('e', 5000), 0)";
  evaluator.SetConverterRules(Root({rule}));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  // A character is never split.
  EXPECT_EQ(engine.Events, (std::vector<std::string>{
                               "I LUA: " + std::string(4096, 'p') + " ... (5000 bytes)",
                               "E[s/p] Rule '#1': LUA Script error: Error 2: " + std::string(4095, 'e') +
                                   " ... (9097 bytes)"}));
}

// A regular expression that does not compile (in the condition filter, the
// rule's or a destination's conversions) makes the rule write nothing; the
// error is logged once per rule tree, and the other rules go on.
TEST(RuleEvaluator, BrokenPatternsStopTheirRuleAndAreLoggedOnce)
{
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  engine.SetKnown("c/x", TParameterValue::FromString("on"));

  auto negated = Filter({"("}, true);  // would pass everything if "(" matched nothing
  negated.FilterRegExp = true;
  auto inRule = Rule("s/p", {"d/1"});
  inRule.Conversions = {negated};
  auto inCondition = Rule("s/p", {"d/2"});
  inCondition.Condition = "c/x";
  // Would match "on" if the pattern compiled.
  inCondition.ConditionFilter.FilterValues = {"on|("};
  inCondition.ConditionFilter.FilterRegExp = true;
  // The broken replace sits on d/4 only, yet d/3 of the same rule is not written either.
  auto replace = TValueConversion::Create(ctStringReplace);
  replace.StringReplaceRegExp = true;
  replace.SearchString = "[";
  auto inDestination = Rule("s/p", {"d/3", "d/4"});
  inDestination.Destinations[1].Conversions = {replace};
  evaluator.SetConverterRules(Root({inRule, inCondition, inDestination, Rule("s/p", {"d/ok"})}));

  const std::vector<std::string> errors = {
      "E Converter: s/p (1) -> error: invalid regular expression \"(\": missing closing parenthesis at offset 1",
      "E Converter: s/p (1) -> error: invalid regular expression \"on|(\": missing closing parenthesis at offset 4",
      "E Converter: s/p (1) -> error: invalid regular expression \"[\": missing terminating ] for character class at offset 1",
  };
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  std::vector<std::string> expected = errors;
  expected.insert(expected.end(), {"I Converter: s/p (1) -> d/ok (1)", "set d/ok int 1 from s/p int 1 ''"});
  EXPECT_EQ(engine.Events, expected);

  engine.Events.clear();
  // The same tree does not log the errors a second time.
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(2)));
  EXPECT_EQ(engine.Events, (std::vector<std::string>{"I Converter: s/p (2) -> d/ok (2)", "set d/ok int 2 from s/p int 2 ''"}));

  // New rules: the errors are told again.
  engine.Events.clear();
  // A new tree, even one holding the same rule, reports the error again.
  evaluator.SetConverterRules(Root({inRule}));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(3)));
  EXPECT_EQ(engine.Events, (std::vector<std::string>{
      "E Converter: s/p (3) -> error: invalid regular expression \"(\": missing closing parenthesis at offset 1"}));
}

TEST(RuleEvaluator, ExpiredSuppressionEntriesAreDropped)
{
  TFakeEngine engine;
  TRuleEvaluator evaluator(engine.Collaborators());
  auto r = Rule("s/p", {});
  r.NoLogging = true;
  // Fifty different paths, each with a 100-tick window, give one suppression entry each.
  for (int i = 0; i < 50; ++i)
    r.Destinations.push_back({"d/" + std::to_string(i), {}, 100});
  evaluator.SetConverterRules(Root({r}));
  evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(1)));
  EXPECT_EQ(evaluator.SuppressionCount(), 50u);

  // None of the written paths ever changes again; a later message of any
  // path clears them out.
  engine.Now += 10'000;
  evaluator.HandleParameterStateChange(Change("other", "q", TParameterValue::FromInteger(1)));
  EXPECT_EQ(evaluator.SuppressionCount(), 0u);
}

TEST(RuleEvaluator, RulesSwappedFromAnotherThreadWhileMessagesFlow)
{
  TFakeEngine engine;
  auto collaborators = engine.Collaborators();
  std::atomic<int> sent{0};
  // Counts sends in an atomic, and a null Log is accepted.
  collaborators.SendSetParameterValue = [&](TSetParameterValueMessage) { ++sent; };
  collaborators.Log = nullptr;
  TRuleEvaluator evaluator(collaborators);
  evaluator.SetConverterRules(Root({Rule("s/p", {"d/x"})}));

  std::atomic<bool> done{false};
  std::thread editor([&] {
    // Each tree holds 1 to 4 rules on s/p, so every message makes at least one send, and the count
    // reaches at least 2000.
    for (int i = 0; !done; ++i) {
      std::vector<TConverterRule> rules;
      for (int k = 0; k <= i % 4; ++k)
        rules.push_back(Rule("s/p", {"d/" + std::to_string(k)}));
      evaluator.SetConverterRules(Root(std::move(rules)));
      (void)evaluator.GetConverterRules()->GetRuleCount();
    }
  });
  for (int i = 0; i < 2000; ++i)
    evaluator.HandleParameterStateChange(Change("s", "p", TParameterValue::FromInteger(i)));
  done = true;
  editor.join();
  EXPECT_GE(sent.load(), 2000);
}

} // namespace

// The VirtualCore logic core: input and computed logics, level and edge
// conditions (an edge counts only for the source that triggered the
// evaluation), interlock groups, loops, and dependency-order evaluation (a
// logic fed by two paths of the same change sees both; no logic ends a pass
// contradicting its sources).

#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/VirtualCore/VirtualCoreLogic.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <numeric>
#include <random>
#include <string>
#include <vector>

namespace {

struct TLogicDefinition {
  int Logic;
  TLogicConcatenation Concatenation;
  std::vector<TLogicSource> Sources;
  int Interlock = 0;
};

struct TStep {
  int Logic;
  bool Value;
  std::vector<std::string> Changes;  // "n=1" / "n=0", in publishing order
};

struct TCase {
  std::string Name;
  std::vector<TLogicDefinition> Logics;
  std::vector<std::string> FirstPass;  // changes of the first evaluation
  std::vector<TStep> Steps;
};

void RunCase(const TCase& iCase)
{
  SCOPED_TRACE(iCase.Name);
  auto config = std::make_unique<TLogicConfigArray>();
  for (const TLogicDefinition& logic : iCase.Logics) {
    (*config)[logic.Logic - 1].Concatenation = logic.Concatenation;
    (*config)[logic.Logic - 1].Sources = logic.Sources;
    (*config)[logic.Logic - 1].Interlock = logic.Interlock;
  }
  std::vector<std::string> changes;
  TVirtualCoreLogicEngine engine(*config, [&](int iLogic, bool iValue) {
    changes.push_back(std::to_string(iLogic) + "=" + (iValue ? "1" : "0"));
  });
  EXPECT_EQ(changes, iCase.FirstPass);
  for (const TStep& step : iCase.Steps) {
    SCOPED_TRACE(std::to_string(step.Logic) + (step.Value ? " on" : " off"));
    changes.clear();
    engine.SetLogic(step.Logic, step.Value);
    EXPECT_EQ(changes, step.Changes);
  }
}

}  // namespace

// The behaviour the logic core promises, case by case.
TEST(VirtualCoreLogic, StatedBehaviour)
{
  const TLogicSource high1{1, lcHigh}, high2{2, lcHigh};
  const TCase cases[] = {
      {"AND of two inputs: the first alone publishes only itself",
       {{3, lcAnd, {high1, high2}}},
       {},
       {{1, true, {"1=1"}}, {2, true, {"2=1", "3=1"}}, {1, false, {"1=0", "3=0"}}, {1, false, {}}}},
      {"a rising edge follows its source on, and counts as false in the falling pass",
       {{5, lcOr, {{4, lcRisingEdge}}}},
       {},
       {{4, true, {"4=1", "5=1"}}, {4, false, {"4=0", "5=0"}}}},
      // 9 = AND(1, not 9) would flip for ever if it were evaluated again
      // after its own change.
      {"a logic that is its own source evaluates once per pass and does not loop",
       {{9, lcAnd, {high1, {9, lcLow}}}, {8, lcOr, {{8, lcLow}}}},
       {"8=1"},  // the first pass publishes what comes out true
       {{1, true, {"1=1", "9=1"}}, {1, false, {"1=0", "9=0"}}, {1, true, {"1=1", "9=1"}}, {8, false, {}}}},
      {"interlock: switching one on switches the others of its group off where they were on",
       {{10, lcOr, {}, 7}, {11, lcOr, {}, 7}, {12, lcOr, {}, 7}, {13, lcOr, {}, 8}},
       {},
       {{10, true, {"10=1"}}, {11, true, {"11=1", "10=0"}}, {13, true, {"13=1"}}, {12, true, {"12=1", "11=0"}},
        {10, true, {"10=1", "12=0"}}, {10, false, {"10=0"}}}},
      {"computed logics and numbers outside 1..4095 are not set from outside",
       {{3, lcAnd, {high1, high2}}},
       {},
       {{3, true, {}}, {0, true, {}}, {4096, true, {}}}},
  };
  for (const TCase& c : cases) RunCase(c);
}

// An edge source counts only in the evaluation triggered by its own change
// (the source that changed last before the logic is evaluated).
TEST(VirtualCoreLogic, EdgesCountOnlyForTheTrigger)
{
  const TLogicSource high1{1, lcHigh};
  const TCase cases[] = {
      {"a rising edge counts only in the pass of its own change",
       {{6, lcOr, {{4, lcRisingEdge}, high1}}},
       {},
       {{4, true, {"4=1", "6=1"}}, {1, true, {"1=1"}}, {1, false, {"1=0", "6=0"}}, {4, false, {"4=0"}},
        {4, false, {}}}},
      {"a falling edge and a low level",
       {{7, lcAnd, {{1, lcFallingEdge}}}, {8, lcAnd, {{1, lcLow}}}},
       {"8=1"},
       {{1, true, {"1=1", "8=0"}}, {1, false, {"1=0", "7=1", "8=1"}}}},
      // 2 follows 1; 3 = AND(rising 1, rising 2): one change triggers both,
      // but 3 is triggered by 2, so the edge of 1 does not count.
      {"AND of two rising edges where one follows the other stays off",
       {{2, lcOr, {high1}}, {3, lcAnd, {{1, lcRisingEdge}, {2, lcRisingEdge}}}},
       {},
       {{1, true, {"1=1", "2=1"}}, {1, false, {"1=0", "2=0"}}}},
      {"the same with the follower numbered after the AND",
       {{4, lcOr, {high1}}, {3, lcAnd, {{1, lcRisingEdge}, {4, lcRisingEdge}}}},
       {},
       {{1, true, {"1=1", "4=1"}}, {1, false, {"1=0", "4=0"}}}},
      {"the edge of the follower counts, the edge of the first source does not",
       {{2, lcOr, {high1}}, {3, lcAnd, {{2, lcRisingEdge}, high1}}, {4, lcAnd, {{1, lcRisingEdge}, {2, lcHigh}}}},
       {},
       {{1, true, {"1=1", "2=1", "3=1"}}}},
      {"an edge counts once in a chain of edges",
       {{2, lcOr, {{1, lcRisingEdge}}}, {3, lcOr, {{2, lcRisingEdge}}}, {4, lcOr, {{2, lcFallingEdge}}}},
       {},
       {{1, true, {"1=1", "2=1", "3=1"}}, {1, false, {"1=0", "2=0", "3=0", "4=1"}}}},
      {"edges do not count in the first pass, but do count for what it switches on",
       {{2, lcOr, {{1, lcLow}}}, {3, lcOr, {{1, lcFallingEdge}}}, {4, lcOr, {{2, lcRisingEdge}}}},
       {"2=1", "4=1"},
       {{1, true, {"1=1", "2=0", "4=0"}}}},
  };
  for (const TCase& c : cases) RunCase(c);
}

// A logic is evaluated once per change, after all of its changed sources have
// settled, whatever the numbering; loops settle in one pass.
TEST(VirtualCoreLogic, DependencyOrder)
{
  const TLogicSource high1{1, lcHigh}, high2{2, lcHigh}, high3{3, lcHigh};
  const TCase cases[] = {
      {"a logic that is its own source does not loop",
       {{9, lcOr, {high1, {9, lcHigh}}}},
       {},
       {{1, true, {"1=1", "9=1"}}, {1, false, {"1=0"}}, {9, false, {}}}},  // 9 holds itself on
      {"a loop between two logics settles in one pass",
       {{10, lcOr, {high1, {11, lcHigh}}}, {11, lcOr, {{10, lcHigh}}}},
       {},
       {{1, true, {"1=1", "10=1", "11=1"}}, {1, false, {"1=0"}}}},
      {"writing the value a logic already has reports, sends and propagates nothing",
       {{3, lcOr, {{1, lcLow}}}},
       {"3=1"},
       {{1, false, {}}, {1, true, {"1=1", "3=0"}}, {1, true, {}}, {1, false, {"1=0", "3=1"}}}},
      // Diamond: 4 = AND(2, 3), 2 = 1, 3 = 1: 4 sees both 2 and 3 changed.
      {"a diamond sees both paths",
       {{2, lcAnd, {high1}}, {3, lcAnd, {high1}}, {4, lcAnd, {high2, high3}}},
       {},
       {{1, true, {"1=1", "2=1", "3=1", "4=1"}}, {1, false, {"1=0", "2=0", "3=0", "4=0"}}}},
      {"a long chain in reverse number order",
       {{30, lcAnd, {high1}}, {20, lcAnd, {{30, lcHigh}}}, {10, lcAnd, {{20, lcHigh}, {30, lcHigh}}}},
       {},
       {{1, true, {"1=1", "30=1", "20=1", "10=1"}}}},
  };
  for (const TCase& c : cases) RunCase(c);
}

// A logic switched on with an interlock group switches off the group's others
// that the pass has not reached, once what its change reaches is evaluated;
// a computed logic of a group goes first where what reads the group waits for
// it, and whatever a switch-off reaches is evaluated again.
TEST(VirtualCoreLogic, InterlockGroups)
{
  const TLogicSource high50{50, lcHigh}, low52{52, lcLow};
  const TCase cases[] = {
      {"a follower switched on keeps its interlock partner off",
       {{20, lcOr, {}, 5}, {21, lcOr, {{20, lcHigh}}, 5}, {22, lcOr, {}, 5}},
       {},
       {{22, true, {"22=1"}}, {20, true, {"20=1", "21=1", "22=0"}}}},
      {"an input switched on: its partner goes off after its dependants, which are evaluated again",
       {{40, lcAnd, {{41, lcHigh}, {42, lcLow}}}, {41, lcOr, {}, 3}, {42, lcOr, {}, 3}},
       {},
       {{42, true, {"42=1"}}, {41, true, {"41=1", "42=0", "40=1"}}, {42, true, {"42=1", "40=0", "41=0"}}}},
      {"a computed logic switched on: its partner goes off before the change's other dependants",
       {{51, lcOr, {high50}, 8}, {52, lcOr, {}, 8}, {53, lcAnd, {high50, low52}}},
       {},
       {{52, true, {"52=1"}}, {50, true, {"50=1", "51=1", "52=0", "53=1"}}, {50, false, {"50=0", "51=0", "53=0"}}}},
      {"readers of the partner numbered before the switching logic: no glitch",
       {{44, lcAnd, {high50, {52, lcHigh}}}, {45, lcAnd, {high50, low52}}, {51, lcOr, {high50}, 8}, {52, lcOr, {}, 8}},
       {},
       {{52, true, {"52=1"}}, {50, true, {"50=1", "51=1", "52=0", "45=1"}}}},
      // 81 reads 80 and switches 72 off, which 80 reads: a loop through the
      // interlock, so 80 is evaluated before the switch-off and again after it.
      {"a loop through an interlock: what the switch-off reaches is evaluated again",
       {{80, lcAnd, {high50, {72, lcLow}}}, {81, lcOr, {high50, {80, lcHigh}}, 9}, {72, lcOr, {}, 9}},
       {},
       {{72, true, {"72=1"}}, {50, true, {"50=1", "81=1", "72=0", "80=1"}}}},
      {"of two followers in one group the first switched on holds the other off",
       {{30, lcOr, {{31, lcHigh}}, 4}, {32, lcOr, {{31, lcHigh}}, 4}},
       {},
       {{31, true, {"31=1", "30=1"}}, {31, false, {"31=0", "30=0"}}}},
      // 104 and 107 share a group, and 104 reads 107 through 110 and 108:
      // no loop, so 104 is evaluated after 108, also in the first pass.
      {"a computed group logic reading its partner through others follows them",
       {{104, lcAnd, {{108, lcHigh}}, 20}, {107, lcOr, {}, 20}, {108, lcAnd, {{110, lcLow}}}, {110, lcAnd, {{107, lcHigh}}}},
       {"108=1", "104=1"},
       {{107, true, {"107=1", "110=1", "108=0", "104=0"}}}},
      // 214 on reaches 213 through 211, which changes: 213 is evaluated (and
      // stays on) before the group is switched off, so it stays on.
      {"a group logic the change reaches keeps the value it evaluates to",
       {{213, lcOr, {{211, lcHigh}, {201, lcHigh}}, 21}, {211, lcAnd, {{214, lcHigh}, {216, lcHigh}}}, {214, lcOr, {}, 21}},
       {},
       {{201, true, {"201=1", "213=1"}}, {216, true, {"216=1"}}, {214, true, {"214=1", "211=1"}}}},
      // With 216 off, 211 does not change, so nothing reaches 213.
      {"a group logic the change could reach but does not goes off",
       {{213, lcOr, {{211, lcHigh}, {201, lcHigh}}, 21}, {211, lcAnd, {{214, lcHigh}, {216, lcHigh}}}, {214, lcOr, {}, 21}},
       {},
       {{201, true, {"201=1", "213=1"}}, {214, true, {"214=1", "213=0"}}}},
  };
  for (const TCase& c : cases) RunCase(c);
}

namespace {

// A logic's function over iValues; an edge source counts only when its logic
// is iTrigger (-1: none).
bool LogicFunction(const TLogicConfig& iLogic, const std::vector<bool>& iValues, int iTrigger)
{
  const bool isAnd = iLogic.Concatenation == lcAnd;
  bool result = isAnd;
  for (const TLogicSource& source : iLogic.Sources) {
    const bool w = iValues[source.Logic];
    bool counts = false;
    switch (source.Condition) {
    case lcHigh: counts = w; break;
    case lcLow: counts = !w; break;
    case lcRisingEdge: counts = w && source.Logic == iTrigger; break;
    case lcFallingEdge: counts = !w && source.Logic == iTrigger; break;
    }
    result = isAnd ? result && counts : result || counts;
  }
  return result;
}

// The core as a plain depth-first walk, to hold the engine against: a change
// evaluates what reads it at once (with itself as the trigger), each logic is
// visited once per pass, and a logic switched on with an interlock group then
// switches off the group's logics not yet visited.
struct TWalkModel {
  const TLogicConfigArray& Config;
  std::vector<bool> Values = std::vector<bool>(cVirtualCoreLogicCount + 1, false);
  std::vector<std::vector<int>> Dependants = std::vector<std::vector<int>>(cVirtualCoreLogicCount + 1);
  std::vector<std::vector<int>> Groups = std::vector<std::vector<int>>(cVirtualCoreInterlockCount + 1);
  std::vector<char> Visited, Evaluated, MayChange;
  // The walk evaluated a logic before something it reads had settled: a
  // source the pass could still change, a computed logic of that source's
  // group (which could still switch it off), or a source visited later. Its
  // result may then contradict the sources, and the engine's is the settled
  // one; otherwise the two are the same.
  bool Unsettled = false;

  explicit TWalkModel(const TLogicConfigArray& iConfig) : Config(iConfig)
  {
    for (int n = 1; n <= cVirtualCoreLogicCount; ++n) {
      for (const TLogicSource& source : Config[n - 1].Sources) Dependants[source.Logic].push_back(n);
      if (Config[n - 1].Interlock > 0) Groups[Config[n - 1].Interlock].push_back(n);
    }
  }
  void NewPass()
  {
    Visited = Evaluated = MayChange = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
    Unsettled = false;
  }
  void Create()
  {
    NewPass();
    for (int n = 1; n <= cVirtualCoreLogicCount; ++n) MayChange[n] = !Config[n - 1].Sources.empty();
    for (int n = 1; n <= cVirtualCoreLogicCount; ++n)
      if (!Config[n - 1].Sources.empty()) Evaluate(n, -1);
  }
  void Set(int iLogic, bool iValue)
  {
    NewPass();
    Reach(iLogic);
    Apply(iLogic, iValue);
  }
  void Reach(int iFrom)
  {
    for (const int d : Dependants[iFrom])
      if (!MayChange[d]) MayChange[d] = 1, Reach(d);
  }
  void Apply(int n, bool v)
  {
    if (Visited[n]) return;
    Visited[n] = 1;
    for (const int d : Dependants[n]) Unsettled = Unsettled || Evaluated[d];
    if (Values[n] == v) return;
    Values[n] = v;
    for (const int d : Dependants[n]) Evaluate(d, n);
    const int group = Config[n - 1].Interlock;
    if (!v || group == 0) return;
    for (const int j : Groups[group]) {
      if (Visited[j]) continue;
      Reach(j);
      Apply(j, false);
    }
  }
  void Evaluate(int n, int iTrigger)
  {
    if (Visited[n]) return;
    const auto unsettled = [&](int iLogic) { return MayChange[iLogic] && !Visited[iLogic]; };
    for (const TLogicSource& source : Config[n - 1].Sources) {
      Unsettled = Unsettled || unsettled(source.Logic);
      for (const int m : Groups[Config[source.Logic - 1].Interlock])
        Unsettled = Unsettled || (m != n && !Config[m - 1].Sources.empty() && unsettled(m));
    }
    Evaluated[n] = 1;
    Apply(n, LogicFunction(Config[n - 1], Values, iTrigger));
  }
};

}  // namespace

// Acyclic configurations at random, with level and edge sources and interlock
// groups of inputs and computed logics, held against the walk after the first
// pass and after every write (the walk starting from the engine's values):
// - no level logic ends a pass contradicting its sources, except one an
//   interlock holds off;
// - where the walk evaluates every logic after what it reads has settled, the
//   engine's values are the walk's (so are the logics of each group on).
TEST(VirtualCoreLogic, RandomLevelConfigurationsEndEveryPassSettled)
{
  std::mt19937 random(20261214);
  const auto pick = [&](int iCount) { return static_cast<int>(random() % static_cast<unsigned>(iCount)); };
  const TLogicCondition conditions[] = {lcHigh, lcLow, lcHigh, lcLow, lcRisingEdge, lcFallingEdge};
  for (int configuration = 0; configuration < 3000; ++configuration) {
    SCOPED_TRACE("configuration " + std::to_string(configuration));
    // 24 logics with numbers from 1..80 in random order: the first 8 in
    // dependency order are inputs, each other reads 1..3 logics before it.
    std::vector<int> numbers(80);
    std::iota(numbers.begin(), numbers.end(), 1);
    std::shuffle(numbers.begin(), numbers.end(), random);
    numbers.resize(24);
    auto config = std::make_unique<TLogicConfigArray>();
    const int inputs = 8;
    for (int rank = inputs; rank < 24; ++rank) {
      TLogicConfig& logic = (*config)[numbers[rank] - 1];
      logic.Concatenation = pick(2) == 0 ? lcAnd : lcOr;
      for (int s = pick(3); s >= 0; --s)
        logic.Sources.push_back({numbers[pick(rank)], conditions[pick(6)]});
    }
    for (const int n : numbers) (*config)[n - 1].Interlock = pick(5) < 2 ? 0 : 1 + pick(3);

    TVirtualCoreLogicEngine engine(*config, [](int, bool) {});
    TWalkModel walk(*config);
    walk.Create();
    const auto check = [&](const std::string& iPass) {
      SCOPED_TRACE(iPass);
      std::vector<bool> values(cVirtualCoreLogicCount + 1, false);
      for (const int n : numbers) values[n] = engine.Value(n);
      for (const int n : numbers) {
        const TLogicConfig& logic = (*config)[n - 1];
        const bool level = std::all_of(logic.Sources.begin(), logic.Sources.end(), [](const TLogicSource& iSource) {
          return iSource.Condition == lcHigh || iSource.Condition == lcLow;
        });
        if (logic.Sources.empty() || !level || (logic.Interlock > 0 && !values[n])) continue;
        ASSERT_EQ(values[n], LogicFunction(logic, values, -1)) << "logic " << n << " contradicts its sources";
      }
      if (walk.Unsettled) return;
      // The same values, and so the same logics of each group on.
      for (const int n : numbers) ASSERT_EQ(values[n], walk.Values[n]) << "logic " << n << " differs from the walk";
    };
    check("first pass");
    if (HasFatalFailure()) return;
    for (int write = 0; write < 20; ++write) {
      const int input = numbers[pick(inputs)];
      const bool value = pick(2) == 0;
      for (const int n : numbers) walk.Values[n] = engine.Value(n);
      walk.Set(input, value);
      engine.SetLogic(input, value);
      check("write " + std::to_string(write) + ": " + std::to_string(input) + (value ? " on" : " off"));
      if (HasFatalFailure()) return;
    }
  }
}

TEST(VirtualCoreLogic, ConfigurationJsonForm)
{
  TLogicConfig logic;
  logic.Name = "On Air";
  logic.InitialValue = true;
  logic.Concatenation = lcOr;
  logic.Interlock = 3;
  logic.Sources = {{5, lcRisingEdge}, {4095, lcLow}};
  const IPersistentObjectPtr written = NewPersistentObject();
  logic.GetConfig(*written);
  EXPECT_EQ(written->AsJSon(false, false),
            R"({"Name":"On Air","InitialValue":true,"Concatenation":"OR","Interlock":3,"Sources":[)"
            R"({"Logic":5,"Condition":"RisingEdge"},{"Logic":4095,"Condition":"Low"}]})");

  TLogicConfig read;
  read.SetConfig(ParsePersistentStorage(
                     R"({"Concatenation":"or","Sources":[{"Logic":4095,"Condition":"Sideways"},{},{"Logic":1}]})")
                     ->AsObject());
  EXPECT_EQ(read.Concatenation, lcAnd);  // only "OR" exactly
  EXPECT_EQ(read.Sources, (std::vector<TLogicSource>{{4095, lcHigh}, {1, lcHigh}, {1, lcHigh}}));
  EXPECT_TRUE(read.IsConfigured());
  // A source that is no object is a problem too; the others are read.
  TLogicConfig notObject;
  try {
    notObject.SetConfig(ParsePersistentStorage(R"({"Sources":[{"Logic":7},3]})")->AsObject());
    ADD_FAILURE() << "read without error";
  } catch (const ESettingOutOfRange& e) {
    EXPECT_STREQ(e.what(), "Sources/2 3 is not an object");
  }
  EXPECT_EQ(notObject.Sources, (std::vector<TLogicSource>{{7, lcHigh}}));
  // A logic number no core has is a range problem (every source is read all the same).
  TLogicConfig wrong;
  try {
    wrong.SetConfig(ParsePersistentStorage(R"({"Sources":[{"Logic":2},{"Logic":9999},{"Logic":-4}]})")->AsObject());
    ADD_FAILURE() << "no range problem";
  } catch (const ESettingOutOfRange& e) {
    EXPECT_STREQ(e.what(), "Sources/2/Logic 9999 is out of range 1..4095");
  }
  EXPECT_EQ(wrong.Sources.size(), 3u);
  TLogicConfig empty;
  empty.SetConfig(ParsePersistentStorage(R"({"Interlock":2,"InitialValue":true})")->AsObject());
  EXPECT_FALSE(empty.IsConfigured());
  const IPersistentObjectPtr emptyWritten = NewPersistentObject();
  empty.GetConfig(*emptyWritten);
  EXPECT_EQ(emptyWritten->AsJSon(false, false), R"({"InitialValue":true,"Interlock":2,"Sources":[]})");
}
// Every logic in one chain of NOTs, numbered up and numbered down: the first
// pass and each write settle the whole chain (4094 logics deep) in one pass.
TEST(VirtualCoreLogic, AChainOfEveryLogicSettles)
{
  for (const bool numberedUp : {true, false}) {
    SCOPED_TRACE(numberedUp ? "numbered up" : "numbered down");
    const auto logicAt = [&](int iPlace) { return numberedUp ? iPlace : cVirtualCoreLogicCount + 1 - iPlace; };
    auto config = std::make_unique<TLogicConfigArray>();
    for (int place = 2; place <= cVirtualCoreLogicCount; ++place)
      (*config)[logicAt(place) - 1].Sources = {{logicAt(place - 1), lcLow}};
    TVirtualCoreLogicEngine engine(*config, [](int, bool) {});
    for (const bool input : {false, true, false}) {
      engine.SetLogic(logicAt(1), input);
      for (int place = 1; place <= cVirtualCoreLogicCount; ++place)
        ASSERT_EQ(engine.Value(logicAt(place)), input != (place % 2 == 0)) << "place " << place;
    }
  }
}

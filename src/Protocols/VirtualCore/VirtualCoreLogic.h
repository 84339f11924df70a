#pragma once
// The logic core of the "VirtualCore" connection type: 4095 Boolean logics,
// each set from outside (an input logic: no sources) or computed from source
// logics combined by AND or OR, with level and edge conditions and interlock
// groups. Pure code without sockets or threads; the connection publishes the
// changes and serves them to ECP clients.
//
// A change runs one pass, depth first: a changed logic passes its change on
// to the logics that read it, in number order, each evaluated with the
// source that changed last in the pass as its trigger; a logic is reached
// once per change of a source. Before a logic is evaluated, what it reads and
// the pass may still change is evaluated first (its sources that a change of
// the pass reaches, and the computed logics of their interlock groups, which
// may still switch them off), so a logic fed twice by the same change (a
// diamond) sees the final values of both paths. The first pass evaluates
// every computed logic, in number order, in the same way.
//
// An edge source counts only when its logic is that trigger and changed in
// the direction of the edge; so two edge sources on different logics never
// count in the same evaluation, and an edge counts as false in a pass started
// elsewhere.
//
// A logic switched on with an interlock group, once what its change reaches
// has been evaluated, switches off the group's logics the pass has not set,
// switched off or reached (a logic evaluated early for one that waits for it
// is not reached by that); they stay off for the rest of the pass, and what
// reads them is evaluated again, also where it was evaluated before. A logic
// of that group evaluated a second time later in the pass does not come on
// either. So no
// logic ends a pass contradicting its sources, except one an interlock holds
// off and inside a loop of logics (a loop is followed once per change).
//
// A write of the value a logic already has changes, reports and sends nothing.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Storage/PersistentStorageInterface.h"

#include <array>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

inline constexpr int cVirtualCoreLogicCount = 4095;
// Interlock groups a logic can belong to (0: none).
inline constexpr int cVirtualCoreInterlockCount = 256;

enum TLogicCondition { lcHigh, lcLow, lcRisingEdge, lcFallingEdge };

constexpr auto EnumTableOf(TLogicCondition)
{
  return MakeEnumTable<TLogicCondition>("lc", {
      {.Value = lcHigh, .Key = "High"},
      {.Value = lcLow, .Key = "Low"},
      {.Value = lcRisingEdge, .Key = "RisingEdge", .Caption = "Rising Edge"},
      {.Value = lcFallingEdge, .Key = "FallingEdge", .Caption = "Falling Edge"},
  });
}

enum TLogicConcatenation { lcAnd, lcOr };

constexpr auto EnumTableOf(TLogicConcatenation)
{
  return MakeEnumTable<TLogicConcatenation>("lc", {
      {.Value = lcAnd, .Key = "And", .Caption = "AND"},
      {.Value = lcOr, .Key = "Or", .Caption = "OR"},
  });
}

struct TLogicSource {
  int Logic = 1;  // 1..4095
  TLogicCondition Condition = lcHigh;

  void GetConfig(IPersistentObject& ioConfig) const;
  // "Logic" limited to 1..4095 (missing: 1); "Condition" by key, else High.
  void SetConfig(const IPersistentObjectPtr& iConfig);
  bool operator==(const TLogicSource&) const = default;
};

struct TLogicConfig {
  std::string Name;
  bool InitialValue = false;  // kept in the configuration; logics start false
  TLogicConcatenation Concatenation = lcAnd;
  int Interlock = 0;  // interlock group; 0: none
  std::vector<TLogicSource> Sources;

  void GetConfig(IPersistentObject& ioConfig) const;
  void SetConfig(const IPersistentObjectPtr& iConfig);
  // A name or at least one source: written to the configuration.
  bool IsConfigured() const { return !Name.empty() || !Sources.empty(); }
};

using TLogicConfigArray = std::array<TLogicConfig, cVirtualCoreLogicCount>;  // logic n at n - 1

class TVirtualCoreLogicEngine {
public:
  // Called for every change, inside the pass (under the engine's lock).
  using TChangeEvent = std::function<void(int iLogic, bool iValue)>;

  // Builds the logic table and evaluates every computed logic once (no edge
  // counts then); changes of that first pass are reported to iOnChange.
  TVirtualCoreLogicEngine(const TLogicConfigArray& iConfig, TChangeEvent iOnChange);

  // Sets input logic iLogic and runs the pass; a computed logic and numbers
  // outside 1..4095 are left alone. Serialised by the engine's lock.
  void SetLogic(int iLogic, bool iValue);

  bool Value(int iLogic) const;
  // An input logic (no sources): set from outside.
  bool IsSettable(int iLogic) const;

private:
  struct TPass;
  struct TLogicInfo {
    bool Settable = true;
    bool Value = false;
    std::vector<int> Dependants;  // logics naming this one as a source, ascending, once per naming source
  };

  // Stores a change, reports it, evaluates what reads the logic (each in
  // list order, after the sources it waits for) and, when it switches a
  // logic of an interlock group on, then switches off the group's logics the
  // pass has not visited.
  void Apply(TPass& ioPass, int iLogic, bool iValue);
  void SwitchGroupOff(TPass& ioPass, int iLogic);
  // Switches a group member off for the rest of the pass.
  void SwitchOff(TPass& ioPass, int iLogic);
  // Settles iLogic's sources, then evaluates it where a source changed since
  // it was last evaluated (or in the first pass) and applies the result.
  void EvaluateAndApply(TPass& ioPass, int iLogic);
  // Evaluates iLogic and applies the result, unless another logic of its
  // interlock group switched the group off in the pass and it would come on.
  void EvaluateOnce(TPass& ioPass, int iLogic);
  // Evaluates first what iLogic waits for: its sources the pass may still
  // change, and the computed logics of their interlock groups, which may
  // still switch them off.
  void SettleSources(TPass& ioPass, int iLogic);
  // A source outside iLogic's loop changed after iLogic was last evaluated
  // (a logic in no loop is a loop of its own).
  bool DueFromOutsideItsLoop(const TPass& iPass, int iLogic) const;
  // Numbers the loops of logics (strongly connected through their sources).
  void FindLoops();
  // Everything iFrom reaches may change in the pass.
  void MarkMayChange(TPass& ioPass, int iFrom) const;
  // iLogic's function over the current values, with the source that changed
  // last in the pass as the trigger of its edge sources.
  bool Evaluate(const TPass& iPass, int iLogic) const;

  const TLogicConfigArray& fConfig;
  TChangeEvent fOnChange;
  std::array<TLogicInfo, cVirtualCoreLogicCount + 1> fLogicInfo;  // index = logic number; 0 unused
  std::array<std::vector<int>, cVirtualCoreInterlockCount + 1> fGroups;  // the logics of each group, ascending
  std::array<std::vector<int>, cVirtualCoreInterlockCount + 1> fComputedInGroups;  // those with sources
  // Per logic, its loop: logics that reach one another through their sources share one.
  std::array<int, cVirtualCoreLogicCount + 1> fLoop{};
  mutable std::mutex fLock;
};

#pragma once
// The logic core of the "VirtualCore" connection type: 4095 Boolean logics,
// each set from outside (an input logic: no sources) or computed from source
// logics combined by AND or OR, with level and edge conditions and interlock
// groups. Pure code without sockets or threads; the connection publishes the
// changes and serves them to ECP clients.
//
// A change runs one pass: the changed logic is stored, then every logic that
// depends on a logic changed in the pass is evaluated, after all of its own
// changed sources have settled (dependency order), so a logic fed twice by
// the same change (a diamond) sees the final values of both paths.
//
// Every evaluation has one trigger: the source that changed last in the pass
// before the logic is evaluated. An edge source counts only when its logic is
// that trigger and changed in the direction of the edge; so two edge sources
// on different logics never count in the same evaluation, and an edge counts
// as false in a pass started elsewhere. Where no source reads a value that is
// still to change, this is the result of a depth-first walk that evaluates a
// logic when the first of its sources changes; the dependency order differs
// only where such a walk would evaluate a logic before all of its changed
// sources have settled, and then yields the settled result.
//
// A logic switched on with an interlock group switches the others of its group
// off at once, except those its change reaches and those already set or
// evaluated in the pass; they stay off for the rest of the pass. A computed
// logic that may switch on with a group is evaluated before the dependants of
// the group's other logics, and whatever a switch-off reaches that was
// evaluated before it is evaluated again, so no logic ends a pass
// contradicting its sources (except inside a loop of logics, evaluated once
// per round, and a logic an interlock holds off).
//
// A write of the value a logic already has changes, reports and sends nothing.

#include "Classes/EnumHelpers.h"
#include "Classes/PersistentStorageInterface.h"

#include <array>
#include <functional>
#include <mutex>
#include <span>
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

  // Stores a change, reports it and, when it switches a logic of an interlock
  // group on, switches the group's other logics off at once.
  void Apply(TPass& ioPass, int iLogic, bool iValue);
  void SwitchGroupOff(TPass& ioPass, int iLogic);
  // iLogic's function over the current values, with the source that changed
  // last in the pass as the trigger of its edge sources.
  bool Evaluate(const TPass& iPass, int iLogic) const;
  // Evaluates iSeeds and every logic depending on a change of the pass, each
  // after its changed sources; then, round by round, what the interlock
  // switch-offs of the round before reach, until nothing is switched off.
  void Propagate(TPass& ioPass, const std::vector<int>& iSeeds);
  // The logics that depend, directly or through others, on iFrom, without
  // those the pass holds (set or switched off).
  std::vector<int> Reached(const TPass& iPass, std::span<const int> iFrom) const;
  // iLogics in dependency order (sources before dependants, a computed logic
  // of an interlock group before the dependants of the group's other logics;
  // a cycle's members in number order; unrelated logics by their smallest
  // number).
  std::vector<int> DependencyOrder(const std::vector<int>& iLogics) const;

  const TLogicConfigArray& fConfig;
  TChangeEvent fOnChange;
  std::array<TLogicInfo, cVirtualCoreLogicCount + 1> fLogicInfo;  // index = logic number; 0 unused
  std::array<std::vector<int>, cVirtualCoreInterlockCount + 1> fGroups;  // the logics of each group, ascending
  mutable std::mutex fLock;
};

#include "Protocols/VirtualCore/VirtualCoreLogic.h"

#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Storage/PersistentStorage.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// Records

void TLogicSource::GetConfig(IPersistentObject& ioConfig) const
{
  ioConfig.SetNumber("Logic", Logic);
  ioConfig.SetString("Condition", TEnum<TLogicCondition>::ToKey(Condition));
}

void TLogicSource::SetConfig(const IPersistentObjectPtr& iConfig)
{
  Logic = static_cast<int>(ReadLimitedInteger(*iConfig, "Logic", 1, 1, cVirtualCoreLogicCount));
  Condition = TEnum<TLogicCondition>::FromKeyDef(iConfig->FindString("Condition", ""), lcHigh);
}

void TLogicConfig::GetConfig(IPersistentObject& ioConfig) const
{
  if (!Name.empty()) ioConfig.SetString("Name", Name);
  if (InitialValue) ioConfig.SetBoolean("InitialValue", true);
  if (Concatenation == lcOr) ioConfig.SetString("Concatenation", "OR");
  if (Interlock != 0) ioConfig.SetNumber("Interlock", Interlock);
  const IPersistentArrayPtr sources = ioConfig.CreateArray("Sources");
  for (const TLogicSource& source : Sources) source.GetConfig(*sources->AddObject());
}

void TLogicConfig::SetConfig(const IPersistentObjectPtr& iConfig)
{
  Name = iConfig->FindString("Name", "");
  InitialValue = iConfig->FindBoolean("InitialValue", false);
  Concatenation = iConfig->FindString("Concatenation", "") == "OR" ? lcOr : lcAnd;
  TSettingRecordsReader reader;
  Interlock = 0;
  reader.Read("", [&] {
    Interlock = static_cast<int>(ReadLimitedInteger(*iConfig, "Interlock", 0, 0, cVirtualCoreInterlockCount));
  });
  Sources.clear();
  reader.Read("", [&] {
    ReadRecordList(*iConfig, "Sources",
                   [&](int, const IPersistentObjectPtr& iSource) { Sources.emplace_back().SetConfig(iSource); });
  });
  reader.Finish();
}

// ---------------------------------------------------------------------------
// TVirtualCoreLogicEngine

struct TVirtualCoreLogicEngine::TPass {
  // Set, switched off, or reached by a change passed on in the pass: an
  // interlock leaves it alone. (Being evaluated early for a logic that waits
  // for it does not count.)
  std::vector<char> Visited = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Set from outside, or held off by an interlock: not evaluated (again) in the pass.
  std::vector<char> Held = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Reached by a change of the pass (every computed logic in the first pass):
  // its value may still change, so what reads it waits for it.
  std::vector<char> MayChange = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Being evaluated or passing its change on (a loop stops here).
  std::vector<char> Busy = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // A computed logic in the first pass: evaluated at least once.
  std::vector<char> Seed = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Has switched its interlock group off in the pass.
  std::vector<char> SwitchedGroup = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Per interlock group: one of its logics switched the others off in the pass.
  std::vector<char> GroupSwitched = std::vector<char>(cVirtualCoreInterlockCount + 1, 0);
  std::vector<int> ChangeOrder = std::vector<int>(cVirtualCoreLogicCount + 1, 0);  // 0: unchanged, else 1, 2, ...
  // The number of changes when the logic was last evaluated; -1: not yet.
  std::vector<int> EvaluatedAt = std::vector<int>(cVirtualCoreLogicCount + 1, -1);
  // The number of changes when the logic was last found with nothing to do; -1: never.
  std::vector<int> IdleAt = std::vector<int>(cVirtualCoreLogicCount + 1, -1);
  std::vector<int> ChangedList;  // in order of change
  int Waiting = 0;  // evaluations for logics that wait for them, running inside one another
  bool Changed(int iLogic) const { return ChangeOrder[iLogic] != 0; }
  int Changes() const { return static_cast<int>(ChangedList.size()); }
  // A source changed after the logic was last evaluated in the pass.
  bool Due(int iLogic, const std::vector<TLogicSource>& iSources) const
  {
    const int evaluatedAt = std::max(EvaluatedAt[iLogic], 0);
    return std::any_of(iSources.begin(), iSources.end(),
                       [&](const TLogicSource& iSource) { return ChangeOrder[iSource.Logic] > evaluatedAt; });
  }
};

TVirtualCoreLogicEngine::TVirtualCoreLogicEngine(const TLogicConfigArray& iConfig, TChangeEvent iOnChange)
    : fConfig(iConfig), fOnChange(std::move(iOnChange))
{
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n) {
    const TLogicConfig& logic = fConfig[n - 1];
    fLogicInfo[n].Settable = logic.Sources.empty();
    for (const TLogicSource& source : logic.Sources)
      if (source.Logic >= 1 && source.Logic <= cVirtualCoreLogicCount) fLogicInfo[source.Logic].Dependants.push_back(n);
    if (logic.Interlock > 0 && logic.Interlock <= cVirtualCoreInterlockCount) {
      fGroups[logic.Interlock].push_back(n);
      if (!logic.Sources.empty()) fComputedInGroups[logic.Interlock].push_back(n);
    }
  }
  FindLoops();
  std::lock_guard lock(fLock);
  TPass pass;
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n)
    pass.MayChange[n] = pass.Seed[n] = !fLogicInfo[n].Settable;
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n)
    if (pass.Seed[n]) EvaluateAndApply(pass, n);
}

void TVirtualCoreLogicEngine::FindLoops()
{
  // Strongly connected components over the sources (Tarjan, without recursion).
  const int count = cVirtualCoreLogicCount + 1;
  std::vector<int> index(count, -1), low(count, 0);
  std::vector<char> onStack(count, 0);
  std::vector<int> stack;
  int nextIndex = 0, nextLoop = 0;
  struct TFrame {
    int Logic;
    size_t Next;
  };
  for (int start = 1; start < count; ++start) {
    if (index[start] >= 0) continue;
    std::vector<TFrame> frames{{start, 0}};
    index[start] = low[start] = nextIndex++;
    stack.push_back(start);
    onStack[start] = 1;
    while (!frames.empty()) {
      TFrame& frame = frames.back();
      const std::vector<int>& dependants = fLogicInfo[frame.Logic].Dependants;
      if (frame.Next < dependants.size()) {
        const int to = dependants[frame.Next++];
        if (index[to] < 0) {
          index[to] = low[to] = nextIndex++;
          stack.push_back(to);
          onStack[to] = 1;
          frames.push_back({to, 0});
        } else if (onStack[to]) {
          low[frame.Logic] = std::min(low[frame.Logic], index[to]);
        }
        continue;
      }
      const int logic = frame.Logic;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().Logic] = std::min(low[frames.back().Logic], low[logic]);
      if (low[logic] != index[logic]) continue;
      for (int m = -1; m != logic;) {
        m = stack.back();
        stack.pop_back();
        onStack[m] = 0;
        fLoop[m] = nextLoop;
      }
      ++nextLoop;
    }
  }
}

bool TVirtualCoreLogicEngine::Value(int iLogic) const
{
  std::lock_guard lock(fLock);
  return iLogic >= 1 && iLogic <= cVirtualCoreLogicCount && fLogicInfo[iLogic].Value;
}

bool TVirtualCoreLogicEngine::IsSettable(int iLogic) const
{
  return iLogic >= 1 && iLogic <= cVirtualCoreLogicCount && fLogicInfo[iLogic].Settable;
}

void TVirtualCoreLogicEngine::SetLogic(int iLogic, bool iValue)
{
  if (!IsSettable(iLogic)) return;
  std::lock_guard lock(fLock);
  if (fLogicInfo[iLogic].Value == iValue) return;
  TPass pass;
  pass.Held[iLogic] = pass.Visited[iLogic] = 1;
  MarkMayChange(pass, iLogic);
  Apply(pass, iLogic, iValue);
}

void TVirtualCoreLogicEngine::Apply(TPass& ioPass, int iLogic, bool iValue)
{
  if (ioPass.Waiting == 0) ioPass.Visited[iLogic] = 1;
  TLogicInfo& info = fLogicInfo[iLogic];
  if (info.Value == iValue) return;
  info.Value = iValue;
  ioPass.ChangedList.push_back(iLogic);
  ioPass.ChangeOrder[iLogic] = ioPass.Changes();
  fOnChange(iLogic, iValue);
  const char wasBusy = ioPass.Busy[iLogic];
  ioPass.Busy[iLogic] = 1;
  for (const int dependant : info.Dependants) EvaluateAndApply(ioPass, dependant);
  if (iValue) SwitchGroupOff(ioPass, iLogic);
  ioPass.Busy[iLogic] = wasBusy;
}

void TVirtualCoreLogicEngine::SwitchGroupOff(TPass& ioPass, int iLogic)
{
  const int group = fConfig[iLogic - 1].Interlock;
  if (group <= 0 || group > cVirtualCoreInterlockCount || ioPass.SwitchedGroup[iLogic]) return;
  // Once per pass is enough: after that every logic of the group is visited.
  ioPass.SwitchedGroup[iLogic] = ioPass.GroupSwitched[group] = 1;
  for (const int j : fGroups[group])
    if (j != iLogic && !ioPass.Visited[j]) SwitchOff(ioPass, j);
}

void TVirtualCoreLogicEngine::SwitchOff(TPass& ioPass, int iLogic)
{
  // Off for the rest of the pass; what reads it is evaluated again, also
  // where it was evaluated before.
  ioPass.Held[iLogic] = ioPass.Visited[iLogic] = 1;
  MarkMayChange(ioPass, iLogic);
  Apply(ioPass, iLogic, false);
}

void TVirtualCoreLogicEngine::EvaluateAndApply(TPass& ioPass, int iLogic)
{
  if (ioPass.Held[iLogic] || ioPass.Busy[iLogic]) return;
  // Not evaluated in the pass and nothing changed since it was last found idle.
  if (ioPass.EvaluatedAt[iLogic] < 0 && ioPass.IdleAt[iLogic] == ioPass.Changes()) return;
  ioPass.Busy[iLogic] = 1;
  SettleSources(ioPass, iLogic);
  // Settling its sources may have switched it off.
  if (!ioPass.Held[iLogic]) {
    if ((ioPass.Seed[iLogic] && ioPass.EvaluatedAt[iLogic] < 0) || ioPass.Due(iLogic, fConfig[iLogic - 1].Sources)) {
      EvaluateOnce(ioPass, iLogic);
      // A source outside its loop changed while it passed its own change on
      // (through an interlock): once more. Each time needs a logic switched
      // off or evaluated for the first time since the last, so this ends;
      // the bound only makes that plain.
      for (int again = 0; again < cVirtualCoreLogicCount && !ioPass.Held[iLogic] && DueFromOutsideItsLoop(ioPass, iLogic);
           ++again)
        EvaluateOnce(ioPass, iLogic);
    } else if (ioPass.EvaluatedAt[iLogic] < 0) {
      ioPass.IdleAt[iLogic] = ioPass.Changes();
    } else if (ioPass.Waiting == 0) {
      ioPass.Visited[iLogic] = 1;  // evaluated early, reached now
    }
  }
  ioPass.Busy[iLogic] = 0;
}

void TVirtualCoreLogicEngine::EvaluateOnce(TPass& ioPass, int iLogic)
{
  const bool again = ioPass.EvaluatedAt[iLogic] >= 0;
  ioPass.EvaluatedAt[iLogic] = ioPass.Changes();
  const bool value = Evaluate(ioPass, iLogic);
  const int group = fConfig[iLogic - 1].Interlock;
  if (again && value && !fLogicInfo[iLogic].Value && group > 0 && group <= cVirtualCoreInterlockCount &&
      ioPass.GroupSwitched[group] && !ioPass.SwitchedGroup[iLogic]) {
    // Evaluated again after another logic of its group came on in the pass
    // and switched the group off: it stays off for the rest of the pass.
    ioPass.Held[iLogic] = ioPass.Visited[iLogic] = 1;
    return;
  }
  Apply(ioPass, iLogic, value);
}

bool TVirtualCoreLogicEngine::DueFromOutsideItsLoop(const TPass& iPass, int iLogic) const
{
  const std::vector<TLogicSource>& sources = fConfig[iLogic - 1].Sources;
  return std::any_of(sources.begin(), sources.end(), [&](const TLogicSource& iSource) {
    return iPass.ChangeOrder[iSource.Logic] > iPass.EvaluatedAt[iLogic] && fLoop[iSource.Logic] != fLoop[iLogic];
  });
}

void TVirtualCoreLogicEngine::SettleSources(TPass& ioPass, int iLogic)
{
  const auto settle = [&](int iSource) {
    if (!ioPass.MayChange[iSource] || ioPass.EvaluatedAt[iSource] >= 0 || ioPass.Held[iSource]) return;
    ++ioPass.Waiting;
    EvaluateAndApply(ioPass, iSource);
    --ioPass.Waiting;
  };
  for (const TLogicSource& source : fConfig[iLogic - 1].Sources) {
    settle(source.Logic);
    // A computed logic of the source's interlock group may yet come on and
    // switch the source off.
    const int group = fConfig[source.Logic - 1].Interlock;
    if (group <= 0 || group > cVirtualCoreInterlockCount) continue;
    for (const int member : fComputedInGroups[group]) settle(member);
  }
}

void TVirtualCoreLogicEngine::MarkMayChange(TPass& ioPass, int iFrom) const
{
  std::vector<int> stack{iFrom};
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    for (const int dependant : fLogicInfo[n].Dependants) {
      if (ioPass.MayChange[dependant]) continue;
      ioPass.MayChange[dependant] = 1;
      stack.push_back(dependant);
    }
  }
}

bool TVirtualCoreLogicEngine::Evaluate(const TPass& iPass, int iLogic) const
{
  const TLogicConfig& logic = fConfig[iLogic - 1];
  const bool isAnd = logic.Concatenation == lcAnd;
  int trigger = -1;
  for (const TLogicSource& source : logic.Sources)
    if (iPass.Changed(source.Logic) && (trigger < 0 || iPass.ChangeOrder[source.Logic] > iPass.ChangeOrder[trigger]))
      trigger = source.Logic;
  bool result = isAnd;
  for (const TLogicSource& source : logic.Sources) {
    const bool w = fLogicInfo[source.Logic].Value;
    bool counts = false;
    switch (source.Condition) {
    case lcHigh: counts = w; break;
    case lcLow: counts = !w; break;
    case lcRisingEdge: counts = w && source.Logic == trigger; break;
    case lcFallingEdge: counts = !w && source.Logic == trigger; break;
    }
    result = isAnd ? result && counts : result || counts;
  }
  return result;
}

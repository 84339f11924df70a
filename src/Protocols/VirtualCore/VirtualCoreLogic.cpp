#include "Protocols/VirtualCore/VirtualCoreLogic.h"

#include "Classes/ConnectionSettings.h"
#include "Classes/PersistentStorage.h"

#include <algorithm>
#include <queue>
#include <span>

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
  IPersistentArrayPtr sources = NewPersistentArray();
  reader.Read("", [&] { sources = ReadListSetting(*iConfig, "Sources"); });
  for (int i = 0; i < sources->GetCount(); ++i) {
    const IPersistentStoragePtr item = sources->GetItem(i);
    if (item->GetType() != ptObject) continue;
    TLogicSource source;
    reader.Read("Sources/" + std::to_string(i + 1), [&] { source.SetConfig(item->AsObject()); });
    Sources.push_back(source);
  }
  reader.Finish();
}

// ---------------------------------------------------------------------------
// TVirtualCoreLogicEngine

struct TVirtualCoreLogicEngine::TPass {
  // Set or evaluated in the pass: an interlock switch-off leaves it alone.
  std::vector<char> Visited = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  // Set from outside or switched off by an interlock: never changes again in the pass.
  std::vector<char> Held = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  std::vector<int> ChangeOrder = std::vector<int>(cVirtualCoreLogicCount + 1, 0);  // 0: unchanged, else 1, 2, ...
  // The number of changes when the logic was last evaluated; -1: not yet.
  std::vector<int> EvaluatedAt = std::vector<int>(cVirtualCoreLogicCount + 1, -1);
  std::vector<int> ChangedList;  // in order of change
  std::vector<int> SwitchedOff;  // by interlocks, in order of change
  bool Changed(int iLogic) const { return ChangeOrder[iLogic] != 0; }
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
  std::vector<int> computed;
  for (int n = 1; n <= cVirtualCoreLogicCount; ++n) {
    const TLogicConfig& logic = fConfig[n - 1];
    fLogicInfo[n].Settable = logic.Sources.empty();
    if (!logic.Sources.empty()) computed.push_back(n);
    for (const TLogicSource& source : logic.Sources)
      if (source.Logic >= 1 && source.Logic <= cVirtualCoreLogicCount) fLogicInfo[source.Logic].Dependants.push_back(n);
    if (logic.Interlock > 0 && logic.Interlock <= cVirtualCoreInterlockCount) fGroups[logic.Interlock].push_back(n);
  }
  std::lock_guard lock(fLock);
  TPass pass;
  Propagate(pass, computed);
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
  pass.Held[iLogic] = 1;
  Apply(pass, iLogic, iValue);
  Propagate(pass, {});
}

void TVirtualCoreLogicEngine::Apply(TPass& ioPass, int iLogic, bool iValue)
{
  ioPass.Visited[iLogic] = 1;
  TLogicInfo& info = fLogicInfo[iLogic];
  if (info.Value == iValue) return;
  info.Value = iValue;
  ioPass.ChangedList.push_back(iLogic);
  ioPass.ChangeOrder[iLogic] = static_cast<int>(ioPass.ChangedList.size());
  fOnChange(iLogic, iValue);
  if (iValue) SwitchGroupOff(ioPass, iLogic);
}

void TVirtualCoreLogicEngine::SwitchGroupOff(TPass& ioPass, int iLogic)
{
  const int group = fConfig[iLogic - 1].Interlock;
  if (group <= 0 || group > cVirtualCoreInterlockCount) return;
  // What the change reaches follows it in this pass, as does what the pass
  // has already set or evaluated; the others go off and stay off.
  std::vector<char> follows(cVirtualCoreLogicCount + 1, 0);
  for (const int n : Reached(ioPass, std::span<const int>(&iLogic, 1))) follows[n] = 1;
  for (const int j : fGroups[group]) {
    if (ioPass.Visited[j] || follows[j]) continue;
    ioPass.Held[j] = 1;
    const bool wasOn = fLogicInfo[j].Value;
    Apply(ioPass, j, false);
    if (wasOn) ioPass.SwitchedOff.push_back(j);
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

void TVirtualCoreLogicEngine::Propagate(TPass& ioPass, const std::vector<int>& iSeeds)
{
  // First round: the seeds (the first pass) and what the changes so far reach.
  std::vector<int> round = Reached(ioPass, ioPass.ChangedList);
  round.insert(round.end(), iSeeds.begin(), iSeeds.end());
  std::sort(round.begin(), round.end());
  round.erase(std::unique(round.begin(), round.end()), round.end());
  std::vector<char> seed(cVirtualCoreLogicCount + 1, 0);
  for (const int n : iSeeds) seed[n] = 1;
  while (!round.empty()) {
    const size_t switchedOff = ioPass.SwitchedOff.size();
    // Each logic once per round, after its sources; only a change of one of
    // its sources since it was last evaluated (or the first pass) makes it evaluate.
    for (const int n : DependencyOrder(round)) {
      if (ioPass.Held[n]) continue;
      if (!(seed[n] && ioPass.EvaluatedAt[n] < 0) && !ioPass.Due(n, fConfig[n - 1].Sources)) continue;
      ioPass.EvaluatedAt[n] = static_cast<int>(ioPass.ChangedList.size());
      Apply(ioPass, n, Evaluate(ioPass, n));
    }
    // Every logic a switch-off reaches is settled again, those evaluated
    // before it included. Each round needs a new switch-off, and a logic is
    // switched off once per pass, so the rounds end.
    round = Reached(ioPass, std::span<const int>(ioPass.SwitchedOff).subspan(switchedOff));
  }
}

std::vector<int> TVirtualCoreLogicEngine::Reached(const TPass& iPass, std::span<const int> iFrom) const
{
  std::vector<char> reached(cVirtualCoreLogicCount + 1, 0);
  std::vector<int> result;
  std::vector<int> stack(iFrom.begin(), iFrom.end());
  while (!stack.empty()) {
    const int n = stack.back();
    stack.pop_back();
    for (const int dependant : fLogicInfo[n].Dependants) {
      if (iPass.Held[dependant] || reached[dependant]) continue;
      reached[dependant] = 1;
      result.push_back(dependant);
      stack.push_back(dependant);
    }
  }
  return result;
}

std::vector<int> TVirtualCoreLogicEngine::DependencyOrder(const std::vector<int>& iLogics) const
{
  // Nodes: the logics, and after them one node per interlock group that
  // stands between a computed logic of the group and the dependants of all
  // of the group's logics (which its switching on may switch off).
  // Strongly connected components (Tarjan), then the components in dependency
  // order, the one with the smallest number first among those that are ready.
  constexpr int cFirstGroupNode = cVirtualCoreLogicCount + 1;
  const int count = cFirstGroupNode + cVirtualCoreInterlockCount;
  std::vector<char> member(count, 0);
  for (const int n : iLogics) {
    member[n] = 1;
    if (const int group = fConfig[n - 1].Interlock; group > 0 && !fLogicInfo[n].Settable)
      member[cFirstGroupNode + group - 1] = 1;
  }
  // The nodes that follow iNode, among the members.
  const auto successors = [&](int iNode) {
    std::vector<int> result;
    const auto addDependants = [&](int iLogic) {
      for (const int dependant : fLogicInfo[iLogic].Dependants)
        if (member[dependant]) result.push_back(dependant);
    };
    if (iNode < cFirstGroupNode) {
      addDependants(iNode);
      if (const int group = fConfig[iNode - 1].Interlock; group > 0 && member[cFirstGroupNode + group - 1])
        result.push_back(cFirstGroupNode + group - 1);
    } else {
      for (const int logic : fGroups[iNode - cFirstGroupNode + 1]) addDependants(logic);
    }
    return result;
  };

  std::vector<int> index(count, -1), low(count, 0), component(count, -1);
  std::vector<char> onStack(count, 0);
  std::vector<int> stack;
  std::vector<std::vector<int>> components;
  std::vector<std::vector<int>> next(count);  // each member's successors, made once
  int nextIndex = 0;

  struct TFrame {
    int Node;
    size_t Next;
  };
  for (int start = 1; start < count; ++start) {
    if (!member[start] || index[start] >= 0) continue;
    next[start] = successors(start);
    std::vector<TFrame> frames{{start, 0}};
    index[start] = low[start] = nextIndex++;
    stack.push_back(start);
    onStack[start] = 1;
    while (!frames.empty()) {
      TFrame& frame = frames.back();
      if (frame.Next < next[frame.Node].size()) {
        const int to = next[frame.Node][frame.Next++];
        if (index[to] < 0) {
          index[to] = low[to] = nextIndex++;
          stack.push_back(to);
          onStack[to] = 1;
          next[to] = successors(to);
          frames.push_back({to, 0});
        } else if (onStack[to]) {
          low[frame.Node] = std::min(low[frame.Node], index[to]);
        }
        continue;
      }
      const int node = frame.Node;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().Node] = std::min(low[frames.back().Node], low[node]);
      if (low[node] != index[node]) continue;
      std::vector<int> members;
      for (int m = -1; m != node;) {
        m = stack.back();
        stack.pop_back();
        onStack[m] = 0;
        component[m] = static_cast<int>(components.size());
        members.push_back(m);
      }
      std::sort(members.begin(), members.end());
      components.push_back(std::move(members));
    }
  }

  // Kahn over the components.
  std::vector<int> waiting(components.size(), 0);
  for (size_t c = 0; c < components.size(); ++c)
    for (const int n : components[c])
      for (const int to : next[n])
        if (component[to] != static_cast<int>(c)) ++waiting[component[to]];
  using TReady = std::pair<int, size_t>;  // smallest member, component
  std::priority_queue<TReady, std::vector<TReady>, std::greater<>> ready;
  for (size_t c = 0; c < components.size(); ++c)
    if (waiting[c] == 0) ready.push({components[c].front(), c});
  std::vector<int> order;
  while (!ready.empty()) {
    const size_t c = ready.top().second;
    ready.pop();
    for (const int n : components[c]) {
      if (n < cFirstGroupNode) order.push_back(n);
      for (const int to : next[n])
        if (component[to] != static_cast<int>(c) && --waiting[component[to]] == 0)
          ready.push({components[component[to]].front(), static_cast<size_t>(component[to])});
    }
  }
  return order;
}

#include "Protocols/VirtualCore/VirtualCoreLogic.h"

#include "Classes/ConnectionSettings.h"
#include "Classes/PersistentStorage.h"

#include <algorithm>
#include <queue>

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
  const IPersistentArrayPtr sources = iConfig->FindArrayOrEmpty("Sources");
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
  std::vector<char> Visited = std::vector<char>(cVirtualCoreLogicCount + 1, 0);
  std::vector<int> ChangeOrder = std::vector<int>(cVirtualCoreLogicCount + 1, 0);  // 0: unchanged, else 1, 2, ...
  std::vector<int> ChangedList;  // in order of change
  std::vector<int> Interlocks;   // logics switched on with an interlock group, in order of change
  bool Changed(int iLogic) const { return ChangeOrder[iLogic] != 0; }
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
  TLogicInfo& info = fLogicInfo[iLogic];
  if (info.Value == iValue && !info.Reported) {
    // Every logic starts false without a report; a write of the value it
    // already has changes nothing, but tells its value once, so that it shows
    // as known rather than unknown.
    info.Reported = true;
    fOnChange(iLogic, iValue);
    return;
  }
  TPass pass;
  Apply(pass, iLogic, iValue);
  Propagate(pass, {});
}

void TVirtualCoreLogicEngine::Apply(TPass& ioPass, int iLogic, bool iValue)
{
  if (ioPass.Visited[iLogic]) return;
  ioPass.Visited[iLogic] = 1;
  TLogicInfo& info = fLogicInfo[iLogic];
  if (info.Value == iValue) return;
  info.Value = iValue;
  info.Reported = true;
  ioPass.ChangedList.push_back(iLogic);
  ioPass.ChangeOrder[iLogic] = static_cast<int>(ioPass.ChangedList.size());
  fOnChange(iLogic, iValue);
  if (iValue && fConfig[iLogic - 1].Interlock > 0) ioPass.Interlocks.push_back(iLogic);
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
  std::vector<char> seed(cVirtualCoreLogicCount + 1, 0);
  for (const int n : iSeeds) seed[n] = 1;
  std::vector<int> affected = iSeeds;
  std::vector<char> collected(cVirtualCoreLogicCount + 1, 0);
  size_t propagated = 0;  // changes whose dependants are collected
  size_t interlocked = 0;  // interlock groups applied
  for (;;) {
    // The unvisited logics reachable from the new changes through unvisited logics.
    std::vector<int> stack;
    for (; propagated < ioPass.ChangedList.size(); ++propagated) stack.push_back(ioPass.ChangedList[propagated]);
    while (!stack.empty()) {
      const int n = stack.back();
      stack.pop_back();
      for (const int dependant : fLogicInfo[n].Dependants) {
        if (ioPass.Visited[dependant] || collected[dependant]) continue;
        collected[dependant] = 1;
        affected.push_back(dependant);
        stack.push_back(dependant);
      }
    }
    if (affected.empty()) {
      // Everything the changes so far caused is settled: the next interlock
      // group switches its other members off (those not yet set in the pass).
      if (interlocked == ioPass.Interlocks.size()) return;
      const int on = ioPass.Interlocks[interlocked++];
      const int group = fConfig[on - 1].Interlock;
      for (int j = 1; j <= cVirtualCoreLogicCount; ++j)
        if (fConfig[j - 1].Interlock == group && !ioPass.Visited[j]) Apply(ioPass, j, false);
      continue;
    }
    const std::vector<int> order = DependencyOrder(affected);
    affected.clear();
    std::fill(collected.begin(), collected.end(), 0);
    for (const int n : order) {
      if (ioPass.Visited[n]) continue;
      // Only a change of one of its sources (or the first pass) makes a logic evaluate.
      const auto& sources = fConfig[n - 1].Sources;
      if (!seed[n] && std::none_of(sources.begin(), sources.end(),
                                   [&](const TLogicSource& iSource) { return ioPass.Changed(iSource.Logic); }))
        continue;
      Apply(ioPass, n, Evaluate(ioPass, n));
    }
    std::fill(seed.begin(), seed.end(), 0);
  }
}

std::vector<int> TVirtualCoreLogicEngine::DependencyOrder(const std::vector<int>& iLogics) const
{
  // Strongly connected components (Tarjan), then the components in dependency
  // order, the one with the smallest number first among those that are ready.
  const int count = cVirtualCoreLogicCount + 1;
  std::vector<char> member(count, 0);
  for (const int n : iLogics) member[n] = 1;
  std::vector<int> index(count, -1), low(count, 0), component(count, -1);
  std::vector<char> onStack(count, 0);
  std::vector<int> stack;
  std::vector<std::vector<int>> components;
  int nextIndex = 0;

  struct TFrame {
    int Logic;
    size_t Next;
  };
  std::vector<int> sorted = iLogics;
  std::sort(sorted.begin(), sorted.end());
  for (const int start : sorted) {
    if (index[start] >= 0) continue;
    std::vector<TFrame> frames{{start, 0}};
    index[start] = low[start] = nextIndex++;
    stack.push_back(start);
    onStack[start] = 1;
    while (!frames.empty()) {
      TFrame& frame = frames.back();
      const std::vector<int>& dependants = fLogicInfo[frame.Logic].Dependants;
      if (frame.Next < dependants.size()) {
        const int next = dependants[frame.Next++];
        if (!member[next]) continue;
        if (index[next] < 0) {
          index[next] = low[next] = nextIndex++;
          stack.push_back(next);
          onStack[next] = 1;
          frames.push_back({next, 0});
        } else if (onStack[next]) {
          low[frame.Logic] = std::min(low[frame.Logic], index[next]);
        }
        continue;
      }
      const int logic = frame.Logic;
      frames.pop_back();
      if (!frames.empty()) low[frames.back().Logic] = std::min(low[frames.back().Logic], low[logic]);
      if (low[logic] != index[logic]) continue;
      std::vector<int> members;
      for (int m = -1; m != logic;) {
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
      for (const int dependant : fLogicInfo[n].Dependants)
        if (member[dependant] && component[dependant] != static_cast<int>(c)) ++waiting[component[dependant]];
  using TReady = std::pair<int, size_t>;  // smallest member, component
  std::priority_queue<TReady, std::vector<TReady>, std::greater<>> ready;
  for (size_t c = 0; c < components.size(); ++c)
    if (waiting[c] == 0) ready.push({components[c].front(), c});
  std::vector<int> order;
  while (!ready.empty()) {
    const size_t c = ready.top().second;
    ready.pop();
    for (const int n : components[c]) {
      order.push_back(n);
      for (const int dependant : fLogicInfo[n].Dependants)
        if (member[dependant] && component[dependant] != static_cast<int>(c) && --waiting[component[dependant]] == 0)
          ready.push({components[component[dependant]].front(), static_cast<size_t>(component[dependant])});
    }
  }
  return order;
}

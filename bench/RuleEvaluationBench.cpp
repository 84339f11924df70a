// The converter's handler for one parameter state change, with rule trees of
// growing size and fake outputs (no bus, no cache).

#include <benchmark/benchmark.h>

#include <string>

#include "Classes/Rules/RuleEvaluation.h"

namespace {

// iCount rules in folders of 100, each on its own source, each writing one
// destination through a linear scale.
TConverterRuleFolder MakeTree(int64_t iCount, bool iNoLogging)
{
  TConverterRuleFolder root;
  TValueConversion scale = TValueConversion::Create(ctScale);
  scale.ScaleFactor = 2;
  for (int64_t i = 0; i < iCount; ++i) {
    if (i % 100 == 0)
      root.Folders.emplace_back().Name = "folder " + std::to_string(i / 100);
    TConverterRule rule = TConverterRule::NewFromSource("dev/in/" + std::to_string(i));
    rule.NoLogging = iNoLogging;
    rule.Conversions.push_back(scale);
    rule.Destinations.push_back({"out/level/" + std::to_string(i), {}, 0});
    root.Folders.back().Rules.push_back(std::move(rule));
  }
  return root;
}

TRuleEvaluator::TCollaborators FakeCollaborators(int64_t& ioSent)
{
  TRuleEvaluator::TCollaborators c;
  c.GetParameterState = [](const std::string&, const std::string&) { return std::optional<TParameterState>(); };
  c.SendSetParameterValue = [&ioSent](TSetParameterValueMessage iMessage) {
    benchmark::DoNotOptimize(iMessage);
    ++ioSent;
  };
  c.Log = [](TLogMessage iMessage) { benchmark::DoNotOptimize(iMessage); };
  return c;
}

TParameterStateChangeMessage Change(std::string iParameter, int64_t iValue)
{
  TParameterState state;
  state.CurrentValue = TParameterValue::FromInteger(iValue);
  state.ValueKnown = true;
  return TParameterStateChangeMessage::Create("dev", std::move(iParameter), state);
}

// One rule of the tree fires: conversion, log line, write request.
void BM_HandleMatchingRule(benchmark::State& state)
{
  int64_t sent = 0;
  TRuleEvaluator evaluator(FakeCollaborators(sent));
  evaluator.SetConverterRules(MakeTree(state.range(0), state.range(1) != 0));
  const auto message = Change("in/" + std::to_string(state.range(0) / 2), 7);
  for (auto _ : state)
    evaluator.HandleParameterStateChange(message);
  state.counters["sent"] = static_cast<double>(sent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleMatchingRule)
    ->ArgNames({"rules", "nolog"})
    ->ArgsProduct({{10, 1000, 100000}, {0, 1}});

// A change no rule listens to: the common case on a busy installation.
void BM_HandleNoMatchingRule(benchmark::State& state)
{
  int64_t sent = 0;
  TRuleEvaluator evaluator(FakeCollaborators(sent));
  evaluator.SetConverterRules(MakeTree(state.range(0), false));
  const auto message = Change("meter/left", 7);
  for (auto _ : state)
    evaluator.HandleParameterStateChange(message);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleNoMatchingRule)->ArgName("rules")->Arg(10)->Arg(1000)->Arg(100000);

// A rule with a small script: a fresh Lua state per run. The scripts: a
// comparison and a write; the same with the library calls that are charged
// (texts and lists read, a small sort); a loop long enough for the budget's
// hook to run a few times.
void BM_HandleRuleWithScript(benchmark::State& state)
{
  static const char* const cScripts[] = {
      "if value > 5 then setparameter('out/level/1', value * 2) end",
      "local t = {value, 3, 9, 1, 4} table.sort(t) "
      "setparameter('out/level/1', tonumber(string.format('%d', t[5])) + utf8.len('fader') + ('x'):byte() "
      "+ math.max(table.unpack(t)))",
      "local s = 0 for i = 1, 5000 do s = s + i end setparameter('out/level/1', s)"};
  int64_t sent = 0;
  TRuleEvaluator evaluator(FakeCollaborators(sent));
  TConverterRuleFolder root;
  TConverterRule rule = TConverterRule::NewFromSource("dev/in/1");
  rule.NoLogging = true;
  rule.LUAScript = cScripts[state.range(0)];
  root.Rules.push_back(rule);
  evaluator.SetConverterRules(root);
  const auto message = Change("in/1", 7);
  for (auto _ : state)
    evaluator.HandleParameterStateChange(message);
  state.counters["sent"] = static_cast<double>(sent);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleRuleWithScript)->ArgName("script")->DenseRange(0, 2);

// Swapping the rule tree (index build), as an edit in the rule tree does.
void BM_SetConverterRules(benchmark::State& state)
{
  int64_t sent = 0;
  TRuleEvaluator evaluator(FakeCollaborators(sent));
  const TConverterRuleFolder tree = MakeTree(state.range(0), false);
  for (auto _ : state)
    evaluator.SetConverterRules(tree);
}
BENCHMARK(BM_SetConverterRules)->ArgName("rules")->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

} // namespace

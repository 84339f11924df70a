// Log lines and protocol payloads go through the compact writers and the parser
// on every parameter change; these measure one typical message.
#include "Classes/Storage/PersistentStorage.h"

#include <benchmark/benchmark.h>

namespace {

IPersistentObjectPtr LogLikeObject()
{
  return NewPersistentObject()
      ->SetString("Time", "2024-05-01T12:34:56.789")
      ->SetNumber("Level", 1)
      ->SetString("Connection", "a1b2c3d4")
      ->SetString("Text", "Parameter fader/3/on changed to 1 (caf\xC3\xA9 / studio)")
      ->SetNumber("Value", 0.75);
}

void BM_WriteCompactEscaped(benchmark::State& state)
{
  auto object = LogLikeObject();
  for (auto _ : state) benchmark::DoNotOptimize(object->AsJSon(false, true));
}
BENCHMARK(BM_WriteCompactEscaped);

void BM_WriteIndentedEscaped(benchmark::State& state)
{
  auto object = LogLikeObject();
  for (auto _ : state) benchmark::DoNotOptimize(object->AsJSon(true, true));
}
BENCHMARK(BM_WriteIndentedEscaped);

void BM_ParseCompact(benchmark::State& state)
{
  std::string text = LogLikeObject()->AsJSon(false, false);
  for (auto _ : state) benchmark::DoNotOptimize(ParsePersistentStorage(text));
}
BENCHMARK(BM_ParseCompact);

}  // namespace

// Helpers on the road of a parameter change and of every log line.
#include "Classes/Values/DateTime.h"
#include "Classes/Text/Regex.h"
#include "Classes/Text/TextCompare.h"

#include <benchmark/benchmark.h>

#include <string>

// CachedRegex is called inside the loop, so each iteration includes its lookup as well as the
// match.
static void BM_CachedRegexMatch(benchmark::State& state)
{
  const std::string name = "fader/12/on";
  for (auto _ : state)
    benchmark::DoNotOptimize(CachedRegex(R"(^fader/(\d+)/on$)")->Match(name));
}
BENCHMARK(BM_CachedRegexMatch);

static void BM_DateTimeToISO8601(benchmark::State& state)
{
  // The time is read once, so the loop measures formatting only.
  const TDateTime now = NowLocal();
  for (auto _ : state)
    benchmark::DoNotOptimize(DateTimeToISO8601(now, true));
}
BENCHMARK(BM_DateTimeToISO8601);

static void BM_NaturalCompare(benchmark::State& state)
{
  // The two names differ only in their number, 12 against 112.
  const std::string a = "connection/fader/12/level";
  const std::string b = "connection/fader/112/level";
  for (auto _ : state)
    benchmark::DoNotOptimize(NaturalCompare(a, b));
}
BENCHMARK(BM_NaturalCompare);

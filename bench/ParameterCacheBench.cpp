// Reads from the parameter cache (rule conditions, REST and Ember+ readers)
// and the log writer's open/append/close per line.

#include "Classes/Log/LogWriter.h"
#include "Classes/Parameters/ParameterCache.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Registers iParameters float read-write parameters named fader/1/level through fader/N/level as
// the static parameters of connection "console".
void FillCache(TParameterCache& ioCache, int iParameters)
{
  std::vector<TParameterInfo> infos;
  for (int i = 1; i <= iParameters; ++i)
    infos.push_back(TParameterInfo::Create("fader/" + std::to_string(i) + "/level", "Fader", "",
                                           TParameterValueDefinition::NewFloat(), paReadWrite));
  // All parameters are handed over in one call rather than one call each.
  ioCache.SetStaticParameters("console", infos);
}

void BM_ParameterCacheTryGetState(benchmark::State& iState)
{
  TSimpleMQBus bus;
  TParameterCache cache(bus);
  FillCache(cache, static_cast<int>(iState.range(0)));
  // Looks up the middle entry, so it is neither the first nor the last: with 100 parameters this
  // is fader/50/level.
  const std::string parameter = "fader/" + std::to_string(iState.range(0) / 2) + "/level";
  // One state object is reused, so the loop measures the lookup and copy-out rather than
  // constructing a state.
  TParameterState state;
  for (auto _ : iState)
    benchmark::DoNotOptimize(cache.TryGetParameterState("console", parameter, state));
}
BENCHMARK(BM_ParameterCacheTryGetState)->Arg(100)->Arg(10000);

void BM_ParameterCacheGetSorted(benchmark::State& iState)
{
  TSimpleMQBus bus;
  TParameterCache cache(bus);
  FillCache(cache, static_cast<int>(iState.range(0)));
  // The returned cache of the whole connection is kept alive by DoNotOptimize, so building it is
  // not optimized away.
  for (auto _ : iState)
    benchmark::DoNotOptimize(cache.GetParameterCache("console"));
}
BENCHMARK(BM_ParameterCacheGetSorted)->Arg(100)->Arg(1000);

void BM_LogWriterWriteLine(benchmark::State& iState)
{
  // The process ID in the folder name keeps parallel benchmark processes from sharing log files.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("ordalink-bench-log-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  {
    TSimpleMQBus bus;
    TLogWriter writer(bus, folder.string());
    const TLogMessage message = TLogMessage::Create(llInfo, "console", "Converter: console/fader/1/level (0.5) -> x/y (0.5)");
    for (auto _ : iState)
      writer.WriteLogMessage(message);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LogWriterWriteLine);

}  // namespace

// The in-process road of a parameter change: UpdateParameter on connection A,
// the bus, the parameter cache and rule evaluation, a set-value message, the
// write queue of connection B and its DoSetParameter — through a real engine
// with 10, 1,000 and 100,000 rules (one of them on the changing parameter),
// with 1, 10 and 100 rules firing on each change, and with 10, 1,000 and
// 5,000 idle connections beside the two on the road.

#include "AllocationCounter.h"

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

class TBenchConfigData final
    : public TConnectionConfigDataClass<TBenchConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Bench";
  static constexpr std::string_view ClassDescription = "Benchmark Connection";
};

class TBenchConnection;
std::atomic<TBenchConnection*> gSource{nullptr};
std::atomic<TBenchConnection*> gSink{nullptr};

class TBenchConnection final : public TConnectionOf<TBenchConfigData, TBaseParameterConnection> {
public:
  TBenchConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
      : TConnectionOf(iContext, iConfigData)
  {
    if (GetConnectionID() == "src") gSource = this;
    if (GetConnectionID() == "dst") gSink = this;
  }
  ~TBenchConnection() override
  {
    TBenchConnection* self = this;
    gSource.compare_exchange_strong(self, nullptr);
    self = this;
    gSink.compare_exchange_strong(self, nullptr);
  }

  void Report(int64_t iValue) { UpdateParameter("x", TParameterValue::FromInteger(iValue), false); }

  void WaitForWrites(int64_t iCount)
  {
    std::unique_lock<std::mutex> lock(fLock);
    fChanged.wait(lock, [&] { return fWrites >= iCount; });
  }
  int64_t Writes()
  {
    std::lock_guard<std::mutex> lock(fLock);
    return fWrites;
  }

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override
  {
    ioInfo.Handled = true;
    std::lock_guard<std::mutex> lock(fLock);
    ++fWrites;
    fChanged.notify_all();
  }

private:
  std::mutex fLock;
  std::condition_variable fChanged;
  int64_t fWrites = 0;
};

struct TRoad {
  explicit TRoad(int iRules, int iFiring = 1, int iConnections = 2)
  {
    fFolder = std::filesystem::temp_directory_path() / ("ordalink-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(fFolder);
    CreateDataFolder(fFolder.string());
    fRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TBenchConnection, TBenchConfigData>());

    std::string rules = R"({"Source":"src/x","NoLogging":true,"Destinations":[{"Parameter":"dst/y"}]})";
    for (int i = 1; i < iFiring; ++i)
      rules += R"(,{"Source":"src/x","NoLogging":true,"Destinations":[{"Parameter":"dst/y"}]})";
    for (int i = iFiring; i < iRules; ++i)
      rules += fmt::format(R"(,{{"Source":"other{}/p{}","NoLogging":true,"Destinations":[{{"Parameter":"dst/z"}}]}})",
                           i % 97, i);
    std::string connections = R"({"Type":"Bench","ID":"src"},{"Type":"Bench","ID":"dst"})";
    for (int i = 2; i < iConnections; ++i)
      connections += fmt::format(R"(,{{"Type":"Bench","ID":"idle{}"}})", i);
    const std::string config = R"({"Connections":[)" + connections + R"(],"ConverterRules":{"Rules":[)" + rules +
                               "]}}";
    ParsePersistentStorage(config)->Save((fFolder / "config.json").string());

    TEngineOptions options;
    options.DataFolder = fFolder.string();
    options.Registry = &fRegistry;
    fEngine = std::make_unique<TEngine>(std::move(options));
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
  }
  ~TRoad()
  {
    fEngine->Finalize();
    fEngine.reset();
    std::filesystem::remove_all(fFolder);
  }

  std::filesystem::path fFolder;
  TConnectionTypeRegistry fRegistry;
  std::unique_ptr<TEngine> fEngine;
};

// Changes per second with the road kept full: a batch of changes is reported,
// then the benchmark waits until all of their writes (iFiring per change)
// were carried out on the far side.
void RunBatches(benchmark::State& state, int iFiring)
{
  TBenchConnection* source = gSource.load();
  TBenchConnection* sink = gSink.load();
  constexpr int kBatch = 1000;
  int64_t sent = 0;
  const uint64_t allocationsBefore = AllocationCount();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) source->Report(++sent);
    sink->WaitForWrites(sent * iFiring);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Every allocation of the process while the road ran, per change.
  state.counters["allocs/change"] = double(AllocationCount() - allocationsBefore) / double(std::max<int64_t>(sent, 1));
}

void BM_InProcessRoadThroughput(benchmark::State& state)
{
  TRoad road(int(state.range(0)));
  RunBatches(state, 1);
  state.counters["rules"] = double(state.range(0));
}
BENCHMARK(BM_InProcessRoadThroughput)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Latency of one change from UpdateParameter to DoSetParameter on an idle road.
void BM_InProcessRoadLatency(benchmark::State& state)
{
  TRoad road(int(state.range(0)));
  TBenchConnection* source = gSource.load();
  TBenchConnection* sink = gSink.load();
  int64_t sent = 0;
  for (auto _ : state) {
    source->Report(++sent);
    sink->WaitForWrites(sent);
  }
  state.counters["rules"] = double(state.range(0));
}
BENCHMARK(BM_InProcessRoadLatency)->Arg(10)->Arg(1000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Changes per second with 1, 10 and 100 rules firing on each change (each
// writes once), 1,000 rules in all.
void BM_InProcessRoadFiring(benchmark::State& state)
{
  const int firing = int(state.range(0));
  TRoad road(1000, firing);
  RunBatches(state, firing);
  state.counters["firing"] = double(firing);
}
BENCHMARK(BM_InProcessRoadFiring)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond)->UseRealTime();

// Changes per second with 10, 1,000 and 5,000 connections (all but two idle), 10 rules.
void BM_InProcessRoadConnections(benchmark::State& state)
{
  TRoad road(10, 1, int(state.range(0)));
  RunBatches(state, 1);
  state.counters["connections"] = double(state.range(0));
}
BENCHMARK(BM_InProcessRoadConnections)->Arg(10)->Arg(1000)->Arg(5000)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

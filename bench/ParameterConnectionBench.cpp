// The first step of a parameter change: a connection reporting a value.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Bus/SimpleMQBus.h"

#include <benchmark/benchmark.h>

namespace {

class TBenchConfigData final
    : public TConnectionConfigDataClass<TBenchConfigData, TBaseParameterConnectionConfigData> {
public:
  // ClassID is the only configuration metadata this connection type provides.
  static constexpr std::string_view ClassID = "Bench";
};

class TBenchConnection final : public TConnectionOf<TBenchConfigData, TBaseParameterConnection> {
public:
  using TConnectionOf::TConnectionOf;
};

// Members are destroyed in reverse order, so Connection goes before Config and Bus, which it was
// built from.
struct TBenchSetup {
  TSimpleMQBus Bus;
  TBenchConfigData Config;
  TConnectionPtr Connection;

  TBenchSetup()
  {
    TConnectionContext context;
    // Only the bus is set in the context; the connection reports to it.
    context.MessageBus = &Bus;
    Config.ID = "bench";
    // The ID set just above becomes the connection's ID.
    Connection = MakeConnection<TBenchConnection>(context, Config);
    Connection->Start();
  }
  // The stored pointer has the base connection type, so it is cast down to reach UpdateParameter.
  TBaseParameterConnection& Get() { return static_cast<TBaseParameterConnection&>(*Connection); }
};

// An unchanged value with the change test: the common case of polled devices.
void BM_UpdateParameterUnchanged(benchmark::State& state)
{
  TBenchSetup setup;
  const TParameterValue value = TParameterValue::FromInteger(1);
  // This first call stores the value, so each call inside the loop reports a value equal to the
  // stored one.
  setup.Get().UpdateParameter("fader/1/level", value, true);
  for (auto _ : state) setup.Get().UpdateParameter("fader/1/level", value, true);
}
BENCHMARK(BM_UpdateParameterUnchanged);

// A changed value: state record, sequence number, bus message.
void BM_UpdateParameterPublished(benchmark::State& state)
{
  TBenchSetup setup;
  int64_t i = 0;
  // The pre-increment gives every call a new integer (1, 2, 3, ...), so each one is a change.
  for (auto _ : state) setup.Get().UpdateParameter("fader/1/level", TParameterValue::FromInteger(++i), true);
}
BENCHMARK(BM_UpdateParameterPublished);

void BM_WritePatternMatch(benchmark::State& state)
{
  // The pattern captures the fader number; for "fader/12/on" the capture is 12.
  const TWritePattern pattern(R"(fader/(\d+)/on)");
  const TSetParameterInfo info = TSetParameterInfo::Create("fader/12/on", TParameterValue::FromBoolean(true));
  // The match object is reused across iterations.
  TRegexMatch match;
  for (auto _ : state) benchmark::DoNotOptimize(info.Matches(pattern, match));
}
BENCHMARK(BM_WritePatternMatch);

}  // namespace

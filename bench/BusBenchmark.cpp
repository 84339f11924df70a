// Bus throughput: one publisher, messages through the dispatch thread to N
// thread receivers; counted when every receiver has handled every message.

#include "Classes/Bus/SimpleMQReceiver.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct TBenchRecord {
  int64_t Value = 0;
};
struct TOtherRecord {
  int64_t Value = 0;
};

constexpr int kBatch = 10000;

// Args: receivers, receivers that handle the published record (the rest
// subscribe to another type and should stay asleep).
void BM_BusPublish(benchmark::State& iState)
{
  const int receiverCount = static_cast<int>(iState.range(0));
  const int interested = static_cast<int>(iState.range(1));
  TSimpleMQBus bus;
  std::atomic<int64_t> handled{0};
  std::vector<std::unique_ptr<TSimpleMQThreadReceiver>> receivers;
  for (int i = 0; i < receiverCount; ++i) {
    receivers.push_back(std::make_unique<TSimpleMQThreadReceiver>(bus));
    if (i < interested)
      receivers.back()->SubscribeData<TBenchRecord>(
          [&](TSimpleMQReceiver&, const TBenchRecord&) { handled.fetch_add(1, std::memory_order_relaxed); });
    else
      receivers.back()->SubscribeData<TOtherRecord>([](TSimpleMQReceiver&, const TOtherRecord&) {});
  }
  int64_t expected = 0;
  for (auto _ : iState) {
    for (int i = 0; i < kBatch; ++i)
      bus.PublishData(TSimpleMQGuid{}, TBenchRecord{i});
    expected += static_cast<int64_t>(kBatch) * interested;
    while (handled.load(std::memory_order_relaxed) < expected)
      std::this_thread::yield();
  }
  iState.SetItemsProcessed(iState.iterations() * kBatch);
  iState.counters["msgs/s"] = benchmark::Counter(static_cast<double>(iState.iterations()) * kBatch,
                                                 benchmark::Counter::kIsRate);
  receivers.clear();
}

}  // namespace

BENCHMARK(BM_BusPublish)
    ->ArgNames({"receivers", "handling"})
    ->Args({1, 1})
    ->Args({8, 8})
    ->Args({8, 1})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

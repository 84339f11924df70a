// The scheduler's next-execution search: run at start for every event and
// after every firing, on the timer thread.

#include "Protocols/Scheduler/SchedulerConnection.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>

namespace {

TSchedulerEvent MakeEvent(const char* iMonth, const char* iDay, const char* iWeekday, const char* iHour,
                          const char* iMinute, const char* iSecond)
{
  TSchedulerEvent event;
  event.Enabled = true;
  event.Month = ParseByteSet(iMonth);
  event.Day = ParseByteSet(iDay);
  event.Weekday = ParseByteSet(iWeekday);
  event.Hour = ParseByteSet(iHour);
  event.Minute = ParseByteSet(iMinute);
  event.Second = ParseByteSet(iSecond);
  return event;
}

void Search(benchmark::State& state, const TSchedulerEvent& iEvent, const char* iBase)
{
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  const TDateTime base = ISO8601ToDateTime(iBase, TDateTime{});
  for (auto _ : state) benchmark::DoNotOptimize(FindNextExecution(iEvent, base));
}

// Weekdays at 08:30:00, from Friday noon.
void BM_SchedulerSearchWorkdays(benchmark::State& state)
{
  Search(state, MakeEvent("1-12", "1-31", "1-5", "8", "30", "0"), "2024-05-10T12:00:00.000");
}
BENCHMARK(BM_SchedulerSearchWorkdays);

// 02:30 daily across the night the clocks go forward (the gap is walked).
void BM_SchedulerSearchThroughGap(benchmark::State& state)
{
  Search(state, MakeEvent("1-12", "1-31", "1-7", "2", "30", "0"), "2024-03-31T00:00:00.000");
}
BENCHMARK(BM_SchedulerSearchThroughGap);

// 29 February on a Monday: twenty years of day steps.
void BM_SchedulerSearchRareDate(benchmark::State& state)
{
  Search(state, MakeEvent("2", "29", "1", "0", "0", "0"), "2024-03-01T00:00:00.000");
}
BENCHMARK(BM_SchedulerSearchRareDate);

// Sets that never meet: answered without a search.
void BM_SchedulerSearchImpossible(benchmark::State& state)
{
  Search(state, MakeEvent("2", "30", "1-7", "0", "0", "0"), "2024-03-01T00:00:00.000");
}
BENCHMARK(BM_SchedulerSearchImpossible);

}  // namespace

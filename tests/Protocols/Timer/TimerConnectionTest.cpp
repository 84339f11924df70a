// Timer connection: start delays, the timer and pulse table on a fake clock,
// the configuration, and the connection on a real bus with a fake clock.

#include "Classes/Work/WorkerPool.h"
#include "support/ConnectionsOnBus.h"
#include "Protocols/Timer/TimerConnection.h"

#include "Classes/Work/SimpleThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cmath>
#include <limits>

namespace {

constexpr int64_t cMax = std::numeric_limits<int64_t>::max();
constexpr int64_t cMin = std::numeric_limits<int64_t>::min();

TTimerTimerConfigArray Timers(std::initializer_list<std::pair<int, int32_t>> iIntervals = {})
{
  TTimerTimerConfigArray result{};
  for (auto [number, interval] : iIntervals) result[number - 1].Interval = interval;
  return result;
}

TTimerPulseConfigArray Pulses(std::initializer_list<std::pair<int, int32_t>> iEnabled = {})
{
  TTimerPulseConfigArray result{};
  for (auto [number, interval] : iEnabled) result[number - 1] = {true, interval};
  return result;
}

struct TTickResult {
  std::vector<int> Timers, Pulses;
};

TTickResult TickAt(TTimerTable& ioTable, int64_t iNow)
{
  TTickResult result;
  ioTable.Tick(iNow, result.Timers, result.Pulses);
  return result;
}

using TNumbers = std::vector<int>;

}  // namespace

TEST(TimerStartDelay, ByValueType)
{
  const struct {
    TParameterValue Value;
    std::optional<int64_t> Delay;
  } cases[] = {
      {TParameterValue::FromTrigger(), 700},
      {TParameterValue::FromBoolean(true), 700},
      {TParameterValue::FromBoolean(false), std::nullopt},
      {TParameterValue::FromInteger(0), 0},
      {TParameterValue::FromInteger(-5), -5},
      {TParameterValue::FromInteger(cMax), cMax},
      {TParameterValue::FromFloat(2.9), 2},
      {TParameterValue::FromFloat(-2.9), -2},
      {TParameterValue::FromFloat(1e300), cMax},
      {TParameterValue::FromFloat(INFINITY), cMax},
      {TParameterValue::FromFloat(-INFINITY), cMin},
      {TParameterValue::FromFloat(NAN), 0},
      {TParameterValue::FromString("250"), 250},
      {TParameterValue::FromString("-3"), -3},
      {TParameterValue::FromString("abc"), 700},
      {TParameterValue::FromString("2.5"), 700},
      {TParameterValue::FromString("99999999999"), 700},  // beyond 32 bits: not a number
      {TParameterValue::FromString(""), 700},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimerStartDelay(c.Value, 700), c.Delay) << c.Value.ToString();
  }
}

TEST(TimerTable, TimersFireOnceAtOrAfterTheirDueTime)
{
  TTimerTable table(Timers({{3, 1000}}), Pulses(), 0);
  table.SetTimer(3, 1000, 1000);
  table.SetTimer(5, 1000, 250);
  const struct {
    int64_t Now;
    TNumbers Fired;
  } steps[] = {{1000, {}}, {1249, {}}, {1250, {5}}, {1260, {}}, {1999, {}}, {2005, {3}}, {5000, {}}};
  for (const auto& step : steps) EXPECT_EQ(TickAt(table, step.Now).Timers, step.Fired) << "at " << step.Now;

  // A new start replaces the pending one; a cancel leaves the timer idle.
  table.SetTimer(1, 0, 1000);
  table.SetTimer(1, 500, 1000);
  EXPECT_EQ(TickAt(table, 1000).Timers, TNumbers{});
  EXPECT_EQ(TickAt(table, 1500).Timers, TNumbers{1});
  table.SetTimer(2, 0, 10);
  table.SetTimer(2, 0, std::nullopt);
  EXPECT_EQ(table.TimerDue(2), std::nullopt);
  EXPECT_EQ(TickAt(table, 100).Timers, TNumbers{});
}

TEST(TimerTable, ExtremeDelaysSaturate)
{
  TTimerTable table(Timers(), Pulses(), 0);
  const int64_t now = 1'000'000;
  table.SetTimer(1, now, cMax);       // never comes
  table.SetTimer(2, now, cMin);       // reaches back past the origin: stays idle
  table.SetTimer(3, now, -now);       // due exactly at the origin: idle as well
  table.SetTimer(4, 0, 0);            // due at 0 from a delay of 0 is a due time, not "idle"
  table.SetTimer(5, now, -now + 1);   // still after the origin: next tick
  table.SetTimer(6, now, -1);
  EXPECT_EQ(table.TimerDue(1), cMax);
  EXPECT_EQ(table.TimerDue(2), std::nullopt);
  EXPECT_EQ(table.TimerDue(3), std::nullopt);
  EXPECT_EQ(table.TimerDue(4), 0);
  EXPECT_EQ(TickAt(table, now).Timers, (TNumbers{4, 5, 6}));
  EXPECT_EQ(TickAt(table, cMax - 1).Timers, TNumbers{});
  EXPECT_EQ(TickAt(table, cMax).Timers, TNumbers{1});
}

TEST(TimerTable, PulsesKeepTheirPhaseAndCatchUpOncePerTick)
{
  // Created at 1000: pulse 2 every 100 ms, pulse 4 every 30 ms, pulse 6 with
  // interval 0 and pulse 7 with a negative one (both fire on every tick).
  TTimerTable table(Timers(), Pulses({{2, 100}, {4, 30}, {6, 0}, {7, -10}}), 1000);
  const struct {
    int64_t Now;
    TNumbers Fired;
  } steps[] = {
      {1000, {2, 4, 6, 7}},  // first tick
      {1005, {6, 7}},        //
      {1031, {4, 6, 7}},     // 1030
      {1099, {4, 6, 7}},     // 1060; 1090 was missed as well
      {1100, {2, 4, 6, 7}},  // 1100, and pulse 4 catches up with 1090
      {1119, {6, 7}},        // pulse 4 is due at 1120
      {1120, {4, 6, 7}},     //
      {1250, {2, 4, 6, 7}},  // held up: 1200 and 1150
      {1251, {4, 6, 7}},     // one per tick until caught up: 1180
      {1252, {4, 6, 7}},     // 1210
      {1253, {4, 6, 7}},     // 1240
      {1254, {6, 7}},        // due again at 1300 and 1270: the phase is kept
      {1270, {4, 6, 7}},
      {1300, {2, 4, 6, 7}},
  };
  for (const auto& step : steps) EXPECT_EQ(TickAt(table, step.Now).Pulses, step.Fired) << "at " << step.Now;
  EXPECT_EQ(table.PulseDue(2), 1400);
  EXPECT_EQ(table.PulseDue(4), 1330);
  EXPECT_EQ(table.PulseDue(6), 1000);

  // A stall to the end of the clock: no overflow, one report per tick.
  EXPECT_EQ(TickAt(table, cMax - 1).Pulses, (TNumbers{2, 4, 6, 7}));
  EXPECT_EQ(table.PulseDue(2), 1500);
  EXPECT_EQ(TickAt(table, cMax - 1).Pulses, (TNumbers{2, 4, 6, 7}));
}

TEST(TimerConfig, ArraysAreTruncatedAndDefaultsLeftOut)
{
  TTimerConnectionConfigData config;
  config.ID = "t1";
  auto keysOf = [](const TTimerConnectionConfigData& iConfig) {
    const IPersistentObjectPtr json = iConfig.GetConfig();
    return json->FindValue("Timer")->AsJSon(false, false) + " " + json->FindValue("Pulse")->AsJSon(false, false);
  };
  EXPECT_EQ(keysOf(config), "[] []");

  config.PulseConfig[2].Enabled = true;
  EXPECT_EQ(keysOf(config), R"([] [{},{},{"Enabled":true}])");

  config.TimerConfig[1].Interval = 250;
  config.PulseConfig[0].Interval = 50;
  EXPECT_EQ(keysOf(config), R"([{},{"Interval":250}] [{"Interval":50},{},{"Enabled":true}])");

  TTimerConnectionConfigData back;
  back.SetConfig(config.GetConfig());
  EXPECT_EQ(back.TimerConfig, config.TimerConfig);
  EXPECT_EQ(back.PulseConfig, config.PulseConfig);
  EXPECT_EQ(back.Interval, 10);
  EXPECT_FALSE(config.GetConfig()->HasName("Interval"));

  // No keys at all, elements of another kind, numbers out of range.
  back.SetConfig(ParsePersistentStorage(R"({"ID":"t1"})")->AsObject());
  EXPECT_EQ(back.TimerConfig, TTimerTimerConfigArray{});
  EXPECT_EQ(back.PulseConfig, TTimerPulseConfigArray{});
  back.SetConfig(ParsePersistentStorage(
                     R"({"Timer":[{},{"Interval":1e12},{"Interval":"x"},{"Interval":12.6}],"Pulse":[{"Enabled":1}]})")
                     ->AsObject());
  EXPECT_EQ(back.TimerConfig[0].Interval, 1000);
  EXPECT_EQ(back.TimerConfig[1].Interval, 1000);  // out of range: the default, and a range problem
  EXPECT_EQ(back.RangeProblem(), "Timer/2/Interval 1000000000000 is out of range -86400000..86400000");
  EXPECT_EQ(back.TimerConfig[2].Interval, 1000);
  EXPECT_EQ(back.TimerConfig[3].Interval, 13);
  EXPECT_FALSE(back.PulseConfig[0].Enabled);
  // An element that is no object takes the defaults, and is a problem.
  back.SetConfig(ParsePersistentStorage(R"({"Timer":[5,{"Interval":20}]})")->AsObject());
  EXPECT_EQ(back.TimerConfig[0].Interval, 1000);
  EXPECT_EQ(back.TimerConfig[1].Interval, 20);
  EXPECT_EQ(back.RangeProblem(), "Timer/1 5 is not an object");
}

TEST(TimerConfig, DeclaredParameters)
{
  TTimerConnectionConfigData config;
  config.TimerConfig[0].Interval = 250;
  config.PulseConfig[1] = {true, 40};
  config.PulseConfig[15] = {true, 1000};
  const std::vector<TParameterInfo> parameters = config.EnumerateParameters();
  ASSERT_EQ(parameters.size(), 34u);
  for (int n = 1; n <= 16; ++n) {
    const TParameterInfo& start = parameters[2 * (n - 1)];
    const TParameterInfo& trigger = parameters[2 * (n - 1) + 1];
    EXPECT_EQ(start.ID, fmt::format("timer/{}/start", n));
    EXPECT_EQ(start.Caption, fmt::format("Timer {} Start", n));
    EXPECT_EQ(start.Access, paWrite);
    EXPECT_EQ(trigger.ID, fmt::format("timer/{}/trigger", n));
    EXPECT_EQ(trigger.Caption, fmt::format("Timer {} Trigger", n));
    EXPECT_EQ(trigger.Access, paRead);
    EXPECT_EQ(start.ValueDefinition.ValueType, pvtTrigger);
    EXPECT_EQ(trigger.Description, n == 1 ? "250 ms" : "1000 ms");
  }
  EXPECT_EQ(parameters[32].ID, "pulse/2");
  EXPECT_EQ(parameters[32].Caption, "Pulse 2");
  EXPECT_EQ(parameters[32].Description, "40 ms");
  EXPECT_EQ(parameters[32].Access, paRead);
  EXPECT_EQ(parameters[33].ID, "pulse/16");
}

namespace {

class TimerConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  TimerConnection() { fContext.Timings.TickClock = [this] { return fNow.load(); }; }
  // The tick threads end before the clock goes.
  void TearDown() override { fConnections.clear(); }

  TTimerConnection& Make(std::string_view iConfig) { return AddConnection<TTimerConnection>(iConfig); }
  std::atomic<int64_t> fNow{10'000};
};

}  // namespace

TEST_F(TimerConnection, WritesArmTimersOnTheClock)
{
  TTimerConnection& connection = Make(R"({"Timer":[{},{},{},{"Interval":500}]})");
  connection.Start();

  Write("timer/3/start", TParameterValue::FromTrigger());        // 1000 ms
  Write("timer/4/start", TParameterValue::FromString("250"));    // 250 ms
  Write("timer/5/start", TParameterValue::FromFloat(2.9));       // 2 ms
  Write("timer/6/start", TParameterValue::FromBoolean(true));    //
  Write("timer/6/start", TParameterValue::FromBoolean(false));   // cancelled, echoed all the same
  Write("timer/0/start", TParameterValue::FromTrigger());        // no such timer
  Write("timer/17/start", TParameterValue::FromTrigger());
  Write("timer/3/trigger", TParameterValue::FromTrigger());      // not writable
  Write("pulse/1", TParameterValue::FromTrigger());
  Write("timer/99999999999/start", TParameterValue::FromTrigger());  // fails the write
  Write("timer/8/start", TParameterValue::FromString("abc"));    // the interval
  Write("timer/7/start", TParameterValue::FromInteger(3000));

  const auto echoes = WaitForStates(7);
  EXPECT_EQ(Names(echoes), (std::vector<std::string>{"timer/3/start", "timer/4/start", "timer/5/start",
                                                     "timer/6/start", "timer/6/start", "timer/8/start",
                                                     "timer/7/start"}));
  EXPECT_FALSE(echoes[4].State.CurrentValue.AsBoolean());
  EXPECT_EQ(echoes[1].State.CurrentValue.AsString(), "250");
  bool failureLogged = false;
  for (const TLogMessage& log : Logs())
    failureLogged |= log.Level == llWarning && log.Text.starts_with("Error setting timer/99999999999/start: ");
  EXPECT_TRUE(failureLogged);

  ClearStates();
  const struct {
    int64_t Now;
    std::vector<std::string> Fired;
  } steps[] = {
      {10'001, {}},
      {10'002, {"timer/5/trigger"}},
      {10'249, {}},
      {10'250, {"timer/4/trigger"}},
      {10'999, {}},
      {11'000, {"timer/3/trigger", "timer/8/trigger"}},
      {12'999, {}},
      {13'000, {"timer/7/trigger"}},
      {20'000, {}},  // timer 6 was cancelled; nothing fires twice
  };
  for (const auto& step : steps) {
    fNow = step.Now;
    connection.Tick();  // the tick thread may tick at the same time: same result
    EXPECT_EQ(Names(States()), step.Fired) << "at " << step.Now;
    ClearStates();
  }
}

TEST_F(TimerConnection, PulsesRunFromCreationOnTheTickThread)
{
  Make(R"({"ID":"tp","Pulse":[{},{"Enabled":true,"Interval":100},{"Interval":5}]})");
  // Not started: the tick thread runs all the same and fires pulse 2 at once.
  const auto first = WaitForStates(1);
  EXPECT_EQ(Names(first), std::vector<std::string>{"pulse/2"});
  EXPECT_EQ(first[0].State.CurrentValue.ValueType, pvtTrigger);
  bool named = false;
  for (const std::string& name : TaskNamesSnapshot()) named |= name == "TimerProc tp";
  EXPECT_TRUE(named);

  // The tick thread alone moves the pulse on: a clock jump of 450 ms is
  // caught up one report per tick (10'100 ... 10'500), then it waits for
  // the next due time.
  const struct {
    int64_t Now;
    size_t Total;  // reports since creation
  } steps[] = {{10'099, 1}, {10'100, 2}, {10'550, 6}, {10'600, 7}};
  for (const auto& step : steps) {
    fNow = step.Now;
    const auto states = WaitForStates(step.Total);
    for (const auto& state : states) EXPECT_EQ(state.Parameter, "pulse/2");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // ticks that must report nothing more
  EXPECT_EQ(States().size(), 7u);
}

TEST_F(TimerConnection, PulseWithoutIntervalFiresOnEveryTick)
{
  Make(R"({"ID":"tz","Pulse":[{"Enabled":true,"Interval":0}]})");
  // The clock stands still; the tick thread reports on every tick.
  const auto states = WaitForStates(5);
  for (const auto& state : states) EXPECT_EQ(state.Parameter, "pulse/1");
}

TEST_F(TimerConnection, RegistersAsInternalType)
{
  // The registry's form runs on the system clock.
  CheckRegistration<TTimerConnection>("Timer", "Internal", "Timer");
}

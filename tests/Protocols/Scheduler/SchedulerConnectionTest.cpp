// Scheduler connection: the next-execution search in local time (tables in
// Europe/Berlin with its daylight-saving changes), the event configuration and
// the connection on a real bus with a fake clock.

#include "Classes/Work/WorkerPool.h"
#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "Protocols/Scheduler/SchedulerConnection.h"

#include "Classes/Work/SimpleThread.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>

namespace {

// The process runs in Europe/Berlin while the test runs (the zone's file must
// exist); the former zone comes back afterwards.
class TBerlinTime {
public:
  TBerlinTime()
  {
    // getenv points into the environment block, which the setenv on the next line may change, so
    // the old value is copied into a std::string first.
    if (const char* old = std::getenv("TZ")) fOldTZ = old;
    setenv("TZ", "Europe/Berlin", 1);
    // tzset makes the C library read TZ again; without it, local-time conversions could keep using
    // the zone that was loaded before.
    tzset();
  }
  ~TBerlinTime()
  {
    // Unset is told apart from set, so a TZ that was absent is removed again rather than left
    // behind as an empty variable.
    if (fOldTZ)
      setenv("TZ", fOldTZ->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  // Only checks that the zone file exists on disk; the constructor does not check whether setting
  // the zone worked.
  static bool Available() { return std::filesystem::exists("/usr/share/zoneinfo/Europe/Berlin"); }

private:
  // Empty when TZ was not set before the object was made.
  std::optional<std::string> fOldTZ;
};

// The guard is a named local, so the zone stays in force until the end of the enclosing scope and
// comes back in its destructor; the fixed name "berlin" allows one use per scope.
#define REQUIRE_BERLIN_ZONE()                                                     \
  ORDALINK_REQUIRE(TBerlinTime::Available(), "the zone file Europe/Berlin (Debian package tzdata)"); \
  TBerlinTime berlin

// Parses with TDateTime{} as the fallback, so text that fails to parse fails the current test with
// that text. The default value is still returned, so the assertion that follows fails too.
TDateTime T(std::string_view iText)
{
  const TDateTime result = ISO8601ToDateTime(iText, TDateTime{});
  EXPECT_NE(result, TDateTime{}) << iText;
  return result;
}

// A default TDateTime becomes "none", which matches how the tables write "no next execution".
// Other times print with milliseconds, as in "2024-05-06T08:30:00.000".
std::string Text(TDateTime iTime)
{
  return iTime == TDateTime{} ? "none" : DateTimeToISO8601(iTime, true);
}

// The defaults match every month, day and weekday at 00:00:00. Year 0 puts no limit on the year,
// and the empty window texts leave both bounds at TDateTime{}.
struct TEventText {
  const char* Month = "1-12";
  const char* Day = "1-31";
  const char* Weekday = "1-7";
  const char* Hour = "0";
  const char* Minute = "0";
  const char* Second = "0";
  int32_t Year = 0;
  const char* NotBefore = "";
  const char* NotAfter = "";
};

// Each event built here is enabled, and every set text goes through ParseByteSet, so a test case
// can write sets such as "1-5" or "0, 8".
TSchedulerEvent Event(const TEventText& iText)
{
  TSchedulerEvent result;
  result.Enabled = true;
  result.Month = ParseByteSet(iText.Month);
  result.Day = ParseByteSet(iText.Day);
  result.Weekday = ParseByteSet(iText.Weekday);
  result.Hour = ParseByteSet(iText.Hour);
  result.Minute = ParseByteSet(iText.Minute);
  result.Second = ParseByteSet(iText.Second);
  result.Year = iText.Year;
  result.NotBefore = ISO8601ToDateTime(iText.NotBefore, TDateTime{});
  result.NotAfter = ISO8601ToDateTime(iText.NotAfter, TDateTime{});
  return result;
}

}  // namespace

// On 31 March 2024 clocks jump from 02:00 to 03:00, so 02:00:00 to 02:59:59 are skipped while
// 01:59:59 and 03:00:00 exist. The October hour that occurs twice is not skipped.
TEST(SchedulerSearch, SkippedLocalTimesInBerlin)
{
  REQUIRE_BERLIN_ZONE();
  const struct {
    const char* Time;
    bool Skipped;
  } cases[] = {
      {"2024-03-31T01:59:59", false}, {"2024-03-31T02:00:00", true},  {"2024-03-31T02:30:00", true},
      {"2024-03-31T02:59:59", true},  {"2024-03-31T03:00:00", false}, {"2024-10-27T02:00:00", false},
      {"2024-10-27T02:30:00", false},  // the repeated hour exists
      {"2024-06-01T02:30:00", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSkippedLocalTime(T(c.Time)), c.Skipped) << c.Time;
}

TEST(SchedulerSearch, NextExecutionTable)
{
  REQUIRE_BERLIN_ZONE();
  const TEventText daily0830{.Hour = "8", .Minute = "30"};
  // Matches every second of every day, so the result is the base itself unless the base is
  // skipped.
  const TEventText everySecond{.Hour = "0-23", .Minute = "0-59", .Second = "0-59"};
  const struct {
    const char* Name;
    TEventText Event;
    const char* Base;
    const char* Expected;  // "none" for no next execution
  } cases[] = {
      {"just before", daily0830, "2024-05-06T08:29:59.200", "2024-05-06T08:30:00.000"},
      {"at the second", daily0830, "2024-05-06T08:30:00.000", "2024-05-06T08:30:00.000"},
      {"inside the second", daily0830, "2024-05-06T08:30:00.400", "2024-05-06T08:30:00.400"},
      {"just after", daily0830, "2024-05-06T08:30:01.000", "2024-05-07T08:30:00.000"},
      {"weekdays: Friday to Monday", {.Weekday = "1-5", .Hour = "9"}, "2024-05-10T10:00:00.000",
       "2024-05-13T09:00:00.000"},
      {"weekdays: Tuesday", {.Weekday = "1-5", .Hour = "9"}, "2024-05-06T10:00:00.000", "2024-05-07T09:00:00.000"},
      {"Sunday only", {.Weekday = "7", .Hour = "12"}, "2024-05-06T00:00:00.000", "2024-05-12T12:00:00.000"},
      {"31st skips April", {.Day = "31"}, "2024-04-01T00:00:00.000", "2024-05-31T00:00:00.000"},
      {"29 February", {.Month = "2", .Day = "29"}, "2025-01-01T00:00:00.000", "2028-02-29T00:00:00.000"},
      {"Friday the 13th", {.Day = "13", .Weekday = "5"}, "2024-01-01T00:00:00.000", "2024-09-13T00:00:00.000"},
      {"29 February on a Monday", {.Month = "2", .Day = "29", .Weekday = "1"}, "2024-03-01T00:00:00.000",
       "2044-02-29T00:00:00.000"},
      // Daylight-saving time begins on 31 March 2024 (02:00 -> 03:00).
      {"gap: 02:30 passed over", {.Hour = "2", .Minute = "30"}, "2024-03-31T00:00:00.000", "2024-04-01T02:30:00.000"},
      {"gap: the whole hour", {.Hour = "2", .Minute = "0-59"}, "2024-03-31T01:00:00.000", "2024-04-01T02:00:00.000"},
      {"gap: every second", everySecond, "2024-03-31T02:00:00.500", "2024-03-31T03:00:00.500"},
      {"before the gap", everySecond, "2024-03-31T01:59:59.500", "2024-03-31T01:59:59.500"},
      {"gap: 03:00 exists", {.Hour = "3"}, "2024-03-31T00:00:00.000", "2024-03-31T03:00:00.000"},
      // It ends on 27 October 2024 (03:00 -> 02:00): 02:30 is a local time like any other.
      {"repeated hour", {.Hour = "2", .Minute = "30"}, "2024-10-27T00:00:00.000", "2024-10-27T02:30:00.000"},
      {"repeated hour, after it", {.Hour = "2", .Minute = "30"}, "2024-10-27T02:30:01.000",
       "2024-10-28T02:30:00.000"},
      // The window.
      {"not before", {.Hour = "8", .Minute = "30", .NotBefore = "2024-06-01T12:00:00"}, "2024-05-06T00:00:00.000",
       "2024-06-02T08:30:00.000"},
      {"not before, past", {.Hour = "8", .Minute = "30", .NotBefore = "2024-01-01T12:00:00"},
       "2024-05-06T00:00:00.000", "2024-05-06T08:30:00.000"},
      {"not before, at a match", {.Hour = "8", .Minute = "30", .NotBefore = "2024-06-01T08:30:00"},
       "2024-05-06T00:00:00.000", "2024-06-01T08:30:00.000"},
      {"not after, past", {.Hour = "8", .Minute = "30", .NotAfter = "2024-01-01T00:00:00"}, "2024-05-06T00:00:00.000",
       "none"},
      {"not after, at the match", {.Hour = "8", .Minute = "30", .NotAfter = "2024-05-06T08:30:00"},
       "2024-05-06T00:00:00.000", "none"},
      {"not after, a second later", {.Hour = "8", .Minute = "30", .NotAfter = "2024-05-06T08:30:01"},
       "2024-05-06T00:00:00.000", "2024-05-06T08:30:00.000"},
      {"not before beyond the horizon", {.NotBefore = "2200-01-01T00:00:00"}, "2024-05-06T00:00:00.000", "none"},
      // A year limits the search.
      {"year ahead", {.Month = "12", .Day = "24", .Year = 2025}, "2024-06-01T00:00:00.000",
       "2025-12-24T00:00:00.000"},
      {"year, this year", {.Month = "12", .Day = "24", .Hour = "18", .Year = 2024}, "2024-12-24T17:59:00.000",
       "2024-12-24T18:00:00.000"},
      {"year, done", {.Month = "12", .Day = "24", .Year = 2024}, "2024-12-25T00:00:00.000", "none"},
      {"year, past", {.Month = "12", .Day = "24", .Year = 2025}, "2026-01-01T00:00:00.000", "none"},
      {"year without 29 February", {.Month = "2", .Day = "29", .Year = 2025}, "2024-01-01T00:00:00.000", "none"},
      {"year, weekday never on that date", {.Month = "12", .Day = "24", .Weekday = "1", .Year = 2025},
       "2024-01-01T00:00:00.000", "none"},
      // Sets that never meet.
      {"30 February", {.Month = "2", .Day = "30"}, "2024-01-01T00:00:00.000", "none"},
      {"empty second", {.Second = ""}, "2024-01-01T00:00:00.000", "none"},
      {"minute 60", {.Minute = "60"}, "2024-01-01T00:00:00.000", "none"},
      {"hour 24", {.Hour = "24-255"}, "2024-01-01T00:00:00.000", "none"},
      {"weekday 0", {.Weekday = "0, 8"}, "2024-01-01T00:00:00.000", "none"},
      {"month 13", {.Month = "0, 13"}, "2024-01-01T00:00:00.000", "none"},
      {"day 0", {.Day = "0, 32"}, "2024-01-01T00:00:00.000", "none"},
  };
  // Results are compared as text so that a failure shows both times, or "none", next to the case
  // name.
  for (const auto& c : cases) {
    EXPECT_EQ(Text(FindNextExecution(Event(c.Event), T(c.Base))), c.Expected) << c.Name;
  }
}

// Event({}) fires daily at midnight, so from 10:00 the next execution is the following midnight.
// Disabling the event then resets NextExecution to TDateTime{}.
TEST(SchedulerSearch, DisabledEventsHaveNoNextExecution)
{
  TSchedulerEventInfo info;
  info.Event = Event({});
  info.UpdateNextExecution(T("2024-05-06T10:00:00"));
  EXPECT_EQ(Text(info.NextExecution), "2024-05-07T00:00:00.000");
  info.Event.Enabled = false;
  info.UpdateNextExecution(T("2024-05-06T10:00:00"));
  EXPECT_EQ(info.NextExecution, TDateTime{});
}

// The JSON shows the written form: a set becomes range text ("1, 3-5"), a single value becomes a
// number (Hour 8), and an empty set becomes null. NotBefore is written without milliseconds. Event
// 2 writes neither NotBefore nor NotAfter, since both are at their default.
TEST(SchedulerConfig, EventKeysAndRoundTripOf64Events)
{
  TSchedulerConnectionConfigData config;
  config.ID = "s1";
  TSchedulerEvent& first = config.Events[0];
  first.Enabled = true;
  first.Description = "Morning";
  first.Weekday = ParseByteSet("1, 3, 4, 5");
  first.Hour = ParseByteSet("8");
  first.Minute = ParseByteSet("30");
  // An empty set here gives "Second":null in the written JSON.
  first.Second = TByteSet();
  first.NotBefore = ISO8601ToDateTime("2024-06-01T12:00:00.750", TDateTime{});
  config.Events[1].Year = 2025;
  config.Events[63].NotAfter = ISO8601ToDateTime("2030-01-02T03:04:05", TDateTime{});

  const IPersistentObjectPtr json = config.GetConfig();
  IPersistentArrayPtr events;
  ASSERT_TRUE(json->FindArray("Events", events));
  ASSERT_EQ(events->GetCount(), 64);
  EXPECT_EQ(events->GetItem(0)->AsJSon(false, false),
            R"({"Enabled":true,"Description":"Morning","Year":0,"Month":"1-12","Day":"0-31","Weekday":"1, 3-5",)"
            R"("Hour":8,"Minute":30,"Second":null,"NotBefore":"2024-06-01T12:00:00"})");
  EXPECT_EQ(events->GetItem(1)->AsJSon(false, false),
            R"({"Enabled":false,"Description":"","Year":2025,"Month":"1-12","Day":"0-31","Weekday":"1-7",)"
            R"("Hour":0,"Minute":0,"Second":0})");
  EXPECT_EQ(events->GetItem(63)->AsObject()->FindString("NotAfter", ""), "2030-01-02T03:04:05");

  TSchedulerConnectionConfigData back;
  // The round trip goes through JSON text, so anything that only survives in memory would show up
  // as a difference.
  back.SetConfig(ParsePersistentStorage(json->AsJSon(true, true))->AsObject());
  first.NotBefore = ISO8601ToDateTime("2024-06-01T12:00:00", TDateTime{});  // stored without milliseconds
  // Each of the cSchedulerEventCount events is compared and named by its 1-based number.
  for (int i = 0; i < cSchedulerEventCount; ++i) EXPECT_TRUE(back.Events[i] == config.Events[i]) << "event " << i + 1;
  EXPECT_EQ(back.GetConfig()->AsJSon(false, false), config.GetConfig()->AsJSon(false, false));
}

// A value of the wrong kind reads as empty or zero rather than as the default: Second true gives
// an empty set and a malformed date gives TDateTime{}. An item that is not an object reads like an
// empty object.
TEST(SchedulerConfig, ShortOrDamagedEventArrays)
{
  TSchedulerConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(
                       R"({"Events":[{"Enabled":true,"Hour":"8-9","Minute":5},7,)"
                       R"({"Description":"x","Second":true,"NotBefore":"2024-06-01 12:00:00",)"
                       R"("NotAfter":"2024-02-30T00:00:00"}]})")
                       ->AsObject());
  const TSchedulerEvent& first = config.Events[0];
  EXPECT_TRUE(first.Enabled);
  EXPECT_EQ(ByteSetToString(first.Hour), "8-9");
  EXPECT_EQ(ByteSetToString(first.Minute), "5");
  EXPECT_TRUE(first.Month.none());
  EXPECT_TRUE(first.Second.none());
  EXPECT_TRUE(config.Events[1] == TSchedulerEvent::FromConfig(NewPersistentObject()));  // not an object
  const TSchedulerEvent& third = config.Events[2];
  EXPECT_EQ(third.Description, "x");
  EXPECT_EQ(third.Year, 0);
  EXPECT_TRUE(third.Second.none());
  EXPECT_EQ(third.NotBefore, TDateTime{});
  EXPECT_EQ(third.NotAfter, TDateTime{});
  // Events beyond the stored array also read as empty sets, unlike a fresh configuration, whose
  // Day set is "0-31".
  for (int i = 3; i < cSchedulerEventCount; ++i) {
    EXPECT_FALSE(config.Events[i].Enabled);
    EXPECT_TRUE(config.Events[i].Day.none() && config.Events[i].Weekday.none() && config.Events[i].Hour.none());
  }
  // The path names the event by its 1-based position in the array, followed by the stored value.
  EXPECT_EQ(config.RangeProblem(), "Events/2 7 is not an object");
  // A year stored as text is named, not read as "every year".
  config.SetConfig(ParsePersistentStorage(R"({"Events":[{"Enabled":true,"Year":"2024"}]})")->AsObject());
  EXPECT_EQ(config.RangeProblem(), "Events/1/Year \"2024\" is not a number");
  // A new configuration holds 64 disabled daily-at-midnight events.
  const TSchedulerConnectionConfigData fresh;
  EXPECT_TRUE(fresh.Events[5] == TSchedulerEvent());
  EXPECT_EQ(ByteSetToString(fresh.Events[5].Day), "0-31");
}

// Only enabled events are declared. The ID and caption use the 1-based event number, the
// description comes from the event, and each event is a read-only trigger.
TEST(SchedulerConfig, DeclaresEnabledEventsOnly)
{
  TSchedulerConnectionConfigData config;
  config.Events[2].Enabled = true;
  config.Events[2].Description = "News";
  config.Events[63].Enabled = true;
  const std::vector<TParameterInfo> parameters = config.EnumerateParameters();
  ASSERT_EQ(parameters.size(), 2u);
  EXPECT_EQ(parameters[0].ID, "event/3");
  EXPECT_EQ(parameters[0].Caption, "Event 3");
  EXPECT_EQ(parameters[0].Description, "News");
  EXPECT_EQ(parameters[0].Access, paRead);
  EXPECT_EQ(parameters[0].ValueDefinition.ValueType, pvtTrigger);
  EXPECT_EQ(parameters[1].ID, "event/64");
}

namespace {

// The connection reads the time through fContext.Timings.LocalClock. The lambda locks fNowLock
// because the timer thread calls it while the test changes fNow.
class SchedulerConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  SchedulerConnection()
  {
    fContext.Timings.LocalClock = [this] {
      std::lock_guard lock(fNowLock);
      return fNow;
    };
  }
  // The timer threads end before the clock goes.
  void TearDown() override { fConnections.clear(); }

  TSchedulerConnection& Make(std::string_view iConfig) { return AddConnection<TSchedulerConnection>(iConfig); }
  // Reads and writes of fNow share the same lock as the clock lambda.
  void SetNow(std::string_view iTime)
  {
    std::lock_guard lock(fNowLock);
    fNow = T(iTime);
  }

  std::mutex fNowLock;
  TDateTime fNow = T("2024-05-06T08:29:59.200");
};

}  // namespace

TEST_F(SchedulerConnection, FiresOnTheTickAtOrAfterTheNextExecution)
{
  REQUIRE_BERLIN_ZONE();
  // Event 1 fires daily at 08:30:00, event 2 is the same but disabled, and event 3 asks for 30
  // February, which never comes.
  TSchedulerConnection& connection = Make(
      R"({"Events":[{"Enabled":true,"Month":"1-12","Day":"1-31","Weekday":"1-7","Hour":8,"Minute":30,"Second":0},)"
      R"({"Enabled":false,"Month":"1-12","Day":"1-31","Weekday":"1-7","Hour":8,"Minute":30,"Second":0},)"
      R"({"Enabled":true,"Month":2,"Day":30,"Weekday":"1-7","Hour":0,"Minute":0,"Second":0}]})");
  // Ticking from creation on, but nothing is due before the start searched.
  SetNow("2024-05-06T08:30:00.050");
  connection.Tick();
  EXPECT_TRUE(States().empty());
  // Waits until a thread named SchedulerConnectionTimer appears, which shows that ticking starts
  // before Start.
  EXPECT_TRUE(WaitUntil([] {
    for (const std::string& name : TaskNamesSnapshot())
      if (name == "SchedulerConnectionTimer") return true;
    return false;
  }));

  SetNow("2024-05-06T08:29:59.200");
  // Start searches from the current clock, 08:29:59.200. GetNextExecution takes the 1-based event
  // number.
  connection.Start();
  EXPECT_EQ(Text(connection.GetNextExecution(1)), "2024-05-06T08:30:00.000");
  EXPECT_EQ(connection.GetNextExecution(2), TDateTime{});  // disabled
  EXPECT_EQ(connection.GetNextExecution(3), TDateTime{});  // never

  // After each tick the test checks how many triggers were published and what the next execution
  // of event 1 is.
  const struct {
    const char* Now;
    size_t Fired;
    const char* Next;
  } steps[] = {
      {"2024-05-06T08:29:59.900", 0, "2024-05-06T08:30:00.000"},
      {"2024-05-06T08:30:00.050", 1, "2024-05-07T08:30:00.000"},
      {"2024-05-06T08:30:00.150", 0, "2024-05-07T08:30:00.000"},  // one matching second fires once
      {"2024-05-09T11:00:00.000", 1, "2024-05-10T08:30:00.000"},  // missed days: once, late
      {"2024-05-09T11:00:00.100", 0, "2024-05-10T08:30:00.000"},
  };
  // At 08:30:00.050 the 08:30 execution is due, so it fires once and the next becomes 05-07.
  // Jumping to 05-09 11:00 fires a single late trigger and searches from that time, giving 05-10
  // 08:30.
  for (const auto& step : steps) {
    SetNow(step.Now);
    connection.Tick();  // the timer thread may tick at the same time: same result
    const auto states = States();
    EXPECT_EQ(states.size(), step.Fired) << step.Now;
    for (const auto& state : states) {
      EXPECT_EQ(state.Parameter, "event/1");
      EXPECT_EQ(state.State.CurrentValue.ValueType, pvtTrigger);
    }
    EXPECT_EQ(Text(connection.GetNextExecution(1)), step.Next) << step.Now;
    // Clearing after each step makes each count cover that step only.
    ClearStates();
  }
}

TEST_F(SchedulerConnection, RegistersAsInternalType)
{
  // Checks the type's registration against the three names given.
  CheckRegistration<TSchedulerConnection>("Scheduler", "Internal", "Scheduler");
}

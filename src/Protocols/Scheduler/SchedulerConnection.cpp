#include "Protocols/Scheduler/SchedulerConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <algorithm>
#include <limits>

using namespace std::chrono;

namespace {

const char* const cSetKeys[] = {"Month", "Day", "Weekday", "Hour", "Minute", "Second"};

// The six sets in the order of cSetKeys (const or not, as the event).
template <class TEvent>
auto SetsOf(TEvent& iEvent)
{
  return std::array{&iEvent.Month, &iEvent.Day, &iEvent.Weekday, &iEvent.Hour, &iEvent.Minute, &iEvent.Second};
}

bool AnyIn(const TByteSet& iSet, int iLow, int iHigh)
{
  for (int i = iLow; i <= iHigh; ++i)
    if (iSet[static_cast<size_t>(i)]) return true;
  return false;
}

int DaysInMonth(int iYear, int iMonth)
{
  return static_cast<int>(static_cast<unsigned>(
      year_month_day_last(year(iYear), month_day_last(month(static_cast<unsigned>(iMonth)))).day()));
}

bool DateMatches(const TSchedulerEvent& iEvent, const year_month_day& iDate)
{
  return iEvent.Day[static_cast<unsigned>(iDate.day())] && iEvent.Month[static_cast<unsigned>(iDate.month())] &&
         iEvent.Weekday[weekday(sys_days(iDate)).iso_encoding()];
}

// False when the sets can never all be met, so the search need not walk its
// whole horizon to find that out.
bool CanEverMatch(const TSchedulerEvent& iEvent)
{
  if (!AnyIn(iEvent.Hour, 0, 23) || !AnyIn(iEvent.Minute, 0, 59) || !AnyIn(iEvent.Second, 0, 59) ||
      !AnyIn(iEvent.Weekday, 1, 7))
    return false;
  if (iEvent.Year != 0) {
    if (iEvent.Year < 1 || iEvent.Year > 9999) return false;
    // One year: look at each of its days.
    for (sys_days d = sys_days(year(iEvent.Year) / January / 1); d < sys_days(year(iEvent.Year + 1) / January / 1);
         d += days(1))
      if (DateMatches(iEvent, year_month_day(d))) return true;
    return false;
  }
  // Any year: a month and a day that fit together (29 February counts: leap
  // years come round within the horizon, and each date meets every weekday).
  for (int m = 1; m <= 12; ++m)
    if (iEvent.Month[static_cast<size_t>(m)] && AnyIn(iEvent.Day, 1, DaysInMonth(2000, m))) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------
// TSchedulerEvent

IPersistentObjectPtr TSchedulerEvent::GetConfig() const
{
  IPersistentObjectPtr result = NewPersistentObject();
  result->SetBoolean("Enabled", Enabled);
  result->SetString("Description", Description);
  result->SetNumber("Year", Year);
  const auto sets = SetsOf(*this);
  for (size_t i = 0; i < sets.size(); ++i) result->SetValue(cSetKeys[i], ByteSetToStorage(*sets[i]));
  if (NotBefore > TDateTime{}) result->SetString("NotBefore", DateTimeToISO8601(NotBefore, false));
  if (NotAfter > TDateTime{}) result->SetString("NotAfter", DateTimeToISO8601(NotAfter, false));
  return result;
}

TSchedulerEvent TSchedulerEvent::FromConfig(const IPersistentObjectPtr& iConfig)
{
  TSchedulerEvent result;
  result.Enabled = iConfig->FindBoolean("Enabled", false);
  result.Description = iConfig->FindString("Description", "");
  result.Year = static_cast<int32_t>(ReadLimitedInteger(*iConfig, "Year", 0, 0, 9999));  // 0: every year
  const auto sets = SetsOf(result);
  for (size_t i = 0; i < sets.size(); ++i) *sets[i] = StorageToByteSet(iConfig->FindValue(cSetKeys[i]));
  result.NotBefore = ISO8601ToDateTime(iConfig->FindString("NotBefore", ""), TDateTime{});
  result.NotAfter = ISO8601ToDateTime(iConfig->FindString("NotAfter", ""), TDateTime{});
  return result;
}

// ---------------------------------------------------------------------------
// The search

bool IsSkippedLocalTime(TDateTime iTime)
{
  // Round trip through the zone (mktime, then localtime_r): a local time that
  // exists comes back as it was; one in the gap is moved by the normalisation.
  return SystemToLocal(LocalToSystem(iTime)) != iTime;
}

TDateTime FindNextExecution(const TSchedulerEvent& iEvent, TDateTime iBaseTime)
{
  constexpr TDateTime cNone{};
  if (!CanEverMatch(iEvent)) return cNone;

  TDateTime t = iBaseTime;
  if (iEvent.NotBefore > cNone && iEvent.NotBefore > t) t = iEvent.NotBefore;
  TDateTime yearEnd = TDateTime::max();
  if (iEvent.Year != 0) {
    const TDateTime yearStart{local_days(year(iEvent.Year) / January / 1).time_since_epoch()};
    yearEnd = TDateTime{local_days(year(iEvent.Year + 1) / January / 1).time_since_epoch()};
    if (t < yearStart) t = yearStart;
  }

  while (t - iBaseTime <= cSchedulerSearchHorizon) {
    if (iEvent.NotAfter > cNone && t >= iEvent.NotAfter) return cNone;
    if (t >= yearEnd) return cNone;

    const local_days dayStart = floor<days>(t);
    const year_month_day date{dayStart};
    // The date first: a day that does not match is left whole, skipped hours
    // and all, so rare dates are found by day steps alone.
    if (!DateMatches(iEvent, date)) {
      t = TDateTime(dayStart + days(1));
      continue;
    }
    if (IsSkippedLocalTime(t)) {
      // Through the gap in big steps while the next step is still inside it
      // (the gap is one interval), then second by second as before.
      for (const milliseconds step : {milliseconds(hours(1)), milliseconds(minutes(1))})
        while (IsSkippedLocalTime(t + step)) t += step;
      t += seconds(1);
      continue;
    }
    const hh_mm_ss<milliseconds> time{t - TDateTime(dayStart)};
    const auto hour = time.hours().count();
    const auto minute = time.minutes().count();
    if (!iEvent.Hour[static_cast<size_t>(hour)]) {
      t = TDateTime(dayStart) + hours(hour + 1);
      continue;
    }
    if (!iEvent.Minute[static_cast<size_t>(minute)]) {
      t = TDateTime(dayStart) + hours(hour) + minutes(minute + 1);
      continue;
    }
    if (!iEvent.Second[static_cast<size_t>(time.seconds().count())]) {
      t += seconds(1);
      continue;
    }
    return t;
  }
  return cNone;
}

void TSchedulerEventInfo::UpdateNextExecution(TDateTime iBaseTime)
{
  NextExecution = Event.Enabled ? FindNextExecution(Event, iBaseTime) : TDateTime{};
}

// ---------------------------------------------------------------------------
// TSchedulerConnectionConfigData

namespace {

void WriteEvents(const TSchedulerConnectionConfigData& iData, IPersistentObject& iConfig)
{
  IPersistentArrayPtr events = iConfig.CreateArray("Events");
  for (const TSchedulerEvent& event : iData.Events) events->Add(event.GetConfig());
}

void ReadEvents(TSchedulerConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  ReadRecordArray(*iConfig, "Events", cSchedulerEventCount, [&](int i, const IPersistentObjectPtr& iEvent) {
    iData.Events[static_cast<size_t>(i)] = TSchedulerEvent::FromConfig(iEvent);
  });
}

}  // namespace

const TSettingsTable& TSchedulerConnectionConfigData::SettingsTable()
{
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      CustomSetting("Events", &WriteEvents, &ReadEvents),
  });
  return cTable;
}

void TSchedulerConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  for (int n = 1; n <= cSchedulerEventCount; ++n) {
    const TSchedulerEvent& event = Events[static_cast<size_t>(n - 1)];
    if (!event.Enabled) continue;
    iAdd(TParameterInfo::Create(fmt::sprintf("event/%d", n), fmt::sprintf("Event %d", n), event.Description,
                                TParameterValueDefinition::NewTrigger(), paRead));
  }
}

// ---------------------------------------------------------------------------
// TSchedulerConnection

TSchedulerConnection::TSchedulerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData)
{
  for (size_t i = 0; i < fEvents.size(); ++i) fEvents[i].Event = ConfigData().Events[i];
  // Ticks from now on find nothing due until the start has searched.
  fTimer = SchedulePeriodic(100, [this] { Tick(); }, "SchedulerConnectionTimer");
}

TSchedulerConnection::~TSchedulerConnection()
{
  fTimer.reset();  // the periodic task ends before anything it uses
}

void TSchedulerConnection::DoStart()
{
  TBaseParameterConnection::DoStart();
  const TDateTime now = fContext.Timings.LocalClock();
  std::lock_guard lock(fLock);
  for (TSchedulerEventInfo& event : fEvents) event.UpdateNextExecution(now);
}

void TSchedulerConnection::Tick()
{
  const TDateTime now = fContext.Timings.LocalClock();
  std::lock_guard lock(fLock);
  for (size_t i = 0; i < fEvents.size(); ++i) {
    TSchedulerEventInfo& event = fEvents[i];
    if (event.NextExecution <= TDateTime{} || event.NextExecution > now) continue;
    UpdateParameter(fmt::sprintf("event/%d", static_cast<int>(i) + 1), TParameterValue::FromTrigger(), false);
    // A time that was missed (sleep, busy system, clock set forward) fires
    // once, late; the search goes on from now.
    event.UpdateNextExecution(now + seconds(1));
  }
}

TDateTime TSchedulerConnection::GetNextExecution(int iEvent) const
{
  std::lock_guard lock(fLock);
  return fEvents.at(static_cast<size_t>(iEvent - 1)).NextExecution;
}

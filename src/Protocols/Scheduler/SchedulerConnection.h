#pragma once
// The "Scheduler" connection type: 64 calendar events. Each enabled event N
// reports a trigger on "event/N" whenever the local date and time match its
// sets of months, days, weekdays, hours, minutes and seconds, within an
// optional window of earliest and latest execution (and, when it has one,
// within its year).
//
// The search for the next matching second (FindNextExecution) works on local
// wall-clock times in whole milliseconds: calendar fields come from plain
// date arithmetic, and the time zone is asked only whether a local time exists
// (a daylight-saving change skips it). A periodic task ("SchedulerConnectionTimer")
// compares the next executions with the local time every 100 ms.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Values/GlobalTypes.h"
#include "Classes/Work/PeriodicTask.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

inline constexpr int cSchedulerEventCount = 64;

struct TSchedulerEvent {
  // A new event: disabled, daily at midnight, no window.
  bool Enabled = false;
  std::string Description;
  int32_t Year = 0;  // 0: every year; otherwise only in this year
  TByteSet Month = ParseByteSet("1-12");
  TByteSet Day = ParseByteSet("0-31");
  TByteSet Weekday = ParseByteSet("1-7");  // ISO 8601: 1 = Monday ... 7 = Sunday
  TByteSet Hour = ParseByteSet("0");
  TByteSet Minute = ParseByteSet("0");
  TByteSet Second = ParseByteSet("0");
  TDateTime NotBefore{};  // local time; the zero time: not set
  TDateTime NotAfter{};

  // "Enabled", "Description", "Year", the six sets (JSON set form),
  // "NotBefore" and "NotAfter" (only when set), in this order.
  IPersistentObjectPtr GetConfig() const;
  // Missing keys give false, empty, 0, empty sets and no window.
  static TSchedulerEvent FromConfig(const IPersistentObjectPtr& iConfig);

  friend bool operator==(const TSchedulerEvent&, const TSchedulerEvent&) = default;
};

using TSchedulerEventArray = std::array<TSchedulerEvent, cSchedulerEventCount>;  // element 0 = event 1

// The search horizon, counted from the base time.
inline constexpr std::chrono::days cSchedulerSearchHorizon{36525};

// Whether the process's time zone skips this local time (the gap at the start
// of daylight-saving time). Times of the repeated hour exist.
bool IsSkippedLocalTime(TDateTime iTime);

// The first time at or after iBaseTime (or NotBefore, when later) whose month,
// day, weekday, hour, minute and second are in the event's sets, that the time
// zone does not skip, that lies before NotAfter, in Year when it is set, and
// within the horizon. The fraction of a second of the start carries over until
// the search moves to a whole minute. The zero time when there is none; sets
// that can never meet are known at once. Enabled is not looked at.
TDateTime FindNextExecution(const TSchedulerEvent& iEvent, TDateTime iBaseTime);

struct TSchedulerEventInfo {
  TSchedulerEvent Event;
  TDateTime NextExecution{};  // the zero time: none

  // NextExecution := FindNextExecution for an enabled event, else none.
  void UpdateNextExecution(TDateTime iBaseTime);
};

class TSchedulerConnectionConfigData final
    : public TConnectionConfigDataClass<TSchedulerConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Scheduler";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Scheduler";

  TSchedulerEventArray Events{};

  // "Events": always all 64 events; events missing from a shorter array read
  // as from an empty object. The dialog's event list shows them.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TSchedulerConnection final
    : public TConnectionOf<TSchedulerConnectionConfigData, TBaseParameterConnection> {
public:
  // On the context's local clock; the periodic task starts at once.
  TSchedulerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TSchedulerConnection() override;

  // One tick: reports every event that is due and searches its next execution
  // from one second after now. The timer calls it every 100 ms; tests may too.
  void Tick();
  // The zero time when the event has no next execution.
  TDateTime GetNextExecution(int iEvent) const;

protected:
  // Computes the next executions from now.
  void DoStart() override;

private:
  mutable std::mutex fLock;  // guards fEvents (the periodic task against the start)
  std::array<TSchedulerEventInfo, cSchedulerEventCount> fEvents;
  std::unique_ptr<TPeriodicTask> fTimer;  // last: stops before the rest goes
};

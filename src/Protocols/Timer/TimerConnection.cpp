/*
 * Drives numbered one-shot timers and periodic pulses from a tick clock and reports them as
 * trigger parameters. TTimerTable holds all due times, and the connection builds it from the
 * config at the current tick time. A periodic schedule calls Tick, which collects due timers and
 * pulses and raises timer/N/trigger and pulse/N. Writes to timer/N/start arm a timer through
 * SetTimer, and both paths hold fLock while they touch the table. The config stores timers and
 * pulses as the arrays Timer and Pulse.
 */
#include "Protocols/Timer/TimerConnection.h"

#include "Classes/Storage/PersistentStorage.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace {

constexpr int64_t cInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t cInt64Min = std::numeric_limits<int64_t>::min();

// Overflow needs both operands to have one sign, so the sign of iB tells which end to stop at:
// cInt64Max plus 1 gives cInt64Max.
int64_t SaturatingAdd(int64_t iA, int64_t iB)
{
  int64_t result = 0;
  if (__builtin_add_overflow(iA, iB, &result)) return iB > 0 ? cInt64Max : cInt64Min;
  return result;
}

// ms. 0 or less keeps its meaning (a timer fires on the next tick, a pulse on
// every tick); a day either way bounds the due-time arithmetic.
int32_t ReadInterval(const IPersistentObjectPtr& iObject)
{
  return static_cast<int32_t>(ReadLimitedInteger(*iObject, "Interval", cTimerDefaultInterval, -86400000, 86400000));
}

}  // namespace

// Gives how far ahead a start write sets the timer. An integer, or text holding a whole number, is
// used as is; a float is truncated; false disarms (nullopt). True, a trigger, other text and any
// other type use the timer's interval, so "250" gives 250 and "soon" gives the interval.
std::optional<int64_t> TimerStartDelay(const TParameterValue& iValue, int32_t iInterval)
{
  switch (iValue.ValueType) {
    case pvtInteger: return iValue.IntegerValue;
    case pvtFloat: return TruncFloatToInt64(iValue.FloatValue);
    case pvtBoolean:
      if (!iValue.BooleanValue) return std::nullopt;
      return iInterval;
    case pvtString: {
      int32_t number = 0;
      if (TryTextToInt32(iValue.StringValue, number)) return number;
      return iInterval;
    }
    case pvtTrigger: return iInterval;
  }
  return iInterval;
}

// ---------------------------------------------------------------------------
// TTimerTable

TTimerTable::TTimerTable(const TTimerTimerConfigArray& iTimers, const TTimerPulseConfigArray& iPulses, int64_t iNow)
{
  for (int i = 0; i < cTimerCount; ++i) {
    fTimers[i].Interval = iTimers[i].Interval;
    fPulses[i].Enabled = iPulses[i].Enabled;
    fPulses[i].Interval = iPulses[i].Interval;
    fPulses[i].Due = iNow;  // fires on the first tick
  }
}

void TTimerTable::SetTimer(int iTimer, int64_t iNow, std::optional<int64_t> iDelay)
{
  TTimer& timer = fTimers.at(iTimer - 1);
  // With iNow 1000, a delay of -500 gives Due 500, armed and firing on the next tick; -2000 gives
  // -1000 and leaves the timer idle; no value at all disarms it.
  timer.Due = iDelay ? SaturatingAdd(iNow, *iDelay) : 0;
  // A due time at or below 0 stands for "idle"; only a negative delay can
  // reach it on a running clock, and then the timer stays idle.
  timer.Armed = iDelay.has_value() && !(*iDelay < 0 && timer.Due <= 0);
  if (!timer.Armed) timer.Due = 0;
}

std::optional<int64_t> TTimerTable::TimerDue(int iTimer) const
{
  const TTimer& timer = fTimers.at(iTimer - 1);
  if (!timer.Armed) return std::nullopt;
  return timer.Due;
}

void TTimerTable::Tick(int64_t iNow, std::vector<int>& oTimers, std::vector<int>& oPulses)
{
  // A timer fires once and is then disarmed; numbers are reported 1-based and in order, timers
  // before pulses.
  for (int i = 0; i < cTimerCount; ++i) {
    TTimer& timer = fTimers[i];
    if (!timer.Armed || iNow < timer.Due) continue;
    timer.Armed = false;
    timer.Due = 0;
    oTimers.push_back(i + 1);
  }
  for (int i = 0; i < cTimerCount; ++i) {
    TPulse& pulse = fPulses[i];
    // With Interval 100 and Due 1000, a tick at 1350 fires and moves Due to 1100, and each later
    // tick before 1400 fires again until Due reaches 1400.
    if (!pulse.Enabled || iNow < pulse.Due) continue;
    oPulses.push_back(i + 1);
    // One interval on from the old due time, not from now: a held-up pulse
    // fires once per tick until it has caught up, and keeps its phase. An
    // interval of 0 or less never gets ahead, so it fires on every tick.
    pulse.Due = SaturatingAdd(pulse.Due, pulse.Interval);
  }
}

// ---------------------------------------------------------------------------
// TTimerConnectionConfigData

namespace {

void WriteTimers(const TTimerConnectionConfigData& iData, IPersistentObject& iConfig)
{
  // Array entry i is timer i + 1, one entry per configured timer in order.
  IPersistentArrayPtr timers = iConfig.CreateArray("Timer");
  for (const TTimerTimerConfig& timer : iData.TimerConfig)
    timers->AddObject()->SetNumberDef("Interval", timer.Interval, cTimerDefaultInterval);
  timers->Truncate();
}

void ReadTimers(TTimerConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  // Every timer is reset first, so positions the stored array does not reach are not left with
  // earlier values.
  iData.TimerConfig.fill({});
  ReadRecordArray(*iConfig, "Timer", cTimerCount, [&](int i, const IPersistentObjectPtr& iTimer) {
    iData.TimerConfig[i].Interval = ReadInterval(iTimer);
  });
}

void WritePulses(const TTimerConnectionConfigData& iData, IPersistentObject& iConfig)
{
  IPersistentArrayPtr pulses = iConfig.CreateArray("Pulse");
  for (const TTimerPulseConfig& pulse : iData.PulseConfig)
    pulses->AddObject()
        ->SetBooleanDef("Enabled", pulse.Enabled, false)
        ->SetNumberDef("Interval", pulse.Interval, cTimerDefaultInterval);
  pulses->Truncate();
}

void ReadPulses(TTimerConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  iData.PulseConfig.fill({});
  ReadRecordArray(*iConfig, "Pulse", cTimerCount, [&](int i, const IPersistentObjectPtr& iPulse) {
    // A pulse without Enabled stays off.
    iData.PulseConfig[i].Enabled = iPulse->FindBoolean("Enabled", false);
    iData.PulseConfig[i].Interval = ReadInterval(iPulse);
  });
}

}  // namespace

const TSettingsTable& TTimerConnectionConfigData::SettingsTable()
{
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      CustomSetting("Timer", &WriteTimers, &ReadTimers),
      CustomSetting("Pulse", &WritePulses, &ReadPulses),
  });
  return cTable;
}

void TTimerConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Every timer gets a start and a trigger parameter, with its interval as text, such as "500 ms";
  // a pulse gets a parameter only while enabled, and Tick skips a disabled one too.
  for (int n = 1; n <= cTimerCount; ++n) {
    const std::string interval = fmt::sprintf("%d ms", TimerConfig[n - 1].Interval);
    iAdd(TParameterInfo::Create(fmt::sprintf("timer/%d/start", n), fmt::sprintf("Timer %d Start", n), interval,
                                TParameterValueDefinition::NewTrigger(), paWrite));
    iAdd(TParameterInfo::Create(fmt::sprintf("timer/%d/trigger", n), fmt::sprintf("Timer %d Trigger", n), interval,
                                TParameterValueDefinition::NewTrigger(), paRead));
  }
  for (int n = 1; n <= cTimerCount; ++n) {
    const TTimerPulseConfig& pulse = PulseConfig[n - 1];
    if (!pulse.Enabled) continue;
    iAdd(TParameterInfo::Create(fmt::sprintf("pulse/%d", n), fmt::sprintf("Pulse %d", n),
                                fmt::sprintf("%d ms", pulse.Interval), TParameterValueDefinition::NewTrigger(),
                                paRead));
  }
}

// ---------------------------------------------------------------------------
// TTimerConnection

TTimerConnection::TTimerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fTable(ConfigData().TimerConfig, ConfigData().PulseConfig, fContext.Timings.TickClock())
{
  // An Interval of 0 or less is raised to 1 ms. Tick runs once per period, so a due time can be
  // noticed up to one period late.
  fTimer = SchedulePeriodic(static_cast<uint32_t>(std::max(ConfigData().Interval, 1)),
                                          [this] { Tick(); }, "TimerProc " + fConnectionID);
}

TTimerConnection::~TTimerConnection()
{
  fTimer.reset();  // the tick thread ends before anything it uses
}

void TTimerConnection::Tick()
{
  std::vector<int> timers, pulses;  // no allocation on a tick that reports nothing
  // The lock covers both the table and the updates, so a start written during a tick waits until
  // that tick's reports are done.
  std::lock_guard lock(fLock);
  fTable.Tick(fContext.Timings.TickClock(), timers, pulses);
  for (int n : timers) UpdateParameter(fmt::sprintf("timer/%d/trigger", n), TParameterValue::FromTrigger(), false);
  for (int n : pulses) UpdateParameter(fmt::sprintf("pulse/%d", n), TParameterValue::FromTrigger(), false);
}

void TTimerConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  static const TWritePattern cStart("timer/(\\d+)/start");
  TRegexMatch match;
  if (!ioInfo.Matches(cStart, match)) return;
  int32_t number = 0;
  // Digits too large for 32 bits raise an error, while a timer number outside 1..cTimerCount is
  // ignored and the write stays unhandled.
  if (!TryTextToInt32(match.Groups[1], number))
    throw std::runtime_error(fmt::sprintf("'%s' is not a valid integer value", match.Groups[1]));
  if (number < 1 || number > cTimerCount) return;

  // The clock is read before the lock is taken; TimerStartDelay falls back to this timer's
  // interval.
  const int64_t now = fContext.Timings.TickClock();
  {
    std::lock_guard lock(fLock);
    fTable.SetTimer(number, now, TimerStartDelay(ioInfo.Value, fTable.TimerInterval(number)));
  }
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

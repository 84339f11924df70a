#pragma once
// The "Timer" connection type: sixteen one-shot timers and sixteen
// free-running pulse generators on a millisecond tick clock.
//
//   timer/N/start    (write)  arms timer N: an integer or float is the delay in
//                             ms, a text holding an integer as well; true, a
//                             trigger or any other text use the configured
//                             interval; false cancels. A new start replaces the
//                             pending one.
//   timer/N/trigger  (read)   a trigger when timer N is due
//   pulse/N          (read)   a trigger every interval (enabled pulses only)
//
// A tick thread ("TimerProc <ID>") checks the due times every 10 ms from the
// connection's creation on. Due times live on a monotonic clock, so setting
// the wall clock moves nothing. The bookkeeping is TTimerTable, a plain object
// the connection drives under its lock.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Work/PeriodicTask.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

inline constexpr int cTimerCount = 16;
inline constexpr int32_t cTimerDefaultInterval = 1000;

struct TTimerTimerConfig {
  int32_t Interval = cTimerDefaultInterval;  // ms
  friend bool operator==(const TTimerTimerConfig&, const TTimerTimerConfig&) = default;
};
// Element 0 is timer 1.
using TTimerTimerConfigArray = std::array<TTimerTimerConfig, cTimerCount>;

struct TTimerPulseConfig {
  bool Enabled = false;
  int32_t Interval = cTimerDefaultInterval;  // ms
  friend bool operator==(const TTimerPulseConfig&, const TTimerPulseConfig&) = default;
};
// Element 0 is pulse 1.
using TTimerPulseConfigArray = std::array<TTimerPulseConfig, cTimerCount>;

// The delay a write to a start parameter asks for, in ms; nothing: cancel.
// Integer: the value; float: truncated toward zero (NaN 0, beyond the 64-bit
// range saturated); Boolean true, trigger: the interval; Boolean false: cancel;
// text: the number when it is a 32-bit integer, else the interval.
std::optional<int64_t> TimerStartDelay(const TParameterValue& iValue, int32_t iInterval);

// Due times of the timers and pulses. Numbers are 1-based.
//
// - A timer is armed or idle; an armed timer fires once on the first tick at
//   or past its due time. The due time saturates at the ends of the 64-bit
//   range (a huge delay never fires). A negative delay that leaves the due
//   time at or below the clock's origin leaves the timer idle; any other
//   negative delay fires on the next tick, and so does a delay of 0 (also
//   when its due time is the origin itself).
// - An enabled pulse fires on the first tick, then at creation + k * interval.
//   After a stall of several intervals it fires once per tick until its due
//   time has caught up with the clock, and keeps its phase. A pulse whose
//   interval is 0 or less never gets ahead of the clock and fires on every
//   tick.
class TTimerTable {
public:
  TTimerTable(const TTimerTimerConfigArray& iTimers, const TTimerPulseConfigArray& iPulses, int64_t iNow);

  // Arms timer iTimer at iNow + iDelay, or cancels it (no delay, or a negative
  // delay reaching back to the clock's origin). A pending due time is replaced.
  void SetTimer(int iTimer, int64_t iNow, std::optional<int64_t> iDelay);
  int32_t TimerInterval(int iTimer) const { return fTimers.at(iTimer - 1).Interval; }
  // The due time of an armed timer.
  std::optional<int64_t> TimerDue(int iTimer) const;
  int64_t PulseDue(int iPulse) const { return fPulses.at(iPulse - 1).Due; }

  // Appends the timers and pulses due at iNow, in number order, and moves
  // their due times on (timers go idle).
  void Tick(int64_t iNow, std::vector<int>& oTimers, std::vector<int>& oPulses);

private:
  struct TTimer {
    int32_t Interval = cTimerDefaultInterval;
    bool Armed = false;
    int64_t Due = 0;
  };
  struct TPulse {
    bool Enabled = false;
    int32_t Interval = cTimerDefaultInterval;
    int64_t Due = 0;
  };
  std::array<TTimer, cTimerCount> fTimers;
  std::array<TPulse, cTimerCount> fPulses;
};

class TTimerConnectionConfigData final
    : public TConnectionConfigDataClass<TTimerConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Timer";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "Timer";

  // Tick period in ms; fixed, neither stored nor edited.
  int32_t Interval = 10;
  TTimerTimerConfigArray TimerConfig{};
  TTimerPulseConfigArray PulseConfig{};

  // "Timer" and "Pulse": arrays of objects, trailing all-default elements left
  // out; the dialog's grids show them.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TTimerConnection final : public TConnectionOf<TTimerConnectionConfigData, TBaseParameterConnection> {
public:
  // On the context's tick clock; the tick thread starts at once.
  TTimerConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TTimerConnection() override;

  // One tick: reports what is due now. The tick thread calls it every
  // Interval ms; tests may call it as well.
  void Tick();

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  std::mutex fLock;  // guards fTable and keeps a tick's reports together
  TTimerTable fTable;
  std::unique_ptr<TPeriodicTask> fTimer;  // last: stops before the rest goes
};

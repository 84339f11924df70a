#pragma once
// The one date-time type of the program.
//
// TDateTime is a local wall-clock time (no zone, as the user's clock shows it)
// with millisecond precision: a std::chrono::local_time counting milliseconds
// from 1970-01-01T00:00:00.000 local. It is what log messages, parameter states
// and file-name stamps carry; arithmetic with std::chrono durations works as on
// any time_point. TDateTime{} (that very instant) is the "zero time", which
// callers use for "no time".
//
// Calendar fields are only converted through EncodeDateTime / DecodeDateTime,
// which use the proleptic Gregorian calendar (years 1..9999 for encoding).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

using TDateTime = std::chrono::local_time<std::chrono::milliseconds>;

struct TDateTimeFields {
  int Year = 1970;
  int Month = 1;       // 1..12
  int Day = 1;         // 1..31
  int Hour = 0;        // 0..23
  int Minute = 0;      // 0..59
  int Second = 0;      // 0..59
  int Millisecond = 0; // 0..999
  friend bool operator==(const TDateTimeFields&, const TDateTimeFields&) = default;
};

// The current local time.
TDateTime NowLocal();
// Moment <-> local wall-clock time, by the process's time zone (TZ). A local time
// that a daylight-saving change skips or repeats resolves as mktime() does.
TDateTime SystemToLocal(std::chrono::system_clock::time_point iTime);
std::chrono::system_clock::time_point LocalToSystem(TDateTime iTime);

// Nothing when a field is out of range or the day does not exist in the month.
std::optional<TDateTime> EncodeDateTime(const TDateTimeFields& iFields);
TDateTimeFields DecodeDateTime(TDateTime iTime);

// "yyyy-mm-ddThh:nn:ss" with ".zzz" milliseconds when asked; no zone. With
// iEmptyForZero, the zero time gives an empty text.
std::string DateTimeToISO8601(TDateTime iTime, bool iWithMilliseconds, bool iEmptyForZero = false);
// Reads exactly "yyyy-mm-ddThh:nn:ss" or "yyyy-mm-ddThh:nn:ss.zzz" (ASCII digits,
// nothing before or after); anything else, or fields that are no valid date and
// time, give iDefault. Never raises.
TDateTime ISO8601ToDateTime(std::string_view iText, TDateTime iDefault);

/*
 * Converts system-clock moments to and from TDateTime local wall-clock values using the C
 * library's zone data, and converts TDateTime to and from calendar fields with std::chrono's
 * Gregorian calendar. ISO 8601 text is built from, and parsed into, those fields, so all text
 * conversion passes through EncodeDateTime and DecodeDateTime. NowLocal keeps the zone offset per
 * thread for one minute at a time.
 */
#include "Classes/Values/DateTime.h"

#include <fmt/printf.h>

#include <cstdint>
#include <ctime>

using namespace std::chrono;

TDateTime SystemToLocal(system_clock::time_point iTime)
{
  const auto ms = floor<milliseconds>(iTime);
  const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(ms));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  // tm_gmtoff is the zone's offset east of UTC, in seconds, at that moment, daylight saving
  // included. Adding it to the UTC count gives the local count.
  return TDateTime(ms.time_since_epoch() + std::chrono::seconds(tm.tm_gmtoff));
}

system_clock::time_point LocalToSystem(TDateTime iTime)
{
  const TDateTimeFields f = DecodeDateTime(iTime);
  std::tm tm{};
  tm.tm_year = f.Year - 1900;
  tm.tm_mon = f.Month - 1;
  tm.tm_mday = f.Day;
  tm.tm_hour = f.Hour;
  tm.tm_min = f.Minute;
  tm.tm_sec = f.Second;
  // -1 leaves it to mktime to decide whether daylight saving applies to this wall-clock time.
  tm.tm_isdst = -1;
  const std::time_t seconds = std::mktime(&tm);
  // mktime works in whole seconds, so the milliseconds are added back afterwards.
  return system_clock::from_time_t(seconds) + milliseconds(f.Millisecond);
}

TDateTime NowLocal()
{
  // Zone offsets change only at whole minutes: the offset found for this
  // minute is reused for the rest of it (per thread, so without a lock), as
  // long as no tzset() changed the zone meanwhile. Spares a zone conversion
  // per parameter change.
  struct TOffsetCache {
    int64_t Minute = INT64_MIN;
    const char* ZoneNames[2] = {nullptr, nullptr};
    long Zone = 0;
    std::chrono::seconds Offset{0};
  };
  thread_local TOffsetCache cache;
  const auto now = floor<milliseconds>(system_clock::now());
  // Minutes since the epoch in UTC serve as the cache key.
  const int64_t minute = floor<minutes>(now).time_since_epoch().count();
  // A new minute, or a changed tzname pointer or timezone value, triggers a fresh localtime_r
  // lookup; otherwise the cached offset is reused.
  if (minute != cache.Minute || tzname[0] != cache.ZoneNames[0] || tzname[1] != cache.ZoneNames[1] ||
      timezone != cache.Zone) {
    const std::time_t seconds = system_clock::to_time_t(floor<std::chrono::seconds>(now));
    std::tm tm{};
    localtime_r(&seconds, &tm);
    cache.Minute = minute;
    cache.ZoneNames[0] = tzname[0];
    cache.ZoneNames[1] = tzname[1];
    cache.Zone = timezone;
    cache.Offset = std::chrono::seconds(tm.tm_gmtoff);
  }
  return TDateTime(now.time_since_epoch() + cache.Offset);
}

std::optional<TDateTime> EncodeDateTime(const TDateTimeFields& iFields)
{
  const auto& f = iFields;
  // Range checks come first, so the casts to unsigned below never see a negative value.
  if (f.Year < 1 || f.Year > 9999 || f.Hour < 0 || f.Hour > 23 || f.Minute < 0 || f.Minute > 59 || f.Second < 0 ||
      f.Second > 59 || f.Millisecond < 0 || f.Millisecond > 999 || f.Month < 1 || f.Month > 12 || f.Day < 1 ||
      f.Day > 31)
    return std::nullopt;
  const year_month_day date{year(f.Year), month(static_cast<unsigned>(f.Month)), day(static_cast<unsigned>(f.Day))};
  // ok() rejects days the month does not have, such as day 30 of month 2, or day 29 of month 2 in
  // a non-leap year.
  if (!date.ok())
    return std::nullopt;
  // local_days gives the start of the day as a count from the epoch; the time of day is added to
  // it as durations.
  return TDateTime(local_days(date).time_since_epoch()) + hours(f.Hour) + minutes(f.Minute) + seconds(f.Second) +
         milliseconds(f.Millisecond);
}

TDateTimeFields DecodeDateTime(TDateTime iTime)
{
  // floor rounds toward the earlier day, so -1 ms falls on the previous day with inDay 86399999,
  // which is 23:59:59.999.
  const auto dayStart = floor<days>(iTime);
  const year_month_day date{dayStart};
  const auto inDay = iTime - dayStart; // 0 .. 86399999 ms, also before 1970
  TDateTimeFields f;
  f.Year = static_cast<int>(date.year());
  f.Month = static_cast<int>(static_cast<unsigned>(date.month()));
  f.Day = static_cast<int>(static_cast<unsigned>(date.day()));
  // hh_mm_ss splits the non-negative in-day duration into hours, minutes, seconds and the leftover
  // milliseconds.
  const hh_mm_ss<milliseconds> time{inDay};
  f.Hour = static_cast<int>(time.hours().count());
  f.Minute = static_cast<int>(time.minutes().count());
  f.Second = static_cast<int>(time.seconds().count());
  f.Millisecond = static_cast<int>(time.subseconds().count());
  return f;
}

std::string DateTimeToISO8601(TDateTime iTime, bool iWithMilliseconds, bool iEmptyForZero)
{
  if (iEmptyForZero && iTime == TDateTime{})
    return {};
  const TDateTimeFields f = DecodeDateTime(iTime);
  // The precision in "%.04d" pads with leading zeros: year 5 prints as "0005" and month 3 as "03".
  std::string result =
    fmt::sprintf("%.04d-%.02d-%.02dT%.02d:%.02d:%.02d", f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second);
  if (iWithMilliseconds)
    result += fmt::sprintf(".%.03d", f.Millisecond);
  return result;
}

namespace {

// Reads iCount ASCII digits at iPos; false on anything else.
bool ReadDigits(std::string_view iText, size_t iPos, size_t iCount, int& oValue)
{
  oValue = 0;
  // There is no bounds check here: ISO8601ToDateTime checks the text's length before every call.
  for (size_t i = iPos; i < iPos + iCount; ++i) {
    const char c = iText[i];
    if (c < '0' || c > '9')
      return false;
    oValue = oValue * 10 + (c - '0');
  }
  return true;
}

} // namespace

TDateTime ISO8601ToDateTime(std::string_view iText, TDateTime iDefault)
{
  // 0123456789012345678901
  // yyyy-mm-ddThh:nn:ss.zzz
  if (iText.size() != 19 && iText.size() != 23)
    return iDefault;
  // Separator positions follow the layout above; the length check guarantees these indexes exist.
  if (iText[4] != '-' || iText[7] != '-' || iText[10] != 'T' || iText[13] != ':' || iText[16] != ':')
    return iDefault;
  TDateTimeFields f;
  if (!ReadDigits(iText, 0, 4, f.Year) || !ReadDigits(iText, 5, 2, f.Month) || !ReadDigits(iText, 8, 2, f.Day) ||
      !ReadDigits(iText, 11, 2, f.Hour) || !ReadDigits(iText, 14, 2, f.Minute) ||
      !ReadDigits(iText, 17, 2, f.Second))
    return iDefault;
  // The 19-character form leaves Millisecond at its default of 0.
  if (iText.size() == 23 && (iText[19] != '.' || !ReadDigits(iText, 20, 3, f.Millisecond)))
    return iDefault;
  // Digit fields that are out of range, such as hour 24 or month 13, pass ReadDigits but are
  // rejected here and give iDefault.
  return EncodeDateTime(f).value_or(iDefault);
}

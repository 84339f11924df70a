/*
 * Checks conversion between TDateTime and zone-less ISO 8601 text, and between system and local
 * time. Writing can add three-digit milliseconds. Reading accepts exactly the two forms that
 * writing produces and returns the caller's default on anything else, so every read is compared
 * against kDefault. The zone test pins TZ to a POSIX rule, so its results do not depend on the
 * machine.
 */
#include "Classes/Values/DateTime.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// EncodeDateTime gives an empty result for fields that form no valid time; throwing here makes a
// wrong fixture fail the test instead of yielding a value.
TDateTime At(int y, int mo, int d, int h, int mi, int s, int ms = 0)
{
  const auto t = EncodeDateTime({y, mo, d, h, mi, s, ms});
  if (!t)
    throw std::invalid_argument("no such time");
  return *t;
}

// Every field is nonzero and differs from every expected result, so a failed read that returns
// this default cannot pass for a parsed time.
const TDateTime kDefault = At(2000, 1, 2, 3, 4, 5, 6);

TEST(DateTime, WritesLocalFieldsWithoutZone)
{
  const TDateTime t = At(2024, 3, 5, 7, 8, 9, 12);
  EXPECT_EQ(DateTimeToISO8601(t, false), "2024-03-05T07:08:09");
  EXPECT_EQ(DateTimeToISO8601(t, true), "2024-03-05T07:08:09.012");
  EXPECT_EQ(DateTimeToISO8601(At(1, 1, 1, 0, 0, 0), true), "0001-01-01T00:00:00.000");
  EXPECT_EQ(DateTimeToISO8601(At(9999, 12, 31, 23, 59, 59, 999), true), "9999-12-31T23:59:59.999");

  // With the third argument true, the zero value writes as empty text; the next check shows that
  // this zero value is the epoch.
  EXPECT_EQ(DateTimeToISO8601(TDateTime{}, true, true), "");
  EXPECT_EQ(DateTimeToISO8601(TDateTime{}, false, false), "1970-01-01T00:00:00");
  // One millisecond off the zero time is a real time.
  EXPECT_EQ(DateTimeToISO8601(TDateTime{} - std::chrono::milliseconds(1), true, true), "1969-12-31T23:59:59.999");
}

struct ReadCase {
  const char* Text;
  bool Valid;
  TDateTimeFields Fields;
};

TEST(DateTime, ReadsExactlyTheTwoForms)
{
  // Invalid rows leave Fields empty because only equality with kDefault is checked for them; they
  // cover zone suffixes, fractions that are not three digits, other separators, padding,
  // out-of-range fields, 2023-02-29 and year zero.
  const ReadCase cases[] = {
    {"2024-03-05T07:08:09", true, {2024, 3, 5, 7, 8, 9, 0}},
    {"2024-03-05T07:08:09.012", true, {2024, 3, 5, 7, 8, 9, 12}},
    {"2024-02-29T23:59:59.999", true, {2024, 2, 29, 23, 59, 59, 999}},
    {"1969-07-20T20:17:40", true, {1969, 7, 20, 20, 17, 40, 0}},
    {"2024-03-05T07:08:09Z", false, {}},
    {"2024-03-05T07:08:09.01", false, {}},
    {"2024-03-05T07:08:09.0123", false, {}},
    {"2024-03-05T07:08:09.", false, {}},
    {"2024-03-05 07:08:09", false, {}},
    {" 2024-03-05T07:08:09", false, {}},
    {"2024-03-05T07:08:09\n", false, {}},
    {"2024-03-05t07:08:09", false, {}},
    {"2024-3-05T07:08:09", false, {}},
    {"2024-03-05T07:08:+9", false, {}},
    {"2023-02-29T00:00:00", false, {}},
    {"2024-13-01T00:00:00", false, {}},
    {"2024-00-01T00:00:00", false, {}},
    {"2024-04-31T00:00:00", false, {}},
    {"2024-03-05T24:00:00", false, {}},
    {"2024-03-05T23:60:00", false, {}},
    {"2024-03-05T23:59:60", false, {}},
    {"0000-01-01T00:00:00", false, {}},
    {"", false, {}},
    {"2024-03-05T07:08:\xd9\xa9\xd9\xa9", false, {}}, // non-ASCII digits
  };
  for (const auto& c : cases) {
    const TDateTime read = ISO8601ToDateTime(c.Text, kDefault);
    if (c.Valid)
      EXPECT_EQ(DecodeDateTime(read), c.Fields) << c.Text;
    else
      EXPECT_EQ(read, kDefault) << c.Text;
  }
}

TEST(DateTime, RoundTripsAcrossTheCalendar)
{
  for (const char* text : {"0001-01-01T00:00:00.000", "1899-12-30T00:00:00.000", "1969-12-31T23:59:59.999",
                           "1970-01-01T00:00:00.001", "2000-02-29T12:34:56.789", "2038-01-19T03:14:08.000",
                           "9999-12-31T23:59:59.999"}) {
    const TDateTime t = ISO8601ToDateTime(text, kDefault);
    EXPECT_NE(t, kDefault) << text;
    EXPECT_EQ(DateTimeToISO8601(t, true), text);
  }
}

// Runs a body with TZ set to a POSIX rule (needs no zone database) and restores it.
template <typename F>
void WithTimeZone(const char* iZone, F&& iBody)
{
  // The pointer from getenv may not survive setenv, so its text is copied into saved first.
  const char* old = std::getenv("TZ");
  const std::string saved = old ? old : "";
  setenv("TZ", iZone, 1);
  // tzset makes the C library reread TZ before the body converts any time.
  tzset();
  iBody();
  // Restores the earlier TZ, or removes it if none was set, then rereads it so later tests see the
  // original zone.
  if (old)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST(DateTime, LocalTimeFollowsTheZone)
{
  WithTimeZone("CET-1CEST,M3.5.0,M10.5.0/3", [] {
    using namespace std::chrono;
    // 2024-07-01T10:00:00.250Z is 12:00 summer time; 2024-01-01T10:00Z is 11:00.
    const auto summer = sys_days(year(2024) / 7 / 1) + hours(10) + milliseconds(250);
    const auto winter = sys_days(year(2024) / 1 / 1) + hours(10);
    EXPECT_EQ(DateTimeToISO8601(SystemToLocal(summer), true), "2024-07-01T12:00:00.250");
    EXPECT_EQ(DateTimeToISO8601(SystemToLocal(winter), true), "2024-01-01T11:00:00.000");
    EXPECT_EQ(LocalToSystem(SystemToLocal(summer)), summer);
    EXPECT_EQ(LocalToSystem(SystemToLocal(winter)), winter);

    // Now is a local time: its distance from UTC is the zone's offset.
    const auto local = NowLocal();
    // local was read before now, so the difference is the offset minus a tiny interval. Adding 30
    // seconds before flooring to minutes turns, say, 1h minus 2 ms into exactly 1h. Either offset
    // passes because the run may fall in summer or winter.
    const auto offset = floor<minutes>(local.time_since_epoch() - system_clock::now().time_since_epoch() +
                                       seconds(30));
    EXPECT_TRUE(offset == hours(1) || offset == hours(2)) << offset.count();
  });
}

} // namespace

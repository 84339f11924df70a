// Numbers as text: the JSON writers' layout, the value model's float text
// and its readers, grouped counts.

#include "Classes/Text/NumberText.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

struct TNumberCase {
  double Value;
  const char* Text;
};

// FormatPersistentNumber rounds to 15 significant digits, then writes plain decimals for decimal
// exponents -4 through 14 and E notation otherwise. The exponent has no plus sign or leading
// zeros. NaN and both infinities become null. Rounding is why 0.1 + 0.2 gives "0.3" and
// 9999999999999999 gives "1E16".
TEST(NumberText, JsonNumbersInGeneralFifteenDigitForm)
{
  const TNumberCase cases[] = {
    {1, "1"},
    {1.5, "1.5"},
    {0.1 + 0.2, "0.3"},
    {1e15, "1E15"},
    {0.00001, "1E-5"},
    {0.0001, "0.0001"},
    {0.001234, "0.001234"},
    {123456789012345.0, "123456789012345"},
    {999999999999999.0, "999999999999999"},
    {1234567890123456.0, "1.23456789012346E15"},
    {9999999999999999.0, "1E16"},
    {1e14, "100000000000000"},
    {-12.25, "-12.25"},
    {1.5e-5, "1.5E-5"},
    {-2.5e-10, "-2.5E-10"},
    {1e300, "1E300"},
    {std::numeric_limits<double>::max(), "1.79769313486232E308"},
    {std::numeric_limits<double>::denorm_min(), "4.94065645841247E-324"},
    {2.0 / 3.0, "0.666666666666667"},
    {0, "0"},
    {-0.0, "0"},
    {std::numeric_limits<double>::quiet_NaN(), "null"},
    {std::numeric_limits<double>::infinity(), "null"},
    {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatPersistentNumber(c.Value), c.Text) << c.Text;
}

// FloatToText uses the same rounding and layout as the JSON writer, but writes NaN and the
// infinities as NAN, INF and -INF.
TEST(NumberText, FloatTextInGeneralFifteenDigitForm)
{
  const struct {
    double Value;
    const char* Text;
  } cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.5, "0.5"},
      {-12.25, "-12.25"},
      {1883.0, "1883"},
      {0.1, "0.1"},
      {123.456, "123.456"},
      {1.0 / 3.0, "0.333333333333333"},
      {2.0 / 3.0, "0.666666666666667"},
      {0.0001, "0.0001"},
      {0.000125, "0.000125"},
      {0.00012345, "0.00012345"},
      {0.0000999, "9.99E-5"},
      {1e-5, "1E-5"},
      {1.5e-7, "1.5E-7"},
      {-1e-100, "-1E-100"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},
      {99999999999999.9, "99999999999999.9"},
      {999999999999999.9, "1E15"},  // rounded first, then laid out
      {1e15, "1E15"},
      {1234567890123456.0, "1.23456789012346E15"},
      {123456789012345678.0, "1.23456789012346E17"},
      {1e100, "1E100"},
      {1.7976931348623157e308, "1.79769313486232E308"},
      {5e-324, "4.94065645841247E-324"},
      {std::numeric_limits<double>::quiet_NaN(), "NAN"},
      {std::numeric_limits<double>::infinity(), "INF"},
      {-std::numeric_limits<double>::infinity(), "-INF"},
  };
  for (const auto& c : cases) EXPECT_EQ(FloatToText(c.Value), c.Text) << "value " << c.Value;
}

// Fifteen digits need not rebuild the exact double (1/3 does not), so the round trip is checked as
// stable text rather than equal bits.
TEST(NumberText, FloatTextReadsBackAsItself)
{
  for (double v : {0.5, -12.25, 1e14, 1e15, 1.5e-7, 123456789012345678.0, 0.0001, 9.99e-5, 1.0 / 3.0}) {
    double back = 0.0;
    ASSERT_TRUE(TryTextToFloat(FloatToText(v), back)) << v;
    EXPECT_EQ(FloatToText(back), FloatToText(v));
  }
}

// TryTextToInt32 takes an optional sign, then decimal digits or hex after "$", "0x" or "0X".
// Leading zeros stay decimal. Blanks, two signs, missing digits or values outside int32 fail.
TEST(NumberText, ReadsIntegersInDecimalAndHexadecimal)
{
  const struct {
    const char* Text;
    bool Ok;
    int32_t Value;
  } cases[] = {
    {"0", true, 0},
    {"-2147483648", true, -2147483647 - 1},
    {"+2147483647", true, 2147483647},
    {"2147483648", false, 0},
    {"$1F", true, 31},
    {"0x1f", true, 31},
    {"-0X10", true, -16},
    {"010", true, 10},  // never octal
    {" 1", false, 0},
    {"1 ", false, 0},
    {"+-1", false, 0},
    {"", false, 0},
    {"0x", false, 0},
  };
  for (const auto& c : cases) {
    // value starts at 42 so a failed parse is shown to leave it untouched.
    int32_t value = 42;
    EXPECT_EQ(TryTextToInt32(c.Text, value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Ok ? c.Value : 42) << c.Text;
  }
  double number = 0;
  EXPECT_TRUE(TryTextToFloat("+1.5E3", number));
  EXPECT_EQ(number, 1500.0);
  // Only a dot separates decimals, and a value beyond the double range fails instead of becoming
  // infinity.
  EXPECT_FALSE(TryTextToFloat("1,5", number));
  EXPECT_FALSE(TryTextToFloat("1e999", number));
}

// A comma goes before every group of three digits counted from the right. The largest uint64 shows
// the widest case, 20 digits.
TEST(NumberText, GroupedCount)
{
  const std::pair<uint64_t, const char*> cases[] = {
    {0, "0"},
    {999, "999"},
    {1000, "1,000"},
    {1234567, "1,234,567"},
    {std::numeric_limits<uint64_t>::max(), "18,446,744,073,709,551,615"},
  };
  for (const auto& [count, text] : cases)
    EXPECT_EQ(GroupedCount(count), text);
}

} // namespace

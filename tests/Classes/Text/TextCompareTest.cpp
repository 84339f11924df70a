// Comparing names: ASCII case folding and the order of file lists.

#include "Classes/Text/TextCompare.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Reduces any comparison result to -1, 0 or 1, since only the sign of NaturalCompare is checked.
int Sign(int v)
{
  return (v > 0) - (v < 0);
}

TEST(SameText, IgnoresAsciiCaseOnly)
{
  // Only ASCII letters fold. The last pair differs in a byte above ASCII, so the pair stays
  // unequal.
  EXPECT_TRUE(SameText("Ordalink.INI", "ordalink.ini"));
  EXPECT_FALSE(SameText("a", "ab"));
  EXPECT_FALSE(SameText("\xC3\xA4", "\xC3\x84"));
}

struct CompareCase {
  const char* A;
  const char* B;
  int Expected; // sign
};

TEST(NaturalCompare, OrdersLikeFileLists)
{
  // Digit runs compare by numeric value, even beyond 64 bits. Other characters compare
  // case-folded, with blanks before digits before letters. Texts equal under these rules fall back
  // to their bytes. "a1" and "a01" have equal runs, but '1' > '0', and "A" < "a" by byte value.
  const CompareCase cases[] = {
    {"Fader 2", "Fader 10", -1},
    {"fader 10", "Fader 9", 1},
    {"abc", "ABD", -1},
    {"x9", "x10", -1},
    {"x10y", "x10z", -1},
    {"x10z", "x9z", 1},
    {"a", "a1", -1},
    {"a1", "a", 1},
    {"", "a", -1},
    {"", "", 0},
    {"same", "same", 0},
    {"1", "a", -1},   // digits before letters
    {" ", "1", -1},   // blanks before digits
    {"a_b", "aab", -1},
    {"99999999999999999999999", "100000000000000000000000", -1}, // beyond 64 bits
    {"v000000000000000000000001", "v2", -1},
    // Ties of the name order fall back to the bytes: never 0 for different texts.
    {"a1", "a01", 1},
    {"A", "a", -1},
    {"File", "file", -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sign(NaturalCompare(c.A, c.B)), c.Expected) << '"' << c.A << "\" vs \"" << c.B << '"';
    // Each case is also checked swapped, and the sign must flip.
    EXPECT_EQ(Sign(NaturalCompare(c.B, c.A)), -c.Expected) << '"' << c.B << "\" vs \"" << c.A << '"';
  }
}

// Chosen to stress ties: leading zeros, case pairs, separators, signs, bytes above ASCII and the
// empty name.
std::vector<std::string> SampleNames()
{
  std::vector<std::string> names = {"",       "0",       "00",    "000",  "1",     "01",    "001",  "10",
                                    "9",      "a",       "A",     "a0",   "a00",   "a1",    "A1",   "a01",
                                    "a1b",    "a01b",    "a1B",   "a10",  "a9",    "a9z",   "a10a", "b",
                                    "B2",     "b02",     "b2.5",  "b2.50", "b2_5", "b 2",   "b  2", "Fader 2",
                                    "fader 2", "Fader 10", "fader/1/on", "fader/10/on", "fader/9/on", "~",  "_",
                                    "\xC3\xA4", "\xC3\x84", "z\xC3\xA4", "1a",    "1A",    "-1",   "+1", "Z"};
  return names;
}

// Checks every pair and triple for what std::sort needs: reflexive zero, flipped signs, no zero
// for different names, and transitivity.
TEST(NaturalCompare, IsATotalOrder)
{
  const auto names = SampleNames();
  for (const auto& a : names) {
    EXPECT_EQ(NaturalCompare(a, a), 0) << a;
    for (const auto& b : names) {
      const int ab = Sign(NaturalCompare(a, b));
      EXPECT_EQ(ab, -Sign(NaturalCompare(b, a))) << a << " / " << b;
      if (a != b) {
        EXPECT_NE(ab, 0) << a << " / " << b;
      }
      // Transitivity is only checked from pairs with a before b, and the others are skipped.
      if (ab >= 0)
        continue;
      for (const auto& c : names)
        if (NaturalCompare(b, c) < 0) {
          EXPECT_LT(NaturalCompare(a, c), 0) << a << " < " << b << " < " << c;
        }
    }
  }
}

TEST(NaturalCompare, SortIsIndependentOfInputOrder)
{
  auto names = SampleNames();
  const auto less = [](const std::string& a, const std::string& b) { return NaturalCompare(a, b) < 0; };
  std::sort(names.begin(), names.end(), less);
  const auto sorted = names;
  // No neighbour may be equal to or ahead of the next, so the sorted list has strictly rising
  // order.
  EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end(),
                                 [&](const auto& a, const auto& b) { return !less(a, b); }) == sorted.end());
  // The fixed seed makes the shuffles repeat from run to run. All 20 must sort to the same list,
  // which holds only because no two names tie.
  std::mt19937 random(12345);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(names.begin(), names.end(), random);
    std::sort(names.begin(), names.end(), less);
    EXPECT_EQ(names, sorted);
  }
  // The numeric runs decide within one family.
  const auto pos = [&](const char* s) { return std::find(sorted.begin(), sorted.end(), s) - sorted.begin(); };
  EXPECT_LT(pos("fader/9/on"), pos("fader/10/on"));
  EXPECT_LT(pos("Fader 2"), pos("Fader 10"));
}

} // namespace

/*
 * Exercises TValueConversion from three sides: Process for each conversion type, the one-line
 * summaries, and the JSON form, which is written and read against golden files in the test data
 * folder. Small helpers build typed TParameterValue inputs. Apply runs a conversion with a preset
 * continue flag, so each test sees both the output value and whether Process cleared, set or kept
 * that flag. Regular-expression cases run with patterns compiled beforehand and without them, and
 * shared conversions are also used by copies and by several threads at once.
 */
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Rules/ValueConversion.h"
#include "Classes/Connections/ConnectionSettings.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Non-finite inputs for the fader tests: NaN must read as no position, and the infinities must
// clamp.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using V = TParameterValue;

V Int(int64_t i) { return V::FromInteger(i); }
V Flt(double d) { return V::FromFloat(d); }
V Str(std::string s) { return V::FromString(std::move(s)); }
V Bool(bool b) { return V::FromBoolean(b); }

// Opens the file in binary mode so line endings are compared byte for byte. A missing file fails
// the EXPECT but still returns an empty string, so the comparison that follows fails as well.
std::string ReadBytes(const fs::path& iPath)
{
  std::ifstream in(iPath, std::ios::binary);
  EXPECT_TRUE(in) << iPath;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Golden files live under ORDALINK_TEST_DATA_DIR, one for each conversion type, named by the
// type's key.
fs::path DataFile(const std::string& iName)
{
  return fs::path(ORDALINK_TEST_DATA_DIR) / "Classes/Conversions/data" / iName;
}

IPersistentObjectPtr Parse(std::string_view iText) { return ParsePersistentStorage(iText)->AsObject(); }

// Puts the type number before the text, so a failure message tells apart values whose texts agree,
// such as Int(1) and Str("1").
std::string Describe(const V& v) { return std::to_string(int(v.ValueType)) + ":" + v.ToString(); }

// Runs one conversion; answers the result and what became of a preset continue flag.
struct TRun {
  V Value;
  bool Continue;
};
// The flag starts at iPreset, which is true unless a case asks otherwise. A false preset therefore
// shows whether Process writes the flag both ways or only clears it.
TRun Apply(const TValueConversion& c, const V& v, bool iPreset = true)
{
  bool cont = iPreset;
  V out = c.Process(v, cont);
  return {out, cont};
}

// ---------------------------------------------------------------------------
// Process, per type

TEST(ValueConversionProcess, NegateGivesTheBooleanOpposite)
{
  // Read off the table, Negate outputs the opposite of the input's truth. 1, 0.5, the text "true"
  // and a trigger count as true; 0, -5, "yes" and false count as false. In each case the result is
  // a set boolean and the rule goes on.
  const auto c = TValueConversion::Create(ctNegate);
  const struct {
    V In;
    bool Out;
  } cases[] = {
    {Int(1), false}, {Int(0), true},       {Int(-5), true},     {Flt(0.5), false},
    {Str("true"), false}, {Str("yes"), true}, {Bool(false), true}, {V::FromTrigger(), false},
  };
  for (const auto& t : cases) {
    const auto r = Apply(c, t.In);
    EXPECT_TRUE(r.Value.Equals(Bool(t.Out))) << Describe(t.In);
    EXPECT_TRUE(r.Value.IsSet);
    EXPECT_TRUE(r.Continue);
  }
}

TEST(ValueConversionProcess, ValueMappingTakesTheFirstMatchingPairOrKeepsTheInput)
{
  auto withStar = TValueConversion::Create(ctValueMapping);
  // Keys are matched against the input's text, and the first matching pair wins. "*" catches
  // anything, and because starFirst lists it first, even 1 maps to "any".
  withStar.ValueMapping = {{"1", "On"}, {"*", "Off"}};
  auto plain = TValueConversion::Create(ctValueMapping);
  plain.ValueMapping = {{"1", "On"}, {"on", "lower"}};
  auto starFirst = TValueConversion::Create(ctValueMapping);
  starFirst.ValueMapping = {{"*", "any"}, {"1", "On"}};

  const struct {
    const TValueConversion* C;
    V In;
    V Out;
  } cases[] = {
    {&withStar, Int(1), Str("On")},
    {&withStar, Int(2), Str("Off")},
    {&withStar, Str("1"), Str("On")},
    {&withStar, Flt(1.0), Str("On")},  // float text of 1.0 is "1"
    {&plain, Int(2), Int(2)},          // no match: the input, with its own type
    {&plain, Str("On"), Str("On")},    // keys are case-sensitive
    {&plain, Str("on"), Str("lower")},
    {&plain, Bool(true), Bool(true)},
    {&starFirst, Int(1), Str("any")},
  };
  for (const auto& t : cases) {
    const auto r = Apply(*t.C, t.In);
    // The no-match cases expect the input back with its own type, so an integer 2 is not turned
    // into text.
    EXPECT_TRUE(r.Value.Equals(t.Out)) << Describe(t.In) << " gave " << Describe(r.Value);
    EXPECT_TRUE(r.Continue);
  }
}

TEST(ValueConversionProcess, LinearScale)
{
  auto c = TValueConversion::Create(ctScale);
  // With the defaults, factor 1 and offset 0, an integer still comes out as a float: 3 gives 3.0.
  EXPECT_TRUE(Apply(c, Int(3)).Value.Equals(Flt(3.0)));
  c.ScaleFactor = 2;
  c.ScaleOffset = 1;
  // The output is input times factor plus offset: 3*2+1 = 7, and the text "1.5" gives 1.5*2+1 = 4.
  // Unreadable text counts as 0 and gives the offset 1. true counts as 1 and gives 3.
  EXPECT_TRUE(Apply(c, Int(3)).Value.Equals(Flt(7.0)));
  EXPECT_TRUE(Apply(c, Str("1.5")).Value.Equals(Flt(4.0)));
  EXPECT_TRUE(Apply(c, Str("junk")).Value.Equals(Flt(1.0)));
  EXPECT_TRUE(Apply(c, Bool(true)).Value.Equals(Flt(3.0)));
}

struct TFaderCase {
  double In;
  double Out;
};

TEST(ValueConversionProcess, FaderToDBWithDefaultRanges)
{
  const auto c = TValueConversion::Create(ctFaderToDB);
  // The default table covers positions 0 to 1 in fifteenths: 1/15 is -71 dB, 0.5 is -15, 12/15 is
  // 0 and 1 is +10. Position 0 is -127 in the table, which is below -120, so it gives cFaderDBOff.
  // Positions above 1 clamp to +10, and those below 0 give the off value.
  const TFaderCase cases[] = {
    {0, cFaderDBOff}, {1.0 / 15, -71}, {0.5, -15},  {1, 10},          {2, 10},
    {-1, cFaderDBOff}, {2.0 / 15, -62}, {14.0 / 15, 6}, {13.5 / 15, 4.5}, {12.0 / 15, 0},
    // Non-finite positions: NaN is no position at all, infinities clamp.
    {kNaN, cFaderDBOff}, {kInf, 10}, {-kInf, cFaderDBOff},
  };
  for (const auto& t : cases) {
    const auto r = Apply(c, Flt(t.In));
    ASSERT_EQ(r.Value.ValueType, pvtFloat);
    EXPECT_NEAR(r.Value.AsFloat(), t.Out, 1e-9) << t.In;
  }
}

TEST(ValueConversionProcess, FaderToDBBelowMinus120IsOff)
{
  const auto c = TValueConversion::Create(ctFaderToDB);
  // Between 0/15 (-127) and 1/15 (-71): -120 lies at t = 0.125.
  EXPECT_DOUBLE_EQ(Apply(c, Flt(0.12 / 15)).Value.AsFloat(), cFaderDBOff);
  // Worked example: the first segment runs from -127 to -71, a span of 56 dB. 0.25/15 is a quarter
  // of the way, so -127 + 14 = -113, which is kept. 0.12/15 gives -127 + 6.72 = -120.28, which is
  // below -120 and so off.
  EXPECT_NEAR(Apply(c, Flt(0.25 / 15)).Value.AsFloat(), -113, 1e-9);
}

TEST(ValueConversionProcess, FaderToDBWithOtherRanges)
{
  auto c = TValueConversion::Create(ctFaderToDB);
  c.FaderMin = 0;
  c.FaderMax = 1023;
  // The position range is scaled onto the table. With 0..1023, 1023 is the top (+10 dB) and 511.5
  // is the middle (-15 dB). The text "2000" lies above the top and clamps to +10.
  EXPECT_NEAR(Apply(c, Int(1023)).Value.AsFloat(), 10, 1e-9);
  EXPECT_NEAR(Apply(c, Flt(1023 * 0.5)).Value.AsFloat(), -15, 1e-9);
  EXPECT_NEAR(Apply(c, Str("2000")).Value.AsFloat(), 10, 1e-9);

  // Invalid ranges give the off value whatever the input.
  const struct {
    double FaderMin, FaderMax, DBMin, DBMax;
  } invalid[] = {{1, 1, -100, 0}, {2, 1, -100, 0}, {0, 1, 0, 0}, {0, 1, 0, -10}, {kNaN, 1, -100, 0}, {0, 1, kNaN, 0}};
  // Each row breaks one rule: an empty or reversed position range, a dB range whose max is not
  // above its min, or a NaN bound. Each must give cFaderDBOff for the middle position.
  for (const auto& r : invalid) {
    c.FaderMin = r.FaderMin;
    c.FaderMax = r.FaderMax;
    c.FaderDBMin = r.DBMin;
    c.FaderDBMax = r.DBMax;
    EXPECT_DOUBLE_EQ(Apply(c, Flt(0.5)).Value.AsFloat(), cFaderDBOff) << r.FaderMin << " " << r.FaderMax;
  }
  // A range too wide for a double must not break the table lookup.
  c.FaderMin = -std::numeric_limits<double>::max();
  c.FaderMax = std::numeric_limits<double>::max();
  c.FaderDBMin = -100;
  c.FaderDBMax = 0;
  for (double x : {0.0, 1e308, -1e308, kInf})
    EXPECT_FALSE(std::isnan(Apply(c, Flt(x)).Value.AsFloat())) << x;
  c.FaderMin = -kInf;
  c.FaderMax = kInf;
  EXPECT_FALSE(std::isnan(Apply(c, Flt(0)).Value.AsFloat()));
}

TEST(ValueConversionProcess, DBToFader)
{
  auto c = TValueConversion::Create(ctDBToFader);
  // dB goes back to a position through the same table: -15 gives 0.5 and 0 gives 12/15. -127 and
  // everything below it, including cFaderDBOff, NaN and minus infinity, gives 0, while values
  // above +10 clamp to 1.
  const TFaderCase defaults[] = {
    {-15, 0.5}, {10, 1}, {20, 1}, {-127, 0}, {cFaderDBOff, 0}, {-71, 1.0 / 15}, {0, 12.0 / 15}, {4.5, 13.5 / 15},
    {kNaN, 0}, {kInf, 1}, {-kInf, 0},
  };
  for (const auto& t : defaults)
    EXPECT_NEAR(Apply(c, Flt(t.In)).Value.AsFloat(), t.Out, 1e-12) << t.In;

  c.FaderMax = 1023;
  // The position range scales the output: +10 dB gives FaderMax, 1023, and -200 lies below the
  // table and gives FaderMin, 0.
  EXPECT_DOUBLE_EQ(Apply(c, Int(10)).Value.AsFloat(), 1023);
  EXPECT_DOUBLE_EQ(Apply(c, Int(-200)).Value.AsFloat(), 0);

  c.FaderMin = 5;
  c.FaderMax = 5; // invalid: FaderMin
  // With an empty position range the output is FaderMin, 5, whatever the dB.
  EXPECT_DOUBLE_EQ(Apply(c, Int(0)).Value.AsFloat(), 5);
}

TEST(ValueConversionProcess, FaderConversionsInvertEachOtherAboveTheOffLevel)
{
  const auto toDB = TValueConversion::Create(ctFaderToDB);
  const auto toFader = TValueConversion::Create(ctDBToFader);
  // 150 positions from 1/150 to 1 go to dB and back within 1e-12. Positions that give cFaderDBOff
  // are skipped, because the off level maps back to 0 and not to the position it came from.
  for (int i = 1; i <= 150; ++i) {
    const double x = i / 150.0;
    const double db = Apply(toDB, Flt(x)).Value.AsFloat();
    if (db == cFaderDBOff)
      continue;
    EXPECT_NEAR(Apply(toFader, Flt(db)).Value.AsFloat(), x, 1e-12) << x;
  }
}

TEST(ValueConversionProcess, FixedValueAndTrigger)
{
  auto fixed = TValueConversion::Create(ctFixedValue);
  fixed.FixedValue = "Hello";
  EXPECT_TRUE(Apply(fixed, Int(5)).Value.Equals(Str("Hello")));
  // Without a FixedValue, the output equals the empty text.
  EXPECT_TRUE(Apply(TValueConversion::Create(ctFixedValue), Int(5)).Value.Equals(Str("")));

  // Trigger outputs an unset trigger value whatever the input, and the rule goes on.
  const auto r = Apply(TValueConversion::Create(ctTrigger), Str("x"));
  EXPECT_EQ(r.Value.ValueType, pvtTrigger);
  EXPECT_FALSE(r.Value.IsSet);
  EXPECT_TRUE(r.Continue);
}

TEST(ValueConversionProcess, FilterDecidesWhetherTheRuleGoesOn)
{
  auto c = TValueConversion::Create(ctFilter);
  c.FilterValues = {"1", "2"};
  struct TCase {
    bool Negate, ReturnBool;
    V In;
    bool Preset;
    V Out;
    bool Continue;
  };
  // Without ReturnBool, a match sets the flag true and a miss sets it false, Negate swaps the two,
  // and the value passes unchanged. With ReturnBool, the value becomes the match result (negated
  // if asked) and the flag keeps its preset. Plain values must equal the whole text, so "12" and "
  // 1" match neither "1" nor "2".
  const TCase cases[] = {
    {false, false, Int(2), true, Int(2), true},
    {false, false, Int(3), true, Int(3), false},
    {false, false, Int(2), false, Int(2), true},  // the filter writes the flag both ways
    {true, false, Int(2), true, Int(2), false},
    {true, false, Int(3), true, Int(3), true},
    {false, true, Int(2), true, Bool(true), true},
    {false, true, Int(3), true, Bool(false), true},
    {true, true, Int(3), true, Bool(true), true},
    {false, true, Int(3), false, Bool(false), false},  // ReturnBool leaves the flag alone
    {false, false, Str("12"), true, Str("12"), false}, // plain values equal the whole text
    {false, false, Str(" 1"), true, Str(" 1"), false},
  };
  for (const auto& t : cases) {
    c.FilterNegate = t.Negate;
    c.FilterReturnBool = t.ReturnBool;
    const auto r = Apply(c, t.In, t.Preset);
    EXPECT_TRUE(r.Value.Equals(t.Out)) << Describe(t.In) << " negate " << t.Negate << " bool " << t.ReturnBool;
    EXPECT_EQ(r.Continue, t.Continue) << Describe(t.In) << " negate " << t.Negate << " bool " << t.ReturnBool;
  }
}

TEST(ValueConversionProcess, FilterWithoutValuesOrWithEmptyValuesMatchesNothing)
{
  auto c = TValueConversion::Create(ctFilter);
  // With no values, nothing matches. An empty value does not match the empty text either, so the
  // flag goes false, and negation turns that into true. As a regular expression, the empty pattern
  // has only an empty match, which never counts.
  EXPECT_FALSE(Apply(c, Str("")).Continue);
  c.FilterValues = {""};
  EXPECT_FALSE(Apply(c, Str("")).Continue);
  c.FilterNegate = true;
  EXPECT_TRUE(Apply(c, Str("")).Continue);
  c.FilterRegExp = true;
  EXPECT_TRUE(Apply(c, Str("")).Continue);
}

struct TRegexCase {
  const char* Pattern;
  const char* Text;
  bool Matches;
};

// How the filter's regular expressions behave: not anchored, case-sensitive,
// UTF-8, and an empty match never counts (the search goes on for a non-empty one).
const TRegexCase kRegexCases[] = {
  {"a", "xay", true},
  {"^a", "xa", false},
  {"^on$", "on", true},
  {"^on$", "online", false},
  {"A", "a", false},
  {"(?i)A", "a", true},
  {"[0-9]+", "fader 12", true},
  {"x*", "abc", false},     // only empty matches
  {"a*", "bab", true},      // the non-empty match further on counts
  {"a*?", "ab", true},      // lazy: the engine backtracks to a non-empty match
  {"^", "", false},
  {"^$", "", false},
  {"$", "abc", false},
  {"(?=a)", "a", false},    // a lookahead alone is empty
  {"\\w", "\xC3\xA9", false}, // no Unicode classes unless asked
  {"(*UCP)\\w", "\xC3\xA9", true},
  {"^.$", "\xC3\xA9", true}, // one character, two bytes
  {"b", "a\xFF" "b", true},  // invalid UTF-8 in the text does not stop the search
};

TEST(ValueConversionProcess, RegularExpressionFilter)
{
  // Each case runs once on a conversion whose patterns were compiled and once on one never
  // compiled, and both must give the table's answer. The answer is read from the flag, because a
  // plain filter passes the value through.
  for (const auto& t : kRegexCases) {
    auto c = TValueConversion::Create(ctFilter);
    c.FilterRegExp = true;
    c.FilterValues = {t.Pattern};
    c.CompilePatterns();
    EXPECT_EQ(Apply(c, Str(t.Text)).Continue, t.Matches) << t.Pattern << " on " << t.Text;
    // The same answer when the patterns were not compiled beforehand.
    auto uncompiled = TValueConversion::Create(ctFilter);
    uncompiled.FilterRegExp = true;
    uncompiled.FilterValues = {t.Pattern};
    EXPECT_EQ(Apply(uncompiled, Str(t.Text)).Continue, t.Matches) << t.Pattern << " on " << t.Text;
  }
}

TEST(ValueConversionProcess, RegularExpressionFilterTriesEveryValue)
{
  auto c = TValueConversion::Create(ctFilter);
  c.FilterRegExp = true;
  // One matching value is enough: "c$" matches "abc" although "^a$" and "^b" do not, and the empty
  // pattern never matches. "abd" meets none of them.
  c.FilterValues = {"^a$", "", "^b", "c$"};
  c.CompilePatterns();
  EXPECT_TRUE(Apply(c, Str("abc")).Continue);
  EXPECT_FALSE(Apply(c, Str("abd")).Continue);
}

// A pattern that does not compile is an error, never "no match": a negated
// filter would otherwise let every value through.
TEST(ValueConversionProcess, BrokenPatternsRaiseAndSayWhy)
{
  struct TCase {
    TConversionType Type;
    bool Negate;
    std::vector<std::string> Patterns;
    const char* Error;
  };
  // The message names the pattern, the reason and the offset. The negated cases show that a broken
  // pattern is not read as a miss. The third case shows that a broken pattern is still found after
  // a valid value and an empty one.
  const TCase cases[] = {
    {ctFilter, false, {"("}, "invalid regular expression \"(\": missing closing parenthesis at offset 1"},
    {ctFilter, true, {"("}, "invalid regular expression \"(\": missing closing parenthesis at offset 1"},
    {ctFilter, true, {"x", "", "[a"}, "invalid regular expression \"[a\": missing terminating ] for character class at offset 2"},
    {ctStringReplace, false, {"a)"}, "invalid regular expression \"a)\": unmatched closing parenthesis at offset 1"},
  };
  for (const auto& t : cases) {
    for (const bool compiled : {true, false}) {
      auto c = TValueConversion::Create(t.Type);
      c.FilterNegate = t.Negate;
      // Both regular-expression flags are set, and SearchString takes the first pattern, so the
      // same setup feeds either conversion type.
      c.FilterRegExp = c.StringReplaceRegExp = true;
      c.FilterValues = t.Patterns;
      c.SearchString = t.Patterns.front();
      if (compiled)
        c.CompilePatterns();
      // PatternError reports the problem without running the conversion, whether or not it was
      // compiled. Process then throws EConversionPatternError with the same text.
      EXPECT_EQ(c.PatternError(), t.Error);
      try {
        Apply(c, Str("abc"));
        ADD_FAILURE() << t.Error << " passed";
      } catch (const EConversionPatternError& e) {
        EXPECT_STREQ(e.what(), t.Error);
      }
    }
  }

  // Reading such a conversion succeeds; only the type's own patterns count.
  TValueConversion read;
  // SetConfig accepts the broken pattern. PatternError follows the current flags, so once
  // FilterRegExp is off, "(" is a plain value that simply does not equal "abc".
  read.SetConfig(Parse(R"({"Type":"Filter","Values":["("],"RegularExpression":true})"));
  EXPECT_FALSE(read.PatternError().empty());
  read.FilterRegExp = false;
  EXPECT_EQ(read.PatternError(), "");
  EXPECT_FALSE(Apply(read, Str("abc")).Continue);
}

TEST(ValueConversionProcess, FieldsChangedAfterCompilingStillCount)
{
  auto c = TValueConversion::Create(ctFilter);
  c.FilterRegExp = true;
  c.FilterValues = {"^a"};
  c.CompilePatterns();
  EXPECT_TRUE(Apply(c, Str("ab")).Continue);
  // Replacing FilterValues, adding to them or turning FilterRegExp off after CompilePatterns
  // changes the very next result, so Process follows the current fields rather than what was
  // compiled.
  c.FilterValues = {"^b"};
  EXPECT_FALSE(Apply(c, Str("ab")).Continue);
  c.FilterValues.push_back("b$");
  EXPECT_TRUE(Apply(c, Str("ab")).Continue);
  c.FilterRegExp = false;
  EXPECT_FALSE(Apply(c, Str("ab")).Continue);

  auto r = TValueConversion::Create(ctStringReplace);
  r.StringReplaceRegExp = true;
  r.SearchString = "a";
  r.ReplaceString = "-";
  r.CompilePatterns();
  // SearchString changes to "b" after "a" was compiled, and the output "a-" shows that the new
  // search string is used.
  r.SearchString = "b";
  EXPECT_TRUE(Apply(r, Str("ab")).Value.Equals(Str("a-")));
}

TEST(ValueConversionProcess, StringReplace)
{
  struct TCase {
    bool RegExp;
    const char* Search;
    const char* Replace;
    V In;
    const char* Out;
  };
  // Replacement runs left to right without overlaps: in "aaaa", "aa" to "a" gives "aa". Non-text
  // input becomes text first, so 11 gives "oneone". An empty search, or a pattern with only empty
  // matches, changes nothing. "$1" is plain text in a plain search, and "$2$1" is taken literally
  // in the replacement.
  const TCase cases[] = {
    {false, "a", "b", Str("banana"), "bbnbnb"},
    {false, "an", "", Str("banana"), "ba"},
    {false, "A", "x", Str("banana"), "banana"}, // case-sensitive
    {false, "", "x", Str("abc"), "abc"},        // an empty search string changes nothing
    {false, "aa", "a", Str("aaaa"), "aa"},      // no overlaps, left to right
    {false, "1", "one", Int(11), "oneone"},
    {false, "$1", "x", Str("a$1"), "ax"},
    {true, "[0-9]+", "#", Str("a1b22c"), "a#b#c"},
    {true, "x*", "-", Str("abc"), "abc"},       // no empty matches, so nothing between characters
    {true, "a*", "-", Str("baaac"), "b-c"},
    {true, "^a", "-", Str("aaa"), "-aa"},       // "^" only at the start of the text
    {true, "(a)(b)", "$2$1", Str("ab"), "$2$1"}, // the replacement is taken literally
    {true, "\\s+$", "", Str("text  "), "text"},
    {true, "", "x", Str("abc"), "abc"},
    {true, "\xC3\xA9", "e", Str("caf\xC3\xA9 \xC3\xA9t\xC3\xA9"), "cafe ete"},
  };
  for (const auto& t : cases) {
    auto c = TValueConversion::Create(ctStringReplace);
    c.StringReplaceRegExp = t.RegExp;
    c.SearchString = t.Search;
    c.ReplaceString = t.Replace;
    c.CompilePatterns();
    const auto r = Apply(c, t.In);
    EXPECT_TRUE(r.Value.Equals(Str(t.Out))) << t.Search << " in " << Describe(t.In) << " gave " << Describe(r.Value);
    EXPECT_TRUE(r.Continue);
  }
}

TEST(ValueConversionProcess, CopiesAndThreadsShareOneConversion)
{
  auto filter = TValueConversion::Create(ctFilter);
  filter.FilterRegExp = true;
  filter.FilterValues = {"^fader/[0-9]+/on$"};
  filter.CompilePatterns();
  auto replace = TValueConversion::Create(ctStringReplace);
  replace.StringReplaceRegExp = true;
  replace.SearchString = "[0-9]";
  replace.ReplaceString = "#";
  replace.CompilePatterns();
  // A copy of a compiled filter is used by half of the threads and must answer like the original.
  const TValueConversion filterCopy = filter;

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Four threads run 500 rounds each on the same conversions. Odd threads use the original filter
  // and even threads the copy. A round is a hit when i + t is even, so every thread sees hits and
  // misses in turn. Failures are counted atomically and checked after all joins.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const bool hit = (i + t) % 2 == 0;
        const V in = Str(hit ? "fader/" + std::to_string(i) + "/on" : "fader/x/on");
        const TValueConversion& f = t % 2 ? filter : filterCopy;
        if (Apply(f, in).Continue != hit)
          ++failures;
        if (Apply(replace, Str("a1b2")).Value.AsString() != "a#b#")
          ++failures;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

// ---------------------------------------------------------------------------
// Summaries

TEST(ValueConversionSummary, PerType)
{
  auto mapping = TValueConversion::Create(ctValueMapping);
  mapping.ValueMapping = {{"1", "On"}, {"*", "Off"}};
  auto scale = TValueConversion::Create(ctScale);
  scale.ScaleFactor = 2.5;
  scale.ScaleOffset = -0.1;
  auto fixed = TValueConversion::Create(ctFixedValue);
  fixed.FixedValue = "x%sy";
  auto filter = TValueConversion::Create(ctFilter);
  filter.FilterValues = {"1", "2"};

  // A summary is the type's name, followed in brackets by its settings where it has any. A filter
  // without values has no brackets, while a mapping without pairs still shows empty ones.
  const struct {
    TValueConversion C;
    const char* Summary;
  } cases[] = {
    {mapping, "Value mapping (1 -> On, * -> Off)"},
    {TValueConversion::Create(ctValueMapping), "Value mapping ()"},
    {scale, "Linear scale (factor 2.5, offset -0.1)"},
    {TValueConversion::Create(ctScale), "Linear scale (factor 1, offset 0)"},
    {fixed, "Fixed value (x%sy)"},
    {filter, "Filter value (1, 2)"},
    {TValueConversion::Create(ctFilter), "Filter value"},
    {TValueConversion::Create(ctNegate), "Negate"},
    {TValueConversion::Create(ctFaderToDB), "Fader position to dB"},
    {TValueConversion::Create(ctDBToFader), "dB to fader position"},
    {TValueConversion::Create(ctStringReplace), "String replace"},
    {TValueConversion::Create(ctTrigger), "Convert to Trigger"},
  };
  for (const auto& t : cases)
    EXPECT_EQ(t.C.GetSummary(), t.Summary);

  TValueConversionList list;
  // A list joins its summaries with ", ", and an empty list gives the empty text.
  // GetConversionsSummary answers the same.
  EXPECT_EQ(list.GetSummary(), "");
  list.push_back(TValueConversion::Create(ctNegate));
  list.push_back(filter);
  EXPECT_EQ(list.GetSummary(), "Negate, Filter value (1, 2)");
  EXPECT_EQ(GetConversionsSummary(list), list.GetSummary());
}

// ---------------------------------------------------------------------------
// JSON form

TValueConversion Golden(TConversionType iType)
{
  // Gives each type settings that differ from a new conversion's, so the golden files show its
  // fields written. Types with no settings stay as created.
  auto c = TValueConversion::Create(iType);
  switch (iType) {
  case ctValueMapping:
    // A pair with an empty key and a pair with an empty target check that both are written and
    // read back, not dropped.
    c.ValueMapping = {{"1", "On"}, {"", "no key"}, {"x", ""}, {"*", "Off"}};
    break;
  case ctScale:
    c.ScaleFactor = 2.5;
    c.ScaleOffset = -10;
    break;
  case ctFaderToDB:
    c.FaderMax = 1023;
    c.FaderDBMax = 10; // FaderDBMin stays at a new conversion's -400
    break;
  case ctDBToFader:
    c.FaderMin = 10;
    c.FaderMax = 20;
    c.FaderDBMin = -100;
    break;
  case ctFixedValue:
    c.FixedValue = "a/b \xC3\xA9";
    break;
  case ctFilter:
    c.FilterValues = {"1", "^on$"};
    c.FilterNegate = true;
    c.FilterRegExp = true;
    break;
  case ctStringReplace:
    c.SearchString = "[0-9]+";
    c.ReplaceString = "#";
    c.StringReplaceRegExp = true;
    break;
  default:
    break;
  }
  return c;
}

TEST(ValueConversionJson, GoldenFilePerType)
{
  // For each type, the written pretty JSON must equal the file byte for byte. Reading the file
  // must give an equal conversion, and writing that conversion again must give the same bytes.
  for (TConversionType type : TEnum<TConversionType>::Values()) {
    const std::string file = TEnum<TConversionType>::ToKey(type) + ".json";
    const std::string golden = ReadBytes(DataFile(file));
    const TValueConversion c = Golden(type);
    EXPECT_EQ(c.GetConfig()->AsJSon(true, true), golden) << file;

    TValueConversion read;
    read.SetConfig(Parse(golden));
    EXPECT_TRUE(read == c) << file;
    EXPECT_EQ(read.GetConfig()->AsJSon(true, true), golden) << file;
  }
}

TEST(ValueConversionJson, DefaultsAreNotWrittenAndReadBack)
{
  for (TConversionType type : TEnum<TConversionType>::Values()) {
    auto c = TValueConversion::Create(type);
    // A new fader conversion has FaderDBMin -400, while the stored default is -100. It is set to
    // -100 here so that the written form is only the type.
    if (type == ctFaderToDB || type == ctDBToFader)
      c.FaderDBMin = -100; // the stored default
    const std::string expected = "{\"Type\":\"" + TEnum<TConversionType>::ToKey(type) + "\"}";
    EXPECT_EQ(c.GetConfig()->AsJSon(false, true), expected);
    TValueConversion read;
    read.SetConfig(Parse(expected));
    EXPECT_TRUE(read == c) << expected;
  }
}

TEST(ValueConversionJson, DBMinOfANewConversionDiffersFromTheStoredDefault)
{
  const auto fresh = TValueConversion::Create(ctFaderToDB);
  EXPECT_EQ(fresh.FaderDBMin, -400);
  // A new conversion's -400 differs from the stored default, so it is written. Reading a text
  // without fader fields gives the stored defaults instead: 0..1, -100..0 and fcDefault.
  EXPECT_EQ(fresh.GetConfig()->AsJSon(false, true), R"({"Type":"FaderToDB","DBMin":-400})");

  TValueConversion read;
  read.SetConfig(Parse(R"({"Type":"FaderToDB"})"));
  EXPECT_EQ(read.FaderDBMin, -100);
  EXPECT_EQ(read.FaderMin, 0);
  EXPECT_EQ(read.FaderMax, 1);
  EXPECT_EQ(read.FaderDBMax, 0);
  EXPECT_EQ(read.FaderCurve, fcDefault);
}

TEST(ValueConversionJson, TypeDecidesWhichFieldsAreRead)
{
  TValueConversion c = Golden(ctScale);
  c.FixedValue = "kept";
  // Unknown and missing types read as Negate; nothing else changes.
  for (const char* text : {R"({"Type":"Unknown","Value":"x"})", R"({"Value":"x"})", R"({"Type":"negate"})",
                           R"({"Type":3})"}) {
    // Type names are matched exactly and must be text, so "negate" and 3 read as Negate, just like
    // an unknown or missing type. FixedValue and ScaleFactor, which belong to other types, keep
    // their values.
    TValueConversion r = c;
    r.SetConfig(Parse(text));
    EXPECT_EQ(r.ConversionType, ctNegate) << text;
    EXPECT_EQ(r.FixedValue, "kept") << text;
    EXPECT_EQ(r.ScaleFactor, 2.5) << text;
  }
  // Only the fields of the read type change.
  TValueConversion r = c;
  // Reading Scale resets only Scale's fields to their defaults, factor 1 and offset 0. So 5 now
  // passes as 5.0, while FixedValue stays "kept".
  r.SetConfig(Parse(R"({"Type":"Scale"})"));
  EXPECT_EQ(r.ScaleFactor, 1);
  EXPECT_EQ(r.ScaleOffset, 0);
  EXPECT_EQ(r.FixedValue, "kept");
  bool cont = true;
  EXPECT_TRUE(r.Process(Int(5), cont).Equals(Flt(5)));
}

TEST(ValueConversionJson, MappingForms)
{
  const struct {
    const char* Text;
    std::vector<TStringPair> Mapping;
  } cases[] = {
    {R"({"Type":"ValueMapping","Mapping":[{"From":"1","To":"On"},{},{"From":2,"To":true}]})",
     {{"1", "On"}, {"", ""}, {"2", ""}}},
    // The older form: one pair per key, in the object's order.
    {R"({"Type":"ValueMapping","Mapping":{"b":"B","a":"A","n":5}})", {{"b", "B"}, {"a", "A"}, {"n", "5"}}},
    {R"({"Type":"ValueMapping"})", {}},
  };
  for (const auto& t : cases) {
    TValueConversion c = Golden(ctValueMapping);
    // Each text replaces the pairs Golden set. In the list form, a missing From or To reads as
    // empty, the number 2 reads as "2" and true reads as empty. The object form keeps key order
    // and turns 5 into "5". No Mapping gives no pairs.
    c.SetConfig(Parse(t.Text));
    EXPECT_EQ(c.ValueMapping, t.Mapping) << t.Text;
  }
}

TEST(ValueConversionJson, BadItemsRaiseAndLeaveTheConversionAsItWas)
{
  struct TCase {
    const char* Text;
    const char* Error;
  };
  // Paths count list items from 1, so the second item of Values is "Values/2". The message then
  // shows the offending item as JSON.
  const TCase cases[] = {
      {R"({"Type":"Filter","Values":["a",1]})", "Values/2 1 is not a text"},
      {R"({"Type":"Filter","Values":"a"})", R"(Values "a" is not a list)"},
      {R"({"Type":"ValueMapping","Mapping":[1]})", "Mapping/1 1 is not an object"},
      {R"({"Type":"ValueMapping","Mapping":"x"})", R"(Mapping "x" is not a list)"},
  };
  for (const TCase& t : cases) {
    TValueConversion c = Golden(ctScale);
    try {
      c.SetConfig(Parse(t.Text));
      ADD_FAILURE() << "read without error: " << t.Text;
    } catch (const ESettingOutOfRange& e) {
      EXPECT_EQ(std::string(e.what()), t.Error) << t.Text;
    }
    // After the error the conversion must still equal Golden(ctScale), so nothing was taken from
    // the bad text, not even the type.
    EXPECT_TRUE(c == Golden(ctScale)) << t.Text;
  }
}

TEST(ValueConversionJson, ReadConversionsHaveTheirPatternsCompiled)
{
  TValueConversion c;
  c.SetConfig(Parse(R"({"Type":"Filter","Values":["^a"],"RegularExpression":true})"));
  // There is no CompilePatterns call here: a conversion read by SetConfig must filter by its
  // pattern at once.
  EXPECT_TRUE(Apply(c, Str("ab")).Continue);
  EXPECT_FALSE(Apply(c, Str("ba")).Continue);
}

TEST(ValueConversionJson, ConversionArrays)
{
  const auto array = ParsePersistentStorage(R"([{"Type":"Negate"},{"Type":"Trigger"}])")->AsArray();
  const auto list = ConversionsFromArray(array);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].ConversionType, ctTrigger);
  // Writing the list back must give an array equal to the one read. An item that is not an object
  // throws EPersistentStorageError instead of being skipped.
  EXPECT_TRUE(ConversionsToArray(list)->Equals(array));
  EXPECT_THROW(ConversionsFromArray(ParsePersistentStorage(R"([{"Type":"Negate"},"x"])")->AsArray()),
               EPersistentStorageError);
}

} // namespace

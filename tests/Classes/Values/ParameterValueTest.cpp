/*
 * Checks TParameterValue, a flat record with one field per value type plus a type tag and an IsSet
 * flag, and how Assign converts a source into the target's type. Floats go into integers by
 * saturating truncation, text is parsed strictly apart from surrounding blanks, Booleans come only
 * from true or 1, and each type has a fixed text form. Further tests cover locale-free number
 * text, captions through a definition's mapping, definition builders, parameter info summaries,
 * JSON nodes and the caption of a parameter state.
 */
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <cmath>
#include <limits>
#include <locale>
#include <string>

#include "Classes/Parameters/ParameterInfo.h"
#include "support/Requirements.h"
#include "Classes/Storage/PersistentStorage.h"

namespace {

using V = TParameterValue;
constexpr double cNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double cInf = std::numeric_limits<double>::infinity();
constexpr int64_t cI64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t cI64Min = std::numeric_limits<int64_t>::min();

// The named factories must not accept a text for a Boolean, nor a float for
// an integer, nor a Boolean for a number.
template <typename T>
concept BooleanFrom = requires(T t) { V::FromBoolean(t); };
template <typename T>
concept IntegerFrom = requires(T t) { V::FromInteger(t); };
template <typename T>
concept FloatFrom = requires(T t) { V::FromFloat(t); };
// Each assertion asks whether the call compiles, so an implicit conversion such as int to bool
// would make a negative assertion fail the build.
static_assert(BooleanFrom<bool>);
static_assert(!BooleanFrom<const char*>);
static_assert(!BooleanFrom<std::string>);
static_assert(!BooleanFrom<int>);
static_assert(IntegerFrom<int32_t> && IntegerFrom<int64_t> && IntegerFrom<uint8_t>);
static_assert(!IntegerFrom<double> && !IntegerFrom<bool>);
static_assert(FloatFrom<double> && FloatFrom<long double>);
static_assert(!FloatFrom<int> && !FloatFrom<bool>);

// Used only to label failures; the final return covers a value outside the enumeration.
const char* TypeName(TParameterValueType t) {
  switch (t) {
    case pvtInteger: return "Integer";
    case pvtFloat: return "Float";
    case pvtBoolean: return "Boolean";
    case pvtString: return "String";
    case pvtTrigger: return "Trigger";
  }
  return "?";
}

// Reads only the field that matches ValueType, so a record with stale data in other fields still
// prints as what its tag says.
std::string Describe(const V& v) {
  switch (v.ValueType) {
    case pvtInteger: return "Integer " + std::to_string(v.IntegerValue);
    case pvtFloat: return "Float " + FloatToText(v.FloatValue);
    case pvtBoolean: return std::string("Boolean ") + (v.BooleanValue ? "true" : "false");
    case pvtString: return "String \"" + v.StringValue + "\"";
    case pvtTrigger: return "Trigger";
  }
  return "?";
}

// Expected result of one assignment; for a float target, NaN is compared as NaN.
struct AssignCase {
  V Source;
  V Expected;
};

void ExpectAssign(const AssignCase& c) {
  // The trace attaches source and target type to every failure in this call, since the loops give
  // no other clue to the row.
  SCOPED_TRACE(Describe(c.Source) + " into " + TypeName(c.Expected.ValueType));
  // Create gives an unset value of the wanted type, so the IsSet check below shows that Assign
  // itself sets it.
  V target = V::Create(c.Expected.ValueType);
  target.Assign(c.Source);
  EXPECT_TRUE(target.IsSet);
  EXPECT_EQ(target.ValueType, c.Expected.ValueType);
  // NaN never equals itself, so Equals would fail even when the conversion is right.
  if (c.Expected.ValueType == pvtFloat && std::isnan(c.Expected.FloatValue))
    EXPECT_TRUE(std::isnan(target.FloatValue));
  else
    EXPECT_TRUE(target.Equals(c.Expected)) << "got " << Describe(target) << ", want " << Describe(c.Expected);
}

TEST(ParameterValueAssign, IntegerTarget) {
  // Floats are truncated toward zero, so -2.9 becomes -2 and -0.5 becomes 0. Out-of-range values
  // and infinities saturate to the int64 limits, NaN becomes 0, and true and triggers become 1.
  const AssignCase cases[] = {
      {V::FromInteger(-123456789012LL), V::FromInteger(-123456789012LL)},
      {V::FromFloat(2.9), V::FromInteger(2)},
      {V::FromFloat(-2.9), V::FromInteger(-2)},
      {V::FromFloat(-0.5), V::FromInteger(0)},
      {V::FromFloat(1e300), V::FromInteger(cI64Max)},
      {V::FromFloat(-1e300), V::FromInteger(cI64Min)},
      {V::FromFloat(9223372036854775807.0), V::FromInteger(cI64Max)},  // rounds up to 2^63
      {V::FromFloat(-9223372036854775808.0), V::FromInteger(cI64Min)},
      {V::FromFloat(cInf), V::FromInteger(cI64Max)},
      {V::FromFloat(-cInf), V::FromInteger(cI64Min)},
      {V::FromFloat(cNaN), V::FromInteger(0)},
      {V::FromBoolean(true), V::FromInteger(1)},
      {V::FromBoolean(false), V::FromInteger(0)},
      {V::FromTrigger(), V::FromInteger(1)},
      {V::NewTrigger(), V::FromInteger(1)},
  };
  for (const auto& c : cases) ExpectAssign(c);
}

TEST(ParameterValueAssign, IntegerFromText) {
  // Text goes through a 32-bit parse, so anything outside the int32 range gives 0 rather than
  // wrapping: $80000000 fails, but -$80000000 fits. Hex takes $ or 0x after an optional sign, and
  // a sign may not follow the prefix. Blanks are allowed only around the whole number.
  const struct {
    const char* Text;
    int64_t Expected;
  } cases[] = {
      {"-7", -7},
      {"+7", 7},
      {"0", 0},
      {"010", 10},  // leading zeros are decimal, never octal
      {"2147483647", 2147483647},
      {"-2147483648", -2147483648LL},
      {"2147483648", 0},
      {"-2147483649", 0},
      {"99999999999999999999999", 0},
      {"$FF", 255},
      {"$ff", 255},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"-0x10", -16},
      {"$7FFFFFFF", 2147483647},
      {"$80000000", 0},
      {"-$80000000", -2147483648LL},
      {"$FFFFFFFF", 0},
      {"7.5", 0},
      {"1e3", 0},
      {"12abc", 0},
      // Padding around the number is read past (peers pad numbers).
      {" 5", 5},
      {"5 ", 5},
      {" \t-$10\r\n", -16},
      {"5 5", 0},
      {"- 5", 0},
      {"   ", 0},
      {"", 0},
      {"-", 0},
      {"$", 0},
      {"0x", 0},
      {"0x-5", 0},
      {"$+5", 0},
      {"--5", 0},
      {"+-5", 0},
      {"ten", 0},
  };
  for (const auto& c : cases) ExpectAssign({V::FromString(c.Text), V::FromInteger(c.Expected)});
}

TEST(ParameterValueAssign, FloatTarget) {
  // Text parses as a decimal float with an optional sign, leading dot and exponent, and INF and
  // NAN are accepted. A comma, trailing letters, inner blanks, hex, or an overflow such as 1e400
  // gives 0.0. The int64 maximum converts to the nearest double, 2^63.
  const AssignCase cases[] = {
      {V::FromInteger(-3), V::FromFloat(-3.0)},
      {V::FromInteger(cI64Max), V::FromFloat(9223372036854775808.0)},
      {V::FromFloat(0.1), V::FromFloat(0.1)},
      {V::FromFloat(cNaN), V::FromFloat(cNaN)},
      {V::FromBoolean(true), V::FromFloat(1.0)},
      {V::FromBoolean(false), V::FromFloat(0.0)},
      {V::FromTrigger(), V::FromFloat(1.0)},
      {V::FromString("1.5"), V::FromFloat(1.5)},
      {V::FromString("-0.25"), V::FromFloat(-0.25)},
      {V::FromString("+2"), V::FromFloat(2.0)},
      {V::FromString(".5"), V::FromFloat(0.5)},
      {V::FromString("1e3"), V::FromFloat(1000.0)},
      {V::FromString("1.5E-7"), V::FromFloat(1.5e-7)},
      {V::FromString("1E15"), V::FromFloat(1e15)},
      {V::FromString("INF"), V::FromFloat(cInf)},
      {V::FromString("-INF"), V::FromFloat(-cInf)},
      {V::FromString("NAN"), V::FromFloat(cNaN)},
      {V::FromString("1,5"), V::FromFloat(0.0)},
      {V::FromString("1.5x"), V::FromFloat(0.0)},
      {V::FromString(" 1.5"), V::FromFloat(1.5)},
      {V::FromString("1.5 "), V::FromFloat(1.5)},
      {V::FromString("\t-2e1\r\n"), V::FromFloat(-20.0)},
      {V::FromString("1 .5"), V::FromFloat(0.0)},
      {V::FromString(" "), V::FromFloat(0.0)},
      {V::FromString("+-2"), V::FromFloat(0.0)},
      {V::FromString("1e400"), V::FromFloat(0.0)},
      {V::FromString("0x10"), V::FromFloat(0.0)},
      {V::FromString(""), V::FromFloat(0.0)},
      {V::FromString("abc"), V::FromFloat(0.0)},
  };
  for (const auto& c : cases) ExpectAssign(c);
}

TEST(ParameterValueAssign, BooleanTarget) {
  // A number is true only when greater than zero, so -5 and -0.1 are false, while NaN reads as
  // true. Text is true only for true in any case or exactly 1; 01, yes and padded text are false.
  const AssignCase cases[] = {
      {V::FromInteger(1), V::FromBoolean(true)},
      {V::FromInteger(7), V::FromBoolean(true)},
      {V::FromInteger(0), V::FromBoolean(false)},
      {V::FromInteger(-5), V::FromBoolean(false)},
      {V::FromFloat(0.1), V::FromBoolean(true)},
      {V::FromFloat(0.0), V::FromBoolean(false)},
      {V::FromFloat(-0.1), V::FromBoolean(false)},
      {V::FromFloat(cNaN), V::FromBoolean(true)},
      {V::FromBoolean(true), V::FromBoolean(true)},
      {V::FromBoolean(false), V::FromBoolean(false)},
      {V::FromTrigger(), V::FromBoolean(true)},
      {V::FromString("TRUE"), V::FromBoolean(true)},
      {V::FromString("True"), V::FromBoolean(true)},
      {V::FromString("true"), V::FromBoolean(true)},
      {V::FromString("1"), V::FromBoolean(true)},
      {V::FromString("yes"), V::FromBoolean(false)},
      {V::FromString("2"), V::FromBoolean(false)},
      {V::FromString("01"), V::FromBoolean(false)},
      {V::FromString(" true"), V::FromBoolean(false)},
      {V::FromString(""), V::FromBoolean(false)},
  };
  for (const auto& c : cases) ExpectAssign(c);
}

TEST(ParameterValueAssign, StringTarget) {
  // Floats are written without trailing zeros and with an upper-case E, so 1.0 gives 1 and 1e15
  // gives 1E15. A trigger writes as (Trigger).
  const AssignCase cases[] = {
      {V::FromInteger(-42), V::FromString("-42")},
      {V::FromInteger(cI64Min), V::FromString("-9223372036854775808")},
      {V::FromFloat(0.5), V::FromString("0.5")},
      {V::FromFloat(1.0), V::FromString("1")},
      {V::FromFloat(1e15), V::FromString("1E15")},
      {V::FromBoolean(true), V::FromString("true")},
      {V::FromBoolean(false), V::FromString("false")},
      {V::FromString("Äbc"), V::FromString("Äbc")},
      {V::FromTrigger(), V::FromString("(Trigger)")},
  };
  for (const auto& c : cases) ExpectAssign(c);
}

TEST(ParameterValueAssign, TriggerTargetOnlyBecomesSetAndKeepsItsFields) {
  // A trigger target ignores the source's value: only IsSet changes, and the other fields keep
  // what they held before.
  for (const V& source : {V::FromInteger(5), V::FromFloat(2.5), V::FromBoolean(true), V::FromString("x"), V::NewTrigger()}) {
    SCOPED_TRACE(Describe(source));
    V target = V::NewTrigger();
    target.IntegerValue = 77;
    target.StringValue = "kept";
    target.Assign(source);
    EXPECT_TRUE(target.IsSet);
    EXPECT_EQ(target.ValueType, pvtTrigger);
    EXPECT_EQ(target.IntegerValue, 77);
    EXPECT_EQ(target.StringValue, "kept");
    EXPECT_EQ(target.FloatValue, 0.0);
    EXPECT_FALSE(target.BooleanValue);
  }
}

TEST(ParameterValueAssign, TargetKeepsItsTypeAndOtherFields) {
  // The record is flat: a value whose type was switched keeps its old fields.
  V target = V::FromString("old text");
  // Changing ValueType by hand leaves StringValue in place. Assign then converts the unset float
  // source, whose FloatValue is 0, into IntegerValue 0 and leaves StringValue alone.
  target.ValueType = pvtInteger;
  target.IsSet = false;
  target.Assign(V::NewFloat());  // an unset source still sets the target
  EXPECT_TRUE(target.IsSet);
  EXPECT_EQ(target.ValueType, pvtInteger);
  EXPECT_EQ(target.IntegerValue, 0);
  EXPECT_EQ(target.StringValue, "old text");

  V self = V::FromString("same");
  // Assigning a value to itself must leave it as it was, for text and for numbers.
  self.Assign(self);
  EXPECT_EQ(self.StringValue, "same");
  V number = V::FromInteger(3);
  number.Assign(number);
  EXPECT_EQ(number.IntegerValue, 3);
}

TEST(ParameterValue, ToConversionsUseTheAssignTable) {
  // The To conversions follow the same rules as Assign: $10 is the integer 16 but is not valid
  // float or Boolean text.
  const V text = V::FromString("$10");
  EXPECT_EQ(text.ToInteger(), 16);
  EXPECT_EQ(text.ToFloat(), 0.0);
  EXPECT_FALSE(text.ToBoolean());
  EXPECT_EQ(text.ToString(), "$10");
  EXPECT_EQ(V::FromFloat(-2.5).ToInteger(), -2);
  EXPECT_EQ(V::FromFloat(1e-5).ToString(), "1E-5");
  EXPECT_EQ(V::NewTrigger().ToString(), "(Trigger)");
}

TEST(ParameterValue, EmptyAndGivenValues) {
  for (TParameterValueType t : {pvtInteger, pvtFloat, pvtBoolean, pvtString, pvtTrigger}) {
    // Every factory of an unset value zeroes all fields, not only the field of its own type.
    const V v = V::Create(t);
    EXPECT_EQ(v.ValueType, t);
    EXPECT_FALSE(v.IsSet);
    EXPECT_EQ(v.IntegerValue, 0);
    EXPECT_EQ(v.FloatValue, 0.0);
    EXPECT_FALSE(v.BooleanValue);
    EXPECT_TRUE(v.StringValue.empty());
    EXPECT_EQ(v.EnumValue, 0);
  }
  EXPECT_EQ(V::NewString().ValueType, pvtString);
  const V given = V::FromInteger(int32_t{-1});
  EXPECT_TRUE(given.IsSet);
  // FromInteger takes any integer type and keeps its value in the 64-bit field, so an int32 -1
  // stays -1.
  EXPECT_EQ(given.AsInteger(), -1);  // sign-extended
  EXPECT_EQ(V::FromFloat(0.25L).AsFloat(), 0.25);
  EXPECT_TRUE(V::FromBoolean(true).AsBoolean());
  EXPECT_EQ(V::FromString("a").AsString(), "a");
  EXPECT_TRUE(V::FromTrigger().IsSet);
}

// Each pair is checked both ways. Values of different types never match, even 1 and 1.0. Floats
// compare as numbers, so NaN differs from NaN and 0.0 equals -0.0, and strings compare with case.
TEST(ParameterValue, Equals) {
  const struct {
    V A, B;
    bool Equal;
  } cases[] = {
      {V::FromInteger(1), V::FromInteger(1), true},
      {V::FromInteger(1), V::FromInteger(2), false},
      {V::FromInteger(1), V::FromFloat(1.0), false},
      {V::FromFloat(0.5), V::FromFloat(0.5), true},
      {V::FromFloat(cNaN), V::FromFloat(cNaN), false},
      {V::FromFloat(0.0), V::FromFloat(-0.0), true},
      {V::FromBoolean(true), V::FromBoolean(true), true},
      {V::FromBoolean(true), V::FromString("true"), false},
      {V::FromString("abc"), V::FromString("abc"), true},
      {V::FromString("abc"), V::FromString("ABC"), false},
      {V::FromTrigger(), V::NewTrigger(), true},
      {V::NewInteger(), V::FromInteger(0), true},  // IsSet is not compared
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.A) + " vs " + Describe(c.B));
    EXPECT_EQ(c.A.Equals(c.B), c.Equal);
    EXPECT_EQ(c.B.Equals(c.A), c.Equal);
  }
}

// A comma-decimal locale must not change any number text or parsing.
class CommaLocale : public ::testing::Test {
 protected:
  // A comma decimal point with dots grouping every three digits, so any number text that consulted
  // the global C++ locale would differ from the plain form.
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
    std::string do_grouping() const override { return "\3"; }
  };
  void SetUp() override {
    // The name is copied into a string because the pointer from setlocale may be overwritten by
    // the next call.
    fSavedC = std::setlocale(LC_ALL, nullptr);
    // locale::global returns the previous global locale, which TearDown puts back; the new locale
    // owns the facet allocated with new.
    fSavedCpp = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  }
  void TearDown() override {
    std::setlocale(LC_ALL, fSavedC.c_str());
    std::locale::global(fSavedCpp);
  }
  // The same checks run under both fixtures' locales, and comma text must not parse as 2.5.
  static void ExpectLocaleFreeNumbers() {
    EXPECT_EQ(FloatToText(1234.5), "1234.5");
    EXPECT_EQ(FloatToText(-0.000125), "-0.000125");
    EXPECT_EQ(FloatToText(1.5e-7), "1.5E-7");
    EXPECT_EQ(V::FromInteger(1234567).ToString(), "1234567");
    EXPECT_EQ(V::FromFloat(2.5).ToCaption(), "2.5");
    EXPECT_EQ(V::FromString("2.5").ToFloat(), 2.5);
    EXPECT_EQ(V::FromString("2,5").ToFloat(), 0.0);
    EXPECT_EQ(V::FromString("1234").ToInteger(), 1234);
  }
  std::string fSavedC;
  std::locale fSavedCpp;
};

TEST_F(CommaLocale, CppGlobalLocale) { ExpectLocaleFreeNumbers(); }

// Compiles the German locale into a private folder when the system has none
// installed; false when that is not possible here.
bool BuildGermanLocale(const std::filesystem::path& iFolder) {
  const std::string out = (iFolder / "de_DE.UTF-8").string();
  const char* argv[] = {"localedef", "-i", "de_DE", "-f", "UTF-8", out.c_str(), nullptr};
  pid_t pid = 0;
  // posix_spawnp searches PATH, so without localedef the call fails and the function reports
  // false.
  if (posix_spawnp(&pid, "localedef", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) <= 1;  // 1 = warnings only
}

TEST_F(CommaLocale, GermanCLocale) {
  auto tryGerman = [] {
    // Both spellings are tried because systems name the UTF-8 locale either way.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8"})
      if (std::setlocale(LC_ALL, name)) return true;
    return false;
  };
  std::filesystem::path privateFolder;
  if (!tryGerman()) {
    char tmpl[] = "/tmp/ordalink-locale-XXXXXX";
    if (mkdtemp(tmpl)) {
      privateFolder = tmpl;
      if (BuildGermanLocale(privateFolder)) {
        // LOCPATH points the C library at the private folder, so the freshly built locale loads
        // without being installed.
        setenv("LOCPATH", tmpl, 1);
        tryGerman();
      }
    }
  }
  // The check asks the C locale itself, so the numbers are tested only when setlocale really
  // switched to comma decimals.
  const bool german = *std::localeconv()->decimal_point == ',';
  if (german) ExpectLocaleFreeNumbers();
  // The C locale and LOCPATH are reset before the folder the locale came from is removed; TearDown
  // later restores the saved locales.
  if (!privateFolder.empty()) {
    std::setlocale(LC_ALL, "C");
    unsetenv("LOCPATH");
    std::filesystem::remove_all(privateFolder);
  }
  // Placed after cleanup, so whatever this requirement does cannot leave the private folder
  // behind.
  ORDALINK_REQUIRE(german, "a German locale (localedef and the Debian package locales)");
}

// Truncates toward zero and saturates at the target type's limits, so 256.0 into uint8_t gives 255
// and -0.9 gives 0; NaN gives 0.
TEST(TruncFloat, SaturatesAndMapsNaNToZero) {
  EXPECT_EQ(TruncFloatToInteger<int32_t>(2147483647.9), 2147483647);
  EXPECT_EQ(TruncFloatToInteger<int32_t>(2147483648.0), 2147483647);
  EXPECT_EQ(TruncFloatToInteger<int32_t>(-2147483648.9), -2147483647 - 1);
  EXPECT_EQ(TruncFloatToInteger<int32_t>(-1e20), -2147483647 - 1);
  EXPECT_EQ(TruncFloatToInteger<int32_t>(cNaN), 0);
  EXPECT_EQ(TruncFloatToInteger<uint8_t>(255.9), 255);
  EXPECT_EQ(TruncFloatToInteger<uint8_t>(256.0), 255);
  EXPECT_EQ(TruncFloatToInteger<uint8_t>(-0.9), 0);
  EXPECT_EQ(TruncFloatToInteger<uint8_t>(-cInf), 0);
  EXPECT_EQ(TruncFloatToInteger<uint64_t>(1e30), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(TruncFloatToInt64(-7.99), -7);
}

TEST(ParameterValueCaption, PlainTexts) {
  EXPECT_EQ(V::FromInteger(-3).ToCaption(), "-3");
  EXPECT_EQ(V::FromFloat(0.5).ToCaption(), "0.5");
  EXPECT_EQ(V::FromBoolean(false).ToCaption(), "false");
  EXPECT_EQ(V::FromString("abc").ToCaption(), "abc");
  EXPECT_EQ(V::NewTrigger().ToCaption(), "(Trigger)");
  EXPECT_EQ(V::NewInteger().ToCaption(), "0");  // IsSet is not consulted
}

TEST(ParameterValueCaption, Mapping) {
  auto defWith = [](TParameterValueType t, const char* mapping) {
    TParameterValueDefinition d = TParameterValueDefinition::Create(t);
    d.CaptionMapping = mapping;
    return d;
  };
  // The mapping applies only when the definition's type matches the value's. Lines split at CR LF,
  // LF or CR, each key is compared with the value's text ignoring case, and the first matching
  // line wins. The caption is everything after the first =, an empty key names the empty string,
  // and a trigger matches its text (Trigger).
  const struct {
    V Value;
    TParameterValueDefinition Definition;
    const char* Caption;
  } cases[] = {
      {V::FromInteger(1), defWith(pvtInteger, "0=Off\r\n1=On"), "On"},
      {V::FromInteger(0), defWith(pvtInteger, "0=Off\r\n1=On"), "Off"},
      {V::FromInteger(2), defWith(pvtInteger, "0=Off\r\n1=On"), "2"},
      {V::FromInteger(1), defWith(pvtFloat, "0=Off\r\n1=On"), "1"},  // other type: ignored
      {V::FromInteger(1), defWith(pvtInteger, "0=Off\n1=On"), "On"},
      {V::FromInteger(1), defWith(pvtInteger, "0=Off\r1=On"), "On"},
      {V::FromInteger(1), defWith(pvtInteger, "1\r\n1=On"), "On"},  // lines without "=" never match
      {V::FromInteger(1), defWith(pvtInteger, "1=A\r\n1=B"), "A"},  // first match wins
      {V::FromInteger(1), defWith(pvtInteger, "1=a=b"), "a=b"},
      {V::FromInteger(1), defWith(pvtInteger, "1="), ""},
      {V::FromBoolean(true), defWith(pvtBoolean, "TRUE=Yes\r\nFALSE=No"), "Yes"},
      {V::FromString(""), defWith(pvtString, "x=y\r\n\r\n=(empty)"), "(empty)"},
      {V::FromString("abc"), defWith(pvtString, "ABC=Big"), "Big"},
      {V::FromFloat(0.5), defWith(pvtFloat, "0.5=Half"), "Half"},
      {V::NewTrigger(), defWith(pvtTrigger, "(trigger)=Go"), "Go"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Describe(c.Value) + " with mapping " + c.Definition.CaptionMapping);
    EXPECT_EQ(c.Value.ToCaptionWithDefinition(c.Definition), c.Caption);
  }
}

TEST(ParameterValueDefinition, Builders) {
  // The plain builders set default bounds of 0 to 1 for their own type and leave the range unset,
  // and the range builders copy the range into the defaults. Fields of the other numeric type stay
  // zero.
  const auto i = TParameterValueDefinition::NewInteger();
  EXPECT_EQ(i.ValueType, pvtInteger);
  EXPECT_EQ(i.IntegerDefaultLow, 0);
  EXPECT_EQ(i.IntegerDefaultHigh, 1);
  EXPECT_FALSE(i.IntegerRangeSet);
  EXPECT_EQ(i.FloatDefaultHigh, 0.0);

  const auto ir = TParameterValueDefinition::NewIntegerWithRange(-10, 2000000000000LL);
  EXPECT_TRUE(ir.IntegerRangeSet);
  EXPECT_EQ(ir.IntegerRangeLow, -10);
  EXPECT_EQ(ir.IntegerRangeHigh, 2000000000000LL);
  EXPECT_EQ(ir.IntegerDefaultLow, -10);
  EXPECT_EQ(ir.IntegerDefaultHigh, 2000000000000LL);

  const auto f = TParameterValueDefinition::NewFloat();
  EXPECT_EQ(f.ValueType, pvtFloat);
  EXPECT_EQ(f.FloatDefaultLow, 0.0);
  EXPECT_EQ(f.FloatDefaultHigh, 1.0);
  EXPECT_FALSE(f.FloatRangeSet);
  EXPECT_EQ(f.IntegerDefaultHigh, 0);

  const auto fr = TParameterValueDefinition::NewFloatWithRange(-96.0, 12.5);
  EXPECT_TRUE(fr.FloatRangeSet);
  EXPECT_EQ(fr.FloatRangeLow, -96.0);
  EXPECT_EQ(fr.FloatRangeHigh, 12.5);
  EXPECT_EQ(fr.FloatDefaultLow, -96.0);
  EXPECT_EQ(fr.FloatDefaultHigh, 12.5);

  EXPECT_EQ(TParameterValueDefinition::NewBoolean(), TParameterValueDefinition::Create(pvtBoolean));
  EXPECT_EQ(TParameterValueDefinition::NewString(), TParameterValueDefinition::Create(pvtString));
  EXPECT_EQ(TParameterValueDefinition::NewTrigger(), TParameterValueDefinition::Create(pvtTrigger));
  EXPECT_TRUE(TParameterValueDefinition::NewString().StringPickList.empty());
}

TEST(ParameterInfo, CreateAndSummary) {
  // The summary is the caption followed by the description in parentheses. Either part may be
  // missing, and an empty caption with a description leaves a leading space.
  const auto info = TParameterInfo::Create("fader/1/level", "Level", "Main", TParameterValueDefinition::NewFloat(), paRead);
  EXPECT_EQ(info.GetSummary(), "Level (Main)");
  EXPECT_EQ(info.Access, paRead);
  EXPECT_EQ(info.ValueDefinition.ValueType, pvtFloat);
  EXPECT_EQ(TParameterInfo::Create("x", "Level", "", {}, paRead).GetSummary(), "Level");
  EXPECT_EQ(TParameterInfo::Create("x", "", "", {}, paRead).GetSummary(), "");
  EXPECT_EQ(TParameterInfo::Create("x", "", "d", {}, paRead).GetSummary(), " (d)");

  // A dynamic parameter gets only its ID, read-write access and a string definition.
  const auto dyn = TParameterInfo::CreateForDynamic("raw/7");
  EXPECT_EQ(dyn.ID, "raw/7");
  EXPECT_TRUE(dyn.Caption.empty());
  EXPECT_TRUE(dyn.Description.empty());
  EXPECT_EQ(dyn.Access, paReadWrite);
  EXPECT_EQ(dyn.ValueDefinition, TParameterValueDefinition::NewString());
}

}  // namespace

namespace {

TEST(ParameterValueJson, NodesPerType) {
  EXPECT_EQ(V::FromInteger(-5).ToPersistentStorage()->AsJSon(false, true), "-5");
  // Integers become JSON numbers held as doubles, and 2^53 is still exact.
  EXPECT_EQ(V::FromInteger(int64_t{1} << 53).ToPersistentStorage()->AsNumber()->GetValue(), 9007199254740992.0);
  EXPECT_EQ(V::FromFloat(0.5).ToPersistentStorage()->AsJSon(false, true), "0.5");
  EXPECT_EQ(V::FromBoolean(true).ToPersistentStorage()->GetType(), ptBoolean);
  EXPECT_EQ(V::FromBoolean(false).ToPersistentStorage()->AsJSon(false, true), "false");
  EXPECT_EQ(V::FromString("a\"b").ToPersistentStorage()->AsJSon(false, true), "\"a\\\"b\"");
  EXPECT_EQ(V::NewString().ToPersistentStorage()->GetType(), ptString);  // unset values still have a form
  // A trigger has no stored form and yields a null node.
  EXPECT_EQ(V::FromTrigger().ToPersistentStorage(), nullptr);
}

}  // namespace

namespace {

TEST(ParameterState, CaptionOnlyWhenKnown) {
  // The caption stays empty until ValueKnown is set, whatever CurrentValue holds.
  TParameterState s;
  s.CurrentValue = V::FromInteger(5);
  EXPECT_EQ(s.GetCurrentValueCaption(), "");
  s.ValueKnown = true;
  EXPECT_EQ(s.GetCurrentValueCaption(), "5");
  s.CurrentValue = V::NewTrigger();
  EXPECT_EQ(s.GetCurrentValueCaption(), "(Trigger)");
}

}  // namespace

#include "Classes/Storage/PersistentStorage.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>

namespace {

std::string ParseError(std::string_view iText)
{
  try {
    ParsePersistentStorage(iText);
  } catch (const EPersistentStorageError& e) {
    return e.what();
  }
  return "<parsed>";
}

TEST(PersistentStorageParse, MalformedTextRaisesOneMessage)
{
  const char* cases[] = {
    "", " ", "{", "[1,2", "[1,]", "{\"a\" 1}", "[1] x", "nul", "'a'", "[01]", "{\"a\":1,}",
    "\"\x01\"",  // raw control character inside a string
    "1e400 x", "[\"\\uD800\",]",  // a repaired value does not mend other faults
  };
  for (const char* text : cases) EXPECT_EQ(ParseError(text), "Unexpected JSON value class") << text;
}

TEST(PersistentStorageParse, ValuesOfEveryKind)
{
  auto array = ParsePersistentStorage("[1, 2]");
  ASSERT_EQ(array->GetType(), ptArray);
  EXPECT_EQ(array->AsArray()->GetCount(), 2);
  EXPECT_EQ(array->AsArray()->GetItem(1)->AsNumber()->GetValue(), 2);

  EXPECT_EQ(ParsePersistentStorage("5")->AsNumber()->GetValue(), 5);
  EXPECT_EQ(ParsePersistentStorage("-0.25e1")->AsNumber()->GetValue(), -2.5);
  EXPECT_EQ(ParsePersistentStorage("18446744073709551615")->AsNumber()->GetValue(), 18446744073709551615.0);
  EXPECT_EQ(ParsePersistentStorage("-9223372036854775808")->AsNumber()->GetValue(), -9223372036854775808.0);
  EXPECT_EQ(ParsePersistentStorage(" null ")->GetType(), ptNull);
  EXPECT_FALSE(ParsePersistentStorage("false")->AsBoolean()->GetValue());
  EXPECT_EQ(ParsePersistentStorage(R"("a\/\u00e9\uD83D\uDE00\n")")->AsString()->GetValue(),
            "a/\xC3\xA9\xF0\x9F\x98\x80\n");
}

// One odd value must not make a whole file or peer message unreadable: a
// lone surrogate escape reads as U+FFFD, a number beyond the double range as
// the largest finite double of its sign.
TEST(PersistentStorageParse, LoneSurrogatesAndHugeNumbersAreRepaired)
{
  constexpr double kMax = std::numeric_limits<double>::max();
  const std::string r = "\xEF\xBF\xBD";
  struct TCase {
    const char* Text;
    const char* Compact;  // AsJSon(false, false) of the result
  };
  const TCase cases[] = {
      {R"(["\uD800"])", "[\"\xEF\xBF\xBD\"]"},
      {R"(["a\uDC00b", "\uD83D\uDE00", "\uD83Dx\uDE00"])",
       "[\"a\xEF\xBF\xBD" "b\",\"\xF0\x9F\x98\x80\",\"\xEF\xBF\xBDx\xEF\xBF\xBD\"]"},
      {R"({"\uDBFF":"\\uD800 stays text"})", "{\"\xEF\xBF\xBD\":\"\\\\uD800 stays text\"}"},
      {R"({"n":1e400,"m":-1.5E+999,"x":"1e400"})", nullptr},
  };
  for (const auto& t : cases) {
    IPersistentStoragePtr tree;
    ASSERT_NO_THROW(tree = ParsePersistentStorage(t.Text)) << t.Text;
    if (t.Compact) { EXPECT_EQ(tree->AsJSon(false, false), t.Compact) << t.Text; }
  }
  const auto numbers = ParsePersistentStorage(R"({"n":1e400,"m":-1.5E+999,"x":"1e400","u":1e-400,"z":0e999,
                                                   "d":[123456789012345678901234567890e300, 0.0001e309]})")
                           ->AsObject();
  EXPECT_EQ(numbers->FindNumber("n", 0), kMax);
  EXPECT_EQ(numbers->FindNumber("m", 0), -kMax);
  EXPECT_EQ(numbers->FindString("x", ""), "1e400");
  EXPECT_EQ(numbers->FindNumber("u", 1), 0);  // too small is 0, as the parser has it
  EXPECT_EQ(numbers->FindNumber("z", 1), 0);
  IPersistentArrayPtr d;
  ASSERT_TRUE(numbers->FindArray("d", d));
  EXPECT_EQ(d->GetItem(0)->AsNumber()->GetValue(), kMax);
  EXPECT_EQ(d->GetItem(1)->AsNumber()->GetValue(), 1e305);
  // The largest double as the writer puts it (15 digits, a little above the
  // range) reads back.
  EXPECT_EQ(ParsePersistentStorage(NewPersistentNumber(kMax)->AsJSon(false, true))->AsNumber()->GetValue(), kMax);
}

TEST(PersistentStorageParse, RepeatedNameKeepsFirstPositionAndLastValue)
{
  auto object = ParsePersistentStorage(R"({"a":1,"b":2,"a":{"x":3}})");
  EXPECT_EQ(object->AsJSon(false, true), R"({"a":{"x":3},"b":2})");
}

TEST(PersistentStorageParse, InvalidUtf8IsReplacedInsteadOfFailing)
{
  // A lone continuation byte, a truncated sequence, an overlong slash and an
  // encoded surrogate.
  auto object = ParsePersistentStorage("{\"n\xFF\":\"a\x80z\",\"t\":\"\xE2\x82\",\"o\":\"\xC0\xAF\",\"s\":\"\xED\xA0\x80\"}")
                    ->AsObject();
  const std::string r = "\xEF\xBF\xBD";
  EXPECT_EQ(object->FindString("n" + r, ""), "a" + r + "z");
  EXPECT_EQ(object->FindString("t", ""), r);
  EXPECT_EQ(object->FindString("o", ""), r + r);
  EXPECT_EQ(object->FindString("s", ""), r + r + r);
  // Well-formed multi-byte text is untouched.
  EXPECT_EQ(ParsePersistentStorage("\"\xC3\xA9\xF4\x8F\xBF\xBF\"")->AsString()->GetValue(), "\xC3\xA9\xF4\x8F\xBF\xBF");
}

TEST(PersistentStorageParse, NestingDepthIsLimited)
{
  auto nested = [](int iDepth, char iOpen, char iClose) {
    return std::string(static_cast<size_t>(iDepth), iOpen) + std::string(static_cast<size_t>(iDepth), iClose);
  };
  EXPECT_NO_THROW(ParsePersistentStorage(nested(kMaxPersistentStorageDepth, '[', ']')));
  EXPECT_EQ(ParseError(nested(kMaxPersistentStorageDepth + 1, '[', ']')), "Unexpected JSON value class");
  std::string objects;
  for (int i = 0; i <= kMaxPersistentStorageDepth; ++i) objects += "{\"a\":";
  objects += "1" + std::string(kMaxPersistentStorageDepth + 1, '}');
  EXPECT_EQ(ParseError(objects), "Unexpected JSON value class");
  // Far deeper input fails just the same, without exhausting the stack.
  EXPECT_EQ(ParseError(std::string(1000000, '[')), "Unexpected JSON value class");
}

TEST(PersistentStorageParse, StreamSkipsByteOrderMarkOnlyAtTheStart)
{
  std::istringstream withBom("\xEF\xBB\xBF[true]");
  EXPECT_EQ(LoadStorageFromStream(withBom)->AsJSon(false, true), "[true]");
  std::istringstream empty("");
  EXPECT_THROW(LoadStorageFromStream(empty), EPersistentStorageError);
}

}  // namespace

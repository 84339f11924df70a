// The LWCP property parser: texts read and written back, the exact errors of
// bad texts, the tokens, the lookups, the JSON form, and strings whose quotes
// and backslashes must not end them early.

#include "Protocols/TelosVX/LWCPParser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using TT = TLWCPTokenType;
using VT = TLWCPValueType;

// The serialized list, or the error's type and text.
std::string ParsedOrError(const std::string& iText)
{
  // Each error class gets its own prefix, so a case also fails when the message is right but the
  // thrown class is wrong.
  try {
    return TLWCPPropertyList::Parse(iText).Serialize();
  } catch (const ELWCPParseError& e) {
    return std::string("ParseError: ") + e.what();
  } catch (const ELWCPSyntaxError& e) {
    return std::string("SyntaxError: ") + e.what();
  } catch (const ELWCPConvertError& e) {
    return std::string("ConvertError: ") + e.what();
  }
}

// Spaces or commas separate properties, a trailing comma is dropped, leading zeros vanish, and a
// bare key is written without '='. Characters the tokenizer does not take (tab, '#', '-', '.')
// raise the parse error. A bad order of tokens raises the syntax error, and a number above
// 2147483647 raises the convert error. A backslash escapes a following quote, so "C:\dir\" never
// closes.
TEST(LWCPParser, TextsReadAndWrittenBackOrTheirExactError)
{
  const struct {
    std::string Text, Expected;
  } cases[] = {
      {"", ""},
      {"    ", ""},
      {"a b=1", "a, b=1"},
      {"a, b=1", "a, b=1"},
      {"a=1,", "a=1"},
      {"x = [ 1 , 2 ]  ,y", "x=[1,2], y"},
      {R"(x=[1,"two",THREE,[]])", R"(x=[1,"two",THREE,[]])"},
      {R"($status=ERR, $msg="no such line")", R"($status=ERR, $msg="no such line")"},
      {"_a1$=007", "_a1$=7"},
      {"x=2147483647", "x=2147483647"},
      {R"(x="")", R"(x="")"},
      {R"(x="C:\dir\")", "ParseError: Unterminated string"},  // the last quote is escaped
      {R"(x="C:\dir")", R"(x="C:\dir")"},                     // a backslash before no quote stays
      {R"(x="say \"hi\"")", R"(x="say \"hi\"")"},             // escaped quotes stay escaped when written
      {"x=-1", "ParseError: Syntax error (1)"},
      {"x=1.5", "ParseError: Syntax error (1)"},
      {"a\tb", "ParseError: Syntax error (1)"},
      {"a#b", "ParseError: Syntax error (1)"},
      {R"(x="abc)", "ParseError: Unterminated string"},
      {"=1", "SyntaxError: Syntax error"},
      {"x=,", "SyntaxError: Syntax error"},
      {"x=", "SyntaxError: Syntax error"},
      {"x==1", "SyntaxError: Syntax error"},
      {"a,,b", "SyntaxError: Syntax error"},
      {"1=2", "SyntaxError: Syntax error"},
      {"x=1 =2", "SyntaxError: Syntax error"},
      {"x=[1,]", "SyntaxError: Syntax error"},
      {"x=[1 2]", "SyntaxError: Syntax error"},
      {"x=[1", "SyntaxError: Syntax error"},
      {"x=]", "SyntaxError: Syntax error"},
      {"x=99999999999", "ConvertError: '99999999999' is not a valid integer value"},
      {"x=2147483648", "ConvertError: '2147483648' is not a valid integer value"},
  };
  for (const auto& c : cases) EXPECT_EQ(ParsedOrError(c.Text), c.Expected) << c.Text;
}

TEST(LWCPParser, NestingIsLimitedSoAPeerCannotExhaustTheStack)
{
  // Builds "x=" then iDepth '[' then iDepth ']'; depth 2 gives "x=[[]]".
  const auto nested = [](int iDepth) {
    return "x=" + std::string(size_t(iDepth), '[') + std::string(size_t(iDepth), ']');
  };
  // Exactly cLWCPMaxNesting levels still parse and serialize unchanged, and one more fails. The
  // unclosed run of 100000 brackets fails the same way, so the limit is hit while descending,
  // before any closing bracket is needed.
  EXPECT_EQ(ParsedOrError(nested(cLWCPMaxNesting)), nested(cLWCPMaxNesting));
  EXPECT_EQ(ParsedOrError(nested(cLWCPMaxNesting + 1)), "SyntaxError: Nesting too deep");
  // A whole line of brackets, unclosed.
  EXPECT_EQ(ParsedOrError("x=" + std::string(100000, '[')), "SyntaxError: Nesting too deep");
}

// Names may hold '$' and '_'. '=', ',' and the brackets are tokens with empty text. A string token
// holds its content with \" turned into a quote, while a backslash before any other character
// stays. The list ends with ttEOF even for blank input.
TEST(LWCPParser, TokensOfAText)
{
  const std::vector<TLWCPToken> expected = {
      {TT::ttName, "a"},     {TT::ttEqual, ""},        {TT::ttNumber, "12"}, {TT::ttComma, ""},
      {TT::ttName, "$b_2"},  {TT::ttEqual, ""},        {TT::ttBracketOpen, ""}, {TT::ttString, R"(q"x\y)"},
      {TT::ttBracketClose, ""}, {TT::ttEOF, ""},
  };
  EXPECT_EQ(TokenizeLWCP(R"(a=12, $b_2 = ["q\"x\y"])"), expected);
  EXPECT_EQ(TokenizeLWCP("  "), (std::vector<TLWCPToken>{{TT::ttEOF, ""}}));
}

// A bare key becomes a null value, an unquoted word a name, and quoted text a string whose escaped
// quote is reduced to a plain one.
TEST(LWCPParser, ValuesKeepTheirTypes)
{
  const TLWCPPropertyList list = TLWCPPropertyList::Parse(R"(a b=1 x=[1,"two",THREE,[]], s="a\"b")");
  ASSERT_EQ(list.Items.size(), 4u);
  EXPECT_EQ(list.Items[0], (TLWCPProperty{"a", TLWCPValue::NewNull()}));
  EXPECT_EQ(list.Items[1], (TLWCPProperty{"b", TLWCPValue::NewNumber(1)}));
  EXPECT_EQ(list.Items[2].Value, TLWCPValue::NewList({TLWCPValue::NewNumber(1), TLWCPValue::NewString("two"),
                                                      TLWCPValue::NewName("THREE"), TLWCPValue::NewList({})}));
  EXPECT_EQ(list.Items[3].Value, TLWCPValue::NewString("a\"b"));
}

// Text passed in becomes a string, even "TRUE". true and false become the names TRUE and FALSE,
// and nullptr gives a bare key. Properties are written in the order added, joined by ", ".
TEST(LWCPParser, ImplicitValuesAndChainedAddsSerializeAsSent)
{
  const TLWCPPropertyList login = TLWCPPropertyList::New().Add("user", "op").Add("password", std::string("pw"));
  EXPECT_EQ(login.Serialize(), R"(user="op", password="pw")");

  TLWCPPropertyList list = TLWCPPropertyList::FromArray({{"n", 5}, {"t", true}, {"f", false}, {"z", nullptr}});
  list.Add("s", "TRUE").Add("b", TLWCPValue::NewBoolean(true));
  EXPECT_EQ(list.Serialize(), R"(n=5, t=TRUE, f=FALSE, z, s="TRUE", b=TRUE)");
  EXPECT_EQ(TLWCPValue("TRUE").ValueType, VT::vtString);  // a text is never a name
  EXPECT_EQ(TLWCPValue(true).ValueType, VT::vtName);
  EXPECT_EQ(TLWCPValue(-3).Serialize(), "-3");
  EXPECT_EQ(TLWCPPropertyList::New().Serialize(), "");
}

// Each TryFind takes the first property whose key matches, case-sensitively. It succeeds only if
// that property has the wanted type. On failure it still overwrites the out value with 0, "" or an
// empty list, as the start values -1, "?" and [9] show. So dup is found as a number but not as a
// string, since the later "two" is never reached.
TEST(LWCPParser, LookupsFindTheFirstPropertyOfTheKeyAndTheType)
{
  const TLWCPPropertyList list =
      TLWCPPropertyList::Parse(R"(n=5, s="t", nm=NAME, l=[1], nul=NULL, bare, dup=1, dup="two", Case=1)");
  struct TFound {
    bool Found;
    std::string Text;
  };
  const auto number = [&](const char* iKey) {
    int32_t value = -1;
    const bool found = list.TryFindNumber(iKey, value);
    return TFound{found, std::to_string(value)};
  };
  const auto name = [&](const char* iKey) {
    std::string value = "?";
    const bool found = list.TryFindName(iKey, value);
    return TFound{found, value};
  };
  const auto string = [&](const char* iKey) {
    std::string value = "?";
    const bool found = list.TryFindString(iKey, value);
    return TFound{found, value};
  };
  const auto stringOrNull = [&](const char* iKey) {
    std::string value = "?";
    const bool found = list.TryFindStringOrNull(iKey, value);
    return TFound{found, value};
  };
  const auto items = [&](const char* iKey) {
    std::vector<TLWCPValue> value{TLWCPValue::NewNumber(9)};
    const bool found = list.TryFindList(iKey, value);
    return TFound{found, TLWCPValue::NewList(value).Serialize()};
  };
  const struct {
    const char* What;
    TFound Result;
    bool Found;
    std::string Text;
  } cases[] = {
      {"number n", number("n"), true, "5"},
      {"number s", number("s"), false, "0"},
      {"number dup (first wins)", number("dup"), true, "1"},
      {"number case matters", number("case"), false, "0"},
      {"name nm", name("nm"), true, "NAME"},
      {"name s", name("s"), false, ""},
      {"string s", string("s"), true, "t"},
      {"string nm", string("nm"), false, ""},
      {"string dup (first is a number)", string("dup"), false, ""},
      {"string missing", string("none"), false, ""},
      {"list l", items("l"), true, "[1]"},
      {"list n", items("n"), false, "[]"},
      {"string-or-null s", stringOrNull("s"), true, "t"},
      {"string-or-null NULL", stringOrNull("nul"), true, ""},
      {"string-or-null other name", stringOrNull("nm"), false, ""},
      {"string-or-null bare key", stringOrNull("bare"), false, ""},
      {"string-or-null missing", stringOrNull("none"), false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.Result.Found, c.Found) << c.What;
    EXPECT_EQ(c.Result.Text, c.Text) << c.What;
  }

  // TryFindValue finds a bare key and gives it the null type, while TryFindStringOrNull rejects
  // it. That method accepts only a string or the name NULL, and a quoted "NULL" stays the text
  // NULL.
  TLWCPValue value = TLWCPValue::NewNumber(1);
  EXPECT_TRUE(list.TryFindValue("bare", value));
  EXPECT_EQ(value.ValueType, VT::vtNull);
  std::string text;
  EXPECT_TRUE(TLWCPPropertyList::Parse(R"(name="NULL")").TryFindStringOrNull("name", text));
  EXPECT_EQ(text, "NULL");
}

// AsNumber gives 0 and AsString gives "" when the value has another type.
TEST(LWCPParser, AsNumberAsStringAndListTypes)
{
  EXPECT_EQ(TLWCPValue::NewNumber(7).AsNumber(), 7);
  EXPECT_EQ(TLWCPValue::NewName("7").AsNumber(), 0);
  EXPECT_EQ(TLWCPValue::NewString("s").AsString(), "s");
  EXPECT_EQ(TLWCPValue::NewName("s").AsString(), "");

  const TLWCPValue list = TLWCPPropertyList::Parse(R"(l=[A,"b",3,[]])").Items[0].Value;
  // HasListTypes checks item i against set i. With no sets any list matches, and items past the
  // last set go unchecked. More sets than items fails, and a value that is not a list fails even
  // with no sets.
  const TLWCPValueTypeSet nameOrString{VT::vtName, VT::vtString};
  const struct {
    std::vector<TLWCPValueTypeSet> Types;
    bool Expected;
  } cases[] = {
      {{}, true},
      {{{VT::vtName}, {VT::vtString}, {VT::vtNumber}, {VT::vtList}}, true},
      {{nameOrString, nameOrString}, true},  // later items are not examined
      {{{VT::vtString}}, false},
      {{{VT::vtName}, {VT::vtString}, {VT::vtNumber}, {VT::vtList}, {VT::vtNull}}, false},  // too few items
  };
  for (const auto& c : cases) EXPECT_EQ(list.HasListTypes(c.Types), c.Expected) << c.Types.size();
  EXPECT_FALSE(TLWCPValue::NewName("A").HasListTypes({}));  // not a list at all
}

// A repeated key keeps the position of its first occurrence but the value of its last. Names
// become JSON strings, a bare key becomes null, and nested lists become arrays.
TEST(LWCPParser, JsonFormKeepsTheFirstPositionAndTheLastValueOfARepeatedKey)
{
  const TLWCPPropertyList list = TLWCPPropertyList::Parse(R"(a=1, b="x", c=NAME, d, e=[1,[2,"y"]], a=3)");
  EXPECT_EQ(list.ToPersistentObject()->AsJSon(false, false),
            R"({"a":3,"b":"x","c":"NAME","d":null,"e":[1,[2,"y"]]})");
}

// Reads a quoted string the way a reader that knows the \\ and \" escapes
// does; the text after the closing quote goes to oRest.
std::optional<std::string> ReadEscaped(const std::string& iQuoted, std::string& oRest)
{
  // Input must start with a quote; without that, or without an unescaped closing quote, the result
  // is nullopt.
  if (iQuoted.empty() || iQuoted[0] != '"') return std::nullopt;
  std::string text;
  for (size_t i = 1; i < iQuoted.size(); ++i) {
    if (iQuoted[i] == '"') {
      oRest = iQuoted.substr(i + 1);
      return text;
    }
    if (iQuoted[i] == '\\' && i + 1 < iQuoted.size() && (iQuoted[i + 1] == '\\' || iQuoted[i + 1] == '"')) ++i;
    text += iQuoted[i];
  }
  return std::nullopt;
}

TEST(LWCPParser, StringsAreWrittenSoThatNoTextEndsItsStringEarly)
{
  const struct {
    std::string Text, Written;
    bool ReadBackHere;  // this module's reader gives the text back
  } cases[] = {
      {"", R"("")", true},
      {"plain text", R"("plain text")", true},
      {R"(a"b)", R"("a\"b")", true},
      {R"(")", R"("\"")", true},
      {R"(C:\dir\file)", R"("C:\dir\file")", true},
      {R"(555", x="1)", R"("555\", x=\"1")", true},
      {R"(a\"b)", R"("a\\\"b")", false},
      {R"(end\)", R"("end\\")", false},
      {R"(\", evil=TRUE, x=\")", R"("\\\", evil=TRUE, x=\\\"")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    // Each quote gets a backslash, and a backslash is doubled only where it stands before a quote
    // or at the end of the text. Other backslashes, as in C:\dir\file, are written unchanged.
    const std::string written = TLWCPValue::NewString(c.Text).Serialize();
    EXPECT_EQ(written, c.Written);

    // A reader with \\ and \" escapes gets every text back, and the string
    // ends where it was written to end.
    std::string rest = "?";
    EXPECT_EQ(ReadEscaped(written + ", z=1", rest), c.Text);
    EXPECT_EQ(rest, ", z=1");

    // This module's reader never finds a property the text smuggled in: it
    // reads the text back, or a string that runs on (and so fails).
    const std::string line = "number=" + written + ", z=1";
    // For these texts the module's parser yields exactly two properties and the first holds the
    // original text.
    if (c.ReadBackHere) {
      const TLWCPPropertyList list = TLWCPPropertyList::Parse(line);
      ASSERT_EQ(list.Items.size(), 2u);
      EXPECT_EQ(list.Items[0].Value, TLWCPValue::NewString(c.Text));
    } else {
      // For texts with a backslash before a quote or at the end, the text read back may differ or
      // the parse may throw any ELWCPError. What must hold is that a successful parse has at most
      // two properties and no "evil" key.
      try {
        const TLWCPPropertyList list = TLWCPPropertyList::Parse(line);
        TLWCPValue value;
        EXPECT_FALSE(list.TryFindValue("evil", value));
        EXPECT_LE(list.Items.size(), 2u);
      } catch (const ELWCPError&) {
      }
    }
  }
}

} // namespace

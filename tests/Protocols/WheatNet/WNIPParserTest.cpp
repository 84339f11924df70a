// The bracketed message parser: lines to messages, or to the exact error.

#include "Protocols/WheatNet/WNIPParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The flag is false, meaning a key with no value, as in "<SYS>" or "MODEL" in a query list.
TWNIPKeyValue Key(std::string iKey) { return {std::move(iKey), false, {}}; }
TWNIPKeyValue KeyValue(std::string iKey, std::string iValue) { return {std::move(iKey), true, std::move(iValue)}; }

// One line and the message it must parse to.
struct TParseCase {
  const char* Line;
  TWNIPKeyValue Target;
  TWNIPMessageType Type;
  std::vector<TWNIPKeyValue> Parameters;
};

class WNIPParse : public ::testing::TestWithParam<TParseCase> {};

TEST_P(WNIPParse, GivesTargetTypeAndParameters)
{
  const TParseCase& c = GetParam();
  const TWNIPMessage message = TWNIPMessage::Parse(c.Line);
  EXPECT_EQ(message.Target, c.Target);
  EXPECT_EQ(message.MessageType, c.Type);
  EXPECT_EQ(message.Parameters, c.Parameters);
}

// "?" makes a query and "|" makes a command. A target with ":" splits into key and value, so
// "SLIOEVENT:5" gives key SLIOEVENT with value "5".
INSTANTIATE_TEST_SUITE_P(
    Lines, WNIPParse,
    ::testing::Values(
        TParseCase{"<SYS?MODEL,VERSION>", Key("SYS"), mtQuery, {Key("MODEL"), Key("VERSION")}},
        TParseCase{"<SLIOEVENT:5|LVL:1>", KeyValue("SLIOEVENT", "5"), mtCommand, {KeyValue("LVL", "1")}},
        // No list: a query without parameters.
        TParseCase{"<SYS>", Key("SYS"), mtQuery, {}},
        TParseCase{"<SALVOSUB:*>", KeyValue("SALVOSUB", "*"), mtQuery, {}},
        // Leading blanks are skipped; blanks after a value stay in it.
        TParseCase{"   < SYS ?  MODEL:M4IP  ,TEMP:38 >", Key("SYS "), mtQuery,
                   {KeyValue("MODEL", "M4IP  "), KeyValue("TEMP", "38 ")}},
        TParseCase{"<SYS> ", Key("SYS"), mtQuery, {}},
        TParseCase{"<LIOEVENT:0.3|LVL:0 ,X:a b >", KeyValue("LIOEVENT", "0.3"), mtCommand,
                   {KeyValue("LVL", "0 "), KeyValue("X", "a b ")}},
        // A slash makes the next character text.
        TParseCase{"<SYS|NAME:a/,b/:c/>d//e/?/|/<>", Key("SYS"), mtCommand, {KeyValue("NAME", "a,b:c>d/e?|<")}},
        TParseCase{"</<T|K/x:1>", Key("<T"), mtCommand, {KeyValue("Kx", "1")}},
        // Keys of a list may repeat; a key may come without a value.
        TParseCase{"<SYS?A,A:1>", Key("SYS"), mtQuery, {Key("A"), KeyValue("A", "1")}}));

// A bad line, paired with the exception it must raise and its exact text.
struct TErrorCase {
  const char* Line;
  bool Lexical;  // EWNIPParseError, else EWNIPSyntaxError
  const char* Message;
};

class WNIPParseError : public ::testing::TestWithParam<TErrorCase> {};

TEST_P(WNIPParseError, RaisesTheExactError)
{
  const TErrorCase& c = GetParam();
  // A line that parses fails the test, and an exception of any other type is left uncaught.
  try {
    TWNIPMessage::Parse(c.Line);
    FAIL() << "parsed: " << c.Line;
  } catch (const EWNIPParseError& e) {
    EXPECT_TRUE(c.Lexical) << c.Line;
    EXPECT_STREQ(e.what(), c.Message);
  } catch (const EWNIPSyntaxError& e) {
    EXPECT_FALSE(c.Lexical) << c.Line;
    EXPECT_STREQ(e.what(), c.Message);
  }
}

const char* const cEscape = "Unexpected end of input after escape";
const char* const cSyntax = "Syntax error";

// An escape at the very end is lexical; everything else, from an empty line to a second message,
// is a syntax error. "?" with an empty list fails, though "<SYS>" parses. Empty keys and values
// fail, as do "|" after a query list and "," without "?". After ">" only blanks may follow.
INSTANTIATE_TEST_SUITE_P(
    Lines, WNIPParseError,
    ::testing::Values(TErrorCase{"/", true, cEscape}, TErrorCase{"<SYS/", true, cEscape},
                      // The lexical error comes first, wherever the escape is.
                      TErrorCase{"<SYS> /", true, cEscape}, TErrorCase{"<SYS?A:b//>/", true, cEscape},
                      TErrorCase{"", false, cSyntax}, TErrorCase{"   ", false, cSyntax},
                      TErrorCase{"SYS?A>", false, cSyntax}, TErrorCase{"<>", false, cSyntax},
                      TErrorCase{"<:1>", false, cSyntax}, TErrorCase{"<SYS:>", false, cSyntax},
                      TErrorCase{"<SYS:1:2>", false, cSyntax}, TErrorCase{"<SYS?>", false, cSyntax},
                      TErrorCase{"<SYS?A,>", false, cSyntax}, TErrorCase{"<SYS?A:>", false, cSyntax},
                      TErrorCase{"<SYS?A:1,B:>", false, cSyntax}, TErrorCase{"<SYS?A|B>", false, cSyntax},
                      TErrorCase{"<SYS,A>", false, cSyntax}, TErrorCase{"<SYS", false, cSyntax},
                      TErrorCase{"<SYS?A", false, cSyntax}, TErrorCase{"<SYS>>", false, cSyntax},
                      TErrorCase{"<SYS> x", false, cSyntax}, TErrorCase{"<SYS?MODEL><SYS>", false, cSyntax},
                      TErrorCase{"<<SYS>", false, cSyntax}));

TEST(WNIPMessage, TokensOfALine)
{
  const std::vector<TWNIPToken> expected{{ttLessThan, ""}, {ttString, "A b"}, {ttColon, ""},  {ttString, "1 "},
                                         {ttQuestionMark, ""}, {ttPipe, ""},    {ttComma, ""}, {ttGreaterThan, ""},
                                         {ttEOF, ""}};
  // Blanks before a string are dropped and blanks inside or after it are kept, so " A b" becomes
  // "A b" and "1 " keeps its blank. The blanks after ">" yield no token before EOF.
  EXPECT_EQ(TokenizeWNIP(" < A b:1 ?|, >  "), expected);
}

TEST(WNIPMessage, ParameterValuesByExactKey)
{
  // MODEL appears twice, VERSION has no value, and AUTO is absent.
  const TWNIPMessage message = TWNIPMessage::Parse("<SYS?MODEL:M4IP,VERSION,TEMP:38,MODEL:second>");
  std::string value = "stale";
  // The lookup takes the first MODEL.
  EXPECT_TRUE(message.TryGetParameterValue("MODEL", value));
  EXPECT_EQ(value, "M4IP");  // the first of two
  // A key present without a value still fails, and the output is cleared to "".
  EXPECT_FALSE(message.TryGetParameterValue("VERSION", value));
  EXPECT_EQ(value, "");
  value = "stale";
  // A key differing only in case fails and clears the output the same way.
  EXPECT_FALSE(message.TryGetParameterValue("model", value));  // case matters
  EXPECT_EQ(value, "");

  // GetParameterValue falls back to the default both for a key without a value and for a missing
  // key.
  EXPECT_EQ(message.GetParameterValue("MODEL", "d"), "M4IP");
  EXPECT_EQ(message.GetParameterValue("VERSION", "d"), "d");  // without a value
  EXPECT_EQ(message.GetParameterValue("AUTO", "d"), "d");     // missing
}

}  // namespace

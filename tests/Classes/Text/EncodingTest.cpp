// Text forms of other text: percent-encoding, Base64 and escaped line breaks.

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Text/Base64.h"
#include "Classes/Text/LineBreaks.h"
#include "Classes/Text/PercentEncoding.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace {

// URLEncode keeps ASCII letters, digits and !'()*-._~ and turns a space into "+". Every other byte
// becomes "%" and two uppercase hex digits, so "a b&c" gives "a+b%26c".
TEST(PercentEncoding, URLEncode)
{
  const std::pair<const char*, const char*> cases[] = {
    {"a b&c", "a+b%26c"},
    {"", ""},
    {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
    {"\xC3\xA4", "%C3%A4"},
    {"/?=#%+", "%2F%3F%3D%23%25%2B"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(URLEncode(in), out) << in;
  // The length 3 is given explicitly so the NUL byte is part of the input. A bare C string would
  // end before it.
  EXPECT_EQ(URLEncode(std::string("\0\n\xFF", 3)), "%00%0A%FF");
}

// The other callers of the one percent-encoder keep other bytes.
TEST(PercentEncoding, FormValuesAndCustomSets)
{
  // The form encoder keeps *-._ but encodes ~ and !, unlike URLEncode, and it too writes a space
  // as "+".
  EXPECT_EQ(HttpFormEncode("a b*-._~!\xC3\xA4/"), "a+b*-._%7E%21%C3%A4%2F");
  const auto keepDigits = [](unsigned char c) { return c >= '0' && c <= '9'; };
  // The predicate keeps only digits, so the letter a becomes %61. The last argument picks %20
  // (false) or "+" (true) for the space.
  EXPECT_EQ(PercentEncode("1 a2", keepDigits, false), "1%20%612");
  EXPECT_EQ(PercentEncode("1 a2", keepDigits, true), "1+%612");
  EXPECT_EQ(PercentEncode("", keepDigits, true), "");
}

// The test vectors of RFC 4648 and bytes beyond ASCII.
TEST(Base64, EncodesAndDecodesTheStandardVectors)
{
  const std::pair<std::string, std::string> cases[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\0\xFF\xFE", 3), "AP/+"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(Base64Encode(plain), encoded) << plain;
    // decoded starts as "stale" so each check proves Base64Decode replaces its output rather than
    // appending to it.
    std::string decoded = "stale";
    EXPECT_TRUE(Base64Decode(encoded, decoded)) << encoded;
    EXPECT_EQ(decoded, plain) << encoded;
  }
  std::string decoded;
  // Without "=", the trailing two characters still yield one byte.
  EXPECT_TRUE(Base64Decode("Zm9vYg", decoded));  // padding is optional
  EXPECT_EQ(decoded, "foob");
  // Rejected in turn: a character outside the alphabet, one leftover character (too few bits for a
  // byte), five characters, and an inner blank.
  for (const char* bad : {"Zm9v!", "Z", "Zm9vY", "Zm 9v"})
    EXPECT_FALSE(Base64Decode(bad, decoded)) << bad;
}

TEST(LineBreaks, EscapeAndUnescape)
{
  // Only LF followed by CR is escaped, as backslash and n. CR LF, a lone LF and a lone CR pass
  // through. In "\r\n\r\n" only the middle "\n\r" forms that pair.
  const std::pair<const char*, const char*> cases[] = {
    {"a\n\rb", "a\\nb"},
    {"a\r\nb", "a\r\nb"},   // CR LF stays as it is
    {"a\nb\r", "a\nb\r"},
    {"\r\n\r\n", "\r\\n\n"},
    {"", ""},
  };
  for (const auto& [plain, escaped] : cases)
    EXPECT_EQ(EscapeLineBreaks(plain), escaped) << plain;
  // Each backslash-n becomes LF CR again, and a trailing backslash with nothing after it stays as
  // it is.
  EXPECT_EQ(UnescapeLineBreaks("a\\nb\\n"), "a\n\rb\n\r");
  EXPECT_EQ(UnescapeLineBreaks("a\\"), "a\\");
  EXPECT_EQ(UnescapeLineBreaks(EscapeLineBreaks("one\n\rtwo\n\r")), "one\n\rtwo\n\r");
}

} // namespace

// UTF-8: decoding and encoding one character, the one repair (each maximal
// ill-formed subsequence becomes one U+FFFD, with the examples of the Unicode
// standard, chapter 3, "U+FFFD substitution of maximal subparts", and the cases
// the text readers met), and cutting text between characters.

#include "Classes/Text/Utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>

namespace {

// "\uFFFD" spelled as its UTF-8 bytes.
#define R "\xEF\xBF\xBD"

TEST(Utf8Sanitize, EachMaximalSubpartBecomesOneReplacement)
{
  const std::pair<std::string, std::string> cases[] = {
    {"plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\x9A", "plain \xC3\xA4 \xE2\x82\xAC \xF0\x9F\x8E\x9A"},
    {"", ""},
    {std::string("\0", 1), std::string("\0", 1)},
    {"a\xE2\x82" "b", "a" R "b"},                    // a three-byte sequence cut short
    {"a\xFF" "b", "a" R "b"},                        // a byte that starts nothing
    {"\xC3", R},                                     // cut short at the end
    {"\xF0\x9F\x8E", R},                             // four-byte sequence cut short at the end
    {"\xC0\xAF", R R},                               // overlong: C0 starts nothing
    {"\xE0\x80\xAF", R R R},                         // overlong three-byte form
    {"\xED\xA0\x80", R R R},                         // UTF-16 surrogate
    {"\xF4\x90\x80\x80", R R R R},                   // beyond U+10FFFF
    {"\x80\xBF", R R},                               // lone continuation bytes, one each
    {"\xE2\x82\xE2\x82\xAC", R "\xE2\x82\xAC"},      // the broken one ends where a new lead starts
    // The standard's table: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64.
    {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d", "a" R R R "b" R "c" R R "d"},
    // Its examples of non-shortest forms, surrogates and the rest.
    {"a\xC0\xAF" "b", "a" R R "b"},
    {"a\xED\xA0\x80" "b", "a" R R R "b"},
    {"a\xF4\x91\x92\x93" "b", "a" R R R R "b"},
    {"a\xE1\x80\xE2\xF0\x91\x92\xF1\xBF" "b", "a" R R R R "b"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(Utf8Sanitize(in), out) << testing::PrintToString(in);
    EXPECT_TRUE(IsValidUtf8(Utf8Sanitize(in)));
    EXPECT_EQ(IsValidUtf8(in), in == out);
  }
}

#undef R

// One row per kind of sequence: what the decoder reads at the start, how far it
// advances and whether the bytes were well-formed.
TEST(Utf8, DecodeReadsOneCharacterOrOneMaximalSubpart)
{
  const struct {
    std::string Bytes;
    char32_t CodePoint;
    size_t Advance;
    bool WellFormed;
  } cases[] = {
    {"A", U'A', 1, true},
    {std::string("\0", 1), 0, 1, true},
    {"\x7F", 0x7F, 1, true},
    {"\xC2\x80", 0x80, 2, true},                   // smallest two-byte
    {"\xDF\xBF", 0x7FF, 2, true},                  // largest two-byte
    {"\xE0\xA0\x80", 0x800, 3, true},              // smallest three-byte
    {"\xE2\x82\xAC", 0x20AC, 3, true},
    {"\xED\x9F\xBF", 0xD7FF, 3, true},             // just below the surrogates
    {"\xEE\x80\x80", 0xE000, 3, true},             // just above them
    {"\xEF\xBF\xBD", 0xFFFD, 3, true},             // a real U+FFFD
    {"\xEF\xBF\xBF", 0xFFFF, 3, true},
    {"\xF0\x90\x80\x80", 0x10000, 4, true},        // smallest four-byte
    {"\xF0\x9F\x8E\xB5", 0x1F3B5, 4, true},
    {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},       // the last character
    // Overlong forms: C0 and C1 start nothing; E0 and F0 refuse a low second byte.
    {"\xC0\x80", 0xFFFD, 1, false},
    {"\xC1\xBF", 0xFFFD, 1, false},
    {"\xE0\x9F\xBF", 0xFFFD, 1, false},
    {"\xF0\x8F\xBF\xBF", 0xFFFD, 1, false},
    // Surrogates and numbers beyond U+10FFFF.
    {"\xED\xA0\x80", 0xFFFD, 1, false},
    {"\xED\xBF\xBF", 0xFFFD, 1, false},
    {"\xF4\x90\x80\x80", 0xFFFD, 1, false},
    {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
    {"\xFF", 0xFFFD, 1, false},
    // Cut short: the lead and the continuation bytes that fit are one subpart.
    {"\xC3", 0xFFFD, 1, false},
    {"\xE2\x82", 0xFFFD, 2, false},
    {"\xE2\x82" "A", 0xFFFD, 2, false},
    {"\xF0\x9F\x8E", 0xFFFD, 3, false},
    {"\xF0\x9F\x8E" "A", 0xFFFD, 3, false},
    {"\xF0\x9F\xC3\xA4", 0xFFFD, 2, false},
    // A continuation byte without a lead.
    {"\x80", 0xFFFD, 1, false},
    {"\xBF\x80", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    bool wellFormed = !c.WellFormed;
    EXPECT_EQ(DecodeUtf8(c.Bytes, pos, wellFormed), c.CodePoint) << testing::PrintToString(c.Bytes);
    EXPECT_EQ(pos, c.Advance) << testing::PrintToString(c.Bytes);
    EXPECT_EQ(wellFormed, c.WellFormed) << testing::PrintToString(c.Bytes);
    EXPECT_EQ(Utf8SequenceLength(c.Bytes, 0), c.WellFormed ? c.Advance : 0u) << testing::PrintToString(c.Bytes);
    if (c.WellFormed) {
      std::string encoded;
      AppendUtf8(encoded, c.CodePoint);
      EXPECT_EQ(encoded, c.Bytes.substr(0, c.Advance)) << testing::PrintToString(c.Bytes);
    }
  }
}

TEST(Utf8, EncodingANumberThatIsNoCharacterGivesTheReplacement)
{
  for (const char32_t noCharacter : {char32_t{0xD800}, char32_t{0xDBFF}, char32_t{0xDC00}, char32_t{0xDFFF},
                                     char32_t{0x110000}, char32_t{0xFFFFFFFF}}) {
    std::string text = "x";
    AppendUtf8(text, noCharacter);
    EXPECT_EQ(text, "x\xEF\xBF\xBD") << uint32_t(noCharacter);
  }
}

TEST(Utf8, Utf16BecomesUtf8)
{
  const struct {
    std::string Little;  // little-endian units
    std::string Text;
  } cases[] = {
    {"", ""},
    {std::string("A\0", 2), "A"},
    {std::string("\xE4\0\xAC\x20", 4), "\xC3\xA4\xE2\x82\xAC"},
    {"\x3C\xD8\xB5\xDF", "\xF0\x9F\x8E\xB5"},                // a surrogate pair
    {std::string("\x3C\xD8" "A\0", 4), "\xEF\xBF\xBD" "A"},    // a high surrogate alone
    {std::string("\xB5\xDF" "A\0", 4), "\xEF\xBF\xBD" "A"},    // a low surrogate alone
    {"\x3C\xD8", "\xEF\xBF\xBD"},                            // cut after the high surrogate
    {std::string("A\0B", 3), "A"},                              // an odd last byte
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf16ToUtf8(c.Little, false), c.Text) << testing::PrintToString(c.Little);
    std::string big = c.Little;
    for (size_t i = 0; i + 1 < big.size(); i += 2) std::swap(big[i], big[i + 1]);
    EXPECT_EQ(Utf16ToUtf8(big, true), c.Text) << testing::PrintToString(c.Little);
  }
}

TEST(Utf8, CutsFallBetweenCharacters)
{
  const std::string text = "a\xC3\xA4\xE2\x82\xAC";  // a, ä, €: boundaries at 0, 1, 3, 6
  const size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6};
  for (size_t max = 0; max < std::size(expected); ++max)
    EXPECT_EQ(Utf8CutPoint(text, max), expected[max]) << max;
  EXPECT_EQ(NextUtf8Boundary(text, 0), 1u);
  EXPECT_EQ(NextUtf8Boundary(text, 1), 3u);
  EXPECT_EQ(NextUtf8Boundary(text, 3), 6u);
  EXPECT_EQ(NextUtf8Boundary(text, 4), 6u);  // from inside a character: its end

  EXPECT_EQ(CutLogText("short", 5), "short");
  EXPECT_EQ(CutLogText(text, 4), "a\xC3\xA4 ... (6 bytes)");
  EXPECT_EQ(CutLogText(text, 2), "a ... (6 bytes)");
  EXPECT_EQ(CutLogText(std::string(5000, 'x')), std::string(4096, 'x') + " ... (5000 bytes)");
}

TEST(Utf8, RemoveLastCharacterTakesOneWholeCharacter)
{
  const struct {
    std::string In, Out;
  } cases[] = {
      {"", ""},
      {"abcd", "abc"},
      {"a\xC3\xA9", "a"},                     // é (2 bytes)
      {"x\xE2\x82\xAC", "x"},                 // € (3 bytes)
      {"y\xF0\x9F\x8E\xB5", "y"},             // 🎵 (4 bytes)
      {"\xF0\x9F\x8E\xB5", ""},
      {"a\x80", "a"},                         // stray continuation byte: one byte
      {"a\xE2\x82", "a\xE2"},                 // cut sequence: one byte
      {"\x80\x80\x80\x80\x80", "\x80\x80\x80\x80"},
      {"ab\xC3", "ab"},                       // lone lead byte
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveLastUtf8Character(c.In), c.Out) << testing::PrintToString(c.In);
}

} // namespace

// The one UTF-8 repair: each maximal ill-formed subsequence becomes one U+FFFD,
// the examples of the Unicode standard (chapter 3, "U+FFFD substitution of
// maximal subparts") and the cases the text readers met.

#include "Classes/CharsetConversion.h"

#include <gtest/gtest.h>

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

} // namespace

// Device and file text in other character sets, read as UTF-8 and written back.

#include "Classes/Text/Charset.h"
#include "Classes/Text/Utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Charset, Cp1252KeepsEveryByteThroughARoundTrip)
{
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const std::string text = Cp1252ToUtf8(all);
  EXPECT_TRUE(IsValidUtf8(text));
  EXPECT_EQ(Utf8ToCp1252(text), all);
  EXPECT_EQ(Cp1252ToUtf8("\x80\x81\xE4"), "\xE2\x82\xAC\xC2\x81\xC3\xA4");  // euro, C1 control, a umlaut
}

TEST(Charset, WritingCp1252ReplacesWhatTheSetLacksOncePerCharacter)
{
  const struct {
    const char* Text;
    const char* Bytes;
  } cases[] = {
    {"plain", "plain"},
    {"\xE2\x82\xAC 5", "\x80 5"},
    {"\xE2\x86\x92", "?"},                 // an arrow: one character, one "?"
    {"\xF0\x9F\x8E\xB5!", "?!"},
    {"a\xE2\x82" "b", "a?b"},              // a broken sequence counts as one character
    {"\xEF\xBF\xBD", "?"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToCp1252(c.Text), c.Bytes) << c.Text;
  EXPECT_EQ(Utf8ToCp1252("\xE2\x86\x92", '#'), "#");
}

TEST(Charset, NamedSets)
{
  EXPECT_EQ(CharsetToUtf8("\xE4", "ISO-8859-1"), "\xC3\xA4");
  EXPECT_EQ(CharsetToUtf8("\x80", "Windows-1252"), "\xE2\x82\xAC");
  EXPECT_EQ(CharsetToUtf8("\xA4", "ISO-8859-15"), "\xE2\x82\xAC");  // through the C library
  EXPECT_EQ(CharsetToUtf8("a\xFF", "utf-8"), "a\xEF\xBF\xBD");
  EXPECT_EQ(CharsetToUtf8("a\xFF", ""), "a\xEF\xBF\xBD");
  EXPECT_EQ(CharsetToUtf8("a\xFF", "no-such-set"), "a\xEF\xBF\xBD");
}

} // namespace

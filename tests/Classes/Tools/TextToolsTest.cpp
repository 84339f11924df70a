/*
 * Checks the text helpers: URL encoding, splitting of parameter paths, hex dumps of byte ranges,
 * byte swapping, HTML colours, escaping of LF CR pairs, comparison that ignores ASCII case, and
 * the program version.
 */
#include "Classes/PlatformIntf.h"
#include "Classes/Tools.h"

#include "OrdalinkVersion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(TextTools, URLEncode)
{
  // Unreserved characters, including !'()*, pass unchanged and a space becomes +. Every other
  // byte, each byte of a multi-byte character included, becomes % followed by two upper-case hex
  // digits.
  const std::pair<const char*, const char*> cases[] = {
    {"a b&c", "a+b%26c"},
    {"", ""},
    {"AZaz09!'()*-._~", "AZaz09!'()*-._~"},
    {"\xC3\xA4", "%C3%A4"},
    {"/?=#%+", "%2F%3F%3D%23%25%2B"},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(URLEncode(in), out) << in;
  // The explicit length keeps the zero byte in the string, so encoding must not stop at it.
  EXPECT_EQ(URLEncode(std::string("\0\n\xFF", 3)), "%00%0A%FF");
}

TEST(TextTools, SplitParameterPath)
{
  struct Case {
    const char* Path;
    bool Ok;
    const char* ID;
    const char* Name;
  };
  const Case cases[] = {
    {"dhd1/fader/1/on", true, "dhd1", "fader/1/on"},
    {"dhd1/", true, "dhd1", ""},
    {"/x", false, "", ""},
    {"x", false, "", ""},
    {"", false, "", ""},
    {"a//b", true, "a", "/b"},
  };
  for (const auto& c : cases) {
    std::string id = "old";
    std::string name = "old";
    EXPECT_EQ(SplitParameterPath(c.Path, id, name), c.Ok) << c.Path;
    EXPECT_EQ(id, c.ID) << c.Path;
    EXPECT_EQ(name, c.Name) << c.Path;
  }
}

TEST(TextTools, AppendHexBytes)
{
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7B};
  struct Case {
    const char* Before;
    size_t Start;
    std::ptrdiff_t Count;
    const char* After;
  };
  // A count of -1 means up to the end, a count past the end is cut, and a start at or past the end
  // appends nothing. Bytes are written as upper-case hex separated by spaces, with a space before
  // the first only when the text was not empty.
  const Case cases[] = {
    {"", 0, -1, "00 0A FF 7B"},
    {"RX:", 1, 2, "RX: 0A FF"},
    {"", 2, 0, ""},
    {"x", 3, -1, "x 7B"},
    {"", 3, 10, "7B"},  // cut at the end
    {"x", 4, -1, "x"},  // nothing left
    {"", 99, 1, ""},
  };
  for (const auto& c : cases) {
    std::string text = c.Before;
    AppendHexBytes(bytes, c.Start, c.Count, text);
    EXPECT_EQ(text, c.After) << c.Start << "/" << c.Count;
  }
}

TEST(TextTools, SwapBytes32)
{
  static_assert(SwapBytes32(0x12345678u) == 0x78563412u);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(TextTools, Colours)
{
  EXPECT_EQ(ColorToHTML(RGBToColor(0x12, 0xAB, 0x0F)), "#12AB0F");
  EXPECT_EQ(ColorToHTML(0), "#000000");
  EXPECT_EQ(ColorToHTML(clNone), "");

  TColor colour = 0;
  EXPECT_TRUE(TryHTMLToColor("#12ab0F", colour));
  EXPECT_EQ(colour, RGBToColor(0x12, 0xAB, 0x0F));
  EXPECT_TRUE(TryHTMLToColor("#FFFFFF trailing", colour));
  EXPECT_EQ(colour, 0xFFFFFFu);
  colour = 7;
  EXPECT_FALSE(TryHTMLToColor("12AB0F", colour));
  EXPECT_FALSE(TryHTMLToColor("", colour));
  EXPECT_EQ(colour, 7u);
  for (const char* bad : {"#12AB0G", "#12AB0", "#", "# 12AB0F", "#-1AB0F"})
    EXPECT_THROW(TryHTMLToColor(bad, colour), std::invalid_argument) << bad;
}

TEST(TextTools, LineBreakEscapes)
{
  // Only LF followed by CR counts as a line break and becomes backslash n. CR LF, a lone LF and a
  // lone CR stay as they are, so in the fourth case only the pair in the middle is escaped.
  const std::pair<const char*, const char*> cases[] = {
    {"a\n\rb", "a\\nb"},
    {"a\r\nb", "a\r\nb"},   // CR LF stays as it is
    {"a\nb\r", "a\nb\r"},
    {"\r\n\r\n", "\r\\n\n"},
    {"", ""},
  };
  for (const auto& [plain, escaped] : cases)
    EXPECT_EQ(EscapeLineBreaks(plain), escaped) << plain;
  // Each backslash n turns back into LF CR, and a trailing lone backslash is kept.
  EXPECT_EQ(UnescapeLineBreaks("a\\nb\\n"), "a\n\rb\n\r");
  EXPECT_EQ(UnescapeLineBreaks("a\\"), "a\\");
  EXPECT_EQ(UnescapeLineBreaks(EscapeLineBreaks("one\n\rtwo\n\r")), "one\n\rtwo\n\r");
}

TEST(TextTools, SameTextIgnoresAsciiCaseOnly)
{
  EXPECT_TRUE(SameText("Ordalink.INI", "ordalink.ini"));
  EXPECT_FALSE(SameText("a", "ab"));
  // Multi-byte text that differs in any byte compares unequal.
  EXPECT_FALSE(SameText("\xC3\xA4", "\xC3\x84"));
}

TEST(Platform, VersionAndTicks)
{
  TFileVersion v;
  ASSERT_TRUE(GetOwnFileVersion(v));
  EXPECT_EQ(v.Major, ORDALINK_VERSION_MAJOR);
  EXPECT_EQ(v.Build, ORDALINK_VERSION_BUILD);
  const std::string base = std::to_string(v.Major) + "." + std::to_string(v.Minor);
  EXPECT_EQ(GetVersionText(false, false), base);
  EXPECT_EQ(GetVersionText(false, true), base);
  EXPECT_EQ(GetVersionText(true, false), base + "." + std::to_string(v.Release));
  EXPECT_EQ(GetVersionText(true, true), base + "." + std::to_string(v.Release) + " Build " + std::to_string(v.Build));

  const uint64_t first = GetTickCount64();
  EXPECT_GE(GetTickCount64(), first);
}

} // namespace

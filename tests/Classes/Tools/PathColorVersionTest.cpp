// Small modules of their own: parameter paths, byte order, colours and the
// program version.

#include "Classes/Values/ByteOrder.h"
#include "Classes/Values/Color.h"
#include "Classes/Parameters/ParameterPath.h"
#include "Classes/Program/PlatformIntf.h"
#include "OrdalinkVersion.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(ParameterPath, SplitsAtTheFirstSlash)
{
  struct Case {
    const char* Path;
    bool Ok;
    const char* ID;
    const char* Name;
  };
  // The ID is the text before the first slash and must not be empty; the name is everything after
  // that slash, even when it is empty or starts with another slash.
  const Case cases[] = {
    {"dhd1/fader/1/on", true, "dhd1", "fader/1/on"},
    {"dhd1/", true, "dhd1", ""},
    {"/x", false, "", ""},
    {"x", false, "", ""},
    {"", false, "", ""},
    {"a//b", true, "a", "/b"},
  };
  for (const auto& c : cases) {
    // Both outputs start non-empty, so the checks also show that a failed split clears them.
    std::string id = "old";
    std::string name = "old";
    EXPECT_EQ(SplitParameterPath(c.Path, id, name), c.Ok) << c.Path;
    EXPECT_EQ(id, c.ID) << c.Path;
    EXPECT_EQ(name, c.Name) << c.Path;
  }
}

TEST(ByteOrder, SwapBytes32)
{
  // SwapBytes32 is usable in constant expressions, so the reversal is checked at compile time as
  // well.
  static_assert(SwapBytes32(0x12345678u) == 0x78563412u);
  EXPECT_EQ(SwapBytes32(SwapBytes32(0xDEADBEEFu)), 0xDEADBEEFu);
}

TEST(Color, HTMLForm)
{
  EXPECT_EQ(ColorToHTML(RGBToColor(0x12, 0xAB, 0x0F)), "#12AB0F");
  EXPECT_EQ(ColorToHTML(0), "#000000");
  // clNone has no HTML form and yields empty text.
  EXPECT_EQ(ColorToHTML(clNone), "");

  TColor colour = 0;
  EXPECT_TRUE(TryHTMLToColor("#12ab0F", colour));
  EXPECT_EQ(colour, RGBToColor(0x12, 0xAB, 0x0F));
  // Only the # and the six hex digits after it are read; any text after them is ignored.
  EXPECT_TRUE(TryHTMLToColor("#FFFFFF trailing", colour));
  EXPECT_EQ(colour, 0xFFFFFFu);
  colour = 7;
  // Text that does not start with # returns false and leaves colour untouched, but a # followed by
  // anything other than six hex digits throws.
  EXPECT_FALSE(TryHTMLToColor("12AB0F", colour));
  EXPECT_FALSE(TryHTMLToColor("", colour));
  EXPECT_EQ(colour, 7u);
  for (const char* bad : {"#12AB0G", "#12AB0", "#", "# 12AB0F", "#-1AB0F"})
    EXPECT_THROW(TryHTMLToColor(bad, colour), std::invalid_argument) << bad;
}

TEST(Platform, VersionAndTicks)
{
  TFileVersion v;
  ASSERT_TRUE(GetOwnFileVersion(v));
  EXPECT_EQ(v.Major, ORDALINK_VERSION_MAJOR);
  EXPECT_EQ(v.Build, ORDALINK_VERSION_BUILD);
  const std::string base = std::to_string(v.Major) + "." + std::to_string(v.Minor);
  EXPECT_EQ(GetVersionText(false, false), base);
  // The second flag alone adds nothing; the build number is written only after a release number.
  EXPECT_EQ(GetVersionText(false, true), base);
  EXPECT_EQ(GetVersionText(true, false), base + "." + std::to_string(v.Release));
  EXPECT_EQ(GetVersionText(true, true), base + "." + std::to_string(v.Release) + " Build " + std::to_string(v.Build));

  const uint64_t first = GetTickCount64();
  // The tick counter must not go backwards between two reads.
  EXPECT_GE(GetTickCount64(), first);
}

} // namespace

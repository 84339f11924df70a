// Blanks around a piece of text: the space and every ASCII control character
// go from both ends, nothing inside and no byte of a UTF-8 sequence.

#include "Classes/Text/Blanks.h"

#include <gtest/gtest.h>

#include <string>

TEST(TrimBlanks, DropsSpacesAndControlCharactersAtBothEndsOnly)
{
  const struct {
    std::string Text;
    std::string Expected;
  } cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"plain", "plain"},
      {" \t-12.5\r\n", "-12.5"},
      {std::string("\0\x01 name \x1f", 9), "name"},
      {"  two  words  ", "two  words"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // a no-break space is text, not a blank
      {"\x7f" "x\x7f", "\x7f" "x\x7f"},            // DEL is no blank either
  };
  for (const auto& c : cases) EXPECT_EQ(TrimBlanks(c.Text), c.Expected) << testing::PrintToString(c.Text);
}

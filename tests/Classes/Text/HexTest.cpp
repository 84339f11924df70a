// Bytes as hexadecimal text and hexadecimal text as numbers.

#include "Classes/Text/Hex.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

TEST(Hex, AppendHexBytes)
{
  // AppendHexBytes writes uppercase two-digit pairs separated by blanks and puts one blank before
  // them when the text was not empty.
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7B};
  struct Case {
    const char* Before;
    size_t Start;
    std::ptrdiff_t Count;
    const char* After;
  };
  // Count -1 means to the end, and ranges past the buffer are clipped. For example, Start 3 with
  // Count 10 on four bytes gives "7B". Start 4 or 99 appends nothing, so "x" gains no blank.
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

TEST(Hex, WholeBuffers)
{
  const std::vector<uint8_t> bytes = {0x00, 0x0A, 0xFF, 0x7B};
  EXPECT_EQ(HexBytesText(bytes), "00 0A FF 7B");
  EXPECT_EQ(HexBytesText(std::string_view("\x01\x80", 2)), "01 80");
  // An empty buffer gives empty text, with no blank.
  EXPECT_EQ(HexBytesText(std::vector<uint8_t>{}), "");
  std::string text;
  AppendHexByte(text, 0xC3);
  EXPECT_EQ(text, "C3");
}

// Only bare hex digits in either case are read: no blank, sign or 0x prefix. At most eight digits
// are allowed, since nine would exceed 32 bits.
TEST(Hex, ReadsOneToEightDigits)
{
  const struct {
    const char* Text;
    bool Ok;
    uint32_t Value;
  } cases[] = {
    {"0", true, 0},
    {"7f", true, 0x7F},
    {"7F", true, 0x7F},
    {"DeadBeef", true, 0xDEADBEEF},
    {"FFFFFFFF", true, 0xFFFFFFFF},
    {"", false, 0},
    {"123456789", false, 0},  // more than 32 bits
    {"12G", false, 0},
    {" 12", false, 0},
    {"-1", false, 0},
    {"0x12", false, 0},
  };
  for (const auto& c : cases) {
    // value starts at 42 so each failing case proves the output is left untouched.
    uint32_t value = 42;
    EXPECT_EQ(TryHexToUInt32(c.Text, value), c.Ok) << c.Text;
    EXPECT_EQ(value, c.Ok ? c.Value : 42u) << c.Text;
  }
  // static_assert shows HexDigitValue is usable at compile time. It returns -1 for any character
  // that is not a hex digit.
  static_assert(HexDigitValue('a') == 10 && HexDigitValue('F') == 15 && HexDigitValue('9') == 9);
  static_assert(HexDigitValue('g') == -1 && HexDigitValue(' ') == -1);
}

} // namespace

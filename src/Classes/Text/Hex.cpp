/*
 * Writes bytes as upper-case hexadecimal pairs and reads short hexadecimal numbers. AppendHexByte
 * is the one digit writer; the range and whole-text forms build on it.
 */
#include "Classes/Text/Hex.h"

#include <algorithm>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

}  // namespace

void AppendHexByte(std::string& ioText, uint8_t iByte)
{
  ioText += kHexDigits[iByte >> 4];
  ioText += kHexDigits[iByte & 0x0F];
}

void AppendHexBytes(std::span<const uint8_t> iBytes, size_t iStart, std::ptrdiff_t iCount, std::string& ioText)
{
  if (iStart >= iBytes.size())
    return;
  const size_t available = iBytes.size() - iStart;
  // A negative count means up to the end; otherwise the count is capped at what remains. For 10
  // bytes, iStart 8 and iCount 5, the count is 2.
  const size_t count = iCount < 0 ? available : std::min(available, static_cast<size_t>(iCount));
  ioText.reserve(ioText.size() + count * 3);
  for (size_t k = 0; k < count; ++k) {
    // The blank goes before each byte only when ioText already holds something, so an empty target
    // gets no leading blank.
    if (!ioText.empty())
      ioText += ' ';
    AppendHexByte(ioText, iBytes[iStart + k]);
  }
}

std::string HexBytesText(std::span<const uint8_t> iBytes)
{
  std::string text;
  AppendHexBytes(iBytes, 0, -1, text);
  return text;
}

std::string HexBytesText(std::string_view iBytes)
{
  return HexBytesText(std::span(reinterpret_cast<const uint8_t*>(iBytes.data()), iBytes.size()));
}

bool TryHexToUInt32(std::string_view iText, uint32_t& oValue)
{
  // At most eight digits, so the four-bit shifts never overflow; "FFFFFFFF" is the largest value.
  if (iText.empty() || iText.size() > 8)
    return false;
  uint32_t value = 0;
  for (const char c : iText) {
    const int digit = HexDigitValue(c);
    if (digit < 0)
      return false;
    value = value << 4 | static_cast<uint32_t>(digit);
  }
  oValue = value;
  return true;
}

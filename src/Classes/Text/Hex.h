#pragma once
// Bytes as upper-case hexadecimal text, the form device bytes take in logs,
// parameter values and percent-escapes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Two upper-case hexadecimal digits.
void AppendHexByte(std::string& ioText, uint8_t iByte);

// Appends iBytes[iStart ...] (iCount bytes, or up to the end when iCount is
// negative) as upper-case two-digit hexadecimal numbers, separated from each
// other and from text already in ioText by one blank. A range reaching past the
// end of the bytes is cut at the end.
void AppendHexBytes(std::span<const uint8_t> iBytes, size_t iStart, std::ptrdiff_t iCount, std::string& ioText);

// All bytes as "0A FF 7B" (empty for none).
std::string HexBytesText(std::span<const uint8_t> iBytes);
std::string HexBytesText(std::string_view iBytes);

// The value of one hexadecimal digit (either case), or -1.
constexpr int HexDigitValue(char iDigit)
{
  if (iDigit >= '0' && iDigit <= '9') return iDigit - '0';
  if (iDigit >= 'A' && iDigit <= 'F') return iDigit - 'A' + 10;
  if (iDigit >= 'a' && iDigit <= 'f') return iDigit - 'a' + 10;
  return -1;
}

// One to eight hexadecimal digits (either case) and nothing else.
bool TryHexToUInt32(std::string_view iText, uint32_t& oValue);

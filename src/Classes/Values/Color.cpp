/*
 * Converts colours between 0xRRGGBB values and "#RRGGBB" text. Parsing reads exactly three hex
 * pairs after the '#', and HexDigitValue decides which characters count as digits.
 */
#include "Classes/Values/Color.h"

#include "Classes/Text/Hex.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

std::string ColorToHTML(TColor iColor)
{
  if (iColor == clNone)
    return {};
  std::string result = "#";
  AppendHexByte(result, static_cast<uint8_t>(iColor >> 16));
  AppendHexByte(result, static_cast<uint8_t>(iColor >> 8));
  AppendHexByte(result, static_cast<uint8_t>(iColor));
  return result;
}

bool TryHTMLToColor(std::string_view iText, TColor& oColor)
{
  if (iText.empty() || iText[0] != '#')
    return false;
  auto pair = [&](size_t iPos) -> TColor {
    // Clamping the start keeps substr from throwing on a short text such as "#12"; the short pair
    // then fails the size check.
    const std::string_view digits = iText.substr(std::min(iPos, iText.size()), 2);
    TColor value = 0;
    for (const char c : digits) {
      const int digit = HexDigitValue(c);
      if (digit < 0)
        throw std::invalid_argument(fmt::format("'{}' is not a valid colour", iText));
      value = value * 16 + static_cast<TColor>(digit);
    }
    if (digits.size() != 2)
      throw std::invalid_argument(fmt::format("'{}' is not a valid colour", iText));
    return value;
  };
  oColor = (pair(1) << 16) | (pair(3) << 8) | pair(5);
  return true;
}

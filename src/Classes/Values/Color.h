#pragma once
// Colours as 0xRRGGBB and their HTML form.

#include <cstdint>
#include <string>
#include <string_view>

// A colour as 0xRRGGBB. clNone stands for "no colour".
using TColor = uint32_t;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor RGBToColor(uint8_t iRed, uint8_t iGreen, uint8_t iBlue)
{
  return (TColor{iRed} << 16) | (TColor{iGreen} << 8) | TColor{iBlue};
}

// "#RRGGBB" in upper-case hexadecimal; clNone gives "".
std::string ColorToHTML(TColor iColor);
// False when the text does not start with "#"; otherwise the colour from the
// three hexadecimal pairs after it (text after them is ignored). A missing or
// non-hexadecimal pair raises std::invalid_argument.
bool TryHTMLToColor(std::string_view iText, TColor& oColor);

#pragma once
// Small text, time, colour, byte and regular-expression helpers shared by the
// whole program. Texts are UTF-8.

#include "Classes/DateTime.h"
#include "Classes/Regex.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// "major.minor", then ".release" when iWithRelease, and after that " Build n"
// when iWithBuild as well (the build is only shown together with the release).
std::string GetVersionText(bool iWithRelease, bool iWithBuild);

// Equal without regard to ASCII letter case.
bool SameText(std::string_view iA, std::string_view iB);

// UTF-8 bytes kept when they are a digit, A-Z, a-z or one of ! ' ( ) * - . _ ~,
// a blank becomes "+", every other byte "%XX" in upper-case hexadecimal.
std::string URLEncode(std::string_view iText);

// The first match of a PCRE pattern in the text (compiled patterns are cached).
// Raises ERegexError for a pattern that does not compile.
TRegexMatch RegexMatch(std::string_view iText, std::string_view iPattern);
// True and all groups of the first match (group 0, the whole match, first); false
// and an empty list when the pattern does not match.
bool RegexMatchGroups(std::string_view iText, std::string_view iPattern, std::vector<std::string>& oGroups);

// Orders names as file lists do: ASCII letters without regard to case, runs of
// digits by their numeric value ("Fader 2" before "Fader 10"). Names that this
// leaves equal ("a1" and "A01") are ordered by their bytes, so the result is a
// total order: zero only for equal texts. Negative, zero or positive.
int NaturalCompare(std::string_view iA, std::string_view iB);

// Splits "connection/parameter/name" at the first "/". False, with both parts
// empty, when there is no "/" or the text starts with it. "x/" gives "x" and "".
bool SplitParameterPath(std::string_view iPath, std::string& oConnectionID, std::string& oParameterName);

// Appends iBytes[iStart ...] (iCount bytes, or up to the end when iCount is
// negative) as upper-case two-digit hexadecimal numbers, separated from each
// other and from text already in ioText by one blank. A range reaching past the
// end of the bytes is cut at the end.
void AppendHexBytes(std::span<const uint8_t> iBytes, size_t iStart, std::ptrdiff_t iCount, std::string& ioText);

constexpr uint32_t SwapBytes32(uint32_t iValue)
{
  return ((iValue & 0x000000FFu) << 24) | ((iValue & 0x0000FF00u) << 8) | ((iValue & 0x00FF0000u) >> 8) |
         ((iValue & 0xFF000000u) >> 24);
}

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

// Every line feed directly followed by a carriage return (LF CR, in that order)
// becomes the two characters "\n"; UnescapeLineBreaks turns every "\n" pair
// back into LF CR.
std::string EscapeLineBreaks(std::string_view iText);
std::string UnescapeLineBreaks(std::string_view iText);

// A count with its digits grouped by threes: 1234567 -> "1,234,567".
std::string GroupedCount(uint64_t iCount);

// A text for one log line: longer than iMaxBytes, it is cut there (at the
// start of a UTF-8 character) and " ... (N bytes)" tells its whole length.
std::string CutLogText(std::string iText, size_t iMaxBytes = 4096);

#pragma once
// Percent-encoding of text for URLs, query values and form bodies: one loop,
// each caller saying which bytes stay as they are. Not Boost.URL's encoder:
// it requires "%" to be encoded, and a webhook's URL keeps it.

#include <string>
#include <string_view>

// Bytes for which iKeep is true stay, a blank becomes "+" when iBlankAsPlus,
// every other byte "%XX" in upper-case hexadecimal.
std::string PercentEncode(std::string_view iText, bool (*iKeep)(unsigned char), bool iBlankAsPlus);

// ASCII letters and digits, and nothing else (independent of the locale).
constexpr bool IsAsciiAlphanumeric(unsigned char iByte)
{
  return (iByte >= '0' && iByte <= '9') || (iByte >= 'A' && iByte <= 'Z') || (iByte >= 'a' && iByte <= 'z');
}

// UTF-8 bytes kept when they are a digit, A-Z, a-z or one of ! ' ( ) * - . _ ~,
// a blank becomes "+", every other byte "%XX" in upper-case hexadecimal.
std::string URLEncode(std::string_view iText);

/*
 * Percent-escapes text in one loop that asks a caller-given predicate which bytes stay. URLEncode
 * is the form-style preset, with blanks written as '+'.
 */
#include "Classes/Text/PercentEncoding.h"

#include "Classes/Text/Hex.h"

std::string PercentEncode(std::string_view iText, bool (*iKeep)(unsigned char), bool iBlankAsPlus)
{
  std::string result;
  // Reserves the worst case, three output bytes per input byte.
  result.reserve(iText.size() * 3);
  for (const char ch : iText) {
    const auto c = static_cast<unsigned char>(ch);
    // The keep test comes first, so a predicate that keeps the blank overrides iBlankAsPlus.
    if (iKeep(c)) {
      result += ch;
    } else if (c == ' ' && iBlankAsPlus) {
      result += '+';
    } else {
      result += '%';
      AppendHexByte(result, c);
    }
  }
  return result;
}

std::string URLEncode(std::string_view iText)
{
  // A capture-less lambda converts to the plain function pointer PercentEncode takes.
  const auto keep = [](unsigned char c) {
    return IsAsciiAlphanumeric(c) || std::string_view("!'()*-._~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  return PercentEncode(iText, keep, true);
}

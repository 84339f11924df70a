#pragma once
// Blanks around a piece of text: what the program drops from both ends of a
// name, a number, a header value or a list item before reading it.

#include <string_view>

// A blank is the space or an ASCII control character (tab, line breaks, NUL
// and the rest below the space). Bytes of multi-byte UTF-8 sequences never are.
constexpr bool IsBlank(char iChar) noexcept
{
  return static_cast<unsigned char>(iChar) <= ' ';
}

// iText without the blanks at either end (a view into iText).
constexpr std::string_view TrimBlanks(std::string_view iText) noexcept
{
  while (!iText.empty() && IsBlank(iText.front())) iText.remove_prefix(1);
  while (!iText.empty() && IsBlank(iText.back())) iText.remove_suffix(1);
  return iText;
}

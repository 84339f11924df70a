#include "Classes/EnumHelpers.h"

namespace {

char AsciiLower(char c)
{
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

} // namespace

bool EnumSameText(std::string_view iA, std::string_view iB)
{
  return iA.size() == iB.size() &&
         std::equal(iA.begin(), iA.end(), iB.begin(), [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

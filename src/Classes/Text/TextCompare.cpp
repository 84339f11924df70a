#include "Classes/Text/TextCompare.h"

#include <algorithm>

namespace {

bool IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

unsigned char AsciiLower(char c)
{
  const auto u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

int Sign(int iValue)
{
  return (iValue > 0) - (iValue < 0);
}

}  // namespace

bool SameText(std::string_view iA, std::string_view iB) noexcept
{
  return iA.size() == iB.size() &&
         std::equal(iA.begin(), iA.end(), iB.begin(), [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

int NaturalCompare(std::string_view iA, std::string_view iB)
{
  // Each text reads as a sequence of tokens: a run of digits (ranked like the
  // character '0', then by numeric value) or a single other byte (ranked by its
  // lower-case form). Comparing those sequences is a total preorder; the byte
  // order of the texts breaks its ties.
  size_t i = 0;
  size_t j = 0;
  while (i < iA.size() && j < iB.size()) {
    const bool digitA = IsDigit(iA[i]);
    const bool digitB = IsDigit(iB[j]);
    if (digitA && digitB) {
      size_t endA = i;
      while (endA < iA.size() && IsDigit(iA[endA]))
        ++endA;
      size_t endB = j;
      while (endB < iB.size() && IsDigit(iB[endB]))
        ++endB;
      // Numeric value without overflow: drop leading zeros, then more digits
      // means larger, equal lengths compare digit by digit.
      size_t startA = i;
      while (startA < endA && iA[startA] == '0')
        ++startA;
      size_t startB = j;
      while (startB < endB && iB[startB] == '0')
        ++startB;
      const size_t lengthA = endA - startA;
      const size_t lengthB = endB - startB;
      if (lengthA != lengthB)
        return lengthA < lengthB ? -1 : 1;
      if (const int c = iA.substr(startA, lengthA).compare(iB.substr(startB, lengthB)); c != 0)
        return Sign(c);
      i = endA;
      j = endB;
      continue;
    }
    const unsigned char rankA = digitA ? '0' : AsciiLower(iA[i]);
    const unsigned char rankB = digitB ? '0' : AsciiLower(iB[j]);
    if (rankA != rankB)
      return rankA < rankB ? -1 : 1;
    ++i;
    ++j;
  }
  const bool restA = i < iA.size();
  const bool restB = j < iB.size();
  if (restA != restB)
    return restA ? 1 : -1;
  return Sign(iA.compare(iB));
}

std::string LowerAscii(std::string_view iText)
{
  std::string result(iText);
  for (char& c : result)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return result;
}

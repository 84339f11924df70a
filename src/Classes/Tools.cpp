/*
 * Stateless text helpers that treat text as bytes. Case folding and letter ranks touch only ASCII,
 * so the bytes of UTF-8 sequences pass through unchanged or compare exactly. The
 * anonymous-namespace helpers (digit test, ASCII lower case, sign, upper-case hex byte) serve the
 * exported functions. The regular-expression helpers hand their work to the compiled pattern that
 * CachedRegex returns.
 */
#include "Classes/Tools.h"

#include "Classes/PlatformIntf.h"

#include <fmt/format.h>
#include <fmt/printf.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

unsigned char AsciiLower(char c)
{
  const auto u = static_cast<unsigned char>(c);
  // Only A-Z change; bytes of 0x80 and above keep their value, so SameText and NaturalCompare
  // compare them exactly.
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u - 'A' + 'a') : u;
}

int Sign(int iValue)
{
  // Reduces any compare() result to -1, 0 or 1: Sign(-7) is -1.
  return (iValue > 0) - (iValue < 0);
}

void AppendHexByte(std::string& ioText, uint8_t iByte)
{
  // High nibble, then low nibble, from the upper-case table: 0xAB gives "AB".
  ioText += kHexDigits[iByte >> 4];
  ioText += kHexDigits[iByte & 0x0F];
}

} // namespace

bool SameText(std::string_view iA, std::string_view iB)
{
  // The size check must come first: std::equal with three iterators reads as many bytes of iB as
  // iA has.
  return iA.size() == iB.size() &&
         std::equal(iA.begin(), iA.end(), iB.begin(), [](char a, char b) { return AsciiLower(a) == AsciiLower(b); });
}

std::string GetVersionText(bool iWithRelease, bool iWithBuild)
{
  TFileVersion v;
  GetOwnFileVersion(v);
  std::string result = fmt::sprintf("%d.%d", v.Major, v.Minor);
  if (iWithRelease) {
    result += fmt::sprintf(".%d", v.Release);
    if (iWithBuild)
      result += fmt::sprintf(" Build %d", v.Build);
  }
  return result;
}

std::string URLEncode(std::string_view iText)
{
  std::string result;
  // Worst case: every byte becomes "%XX", three bytes each.
  result.reserve(iText.size() * 3);
  for (const char c : iText) {
    // The unsigned copy is what gets hex-encoded, so the byte 0xC3 of "é" comes out as "%C3".
    const auto b = static_cast<uint8_t>(c);
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
        std::string_view("!'()*-._~").find(c) != std::string_view::npos)
      result += c;
    else if (c == ' ')
      result += '+';
    else {
      result += '%';
      AppendHexByte(result, b);
    }
  }
  return result;
}

TRegexMatch RegexMatch(std::string_view iText, std::string_view iPattern)
{
  return CachedRegex(iPattern)->Match(iText);
}

bool RegexMatchGroups(std::string_view iText, std::string_view iPattern, std::vector<std::string>& oGroups)
{
  TRegexMatch match = RegexMatch(iText, iPattern);
  // On no match the list is emptied, so no groups from an earlier call remain.
  oGroups = match.Success ? std::move(match.Groups) : std::vector<std::string>{};
  return match.Success;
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
      // Both sides start a digit run here, so find where each run ends: "Fader 10" from position 6
      // gives "10".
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
      // "2" against "10": after zero stripping the lengths are 1 and 2, so the result is -1
      // without reading the values.
      if (lengthA != lengthB)
        return lengthA < lengthB ? -1 : 1;
      // Equal lengths without leading zeros: the lexicographic order of the digits is their
      // numeric order, so "19" comes before "21".
      if (const int c = iA.substr(startA, lengthA).compare(iB.substr(startB, lengthB)); c != 0)
        return Sign(c);
      i = endA;
      j = endB;
      continue;
    }
    // A digit facing a non-digit ranks as '0' (0x30), so "a1" sorts before "a_" (0x5F) and before
    // any letter.
    const unsigned char rankA = digitA ? '0' : AsciiLower(iA[i]);
    const unsigned char rankB = digitB ? '0' : AsciiLower(iB[j]);
    if (rankA != rankB)
      return rankA < rankB ? -1 : 1;
    ++i;
    ++j;
  }
  // The loop ended because at least one text ran out; the text with input left is larger, so "a"
  // sorts before "a1".
  const bool restA = i < iA.size();
  const bool restB = j < iB.size();
  if (restA != restB)
    return restA ? 1 : -1;
  // Only texts that tie token by token get here. "A01" and "a1" tie, and byte order puts "A01"
  // first because 'A' < 'a'.
  return Sign(iA.compare(iB));
}

bool SplitParameterPath(std::string_view iPath, std::string& oConnectionID, std::string& oParameterName)
{
  const size_t slash = iPath.find('/');
  // A slash at position 0 would give an empty connection ID and is rejected like a missing slash.
  // "a/b/c" splits into "a" and "b/c".
  if (slash == std::string_view::npos || slash == 0) {
    oConnectionID.clear();
    oParameterName.clear();
    return false;
  }
  oConnectionID.assign(iPath.substr(0, slash));
  oParameterName.assign(iPath.substr(slash + 1));
  return true;
}

void AppendHexBytes(std::span<const uint8_t> iBytes, size_t iStart, std::ptrdiff_t iCount, std::string& ioText)
{
  // A start at or past the end appends nothing, not even a separator.
  if (iStart >= iBytes.size())
    return;
  const size_t available = iBytes.size() - iStart;
  // A negative iCount means every remaining byte; a positive one is clamped to what remains.
  const size_t count = iCount < 0 ? available : std::min(available, static_cast<size_t>(iCount));
  ioText.reserve(ioText.size() + count * 3);
  for (size_t k = 0; k < count; ++k) {
    // A blank goes before each byte whenever ioText already holds text: {0x01, 0xAB} appended to
    // "Data:" gives "Data: 01 AB", and appended to "" gives "01 AB".
    if (!ioText.empty())
      ioText += ' ';
    AppendHexByte(ioText, iBytes[iStart + k]);
  }
}

std::string ColorToHTML(TColor iColor)
{
  // clNone must be checked first, or its low 24 bits would print as "#FFFFFF".
  if (iColor == clNone)
    return {};
  std::string result = "#";
  // Each shift moves one channel into the low byte and the cast drops the rest: 0xFF8000 gives
  // "FF", "80", "00".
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
    // Clamping the start keeps substr from throwing out_of_range on a short text such as "#12";
    // the short result then fails the size check below.
    const std::string_view digits = iText.substr(std::min(iPos, iText.size()), 2);
    TColor value = 0;
    for (const char c : digits) {
      // toupper lets lower-case digits match the upper-case table, so "#ff8000" reads as 0xFF8000.
      const char* p = std::find(kHexDigits, kHexDigits + 16, static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      if (p == kHexDigits + 16)
        throw std::invalid_argument(fmt::format("'{}' is not a valid colour", iText));
      value = value * 16 + static_cast<TColor>(p - kHexDigits);
    }
    // This runs after the digit loop. A pair cut short by the end of the text, as at position 5 of
    // "#1234", raises the same error as a bad digit.
    if (digits.size() != 2)
      throw std::invalid_argument(fmt::format("'{}' is not a valid colour", iText));
    return value;
  };
  // The pairs are read from characters 1-2, 3-4 and 5-6; anything from character 7 on is never
  // looked at.
  oColor = (pair(1) << 16) | (pair(3) << 8) | pair(5);
  return true;
}

std::string EscapeLineBreaks(std::string_view iText)
{
  std::string result;
  result.reserve(iText.size());
  for (size_t i = 0; i < iText.size(); ++i) {
    // Only the LF CR order is replaced, and ++i skips the CR. A lone LF, a lone CR, or CR followed
    // by LF is copied as it is.
    if (iText[i] == '\n' && i + 1 < iText.size() && iText[i + 1] == '\r') {
      result += "\\n";
      ++i;
    } else
      result += iText[i];
  }
  return result;
}

std::string UnescapeLineBreaks(std::string_view iText)
{
  std::string result;
  result.reserve(iText.size());
  for (size_t i = 0; i < iText.size(); ++i) {
    // A backslash not followed by 'n', including a final backslash, is copied as it is.
    if (iText[i] == '\\' && i + 1 < iText.size() && iText[i + 1] == 'n') {
      result += "\n\r";
      ++i;
    } else
      result += iText[i];
  }
  return result;
}


std::string GroupedCount(uint64_t iCount)
{
  std::string digits = std::to_string(iCount);
  // Commas are inserted from the right so earlier positions stay valid: "1234567" gets a comma at
  // 4, then at 1, giving "1,234,567". Three digits or fewer get none.
  for (size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, 1, ',');
  return digits;
}

std::string CutLogText(std::string iText, size_t iMaxBytes)
{
  if (iText.size() <= iMaxBytes)
    return iText;
  // The full length is taken before the resize, because the suffix reports the original size.
  const size_t whole = iText.size();
  size_t cut = iMaxBytes;
  // iText[cut] is the first byte that would be dropped. If it continues a sequence, its character
  // started earlier, so the cut backs off to that character's lead byte. With iMaxBytes 5 and
  // "abcd\xC3\xA9", byte 5 is 0xA9, so cut becomes 4 and the result is "abcd ... (6 bytes)".
  while (cut > 0 && (static_cast<unsigned char>(iText[cut]) & 0xC0) == 0x80)
    --cut;
  iText.resize(cut);
  iText += " ... (" + std::to_string(whole) + " bytes)";
  return iText;
}

/*
 * Converts bytes of a named character set to UTF-8. CharsetToUtf8 picks a converter by the
 * lowercased name: Windows-1252 and Latin-1 are mapped byte by byte, UTF-8 and ASCII names are
 * only sanitized, and other names go through iconv. The iconv output is sanitized, or the raw
 * bytes are when iconv cannot open the set. Sanitizing and Utf8ToCp1252 share one validator,
 * Utf8SequenceLength, and one rule, Utf8MaximalSubpart, for how many bad bytes one replacement
 * stands for.
 */
#include "Classes/CharsetConversion.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

std::string LowerAscii(std::string_view iText)
{
  // The cast to unsigned char in the lambda keeps bytes above 0x7F out of the negative range that
  // std::tolower does not accept.
  std::string result(iText);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Length of the well-formed UTF-8 sequence at iPos, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view iBytes, size_t iPos)
{
  // Callers pass iPos below iBytes.size(). rest is how many bytes the sequence may still use, and
  // it is checked before any continuation byte is read.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(iBytes[i]); };
  const uint8_t b0 = byte(iPos);
  const size_t rest = iBytes.size() - iPos;
  if (b0 < 0x80)
    return 1;
  const auto cont = [&](size_t i) { return (byte(iPos + i) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF)
    return rest >= 2 && cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (rest < 3 || !cont(1) || !cont(2))
      return 0;
    const uint8_t b1 = byte(iPos + 1);
    if ((b0 == 0xE0 && b1 < 0xA0) || (b0 == 0xED && b1 >= 0xA0))
      return 0;  // overlong form or UTF-16 surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (rest < 4 || !cont(1) || !cont(2) || !cont(3))
      return 0;
    const uint8_t b1 = byte(iPos + 1);
    if ((b0 == 0xF0 && b1 < 0x90) || (b0 == 0xF4 && b1 >= 0x90))
      return 0;  // overlong form or beyond U+10FFFF
    return 4;
  }
  // Leads 0x80-0xC1 (continuation bytes and overlong two-byte forms) and 0xF5-0xFF end up here as
  // 0.
  return 0;
}

// Length of the longest prefix at iPos that starts a well-formed sequence but
// does not complete it (at least 1): the unit that becomes one U+FFFD.
size_t Utf8MaximalSubpart(std::string_view iBytes, size_t iPos)
{
  const auto b0 = static_cast<uint8_t>(iBytes[iPos]);
  size_t length = 0;
  // The second byte is narrowed as in Utf8SequenceLength. For E0 80, 80 is below A0, so valid
  // stays 1: E0 alone becomes one replacement and 80 another.
  uint8_t low = 0x80, high = 0xBF;  // range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;   // overlong
    if (b0 == 0xED) high = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;   // overlong
    if (b0 == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    return 1;
  }
  size_t valid = 1;
  // A sequence cut off by the end of the input counts up to its last fitting byte, so E2 82 at the
  // end gives 2 and one replacement.
  while (valid < length && iPos + valid < iBytes.size()) {
    const auto b = static_cast<uint8_t>(iBytes[iPos + valid]);
    if (b < (valid == 1 ? low : 0x80) || b > (valid == 1 ? high : 0xBF)) break;
    ++valid;
  }
  return valid;
}

std::string Latin1ToUtf8(std::string_view iBytes)
{
  std::string result;
  // Each byte above 0x7F becomes two: 0xE9 gives 0xC3 (0xC0|3) and 0xA9 (0x80|0x29).
  result.reserve(iBytes.size() + iBytes.size() / 4);
  for (const char ch : iBytes) {
    const auto c = static_cast<uint8_t>(ch);
    if (c < 0x80) {
      result += ch;
    } else {
      result += static_cast<char>(0xC0 | (c >> 6));
      result += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return result;
}

// Code points of the bytes 0x80 to 0x9F of Windows-1252 (0x00-0x7F and
// 0xA0-0xFF are the same numbers as in Unicode).
constexpr char16_t kCp1252High[32] = {
  0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

void AppendUtf8(std::string& ioText, char32_t iCodePoint)
{
  // At most three bytes are needed, since every caller passes a byte value or a char16_t table
  // entry, all below 0x10000.
  if (iCodePoint < 0x80) {
    ioText += static_cast<char>(iCodePoint);
  } else if (iCodePoint < 0x800) {
    ioText += static_cast<char>(0xC0 | (iCodePoint >> 6));
    ioText += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  } else {
    ioText += static_cast<char>(0xE0 | (iCodePoint >> 12));
    ioText += static_cast<char>(0x80 | ((iCodePoint >> 6) & 0x3F));
    ioText += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  }
}

// The code point of the well-formed sequence of iLength bytes at iPos.
char32_t DecodeSequence(std::string_view iBytes, size_t iPos, size_t iLength)
{
  const auto b0 = static_cast<uint8_t>(iBytes[iPos]);
  // Masks off the lead byte's length bits and shifts in six bits per continuation byte: C3 A9
  // gives 3, then (3<<6)|0x29 = 0xE9.
  char32_t cp = iLength == 1 ? b0 : iLength == 2 ? (b0 & 0x1F) : iLength == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < iLength; ++i) cp = (cp << 6) | (static_cast<uint8_t>(iBytes[iPos + i]) & 0x3F);
  return cp;
}

// Any other set goes through the C library's converter.
bool IconvToUtf8(std::string_view iBytes, const std::string& iCharset, std::string& oResult)
{
  iconv_t cd = iconv_open("UTF-8", iCharset.c_str());
  // An unknown set name makes iconv_open fail, and the caller then sanitizes the raw bytes as
  // UTF-8.
  if (cd == reinterpret_cast<iconv_t>(-1))
    return false;
  oResult.clear();
  char* in = const_cast<char*>(iBytes.data());
  size_t inLeft = iBytes.size();
  char buffer[4096];
  while (inLeft > 0) {
    char* out = buffer;
    size_t outLeft = sizeof buffer;
    const size_t rc = iconv(cd, &in, &inLeft, &out, &outLeft);
    oResult.append(buffer, sizeof buffer - outLeft);
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means the buffer filled up. Its contents were appended already, so the loop
      // runs again with an empty one.
      if (errno == E2BIG)
        continue;
      // Invalid or truncated input: one replacement character per bad byte.
      oResult += kReplacement;
      ++in;
      --inLeft;
    }
  }
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  // The call with null input flushes any shift state the converter still holds before it is
  // closed.
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  oResult.append(buffer, sizeof buffer - outLeft);
  iconv_close(cd);
  return true;
}

}  // namespace

std::string Utf8Sanitize(std::string_view iBytes)
{
  std::string result;
  result.reserve(iBytes.size());
  size_t pos = 0;
  while (pos < iBytes.size()) {
    const size_t length = Utf8SequenceLength(iBytes, pos);
    if (length > 0) {
      result.append(iBytes.substr(pos, length));
      pos += length;
      continue;
    }
    // One U+FFFD for the maximal subpart: the lead byte and the continuation
    // bytes that could still have completed its sequence.
    result += kReplacement;
    // Utf8MaximalSubpart returns at least 1, so the loop advances on any input.
    pos += Utf8MaximalSubpart(iBytes, pos);
  }
  return result;
}

bool IsValidUtf8(std::string_view iBytes)
{
  // Empty input is valid.
  size_t pos = 0;
  while (pos < iBytes.size()) {
    const size_t len = Utf8SequenceLength(iBytes, pos);
    if (len == 0)
      return false;
    pos += len;
  }
  return true;
}

std::string Cp1252ToUtf8(std::string_view iBytes)
{
  std::string result;
  result.reserve(iBytes.size() + iBytes.size() / 4);
  for (const char ch : iBytes) {
    const auto c = static_cast<uint8_t>(ch);
    // Bytes 0x80-0x9F index the table from 0, so byte 0x85 reads entry 5.
    AppendUtf8(result, c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c);
  }
  return result;
}

std::string Utf8ToCp1252(std::string_view iText, char iUnmappable)
{
  std::string result;
  result.reserve(iText.size());
  size_t pos = 0;
  while (pos < iText.size()) {
    const size_t length = Utf8SequenceLength(iText, pos);
    if (length == 0) {
      result += iUnmappable;
      // Each bad run costs one iUnmappable, matching the single replacement Utf8Sanitize would
      // write for it.
      pos += Utf8MaximalSubpart(iText, pos);
      continue;
    }
    const char32_t cp = DecodeSequence(iText, pos, length);
    pos += length;
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      result += static_cast<char>(cp);
      continue;
    }
    char byte = iUnmappable;
    // A linear search of the 32 table entries. A code point found in no entry keeps iUnmappable.
    for (size_t i = 0; i < 32; ++i)
      if (kCp1252High[i] == cp) byte = static_cast<char>(0x80 + i);
    result += byte;
  }
  return result;
}

std::string CharsetToUtf8(std::string_view iBytes, std::string_view iCharset)
{
  const std::string name = LowerAscii(iCharset);
  // Compared after LowerAscii, so CP1252 and Cp1252 match too.
  if (name == "windows-1252" || name == "cp1252")
    return Cp1252ToUtf8(iBytes);
  // ASCII names take the UTF-8 path, so bytes above 0x7F that form valid UTF-8 are kept rather
  // than replaced.
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
    return Utf8Sanitize(iBytes);
  if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1" || name == "l1")
    return Latin1ToUtf8(iBytes);
  std::string result;
  if (IconvToUtf8(iBytes, name, result))
    return Utf8Sanitize(result);
  return Utf8Sanitize(iBytes);
}

/*
 * Decodes bytes of a named character set into UTF-8. CharsetToUtf8 lower-cases the name and picks
 * a route. Windows-1252 goes through a fixed table, Latin-1 through direct widening, and UTF-8 or
 * ASCII names through repair only. Any other name goes through the C library's iconv. A name iconv
 * cannot open is read as UTF-8 with repairs. Utf8ToCp1252 reverses the table route.
 */
#include "Classes/Text/Charset.h"

#include "Classes/Text/TextCompare.h"
#include "Classes/Text/Utf8.h"

#include <iconv.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>

namespace {

// A Latin-1 byte's value is its Unicode code point, so each byte is appended as that code point;
// bytes 0x80-0xFF take two UTF-8 bytes.
std::string Latin1ToUtf8(std::string_view iBytes)
{
  std::string result;
  result.reserve(iBytes.size() + iBytes.size() / 4);
  for (const char ch : iBytes)
    AppendUtf8(result, static_cast<uint8_t>(ch));
  return result;
}

// Code points of the bytes 0x80 to 0x9F of Windows-1252 (0x00-0x7F and
// 0xA0-0xFF are the same numbers as in Unicode).
constexpr char16_t kCp1252High[32] = {
  0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
  0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Any other set goes through the C library's converter.
bool IconvToUtf8(std::string_view iBytes, const std::string& iCharset, std::string& oResult)
{
  // A failed open returns (iconv_t)-1, meaning the C library does not know the name; the caller
  // then falls back to reading UTF-8.
  iconv_t cd = iconv_open("UTF-8", iCharset.c_str());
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
    // Whatever the call produced, up to sizeof buffer - outLeft bytes, is kept even when the call
    // failed part way.
    oResult.append(buffer, sizeof buffer - outLeft);
    if (rc == static_cast<size_t>(-1)) {
      // E2BIG only means the 4096-byte buffer filled; iconv has already advanced in and inLeft, so
      // the loop just continues with an empty buffer.
      if (errno == E2BIG)
        continue;
      // Invalid or truncated input: one replacement character per bad byte.
      oResult += kReplacementUtf8;
      // Stepping over one byte lets conversion resume after it; a truncated sequence at the end
      // thus yields one U+FFFD per remaining byte until inLeft is zero.
      ++in;
      --inLeft;
    }
  }
  char* out = buffer;
  size_t outLeft = sizeof buffer;
  // The call with null input writes any shift sequence a stateful encoding needs to return to its
  // initial state.
  iconv(cd, nullptr, nullptr, &out, &outLeft);
  oResult.append(buffer, sizeof buffer - outLeft);
  iconv_close(cd);
  return true;
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view iBytes)
{
  std::string result;
  result.reserve(iBytes.size() + iBytes.size() / 4);
  for (const char ch : iBytes) {
    const auto c = static_cast<uint8_t>(ch);
    // Only 0x80-0x9F go through the table: byte 0x80 gives kCp1252High[0] = U+20AC, appended as E2
    // 82 AC.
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
    // An ill-formed sequence decodes as U+FFFD, which the set lacks as well.
    const char32_t cp = DecodeUtf8(iText, pos);
    // C1 values 0x80-0x9F are not copied here but looked up in the table, where five of them stand
    // at their own number.
    if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) {
      result += static_cast<char>(cp);
      continue;
    }
    char byte = iUnmappable;
    for (size_t i = 0; i < 32; ++i)
      if (kCp1252High[i] == cp) byte = static_cast<char>(0x80 + i);
    result += byte;
  }
  return result;
}

std::string CharsetToUtf8(std::string_view iBytes, std::string_view iCharset)
{
  // The name is matched only after lower-casing, so "UTF-8" and "utf-8" match; surrounding blanks
  // are not removed.
  const std::string name = LowerAscii(iCharset);
  if (name == "windows-1252" || name == "cp1252")
    return Cp1252ToUtf8(iBytes);
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
    return Utf8Sanitize(iBytes);
  if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1" || name == "l1")
    return Latin1ToUtf8(iBytes);
  std::string result;
  // Output from iconv is repaired once more before it is returned.
  if (IconvToUtf8(iBytes, name, result))
    return Utf8Sanitize(result);
  return Utf8Sanitize(iBytes);
}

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
  std::string result(iText);
  std::transform(result.begin(), result.end(), result.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return result;
}

// Length of the well-formed UTF-8 sequence at iPos, or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view iBytes, size_t iPos)
{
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
  return 0;
}

std::string Latin1ToUtf8(std::string_view iBytes)
{
  std::string result;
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

// Any other set goes through the C library's converter.
bool IconvToUtf8(std::string_view iBytes, const std::string& iCharset, std::string& oResult)
{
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
    oResult.append(buffer, sizeof buffer - outLeft);
    if (rc == static_cast<size_t>(-1)) {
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
    const size_t len = Utf8SequenceLength(iBytes, pos);
    if (len == 0) {
      result += kReplacement;
      ++pos;
    } else {
      result.append(iBytes.substr(pos, len));
      pos += len;
    }
  }
  return result;
}

bool IsValidUtf8(std::string_view iBytes)
{
  size_t pos = 0;
  while (pos < iBytes.size()) {
    const size_t len = Utf8SequenceLength(iBytes, pos);
    if (len == 0)
      return false;
    pos += len;
  }
  return true;
}

std::string CharsetToUtf8(std::string_view iBytes, std::string_view iCharset)
{
  const std::string name = LowerAscii(iCharset);
  if (name.empty() || name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii")
    return Utf8Sanitize(iBytes);
  if (name == "iso-8859-1" || name == "latin1" || name == "iso8859-1" || name == "l1")
    return Latin1ToUtf8(iBytes);
  std::string result;
  if (IconvToUtf8(iBytes, name, result))
    return Utf8Sanitize(result);
  return Utf8Sanitize(iBytes);
}

#include "Classes/Text/Base64.h"

#include <algorithm>
#include <cstdint>

std::string Base64Encode(std::string_view iData)
{
  static const char cDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string result;
  for (size_t i = 0; i < iData.size(); i += 3) {
    const size_t n = std::min<size_t>(3, iData.size() - i);
    uint32_t block = 0;
    for (size_t k = 0; k < 3; ++k)
      block = (block << 8) | (k < n ? static_cast<unsigned char>(iData[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) result += k <= n ? cDigits[(block >> (18 - 6 * k)) & 63] : '=';
  }
  return result;
}

bool Base64Decode(std::string_view iText, std::string& oBytes)
{
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  while (!iText.empty() && iText.back() == '=') iText.remove_suffix(1);
  oBytes.clear();
  uint32_t bits = 0;
  int count = 0;
  for (char c : iText) {
    const int v = value(c);
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      oBytes.push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return count < 6;
}

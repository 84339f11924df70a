/*
 * Writes doubles in one locale-free layout and reads integers and floats strictly.
 * SignificantDigits rounds to 15 digits and splits off a decimal exponent. AppendPersistentNumber
 * uses that exponent to place the point or switch to E notation. FormatPersistentNumber and
 * FloatToText wrap it. The readers rely on from_chars, which ignores the locale.
 */
#include "Classes/Text/NumberText.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace {

// Fifteen significant digits of a finite, non-zero magnitude: the digits without
// trailing zeros and the decimal exponent e with value = 0.d1d2... x 10^e.
void SignificantDigits(double iMagnitude, std::string& oDigits, int& oExponent)
{
  char buffer[64];
  // Scientific format with 14 digits after the point gives 15 significant digits: 1883 becomes
  // "1.88300000000000e+03".
  auto result = std::to_chars(buffer, buffer + sizeof buffer, iMagnitude,
                              std::chars_format::scientific, 14);
  std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  size_t ePos = text.find('e');
  oDigits.clear();
  for (char c : text.substr(0, ePos))
    if (c != '.') oDigits += c;
  while (oDigits.size() > 1 && oDigits.back() == '0') oDigits.pop_back();
  int exponent = 0;
  std::string_view expText = text.substr(ePos + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  // from_chars takes no leading '+', which is why it is removed first.
  std::from_chars(expText.data(), expText.data() + expText.size(), exponent);
  // to_chars counts the exponent for d.ddd; adding one gives the 0.ddd form, so 1883 has exponent
  // 4.
  oExponent = exponent + 1;
}

}  // namespace

void AppendPersistentNumber(std::string& ioBuilder, double iValue)
{
  if (!std::isfinite(iValue)) {
    ioBuilder += "null";  // JSON has no spelling for these
    return;
  }
  // -0 compares equal to 0, so it also prints "0".
  if (iValue == 0) {
    ioBuilder += '0';
    return;
  }
  if (iValue < 0) ioBuilder += '-';
  std::string digits;
  int e;
  SignificantDigits(std::fabs(iValue), digits, e);
  const int count = static_cast<int>(digits.size());
  // Exponents -3 to 15 print without E. For 0.5 (digits "5", e 0) the result is "0.5". For 1883
  // (count 4, e 4) it is "1883". For 12.5 (digits "125", e 2) it is "12.5". For 1.5E-5, e is -4,
  // so it takes the E form.
  if (e >= -3 && e <= 15) {
    if (e <= 0) {
      ioBuilder += "0.";
      ioBuilder.append(static_cast<size_t>(-e), '0');
      ioBuilder += digits;
    } else if (count <= e) {
      ioBuilder += digits;
      ioBuilder.append(static_cast<size_t>(e - count), '0');
    } else {
      ioBuilder.append(digits, 0, static_cast<size_t>(e));
      ioBuilder += '.';
      ioBuilder.append(digits, static_cast<size_t>(e));
    }
    return;
  }
  ioBuilder += digits[0];
  if (count > 1) {
    ioBuilder += '.';
    ioBuilder.append(digits, 1);
  }
  ioBuilder += 'E';
  // Back to the d.ddd exponent; to_string writes a negative exponent with its '-'.
  ioBuilder += std::to_string(e - 1);
}

std::string FormatPersistentNumber(double iValue)
{
  std::string text;
  AppendPersistentNumber(text, iValue);
  return text;
}

std::string FloatToText(double iValue) {
  // The JSON layout, with texts of their own for the non-finite values JSON
  // cannot carry.
  if (std::isnan(iValue)) return "NAN";
  if (std::isinf(iValue)) return iValue > 0 ? "INF" : "-INF";
  return FormatPersistentNumber(iValue);
}

bool TryTextToInt32(std::string_view iText, int32_t& oValue) {
  size_t i = 0;
  bool negative = false;
  // The sign comes before any base prefix: "-$FF" reads as -255, while "$-FF" is refused below.
  if (i < iText.size() && (iText[i] == '-' || iText[i] == '+')) {
    negative = iText[i] == '-';
    ++i;
  }
  int base = 10;
  if (i < iText.size() && iText[i] == '$') {
    base = 16;
    ++i;
  } else if (iText.size() - i >= 2 && iText[i] == '0' && (iText[i + 1] == 'x' || iText[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  const char* first = iText.data() + i;
  const char* last = iText.data() + iText.size();
  // An unsigned target, so from_chars takes no second sign.
  if (first == last || *first == '-' || *first == '+') return false;
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(first, last, magnitude, base);
  // Digits beyond 64 bits make from_chars report out of range, and any trailing byte leaves ptr
  // short of last; both refuse.
  if (ec != std::errc() || ptr != last) return false;
  if (negative) {
    // Negative values may reach 2^31, so "-2147483648" gives INT32_MIN; the negation is done in 64
    // bits so it cannot overflow.
    if (magnitude > uint64_t{1} << 31) return false;
    oValue = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  } else {
    // A hexadecimal text is bounded like a decimal one, so "$FFFFFFFF" is refused rather than read
    // as -1.
    if (magnitude > 0x7FFFFFFFu) return false;
    oValue = static_cast<int32_t>(magnitude);
  }
  return true;
}

bool TryTextToFloat(std::string_view iText, double& oValue) {
  const char* first = iText.data();
  const char* last = first + iText.size();
  // from_chars takes a "-" but no "+".
  if (first != last && *first == '+') {
    ++first;
    // "+-5" is refused because from_chars would otherwise accept the '-'.
    if (first != last && *first == '-') return false;
  }
  if (first == last) return false;
  double value = 0.0;
  auto [ptr, ec] = std::from_chars(first, last, value, std::chars_format::general);
  if (ec != std::errc() || ptr != last) return false;
  oValue = value;
  return true;
}

std::string GroupedCount(uint64_t iCount)
{
  std::string digits = std::to_string(iCount);
  // Commas are inserted from the right, so earlier inserts never shift later positions. "1234567"
  // becomes "1234,567" and then "1,234,567".
  for (size_t at = digits.size(); at > 3; at -= 3)
    digits.insert(at - 3, 1, ',');
  return digits;
}

#pragma once
// Numbers as text and back. Every place that turns a value's number into text
// or reads one goes through these, so the rules are the same everywhere and
// never depend on the locale.

#include <cstdint>
#include <string>
#include <string_view>

// The number text the JSON writers use: general format, at most 15 significant
// digits, "." as decimal separator, "E" exponent outside 1E-4 .. 1E15
// (1883, 0.5, 1E15, 1.5E-5). Not-a-number and infinities give "null".
std::string FormatPersistentNumber(double iValue);
void AppendPersistentNumber(std::string& ioText, double iValue);

// The same layout for values: no trailing zeros, zero (also -0) is "0"; NaN is
// "NAN", infinities "INF" and "-INF".
std::string FloatToText(double iValue);

// Reads a signed 32-bit integer: an optional "-" or "+", then decimal digits,
// or hexadecimal digits after "$", "0x" or "0X". The whole text must be the
// number (no blanks, no trailing characters; leading zeros never mean octal);
// a value outside the signed 32-bit range is refused.
bool TryTextToInt32(std::string_view iText, int32_t& oValue);

// Reads a float with "." as decimal separator: an optional sign, digits with
// an optional fraction and exponent, or "NAN" / "INF" / "INFINITY" (any case).
// The whole text must be the number; a value beyond the double range is refused.
bool TryTextToFloat(std::string_view iText, double& oValue);

// A count with its digits grouped by threes: 1234567 -> "1,234,567".
std::string GroupedCount(uint64_t iCount);

#pragma once
// Comparing names: without regard to ASCII letter case, and in the order of
// file lists.

#include <string>
#include <string_view>

// Equal without regard to ASCII letter case; other bytes compare exactly.
bool SameText(std::string_view iA, std::string_view iB) noexcept;

// Orders names as file lists do: ASCII letters without regard to case, runs of
// digits by their numeric value ("Fader 2" before "Fader 10"). Names that this
// leaves equal ("a1" and "A01") are ordered by their bytes, so the result is a
// total order: zero only for equal texts. Negative, zero or positive.
int NaturalCompare(std::string_view iA, std::string_view iB);

// iText with the ASCII capitals made small; other bytes as they are, whatever
// the locale.
std::string LowerAscii(std::string_view iText);

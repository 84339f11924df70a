#pragma once
// Small helpers shared by the fuzz targets: the input as text and split into
// parts at NUL bytes, and a check that text handed on is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "Classes/Text/Utf8.h"

namespace fuzzinput {

inline std::string_view Text(const uint8_t* iData, size_t iSize)
{
  return std::string_view(reinterpret_cast<const char*>(iData), iSize);
}

// The input cut at NUL bytes into at most iParts parts (the last takes the rest).
inline std::vector<std::string_view> Split(std::string_view iText, size_t iParts)
{
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < iParts) {
    const size_t nul = iText.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(iText.substr(0, nul));
    iText.remove_prefix(nul + 1);
  }
  parts.push_back(iText);
  parts.resize(iParts);
  return parts;
}

// Repaired text must stay as it is when repaired again.
inline void RequireRepaired(std::string_view iText)
{
  if (Utf8Sanitize(iText) != iText) std::abort();
}

} // namespace fuzzinput

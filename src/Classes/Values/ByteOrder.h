#pragma once
// Byte order of integers on the wire.

#include <cstdint>

constexpr uint32_t SwapBytes32(uint32_t iValue)
{
  return ((iValue & 0x000000FFu) << 24) | ((iValue & 0x0000FF00u) << 8) | ((iValue & 0x00FF0000u) >> 8) |
         ((iValue & 0xFF000000u) >> 24);
}

#pragma once
// MD5 message digest as RFC 1321 defines it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct TMd5Context {
  uint32_t State[4];
  uint64_t BitCount;
  uint8_t Buffer[64];
};

using TMd5Digest = std::array<uint8_t, 16>;

void Md5Init(TMd5Context& oContext);
void Md5Update(TMd5Context& ioContext, const void* iBytes, size_t iCount);
// Yields the digest and clears the context.
TMd5Digest Md5Final(TMd5Context& ioContext);

TMd5Digest Md5OfBuffer(const void* iBytes, size_t iCount);
// The digest of the bytes of an 8-bit string (callers hashing text pass UTF-8).
TMd5Digest Md5OfAnsiString(std::string_view iText);
// 32 upper-case hexadecimal digits.
std::string Md5DigestToHex(const TMd5Digest& iDigest);

/*
 * Computes MD5 digests in steps: Md5Init sets the fixed starting state, Md5Update buffers input
 * and runs Transform on each complete 64-byte block, and Md5Final pads the message, appends its
 * length and reads the state out as 16 bytes. BitCount is both the running message length and,
 * taken in bytes modulo 64, the fill level of Buffer, so every call on one context must come
 * between one Md5Init and its Md5Final. Md5OfBuffer and Md5OfAnsiString chain the three calls for
 * one-shot use.
 */
#include "Classes/md5.h"

#include <cstring>

namespace {

constexpr uint32_t kSine[64] = {
  0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
  0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
  0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
  0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
  0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
  0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
  0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
  0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

constexpr int kShift[64] = {7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
                            5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
                            4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
                            6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

inline uint32_t RotateLeft(uint32_t iValue, int iBits)
{
  // iBits always comes from kShift (4 to 23), so 32 - iBits stays below 32 and neither shift is by
  // the full width.
  return (iValue << iBits) | (iValue >> (32 - iBits));
}

void Transform(uint32_t ioState[4], const uint8_t iBlock[64])
{
  uint32_t words[16];
  // Words are read little-endian: bytes 01 02 03 04 become 0x04030201.
  for (int i = 0; i < 16; ++i)
    words[i] = uint32_t(iBlock[i * 4]) | (uint32_t(iBlock[i * 4 + 1]) << 8) |
               (uint32_t(iBlock[i * 4 + 2]) << 16) | (uint32_t(iBlock[i * 4 + 3]) << 24);

  uint32_t a = ioState[0], b = ioState[1], c = ioState[2], d = ioState[3];
  // Each quarter of the 64 steps has its own mixing function and word order; for example step 17
  // reads word (5*17+1)%16 = 6.
  for (int i = 0; i < 64; ++i) {
    uint32_t f;
    int g;
    if (i < 16) {
      f = (b & c) | (~b & d);
      g = i;
    } else if (i < 32) {
      f = (d & b) | (~d & c);
      g = (5 * i + 1) % 16;
    } else if (i < 48) {
      f = b ^ c ^ d;
      g = (3 * i + 5) % 16;
    } else {
      f = c ^ (b | ~d);
      g = (7 * i) % 16;
    }
    const uint32_t rotated = RotateLeft(a + f + kSine[i] + words[g], kShift[i]);
    // The four registers rotate one place; only b takes the new value.
    a = d;
    d = c;
    c = b;
    b = b + rotated;
  }
  // The block's result is added to the incoming state (modulo 2^32), so the state carries over
  // between blocks.
  ioState[0] += a;
  ioState[1] += b;
  ioState[2] += c;
  ioState[3] += d;
}

} // namespace

void Md5Init(TMd5Context& oContext)
{
  oContext.State[0] = 0x67452301;
  oContext.State[1] = 0xefcdab89;
  oContext.State[2] = 0x98badcfe;
  oContext.State[3] = 0x10325476;
  oContext.BitCount = 0;
  std::memset(oContext.Buffer, 0, sizeof oContext.Buffer);
}

void Md5Update(TMd5Context& ioContext, const void* iBytes, size_t iCount)
{
  const auto* bytes = static_cast<const uint8_t*>(iBytes);
  // Bytes already waiting in Buffer: after 70 bytes BitCount is 560, so 560/8%64 = 6.
  size_t used = size_t((ioContext.BitCount / 8) % 64);
  ioContext.BitCount += uint64_t(iCount) * 8;
  if (used > 0) {
    const size_t take = std::min(iCount, 64 - used);
    std::memcpy(ioContext.Buffer + used, bytes, take);
    used += take;
    bytes += take;
    iCount -= take;
    // The block is still incomplete; the bytes wait for the next call.
    if (used < 64) return;
    Transform(ioContext.State, ioContext.Buffer);
  }
  for (; iCount >= 64; iCount -= 64, bytes += 64)
    Transform(ioContext.State, bytes);
  if (iCount > 0) std::memcpy(ioContext.Buffer, bytes, iCount);
}

TMd5Digest Md5Final(TMd5Context& ioContext)
{
  uint8_t length[8];
  // The length is captured before padding, because the padding goes through Md5Update and raises
  // BitCount.
  for (int i = 0; i < 8; ++i) length[i] = uint8_t(ioContext.BitCount >> (8 * i));

  const size_t used = size_t((ioContext.BitCount / 8) % 64);
  // Padding brings the length to 56 modulo 64, leaving room for the 8 length bytes: 10 bytes used
  // gives 46, 60 used gives 60 (to 120 = 64 + 56).
  const size_t padding = used < 56 ? 56 - used : 120 - used;
  static const uint8_t kPadding[64] = {0x80};
  Md5Update(ioContext, kPadding, padding);
  Md5Update(ioContext, length, 8);

  TMd5Digest digest;
  for (int i = 0; i < 16; ++i) digest[i] = uint8_t(ioContext.State[i / 4] >> (8 * (i % 4)));
  // The context is wiped, so it needs Md5Init before any further use.
  std::memset(&ioContext, 0, sizeof ioContext);
  return digest;
}

TMd5Digest Md5OfBuffer(const void* iBytes, size_t iCount)
{
  TMd5Context context;
  Md5Init(context);
  Md5Update(context, iBytes, iCount);
  return Md5Final(context);
}

TMd5Digest Md5OfAnsiString(std::string_view iText)
{
  return Md5OfBuffer(iText.data(), iText.size());
}

std::string Md5DigestToHex(const TMd5Digest& iDigest)
{
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(32);
  for (uint8_t byte : iDigest) {
    text += kHex[byte >> 4];
    text += kHex[byte & 15];
  }
  return text;
}

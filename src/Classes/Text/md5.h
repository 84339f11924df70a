#pragma once
// MD5 message digest (RFC 1321), computed by OpenSSL's EVP interface.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

// The incremental form's context. It owns OpenSSL's digest context; Md5Final
// yields the digest and clears it, so a finished context holds nothing.
struct TMd5Context {
  struct TFree {
    void operator()(evp_md_ctx_st* iContext) const;
  };
  std::unique_ptr<evp_md_ctx_st, TFree> Digest;
  // Whether Md5Init has run and Md5Final has not.
  bool Active() const { return Digest != nullptr; }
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

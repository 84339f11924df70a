/*
 * Computes MD5 digests through OpenSSL's EVP interface. Md5Init creates and starts the context
 * that TMd5Context owns, Md5Update feeds it bytes, and Md5Final yields the digest and releases the
 * context, so they must be called in that order. The one-shot helpers run all three steps.
 */
#include "Classes/Text/md5.h"

#include "Classes/Text/Hex.h"

#include <openssl/evp.h>

#include <stdexcept>

void TMd5Context::TFree::operator()(evp_md_ctx_st* iContext) const
{
  EVP_MD_CTX_free(iContext);
}

void Md5Init(TMd5Context& oContext)
{
  oContext.Digest.reset(EVP_MD_CTX_new());
  if (!oContext.Digest || EVP_DigestInit_ex(oContext.Digest.get(), EVP_md5(), nullptr) != 1) {
    // A context that failed to start is dropped, so Active() stays false and a later Md5Update
    // raises logic_error instead of using it.
    oContext.Digest.reset();
    throw std::runtime_error("MD5 is not available from OpenSSL");
  }
}

void Md5Update(TMd5Context& ioContext, const void* iBytes, size_t iCount)
{
  if (!ioContext.Active()) throw std::logic_error("Md5Update without Md5Init");
  if (iCount > 0 && EVP_DigestUpdate(ioContext.Digest.get(), iBytes, iCount) != 1)
    throw std::runtime_error("MD5 update failed");
}

TMd5Digest Md5Final(TMd5Context& ioContext)
{
  if (!ioContext.Active()) throw std::logic_error("Md5Final without Md5Init");
  TMd5Digest digest{};
  unsigned int length = 0;
  const int ok = EVP_DigestFinal_ex(ioContext.Digest.get(), digest.data(), &length);
  // The context is released before the result is checked, so it is cleared on failure too.
  ioContext.Digest.reset();
  if (ok != 1 || length != digest.size()) throw std::runtime_error("MD5 final failed");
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
  std::string text;
  text.reserve(32);
  for (uint8_t byte : iDigest) AppendHexByte(text, byte);
  return text;
}

#include "Classes/Text/Base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace {

constexpr std::string_view cAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// OpenSSL's block functions take an int length: longer texts go in pieces of
// whole groups (3 bytes, 4 characters).
constexpr size_t cBytesPerCall = size_t{3} << 24;
constexpr size_t cCharsPerCall = cBytesPerCall / 3 * 4;

}  // namespace

std::string Base64Encode(std::string_view iData)
{
  std::string result((iData.size() + 2) / 3 * 4 + 1, '\0');  // EVP_EncodeBlock ends with a NUL
  size_t written = 0;
  for (size_t i = 0; i < iData.size(); i += cBytesPerCall) {
    const size_t n = std::min(cBytesPerCall, iData.size() - i);
    written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(result.data() + written),
                                                   reinterpret_cast<const unsigned char*>(iData.data() + i),
                                                   static_cast<int>(n)));
  }
  result.resize(written);
  return result;
}

bool Base64Decode(std::string_view iText, std::string& oBytes)
{
  oBytes.clear();
  while (!iText.empty() && iText.back() == '=') iText.remove_suffix(1);
  // EVP_DecodeBlock skips blanks around the text, reads "=" anywhere as zero
  // bits and wants whole groups: we refuse what it would let pass and give it
  // the padding the text may leave out.
  if (iText.find_first_not_of(cAlphabet) != std::string_view::npos || iText.size() % 4 == 1) return false;
  const size_t padding = (4 - iText.size() % 4) % 4;
  std::string text(iText);
  text.append(padding, '=');
  oBytes.resize(text.size() / 4 * 3);
  size_t decoded = 0;
  for (size_t i = 0; i < text.size(); i += cCharsPerCall) {
    const size_t n = std::min(cCharsPerCall, text.size() - i);
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(oBytes.data() + decoded),
                                       reinterpret_cast<const unsigned char*>(text.data() + i), static_cast<int>(n));
    if (length < 0) {
      oBytes.clear();
      return false;
    }
    decoded += static_cast<size_t>(length);
  }
  oBytes.resize(decoded - padding);  // the block's length counts the padding's zero bytes
  return true;
}

#pragma once
// Base64 (the standard alphabet with "+" and "/"), as mail bodies, encoded
// words and HTTP Basic credentials carry bytes; OpenSSL's block functions
// underneath.

#include <string>
#include <string_view>

// With "=" padding, without line breaks.
std::string Base64Encode(std::string_view iData);
// False for a character outside the alphabet or a length no encoder writes;
// trailing "=" are optional.
bool Base64Decode(std::string_view iText, std::string& oBytes);

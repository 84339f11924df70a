#pragma once
// Turning bytes of a named character set into UTF-8 text.

#include <string>
#include <string_view>

// The bytes as UTF-8, with every byte that is not part of a well-formed
// sequence replaced by U+FFFD.
std::string Utf8Sanitize(std::string_view iBytes);
bool IsValidUtf8(std::string_view iBytes);

// Decodes iBytes of the character set iCharset (IANA name, any letter case)
// into UTF-8. An empty or unknown name is read as UTF-8; bytes that are
// invalid in the set become U+FFFD. Never throws for bad input.
std::string CharsetToUtf8(std::string_view iBytes, std::string_view iCharset);

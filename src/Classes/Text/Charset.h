#pragma once
// Turning bytes of a named character set into UTF-8 text and back.

#include <string>
#include <string_view>

// Decodes iBytes of the character set iCharset (IANA name, any letter case)
// into UTF-8. An empty or unknown name is read as UTF-8; bytes that are
// invalid in the set become U+FFFD. Never throws for bad input.
std::string CharsetToUtf8(std::string_view iBytes, std::string_view iCharset);

// Windows-1252 ("ANSI" device text) by a fixed table. The five bytes the set
// leaves undefined map to the C1 controls of the same number, as Windows does,
// so every byte survives a round trip.
std::string Cp1252ToUtf8(std::string_view iBytes);
// UTF-8 text (repaired first) as Windows-1252; characters the set lacks become
// iUnmappable, one per character.
std::string Utf8ToCp1252(std::string_view iText, char iUnmappable = '?');

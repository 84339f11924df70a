#pragma once
// UTF-8: encoding and decoding one character, the one repair for text that
// enters as UTF-8, and cutting text between characters. Every place that
// looks inside UTF-8 goes through these, so all of them agree on what a
// character is and what becomes U+FFFD.

#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kReplacementCharacter = 0xFFFD;
inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD as UTF-8

// A byte that continues a multi-byte sequence (10xxxxxx).
constexpr bool IsUtf8Continuation(char iByte)
{
  return (static_cast<unsigned char>(iByte) & 0xC0) == 0x80;
}

// Appends the character's UTF-8 form; a surrogate or a number beyond U+10FFFF
// is no character and becomes U+FFFD, so the text stays valid.
void AppendUtf8(std::string& ioText, char32_t iCodePoint);

// The character at ioPos (< size), advancing past it. An ill-formed sequence
// (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, cut
// short) gives U+FFFD and advances past its maximal subpart: the lead byte and
// the continuation bytes that could still have completed it, at least one
// byte. oWellFormed tells the two apart (the text may hold a real U+FFFD).
char32_t DecodeUtf8(std::string_view iText, size_t& ioPos, bool& oWellFormed);
char32_t DecodeUtf8(std::string_view iText, size_t& ioPos);

// Length of the well-formed sequence at iPos (< size), or 0 when it is none.
size_t Utf8SequenceLength(std::string_view iText, size_t iPos);

// The bytes unchanged where they are well-formed, each maximal ill-formed
// subsequence replaced by one U+FFFD, as the Unicode standard recommends:
// "a\xE2\x82b" becomes "a\uFFFDb", "\xC0\xAF" becomes two U+FFFD.
std::string Utf8Sanitize(std::string_view iBytes);
bool IsValidUtf8(std::string_view iBytes);

// The length of the longest prefix of at most iMaxBytes that does not end
// inside a multi-byte character (it backs off over continuation bytes).
size_t Utf8CutPoint(std::string_view iText, size_t iMaxBytes);
// The first position after iPos (< size) that is no continuation byte, or the
// end: the next character for a search that must not stop inside one.
size_t NextUtf8Boundary(std::string_view iText, size_t iPos);

// The text without its last character: a whole well-formed sequence, or a
// single byte where the end is none. Empty stays empty.
std::string RemoveLastUtf8Character(std::string_view iText);

// UTF-16 bytes without a byte-order mark; a lone surrogate becomes U+FFFD and
// an odd last byte is dropped.
std::string Utf16ToUtf8(std::string_view iBytes, bool iBigEndian);

// A text for one log line: longer than iMaxBytes, it is cut there (at the
// start of a UTF-8 character) and " ... (N bytes)" tells its whole length.
std::string CutLogText(std::string iText, size_t iMaxBytes = 4096);

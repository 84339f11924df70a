/*
 * Encodes code points as UTF-8 and decodes it with one strict decoder. The three-argument
 * DecodeUtf8 is the core that sanitizing, validation, sequence length and last-character removal
 * build on. Cut-point and boundary helpers step over continuation bytes. Utf16ToUtf8 pairs
 * surrogates before encoding. CutLogText shortens text for logs at a character boundary.
 */
#include "Classes/Text/Utf8.h"

#include <cstdint>

void AppendUtf8(std::string& ioText, char32_t iCodePoint)
{
  // Values beyond U+10FFFF and surrogates become U+FFFD.
  if (iCodePoint > 0x10FFFF || (iCodePoint >= 0xD800 && iCodePoint <= 0xDFFF))
    iCodePoint = kReplacementCharacter;
  if (iCodePoint < 0x80) {
    ioText += static_cast<char>(iCodePoint);
  } else if (iCodePoint < 0x800) {
    // U+00E9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
    ioText += static_cast<char>(0xC0 | (iCodePoint >> 6));
    ioText += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  } else if (iCodePoint < 0x10000) {
    ioText += static_cast<char>(0xE0 | (iCodePoint >> 12));
    ioText += static_cast<char>(0x80 | ((iCodePoint >> 6) & 0x3F));
    ioText += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  } else {
    ioText += static_cast<char>(0xF0 | (iCodePoint >> 18));
    ioText += static_cast<char>(0x80 | ((iCodePoint >> 12) & 0x3F));
    ioText += static_cast<char>(0x80 | ((iCodePoint >> 6) & 0x3F));
    ioText += static_cast<char>(0x80 | (iCodePoint & 0x3F));
  }
}

char32_t DecodeUtf8(std::string_view iText, size_t& ioPos, bool& oWellFormed)
{
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(iText[i]); };
  // The lead byte is read without a bounds check, so callers must keep ioPos below the size.
  const uint8_t lead = byte(ioPos);
  oWellFormed = true;
  if (lead < 0x80) {
    ++ioPos;
    return lead;
  }
  // The lead byte fixes the length and the range of the second byte; that
  // range is what shuts out overlong forms, surrogates and numbers beyond
  // U+10FFFF, so a sequence is ill-formed at its first byte out of range.
  size_t length = 0;
  char32_t cp = 0;
  uint8_t low = 0x80, high = 0xBF;
  // C0 and C1 can only begin overlong forms and are refused along with F5-FF and bare continuation
  // bytes.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // beyond U+10FFFF
  } else {
    ++ioPos;
    oWellFormed = false;
    return kReplacementCharacter;
  }
  for (size_t i = 1; i < length; ++i) {
    // E0 80 80 fails at its second byte (below 0xA0), and ED A0 80, a surrogate, fails the same
    // way.
    const bool fits = ioPos + i < iText.size() && byte(ioPos + i) >= (i == 1 ? low : 0x80) &&
                      byte(ioPos + i) <= (i == 1 ? high : 0xBF);
    if (!fits) {
      // The position moves past the lead and the bytes that fit, leaving the offending byte for
      // the next call. For E2 82 41, two bytes become one U+FFFD and 'A' is read next.
      ioPos += i;
      oWellFormed = false;
      return kReplacementCharacter;
    }
    cp = (cp << 6) | (byte(ioPos + i) & 0x3F);
  }
  ioPos += length;
  return cp;
}

char32_t DecodeUtf8(std::string_view iText, size_t& ioPos)
{
  bool wellFormed = false;
  return DecodeUtf8(iText, ioPos, wellFormed);
}

size_t Utf8SequenceLength(std::string_view iText, size_t iPos)
{
  size_t end = iPos;
  bool wellFormed = false;
  DecodeUtf8(iText, end, wellFormed);
  // An ill-formed sequence gives 0; an ASCII byte gives 1.
  return wellFormed ? end - iPos : 0;
}

std::string Utf8Sanitize(std::string_view iBytes)
{
  std::string result;
  result.reserve(iBytes.size());
  // Well-formed runs are copied in one append each, not byte by byte.
  size_t kept = 0;  // start of the well-formed run not yet copied
  size_t pos = 0;
  while (pos < iBytes.size()) {
    if (static_cast<uint8_t>(iBytes[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const size_t start = pos;
    bool wellFormed = false;
    DecodeUtf8(iBytes, pos, wellFormed);
    if (!wellFormed) {
      result.append(iBytes.substr(kept, start - kept));
      result += kReplacementUtf8;
      kept = pos;
    }
  }
  // Copies the well-formed run after the last repair, or the whole text if none was needed.
  result.append(iBytes.substr(kept));
  return result;
}

bool IsValidUtf8(std::string_view iBytes)
{
  size_t pos = 0;
  bool wellFormed = true;
  // Stops at the first ill-formed sequence.
  while (pos < iBytes.size() && wellFormed) {
    if (static_cast<uint8_t>(iBytes[pos]) < 0x80)
      ++pos;
    else
      DecodeUtf8(iBytes, pos, wellFormed);
  }
  return wellFormed;
}

size_t Utf8CutPoint(std::string_view iText, size_t iMaxBytes)
{
  if (iText.size() <= iMaxBytes)
    return iText.size();
  size_t cut = iMaxBytes;
  // iText[cut] exists because the text is longer than iMaxBytes. Backing off continuation bytes
  // keeps a character whole: C3 A9 with limit 1 cuts at 0.
  while (cut > 0 && IsUtf8Continuation(iText[cut]))
    --cut;
  return cut;
}

size_t NextUtf8Boundary(std::string_view iText, size_t iPos)
{
  // Moves at least one byte, so an invalid byte is stepped over; the result is the size at the
  // end.
  ++iPos;
  while (iPos < iText.size() && IsUtf8Continuation(iText[iPos]))
    ++iPos;
  return iPos;
}

std::string RemoveLastUtf8Character(std::string_view iText)
{
  if (iText.empty())
    return {};
  // A character is at most four bytes: the last one starts at most three
  // continuation bytes back.
  const size_t size = iText.size();
  size_t start = size - 1;
  // Looks back at most three bytes, the most continuation bytes a character has.
  while (start > 0 && size - start < 4 && IsUtf8Continuation(iText[start]))
    --start;
  const size_t length = Utf8SequenceLength(iText, start);
  // Only a well-formed multi-byte sequence ending exactly at the end is removed whole: "a" C3 A9
  // gives "a". Otherwise one byte goes, as for "a" followed by a stray A9.
  if (length > 1 && start + length == size)
    return std::string(iText.substr(0, start));
  return std::string(iText.substr(0, size - 1));
}

std::string Utf16ToUtf8(std::string_view iBytes, bool iBigEndian)
{
  std::string text;
  text.reserve(iBytes.size());
  const auto unit = [&](size_t i) {
    const auto b0 = static_cast<uint8_t>(iBytes[i]), b1 = static_cast<uint8_t>(iBytes[i + 1]);
    return static_cast<char32_t>(iBigEndian ? b0 << 8 | b1 : b1 << 8 | b0);
  };
  // An odd trailing byte is ignored.
  for (size_t i = 0; i + 1 < iBytes.size(); i += 2) {
    const char32_t u = unit(i);
    // A high surrogate followed by a low one combines: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
    // U+1F600.
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < iBytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low < 0xE000) {
        AppendUtf8(text, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    AppendUtf8(text, u);  // a lone surrogate becomes U+FFFD there
  }
  return text;
}

std::string CutLogText(std::string iText, size_t iMaxBytes)
{
  if (iText.size() <= iMaxBytes)
    return iText;
  const size_t whole = iText.size();
  // Cuts at a character boundary, then adds the suffix, so the result can exceed iMaxBytes by the
  // suffix's length.
  iText.resize(Utf8CutPoint(iText, iMaxBytes));
  iText += " ... (" + std::to_string(whole) + " bytes)";
  return iText;
}

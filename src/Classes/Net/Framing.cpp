/*
 * Implements four framings on one pattern: Feed walks the incoming bytes and keeps a partial frame
 * in members, so any chunking yields the same frames, and it pushes each finished frame onto
 * ioFrames; on a broken stream it calls Reset before throwing EFramingError. Lines are decoded
 * from their charset into UTF-8 when emitted, and are encoded back with a terminator. Fixed-size
 * frames are cut by count, length-prefixed frames by a header of leading bytes and a size field,
 * and byte-stuffed frames are unescaped between start and end bytes. Encode builds the wire bytes
 * from the frame and the options alone.
 */
#include "Classes/Net/Framing.h"

#include "Classes/Text/Charset.h"
#include "Classes/Text/Utf8.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

// The UTF-8 bytes of U+FFFD, appended by DecodeText for each byte from 0x80 up under lcASCII.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

} // namespace

// --- TLineFraming -------------------------------------------------------------

TLineFraming::TLineFraming(TLineFramingOptions iOptions) : fOptions(std::move(iOptions)) {}

void TLineFraming::Reset()
{
  fLine.clear();
  fSkipLF = false;
}

void TLineFraming::Emit(size_t iLength, std::vector<std::string>& ioFrames)
{
  // Only the first iLength bytes are decoded, which drops a CR held back as part of a terminator;
  // the next line then starts empty.
  ioFrames.push_back(DecodeText(std::string_view(fLine).substr(0, iLength), fOptions.Charset));
  fLine.clear();
}

void TLineFraming::Feed(std::string_view iBytes, std::vector<std::string>& ioFrames)
{
  for (const char c : iBytes) {
    switch (fOptions.Terminator) {
    case TLineTerminator::ltLF:
      if (c == '\n') {
        Emit(fLine.ends_with('\r') ? fLine.size() - 1 : fLine.size(), ioFrames);
        continue;
      }
      break;
    case TLineTerminator::ltCR:
      if (c == '\r') {
        Emit(fLine.size(), ioFrames);
        continue;
      }
      break;
    case TLineTerminator::ltCRLF:
      // A LF with no CR before it falls through and is kept as a line byte, as is a lone CR.
      if (c == '\n' && fLine.ends_with('\r')) {
        Emit(fLine.size() - 1, ioFrames);
        continue;
      }
      break;
    case TLineTerminator::ltAny:
      // fSkipLF carries a CR across calls, so "a\r" followed by "\nb" yields "a" once, while
      // "a\n\n" yields "a" and an empty line.
      if (fSkipLF) {
        fSkipLF = false;
        if (c == '\n') continue;
      }
      if (c == '\r' || c == '\n') {
        fSkipLF = c == '\r';
        Emit(fLine.size(), ioFrames);
        continue;
      }
      break;
    }
    fLine += c;
    // A CR at the end may still turn out to be part of the terminator.
    const bool mayEndInTerminator = fOptions.Terminator == TLineTerminator::ltLF ||
                                    fOptions.Terminator == TLineTerminator::ltCRLF;
    // Under ltLF or ltCRLF a final CR may still be dropped as part of the terminator, so it gets
    // one byte of slack: with MaxLength 4, "abcd\r" is held, while "abcde" throws.
    if (fLine.size() > fOptions.MaxLength + (mayEndInTerminator && c == '\r' ? 1 : 0)) {
      Reset();
      throw EFramingError(fmt::format("Line too long (more than {} bytes)", fOptions.MaxLength));
    }
  }
}

void TLineFraming::CheckWritableLine(std::string_view iLine)
{
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  if (iLine.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
    throw EFramingError("Line contains CR, LF or NUL");
}

std::string TLineFraming::Encode(std::string_view iLine) const
{
  CheckWritableLine(iLine);
  std::string bytes = EncodeText(iLine, fOptions.Charset);
  if (!fOptions.WriteTerminator.empty())
    bytes += fOptions.WriteTerminator;
  else
    bytes += fOptions.Terminator == TLineTerminator::ltCR ? "\r" : "\r\n";
  return bytes;
}

std::string TLineFraming::DecodeText(std::string_view iBytes, TLineCharset iCharset)
{
  switch (iCharset) {
  case TLineCharset::lcUTF8: return Utf8Sanitize(iBytes);
  case TLineCharset::lcWindows1252: return Cp1252ToUtf8(iBytes);
  case TLineCharset::lcASCII: break;
  }
  std::string text;
  text.reserve(iBytes.size());
  for (const char c : iBytes) {
    if (static_cast<unsigned char>(c) < 0x80)
      text += c;
    else
      text += kReplacement;
  }
  return text;
}

std::string TLineFraming::EncodeText(std::string_view iText, TLineCharset iCharset)
{
  switch (iCharset) {
  case TLineCharset::lcUTF8: return Utf8Sanitize(iText);
  case TLineCharset::lcWindows1252: return Utf8ToCp1252(iText);
  case TLineCharset::lcASCII: break;
  }
  // One "?" per character, not per byte.
  const std::string text = Utf8Sanitize(iText);
  std::string ascii;
  ascii.reserve(text.size());
  // After sanitizing, each character from U+0080 up is one lead byte plus continuation bytes, so
  // the lead byte becomes "?" and the rest are skipped: "é" gives a single "?".
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x80)
      ascii += c;
    else if (!IsUtf8Continuation(c))
      ascii += '?';
  }
  return ascii;
}

size_t TLineFraming::LostCharacters(std::string_view iText, TLineCharset iCharset)
{
  switch (iCharset) {
  case TLineCharset::lcUTF8: return 0;
  case TLineCharset::lcWindows1252: {
    // NUL stands for the unmappable ones: it is no character a line may hold.
    const std::string bytes = Utf8ToCp1252(iText, '\0');
    return static_cast<size_t>(std::count(bytes.begin(), bytes.end(), '\0') -
                               std::count(iText.begin(), iText.end(), '\0'));
  }
  case TLineCharset::lcASCII: break;
  }
  const std::string text = Utf8Sanitize(iText);
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return static_cast<unsigned char>(c) >= 0xC0;  // the first byte of each character from U+0080 up
  }));
}

// --- TFixedSizeFraming --------------------------------------------------------

TFixedSizeFraming::TFixedSizeFraming(size_t iFrameSize) : fFrameSize(iFrameSize)
{
  if (fFrameSize == 0) throw std::invalid_argument("A fixed frame size must be at least 1");
}

void TFixedSizeFraming::Feed(std::string_view iBytes, std::vector<std::string>& ioFrames)
{
  while (!iBytes.empty()) {
    // Takes only what completes the pending frame: with a size of 4, 3 bytes pending and 6 bytes
    // fed, two frames are emitted and 1 byte stays pending.
    const size_t take = std::min(iBytes.size(), fFrameSize - fPending.size());
    fPending.append(iBytes.substr(0, take));
    iBytes.remove_prefix(take);
    if (fPending.size() == fFrameSize) {
      ioFrames.push_back(std::move(fPending));
      fPending.clear();
    }
  }
}

std::string TFixedSizeFraming::Encode(std::string_view iFrame) const
{
  if (iFrame.size() != fFrameSize)
    throw EFramingError(fmt::format("Frame of {} bytes where {} are required", iFrame.size(), fFrameSize));
  return std::string(iFrame);
}

// --- TLengthPrefixedFraming ---------------------------------------------------

TLengthPrefixedFraming::TLengthPrefixedFraming(TLengthPrefixOptions iOptions) : fOptions(iOptions)
{
  const unsigned size = fOptions.FieldSize;
  if (size != 1 && size != 2 && size != 4 && size != 8)
    throw std::invalid_argument("A size field has 1, 2, 4 or 8 bytes");
}

void TLengthPrefixedFraming::Reset()
{
  fHeader.clear();
  fPayloadSize.reset();
  fPayload.clear();
}

void TLengthPrefixedFraming::Feed(std::string_view iBytes, std::vector<std::string>& ioFrames)
{
  const size_t headerSize = fOptions.LeadingBytes + fOptions.FieldSize;
  while (!iBytes.empty()) {
    if (!fPayloadSize) {
      const size_t take = std::min<size_t>(iBytes.size(), headerSize - fHeader.size());
      fHeader.append(iBytes.substr(0, take));
      iBytes.remove_prefix(take);
      // An incomplete header stays in fHeader until the next call.
      if (fHeader.size() < headerSize) return;
      uint64_t size = 0;
      const std::string_view field = std::string_view(fHeader).substr(fOptions.LeadingBytes);
      for (unsigned i = 0; i < fOptions.FieldSize; ++i) {
        // Bytes are folded in from the most significant down: a field of 01 02 reads as 258
        // big-endian and as 513 little-endian.
        const auto b = static_cast<uint8_t>(field[fOptions.BigEndian ? i : fOptions.FieldSize - 1 - i]);
        size = (size << 8) | b;
      }
      if (fOptions.SizeIncludesHeader) {
        // Example: 1 leading byte, a 2-byte field and a size of 10 leave a payload of 7.
        if (size < headerSize) {
          Reset();
          throw EFramingError(fmt::format("Frame size {} is smaller than its {}-byte header", size, headerSize));
        }
        size -= headerSize;
      }
      // Checked before any payload byte is stored, so an oversized size stores nothing.
      if (size > fOptions.MaxPayload) {
        Reset();
        throw EFramingError(fmt::format(fmt::runtime(fOptions.OversizeText), size, fOptions.MaxPayload));
      }
      fPayloadSize = size_t(size);
      // The frame starts with the leading bytes.
      fPayload.assign(fHeader, 0, fOptions.LeadingBytes);
    }
    // A frame of size 0 completes with its header alone.
    const size_t frameSize = fOptions.LeadingBytes + *fPayloadSize;
    const size_t take = std::min(iBytes.size(), frameSize - fPayload.size());
    fPayload.append(iBytes.substr(0, take));
    iBytes.remove_prefix(take);
    if (fPayload.size() == frameSize) {
      ioFrames.push_back(std::move(fPayload));
      // Reset also clears fPayloadSize, so the next byte starts a new header.
      Reset();
    }
  }
}

std::string TLengthPrefixedFraming::Encode(std::string_view iFrame) const
{
  if (iFrame.size() < fOptions.LeadingBytes)
    throw EFramingError(fmt::format("Frame of {} bytes is shorter than its {} leading bytes", iFrame.size(),
                                    fOptions.LeadingBytes));
  const std::string_view payload = iFrame.substr(fOptions.LeadingBytes);
  if (payload.size() > fOptions.MaxPayload)
    throw EFramingError(fmt::format("Frame of {} bytes exceeds the limit of {}", payload.size(), fOptions.MaxPayload));
  const uint64_t size =
    payload.size() + (fOptions.SizeIncludesHeader ? fOptions.LeadingBytes + fOptions.FieldSize : 0);
  // An 8-byte field holds any uint64_t, and a shift by 64 bits would be undefined, so only smaller
  // fields are checked: FieldSize 1 with a size of 300 throws.
  if (fOptions.FieldSize < 8 && size >> (8 * fOptions.FieldSize) != 0)
    throw EFramingError(fmt::format("Frame of {} bytes does not fit a {}-byte size field", payload.size(),
                                    fOptions.FieldSize));
  std::string bytes(iFrame.substr(0, fOptions.LeadingBytes));
  bytes.reserve(fOptions.LeadingBytes + fOptions.FieldSize + payload.size());
  for (unsigned i = 0; i < fOptions.FieldSize; ++i) {
    // Big-endian writes the highest byte first: 258 in 2 bytes goes out as 01 02, and
    // little-endian as 02 01.
    const unsigned shift = 8 * (fOptions.BigEndian ? fOptions.FieldSize - 1 - i : i);
    bytes.push_back(static_cast<char>((size >> shift) & 0xFF));
  }
  bytes.append(payload);
  return bytes;
}

// --- TByteStuffedFraming ------------------------------------------------------

TByteStuffedFraming::TByteStuffedFraming(TByteStuffingOptions iOptions) : fOptions(iOptions)
{
  // Distinct special bytes are what let Feed tell a start, an end and an escape apart.
  if (fOptions.End == fOptions.Escape || (fOptions.Start && (*fOptions.Start == fOptions.End ||
                                                             *fOptions.Start == fOptions.Escape)))
    throw std::invalid_argument("Start, end and escape bytes must differ");
}

void TByteStuffedFraming::Reset()
{
  fInFrame = false;
  fEscaped = false;
  fDiscarding = false;
  fFrame.clear();
}

bool TByteStuffedFraming::IsSpecial(uint8_t iByte) const
{
  return iByte == fOptions.End || iByte == fOptions.Escape || (fOptions.Start && iByte == *fOptions.Start);
}

void TByteStuffedFraming::Feed(std::string_view iBytes, std::vector<std::string>& ioFrames)
{
  for (const char c : iBytes) {
    const auto b = static_cast<uint8_t>(c);
    // Only an end byte (back outside a frame) or a start byte (a new frame opened) ends the
    // skipping.
    if (fDiscarding) {
      if (b == fOptions.End) {
        Reset();
      } else if (fOptions.Start && b == *fOptions.Start) {
        Reset();
        fInFrame = true;
      }
      continue;
    }
    // With a nonzero EscapeXor, a special byte right after an escape is read as a broken frame: an
    // end byte just leaves the frame, and an escape byte discards everything up to the next end
    // byte.
    if (fEscaped && fOptions.EscapeXor != 0 && IsSpecial(b)) {
      // A broken escape: the frame is lost.
      const bool start = fOptions.Start && b == *fOptions.Start;
      Reset();
      if (start)
        fInFrame = true;
      else if (b == fOptions.Escape)
        fDiscarding = true;
      continue;
    }
    if (!fInFrame) {
      if (fOptions.Start) {
        if (b == *fOptions.Start) {
          fInFrame = true;
          fFrame.clear();
        }
        continue; // garbage between frames
      }
      // Without a start byte, any byte opens a frame and is handled below, so an end byte right
      // after an end byte gives an empty frame, which is skipped.
      fInFrame = true;
    }
    if (fEscaped) {
      fEscaped = false;
      // Example: an escape of 0x10 and an EscapeXor of 0x20 turn the wire pair 10 23 back into
      // 0x03.
      fFrame += static_cast<char>(b ^ fOptions.EscapeXor);
    } else if (b == fOptions.Escape) {
      fEscaped = true;
      continue;
    } else if (b == fOptions.End) {
      // Empty frames count only when a start byte delimits them.
      if (fOptions.Start || !fFrame.empty()) ioFrames.push_back(fFrame);
      Reset();
      continue;
    } else if (fOptions.Start && b == *fOptions.Start) {
      fFrame.clear(); // the frame before was cut off
      continue;
    } else {
      fFrame += c;
    }
    // Checked after each stored byte, so an overlong frame fails as soon as it passes MaxLength.
    if (fFrame.size() > fOptions.MaxLength) {
      Reset();
      throw EFramingError(fmt::format("Frame longer than {} bytes", fOptions.MaxLength));
    }
  }
}

std::string TByteStuffedFraming::Encode(std::string_view iFrame) const
{
  if (iFrame.size() > fOptions.MaxLength)
    throw EFramingError(fmt::format("Frame longer than {} bytes", fOptions.MaxLength));
  std::string bytes;
  bytes.reserve(iFrame.size() + iFrame.size() / 8 + 2);
  if (fOptions.Start) bytes += static_cast<char>(*fOptions.Start);
  for (const char c : iFrame) {
    const auto b = static_cast<uint8_t>(c);
    // Example: with EscapeFrom 0xF8, the byte 0xFA is sent as Escape followed by 0xFA ^ EscapeXor.
    if (IsSpecial(b) || (fOptions.EscapeFrom && b >= *fOptions.EscapeFrom)) {
      bytes += static_cast<char>(fOptions.Escape);
      bytes += static_cast<char>(b ^ fOptions.EscapeXor);
    } else {
      bytes += c;
    }
  }
  bytes += static_cast<char>(fOptions.End);
  return bytes;
}

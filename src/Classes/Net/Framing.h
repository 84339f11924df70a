#pragma once
// Framings: how a byte stream is cut into whole frames and how a frame goes
// back onto the wire. Pure codecs without sockets or threads, so they are
// table-tested and fuzzed on their own; a connection attaches one to its
// transport and its protocol code sees whole frames only.
//
// Feed takes bytes in any chunking (one byte at a time gives the same frames
// as all at once) and appends every frame completed by them. Input that breaks
// the framing (an overlong frame, an impossible length) raises EFramingError
// after the frames completed before it were appended; the framing is then back
// in its initial state, and the owner normally drops the link, since the
// stream is out of step. Encode never touches the decoding state, so one
// thread may encode while another feeds.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

class EFramingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

class IFraming {
public:
  virtual ~IFraming() = default;
  // Appends the frames completed by iBytes to ioFrames.
  virtual void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) = 0;
  // The frame as bytes on the wire; EFramingError when it cannot be sent as it
  // is (then nothing must be sent).
  virtual std::string Encode(std::string_view iFrame) const = 0;
  // Forgets a partly received frame (a new link starts clean).
  virtual void Reset() = 0;
};

// --- Lines --------------------------------------------------------------------

enum class TLineTerminator {
  ltLF,   // LF ends a line; a CR right before it is dropped (LF and CR LF peers)
  ltCR,   // CR ends a line
  ltCRLF, // only the pair CR LF ends a line; a lone CR or LF belongs to the line
  ltAny,  // CR, LF or CR LF end a line (CR LF counts once)
};

enum class TLineCharset {
  lcASCII,       // 7-bit: bytes from 128 up read as U+FFFD, written as "?"
  lcUTF8,        // invalid bytes read as U+FFFD (Utf8Sanitize)
  lcWindows1252, // the fixed Windows-1252 table; unmappable characters written as "?"
};

struct TLineFramingOptions {
  TLineTerminator Terminator = TLineTerminator::ltLF;
  TLineCharset Charset = TLineCharset::lcUTF8;
  // Longest line in bytes, without its terminator.
  size_t MaxLength = 16384;
  // Written after each line; empty: CR LF for ltLF, ltCRLF and ltAny, CR for ltCR.
  std::string WriteTerminator = {};
};

// Frames are lines as UTF-8 text, without their terminator.
class TLineFraming final : public IFraming {
public:
  explicit TLineFraming(TLineFramingOptions iOptions = {});
  void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) override;
  // Refuses a line containing CR, LF or NUL ("Line contains CR, LF or NUL"):
  // outside text must never add protocol lines of its own.
  std::string Encode(std::string_view iLine) const override;
  void Reset() override;

  // The line's bytes as UTF-8 in the given character set; the text as bytes of it.
  static std::string DecodeText(std::string_view iBytes, TLineCharset iCharset);
  static std::string EncodeText(std::string_view iText, TLineCharset iCharset);
  // How many characters of iText EncodeText cannot keep (written as "?").
  static size_t LostCharacters(std::string_view iText, TLineCharset iCharset);
  // Throws EFramingError when iLine holds CR, LF or NUL.
  static void CheckWritableLine(std::string_view iLine);

private:
  void Emit(size_t iLength, std::vector<std::string>& ioFrames);

  const TLineFramingOptions fOptions;
  std::string fLine;    // bytes of the current line
  bool fSkipLF = false; // ltAny: a CR ended the last line; a LF right after it belongs to it
};

// --- Fixed-size frames --------------------------------------------------------

class TFixedSizeFraming final : public IFraming {
public:
  explicit TFixedSizeFraming(size_t iFrameSize);
  void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) override;
  // Refuses a frame of any other size.
  std::string Encode(std::string_view iFrame) const override;
  void Reset() override { fPending.clear(); }

private:
  const size_t fFrameSize;
  std::string fPending;
};

// --- Length-prefixed frames ---------------------------------------------------

struct TLengthPrefixOptions {
  unsigned FieldSize = 2;           // bytes of the size field: 1, 2, 4 or 8
  bool BigEndian = true;            // network byte order
  bool SizeIncludesHeader = false;  // the size counts the header (leading bytes and size field) too
  size_t MaxPayload = 1 << 20;      // longest payload; a larger size is an error
  // Bytes before the size field that it does not count (a code or type, as in
  // code-length-value protocols); they stay at the front of the frame.
  size_t LeadingBytes = 0;
  // The error for a received size beyond MaxPayload: a format with the size
  // and the limit as its two fields, for a protocol that has its own wording.
  std::string_view OversizeText = "Frame of {} bytes exceeds the limit of {}";
};

// Frames are the leading bytes and the payload, without the size field.
class TLengthPrefixedFraming final : public IFraming {
public:
  explicit TLengthPrefixedFraming(TLengthPrefixOptions iOptions = {});
  void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) override;
  // Refuses a frame shorter than the leading bytes.
  std::string Encode(std::string_view iFrame) const override;
  void Reset() override;

private:
  const TLengthPrefixOptions fOptions;
  std::string fHeader;
  std::optional<size_t> fPayloadSize; // known once the header is complete
  std::string fPayload;
};

// --- Byte-stuffed frames ------------------------------------------------------

struct TByteStuffingOptions {
  // Opens a frame; without one, every byte after an end byte starts the next
  // frame (SLIP style) and empty frames are skipped.
  std::optional<uint8_t> Start = 0x02;
  uint8_t End = 0x03;
  uint8_t Escape = 0x10;
  // An escaped byte is sent as Escape, byte ^ EscapeXor (0: the byte itself).
  uint8_t EscapeXor = 0;
  size_t MaxLength = 1 << 16; // longest unstuffed frame
  // Every byte from this value up is escaped as well, not only the start, end
  // and escape bytes (S101 of Ember+ escapes 0xF8..0xFF).
  std::optional<uint8_t> EscapeFrom = std::nullopt;
};

// Bytes outside a frame are skipped; a start byte inside a frame drops the
// cut frame and opens a new one. With an EscapeXor no escaped byte is a
// special one on the wire, so an escape followed by the end byte or another
// escape breaks the frame: it is dropped up to and including its end byte
// (followed by a start byte, the frame is cut as above).
class TByteStuffedFraming final : public IFraming {
public:
  explicit TByteStuffedFraming(TByteStuffingOptions iOptions = {});
  void Feed(std::string_view iBytes, std::vector<std::string>& ioFrames) override;
  std::string Encode(std::string_view iFrame) const override;
  void Reset() override;

private:
  bool IsSpecial(uint8_t iByte) const;

  const TByteStuffingOptions fOptions;
  bool fInFrame = false;
  bool fEscaped = false;
  bool fDiscarding = false; // a broken frame: skip up to its end byte
  std::string fFrame;
};

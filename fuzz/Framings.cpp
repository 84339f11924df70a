// Reads arbitrary bytes through every framing. The first byte picks the
// framing and its options, the second the chunk size; the rest is the stream.
// Fed whole or in chunks, a framing must give the same frames up to the same
// error; frames respect their limits, lines are well-formed UTF-8 without
// their terminator, and an encoded frame reads back as itself. Lines also go
// through the Videohub block reader: every routing or lock it reports can be
// written back as a block without a line of its own.
#include "Classes/Net/Framing.h"
#include "Classes/Text/Utf8.h"
#include "Protocols/Videohub/VideohubProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxLine = 64;
constexpr size_t kMaxPayload = 300;

std::unique_ptr<IFraming> MakeFraming(uint8_t iSelector)
{
  const unsigned variant = iSelector >> 2;
  switch (iSelector & 3) {
  case 0:
    return std::make_unique<TLineFraming>(TLineFramingOptions{.Terminator = TLineTerminator(variant & 3),
                                                              .Charset = TLineCharset((variant >> 2) % 3),
                                                              .MaxLength = kMaxLine});
  case 1: return std::make_unique<TFixedSizeFraming>(1 + variant % 16);
  case 2: {
    static constexpr unsigned kSizes[] = {1, 2, 4, 8};
    return std::make_unique<TLengthPrefixedFraming>(TLengthPrefixOptions{.FieldSize = kSizes[variant & 3],
                                                                         .BigEndian = (variant & 4) != 0,
                                                                         .SizeIncludesHeader = (variant & 8) != 0,
                                                                         .MaxPayload = kMaxPayload,
                                                                         .LeadingBytes = (variant & 16) ? 4u : 0u});
  }
  default:
    if (variant & 2)
      return std::make_unique<TByteStuffedFraming>(TByteStuffingOptions{
        .Start = 0xFE, .End = 0xFF, .Escape = 0xFD, .EscapeXor = 0x20, .MaxLength = kMaxPayload, .EscapeFrom = 0xF8});
    if (variant & 1)
      return std::make_unique<TByteStuffedFraming>(
        TByteStuffingOptions{.Start = std::nullopt, .End = 0xC0, .Escape = 0xDB, .EscapeXor = 0x20, .MaxLength = kMaxPayload});
    return std::make_unique<TByteStuffedFraming>(TByteStuffingOptions{.MaxLength = kMaxPayload});
  }
}

// The frames up to the first error (true when one came).
bool FeedStopAtError(IFraming& ioFraming, std::string_view iBytes, size_t iChunk, std::vector<std::string>& oFrames)
{
  for (size_t pos = 0; pos < iBytes.size(); pos += iChunk) {
    try {
      ioFraming.Feed(iBytes.substr(pos, iChunk), oFrames);
    } catch (const EFramingError&) {
      return true;
    }
  }
  return false;
}

void CheckVideohub(const std::vector<std::string>& iLines)
{
  TVideohubBlockReader reader;
  TVideohubPreludeReader prelude;
  for (const std::string& line : iLines) {
    std::optional<TVideohubBlock> block = reader.AddLine(line);
    if (!block) continue;
    if (block->Header.empty()) std::abort();  // a blank line never opens a block
    prelude.AddBlock(*block);
    for (const TVideohubUpdate& update : VideohubBlockUpdates(*block)) {
      if (!update.Name.starts_with("output/")) continue;
      const std::vector<std::string> written = VideohubWriteLines(update.Name, update.Value);
      if (written.size() != 3 || !written.back().empty()) std::abort();
      for (const std::string& line : written) TLineFraming::CheckWritableLine(line);  // throws: abort
    }
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 2) return 0;
  const uint8_t selector = data[0];
  const size_t chunk = 1 + data[1] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data + 2), size - 2);

  std::vector<std::string> whole, chunked;
  const bool wholeError = FeedStopAtError(*MakeFraming(selector), stream, stream.size() + 1, whole);
  const bool chunkedError = FeedStopAtError(*MakeFraming(selector), stream, chunk, chunked);
  if (whole != chunked || wholeError != chunkedError) std::abort();

  const bool lines = (selector & 3) == 0;
  if (lines) CheckVideohub(whole);
  const auto framing = MakeFraming(selector);
  for (const std::string& frame : whole) {
    if (lines) {
      if (!IsValidUtf8(frame)) std::abort();
      // Bytes decode to at most 3 bytes each (U+FFFD, or a Windows-1252 character).
      if (frame.size() > 3 * kMaxLine) std::abort();
    } else if (frame.size() > kMaxPayload + 16) {
      std::abort();
    }
    std::string encoded;
    try {
      encoded = framing->Encode(frame);
    } catch (const EFramingError&) {
      continue; // a line with CR, LF or NUL, a fixed frame of another size
    }
    if (lines) continue; // character sets are not one to one
    std::vector<std::string> again;
    framing->Feed(encoded, again);
    if (again.size() != 1 || again[0] != frame) std::abort();
    framing->Reset();
  }
  return 0;
}

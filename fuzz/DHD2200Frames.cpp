// Reads arbitrary bytes as an RM2200D console's stream. The first byte picks
// the chunk size; the rest is the stream. Fed whole or in chunks, the framing
// gives the same frames; every frame holds 1..255 bytes and reads back as
// itself once encoded; the receiver turns each into updates of parameters the
// type declares (main/..., fader/1..16/...).
#include "Protocols/DHD/DHD2200Protocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

bool IsDeclaredName(const std::string& iName)
{
  if (iName.starts_with("main/")) return true;
  if (!iName.starts_with("fader/")) return false;
  const int fader = std::atoi(iName.c_str() + 6);
  return fader >= 1 && fader <= cDHD2200FaderCount;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const size_t chunk = 1 + data[0] % 32;
  const std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  TDHD2200Framing whole, chunked;
  std::vector<std::string> wholeFrames, chunkedFrames;
  whole.Feed(stream, wholeFrames);
  for (size_t pos = 0; pos < stream.size(); pos += chunk) chunked.Feed(stream.substr(pos, chunk), chunkedFrames);
  if (wholeFrames != chunkedFrames) std::abort();

  TDHD2200Framing again;
  TDHD2200Receiver receiver;
  for (const std::string& frame : wholeFrames) {
    if (frame.empty() || frame.size() > 255) std::abort();
    std::vector<std::string> decoded;
    const std::string encoded = again.Encode(frame);
    // An unescaped start byte only ever opens the frame.
    if (encoded.find(static_cast<char>(cDHD2200FrameStart), 1) != std::string::npos) std::abort();
    again.Feed(encoded, decoded);
    if (decoded.size() != 1 || decoded[0] != frame) std::abort();
    for (const TDHD2200Update& update : receiver.Receive(frame))
      if (!IsDeclaredName(update.Parameter)) std::abort();
  }
  return 0;
}

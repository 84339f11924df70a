// Ember+ input from a peer: the S101 deframer, packet reassembly and the Glow
// decoder. Random bytes seldom carry a valid CRC, so every input is also
// decoded as a bare Glow message and sent through the reader framed by us.
#include "lib/emberplus/EmberBer.h"
#include "lib/emberplus/EmberGlowReader.h"
#include "lib/emberplus/EmberS101.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

emberplus::GlowReaderCallbacks Callbacks(size_t& sink)
{
  emberplus::GlowReaderCallbacks cb;
  cb.OnNode = [&](const emberplus::GlowNode& n, emberplus::GlowFieldFlags f, emberplus::GlowPathView p) {
    sink += n.Identifier.size() + f + p.size();
  };
  cb.OnParameter = [&](const emberplus::GlowParameter& x, emberplus::GlowFieldFlags f, emberplus::GlowPathView p) {
    sink += x.Value.String.size() + x.Value.Octets.size() + f + p.size();
  };
  cb.OnCommand = [&](const emberplus::GlowCommand& c, emberplus::GlowPathView p) { sink += c.DirFieldMask + p.size(); };
  cb.OnMatrix = [&](const emberplus::GlowMatrix& m, emberplus::GlowPathView p) {
    sink += m.ParametersLocation.BasePath.size() + p.size();
  };
  cb.OnConnection = [&](const emberplus::GlowConnection& c, emberplus::GlowPathView p) {
    sink += c.Sources.size() + p.size();
  };
  cb.OnOtherPackage = [&](std::span<const uint8_t> bytes) { sink += bytes.size(); };
  cb.OnError = [&](const std::string& e) { sink += e.size(); };
  return cb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::span<const uint8_t> input(data, size);
  size_t sink = 0;
  emberplus::GlowReaderLimits limits;
  limits.MaxMessageSize = 64 * 1024;

  // As a byte stream, whole and split in two (state carries across calls).
  {
    emberplus::GlowReader reader(Callbacks(sink), limits);
    reader.ReadBytes(input);
    const size_t cut = size == 0 ? 0 : data[0] % size;
    emberplus::GlowReader split(Callbacks(sink), limits);
    split.ReadBytes(input.first(cut));
    split.ReadBytes(input.subspan(cut));
  }
  // As the Glow content of a message, bare and framed in small packets.
  try {
    emberplus::DecodeGlowMessage(input, Callbacks(sink), limits);
  } catch (const emberplus::ber::DecodeError&) {
  }
  {
    emberplus::GlowReader reader(Callbacks(sink), limits);
    reader.ReadBytes(emberplus::s101::EncodeEmberMessage(input, 0, 64));
  }
  return sink == 0xFFFFFFFF ? 1 : 0;
}

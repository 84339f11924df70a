// Ember+ input from a peer: the S101 deframer, packet reassembly and the Glow
// decoder. Random bytes seldom carry a valid CRC, so every input is also
// decoded as a bare Glow message and sent through the reader framed by us.
// Properties: a stream split in two reads exactly as the whole (the reader's
// state carries across calls), and a message that decodes bare decodes the
// same way when it arrives framed in packets.
#include "Protocols/EmberPlus/Codec/EmberBer.h"
#include "Protocols/EmberPlus/Codec/EmberGlowReader.h"
#include "Protocols/EmberPlus/Codec/EmberS101.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

namespace {

// Every callback appends a line to the trace, so two reads can be compared.
emberplus::GlowReaderCallbacks Callbacks(std::string& trace)
{
  auto path = [](emberplus::GlowPathView p) {
    std::string text;
    for (auto number : p) text += std::to_string(number) + ".";
    return text;
  };
  emberplus::GlowReaderCallbacks cb;
  cb.OnNode = [&, path](const emberplus::GlowNode& n, emberplus::GlowFieldFlags f, emberplus::GlowPathView p) {
    trace += "node " + path(p) + " " + n.Identifier + " " + std::to_string(f) + "\n";
  };
  cb.OnParameter = [&, path](const emberplus::GlowParameter& x, emberplus::GlowFieldFlags f, emberplus::GlowPathView p) {
    trace += "parameter " + path(p) + " " + x.Value.String + " " + std::to_string(x.Value.Octets.size()) + " " +
             std::to_string(f) + "\n";
  };
  cb.OnCommand = [&, path](const emberplus::GlowCommand& c, emberplus::GlowPathView p) {
    trace += "command " + path(p) + " " + std::to_string(c.DirFieldMask) + "\n";
  };
  cb.OnMatrix = [&, path](const emberplus::GlowMatrix& m, emberplus::GlowPathView p) {
    trace += "matrix " + path(p) + " " + std::to_string(m.ParametersLocation.BasePath.size()) + "\n";
  };
  cb.OnConnection = [&, path](const emberplus::GlowConnection& c, emberplus::GlowPathView p) {
    trace += "connection " + path(p) + " " + std::to_string(c.Sources.size()) + "\n";
  };
  cb.OnOtherPackage = [&](std::span<const uint8_t> bytes) { trace += "other " + std::to_string(bytes.size()) + "\n"; };
  cb.OnError = [&](const std::string& e) { trace += "error " + e + "\n"; };
  return cb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::span<const uint8_t> input(data, size);
  emberplus::GlowReaderLimits limits;
  limits.MaxMessageSize = 64 * 1024;

  // As a byte stream, whole and split in two.
  {
    std::string whole, split;
    emberplus::GlowReader reader(Callbacks(whole), limits);
    reader.ReadBytes(input);
    const size_t cut = size == 0 ? 0 : data[0] % size;
    emberplus::GlowReader twoReads(Callbacks(split), limits);
    twoReads.ReadBytes(input.first(cut));
    twoReads.ReadBytes(input.subspan(cut));
    if (whole != split) std::abort();
  }
  // As the Glow content of a message, bare and framed in small packets.
  std::string bare;
  bool decoded = true;
  try {
    emberplus::DecodeGlowMessage(input, Callbacks(bare), limits);
  } catch (const emberplus::ber::DecodeError&) {
    decoded = false;
  }
  {
    std::string framed;
    emberplus::GlowReader reader(Callbacks(framed), limits);
    reader.ReadBytes(emberplus::s101::EncodeEmberMessage(input, 0, 64));
    if (decoded && size > 0 && bare.find("error ") == std::string::npos && framed != bare) std::abort();
  }
  return 0;
}

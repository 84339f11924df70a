// Reads arbitrary bytes as a Livewire node's reply stream: split into lines
// at LF, each handed to the reply handler (the first byte picks the GPIO
// logic and the mixer size). Every update names a parameter of the type's
// families, a mixer line reports at most one value per input, and each line's
// text, when it can be sent between quotes, reads back from the splitter whole.
#include "Protocols/Livewire/LWRPProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

bool KnownFamily(std::string_view iName)
{
  for (std::string_view prefix : {"device/", "source/", "destination/", "gpi/", "gpo/", "mixer/", "input/",
                                  "output/", "status/"})
    if (iName.starts_with(prefix)) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 1) return 0;
  const bool invertLogic = data[0] & 0x80;
  const int mixpoints = (data[0] & 0x7F) == 0x7F ? 1'000'000 : data[0] & 0x0F;
  TLWRPReplyHandler handler(invertLogic, mixpoints);
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<TLWRPUpdate> updates;
  while (!stream.empty()) {
    const size_t end = std::min(stream.find('\n'), stream.size());
    const std::string_view line = stream.substr(0, end);
    stream.remove_prefix(std::min(end + 1, stream.size()));

    updates.clear();
    handler.HandleLine(line, updates);
    for (const TLWRPUpdate& update : updates)
      if (!KnownFamily(update.Name)) std::abort();
    if (line.starts_with("MIX ") && updates.size() > size_t(cLWRPMaxMixpoints)) std::abort();

    std::string quoted;
    try {
      quoted = LWRPQuotedText(line);
    } catch (const ELWRPWriteError&) {
      continue;
    }
    TLWRPLine parsed;
    if (!ParseLWRPLine("SRC 1 PSNM:" + quoted, parsed) || parsed.Values.size() != 1 || parsed.Words.size() != 1 ||
        parsed.Values.begin()->second != line)
      std::abort();
  }
  return 0;
}

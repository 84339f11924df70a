// Reads arbitrary text as writes to the Ember+ consumer's matrix parameters:
// a whole-matrix text and a target text. Every connection found can be
// written back as matrix text that reads as the same targets and sources.
#include "Protocols/EmberPlus/EmberPlusProtocol.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto connections = ParseEmberMatrixWrite(text);
  if (connections.size() > size)
    std::abort();
  std::map<int32_t, std::vector<int32_t>> absolute;
  for (const auto& c : connections)
    if (c.Operation == GlowConnectionOperation_Absolute && !c.Sources.empty() && c.Target >= 0)
      absolute[c.Target] = c.Sources;
  const std::string written = EmberMatrixText(absolute);
  for (const auto& c : ParseEmberMatrixWrite(written)) {
    auto sorted = absolute.at(c.Target);
    std::ranges::sort(sorted);
    if (c.Sources != sorted || c.Operation != GlowConnectionOperation_Absolute)
      std::abort();
  }
  if (const auto target = ParseEmberTargetWrite(text, 7))
    if (target->Target != 7)
      std::abort();
  return 0;
}

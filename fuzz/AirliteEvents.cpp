// Reads arbitrary bytes as events of the D&R console library: the first four
// bytes pick the event code, the rest is the event data. Data of the size the
// code takes decodes; the changes an event makes stay within the declared
// buttons and channels and leave the kept states equal to the event's.
#include "Protocols/Airlite/AirliteProtocol.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  if (size < 4) return 0;
  int32_t code = 0;
  std::memcpy(&code, data, 4);
  // Mostly the codes the connection knows.
  static constexpr int32_t cCodes[] = {34, 96, 97, 98, 101, 102, 105, 106};
  if (data[0] & 0x80) code = cCodes[data[1] % 8];
  const std::span<const std::byte> rest(reinterpret_cast<const std::byte*>(data + 4), size - 4);
  const TAirliteEvent event = DecodeAirliteEvent(code, rest);
  if (rest.size() != AirliteEventDataSize(code) && !std::holds_alternative<std::monostate>(event)) std::abort();

  static uint16_t lastButtons = 0;
  static TAirliteModuleStates lastModules{};
  const int rows = data[2] & 1 ? 8 : 6;
  if (const auto* buttons = std::get_if<TAirliteButtonsEvent>(&event)) {
    for (const TAirliteChange& change : AirliteButtonChanges(lastButtons, buttons->Pressed, rows))
      if (change.Parameter.find("7") != std::string::npos && rows == 6) std::abort();
    lastButtons = buttons->Pressed;
  } else if (const auto* modules = std::get_if<TAirliteModuleEvent>(&event)) {
    if (AirliteModuleChanges(lastModules, *modules, rows).size() > static_cast<size_t>(rows)) std::abort();
    for (size_t p = 0; p < modules->Active.size(); ++p)
      if (lastModules[p] != modules->Active[p]) std::abort();
  }
  return 0;
}

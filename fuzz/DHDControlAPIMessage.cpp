// One WebSocket text message from a DHD core: parsed as JSON and read as a
// Control API message. Text that is not JSON raises the parser's error;
// nothing else may escape, and every update carries a name.

#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDControlAPIProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
  IPersistentStoragePtr message;
  try {
    message = ParsePersistentStorage(std::string_view(reinterpret_cast<const char*>(iData), iSize));
  } catch (const EPersistentStorageError&) {
    return 0;
  }
  const TDHDControlAPIReceived received = ReadDHDControlAPIMessage(message);
  for (const auto& update : received.Updates)
    if (update.Name.empty()) std::abort();
  if (received.Kind != TDHDControlAPIReceived::rkValues && !received.Updates.empty()) std::abort();
  return 0;
}

// A reply body of the HTTP client in JSON mode, flattened to parameter
// values: bad text and replies beyond the limits raise their errors, nothing
// else may escape, and an accepted reply stays within the leaf limit.

#include "Classes/Storage/PersistentStorageInterface.h"
#include "Protocols/HTTPClient/HTTPClientProtocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* iData, size_t iSize)
{
  try {
    const auto leaves = FlattenJsonReply(std::string_view(reinterpret_cast<const char*>(iData), iSize));
    if (leaves.size() > cHTTPClientMaxJsonLeaves) std::abort();
  } catch (const EPersistentStorageError&) {
  } catch (const EHTTPClientReplyError&) {
  }
  return 0;
}

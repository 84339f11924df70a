// Parses arbitrary text as a byte set; its text form must parse back to the
// same set.
#include "Classes/Values/GlobalTypes.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const TByteSet set = ParseByteSet(fuzzinput::Text(data, size));
  const std::string text = ByteSetToString(set);
  if (ParseByteSet(text) != set) std::abort();
  (void)ByteSetToStorage(set);
  if (set.any() && !set.test(static_cast<size_t>(FirstOfByteSet(set)))) std::abort();
  return 0;
}

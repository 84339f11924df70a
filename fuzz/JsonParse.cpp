// Parses arbitrary bytes as JSON. Whatever parses must write out in every form
// as text that parses again, and a second round trip must be byte-identical
// (numbers settle after one rounding to 15 digits); a clone equals its original.
#include "Classes/Storage/PersistentStorage.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  IPersistentStoragePtr tree;
  try {
    tree = ParsePersistentStorage(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const EPersistentStorageError&) {
    return 0;
  }
  for (bool indent : {false, true}) {
    for (bool escape : {false, true}) {
      std::string once = tree->AsJSon(indent, escape);
      std::string twice = ParsePersistentStorage(once)->AsJSon(indent, escape);
      std::string thrice = ParsePersistentStorage(twice)->AsJSon(indent, escape);
      if (twice != thrice) std::abort();
      if (escape)
        for (unsigned char c : once)
          if (c >= 0x80) std::abort();  // the escaped forms are pure ASCII
    }
  }
  if (!tree->Clone()->Equals(tree)) std::abort();  // a clone is equal to its original
  return 0;
}

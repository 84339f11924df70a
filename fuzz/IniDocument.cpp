// Parses arbitrary text as the window-state INI file; whatever it reads must
// survive being written out and read back unchanged.
#include "Classes/Storage/IniFile.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  TIniDocument document;
  document.LoadFromString(fuzzinput::Text(data, size));
  const std::string once = document.SaveToString();
  TIniDocument again;
  again.LoadFromString(once);
  if (again.SaveToString() != once) std::abort();
  for (const std::string& section : document.ReadSections()) {
    for (const std::string& key : document.ReadSection(section)) {
      (void)document.ReadInteger(section, key, 0);
      (void)document.ReadBool(section, key, false);
    }
  }
  return 0;
}

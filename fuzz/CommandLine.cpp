// Parses arbitrary arguments (the input cut at NUL bytes) as the program's
// command line and asks for the flags the program reads.
#include "Classes/SimpleCmdLine.h"

#include "FuzzInput.h"

#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  std::vector<std::string> tokens{"ordalink"};
  std::string_view text = fuzzinput::Text(data, size);
  while (!text.empty() && tokens.size() < 64) {
    const size_t nul = text.find('\0');
    tokens.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
  const TSimpleCmdLine commandLine(tokens);
  (void)commandLine.GetFlagValue("m", "mode", "");
  (void)commandLine.HasFlag("v", "");
  (void)commandLine.GetFlagValue("rootfolder", "rootfolder", "");
  for (int i = -1; i <= commandLine.GetArgumentCount(); ++i) (void)commandLine.GetArgument(i);
  return 0;
}

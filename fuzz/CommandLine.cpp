// Parses arbitrary arguments (the input cut at NUL bytes) as the program's
// command line and checks the result against the documented rules: every
// token after the program path is a positional argument, a flag, or the value
// of the flag before it; positional arguments keep their order; every flag
// given is found and of a flag given twice the last value wins.
#include "Classes/Program/SimpleCmdLine.h"

#include "FuzzInput.h"

#include <cstdint>
#include <cstdlib>
#include <map>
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

  std::vector<std::string> arguments;
  std::map<std::string, std::string> shortFlags, longFlags;
  for (size_t i = 1; i < tokens.size(); ++i) {
    const std::string& token = tokens[i];
    if (token.empty() || token[0] != '-') {
      arguments.push_back(token);
      continue;
    }
    const bool isLong = token.size() >= 2 && token[1] == '-';
    std::string value;
    if (i + 1 < tokens.size() && (tokens[i + 1].empty() || tokens[i + 1][0] != '-')) value = tokens[++i];
    (isLong ? longFlags : shortFlags)[token.substr(isLong ? 2 : 1)] = value;
  }

  if (commandLine.GetArgumentCount() != int(arguments.size())) std::abort();
  for (size_t i = 0; i < arguments.size(); ++i)
    if (commandLine.GetArgument(int(i)) != arguments[i]) std::abort();
  if (!commandLine.GetArgument(-1).empty() || !commandLine.GetArgument(int(arguments.size())).empty()) std::abort();
  for (const auto& [name, value] : shortFlags) {
    if (name.empty()) continue;  // a bare "-" names no flag
    if (!commandLine.HasFlag(name, "") || commandLine.GetFlagValue(name, "", "\x01") != value) std::abort();
  }
  for (const auto& [name, value] : longFlags) {
    if (name.empty()) continue;
    if (!commandLine.HasFlag("", name)) std::abort();
    // The short form wins where both exist under the same name.
    if (!shortFlags.count(name) && commandLine.GetFlagValue("", name, "\x01") != value) std::abort();
  }
  if (commandLine.HasFlag("", "")) std::abort();
  return 0;
}

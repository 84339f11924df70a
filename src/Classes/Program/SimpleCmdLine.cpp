/*
 * Splits the process's argument vector into short flags, long flags and positional arguments, and
 * keeps one process-wide parsed copy for static lookups. The token constructor does the splitting,
 * and the argc/argv constructor only turns argv into tokens first.
 * TSimpleCmdLineParser::Initialize stores the result in a file-level object that every static
 * accessor forwards to. Before Initialize, every lookup sees an empty command line.
 */
#include "Classes/Program/SimpleCmdLine.h"

#include "Classes/Program/CmdLineHelper.h"

#include <deque>

namespace {

// Stays default-constructed, with no flags and no arguments, until Initialize replaces it.
TSimpleCmdLine gCommandLine;

std::vector<std::string> ToTokens(int iArgc, const char* const* iArgv)
{
  std::vector<std::string> tokens;
  // Stops at the first null entry as well as at iArgc. A null iArgv gives no tokens at all.
  for (int i = 0; i < iArgc && iArgv && iArgv[i]; ++i) tokens.emplace_back(iArgv[i]);
  return tokens;
}

}  // namespace

TSimpleCmdLine::TSimpleCmdLine(const std::vector<std::string>& iTokens)
{
  std::deque<std::string> queue(iTokens.begin(), iTokens.end());
  if (!queue.empty()) queue.pop_front();  // program path
  while (!queue.empty()) {
    std::string token = std::move(queue.front());
    queue.pop_front();
    if (!token.starts_with('-')) {
      fArguments.push_back(std::move(token));
      continue;
    }
    const bool isLong = token.starts_with("--");
    std::string name = token.substr(isLong ? 2 : 1);
    std::string value;
    // The value is taken greedily. In "-o out file", "out" becomes the value of o and "file" a
    // positional argument. A token such as "-5" is read as a flag, never as a value.
    if (!queue.empty() && !queue.front().starts_with('-')) {
      value = std::move(queue.front());
      queue.pop_front();
    }
    (isLong ? fLongFlags : fShortFlags)[std::move(name)] = std::move(value);
  }
}

// Delegates so that argv input and token input go through the same parsing path.
TSimpleCmdLine::TSimpleCmdLine(int iArgc, const char* const* iArgv) : TSimpleCmdLine(ToTokens(iArgc, iArgv)) {}

namespace {

// An empty name stands for "no such name" and never matches the flag that a bare
// "-" or "--" leaves behind.
const std::string* Lookup(const std::map<std::string, std::string, std::less<>>& iFlags, std::string_view iName)
{
  if (iName.empty()) return nullptr;
  auto it = iFlags.find(iName);
  return it == iFlags.end() ? nullptr : &it->second;
}

}  // namespace

bool TSimpleCmdLine::HasFlag(std::string_view iShortName, std::string_view iLongName) const
{
  // Here either name being present is enough. Precedence between the two only matters in
  // GetFlagValue.
  return Lookup(fShortFlags, iShortName) || Lookup(fLongFlags, iLongName);
}

std::string TSimpleCmdLine::GetFlagValue(std::string_view iShortName, std::string_view iLongName,
                                         std::string_view iDefault) const
{
  // The short flag is checked first. With "-v 1 --verbose 2", asking for ("v", "verbose") gives
  // "1".
  if (const std::string* value = Lookup(fShortFlags, iShortName)) return *value;
  if (const std::string* value = Lookup(fLongFlags, iLongName)) return *value;
  return std::string(iDefault);
}

std::string TSimpleCmdLine::GetArgument(int iIndex) const
{
  // Out-of-range indices give "" instead of throwing. The caller cannot tell that apart from an
  // empty argument.
  if (iIndex < 0 || iIndex >= GetArgumentCount()) return {};
  return fArguments[static_cast<size_t>(iIndex)];
}

void TSimpleCmdLineParser::Initialize(int iArgc, const char* const* iArgv)
{
  // The raw argv is handed to SetCommandLineArguments before the parsed copy is replaced.
  // Replacing the global while another thread reads it would race, which is why the header
  // requires this call before any thread starts.
  SetCommandLineArguments(iArgc, iArgv);
  gCommandLine = TSimpleCmdLine(iArgc, iArgv);
}

// The reference stays valid for the whole process, and it reflects any later Initialize.
const TSimpleCmdLine& TSimpleCmdLineParser::CommandLine() { return gCommandLine; }

bool TSimpleCmdLineParser::HasFlag(std::string_view iShortName, std::string_view iLongName)
{
  return gCommandLine.HasFlag(iShortName, iLongName);
}

std::string TSimpleCmdLineParser::GetFlagValue(std::string_view iShortName, std::string_view iLongName,
                                               std::string_view iDefault)
{
  return gCommandLine.GetFlagValue(iShortName, iLongName, iDefault);
}

int TSimpleCmdLineParser::GetArgumentCount() { return gCommandLine.GetArgumentCount(); }

std::string TSimpleCmdLineParser::GetArgument(int iIndex) { return gCommandLine.GetArgument(iIndex); }

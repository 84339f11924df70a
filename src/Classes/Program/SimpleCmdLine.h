#pragma once
// Flags and positional arguments of the command line.
//
// Rules: the first token (program path) is skipped. "--name" is a long flag,
// "-n" a short flag; a flag takes the next token as its value unless that token
// begins with "-" (then the value is empty). Everything else is a positional
// argument. Names are case-sensitive; of a flag given twice the last value wins.

#include <map>
#include <string>
#include <string_view>
#include <vector>

class TSimpleCmdLine {
public:
  TSimpleCmdLine() = default;
  // iTokens[0] is the program path.
  explicit TSimpleCmdLine(const std::vector<std::string>& iTokens);
  TSimpleCmdLine(int iArgc, const char* const* iArgv);

  // Pass an empty long name when there is none.
  bool HasFlag(std::string_view iShortName, std::string_view iLongName) const;
  // The short flag's value, else the long flag's, else iDefault; a flag without
  // a value gives "".
  std::string GetFlagValue(std::string_view iShortName, std::string_view iLongName,
                           std::string_view iDefault) const;
  int GetArgumentCount() const { return static_cast<int>(fArguments.size()); }
  // "" for an index outside 0..count-1.
  std::string GetArgument(int iIndex) const;

private:
  std::map<std::string, std::string, std::less<>> fShortFlags;
  std::map<std::string, std::string, std::less<>> fLongFlags;
  std::vector<std::string> fArguments;
};

// The process's command line. main() calls Initialize before any thread starts;
// afterwards it is read-only and any thread may ask.
class TSimpleCmdLineParser {
public:
  // Parses argv and records it for CmdParamCount/CmdParamStr as well.
  static void Initialize(int iArgc, const char* const* iArgv);
  static const TSimpleCmdLine& CommandLine();

  static bool HasFlag(std::string_view iShortName, std::string_view iLongName);
  static std::string GetFlagValue(std::string_view iShortName, std::string_view iLongName,
                                  std::string_view iDefault);
  static int GetArgumentCount();
  static std::string GetArgument(int iIndex);
};

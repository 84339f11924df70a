/*
 * Splits command lines two ways. NextCommandLineToken walks a given text with Windows-style quote
 * and backslash rules, and SplitCommandLine, CmdParamCountOf and CmdParamStrOf are built on it.
 * The process's own arguments come from SetCommandLineArguments or, until that call, from
 * /proc/self/cmdline, and are cached under a lock. CmdParamStr index 0 gives the /proc/self/exe
 * target rather than argv[0].
 */
#include "Classes/Program/CmdLineHelper.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>

namespace {

// Every byte up to 32 separates, so blanks and all control characters do. The unsigned cast keeps
// bytes from 128 up, which are negative as char, out of that set.
bool IsSeparator(char c) { return static_cast<unsigned char>(c) <= 32; }

std::mutex gArgumentsLock;
// Stays empty until first set or read. Once filled, even with an empty vector when the file cannot
// be read, it is not read again.
std::optional<std::vector<std::string>> gArguments;

std::vector<std::string> ReadProcCmdline()
{
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  // Each argument ends with a NUL, so the last one moves start to exactly raw.size() and no empty
  // extra entry appears. Two NULs in a row give an empty argument.
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    arguments.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return arguments;
}

}  // namespace

bool NextCommandLineToken(std::string_view iCommandLine, std::size_t& ioPos, std::string& oToken)
{
  const size_t size = iCommandLine.size();
  while (ioPos < size && IsSeparator(iCommandLine[ioPos])) ++ioPos;
  if (ioPos >= size) return false;

  oToken.clear();
  bool inQuotes = false;
  while (ioPos < size) {
    char c = iCommandLine[ioPos];
    if (!inQuotes && IsSeparator(c)) break;  // left for the next call
    if (c == '"') {
      inQuotes = !inQuotes;
      ++ioPos;
    } else if (c == '\\') {
      size_t run = 0;
      while (ioPos + run < size && iCommandLine[ioPos + run] == '\\') ++run;
      if (ioPos + run < size && iCommandLine[ioPos + run] == '"') {
        oToken.append(run / 2, '\\');
        ioPos += run;
        if (run % 2 == 1) {
          oToken += '"';  // escaped quote: literal, consumed
          ++ioPos;
        }
        // an even run leaves the quote to toggle the quoting
      } else {
        oToken.append(run, '\\');
        ioPos += run;
      }
    } else {
      oToken += c;
      ++ioPos;
    }
  }
  return true;
}

std::vector<std::string> SplitCommandLine(std::string_view iCommandLine)
{
  std::vector<std::string> tokens;
  size_t pos = 0;
  std::string token;
  while (NextCommandLineToken(iCommandLine, pos, token)) tokens.push_back(token);
  return tokens;
}

int CmdParamCountOf(std::string_view iCommandLine)
{
  size_t count = SplitCommandLine(iCommandLine).size();
  // The program path is no parameter: three tokens give 2, none gives 0.
  return count == 0 ? 0 : static_cast<int>(count - 1);
}

std::string CmdParamStrOf(std::string_view iCommandLine, int iIndex, std::string_view iExecutablePath)
{
  if (iIndex <= 0) return std::string(iExecutablePath);
  size_t pos = 0;
  std::string token;
  // Reads iIndex+1 tokens, the program path being token 0, so the last one read is the wanted
  // parameter.
  for (int i = 0; i <= iIndex; ++i)
    if (!NextCommandLineToken(iCommandLine, pos, token)) return {};
  return token;
}

void SetCommandLineArguments(int iArgc, const char* const* iArgv)
{
  std::vector<std::string> arguments;
  // Stops at iArgc or the first null entry. A null iArgv records nothing.
  for (int i = 0; i < iArgc && iArgv && iArgv[i]; ++i) arguments.emplace_back(iArgv[i]);
  std::lock_guard lock(gArgumentsLock);
  gArguments = std::move(arguments);
}

std::vector<std::string> CommandLineArguments()
{
  std::lock_guard lock(gArgumentsLock);
  if (!gArguments) gArguments = ReadProcCmdline();
  return *gArguments;
}

int CmdParamCount()
{
  size_t count = CommandLineArguments().size();
  return count == 0 ? 0 : static_cast<int>(count - 1);
}

std::string CmdParamStr(int iIndex)
{
  if (iIndex <= 0) return ExecutableFilePath();
  std::vector<std::string> arguments = CommandLineArguments();
  return static_cast<size_t>(iIndex) < arguments.size() ? arguments[static_cast<size_t>(iIndex)] : std::string();
}

std::string ExecutableFilePath()
{
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::string() : path.string();
}

#pragma once
// Command-line parameters by index, usable before anything else is set up.
//
// The Windows tokenizer is kept as a pure function over a given command-line
// text (quotes and backslashes as the Windows loader splits them). On Linux the
// process has no raw command line: CmdParamCount/CmdParamStr work over argv.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Reads the token that starts at or after ioPos and moves ioPos behind it.
// False when only blanks and control characters remain.
bool NextCommandLineToken(std::string_view iCommandLine, std::size_t& ioPos, std::string& oToken);
// Every token of a command-line text, the program path included.
std::vector<std::string> SplitCommandLine(std::string_view iCommandLine);
// The count and the iIndex-th token after the program path of a command-line
// text; iIndex 0 or below gives iExecutablePath, an index beyond the tokens "".
int CmdParamCountOf(std::string_view iCommandLine);
std::string CmdParamStrOf(std::string_view iCommandLine, int iIndex, std::string_view iExecutablePath);

// Records the process's arguments (main calls this first). Until then the
// arguments are read from /proc/self/cmdline.
void SetCommandLineArguments(int iArgc, const char* const* iArgv);
// The recorded arguments, argv[0] included.
std::vector<std::string> CommandLineArguments();

// Number of arguments after the program path.
int CmdParamCount();
// iIndex 0 or below: the full path of the executable (/proc/self/exe); 1 and
// above: that argument, or "" when there are fewer.
std::string CmdParamStr(int iIndex);
std::string ExecutableFilePath();

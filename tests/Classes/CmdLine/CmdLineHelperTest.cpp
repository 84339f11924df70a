#include "Classes/Program/CmdLineHelper.h"
#include "Classes/Program/SimpleCmdLine.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

struct TTokenCase {
  const char* CommandLine;
  std::vector<std::string> Tokens;
};

// Raw Windows command lines and the tokens they split into.
const TTokenCase kTokenCases[] = {
  {"", {}},
  {" \t\r\n ", {}},
  {"prog", {"prog"}},
  {"  prog   a\tb  ", {"prog", "a", "b"}},
  {"prog \"C:\\Program Files\\Data\"", {"prog", "C:\\Program Files\\Data"}},
  {"prog \"C:\\Data\\\\\" next", {"prog", "C:\\Data\\", "next"}},      // doubled backslash before the closing quote
  {"prog \"C:\\Data\\\" next\"", {"prog", "C:\\Data\" next"}},         // single: the quote is literal
  {"prog a\\\\b", {"prog", "a\\\\b"}},                                 // backslashes not before a quote stay
  {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},                              // three + quote: one backslash and a quote
  {"prog a\\\\\\\\\"b c\"", {"prog", "a\\\\b c"}},                      // four + quote: two backslashes, quoting
  {"prog \"\" x", {"prog", "", "x"}},                                   // empty quoted token
  {"prog ab\"c d\"ef", {"prog", "abc def"}},                            // quotes inside a token
  {"prog \"unterminated here", {"prog", "unterminated here"}},
  {"prog -rootfolder \"/srv/my data\"", {"prog", "-rootfolder", "/srv/my data"}},
  {"prog \xC3\xA9t\xC3\xA9", {"prog", "\xC3\xA9t\xC3\xA9"}},            // bytes from 0x80 are not blanks
};

TEST(CmdLineHelper, TokenizerTable)
{
  for (const auto& c : kTokenCases) {
    EXPECT_EQ(SplitCommandLine(c.CommandLine), c.Tokens) << c.CommandLine;
    EXPECT_EQ(CmdParamCountOf(c.CommandLine), c.Tokens.empty() ? 0 : static_cast<int>(c.Tokens.size()) - 1)
        << c.CommandLine;
    for (size_t i = 1; i < c.Tokens.size(); ++i)
      EXPECT_EQ(CmdParamStrOf(c.CommandLine, static_cast<int>(i), "exe"), c.Tokens[i]) << c.CommandLine;
  }
}

TEST(CmdLineHelper, TokenEndsAtTheSeparatorWhichStaysForTheNextCall)
{
  std::string line = "ab  cd";
  size_t pos = 0;
  std::string token;
  ASSERT_TRUE(NextCommandLineToken(line, pos, token));
  EXPECT_EQ(token, "ab");
  EXPECT_EQ(pos, 2u);
  ASSERT_TRUE(NextCommandLineToken(line, pos, token));
  EXPECT_EQ(token, "cd");
  EXPECT_FALSE(NextCommandLineToken(line, pos, token));
}

TEST(CmdLineHelper, ParamStrIndexZeroAndBeyond)
{
  const char* line = "prog one two";
  EXPECT_EQ(CmdParamStrOf(line, 0, "/path/exe"), "/path/exe");
  EXPECT_EQ(CmdParamStrOf(line, -3, "/path/exe"), "/path/exe");
  EXPECT_EQ(CmdParamStrOf(line, 2, "/path/exe"), "two");
  EXPECT_EQ(CmdParamStrOf(line, 3, "/path/exe"), "");
  EXPECT_EQ(CmdParamStrOf(line, 5, "/path/exe"), "");
}

TEST(CmdLineHelper, ProcessParametersComeFromArgv)
{
  // Before anything is recorded the arguments come from /proc/self/cmdline.
  EXPECT_FALSE(CommandLineArguments().empty());

  const char* argv[] = {"ordalink", "-rootfolder", "/srv/my data", nullptr};
  SetCommandLineArguments(3, argv);
  EXPECT_EQ(CmdParamCount(), 2);
  EXPECT_EQ(CmdParamStr(1), "-rootfolder");
  EXPECT_EQ(CmdParamStr(2), "/srv/my data");
  EXPECT_EQ(CmdParamStr(5), "");
  // Index 0 is the executable's full path, not argv[0].
  std::string exe = CmdParamStr(0);
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute()) << exe;
  EXPECT_TRUE(std::filesystem::exists(exe)) << exe;

  // The parser records the same arguments.
  const char* other[] = {"ordalink", "x", nullptr};
  TSimpleCmdLineParser::Initialize(2, other);
  EXPECT_EQ(CmdParamCount(), 1);
  EXPECT_EQ(CmdParamStr(1), "x");
}

}  // namespace

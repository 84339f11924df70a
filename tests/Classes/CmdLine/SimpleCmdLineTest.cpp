/*
 * Checks a command-line parser built from a token list whose first item is the program path. The
 * table test feeds each case to TSimpleCmdLine and compares flag presence, flag value and
 * positional arguments. Another test covers the static TSimpleCmdLineParser, which takes its
 * tokens from Initialize.
 */
#include "Classes/Program/SimpleCmdLine.h"

#include <gtest/gtest.h>

namespace {

// One row gives the tokens, the short and long names to query, and the expected presence, value
// and positional arguments.
struct TFlagCase {
  std::vector<std::string> Tokens;  // after the program path
  const char* Short;
  const char* Long;
  bool Has;
  const char* Value;  // with the default "<default>"
  std::vector<std::string> Arguments;
};

// A flag's value is the next token unless that token begins with a dash. A token taken as a value
// is not a positional argument. "--" and "-" form flags with empty names, which is why "x" is not
// an argument in the sixth row.
const TFlagCase kFlagCases[] = {
  {{"-m", "headless"}, "m", "mode", true, "headless", {}},
  {{"--mode", "headless"}, "m", "mode", true, "headless", {}},
  {{"-m"}, "m", "mode", true, "", {}},
  {{"-v", "-m", "headless"}, "v", "", true, "", {}},
  {{"-v", "3", "file"}, "v", "", true, "3", {"file"}},
  {{"file", "-v", "--", "x"}, "v", "", true, "", {"file"}},
  {{"-v", "-1"}, "v", "", true, "", {}},  // a value never begins with a dash
  {{"--mode"}, "m", "mode", true, "", {}},
  {{}, "m", "mode", false, "<default>", {}},
  {{"-M", "x"}, "m", "mode", false, "<default>", {}},           // case-sensitive
  {{"-mode", "x"}, "m", "mode", false, "<default>", {}},        // one dash: a short flag "mode"
  {{"-mode", "x"}, "mode", "", true, "x", {}},
  {{"--m", "x"}, "m", "", false, "<default>", {}},              // long "m" is not short "m"
  {{"-m", "a", "--mode", "b"}, "m", "mode", true, "a", {}},     // short wins over long
  {{"--mode", "b"}, "", "mode", true, "b", {}},
  {{"-m", "a", "-m", "b"}, "m", "", true, "b", {}},             // the last occurrence wins
  {{"--", "x", "-", "y"}, "v", "", false, "<default>", {}},     // bare dashes: empty names
  {{"a", "b", "c"}, "a", "", false, "<default>", {"a", "b", "c"}},
  {{"-rootfolder", "/tmp/data dir", "pos"}, "rootfolder", "", true, "/tmp/data dir", {"pos"}},
};

TEST(SimpleCmdLine, FlagsValuesAndPositionalArguments)
{
  for (const auto& c : kFlagCases) {
    // The program path is prepended because the parser skips the first token.
    std::vector<std::string> tokens{"/usr/bin/ordalink"};
    tokens.insert(tokens.end(), c.Tokens.begin(), c.Tokens.end());
    TSimpleCmdLine line(tokens);
    std::string label = ::testing::PrintToString(c.Tokens) + " " + c.Short + "/" + c.Long;
    EXPECT_EQ(line.HasFlag(c.Short, c.Long), c.Has) << label;
    EXPECT_EQ(line.GetFlagValue(c.Short, c.Long, "<default>"), c.Value) << label;
    ASSERT_EQ(line.GetArgumentCount(), static_cast<int>(c.Arguments.size())) << label;
    for (size_t i = 0; i < c.Arguments.size(); ++i)
      EXPECT_EQ(line.GetArgument(static_cast<int>(i)), c.Arguments[i]) << label;
  }
}

TEST(SimpleCmdLine, ProgramPathIsNeitherFlagNorArgument)
{
  // A lone token is taken as the program path, so "-m" here is not a flag.
  TSimpleCmdLine line(std::vector<std::string>{"-m"});
  EXPECT_FALSE(line.HasFlag("m", ""));
  EXPECT_EQ(line.GetArgumentCount(), 0);
  EXPECT_EQ(TSimpleCmdLine(std::vector<std::string>{}).GetArgumentCount(), 0);
  // Indices out of range, negative ones included, give an empty string.
  EXPECT_EQ(line.GetArgument(0), "");
  EXPECT_EQ(line.GetArgument(-1), "");
}

TEST(SimpleCmdLine, ProcessCommandLineComesFromInitialize)
{
  const char* argv[] = {"/opt/ordalink", "--mode", "headless", "-v", "extra", nullptr};
  // The count of 5 leaves out the trailing null.
  TSimpleCmdLineParser::Initialize(5, argv);
  EXPECT_EQ(TSimpleCmdLineParser::GetFlagValue("m", "mode", ""), "headless");
  // "-v" takes "extra" as its value, so the default "1" is not used and no positional argument
  // remains.
  EXPECT_EQ(TSimpleCmdLineParser::GetFlagValue("v", "", "1"), "extra");
  EXPECT_TRUE(TSimpleCmdLineParser::HasFlag("v", ""));
  EXPECT_EQ(TSimpleCmdLineParser::GetArgumentCount(), 0);
  EXPECT_EQ(TSimpleCmdLineParser::GetArgument(0), "");
}

}  // namespace

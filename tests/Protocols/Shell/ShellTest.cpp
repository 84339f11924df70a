// Shell execution connection: the command-line split, written values that
// stay single arguments, the stored targets, and real programs started
// through the connection (a helper that records its arguments and open
// descriptors), reaped when they end.

#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/EngineOnFolder.h"
#include "Classes/Program/CmdLineHelper.h"
#include "Protocols/Shell/ShellConnection.h"
#include "Protocols/Shell/ShellProtocol.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

using TArgs = std::vector<std::string>;

// An executable script in iDir that writes its arguments (NUL-separated) and
// then the targets of its open descriptors (one per line, after a line
// "--fds--") into a new file "run.*" of iDir.
fs::path WriteRecorder(const fs::path& iDir, const std::string& iName = "recorder")
{
  // The script's name can be chosen so that a PATH lookup finds it; DocumentGoesToXdgOpen names it
  // "xdg-open" for this reason.
  const fs::path script = iDir / iName;
  // Each run writes to its own mktemp file, so programs running at the same time do not overwrite
  // each other. The record is written as "$out.part" and renamed to "$out.done" only after it is
  // complete, so Runs, which reads only ".done" files, never parses a half-written record. Each
  // argument ends with a NUL, so spaces, quotes and newlines inside an argument come back
  // unchanged. The descriptors are read from the shell's own /proc entry ($$), and the glob lists
  // fd 0 first.
  testutil::WriteFile(script, "#!/bin/sh\n"
                              "out=$(mktemp '" + (iDir / "run.XXXXXX").string() + "')\n"
                              "{ for a in \"$@\"; do printf '%s\\0' \"$a\"; done\n"
                              "  printf '\\n--fds--\\n'\n"
                              "  for f in /proc/$$/fd/*; do readlink \"$f\"; done; } > \"$out.part\"\n"
                              "mv \"$out.part\" \"$out.done\"\n");
  // Replaces the permissions with read, write and execute for the owner, so the script can be
  // started directly by its path.
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// One finished record: the program's arguments in order, then one link target per open descriptor.
struct TRun {
  TArgs Args;
  std::vector<std::string> Descriptors;
};

// Records come back in directory iteration order, which is unspecified. Callers therefore search
// the result or expect exactly one run.
std::vector<TRun> Runs(const fs::path& iDir)
{
  std::vector<TRun> result;
  for (const auto& entry : fs::directory_iterator(iDir)) {
    if (entry.path().extension() != ".done") continue;
    const std::string text = testutil::ReadFile(entry.path());
    // The argument block ends with the last argument's NUL, and the marker follows it.
    const size_t split = text.find("\n--fds--\n");
    TRun run;
    std::string args = text.substr(0, split);
    // Each NUL closes one argument. For example, "a b\0\0" gives "a b" and "", and a lone "\0"
    // gives a single empty argument. A program started with no arguments leaves this block empty,
    // so no argument is added.
    for (size_t begin = 0; begin < args.size();) {
      const size_t end = args.find('\0', begin);
      run.Args.push_back(args.substr(begin, end - begin));
      begin = end + 1;
    }
    // 9 is the length of "\n--fds--\n". Each line after the marker is one descriptor's link
    // target.
    std::istringstream fds(text.substr(split + 9));
    for (std::string line; std::getline(fds, line);) run.Descriptors.push_back(line);
    result.push_back(std::move(run));
  }
  return result;
}

// Our children, running or ended but not yet reaped.
int ChildCount()
{
  // The count includes zombies, because an ended child keeps its /proc entry until its parent
  // reaps it.
  int count = 0;
  const std::string self = std::to_string(getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    // Entries that are not processes, or processes that exit during the scan, yield no line and
    // are skipped.
    if (!std::getline(stat, line)) continue;
    // The command name in parentheses may contain spaces or ')', so the search starts from the
    // last ')'. The state field and then the parent pid follow ") ".
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string state, parent;
    rest >> state >> parent;
    if (parent == self) ++count;
  }
  return count;
}

}  // namespace

TEST(ShellCommandLine, SplitRules)
{
  // Backslashes count only before a double quote. "a\\\"b c\"" gives a\b c, because the pair
  // becomes one backslash and the quote opens a quoted part. Three backslashes give a backslash
  // and a literal quote. "C:\dir\file.txt" keeps its backslashes. An unterminated quote ends at
  // the end of the text.
  const struct {
    const char* Text;
    TArgs Expected;
  } cases[] = {
      {"", {}},
      {"   \t ", {}},
      {"a b\tc", {"a", "b", "c"}},
      {"  a   b  ", {"a", "b"}},
      {R"("a b" c)", {"a b", "c"}},
      {R"(x"a b"y)", {"xa by"}},
      {R"("")", {""}},
      {R"(a "" b)", {"a", "", "b"}},
      {R"(a\"b)", {R"(a"b)"}},
      {R"(a\\"b c")", {R"(a\b c)"}},
      {R"(a\\\"b)", {R"(a\"b)"}},
      {R"(C:\dir\file.txt)", {R"(C:\dir\file.txt)"}},
      {R"("C:\dir name\")", {R"(C:\dir name")"}},
      {R"("open)", {"open"}},
  };
  // The text is streamed into the failure message, so a failure names its case.
  for (const auto& c : cases) EXPECT_EQ(SplitCommandLine(c.Text), c.Expected) << c.Text;
}

TEST(ExpandCommandLine, WrittenValuesStaySingleArguments)
{
  // The values include quotes, shell metacharacters, an empty text, an option-like text and a
  // newline. Each must come back as exactly one argument.
  const char* const values[] = {"a b", "\"quoted\" text", "x; touch pwned", "$(touch pwned)", "`id`",
                                "a\\\" b", "", "--option", "line\nbreak", "' or '1'='1"};
  for (const char* value : values) {
    // The callback replaces every "$VALUE" in the piece it receives. 6 is the length of "$VALUE".
    const auto expand = [&](std::string_view iText) {
      std::string text(iText);
      for (size_t at; (at = text.find("$VALUE")) != std::string::npos;) text.replace(at, 6, value);
      return text;
    };
    // The expectation holds only if substitution happens after the split. For example, "a b" in
    // pre$VALUE must give the one argument "prea b", not "prea" and "b". An empty value inside
    // quotes must still give an empty argument.
    EXPECT_EQ(ExpandCommandLine(R"(--name "$VALUE" -x pre$VALUE)", expand),
              (TArgs{"--name", value, "-x", std::string("pre") + value}))
        << value;
  }
}

TEST(ShellTarget, DocumentsOpenWithTheDesktop)
{
  testutil::TTempDir dir;
  testutil::WriteFile(dir / "notes.txt", "text");
  const fs::path program = WriteRecorder(dir.Path());
  // URLs, mailto addresses, existing files and existing directories go to xdg-open as a single
  // argument, and the parameters are dropped. Programs, paths that do not exist, bare names and
  // "C:x" keep the parameters after the executable.
  const struct {
    std::string Executable;
    TArgs Expected;
  } cases[] = {
      {"https://example.org/a b", {"xdg-open", "https://example.org/a b"}},
      {"mailto:someone@example.org", {"xdg-open", "mailto:someone@example.org"}},
      {dir / "notes.txt", {"xdg-open", dir / "notes.txt"}},
      {dir.Path().string(), {"xdg-open", dir.Path().string()}},
      {program.string(), {program.string(), "p1", "p 2"}},
      {dir / "missing", {dir / "missing", "p1", "p 2"}},  // a program that will not start
      {"sleep", {"sleep", "p1", "p 2"}},
      {"C:x", {"C:x", "p1", "p 2"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ShellTargetCommand(c.Executable, {"p1", "p 2"}), c.Expected) << c.Executable;
}

TEST(ShellTarget, SummaryAndStoredForm)
{
  // The summary is the executable's last path component, split at '/' or '\\', then a space, then
  // the parameters. With empty parameters, the trailing space stays.
  EXPECT_EQ((TShellTarget{"/usr/bin/editor", "$VALUE", false}.GetSummary()), "editor $VALUE");
  EXPECT_EQ((TShellTarget{"C:\\Tools\\run.exe", "", false}.GetSummary()), "run.exe ");

  TShellConnectionConfigData config;
  config.ID = "s";
  // Only index 2 is set. The output therefore has two empty objects before it, and defaults are
  // left out: empty Parameters is omitted, and Hidden appears only when true.
  config.Targets[2] = {"prog", "", true};
  const std::string json = config.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("Targets":[{},{},{"Executable":"prog","Hidden":true}])"), std::string::npos) << json;

  TShellConnectionConfigData loaded;
  // The non-object element 5 loads as a default target instead of failing the whole load.
  loaded.SetConfig(ParsePersistentStorage(R"({"Targets": [{"Executable": "a", "Parameters": "-x"}, 5]})")->AsObject());
  EXPECT_EQ(loaded.Targets[0], (TShellTarget{"a", "-x", false}));
  EXPECT_EQ(loaded.Targets[1], TShellTarget{});
  // Only target 1 is declared, because target 2 loaded with no executable. Parameter names count
  // targets from 1.
  ExpectDeclaredParameters(loaded.EnumerateParameters(), {{"target/1", "Target 1", pvtString, paWrite}});
}

class ShellConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  testutil::TTempDir fDir{"ordalink-shell"};
};

TEST_F(ShellConnection, ProgramGetsEachValueAsOneArgumentAndNoDescriptorOfOurs)
{
  const fs::path recorder = WriteRecorder(fDir.Path());
  // A descriptor of ours without close-on-exec that the program must not get.
  const int leaked = open((fDir / "ours").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(leaked, 0);
  auto config = NewPersistentObject();
  // $PARAMETER expands to the written parameter's name, which is why every recorded run ends with
  // "target/1".
  config->CreateArray("Targets")->AddObject()->SetString("Executable", recorder.string())->SetString(
      "Parameters", R"(--value "$VALUE" $PARAMETER)");
  AddConnection<TShellConnection>(config).Start();

  const std::vector<std::string> values = {"plain", "two words", "x; touch " + (fDir / "pwned"),
                                           "$(touch " + (fDir / "pwned") + ")", "\"quoted\"", ""};
  // All values are written before waiting, so the programs may run at the same time and finish in
  // any order.
  for (const std::string& value : values) Write("target/1", TParameterValue::FromString(value));
  ASSERT_TRUE(WaitUntil([&] { return Runs(fDir.Path()).size() == values.size(); }));
  // The descriptor is closed only after every run has finished, so it was open during each start.
  close(leaked);

  std::vector<TArgs> seen;
  for (const TRun& run : Runs(fDir.Path())) {
    seen.push_back(run.Args);
    // Every recorded descriptor is checked, not just the first few.
    for (const std::string& target : run.Descriptors) EXPECT_EQ(target.find(fDir / "ours"), std::string::npos);
    ASSERT_FALSE(run.Descriptors.empty());
    // The front entry is fd 0, because the glob lists it first.
    EXPECT_EQ(run.Descriptors.front(), "/dev/null");  // standard input
  }
  for (const std::string& value : values)
    EXPECT_NE(std::find(seen.begin(), seen.end(), TArgs{"--value", value, "target/1"}), seen.end()) << value;
  // The file would exist only if a value had been run through a shell.
  EXPECT_FALSE(fs::exists(fDir / "pwned"));
  // One echo arrives per write, each under the written parameter's name.
  EXPECT_EQ(Names(WaitForStates(values.size())), std::vector<std::string>(values.size(), "target/1"));
}

TEST_F(ShellConnection, ProgramThatCannotStartIsLoggedAndNotEchoed)
{
  const fs::path recorder = WriteRecorder(fDir.Path());
  auto config = NewPersistentObject();
  auto targets = config->CreateArray("Targets");
  // Targets 1 and 2 cannot start: one path does not exist and one name is not on PATH. Target 3 is
  // the recorder.
  targets->AddObject()->SetString("Executable", fDir / "missing");
  targets->AddObject()->SetString("Executable", "no-such-program-anywhere");
  targets->AddObject()->SetString("Executable", recorder.string());
  AddConnection<TShellConnection>(config).Start();

  Write("target/1", TParameterValue::FromString("x"));
  Write("target/2", TParameterValue::FromString("x"));
  Write("target/4", TParameterValue::FromString("x"));   // not in use
  Write("target/65", TParameterValue::FromString("x"));  // no such target
  Write("target/3", TParameterValue::FromString("x"));
  // Only the target that started echoes its state.
  EXPECT_EQ(Names(WaitForStates(1)), std::vector<std::string>{"target/3"});
  std::vector<std::string> errors;
  for (const TLogMessage& log : Logs())
    if (log.Level == llError) errors.push_back(log.Text);
  // Exactly two errors are expected. Writes to the unused target 4 and the unknown target 65
  // therefore log nothing at error level.
  ASSERT_EQ(errors.size(), 2u);
  // Errors appear in write order, and each names the executable that failed.
  EXPECT_NE(errors[0].find("missing"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("no-such-program-anywhere"), std::string::npos) << errors[1];
}

TEST_F(ShellConnection, DocumentGoesToXdgOpen)
{
  // A stand-in for the desktop's opener, found first in PATH.
  WriteRecorder(fDir.Path(), "xdg-open");
  // PATH is saved and fDir is prepended, so the recorder named xdg-open is found before any other
  // opener.
  const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  setenv("PATH", (fDir.Path().string() + ":" + oldPath).c_str(), 1);
  testutil::WriteFile(fDir / "report.txt", "text");
  auto config = NewPersistentObject();
  config->CreateArray("Targets")->AddObject()->SetString("Executable", fDir / "report.txt")->SetString(
      "Parameters", "$VALUE");
  AddConnection<TShellConnection>(config).Start();
  Write("target/1", TParameterValue::FromString("ignored"));
  const bool ran = WaitUntil([&] { return Runs(fDir.Path()).size() == 1; });
  // PATH is restored before the assertion, so a failed wait cannot leave the changed PATH for
  // later tests.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(ran);
  // "$VALUE" is dropped for a document, so only its path reaches the opener.
  EXPECT_EQ(Runs(fDir.Path())[0].Args, TArgs{fDir / "report.txt"});
}

TEST_F(ShellConnection, NoZombiesAfterManyWrites)
{
  ASSERT_TRUE(WaitUntil([] { return ChildCount() == 0; }));  // earlier tests' programs are gone
  auto config = NewPersistentObject();
  // "true" is found through PATH and exits at once, so 50 short-lived children are created
  // quickly.
  config->CreateArray("Targets")->AddObject()->SetString("Executable", "true");
  AddConnection<TShellConnection>(config).Start();
  for (int i = 0; i < 50; ++i) Write("target/1", TParameterValue::FromInteger(i));
  // All 50 echoes are awaited before checking, so every start has been handled.
  WaitForStates(50);
  // ChildCount includes zombies, so reaching zero means each ended program was reaped.
  EXPECT_TRUE(WaitUntil([] { return ChildCount() == 0; })) << ChildCount() << " children left";
}

TEST(ShellEngine, RuleStartsTheProgramWithTheValue)
{
  testutil::TTempDir dir;
  const fs::path recorder = WriteRecorder(dir.Path());
  // The recorder's path is spliced into the JSON. Connection "d" declares "level" as a string, and
  // the rule forwards it to s/target/1.
  TEngineOnFolder engine(dir, R"json({
    "Connections": [
      {"Type": "Shell", "ID": "s", "MQTT": {"Enabled": false},
       "Targets": [{"Executable": ")json" + recorder.string() + R"json(", "Parameters": "--level $VALUE"}]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["level,S"]}
    ],
    "ConverterRules": {"Rules": [{"Source": "d/level", "Destinations": [{"Parameter": "s/target/1"}]}]}
  })json");
  engine.Engine().SendSetParameterValue(TSetParameterValueMessage::Create("d", "level", TParameterValue::FromString("a b; c"), ""));
  ASSERT_TRUE(WaitUntil([&] { return Runs(dir.Path()).size() == 1; }));
  // "a b; c" reaches the program as one argument after "--level", without splitting or shell
  // interpretation.
  EXPECT_EQ(Runs(dir.Path())[0].Args, (TArgs{"--level", "a b; c"}));
}

// The windowed program as a process: a second start, windowed or headless,
// raises the first instance and ends without loading or touching the
// configuration, saying so on standard error; a headless instance keeps
// nothing from starting.

#include "Classes/Program/SingleInstance.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <sys/wait.h>

using namespace testutil;

namespace {

TEST(WindowedProgram, SecondStartRaisesTheFirstAndLeavesTheConfiguration)
{
  ORDALINK_REQUIRE(std::filesystem::exists(ProgramPath()), "the program binary " << ProgramPath());
  TTempDir dir("ordalink-windowed");
  const auto root = dir.Path() / "root";
  std::filesystem::create_directories(root);
  const std::string config = "{\"Connections\":[],\"Custom\":1}";
  WriteFile(root / "config.json", config);
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
  TChildProcess first;
  first.Start({ProgramPath(), "-rootfolder", root.string()}, (dir.Path() / "first.txt").string(), env);
  // Wait until the first instance's engine is up (it logs to the day's file);
  // a windowed start under the sanitizers on a loaded machine takes seconds.
  ASSERT_TRUE(WaitUntil(
      [&] {
        if (!std::filesystem::exists(root / "Log")) return false;
        for (const auto& entry : std::filesystem::directory_iterator(root / "Log"))
          if (ReadFile(entry.path()).find("Application starting") != std::string::npos) return true;
        return false;
      },
      std::chrono::seconds(30)))
      << ReadFile(dir.Path() / "first.txt");

  const auto before = std::filesystem::last_write_time(root / "config.json");
  const std::vector<std::vector<std::string>> secondStarts = {
      {ProgramPath(), "-rootfolder", root.string()},
      {ProgramPath(), "--mode", "headless", "-rootfolder", root.string()},
      {ProgramPath(), "-m", "headless", "-v", "-rootfolder", root.string()},
  };
  int run = 0;
  for (const auto& arguments : secondStarts) {
    SCOPED_TRACE(arguments[1]);
    const auto output = dir.Path() / ("second" + std::to_string(++run) + ".txt");
    TChildProcess second;
    second.Start(arguments, output.string(), env);
    const int status = second.Wait(std::chrono::seconds(20));
    ASSERT_TRUE(WIFEXITED(status)) << status << " " << ReadFile(output);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(output), std::string(cAnotherInstanceRunning) + "\n") << "nothing else was started";
    EXPECT_TRUE(first.Running());
    EXPECT_EQ(ReadFile(root / "config.json"), config);
    EXPECT_EQ(std::filesystem::last_write_time(root / "config.json"), before);
    EXPECT_FALSE(std::filesystem::exists(root / "backup"));
  }
  first.Stop();
}

// Every start asks a running windowed instance (here a stand-in holding its
// name) to raise itself, and then ends without creating anything.
TEST(WindowedProgram, HeadlessStartBesideAWindowAsksItToRaiseAndEnds)
{
  ORDALINK_REQUIRE(std::filesystem::exists(ProgramPath()), "the program binary " << ProgramPath());
  TTempDir dir("ordalink-raise");
  const auto root = dir.Path() / "root";
  std::atomic<int> raises{0};
  TSingleInstance window;
  ASSERT_TRUE(window.Acquire([&] { ++raises; })) << "another windowed instance runs for this user";

  TChildProcess headless;
  headless.Start({ProgramPath(), "--mode", "headless", "-rootfolder", root.string()}, (dir.Path() / "out.txt").string());
  const int status = headless.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status << " " << ReadFile(dir.Path() / "out.txt");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(ReadFile(dir.Path() / "out.txt"),
            "Another instance is running for this user; it was asked to show its window.\n");
  ASSERT_TRUE(WaitUntil([&] { return raises.load() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(root)) << "the data folder was set up";
}

// A headless instance is a service: a windowed start beside it runs.
TEST(WindowedProgram, AHeadlessInstanceKeepsNoWindowFromStarting)
{
  ORDALINK_REQUIRE(std::filesystem::exists(ProgramPath()), "the program binary " << ProgramPath());
  TTempDir dir("ordalink-beside");
  // A windowed start under the sanitizers on a loaded machine takes seconds.
  auto started = [&](const std::string& iFolder) {
    return WaitUntil(
        [&] {
          const auto log = dir.Path() / iFolder / "Log";
          if (!std::filesystem::exists(log)) return false;
          for (const auto& entry : std::filesystem::directory_iterator(log))
            if (ReadFile(entry.path()).find("Application starting") != std::string::npos) return true;
          return false;
        },
        std::chrono::seconds(30));
  };
  TChildProcess headless;
  headless.Start({ProgramPath(), "--mode", "headless", "-rootfolder", (dir.Path() / "a").string()},
                 (dir.Path() / "a.txt").string());
  ASSERT_TRUE(started("a")) << ReadFile(dir.Path() / "a.txt");
  TChildProcess windowed;
  windowed.Start({ProgramPath(), "-rootfolder", (dir.Path() / "b").string()}, (dir.Path() / "b.txt").string(),
                 {"QT_QPA_PLATFORM=offscreen"});
  ASSERT_TRUE(started("b")) << ReadFile(dir.Path() / "b.txt");
  EXPECT_TRUE(headless.Running());
  EXPECT_TRUE(windowed.Running());
  windowed.Stop();
  headless.Stop();
}

} // namespace

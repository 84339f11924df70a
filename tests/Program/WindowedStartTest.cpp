// The windowed program as a process: a second start raises the first instance
// and ends without loading or touching the configuration.

#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

using namespace testutil;

namespace {

std::string Program()
{
  return std::string(ORDALINK_BINARY_DIR) + "/src/ordalink";
}

TEST(WindowedProgram, SecondStartRaisesTheFirstAndLeavesTheConfiguration)
{
  if (!std::filesystem::exists(Program())) GTEST_SKIP() << "program not built";
  TTempDir dir("ordalink-windowed");
  const auto root = dir.Path() / "root";
  std::filesystem::create_directories(root);
  const std::string config = "{\"Connections\":[],\"Custom\":1}";
  WriteFile(root / "config.json", config);
  const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen"};
  TChildProcess first;
  first.Start({Program(), "-rootfolder", root.string()}, (dir.Path() / "first.txt").string(), env);
  // Wait until the first instance's engine is up (it logs to the day's file).
  ASSERT_TRUE(WaitUntil([&] {
    if (!std::filesystem::exists(root / "Log")) return false;
    for (const auto& entry : std::filesystem::directory_iterator(root / "Log"))
      if (ReadFile(entry.path()).find("Application starting") != std::string::npos) return true;
    return false;
  })) << ReadFile(dir.Path() / "first.txt");

  const auto before = std::filesystem::last_write_time(root / "config.json");
  TChildProcess second;
  second.Start({Program(), "-rootfolder", root.string()}, (dir.Path() / "second.txt").string(), env);
  const int status = second.Wait(std::chrono::seconds(20));
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(ReadFile(root / "config.json"), config);
  EXPECT_EQ(std::filesystem::last_write_time(root / "config.json"), before);
  first.Stop();
}

} // namespace

/*
 * Checks how the program chooses, creates and uses its data folder: the XDG-based default, the
 * -rootfolder argument, private creation of the folder with its Log subfolder, and the
 * window-state INI document that the globals load and save. InitGlobals is called either with argc
 * and argv or with a folder, and after each call GetDataFolder and WindowStateIni reflect that
 * folder. Environment changes go through TScopedEnv, so each test leaves HOME and XDG_DATA_HOME as
 * it found them.
 */
#include "Classes/Program/Globals.h"

#include "TempFolder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Sets an environment variable for one scope and restores it.
class TScopedEnv {
public:
  // Records the old value before changing it; a null iValue unsets the variable for the scope
  // rather than setting it to empty.
  TScopedEnv(const char* iName, const char* iValue) : fName(iName)
  {
    if (const char* old = std::getenv(iName))
      fOld = old;
    if (iValue)
      setenv(iName, iValue, 1);
    else
      unsetenv(iName);
  }
  // Puts back the recorded value, or unsets the variable when it did not exist before.
  ~TScopedEnv()
  {
    if (fOld)
      setenv(fName.c_str(), fOld->c_str(), 1);
    else
      unsetenv(fName.c_str());
  }

private:
  std::string fName;
  std::optional<std::string> fOld;
};

mode_t ModeOf(const fs::path& iPath)
{
  struct stat st {};
  EXPECT_EQ(::stat(iPath.c_str(), &st), 0) << iPath;
  // Masks to the permission and special bits so the file-type bits of st_mode stay out of the
  // comparison.
  return st.st_mode & 07777;
}

TEST(DataFolder, DefaultFollowsXdg)
{
  {
    TScopedEnv xdg("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(DefaultDataFolder(), "/srv/data/Vantorel/Connect/");
  }
  TScopedEnv home("HOME", "/home/studio");
  // Unset, empty and relative XDG_DATA_HOME values are all ignored, and the default then falls
  // back to HOME plus .local/share. The static_cast lets nullptr share one initializer list with
  // string literals.
  for (const char* ignored : {static_cast<const char*>(nullptr), "", "relative/data"}) {
    TScopedEnv xdg("XDG_DATA_HOME", ignored);
    EXPECT_EQ(DefaultDataFolder(), "/home/studio/.local/share/Vantorel/Connect/") << (ignored ? ignored : "(unset)");
  }
}

TEST(DataFolder, ChosenByRootfolderArguments)
{
  const std::string cwd = fs::current_path().string();
  struct Case {
    std::vector<std::string> Arguments;
    std::string Expected;
  };
  // Only the exact token -rootfolder followed by a value counts. The result is absolute and
  // normalized and ends with a slash, while "DEFAULT" stands for the fallback passed in.
  const Case cases[] = {
    {{}, "DEFAULT"},
    {{"--mode", "headless"}, "DEFAULT"},
    {{"-rootfolder", "/srv/ordalink"}, "/srv/ordalink/"},
    {{"-rootfolder", "/srv/ordalink/"}, "/srv/ordalink/"},
    {{"-rootfolder", "/a", "-v", "-rootfolder", "/b"}, "/b/"},  // the last one wins
    {{"-rootfolder", "/a", "-rootfolder"}, "/a/"},              // a trailing one is ignored
    {{"-rootfolder"}, "DEFAULT"},
    {{"-ROOTFOLDER", "/a"}, "DEFAULT"},                          // exact spelling only
    {{"--rootfolder", "/a"}, "DEFAULT"},
    {{"-rootfolder", "data/x"}, cwd + "/data/x/"},               // made absolute
    {{"-rootfolder", "/srv/./a/../b"}, "/srv/b/"},
    {{"-rootfolder", "-rootfolder", "-rootfolder", "/c"}, "/c/"},
  };
  for (const auto& c : cases) {
    std::string args;
    for (const auto& a : c.Arguments)
      args += a + " ";
    EXPECT_EQ(DataFolderFromArguments(c.Arguments, "DEFAULT"), c.Expected) << args;
  }
}

TEST(DataFolder, CreatedPrivateWithLogFolder)
{
  TTempFolder temp;
  ::chmod(temp.Path().c_str(), 0755);
  const fs::path data = temp.Path() / "new" / "Vantorel" / "Connect";
  ASSERT_TRUE(CreateDataFolder(data.string()));
  EXPECT_TRUE(fs::is_directory(data / "Log"));
  // Each folder the call made ends with no group or other permission bits.
  for (const auto& made : {temp.Path() / "new", data, data / "Log"})
    EXPECT_EQ(ModeOf(made) & 077, 0u) << made; // nobody else may look in
  EXPECT_EQ(ModeOf(temp.Path()), 0755u);         // existing folders are left alone

  // Again: nothing to do, still true.
  EXPECT_TRUE(CreateDataFolder(data.string() + "/"));
  // Below a plain file nothing can be made.
  std::ofstream(temp.Path() / "file") << "x";
  EXPECT_FALSE(CreateDataFolder((temp.Path() / "file" / "sub").string()));
}

TEST(DataFolder, InitLoadsAndSavesTheWindowStateFile)
{
  TTempFolder temp;
  const fs::path data = temp.Path() / "root";
  fs::create_directory(data);
  std::ofstream(data / "Ordalink.ini") << "[MainForm]\nWidth=640\n";

  // A relative path in the arguments shows that InitGlobals makes it absolute against the current
  // folder.
  const std::string relative = fs::relative(data, fs::current_path()).string();
  const char* argv[] = {"ordalink", "-m", "headless", "-rootfolder", relative.c_str()};
  // The count 5 matches argv, which has no terminating null; the unrelated -m headless pair must
  // be skipped.
  InitGlobals(5, argv);
  EXPECT_EQ(GetDataFolder(), data.string() + "/");
  EXPECT_TRUE(fs::is_directory(data / "Log"));

  // Lookup ignores case: the file spelled MainForm and Width, and the lower-case names still find
  // the value.
  TIniDocument& ini = WindowStateIni();
  EXPECT_EQ(ini.ReadInteger("mainform", "width", 0), 640);
  ini.WriteBool("MainForm", "Maximized", true);
  SaveWindowStateIni();

  // A fresh start reads what the last one saved.
  InitGlobals(data.string());
  EXPECT_TRUE(WindowStateIni().ReadBool("MainForm", "Maximized", false));
  EXPECT_EQ(WindowStateIni().ReadInteger("MainForm", "Width", 0), 640);

  // Another folder: a fresh, empty document.
  InitGlobals((temp.Path() / "other").string());
  EXPECT_EQ(GetDataFolder(), (temp.Path() / "other").string() + "/");
  EXPECT_TRUE(WindowStateIni().ReadSections().empty());
}

} // namespace

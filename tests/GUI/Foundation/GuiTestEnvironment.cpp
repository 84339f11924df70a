/*
 * Sets up one Qt application for the whole GUI test executable as a gtest global environment,
 * backed by a temporary data folder that InitGlobals receives as the program's data location.
 * SetUp makes the folder, initialises the globals and, on the off-screen platform, writes a 1920 x
 * 1080 screen description and points QT_QPA_PLATFORM at it before QApplication is built, since the
 * platform plugin is chosen at construction. TearDown destroys the application before the folder.
 * ProcessEventsUntil turns the event loop for tests that wait on queued work.
 */
#include "GuiTestEnvironment.h"

#include "Classes/Program/Globals.h"
#include "GUI/GuiShared.h"
#include "support/TestUtil.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <memory>

namespace {

// The off-screen platform's screen is 800 x 800 unless told otherwise; the
// dialogs are meant for (and checked at) a 1920 x 1080 screen.
void UseFullHdScreen(const std::filesystem::path& iFolder)
{
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  // Other platforms keep their own screens; only the off-screen one reads this config file.
  if (!platform || std::string_view(platform) != "offscreen") return;
  const std::filesystem::path config = iFolder / "offscreen-screen.json";
  std::ofstream(config) << R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1920, "height": 1080,
                                            "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})";
  ::setenv("QT_QPA_PLATFORM", ("offscreen:configfile=" + config.string()).c_str(), 1);
}

class TQtEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    fDataFolder = std::make_unique<testutil::TTempDir>("ordalink-gui");
    InitGlobals(fDataFolder->Path().string());
    UseFullHdScreen(fDataFolder->Path());
    fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    // Runs after QApplication is built because its construction can reset the process locale.
    RestoreNumericLocale();
  }
  void TearDown() override
  {
    // The application goes first, the reverse of SetUp, so nothing Qt holds outlives the folder.
    fApplication.reset();
    fDataFolder.reset();
  }
  const std::filesystem::path& DataFolder() const { return fDataFolder->Path(); }

private:
  int fArgc = 1;
  // QApplication keeps references to argc and argv, so both live in the environment for as long as
  // the application does.
  char fName[16] = "test_gui";
  char* fArgv[2] = {fName, nullptr};
  std::unique_ptr<testutil::TTempDir> fDataFolder;
  std::unique_ptr<QApplication> fApplication;
};

// gtest owns the environment once added.
TQtEnvironment* const gEnvironment =
    static_cast<TQtEnvironment*>(::testing::AddGlobalTestEnvironment(std::make_unique<TQtEnvironment>().release()));

} // namespace

const std::filesystem::path& GuiTestDataFolder()
{
  return gEnvironment->DataFolder();
}

bool ProcessEventsUntil(const std::function<bool()>& iCondition, std::chrono::milliseconds iTimeout)
{
  const auto deadline = std::chrono::steady_clock::now() + iTimeout;
  while (!iCondition()) {
    // The condition is tested before the deadline, so one that already holds returns true even
    // with a zero timeout.
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each turn spends at most 10 ms in Qt before the condition is checked again.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

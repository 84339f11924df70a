#include "GuiTestEnvironment.h"

#include "Classes/Globals.h"
#include "GUI/GuiShared.h"
#include "support/TestUtil.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace {

class TQtEnvironment : public ::testing::Environment {
public:
  void SetUp() override
  {
    fDataFolder = std::make_unique<testutil::TTempDir>("ordalink-gui");
    InitGlobals(fDataFolder->Path().string());
    fApplication = std::make_unique<QApplication>(fArgc, fArgv);
    RestoreNumericLocale();
  }
  void TearDown() override
  {
    fApplication.reset();
    fDataFolder.reset();
  }
  const std::filesystem::path& DataFolder() const { return fDataFolder->Path(); }

private:
  int fArgc = 1;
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

bool ProcessEventsUntil(const std::function<bool()>& iCondition)
{
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!iCondition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}

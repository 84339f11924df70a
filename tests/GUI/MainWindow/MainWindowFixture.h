#pragma once
// A main window over its own data folder and connection types ("Test",
// "Dummy", "Timer"), with every question and dialog answered by a script.

#include "Classes/Storage/PersistentStorage.h"
#include "App/BuiltinForms.h"
#include "App/MainWindow.h"
#include "GUI/ScriptedPrompter.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/Timer/TimerConnection.h"
#include "support/TestConnection.h"
#include "support/TestUtil.h"

#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

class MainWindowFixture : public ::testing::Test {
protected:
  MainWindowFixture() : fUse(fPrompter)
  {
    // As the program makes it at its start: without it the log writer's
    // complaint would land among the lines a test waits for.
    std::filesystem::create_directories(fDir.Path() / "Log");
    RegisterTestConnectionType(fRegistry);
    fRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TDummyConnection, TDummyConnectionConfigData>());
    fRegistry.RegisterConnectionType(TConnectionTypeInfo::Create<TTimerConnection, TTimerConnectionConfigData>());
  }
  ~MainWindowFixture() override
  {
    fWindow.reset();
    EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
  }

  // The configuration file the engine loads.
  void WriteConfig(const std::string& iJson)
  {
    std::ofstream(fDir / "config.json") << iJson;
  }
  TMainForm& Open(TMainForm::TStartMode iStart = TMainForm::smInConstructor)
  {
    TEngineOptions options;
    options.DataFolder = fDir.Path().string() + "/";
    options.Registry = &fRegistry;
    options.LogDrainTimeout = std::chrono::milliseconds(500);
    options.MQTTBridgeFactory = fBridges;
    fWindow = std::make_unique<TMainForm>(std::move(options), MakeBuiltinFormRegistries(), nullptr, iStart);
    return *fWindow;
  }
  TEngine& Engine() { return fWindow->Engine(); }
  IPersistentObjectPtr SavedConfig() { return LoadStorageFromFile(fDir / "config.json")->AsObject(); }
  TConnectionState StateOf(const std::string& iID) { return Engine().GetConnectionState(iID).State; }
  // Delivers what the bus has for the window until iCondition holds.
  static bool Until(const std::function<bool()>& iCondition) { return ProcessEventsUntil(iCondition); }

  testutil::TTempDir fDir{"ordalink-main"};
  TConnectionTypeRegistry fRegistry;
  TScriptedPrompter fPrompter;
  TPrompterOverride fUse;
  TMQTTBridgeFactory fBridges;  // none unless a test sets one
  std::unique_ptr<TMainForm> fWindow;
};

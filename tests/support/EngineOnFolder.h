#pragma once
// A running engine on a data folder holding the given configuration file,
// with the connection types the test knows (support/TestedTypes.h) and its
// enabled connections started; a load error fails the test. Finalized when
// it goes.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/TestUtil.h"
#include "support/TestedTypes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

class TEngineOnFolder {
public:
  // iBridgeFactory, when given, gives the connections their MQTT bridges.
  TEngineOnFolder(const testutil::TTempDir& iDir, const std::string& iConfig, TMQTTBridgeFactory iBridgeFactory = {})
      : fLogFolder(iDir / "Log")
  {
    RegisterTestedConnectionTypes(fRegistry);
    CreateDataFolder(iDir.Path().string());
    testutil::WriteFile(iDir / "config.json", iConfig);
    TEngineOptions options;
    options.DataFolder = iDir.Path().string();
    options.Registry = &fRegistry;
    options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
    options.MQTTBridgeFactory = std::move(iBridgeFactory);
    fEngine = std::make_unique<TEngine>(std::move(options));
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
  }
  ~TEngineOnFolder() { fEngine->Finalize(); }

  TEngine& Engine() { return *fEngine; }
  // The cached value of a parameter as text, when one is known.
  std::optional<std::string> Value(const std::string& iConnection, const std::string& iParameter) const
  {
    TParameterState state;
    if (!fEngine->ParameterCache().TryGetParameterState(iConnection, iParameter, state) || !state.ValueKnown)
      return std::nullopt;
    return state.CurrentValue.ToString();
  }

  // The lines of the log files written so far (whole lines only).
  std::vector<TLogMessage> LoggedMessages() const { return LoggedMessages(fLogFolder); }
  // The same of the engine that ran on iDir.
  static std::vector<TLogMessage> LoggedMessages(const testutil::TTempDir& iDir) { return LoggedMessages(iDir / "Log"); }

private:
  static std::vector<TLogMessage> LoggedMessages(const std::filesystem::path& iLogFolder)
  {
    std::vector<TLogMessage> messages;
    if (!std::filesystem::is_directory(iLogFolder)) return messages;
    for (const std::filesystem::directory_entry& file : std::filesystem::directory_iterator(iLogFolder)) {
      std::istringstream lines(testutil::ReadFile(file.path()));
      for (std::string line; std::getline(lines, line);)
        if (!line.empty()) messages.push_back(TLogMessage::FromPersistentObject(ParsePersistentStorage(line)->AsObject()));
    }
    return messages;
  }

  std::filesystem::path fLogFolder;
  TConnectionTypeRegistry fRegistry;
  std::unique_ptr<TEngine> fEngine;
};

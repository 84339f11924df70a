#pragma once
// One connection of a protocol module on a real bus: built from its
// configuration text, written to through set-value messages, with what it
// reported recorded.

#include "Classes/BaseParameterConnection.h"
#include "support/BusRecorder.h"
#include "Classes/PersistentStorage.h"
#include "Classes/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "support/BusProbe.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

template <class TConfigData>
class TProtocolTestFixture {
public:
  TProtocolTestFixture() : fRecorder(fBus) { fContext.MessageBus = &fBus; }
  ~TProtocolTestFixture() { fConnection.reset(); }  // stopped before the bus goes

  // The configuration from its JSON text (ID "c1" unless the text has one).
  TConfigData& Configure(std::string_view iConfig)
  {
    fConfig = std::make_unique<TConfigData>();
    IPersistentObjectPtr config = ParsePersistentStorage(iConfig)->AsObject();
    if (!config->HasName("ID")) config->SetString("ID", "c1");
    fConfig->SetConfig(config);
    return *fConfig;
  }

  // Creates the connection over the configuration, with extra constructor
  // arguments (a clock); nothing is started.
  template <class TConnection, class... TArgs>
  TConnection& Create(TArgs&&... iArgs)
  {
    fConnection = TConnectionPtr(
        std::make_unique<TConnection>(fContext, *fConfig, std::forward<TArgs>(iArgs)...).release());
    return static_cast<TConnection&>(*fConnection);
  }

  void Write(std::string iParameter, TParameterValue iValue)
  {
    fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::Create(fConfig->ID, std::move(iParameter),
                                                                        std::move(iValue), "test"));
  }

  // Reports recorded so far (everything published before the call).
  std::vector<TParameterStateChangeMessage> States()
  {
    fRecorder.Drain();
    return fRecorder.States();
  }
  // Waits until at least iCount reports were recorded.
  std::vector<TParameterStateChangeMessage> WaitForStates(size_t iCount)
  {
    EXPECT_TRUE(WaitUntil([&] { return fRecorder.States().size() >= iCount; })) << "waiting for " << iCount;
    return States();
  }
  std::vector<std::string> Names(const std::vector<TParameterStateChangeMessage>& iStates)
  {
    std::vector<std::string> result;
    for (const auto& state : iStates) result.push_back(state.Parameter);
    return result;
  }
  void ClearStates() { fRecorder.Clear(); }

  std::vector<TLogMessage> Logs()
  {
    fRecorder.Drain();
    return fRecorder.Logs();
  }

  // The table of built-in types registers type iID as an "Internal" type
  // described as iDescription, whose configuration and connection classes are
  // the ones the registry creates (a connection created and stopped unstarted).
  template <class TConnection>
  void CheckRegistration(std::string_view iID, std::string_view iDescription)
  {
    TConnectionTypeRegistry registry;
    RegisterBuiltinConnectionTypes(registry);
    const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo(iID);
    EXPECT_EQ(info.Category, "Internal");
    EXPECT_EQ(info.Description, iDescription);
    std::unique_ptr<TBaseConnectionConfigData> config = info.ConfigDataClass.Create();
    EXPECT_EQ(config->GetTypeID(), iID);
    EXPECT_NE(dynamic_cast<TConfigData*>(config.get()), nullptr);
    TConnectionPtr connection = info.ConnectionClass.Create(fContext, *config);
    EXPECT_NE(dynamic_cast<TConnection*>(connection.get()), nullptr);
  }

  // Declared first: destroyed last, after every receiver on it.
  TSimpleMQBus fBus;
  TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::unique_ptr<TConfigData> fConfig;
  TConnectionPtr fConnection;
};

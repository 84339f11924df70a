#pragma once
// Connections on a real bus, for tests: the bus, a recorder of what is
// published on it, the context the connections are built with (timings and
// clocks included), an optional parameter cache, and the configurations and
// connections, owned in an order that stops every connection before its
// configuration goes and every receiver before the bus.
//
//   class FooConnection : public ::testing::Test, protected TConnectionsOnBus {};
//
//   TEST_F(FooConnection, EchoesWrites)
//   {
//     fContext.Timings.RetryInterval = 50ms;         // before the connection is built
//     TFooConnection& foo = AddConnection<TFooConnection>(R"({"Host":"127.0.0.1"})");  // ID "c1"
//     foo.Start();
//     Write("fader/1/on", TParameterValue::FromBoolean(true));  // to the connection added last
//     EXPECT_EQ(Names(WaitForStates(1)), std::vector<std::string>{"fader/1/on"});
//   }

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/BusProbe.h"
#include "support/BusRecorder.h"
#include "support/TestedTypes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class TConnectionsOnBus {
public:
  TConnectionsOnBus() : fRecorder(fBus)
  {
    fContext.MessageBus = &fBus;
    // A link a test ends is back within milliseconds, however short it was.
    fContext.Timings.MinReconnectDelay = std::chrono::milliseconds(5);
    fContext.Timings.MaxReconnectDelay = std::chrono::milliseconds(100);
  }
  ~TConnectionsOnBus() { fConnections.clear(); }  // every connection stops before its configuration goes

  // A parameter cache on the bus, handed to connections created from now on.
  TParameterCache& UseParameterCache()
  {
    if (!fCache) fCache = std::make_unique<TParameterCache>(fBus);
    fContext.ParameterCache = fCache.get();
    return *fCache;
  }

  // A connection (not started) of class TConnection over a new configuration
  // of class TConfigData (by default the one the connection runs on) read from
  // iConfig; the ID is "c1" when the configuration has none. The fixture owns
  // both.
  template <class TConnection, class TConfigData = typename TConnection::TConfigDataType>
  TConnection& AddConnection(const IPersistentObjectPtr& iConfig)
  {
    auto config = std::make_unique<TConfigData>();
    if (!iConfig->HasName("ID")) iConfig->SetString("ID", "c1");
    config->SetConfig(iConfig);
    fConnections.push_back(MakeConnection<TConnection>(fContext, *config));
    fConfigs.push_back(std::move(config));
    return static_cast<TConnection&>(*fConnections.back());
  }
  template <class TConnection, class TConfigData = typename TConnection::TConfigDataType>
  TConnection& AddConnection(std::string_view iConfig)
  {
    return AddConnection<TConnection, TConfigData>(ParsePersistentStorage(iConfig)->AsObject());
  }

  // Starts iConnection and waits for the end of a start that goes on after
  // Start returns (a log-in). Null when it runs; the error of a failed start
  // (thrown by Start or reported later).
  static std::exception_ptr StartToItsEnd(TBaseConnection& iConnection,
                                          std::chrono::milliseconds iTimeout = std::chrono::seconds(20))
  {
    auto ended = std::make_shared<std::promise<std::exception_ptr>>();
    std::future<std::exception_ptr> result = ended->get_future();
    try {
      if (iConnection.Start([ended](std::exception_ptr iError) { ended->set_value(std::move(iError)); }))
        return nullptr;
    } catch (...) {
      return std::current_exception();
    }
    if (result.wait_for(iTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "the start did not end";
      return nullptr;
    }
    return result.get();
  }

  // Stops and destroys the connection; its configuration stays.
  void RemoveConnection(const TBaseConnection& iConnection)
  {
    std::erase_if(fConnections, [&](const TConnectionPtr& iEntry) { return iEntry.get() == &iConnection; });
  }

  // iCount connections started, the configuration of the i-th (from 1) being
  // iConfigOf(i).
  template <class TConnection, class TConfigOf>
  std::vector<const TBaseConnection*> StartConnections(int iCount, TConfigOf iConfigOf)
  {
    std::vector<const TBaseConnection*> started;
    for (int i = 1; i <= iCount; ++i) {
      TConnection& connection = AddConnection<TConnection>(std::string_view(iConfigOf(i)));
      connection.Start();
      started.push_back(&connection);
    }
    return started;
  }
  // Stops and destroys iConnections; returns how long that took.
  std::chrono::steady_clock::duration RemoveConnections(const std::vector<const TBaseConnection*>& iConnections)
  {
    const auto start = std::chrono::steady_clock::now();
    for (const TBaseConnection* connection : iConnections) RemoveConnection(*connection);
    return std::chrono::steady_clock::now() - start;
  }

  // A set-value message, as a rule would send it, for connection iConnectionID
  // or for the connection added last.
  void WriteTo(std::string iConnectionID, std::string iParameter, TParameterValue iValue)
  {
    fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::Create(std::move(iConnectionID), std::move(iParameter),
                                                                        std::move(iValue), "test"));
  }
  void Write(std::string iParameter, TParameterValue iValue)
  {
    WriteTo(fConfigs.back()->ID, std::move(iParameter), std::move(iValue));
  }

  // Parameter reports recorded so far (everything published before the call).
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
  static std::vector<std::string> Names(const std::vector<TParameterStateChangeMessage>& iStates)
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

  // The type table registers type iID in iCategory, described as
  // iDescription, whose configuration and connection classes are the ones the
  // registry creates (a connection created and stopped unstarted).
  template <class TConnection>
  void CheckRegistration(std::string_view iID, std::string_view iCategory, std::string_view iDescription)
  {
    TConnectionTypeRegistry registry;
    RegisterTestedConnectionTypes(registry);
    const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo(iID);
    EXPECT_EQ(info.Category, iCategory);
    EXPECT_EQ(info.Description, iDescription);
    std::unique_ptr<TBaseConnectionConfigData> config = info.ConfigDataClass.Create();
    EXPECT_EQ(config->GetTypeID(), iID);
    EXPECT_NE(dynamic_cast<typename TConnection::TConfigDataType*>(config.get()), nullptr);
    TConnectionPtr connection = info.ConnectionClass.Create(fContext, *config);
    EXPECT_NE(dynamic_cast<TConnection*>(connection.get()), nullptr);
  }

  // Declared first: destroyed last, after every receiver on it.
  TSimpleMQBus fBus;
  TBusRecorder fRecorder;
  std::unique_ptr<TParameterCache> fCache;
  TConnectionContext fContext;
  std::vector<std::unique_ptr<TBaseConnectionConfigData>> fConfigs;
  std::vector<TConnectionPtr> fConnections;
};

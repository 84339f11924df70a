#pragma once
// Connections of one type on a real bus, for tests: the bus, a recorder of
// what they publish, the context they are built with, and the configurations
// and connections, owned in an order that stops every connection before its
// configuration and every receiver before the bus.

#include "Classes/BaseConnection.h"
#include "Classes/PersistentStorage.h"
#include "Classes/SimpleMQBus.h"
#include "support/BusRecorder.h"

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

template <class TConfigData>
class TConnectionsOnBus {
public:
  TConnectionsOnBus() : fRecorder(fBus) { fContext.MessageBus = &fBus; }

  // A connection (not started) over a configuration object the holder keeps;
  // iArgs go to the connection's constructor after the context and the configuration.
  template <class TConnection, class... TArgs>
  TConnection& AddConnection(const IPersistentObjectPtr& iConfig, TArgs&&... iArgs)
  {
    auto config = std::make_unique<TConfigData>();
    config->SetConfig(iConfig);
    fConnections.emplace_back(
        std::make_unique<TConnection>(fContext, *config, std::forward<TArgs>(iArgs)...).release());
    fConfigs.push_back(std::move(config));
    return static_cast<TConnection&>(*fConnections.back());
  }
  template <class TConnection, class... TArgs>
  TConnection& AddConnection(std::string_view iConfig, TArgs&&... iArgs)
  {
    return AddConnection<TConnection>(ParsePersistentStorage(iConfig)->AsObject(), std::forward<TArgs>(iArgs)...);
  }

  // Declared first: destroyed last, after every receiver on it.
  TSimpleMQBus fBus;
  TBusRecorder fRecorder;
  TConnectionContext fContext;
  std::vector<std::unique_ptr<TConfigData>> fConfigs;
  std::vector<TConnectionPtr> fConnections;
};

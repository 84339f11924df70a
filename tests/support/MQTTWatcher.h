#pragma once
// A subscriber on a test broker that records every message it receives, for
// tests that check what reached the broker.

#include "Classes/Net/MQTTClient.h"
#include "support/MosquittoBroker.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace testutil {

class TMQTTWatcher {
public:
  using TMessage = std::pair<std::string, std::string>;  // topic, payload

  // Connects to iBroker (its CA and user for TLS and password brokers) and
  // subscribes to iFilter; throws when that fails.
  TMQTTWatcher(const TMosquittoBroker& iBroker, const std::string& iFilter, const std::string& iURI = "")
  {
    fClient = std::make_unique<TMQTTClient>(iURI.empty() ? iBroker.Uri() : iURI, "");
    fClient->TrustStore = iBroker.CaFile();
    fClient->Username = iBroker.User();
    fClient->Password = iBroker.Password();
    // Values of up to 200 MB, for tests that send such.
    fClient->MaxPayload = size_t(256) << 20;
    fClient->OnMessageArrived = [this](std::string_view iTopic, std::string_view iPayload) {
      std::lock_guard lock(fLock);
      fMessages.emplace_back(iTopic, iPayload);
    };
    fClient->Connect({iFilter});
  }

  std::vector<TMessage> Messages() const
  {
    std::lock_guard lock(fLock);
    return fMessages;
  }
  size_t Count() const
  {
    std::lock_guard lock(fLock);
    return fMessages.size();
  }
  bool Has(const std::string& iTopic, const std::string& iPayload) const
  {
    std::lock_guard lock(fLock);
    return std::find(fMessages.begin(), fMessages.end(), TMessage(iTopic, iPayload)) != fMessages.end();
  }
  TMQTTClient& Client() { return *fClient; }

private:
  mutable std::mutex fLock;
  std::vector<TMessage> fMessages;
  std::unique_ptr<TMQTTClient> fClient;  // last: its events end before the records go
};

}  // namespace testutil

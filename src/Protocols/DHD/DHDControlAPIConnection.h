#pragma once
// The "DHDControlAPI" connection type: a DHD core's Control API, JSON
// messages over a WebSocket (DHDControlAPIProtocol.h). After authenticating
// with the token it reads and subscribes the configured node paths; every
// value that arrives becomes a parameter named by its path (never declared).
// Writes go back as "set" messages; "__rpc/out" sends free-form RPC
// messages and "__rpc/in" holds the payload of every RPC message received.

#include "Classes/Connections/BaseWebSocketConnection.h"

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

class TDHDControlAPIConnectionConfigData final
    : public TConnectionConfigDataClass<TDHDControlAPIConnectionConfigData, TBaseWebSocketConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "DHDControlAPI";
  static constexpr std::string_view ClassCategory = "DHD";
  static constexpr std::string_view ClassDescription = "DHD Control API";

  std::string URL;
  std::string Token;
  std::vector<std::string> Subscriptions;  // node paths such as /audio/mixers; empty entries allowed
  std::vector<int64_t> ExternalLists;      // external list numbers to register
  std::string CAFile;

  // "URL", "Token", "Subscriptions", "ExternalLists" (always written), then
  // "CAFile" when one is set.
  static const TSettingsTable& SettingsTable();

  std::string GetConnectionURL() const override;
  std::string GetCAFile() const override { return CAFile; }
};

class TDHDControlAPIConnection final
    : public TConnectionOf<TDHDControlAPIConnectionConfigData, TBaseJSONWebSocketConnection> {
public:
  using TConnectionOf::TConnectionOf;

protected:
  // Authenticates (the token stays out of the debug log).
  void OnConnected() override;
  void HandleJSON(const IPersistentStoragePtr& iMessage) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  // A "success": false answer, logged whole as compact JSON.
  void LogFailure(const IPersistentStorage& iMessage);

  // Failure answers ("success": false) are logged whole, one per burst.
  TLogBurst fFailureBurst;
};

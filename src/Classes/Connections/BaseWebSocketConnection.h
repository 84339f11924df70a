#pragma once
// Base of the connection types that talk to a device over one WebSocket
// client link (Net/WebSocketClient.h). A supervised link ("ConnectThread
// <ID>", steps on the connect pool, Net/SupervisedLink.h; an attempt holds no
// thread while the peer is silent) keeps the link open
// to the URL the configuration gives and reconnects when it ends; the
// client's event lane (on the worker pool) hand received messages
// to the type. The JSON layer assembles the text frames of a message and
// hands the parsed message on:
//
//   class TFooConfigData final : public TConnectionConfigDataClass<TFooConfigData, TBaseWebSocketConnectionConfigData> {
//     std::string GetConnectionURL() const override { return "ws://..."; }
//   };
//   class TFooConnection final : public TConnectionOf<TFooConfigData, TBaseJSONWebSocketConnection> {
//     void OnConnected() override { SendJSON(...); }              // the link's step
//     void HandleJSON(const IPersistentStoragePtr&) override;      // client's events
//   };
//
// Log lines: "Connecting to %s" and "Connected" (information), "Error
// connecting to server %s: %s" (error; the URL with its user information
// hidden), "Disconnected" (information) or "Disconnected, error code %s" with
// the close status key (error), after "Write error: no byte taken for %s"
// (error) when the peer stopped taking data; with "DebugLog" every message sent ("Send:
// %s") and received ("Receive: %s").
//
// Reconnecting follows the one reconnect policy (Net/ReconnectSupervisor.h):
// after a failed attempt every RetryInterval; after a link that died young
// after MinReconnectDelay, doubled up to MaxReconnectDelay, so a server that
// accepts and closes at once gets a few attempts a minute, not a flood.

#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Net/ReconnectSupervisor.h"
#include "Classes/Storage/PersistentStorageInterface.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

class TSupervisedLink;
class TWebSocketClient;

class TBaseWebSocketConnectionConfigData : public TBaseParameterConnectionConfigData {
public:
  // The URL to connect to ("ws://" or "wss://").
  virtual std::string GetConnectionURL() const = 0;
  // CA file that a "wss" peer is verified against besides the system's
  // trust store; empty: the context's trust store.
  virtual std::string GetCAFile() const { return {}; }
};

class TBaseWebSocketConnection : public TBaseParameterConnection {
public:
  using TConfigDataType = TBaseWebSocketConnectionConfigData;

  ~TBaseWebSocketConnection() override;

  const TBaseWebSocketConnectionConfigData& GetWebSocketConfigData() const
  {
    return static_cast<const TBaseWebSocketConnectionConfigData&>(fConfigData);
  }

protected:
  TBaseWebSocketConnection(const TConnectionContext& iContext, TBaseWebSocketConnectionConfigData& iConfigData);

  // Starts the supervised link.
  void DoStart() override;
  // Ends the supervised link and the link at once (no closing handshake with
  // a peer that takes nothing) before writes stop and the type releases its
  // own resources, so no client event reaches the type afterwards.
  void DoSwitchLinkOff() override;

  // Queues iText as one text message and returns at once (any thread), after
  // writing "Send: %s" with iLogText (the text itself when empty) to the
  // debug log. Throws EWebSocketError when the link is not open or the peer
  // is not taking data (see TWebSocketClient::SendText).
  void Send(const std::string& iText, std::string_view iLogText = {});
  // iMessage as compact JSON text through Send.
  void SendJSON(const IPersistentStoragePtr& iMessage, std::string_view iLogText = {});

  // A piece of a received message (client's events).
  virtual void MessageReceived(std::string_view iData, bool iText, bool iEndOfMessage) {}
  // The link is open (the link's step); an exception is logged as an error.
  virtual void OnConnected() {}
  // The link has ended (the link's step); an exception is logged as an error.
  virtual void OnDisconnected() {}

private:
  // The supervised link's hooks and its attempt (the link's steps).
  TReconnectHooks Hooks();
  void StartAttempt(bool iQuiet);
  std::optional<bool> AttemptOutcome();
  void ClientDisconnected(uint16_t iCloseCode);

  std::unique_ptr<TWebSocketClient> fClient;
  std::unique_ptr<TSupervisedLink> fLink;  // "ConnectThread <ID>"
  std::string fShownURL;  // the attempt's URL for log lines; the link's steps
};

class TBaseJSONWebSocketConnection : public TBaseWebSocketConnection {
protected:
  using TBaseWebSocketConnection::TBaseWebSocketConnection;

  // Assembles text messages and parses them: "Receive: %s" (debug) per
  // message, "No valid JSON" (warning) for one that does not parse; pieces
  // of binary messages are ignored.
  void MessageReceived(std::string_view iData, bool iText, bool iEndOfMessage) override;
  void OnDisconnected() override;

  // One parsed message (client's events); an exception is logged as an error.
  virtual void HandleJSON(const IPersistentStoragePtr& iMessage) {}

private:
  std::string fBuffer;  // the text message being assembled; client's events
};

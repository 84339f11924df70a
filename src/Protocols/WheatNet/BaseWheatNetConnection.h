#pragma once
// The WheatNet family: connections to WheatNet-IP devices over their
// automation port, one bracketed message (WNIPParser.h) per line.
//
// On every new link the connection asks for the system information ("<SYS?>")
// and starts a keep-alive ("KeepaliveTimer <ID>") that queries the type's
// keys at once and then every KeepaliveInterval seconds (limited to 5..30).
// A device that sends nothing for the read time-out (60 s) is taken for gone:
// the client logs "Read error: Read timeout", drops the link and connects
// again. Lines that do not parse are dropped silently.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/WheatNet/WNIPParser.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class TBaseWheatNetConnectionConfigData : public TBaseTCPConnectionConfigData {
public:
  static constexpr std::string_view ClassCategory = "Wheatstone";

  int32_t KeepaliveInterval = 30;  // seconds

  // The TCP rows, then "KeepaliveInterval" (always written, default 30).
  static const TSettingsTable& SettingsTable();

protected:
  // "system/model", "system/version", "system/autoversion".
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// The keep-alive period for a configured interval in seconds: limited to
// 5..30 s, in ms.
uint32_t WheatNetKeepaliveIntervalMs(int32_t iSeconds);

// Silence after which a WheatNet link is rebuilt, unless the context's
// ReadTimeout says otherwise.
inline constexpr uint32_t cWheatNetReadTimeout = 60000;  // ms

class TBaseWheatNetConnection : public TBaseTCPConnection {
public:
  using TConfigDataType = TBaseWheatNetConnectionConfigData;
  ~TBaseWheatNetConnection() override;

protected:
  TBaseWheatNetConnection(const TConnectionContext& iContext, TBaseWheatNetConnectionConfigData& iConfigData);

  // The key list of the keep-alive query ("MODEL" in the family, "TEMP" for the blade).
  virtual std::string KeepaliveQueryParameters() const { return "MODEL"; }

  // "<SYS?>" and the keep-alive (client event).
  void ClientNewConnection() override;
  // Stops the keep-alive (client event).
  void ClientDisconnected() override;
  // One line: parsed and handed to HandleMessage (client event).
  void ClientFrameReceived(const std::string& iLine) override;

  // The family's part of a received message: the model (first time after each
  // connect), software and automation versions from "SYS" replies. Types call
  // it first in their overrides.
  virtual void HandleMessage(const TWNIPMessage& iMessage);

  // One message line, or several in one write; raises "Not connected" while
  // there is no link.
  void SendMessage(const std::string& iLine);
  void SendMessages(const std::vector<std::string>& iLines);

  const TBaseWheatNetConnectionConfigData& fBaseWheatNetConfigData;

private:
  std::unique_ptr<TPeriodicTask> fKeepaliveTimer;  // while a link is up; client events only
  std::atomic<bool> fModelReceived{false};
};

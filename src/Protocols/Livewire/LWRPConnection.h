#pragma once
// The "LWRP" connection type: an audio-over-IP node speaking the Livewire
// Routing Protocol (text lines over TCP, default port 93). On every new link
// it logs in, asks for the version, subscribes to what the configuration
// declares, sets up level detection and starts the optional front-panel
// status poll; replies become parameters and writes become command lines.
//
//   device/name, device/product, device/model, device/version   text (read)
//   status/temperature, psu, poe, net0, net1      with FPSTAT polling (read)
//   source/N/{name,enabled,address,channels,gain,sendaddress}
//   destination/N/{name,address,channels,gain,up,receiveaddress}
//   gpi/N/pin/P, gpi/N/message, gpo/N/pin/P, gpo/N/message    (P = 1..5)
//   mixer/O/I                                     integer level, -1000: none
//   input/N/aessync
//   input/C/... and output/C/... silence and clip left/right/any/both
//
// A write is sent and not echoed: the parameter changes when the node
// reports the new state.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/Livewire/LWRPProtocol.h"

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>

class TLWRPConnectionConfigData final : public TTCPConnectionConfigDataClass<TLWRPConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "LWRP";
  static constexpr std::string_view ClassCategory = "Axia/Telos";
  static constexpr std::string_view ClassDescription = "Livewire Routing Protocol (LWRP)";
  static constexpr int DefaultPort = 93;

  std::string Password;       // sent with the login
  bool InvertLogic = true;    // an electrically high GPIO pin is false
  bool WriteableGPIs = false; // GPI pins take writes
  int32_t DestinationCount = 0;
  int32_t SourceCount = 0;
  int32_t GPICount = 0;
  int32_t GPOCount = 0;
  int32_t MixpointCount = 0;  // outputs and inputs both run 1..MixpointCount
  int32_t InputCount = 0;     // inputs whose AES sync state is declared
  TLevelDetectConfig LevelDetectConfig{};
  bool FPSTATEnabled = false;
  int32_t FPSTATInterval = 15; // seconds

  // The mixer size in use: MixpointCount within 0..cLWRPMaxMixpoints.
  int MixpointsInUse() const;

  // The TCP rows, then "Password", the six counts, "InvertLogic",
  // "WriteableGPIs", "FPSTATEnabled", "FPSTATInterval" (each only when not
  // its default) and "LevelDetect" (always; only channels that differ from
  // the defaults, only types that hold a channel).
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TLWRPConnection final : public TConnectionOf<TLWRPConnectionConfigData, TBaseTCPConnection> {
public:
  TLWRPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TLWRPConnection() override;

protected:
  void DoStart() override;
  // The connect sequence (client event).
  void ClientNewConnection() override;
  // Stops the front-panel status poll; the GPIO, mixer and level state stays.
  void ClientDisconnected() override;
  void ClientFrameReceived(const std::string& iLine) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  TLWRPReplyHandler fReplies;                   // client events only
  std::unique_ptr<TPeriodicTask> fFPSTATTimer;  // while a link is up; client events only
};

// The FPSTAT poll's pause for a configured interval in seconds: at least one
// unit (a zero or negative interval would poll without pause).
std::chrono::milliseconds LWRPFPSTATInterval(int32_t iSeconds, std::chrono::milliseconds iUnit);

// Asks the node at iHost:iPort for its version line, with a connection of its
// own (for the dialog): sends "VER" and returns the first line of the reply.
// ESocketError when the connection fails, breaks or the reply does not come
// within iReadTimeout; a stop request on iStop ends it at once.
std::string RetrieveLWRPVersionLine(const std::string& iHost, int iPort,
                                    std::chrono::milliseconds iConnectTimeout = std::chrono::seconds(10),
                                    std::chrono::milliseconds iReadTimeout = std::chrono::seconds(10),
                                    std::stop_token iStop = {});

#pragma once
// The "DHDECP" connection type: a DHD mixing console over its External
// Control Protocol (DHDECPProtocol.h). The configuration describes the
// console's elements; the connection subscribes to what the user marked,
// turns reported frames into parameter updates and writes into frames.
//
//   logic/N                                  N = 1..4095
//   channel/C/start|pfl|level|timedlevel|label   C = 1..250
//   mixer/M/fader/F/start|pfl|level|timedlevel   M = 1..4, F = 1..48
//   potentiometer/P                          P = 1..512
//   metering/K/left|right|correlation|level|momentary|short   enabled meters
//   routing/<audio ID>                       configured outputs and their mono channels

#include "Classes/Connections/BaseTCPConnection.h"
#include "Classes/Work/PeriodicTask.h"
#include "Protocols/DHD/DHDECPProtocol.h"

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

enum TDHDECPLevelNotification { lnNone, lnChannel, lnFader };

constexpr auto EnumTableOf(TDHDECPLevelNotification)
{
  return MakeEnumTable<TDHDECPLevelNotification>("ln", {
      {.Value = lnNone, .Key = "None", .Caption = "Off"},
      {.Value = lnChannel, .Key = "Channel", .Caption = "Channel-based"},
      {.Value = lnFader, .Key = "Fader", .Caption = "Fader-based"},
  });
}
using TDHDECPLevelNotifications = TEnumSet<TDHDECPLevelNotification>;

enum TDHDMeteringMode { mmStereo, mmStereoC, mmMono, mmLoudness };

constexpr auto EnumTableOf(TDHDMeteringMode)
{
  return MakeEnumTable<TDHDMeteringMode>("mm", {
      {.Value = mmStereo, .Key = "Stereo", .Caption = "Level (stereo)"},
      {.Value = mmStereoC, .Key = "StereoC", .Caption = "Level (stereo + correlation)"},
      {.Value = mmMono, .Key = "Mono", .Caption = "Level (mono)"},
      {.Value = mmLoudness, .Key = "Loudness", .Caption = "Loudness"},
  });
}

// --- Element records (copied whole between the configuration and the dialog) ---

struct TDHDECPLogicConfig {
  std::string Name;         // caption from the console's configuration export
  std::string Description;  // the user's text
  bool Request = false;     // ask for the state after connecting
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

struct TDHDECPChannelConfig {
  std::string Name;
  std::string Description;
  int32_t LogicBase = 0;  // above 0: this logic is the start state, the next one the PFL state
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

struct TDHDECPFaderConfig {
  std::string Description;
};

struct TDHDECPPotentiometerConfig {
  std::string Name;
  std::string Description;
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

struct TDHDECPMeteringConfig {
  std::string Name;
  std::string Description;
  bool Enabled = false;  // subscribe and declare this meter
  TDHDMeteringMode Mode = mmStereo;
  const std::string& GetDescriptionOrName() const { return Description.empty() ? Name : Description; }
};

struct TDHDECPRoutingConfig {
  TDHDAudioID AudioID = 0;
  std::string Name;
  std::string Description;
  TDHDAudioID RightChannel = 0;  // mono inputs: the partner channel (0 = none); kept, not used on the wire
  bool Request = false;          // outputs: ask for the source after connecting
  // Description, else Name, else the audio ID in hex.
  std::string GetCaption() const;
};

class TDHDECPConnectionConfigData final : public TTCPConnectionConfigDataClass<TDHDECPConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "DHDECP";
  static constexpr std::string_view ClassCategory = "DHD";
  static constexpr std::string_view ClassDescription = "DHD ECP";
  static constexpr int DefaultPort = cDHDECPDefaultPort;

  // Neither stored nor offered: every connection reads audio IDs the Series 52 way.
  TDHDECPDeviceType DeviceType = dtSeries52;
  std::array<TDHDECPLogicConfig, cDHDECPLogicCount> LogicConfig;                // logic n at n - 1
  std::array<TDHDECPChannelConfig, cDHDECPChannelCount> ChannelConfig;          // channel c at c - 1
  std::array<std::array<TDHDECPFaderConfig, cDHDECPFaderCount>, cDHDECPMixerCount> FaderConfig;
  std::array<TDHDECPPotentiometerConfig, cDHDECPPotentiometerCount> PotentiometerConfig;
  std::array<TDHDECPMeteringConfig, cDHDECPMeterCount> MeteringConfig;
  std::vector<TDHDECPRoutingConfig> RoutingConfig;  // inputs and outputs, in file order
  TDHDECPLevelNotification LevelNotification = lnChannel;
  bool CrosspointNotification = false;
  int32_t KeepaliveLogic = 0;  // polled as a keep-alive; 0: none

  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

// One parameter update that a frame stands for.
struct TDHDECPUpdate {
  std::string Parameter;
  TParameterValue Value;
};

// A write carried out: the frames to send (together) and what to publish.
struct TDHDECPWrite {
  std::vector<TDHDECPFrame> Frames;
  std::vector<TDHDECPUpdate> Updates;  // published after sending (routing channels)
  bool Echo = false;
  std::optional<TParameterValue> EchoValue;  // empty: the written value
};

// What frames and writes mean for one configuration: no sockets, no threads.
// Receive runs on the reader alone (it changes the aggregated routing
// assignments); Write only reads what the constructor built.
class TDHDECPMessages {
public:
  // Raises the duplicate error when two output entries name the same
  // stereo or surround audio ID.
  explicit TDHDECPMessages(const TDHDECPConnectionConfigData& iConfig);

  // The frames of a new link before the logic requests (level and crosspoint
  // notification, meter subscriptions), the logics to request, and the
  // routing requests that follow them.
  std::vector<TDHDECPFrame> NotificationFrames() const;
  std::vector<int> RequestedLogics() const;
  std::vector<TDHDECPFrame> RoutingRequestFrames() const;
  static TDHDECPFrame LogicRequestFrame(int iLogic);

  // The updates of one frame from the console, in publishing order; a logic
  // report also gives its number (for the request queue).
  std::vector<TDHDECPUpdate> Receive(const TDHDECPFrame& iFrame, std::optional<int>& oReportedLogic);

  // The write of iValue to iParameter; nothing when it is not handled. A
  // number in the name too large to read raises std::runtime_error.
  std::optional<TDHDECPWrite> Write(const std::string& iParameter, const TParameterValue& iValue) const;

private:
  std::optional<TDHDECPWrite> FaderWrite(uint8_t iMixer, uint8_t iIndex, bool iIsChannel, const std::string& iKind,
                                         const TParameterValue& iValue) const;
  std::optional<TDHDECPWrite> RoutingWrite(TDHDAudioID iOutput, const TParameterValue& iValue) const;
  void ReceiveCrosspoint(const TDHDECPFrame& iFrame, std::vector<TDHDECPUpdate>& ioUpdates);

  const TDHDECPConnectionConfigData& fConfig;
  const TDHDECPDeviceType fDeviceType;
  std::map<TDHDAudioID, std::unique_ptr<TDHDECPAggregatedRoutingInfo>> fAggregatedRoutingInfo;
  std::map<TDHDAudioID, TDHDECPAggregatedRoutingInfo*> fAggregatedRoutingDict;  // mono ID -> its group
  std::map<std::vector<TDHDAudioID>, TDHDAudioID> fReverseAudioIDMap;           // mono IDs -> input entry
};

// The time an unanswered logic request may hold the queue, and the pause
// between keep-alive requests, in units of the context's poll interval unit
// (one second in the program).
inline constexpr int cDHDECPLogicRequestTimeoutUnits = 5;
inline constexpr int cDHDECPKeepaliveUnits = 30;
// Parameters taken from the console's reports beyond the configured ones: as
// many as there are logic numbers a frame can carry (a console has at most
// 4095 logics, 4 x 48 faders and a few thousand routing outputs).
inline constexpr size_t cDHDECPMaxReportedParameters = 65536;
// Read time-out while a keep-alive runs, unless the context's ReadTimeout says otherwise.
inline constexpr uint32_t cDHDECPKeepaliveReadTimeout = 60000;  // ms

class TDHDECPConnection final : public TConnectionOf<TDHDECPConnectionConfigData, TBaseTCPConnection> {
public:
  TDHDECPConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);
  ~TDHDECPConnection() override;

protected:
  void DoStop() override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;
  // The connect sequence: notifications, meter subscriptions, the first logic
  // request, routing requests, the keep-alive.
  void ClientNewConnection() override;
  void ClientDisconnected() override;
  // One 16-byte frame from the console (client event).
  void ClientFrameReceived(const std::string& iFrame) override;

private:
  // Writes the frames in one piece and logs each as "send: %s".
  void SendPackets(const std::vector<TDHDECPFrame>& iFrames);
  void SendPacket(const TDHDECPFrame& iFrame) { SendPackets({iFrame}); }
  void RequestLogic(const std::optional<int>& iLogic);
  void CheckLogicRequestTimeout();
  void StopTimers();

  TDHDECPMessages fMessages;
  std::mutex fLogicRequestLock;  // guards the queue; held while the next request goes out
  TDHDECPLogicRequestQueue fLogicRequestQueue;
  // Both run only while a link is up; made and freed in client events.
  std::unique_ptr<TPeriodicTask> fKeepaliveTimer;
  std::unique_ptr<TPeriodicTask> fLogicRequestTimer;
};

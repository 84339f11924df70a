#pragma once
// The "Videohub" connection type: a video router speaking the Videohub
// Ethernet Protocol over TCP (default port 9990). The router sends its state
// on its own after the link comes up and whenever something changes; output
// routings and locks become parameters, and writing one sends a block.
//
// Parameters, ports counted from 0 as on the wire, for each configured output k:
//   output/k/routing   integer, the input shown on output k (read-write)
//   output/k/locked    text, the lock letter as the router sends it (read-write:
//                      O takes the lock, U releases it, F forces it free)
// and, undeclared, device/present, device/name, device/model, device/uniqueid.

#include "Classes/Connections/BaseTCPConnection.h"
#include "Protocols/Videohub/VideohubProtocol.h"

#include <chrono>

class TVideohubConnectionConfigData final : public TTCPConnectionConfigDataClass<TVideohubConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "Videohub";
  static constexpr std::string_view ClassCategory = "Blackmagic";
  static constexpr std::string_view ClassDescription = "Videohub Ethernet Protocol";
  static constexpr int DefaultPort = 9990;
  // Ports of one kind: the largest router has 288 inputs and 288 outputs.
  static constexpr int cMaxPortCount = 288;

  // Port counts and labels per kind, in the order of TVideohubConnectionType.
  TVideohubDeviceProperties ConnectionTypeInfo;

  int NumInputs() const { return ConnectionTypeInfo[ctInputs].Count; }
  int NumProcessingUnits() const { return ConnectionTypeInfo[ctProcessingUnits].Count; }
  int NumOutputs() const { return ConnectionTypeInfo[ctOutputs].Count; }
  int NumMonitoringOutputs() const { return ConnectionTypeInfo[ctMonitoringOutputs].Count; }
  int NumSerialPorts() const { return ConnectionTypeInfo[ctSerialPorts].Count; }

  // The TCP rows, then "DeviceProperties": one object per kind with "Count"
  // and "Labels", always written.
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TVideohubConnection final : public TConnectionOf<TVideohubConnectionConfigData, TBaseTCPConnection> {
public:
  TVideohubConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void ClientDisconnected() override;
  void ClientFrameReceived(const std::string& iLine) override;
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  TVideohubBlockReader fBlockReader;  // the client's events only (one at a time)
};

// Reads the router's greeting into ioReader, on the calling thread, with a
// connection of its own: connect within iConnectTimeout, then read until "END
// PRELUDE:" or until iReadTime has passed (what was read so far stays).
// ESocketError when the connection fails or breaks, and "Read timeout" when
// the time passed without a device or label block. A stop request on iStop
// ends it at once.
void RetrieveVideohubDeviceProperties(const std::string& iHost, int iPort, TVideohubPreludeReader& ioReader,
                                      std::chrono::milliseconds iConnectTimeout = std::chrono::seconds(10),
                                      std::chrono::milliseconds iReadTime = std::chrono::seconds(5),
                                      std::stop_token iStop = {});

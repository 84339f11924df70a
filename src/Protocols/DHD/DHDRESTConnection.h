#pragma once
// The "DHDREST" connection type: writes labels, snapshot loads and picture
// uploads to a DHD console's HTTP interface (DHDRESTProtocol.h). It only
// writes and keeps no link open.
//
//   channel/N/label, channel/N/snapshot (N 1..250), globallabel/N (1..500),
//   mixer/N/snapshot (1..4), picture/N (1..70; a file name)   (write)

#include "Classes/Connections/BaseRequestConnection.h"

class TDHDRESTConnectionConfigData final
    : public TConnectionConfigDataClass<TDHDRESTConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "DHDREST";
  static constexpr std::string_view ClassCategory = "DHD";
  static constexpr std::string_view ClassDescription = "DHD REST API";
  static constexpr int32_t DefaultPort = 80;

  std::string Host;
  int32_t Port = DefaultPort;
  std::string Token;
  std::string PictureFolder;

  // "Host", "Port" (a missing key keeps the port), "Token", "PictureFolder".
  static const TSettingsTable& SettingsTable();

protected:
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TDHDRESTConnection final : public TConnectionOf<TDHDRESTConnectionConfigData, TBaseRequestConnection> {
public:
  TDHDRESTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  // One request per write, in the write queue's order, waiting on the
  // reactor; an HTTP error status, a time-out or a missing picture fails the
  // write.
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  const int fReadTimeout;  // ms
};

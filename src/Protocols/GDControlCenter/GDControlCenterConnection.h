#pragma once
// The "GDControlCenter" connection type: drives a ControlCenter-IP KVM matrix
// with prepared XML command files. Writing a file's name (from the pick list
// of the folder's "*.xml" files) to "send" opens a TCP connection to the
// matrix, sends the file's bytes unchanged and closes the connection; writes
// go one after the other.

#include "Classes/Connections/BaseRequestConnection.h"

#include <cstdint>
#include <string>

class TGDControlCenterConnectionConfigData final
    : public TConnectionConfigDataClass<TGDControlCenterConnectionConfigData, TBaseParameterConnectionConfigData> {
public:
  static constexpr std::string_view ClassID = "GDControlCenter";
  static constexpr std::string_view ClassCategory = "G&D";
  static constexpr std::string_view ClassDescription = "ControlCenter-IP";
  static constexpr int32_t DefaultPort = 2786;

  std::string Host;
  int32_t Port = DefaultPort;
  std::string XMLFolder;

  // "Host", "Port" (group "Network Connection") and "XMLFolder" (the dialog's
  // folder group), all always written.
  static const TSettingsTable& SettingsTable();

protected:
  // "send", with the pick list read from the folder each time.
  void DoEnumerateParameters(const TAddParameterProc& iAdd) const override;
};

class TGDControlCenterConnection final
    : public TConnectionOf<TGDControlCenterConnectionConfigData, TBaseRequestConnection> {
public:
  // A write waits the context's ConnectTimeout (10 s) for the matrix to accept.
  TGDControlCenterConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData);

protected:
  void DoSetParameter(TSetParameterInfo& ioInfo) override;

private:
  const uint32_t fConnectTimeoutMs;
};

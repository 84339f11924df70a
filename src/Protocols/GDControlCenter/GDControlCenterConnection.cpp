#include "Protocols/GDControlCenter/GDControlCenterConnection.h"

#include "Classes/Net/SimpleTCPClient.h"
#include "Protocols/GDControlCenter/GDControlCenterProtocol.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace {

constexpr std::string_view cSendParameter = "send";

std::string ReadCommandFile(const std::filesystem::path& iPath)
{
  std::error_code error;
  if (!std::filesystem::is_regular_file(iPath, error))
    throw std::runtime_error(fmt::sprintf("Cannot open file \"%s\": no such file", iPath.string()));
  std::ifstream file(iPath, std::ios::binary);
  if (!file) throw std::runtime_error(fmt::sprintf("Cannot open file \"%s\": %s", iPath.string(), std::strerror(errno)));
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

}  // namespace

// ---------------------------------------------------------------------------
// TGDControlCenterConnectionConfigData

const TSettingsTable& TGDControlCenterConnectionConfigData::SettingsTable()
{
  using T = TGDControlCenterConnectionConfigData;
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host).Caption("IP/Hostname:").Group("Network Connection"),
      Setting("Port", &T::Port, DefaultPort)
          .Limits(1, 65535, "Port %d is not between %d and %d")
          .Caption("Port:")
          .Group("Network Connection"),
      Setting("XMLFolder", &T::XMLFolder),  // the dialog's folder group
  });
  return cTable;
}

void TGDControlCenterConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  TParameterValueDefinition definition = TParameterValueDefinition::NewString();
  definition.StringPickList = GDControlCenterPickList(GDControlCenterCommandNames(XMLFolder));
  iAdd(TParameterInfo::Create(std::string(cSendParameter), "Send XML file", "", std::move(definition), paWrite));
}

// ---------------------------------------------------------------------------
// TGDControlCenterConnection

TGDControlCenterConnection::TGDControlCenterConnection(const TConnectionContext& iContext,
                                                       TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fConnectTimeoutMs(static_cast<uint32_t>(std::clamp<int64_t>(iContext.Timings.ConnectTimeout.count(), 0, UINT32_MAX)))
{
}

void TGDControlCenterConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (ioInfo.Parameter != cSendParameter) return;
  const TGDControlCenterConnectionConfigData& config = ConfigData();
  // The value names a file in the folder, never a path elsewhere; the file is
  // read before connecting, so a wrong name sends nothing.
  const std::string fileName = GDControlCenterCommandFileName(ioInfo.Value.ToString());
  // Without a folder the name would be looked up in the working directory.
  if (config.XMLFolder.empty()) throw std::runtime_error(fmt::sprintf("Cannot open file \"%s\": no XML folder set", fileName));
  const std::string bytes = ReadCommandFile(std::filesystem::path(config.XMLFolder) / fileName);
  if (config.Port < 1 || config.Port > 65535) throw std::runtime_error(fmt::sprintf("Invalid port %d", config.Port));
  // One connection per command, closed before the next write is taken; a
  // stop ends the connect or the write at once.
  const std::unique_ptr<TTCPLink> link = ConnectTCPLink(config.Host, config.Port, fConnectTimeoutMs, 0, RequestStopToken());
  link->WriteBytes(bytes);
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

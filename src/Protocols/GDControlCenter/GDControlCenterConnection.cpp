#include "Protocols/GDControlCenter/GDControlCenterConnection.h"

#include "Classes/Net/OneOffTCPLink.h"
#include "Protocols/GDControlCenter/GDControlCenterProtocol.h"

#include <fmt/printf.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>

namespace {

constexpr std::string_view cSendParameter = "send";

using TCommandBytes = TStreamConnection::TBuffer;

// The bytes of the command files being sent, shared by every send of the
// same unchanged file: many matrices sent one large file at once hold it in
// memory once. A file that changed on disk (another size, time or file) is
// read anew; bytes no send holds any more are gone.
class TCommandFiles {
public:
  static TCommandFiles& Shared()
  {
    static TCommandFiles files;
    return files;
  }

  TCommandBytes Read(const std::filesystem::path& iPath)
  {
    struct stat info{};
    if (::stat(iPath.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
      throw std::runtime_error(fmt::sprintf("Cannot open file \"%s\": no such file", iPath.string()));
    const TIdentity identity{info.st_dev, info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    {
      std::lock_guard lock(fLock);
      if (const auto known = fFiles.find(iPath.string()); known != fFiles.end() && known->second.Identity == identity)
        if (TCommandBytes bytes = known->second.Bytes.lock()) return bytes;
    }
    std::ifstream file(iPath, std::ios::binary);
    if (!file) throw std::runtime_error(fmt::sprintf("Cannot open file \"%s\": %s", iPath.string(), std::strerror(errno)));
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(std::max<off_t>(info.st_size, 0)));
    file.read(reinterpret_cast<char*>(bytes->data()), std::streamsize(bytes->size()));
    bytes->resize(size_t(file.gcount()));
    std::lock_guard lock(fLock);
    std::erase_if(fFiles, [](const auto& iEntry) { return iEntry.second.Bytes.expired(); });
    fFiles[iPath.string()] = {identity, bytes};
    return bytes;
  }

private:
  struct TIdentity {
    dev_t Device;
    ino_t Node;
    off_t Size;
    time_t Seconds;
    long Nanoseconds;
    bool operator==(const TIdentity&) const = default;
  };
  struct TEntry {
    TIdentity Identity;
    std::weak_ptr<const std::vector<uint8_t>> Bytes;
  };
  std::mutex fLock;
  std::map<std::string, TEntry> fFiles;
};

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
  TCommandBytes bytes = TCommandFiles::Shared().Read(std::filesystem::path(config.XMLFolder) / fileName);
  if (config.Port < 1 || config.Port > 65535) throw std::runtime_error(fmt::sprintf("Invalid port %d", config.Port));
  TOneOffTCPSend send{.Host = config.Host,
                      .Port = config.Port,
                      .ConnectTimeout = std::chrono::milliseconds(fConnectTimeoutMs),
                      .Stop = RequestStopToken()};
  // One connection per command, closed before the next write is taken; the
  // write waits for it without a thread, and a stop ends it at once.
  const TWriteCompletion done = DeferWrite();
  SendOverOneOffTCPLink(std::move(send), std::move(bytes), [done, request = TrackRequest()](const std::string& iError) {
    done.Finish([iError](TSetParameterInfo& ioWrite) {
      if (!iError.empty()) throw std::runtime_error(iError);
      ioWrite.Handled = true;
      ioWrite.Echo = true;
    });
  });
}

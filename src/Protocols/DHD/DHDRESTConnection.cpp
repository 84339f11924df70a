/*
 * Describes the DHD REST connection's settings and parameters, and turns each parameter write into
 * one HTTP request to the console. SettingsTable and DoEnumerateParameters describe the
 * configuration and the write-only parameters. DoSetParameter asks DHDRESTRequestFor which request
 * a write stands for. It builds the URL from the configured host and port and hands a fresh HTTP
 * client to SendForWrite. A picture goes out as a multipart POST with a file from the picture
 * folder; every other write is a plain GET.
 */
#include "Protocols/DHD/DHDRESTConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Protocols/DHD/DHDRESTProtocol.h"

#include <fmt/printf.h>

#include <algorithm>

namespace {

// Fallback read time-out. The constructor uses it only when the context's ReadTimeout is zero or
// negative; a positive one is clamped to INT32_MAX and used instead.
constexpr int cDHDRESTReadTimeout = 10000;  // ms

}  // namespace

// ---------------------------------------------------------------------------
// TDHDRESTConnectionConfigData

const TSettingsTable& TDHDRESTConnectionConfigData::SettingsTable()
{
  using T = TDHDRESTConnectionConfigData;
  // Built once as a function-local static on top of the base table. A stored configuration without
  // "Port" keeps the current port, and a port outside 1..65535 is refused by the limits.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("Host", &T::Host).Caption("IP/Hostname:").Group("Network Connection"),
      Setting("Port", &T::Port, DefaultPort).MissingKeepsCurrent().Limits(1, 65535).Caption("Port:").Group("Network Connection"),
      Setting("Token", &T::Token).Caption("Auth Token:").Group("Network Connection").Control(TSettingControl::Password),
      Setting("PictureFolder", &T::PictureFolder).Caption("Picture Folder:").Group("Settings"),
  });
  return cTable;
}

// Lists every write-only parameter, 250×2 + 500 + 4 + 70 = 1074 in all, in the same name forms
// that DHDRESTRequestFor parses. Channel snapshots are declared as integers, mixer snapshots as
// strings.
void TDHDRESTConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Each entry gets an empty third field and write-only access.
  const auto add = [&](std::string iName, std::string iCaption, TParameterValueDefinition iDefinition) {
    iAdd(TParameterInfo::Create(std::move(iName), std::move(iCaption), "", std::move(iDefinition), paWrite));
  };
  for (int channel = 1; channel <= cDHDRESTChannelCount; ++channel) {
    add(fmt::sprintf("channel/%d/label", channel), fmt::sprintf("Channel %d Label", channel),
        TParameterValueDefinition::NewString());
    add(fmt::sprintf("channel/%d/snapshot", channel), fmt::sprintf("Channel %d Load Snapshot", channel),
        TParameterValueDefinition::NewInteger());
  }
  for (int label = 1; label <= cDHDRESTGlobalLabelCount; ++label)
    add(fmt::sprintf("globallabel/%d", label), fmt::sprintf("Global Label %d", label), TParameterValueDefinition::NewString());
  for (int mixer = 1; mixer <= cDHDRESTMixerCount; ++mixer)
    add(fmt::sprintf("mixer/%d/snapshot", mixer), fmt::sprintf("Mixer %d Load Snapshot", mixer),
        TParameterValueDefinition::NewString());
  for (int picture = 1; picture <= cDHDRESTPictureCount; ++picture)
    add(fmt::sprintf("picture/%d", picture), fmt::sprintf("Upload picture %d", picture), TParameterValueDefinition::NewString());
}

// ---------------------------------------------------------------------------
// TDHDRESTConnection

TDHDRESTConnection::TDHDRESTConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fReadTimeout(iContext.Timings.ReadTimeout.count() > 0
                       ? static_cast<int>(std::min<int64_t>(iContext.Timings.ReadTimeout.count(), INT32_MAX))
                       : cDHDRESTReadTimeout)
{
}

// The base class gets the write first; when it handled the write, nothing is sent. A parameter
// DHDRESTRequestFor does not know, or a number outside its range, returns without setting Handled.
void TDHDRESTConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  TConnectionOf::DoSetParameter(ioInfo);
  if (ioInfo.Handled) return;
  const TDHDRESTConnectionConfigData& config = ConfigData();
  const std::optional<TDHDRESTRequest> request = DHDRESTRequestFor(ioInfo.Parameter, ioInfo.Value, config.Token);
  if (!request) return;
  const bool ipv6 = config.Host.find(':') != std::string::npos;
  const std::string url =
      fmt::sprintf(ipv6 ? "http://[%s]:%d%s" : "http://%s:%d%s", config.Host, config.Port, request->Target);
  // A new client for each request, carrying the read time-out in milliseconds.
  auto http = std::make_shared<TIdHTTPEx>(true, fReadTimeout);
  // A PictureNumber above zero marks an upload. DHDRESTPicturePath throws for an empty, absolute
  // or ".."-stepping name before any request is queued.
  if (request->PictureNumber > 0) {
    const std::string path = DHDRESTPicturePath(request->PictureName, config.PictureFolder);
    // The POST target has no query string, so the token and the picture number go along as form
    // fields.
    SendForWrite(http, TIdHTTPRequest::PostFormData(
                           url, {TIdFormDataPart::Field("Token", config.Token),
                                 TIdFormDataPart::Field("ObjectID", std::to_string(request->PictureNumber)),
                                 TIdFormDataPart::File("file", path, DHDRESTPictureContentType(path))}));
  } else {
    SendForWrite(http, TIdHTTPRequest::Get(url));  // the reply says nothing worth keeping
  }
}

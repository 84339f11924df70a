#include "Protocols/HTTPClient/HTTPClientConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"

#include <algorithm>

// ---------------------------------------------------------------------------
// THTTPClientConnectionConfigData

namespace {

void WriteParseMode(const THTTPClientConnectionConfigData& iData, IPersistentObject& iConfig)
{
  iConfig.SetString("ParseMode", TEnum<THTTPClientParseMode>::ToKey(iData.ParseMode));
}

void ReadParseMode(THTTPClientConnectionConfigData& iData, const IPersistentObjectPtr& iConfig)
{
  iData.ParseMode = TEnum<THTTPClientParseMode>::FromKeyDef(iConfig->FindString("ParseMode", ""), pmNone);
}

}  // namespace

const TSettingsTable& THTTPClientConnectionConfigData::SettingsTable()
{
  using T = THTTPClientConnectionConfigData;
  // The dialog's "Options" group (interval, polling, parse mode) is its own.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      Setting("URL", &T::URL).Caption("URL:").Group("HTTP Server"),
      Setting("AuthUser", &T::AuthUser).Caption("Auth User:").Group("HTTP Server"),
      Setting("AuthPassword", &T::AuthPassword).Caption("Auth Password:").Group("HTTP Server")
          .Control(TSettingControl::Password),
      Setting("AuthToken", &T::AuthToken).Caption("Auth Token:").Group("HTTP Server"),
      Setting("PollingEnabled", &T::PollingEnabled, true),
      // ms; at least 100 so that a server is asked at most ten times a second.
      Setting("PollingInterval", &T::PollingInterval, DefaultPollingInterval).Limits(100, 86400000),
      CustomSetting("ParseMode", &WriteParseMode, &ReadParseMode),
      // A private CA trusted besides the system store; written only when set.
      Setting("CAFile", &T::CAFile).OmitDefault().Caption("CA file (optional):").Group("HTTP Server"),
  });
  return cTable;
}

void THTTPClientConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  iAdd(TParameterInfo::Create("poll", "", "", TParameterValueDefinition::NewTrigger(), paWrite));
  if (ParseMode == pmNone)
    iAdd(TParameterInfo::Create("data", "data", "", TParameterValueDefinition::NewString(), paRead));
}

// ---------------------------------------------------------------------------
// THTTPClientConnection

THTTPClientConnection::THTTPClientConnection(const TConnectionContext& iContext,
                                             TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fReadTimeout(iContext.Timings.ReadTimeout.count() > 0
                       ? static_cast<int>(std::min<int64_t>(iContext.Timings.ReadTimeout.count(), INT32_MAX))
                       : cHTTPClientReadTimeout)
{
}

THTTPClientConnection::~THTTPClientConnection()
{
  // Normally Stop has ended the periodic task; a failed start may not have.
  fPollTimer.reset();  // the task's runs end before anything they use
}

void THTTPClientConnection::DoStart()
{
  TBaseRequestConnection::DoStart();
  if (!ConfigData().PollingEnabled) return;
  const auto interval = static_cast<uint32_t>(std::max(ConfigData().PollingInterval, 1));
  fPollTimer = ScheduleRequests(interval, [this] { PollLogged(); }, "PollTimer " + fConnectionID);
}

void THTTPClientConnection::DoStop()
{
  TBaseRequestConnection::DoStop();
  fPollTimer.reset();  // the link is off: a fetch under way has ended
}

void THTTPClientConnection::Poll()
{
  const THTTPClientConnectionConfigData& config = ConfigData();
  std::lock_guard lock(fPollingLock);
  TIdHTTPEx http(true, fReadTimeout);
  http.SetStopToken(RequestStopToken());
  http.MaxReplySize = cHTTPClientMaxReplySize;
  http.CaFile = config.CAFile;
  http.TlsLog = TlsDebugLog();
  // Basic credentials go with the first request (a server that refuses with
  // 403 still gets them, and a poll is one request), beside the bearer token
  // when both are set. Redirects are not followed, so only the configured
  // host receives them.
  if (!config.AuthUser.empty()) {
    http.Username = config.AuthUser;
    http.Password = config.AuthPassword;
    http.BasicAuthFirst = true;
  }
  if (!config.AuthToken.empty()) http.CustomHeaders.push_back("Authorization: Bearer " + config.AuthToken);
  const std::string body = http.Get(config.URL);
  // Redirects are not followed: the body of one is no reply to report.
  if (http.ResponseCode() >= 300)
    throw EIdHTTPProtocolException(http.ResponseCode(), http.ResponseText(), body);

  if (config.ParseMode == pmNone) {
    UpdateParameter("data", TParameterValue::FromString(body), true);
    return;
  }
  // Every leaf of the reply is a parameter: the server decides how many.
  for (const THTTPClientLeaf& leaf : FlattenJsonReply(body)) UpdateReportedParameter(leaf.Path, leaf.Value, true);
}

void THTTPClientConnection::PollLogged() noexcept
{
  try {
    Poll();
  } catch (const std::exception& e) {
    if (!RequestsEnded()) Log(llError, e.what());
  } catch (...) {
    if (!RequestsEnded()) Log(llError, "unknown error");
  }
}

void THTTPClientConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (ioInfo.Parameter != "poll") return;
  Poll();
  ioInfo.Handled = true;
  ioInfo.Echo = true;
}

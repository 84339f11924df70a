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
  fPollTimer = ScheduleRequests(
      interval, [this](const TPeriodicTask::TSuspend& iSuspend) { StartTimedFetch(iSuspend); },
      "PollTimer " + fConnectionID);
}

void THTTPClientConnection::DoStop()
{
  TBaseRequestConnection::DoStop();
  fPollTimer.reset();  // the link is off: a fetch under way has ended
}

void THTTPClientConnection::StartFetch(TFetchEnd iOnEnd)
{
  const THTTPClientConnectionConfigData& config = ConfigData();
  auto http = std::make_shared<TIdHTTPEx>(true, fReadTimeout);
  http->MaxReplySize = cHTTPClientMaxReplySize;
  http->CaFile = config.CAFile;
  http->TlsLog = TlsDebugLog();
  // Basic credentials go with the first request (a server that refuses with
  // 403 still gets them, and a poll is one request), beside the bearer token
  // when both are set. Redirects are not followed, so only the configured
  // host receives them.
  if (!config.AuthUser.empty()) {
    http->Username = config.AuthUser;
    http->Password = config.AuthPassword;
    http->BasicAuthFirst = true;
  }
  if (!config.AuthToken.empty()) http->CustomHeaders.push_back("Authorization: Bearer " + config.AuthToken);
  StartHttpRequest(http, TIdHTTPRequest::Get(config.URL),
                   [http, onEnd = std::move(iOnEnd)](std::exception_ptr iError) { onEnd(http, std::move(iError)); });
}

void THTTPClientConnection::Report(TIdHTTPEx& iHttp, std::exception_ptr iError)
{
  if (iError) std::rethrow_exception(iError);
  // Redirects are not followed: the body of one is no reply to report.
  if (iHttp.ResponseCode() >= 300)
    throw EIdHTTPProtocolException(iHttp.ResponseCode(), iHttp.ResponseText(), iHttp.ResponseBody());
  const std::string body = iHttp.ResponseBody();
  if (ConfigData().ParseMode == pmNone) {
    UpdateParameter("data", TParameterValue::FromString(body), true);
    return;
  }
  // Every leaf of the reply is a parameter: the server decides how many.
  for (const THTTPClientLeaf& leaf : FlattenJsonReply(body)) UpdateReportedParameter(leaf.Path, leaf.Value, true);
}

void THTTPClientConnection::StartTimedFetch(const TPeriodicTask::TSuspend& iSuspend)
{
  std::vector<TWriteCompletion> writes;
  {
    std::lock_guard lock(fPollingLock);
    writes.swap(fPollWrites);
  }
  // Reports (on the pool, in the task's run) and ends the writes with the
  // fetch's outcome; the error goes to the log when no write takes it.
  const auto end = [this, writes](TIdHTTPEx* iHttp, std::exception_ptr iError) {
    try {
      if (!iHttp) std::rethrow_exception(iError);
      Report(*iHttp, iError);
    } catch (...) {
      iError = std::current_exception();
    }
    for (const TWriteCompletion& write : writes)
      write.Finish([iError](TSetParameterInfo& ioInfo) {
        if (iError) std::rethrow_exception(iError);
        ioInfo.Handled = true;
        ioInfo.Echo = true;
      });
    if (!iError || !writes.empty() || RequestsEnded()) return;
    try {
      std::rethrow_exception(iError);
    } catch (const std::exception& e) {
      Log(llError, e.what());
    } catch (...) {
      Log(llError, "unknown error");
    }
  };
  try {
    const TLaneContinuation done = iSuspend();
    StartFetch([done, end](const std::shared_ptr<TIdHTTPEx>& iHttp, std::exception_ptr iError) {
      done.Resume([end, iHttp, iError](bool&) { end(iHttp.get(), iError); });
    });
  } catch (...) {
    end(nullptr, std::current_exception());  // the fetch could not start
  }
}

void THTTPClientConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  if (ioInfo.Parameter != "poll") return;
  if (fPollTimer) {
    // The timer's next fetch, at once, is this write's; fetches never overlap.
    {
      std::lock_guard lock(fPollingLock);
      fPollWrites.push_back(DeferWrite());
    }
    fPollTimer->Trigger();
    return;
  }
  const TWriteCompletion done = DeferWrite();
  StartFetch([this, done](const std::shared_ptr<TIdHTTPEx>& iHttp, std::exception_ptr iError) {
    done.Finish([this, iHttp, iError](TSetParameterInfo& ioInfo) {
      Report(*iHttp, iError);
      ioInfo.Handled = true;
      ioInfo.Echo = true;
    });
  });
}

/*
 * Describes the Webhooks connection's settings and lists one writable parameter for each target
 * that has a URL. A write to that parameter becomes one HTTP request. Send expands the write's
 * values into the target's URL and texts, sets up a TIdHTTPEx client (read timeout, CA file, reply
 * limit, credentials when allowed) and builds the request that matches the method. It then hands
 * client and request to SendForWrite.
 */
#include "Protocols/Webhooks/WebhooksConnection.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"

#include <fmt/format.h>

#include <algorithm>

// ---------------------------------------------------------------------------
// TWebhooksConnectionConfigData

const TSettingsTable& TWebhooksConnectionConfigData::SettingsTable()
{
  // The table is built once, on the first call, by appending these rows to the base connection's
  // rows.
  static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
      RecordArraySetting("Targets", &TWebhooksConnectionConfigData::Targets),
      // For https targets; written only when set, so older files read as before.
      Setting("CAFile", &TWebhooksConnectionConfigData::CAFile).OmitDefault().Caption("CA file (optional):")
          .Group("HTTPS"),
  });
  return cTable;
}

void TWebhooksConnectionConfigData::DoEnumerateParameters(const TAddParameterProc& iAdd) const
{
  // Numbers start at 1, with target n stored at n - 1. Targets without a URL are skipped, so 1 and
  // 3 configured give "target/1" and "target/3" only.
  for (int n = 1; n <= cWebhookTargetCount; ++n) {
    const TWebhookTarget& target = Targets[n - 1];
    if (target.URL.empty()) continue;
    iAdd(TParameterInfo::Create(fmt::format("target/{}", n), target.GetSummary(), "",
                                TParameterValueDefinition::NewString(), paWrite));
  }
}

// ---------------------------------------------------------------------------
// TWebhooksConnection

TWebhooksConnection::TWebhooksConnection(const TConnectionContext& iContext, TBaseConnectionConfigData& iConfigData)
    : TConnectionOf(iContext, iConfigData),
      fReadTimeout(iContext.Timings.ReadTimeout.count() > 0
                       ? static_cast<int>(std::min<int64_t>(iContext.Timings.ReadTimeout.count(), INT32_MAX))
                       : cWebhooksReadTimeout)
{
}

void TWebhooksConnection::DoSetParameter(TSetParameterInfo& ioInfo)
{
  // Without a valid target number, no request is sent.
  const std::optional<int> number = ioInfo.TargetNumber(cWebhookTargetCount);
  if (!number) return;
  const int n = *number;
  const TWebhookTarget& target = ConfigData().Targets[n - 1];
  // The target's URL is checked again at write time, so a target cleared since the listing sends
  // nothing.
  if (target.URL.empty()) return;
  Send(target, ioInfo);  // the write ends (handled and echoed) when the reply is in
}

void TWebhooksConnection::Send(const TWebhookTarget& iTarget, const TSetParameterInfo& iInfo)
{
  // Every expansion runs while the request is being built, before Send returns, so the captured
  // reference is not used afterwards.
  const auto expand = [&iInfo](std::string_view iText) { return iInfo.ReplaceValues(iText); };

  auto http = std::make_shared<TIdHTTPEx>(true, fReadTimeout);
  http->CaFile = ConfigData().CAFile;
  http->TlsLog = TlsDebugLog();
  http->HandleRedirects = true;  // the client never carries credentials to another host
  http->KeepReplyBody = false;
  // With the body dropped, only the reply's status decides the outcome, and reading stops at this
  // size.
  http->MaxReplySize = cWebhooksReplyLimit;
  const std::string url = ExpandWebhookUrl(iTarget.URL, expand);
  // The check takes the configured URL and the expanded one, so a written value that leads
  // elsewhere gets no credentials.
  if (WebhookCredentialsAllowed(iTarget.URL, url)) {
    // Basic credentials go with the first request: a server that refuses
    // without a challenge (403) still gets them, and a body is sent once.
    http->Username = iTarget.AuthUser;
    http->Password = iTarget.AuthPassword;
    http->BasicAuthFirst = true;
    if (!iTarget.BearerToken.empty()) http->CustomHeaders.push_back("Authorization: Bearer " + iTarget.BearerToken);
  }

  TIdHTTPRequest request;
  switch (iTarget.Method) {
    case wmGET: {
      // Only values are expanded; parameter names are used exactly as configured.
      std::vector<std::pair<std::string, std::string>> fields;
      for (const TWebhookParameter& p : iTarget.Parameters) fields.emplace_back(p.Parameter, expand(p.Value));
      // The built query replaces whatever query the expanded URL carries.
      request = TIdHTTPRequest::Get(ReplaceUrlQuery(url, WebhookQuery(fields)));
      break;
    }
    case wmPOST: {
      std::vector<std::pair<std::string, std::string>> fields;
      for (const TWebhookParameter& p : iTarget.Parameters) fields.emplace_back(p.Parameter, expand(p.Value));
      request = TIdHTTPRequest::PostForm(url, fields);
      break;
    }
    case wmPOSTFormData: {
      std::vector<TIdFormDataPart> parts;
      for (const TWebhookParameter& p : iTarget.Parameters) {
        // The upload path comes from the unexpanded configured value, so a written value never
        // chooses a file.
        const std::string path = WebhookUploadPath(p.Value);
        if (path.empty())
          parts.push_back(TIdFormDataPart::Field(p.Parameter, expand(p.Value), "UTF-8"));
        else
          parts.push_back(TIdFormDataPart::File(p.Parameter, path, WebhookFileContentType(path)));
      }
      request = TIdHTTPRequest::PostFormData(url, std::move(parts));
      break;
    }
    case wmPOSTRaw:
    case wmPUT: {
      std::string body;
      switch (iTarget.ContentType) {
        case wctManual:
          http->ContentType = iTarget.ManualContentType;
          body = expand(iTarget.Payload);
          break;
        case wctText:
          http->ContentType = "text/plain";
          body = expand(iTarget.Payload);
          break;
        case wctJSON:
          http->ContentType = "application/json";
          // JSON bodies use their own expansion instead of plain text replacement.
          body = ExpandJsonPayload(iTarget.Payload, expand);
          break;
      }
      request = iTarget.Method == wmPUT ? TIdHTTPRequest::Put(url, std::move(body))
                                        : TIdHTTPRequest::Post(url, std::move(body));
      break;
    }
    case wmDELETE:
      // DELETE sends neither parameters nor payload.
      request = TIdHTTPRequest::Delete(url);
      break;
    case wmSlack:
    case wmTeams:
    case wmMattermost:
      http->ContentType = "application/json";
      // The chat body is built from the expanded payload and the unexpanded Destination.
      request = TIdHTTPRequest::Post(url, WebhookChatBody(iTarget.Method, expand(iTarget.Payload), iTarget.Destination));
      break;
  }
  // A failed request fails the write.
  SendForWrite(http, std::move(request));
}

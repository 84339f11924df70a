#pragma once
// What the "Webhooks" connection type sends, with no socket and no thread:
// the target record and its JSON form, URL templates whose values are
// inserted as they are (only bytes that cannot stand in a URL encoded), the
// chat and JSON bodies, and the file parts of a multipart form.

#include "Classes/Values/EnumHelpers.h"
#include "Classes/Storage/PersistentStorageInterface.h"

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

enum TWebhookMethod { wmGET, wmPOST, wmPOSTFormData, wmPOSTRaw, wmPUT, wmDELETE, wmSlack, wmTeams, wmMattermost };

constexpr auto EnumTableOf(TWebhookMethod)
{
  return MakeEnumTable<TWebhookMethod>("wm", {
      {.Value = wmGET, .Key = "GET", .Caption = "HTTP GET"},
      {.Value = wmPOST, .Key = "POST", .Caption = "HTTP POST (application/x-www-form-urlencoded)"},
      {.Value = wmPOSTFormData, .Key = "POSTFormData", .Caption = "HTTP POST (multipart/form-data)"},
      {.Value = wmPOSTRaw, .Key = "POSTRaw", .Caption = "HTTP POST (raw)"},
      {.Value = wmPUT, .Key = "PUT", .Caption = "HTTP PUT"},
      {.Value = wmDELETE, .Key = "DELETE", .Caption = "HTTP DELETE"},
      {.Value = wmSlack, .Key = "Slack", .Caption = "Slack"},
      {.Value = wmTeams, .Key = "Teams", .Caption = "Microsoft Teams"},
      {.Value = wmMattermost, .Key = "Mattermost", .Caption = "Mattermost"},
  });
}

enum TWebhookContentType { wctManual, wctText, wctJSON };

constexpr auto EnumTableOf(TWebhookContentType)
{
  return MakeEnumTable<TWebhookContentType>("wct", {
      {.Value = wctManual, .Key = "Manual", .Caption = "(specify manually)"},
      {.Value = wctText, .Key = "Text", .Caption = "text/plain"},
      {.Value = wctJSON, .Key = "JSON", .Caption = "application/json"},
  });
}

struct TWebhookParameter {
  std::string Parameter;
  std::string Value;  // may hold templates
  bool operator==(const TWebhookParameter&) const = default;
};
using TWebhookParameterArray = std::vector<TWebhookParameter>;

struct TWebhookTarget {
  std::string URL;  // may hold templates; empty: the target is unused
  std::string AuthUser;
  std::string AuthPassword;
  std::string BearerToken;
  TWebhookMethod Method = wmGET;
  TWebhookContentType ContentType = wctManual;  // body type of POSTRaw and PUT
  std::string ManualContentType;
  std::string Destination;  // Mattermost channel
  std::string Payload;      // may hold templates
  TWebhookParameterArray Parameters;

  // Keys left out where their value is the default.
  IPersistentObjectPtr GetConfig() const;
  void SetConfig(const IPersistentObjectPtr& iConfig);
  const std::string& GetSummary() const { return URL; }
  // One "name=value" line per parameter, and back (a line without "=" is a
  // name with an empty value).
  std::vector<std::string> ParametersToStrings() const;
  void StringsToParameters(const std::vector<std::string>& iStrings);
  bool operator==(const TWebhookTarget&) const = default;
};

inline constexpr int cWebhookTargetCount = 64;
using TWebhookTargetArray = std::array<TWebhookTarget, cWebhookTargetCount>;  // target N at [N-1]

// The placeholders of a write, in the order they are replaced.
inline constexpr std::array<std::string_view, 7> cWebhookPlaceholders = {
    "$DESCRIPTION", "$PARAMETER", "$VALUE", "$SOURCECONNECTION", "$SOURCEPARAMETER", "$SOURCEVALUE", "$TIMESTAMP"};

// iText with every byte that cannot stand in a URL percent-encoded: control
// characters, the blank, bytes from 128 up (UTF-8 of non-ASCII characters)
// and " < > \\ ^ ` { | }. Everything else stays, so a value may carry a path,
// a query, a fragment or a whole URL, and no CR or LF can reach the request.
std::string EncodeUrlUnsafeBytes(std::string_view iText);

// iURL with each placeholder replaced by the value iResolve gives for it, as
// it is but for the bytes EncodeUrlUnsafeBytes encodes (a value is never
// searched for placeholders again), the configured text's unsafe bytes
// encoded the same way; then the user information of the result removed:
// credentials come only from the target's own fields.
std::string ExpandWebhookUrl(std::string_view iURL, const std::function<std::string(std::string_view)>& iResolve);

// Whether the configured URL (before expansion) names its host itself, with
// no placeholder in scheme or authority.
bool WebhookUrlHostIsConfigured(std::string_view iURL);

// Whether the target's credentials (Basic and bearer) may go with a request
// to iRequestURL (expanded): only when the configured URL names its host
// itself and the request goes to that very host. A host that a written value
// chose never receives them (nor a host a redirect leads to: the HTTP client
// keeps them to the first host).
bool WebhookCredentialsAllowed(std::string_view iConfiguredURL, const std::string& iRequestURL);

// The query of a GET: name "=" form-encoded value, joined with "&".
std::string WebhookQuery(const std::vector<std::pair<std::string, std::string>>& iFields);
// iURL with its query (and fragment) replaced by iQuery; none when empty.
std::string ReplaceUrlQuery(std::string_view iURL, std::string_view iQuery);

// The body of a Slack, Teams or Mattermost message: {"text"} with CR LF as
// LF, and "channel" for Mattermost when iChannel is not empty.
std::string WebhookChatBody(TWebhookMethod iMethod, std::string_view iText, std::string_view iChannel);

// The JSON payload with every string value (at any depth; member names
// untouched) replaced by iExpand of itself, in the configuration file's form.
// Raises EPersistentStorageError when iPayload is no JSON.
std::string ExpandJsonPayload(std::string_view iPayload, const std::function<std::string(std::string_view)>& iExpand);

// The content type of a file by its extension; empty when unknown.
std::string WebhookFileContentType(std::string_view iPath);

// The file a multipart field uploads: the configured value after "file:"
// when the configured value (before expansion) begins with it, else empty.
// A written value can never name a file.
std::string WebhookUploadPath(std::string_view iConfiguredValue);

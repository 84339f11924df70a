/*
 * Turns a webhook target's configuration into what a request needs. It holds the target's
 * persistent form (both directions) and its parameters as name=value lines. It expands URLs with
 * placeholder values and strips user info, checks whether credentials may go with a request, and
 * builds GET queries, chat and JSON bodies and upload content types. ExpandWebhookUrl serves both
 * the request URL and the credentials check, which expands the configured URL with empty values to
 * learn its own host. Nothing here keeps state between calls.
 */
#include "Protocols/Webhooks/WebhooksProtocol.h"

#include "Classes/Connections/ConnectionSettings.h"
#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Net/UrlAuthority.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/PercentEncoding.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

// ---------------------------------------------------------------------------
// TWebhookTarget

IPersistentObjectPtr TWebhookTarget::GetConfig() const
{
  IPersistentObjectPtr config = NewPersistentObject();
  config->SetStringDef("URL", URL, "");
  config->SetStringDef("AuthUser", AuthUser, "");
  config->SetStringDef("AuthPassword", AuthPassword, "");
  config->SetStringDef("BearerToken", BearerToken, "");
  // The default "GET" means a GET target stores no Method key; SetConfig maps a missing key back
  // to GET.
  config->SetStringDef("Method", TEnum<TWebhookMethod>::ToKey(Method), "GET");
  // A manual type is stored as its own text and a fixed type as its enum key, so SetConfig tells
  // them apart only by whether the text is "Text" or "JSON".
  config->SetStringDef("ContentType", ContentType == wctManual ? ManualContentType
                                                               : std::string(TEnum<TWebhookContentType>::ToKey(ContentType)),
                       "");
  config->SetStringDef("Destination", Destination, "");
  config->SetStringDef("Payload", Payload, "");
  // The Parameters array is written only when there are parameters. SetConfig clears the list
  // first, so a missing array reads back as an empty list.
  if (!Parameters.empty()) {
    IPersistentArrayPtr items = config->CreateArray("Parameters");
    for (const TWebhookParameter& p : Parameters) {
      IPersistentObjectPtr item = items->AddObject();
      item->SetString("Parameter", p.Parameter);
      item->SetString("Value", p.Value);
    }
  }
  return config;
}

void TWebhookTarget::SetConfig(const IPersistentObjectPtr& iConfig)
{
  URL = iConfig->FindString("URL", "");
  AuthUser = iConfig->FindString("AuthUser", "");
  AuthPassword = iConfig->FindString("AuthPassword", "");
  BearerToken = iConfig->FindString("BearerToken", "");
  // An unknown or missing key falls back to GET.
  Method = TEnum<TWebhookMethod>::FromKeyDef(iConfig->FindString("Method", ""), wmGET);
  const std::string contentType = iConfig->FindString("ContentType", "");
  if (contentType == "Text" || contentType == "JSON") {
    ContentType = contentType == "Text" ? wctText : wctJSON;
    ManualContentType.clear();
  } else {
    ContentType = wctManual;
    ManualContentType = contentType;
  }
  Destination = iConfig->FindString("Destination", "");
  Payload = iConfig->FindString("Payload", "");
  // Clearing first matters because SetConfig may be called on a target that already has
  // parameters.
  Parameters.clear();
  ReadRecordList(*iConfig, "Parameters", [&](int, const IPersistentObjectPtr& iParameter) {
    Parameters.push_back({iParameter->FindString("Parameter", ""), iParameter->FindString("Value", "")});
  });
}

std::vector<std::string> TWebhookTarget::ParametersToStrings() const
{
  std::vector<std::string> result;
  // Example: the parameter {"a", "b=c"} gives the line "a=b=c". StringsToParameters splits at the
  // first "=", so it gives back name "a" and value "b=c".
  for (const TWebhookParameter& p : Parameters) result.push_back(p.Parameter + "=" + p.Value);
  return result;
}

void TWebhookTarget::StringsToParameters(const std::vector<std::string>& iStrings)
{
  Parameters.clear();
  for (const std::string& line : iStrings) {
    // Only the first "=" splits. The line "x" becomes name "x" with an empty value, and "=v"
    // becomes an empty name with value "v".
    const size_t eq = line.find('=');
    if (eq == std::string::npos)
      Parameters.push_back({line, ""});
    else
      Parameters.push_back({line.substr(0, eq), line.substr(eq + 1)});
  }
}

// ---------------------------------------------------------------------------
// URLs

std::string EncodeUrlUnsafeBytes(std::string_view iText)
{
  // Keeps bytes 33..126 except the listed nine. The blank (32), control bytes, DEL (127) and
  // everything from 128 up get encoded.
  const auto keep = [](unsigned char c) {
    return c > 32 && c < 127 && std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
  };
  return PercentEncode(iText, keep, false);
}

std::string ExpandWebhookUrl(std::string_view iURL, const std::function<std::string(std::string_view)>& iResolve)
{
  std::string url;
  // Walks the template one byte at a time. At each position the placeholders are tried in array
  // order and the first match wins; a plain byte is encoded alone.
  for (size_t i = 0; i < iURL.size();) {
    const auto placeholder = std::find_if(cWebhookPlaceholders.begin(), cWebhookPlaceholders.end(),
                                          [&](std::string_view p) { return iURL.substr(i).starts_with(p); });
    if (placeholder == cWebhookPlaceholders.end()) {
      url += EncodeUrlUnsafeBytes(iURL.substr(i++, 1));
      continue;
    }
    url += EncodeUrlUnsafeBytes(iResolve(*placeholder));
    i += placeholder->size();
  }
  // No request goes out with user info the parser cannot find.
  const auto parts = ParseUrlAuthority(url);
  if (!parts) throw std::runtime_error("Invalid URL");
  // Cuts the text from the authority's start up to its host, dropping any user info along with its
  // "@".
  url.erase(parts->Begin, parts->HostBegin - parts->Begin);
  return url;
}

bool WebhookUrlHostIsConfigured(std::string_view iURL)
{
  const auto parts = ParseUrlAuthority(iURL);
  return parts && iURL.substr(0, parts->End).find('$') == std::string_view::npos;
}

bool WebhookCredentialsAllowed(std::string_view iConfiguredURL, const std::string& iRequestURL)
{
  if (!WebhookUrlHostIsConfigured(iConfiguredURL)) return false;
  // The scheme and authority were just shown to hold no placeholder, so the empty values can
  // change only the path and the host comes out as configured.
  const std::string configuredHost =
      UrlHostOf(ExpandWebhookUrl(iConfiguredURL, [](std::string_view) { return std::string(); }));
  // An empty host never matches, even when the request's host is also empty.
  return !configuredHost.empty() && configuredHost == UrlHostOf(iRequestURL);
}

std::string WebhookQuery(const std::vector<std::pair<std::string, std::string>>& iFields)
{
  std::string query;
  for (const auto& [name, value] : iFields) {
    if (!query.empty()) query += '&';
    // Only the value is form-encoded; the name goes in as it is.
    query += name + "=" + HttpFormEncode(value);
  }
  return query;
}

std::string ReplaceUrlQuery(std::string_view iURL, std::string_view iQuery)
{
  const auto parts = ParseUrlAuthority(iURL);
  const size_t end = iURL.find_first_of("?#", parts ? parts->End : 0);
  std::string url(iURL.substr(0, end));
  if (!iQuery.empty()) url += "?" + std::string(iQuery);
  return url;
}

// ---------------------------------------------------------------------------
// Bodies

std::string WebhookChatBody(TWebhookMethod iMethod, std::string_view iText, std::string_view iChannel)
{
  std::string text(iText);
  // Removes the CR of each CR LF pair; pos stays on the LF, so the search goes on from there. A
  // lone CR is kept.
  for (size_t pos = 0; (pos = text.find("\r\n", pos)) != std::string::npos;) text.erase(pos, 1);
  IPersistentObjectPtr body = NewPersistentObject();
  body->SetString("text", text);
  // A channel is added only for Mattermost; Slack and Teams bodies carry just "text".
  if (iMethod == wmMattermost && !iChannel.empty()) body->SetString("channel", std::string(iChannel));
  return body->AsJSon(true, false);
}

namespace {

// Rebuilds the tree. Strings are replaced by iExpand of their value, arrays and objects are copied
// with expanded members, and other nodes such as numbers and Booleans are returned unchanged.
IPersistentStoragePtr ExpandStrings(const IPersistentStoragePtr& iNode,
                                    const std::function<std::string(std::string_view)>& iExpand)
{
  switch (iNode->GetType()) {
    case ptString:
      return NewPersistentString(iExpand(iNode->AsString()->GetValue()));
    case ptArray: {
      IPersistentArrayPtr source = iNode->AsArray();
      IPersistentArrayPtr result = NewPersistentArray();
      for (int i = 0; i < source->GetCount(); ++i) result->Add(ExpandStrings(source->GetItem(i), iExpand));
      return result;
    }
    case ptObject: {
      IPersistentObjectPtr source = iNode->AsObject();
      IPersistentObjectPtr result = NewPersistentObject();
      std::vector<std::string> names;
      source->GetNames(names);
      // Member names are copied as they are; only their values are expanded.
      for (const std::string& name : names) result->Add(name, ExpandStrings(source->GetValue(name), iExpand));
      return result;
    }
    default:
      return iNode;
  }
}

}  // namespace

std::string ExpandJsonPayload(std::string_view iPayload, const std::function<std::string(std::string_view)>& iExpand)
{
  return ExpandStrings(ParsePersistentStorage(iPayload), iExpand)->AsJSon(true, true);
}

std::string WebhookFileContentType(std::string_view iPath)
{
  static const std::pair<std::string_view, std::string_view> cTypes[] = {
      {"png", "image/png"},        {"jpg", "image/jpeg"},       {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},        {"bmp", "image/bmp"},        {"svg", "image/svg+xml"},
      {"webp", "image/webp"},      {"txt", "text/plain"},       {"htm", "text/html"},
      {"html", "text/html"},       {"csv", "text/csv"},         {"xml", "text/xml"},
      {"json", "application/json"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"mp3", "audio/mpeg"},       {"wav", "audio/wav"},        {"mp4", "video/mp4"},
  };
  // The extension is the text after the last dot, and it counts only when that dot comes after the
  // last "/" or "\". For "a.b/c" this gives no extension; "file." gives an empty one, which
  // matches no entry.
  const size_t dot = iPath.rfind('.');
  const size_t slash = iPath.find_last_of("/\\");
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string extension(iPath.substr(dot + 1));
  // Lowercasing lets "Photo.PNG" match "png".
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& [ext, type] : cTypes)
    if (ext == extension) return std::string(type);
  return {};
}

std::string WebhookUploadPath(std::string_view iConfiguredValue)
{
  // The prefix test is case-sensitive. "file:/tmp/a.png" gives "/tmp/a.png", while
  // "FILE:/tmp/a.png" gives empty.
  if (!iConfiguredValue.starts_with("file:")) return {};
  return std::string(iConfiguredValue.substr(5));
}

/*
 * Serves the REST API: free functions check the Authorization header, map a request path onto a
 * file below the document root, and convert values to and from the WebSocket channel's JSON.
 * TRESTAPIServer wires these into an HTTP server and a WebSocket server. The HTTP server calls
 * CheckCredentials on the header, then HandleQuickRequest on the I/O thread for /update and
 * parameter reads. Whatever that declines goes to HandleRequest on the pool, which upgrades /ws
 * and serves static files. ParameterChanged pushes filtered changes to every WebSocket, and texts
 * received on them are published as writes.
 */
#include "Protocols/RESTAPI/RESTAPIServer.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "Classes/Parameters/ParameterPath.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/Regex.h"
#include "Classes/Text/Base64.h"
#include "Classes/Text/TextCompare.h"
#include "Classes/Text/Utf8.h"

namespace {

constexpr std::string_view cRealm = "REST API";

void SetNotFound(THTTPServerResponse& oResponse)
{
  oResponse.SetText(404, "Not found", "The requested resource was not found");
}

void SetBadRequest(THTTPServerResponse& oResponse, std::string iMessage)
{
  oResponse.SetText(400, "Bad Request", std::move(iMessage));
}

void SetTextReply(THTTPServerResponse& oResponse, std::string iText)
{
  oResponse.SetText(200, "OK", std::move(iText));
  oResponse.ContentType = "text/plain";
  oResponse.Charset = "UTF-8";
}

// Example: for "bearer  abc " and the scheme "Bearer", the scheme matches in any case and oRest
// becomes "abc"; a header of just "Basic", with nothing after it, fails the size check.
bool StartsWithScheme(std::string_view iHeader, std::string_view iScheme, std::string_view& oRest)
{
  // "<scheme> <credentials>", the scheme in any case.
  if (iHeader.size() <= iScheme.size() || iHeader[iScheme.size()] != ' ') return false;
  if (!SameText(iHeader.substr(0, iScheme.size()), iScheme)) return false;
  oRest = iHeader.substr(iScheme.size() + 1);
  while (!oRest.empty() && oRest.front() == ' ') oRest.remove_prefix(1);
  while (!oRest.empty() && oRest.back() == ' ') oRest.remove_suffix(1);
  return true;
}

} // namespace

bool ConstantTimeEquals(std::string_view iA, std::string_view iB)
{
  // Comparing digests keeps even the length of the secret out of the timing.
  unsigned char a[SHA256_DIGEST_LENGTH];
  unsigned char b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(iA.data()), iA.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(iB.data()), iB.size(), b);
  // Both hashes are always computed and compared in full; the size check comes only after the
  // digest comparison.
  return CRYPTO_memcmp(a, b, sizeof(a)) == 0 && iA.size() == iB.size();
}

bool RESTAPIAuthorize(const TRESTAPISettings& iSettings, std::string_view iAuthorization)
{
  // With neither a user nor a token configured, every header passes, an empty one included.
  if (iSettings.AuthUser.empty() && iSettings.AuthToken.empty()) return true;
  std::string_view credentials;
  // A Basic header is decided here alone and never falls through to the Bearer check, even with a
  // token configured; it is only looked at when a user is set.
  if (!iSettings.AuthUser.empty() && StartsWithScheme(iAuthorization, "Basic", credentials)) {
    std::string decoded;
    if (!Base64Decode(credentials, decoded)) return false;
    // Only the first colon splits, so a password may contain colons: "u:p:q" gives the user "u"
    // and the password "p:q".
    const size_t colon = decoded.find(':');
    if (colon == std::string::npos) return false;
    const bool userOk = ConstantTimeEquals(std::string_view(decoded).substr(0, colon), iSettings.AuthUser);
    // Both comparisons run before the results are combined, so a wrong user takes as long as a
    // wrong password.
    const bool passwordOk = ConstantTimeEquals(std::string_view(decoded).substr(colon + 1), iSettings.AuthPassword);
    return userOk && passwordOk;
  }
  if (!iSettings.AuthToken.empty() && StartsWithScheme(iAuthorization, "Bearer", credentials))
    return ConstantTimeEquals(credentials, iSettings.AuthToken);
  return false;
}

bool ResolveStaticFile(const std::string& iDocumentRoot, std::string_view iPath, std::string& oFileName)
{
  namespace fs = std::filesystem;
  if (iDocumentRoot.empty() || iPath.find('\0') != std::string_view::npos) return false;
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(iDocumentRoot), ec);
  if (ec) return false;
  while (!iPath.empty() && iPath.front() == '/') iPath.remove_prefix(1);
  // Links and ".." are resolved first; only then is the result compared
  // with the root, so nothing outside it can be reached.
  const fs::path file = fs::canonical(root / fs::path(std::string(iPath)), ec);
  // canonical fails for a path that does not exist, so a missing file ends here. The leading
  // slashes were stripped before joining because appending an absolute path to root would replace
  // the root entirely.
  if (ec) return false;
  std::string prefix = root.string();
  // The separator is appended so that a sibling folder cannot pass: with the root "/srv/www" the
  // prefix is "/srv/www/", and "/srv/www-old/a" does not start with it.
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
  const std::string name = file.string();
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (!fs::is_regular_file(file, ec)) return false;
  oFileName = name;
  return true;
}

std::string ParameterValueToJson(const TParameterValue& iValue)
{
  IPersistentStoragePtr node = iValue.ToPersistentStorage();
  if (!node) return "null";
  return node->AsJSon(false, true);
}

std::string ParameterPushToJson(std::string_view iPath, const TParameterValue& iValue)
{
  std::string text = "{\"p\":";
  AppendPersistentString(text, iPath, false);
  text += ",\"v\":";
  // The value goes out as its text, so even a number or a Boolean arrives as a JSON string.
  AppendPersistentString(text, iValue.ToString(), false);
  text += '}';
  return text;
}

bool ParseWebSocketWrite(std::string_view iText, std::string& oConnectionID, std::string& oParameter,
                         TParameterValue& oValue)
{
  IPersistentStoragePtr root;
  try {
    root = ParsePersistentStorage(iText);
  } catch (const std::exception&) {
    return false;
  }
  if (!root || root->GetType() != ptObject) return false;
  const IPersistentObjectPtr object = root->AsObject();
  const IPersistentStoragePtr path = object->FindValue("p");
  if (!path || path->GetType() != ptString) return false;
  // The "p" member names the target of the write and must split into a connection ID and a
  // parameter; otherwise nothing is written.
  if (!SplitParameterPath(path->AsString()->GetValue(), oConnectionID, oParameter)) return false;
  const IPersistentStoragePtr value = object->FindValue("v");
  if (!value) return false;
  // JSON null becomes an empty string and numbers become floats, while arrays and objects are
  // passed on as their compact JSON text.
  switch (value->GetType()) {
    case ptNull: oValue = TParameterValue::FromString(""); break;
    case ptNumber: oValue = TParameterValue::FromFloat(value->AsNumber()->GetValue()); break;
    case ptString: oValue = TParameterValue::FromString(value->AsString()->GetValue()); break;
    case ptBoolean: oValue = TParameterValue::FromBoolean(value->AsBoolean()->GetValue()); break;
    default: oValue = TParameterValue::FromString(value->AsJSon(false, false)); break;
  }
  return true;
}

// ---------------------------------------------------------------------------

TRESTAPIServer::TRESTAPIServer(TRESTAPISettings iSettings, IRESTAPIBackend& iBackend, THTTPServerOptions iHTTPOptions,
                               TWebSocketConnectionOptions iWebSocketOptions)
    : fSettings(std::move(iSettings)), fBackend(iBackend), fFilterAll(fSettings.WebSocketParameters.empty())
{
  // When every expression fails to compile, fFilters stays empty while fFilterAll is false, so
  // nothing is pushed; only an empty list pushes everything.
  for (const std::string& pattern : fSettings.WebSocketParameters) {
    try {
      fFilters.push_back(CachedRegex(pattern));
    } catch (const ERegexError&) {
      // An expression that does not compile selects nothing.
    }
  }
  fWSServer = std::make_unique<TSimpleWSServer>(std::move(iWebSocketOptions));
  fWSServer->OnTextReceived = [this](TSimpleWSServer&, TSimpleWSConnection&, const std::string& iText) {
    HandleWebSocketText(iText);
  };
  // The address and port always come from the settings, replacing whatever the caller's options
  // held.
  iHTTPOptions.BindIP = fSettings.BindIP;
  iHTTPOptions.Port = fSettings.Port;
  // The three callbacks are HandleRequest for the pool, CheckCredentials for the headers and
  // HandleQuickRequest for the I/O thread; all of them capture this.
  fHTTPServer = std::make_unique<THTTPServer>(
      std::move(iHTTPOptions), [this](THTTPServerContext& ioContext) { HandleRequest(ioContext); },
      [this](THTTPServerContext& ioContext) { return CheckCredentials(ioContext); },
      [this](THTTPServerContext& ioContext) { return HandleQuickRequest(ioContext); });
}

TRESTAPIServer::~TRESTAPIServer()
{
  Stop();
}

void TRESTAPIServer::Start()
{
  fHTTPServer->Start();
}

void TRESTAPIServer::Stop() noexcept
{
  // Stopping the HTTP server ends every request and every WebSocket.
  fHTTPServer->Stop();
}

uint16_t TRESTAPIServer::GetPort() const
{
  return fHTTPServer->GetPort();
}

size_t TRESTAPIServer::WebSocketCount() const
{
  return fWSServer->ConnectionCount();
}

size_t TRESTAPIServer::HTTPConnectionCount() const
{
  return fHTTPServer->ConnectionCount();
}

uint64_t TRESTAPIServer::RefusedCount() const
{
  return fHTTPServer->RefusedCount();
}

bool TRESTAPIServer::PassesFilter(std::string_view iPath) const
{
  if (fFilterAll) return true;
  for (const auto& filter : fFilters) {
    // The first non-empty match anywhere in the path counts.
    size_t start = 0;
    // Example: "x*" on "ab" matches empty at 0, 1 and 2. Each time, start moves one UTF-8
    // character on, and the match at the end breaks the loop, so the path fails this filter.
    while (start <= iPath.size()) {
      const TRegexMatch match = filter->Match(iPath, start);
      if (!match.Success) break;
      if (!match.Value.empty()) return true;
      if (match.Index >= iPath.size()) break;
      // Advancing to the next UTF-8 boundary, not by one byte, keeps the search from starting
      // inside a multi-byte character.
      start = NextUtf8Boundary(iPath, match.Index);
    }
  }
  return false;
}

void TRESTAPIServer::ParameterChanged(const std::string& iConnectionID, const std::string& iParameter,
                                      const TParameterState& iState)
{
  // With no WebSocket open, the path is not built and the filter is not run.
  if (fWSServer->ConnectionCount() == 0) return;
  std::string path;
  path.reserve(iConnectionID.size() + 1 + iParameter.size());
  path.append(iConnectionID).append(1, '/').append(iParameter);
  if (!PassesFilter(path)) return;
  fWSServer->Broadcast(TSimpleWSPacket::NewText(ParameterPushToJson(path, iState.CurrentValue)));
}

void TRESTAPIServer::HandleWebSocketText(const std::string& iText)
{
  std::string connectionID;
  std::string parameter;
  TParameterValue value;
  if (!ParseWebSocketWrite(iText, connectionID, parameter, value)) return;
  fBackend.PublishSetParameterValue(
      TSetParameterValueMessage::Create(std::move(connectionID), std::move(parameter), std::move(value), ""));
}

bool TRESTAPIServer::CheckCredentials(THTTPServerContext& ioContext) const
{
  if (RESTAPIAuthorize(fSettings, ioContext.Request.GetHeader("Authorization"))) return true;
  THTTPServerResponse& response = ioContext.Response;
  // A Basic challenge is always offered; a Bearer one is added only when a token is configured.
  response.SetText(401, "Unauthorized", "");
  response.Headers.emplace_back("WWW-Authenticate", fmt::format("Basic realm=\"{}\"", cRealm));
  if (!fSettings.AuthToken.empty())
    response.Headers.emplace_back("WWW-Authenticate", fmt::format("Bearer realm=\"{}\"", cRealm));
  return false;
}

bool TRESTAPIServer::HandleQuickRequest(THTTPServerContext& ioContext)
{
  // Reads and updates take only the cache's and the bus's locks, and a full
  // receiver refuses instead of waiting: answered on the I/O thread.
  // Credentials were checked on the header (CheckCredentials).
  const THTTPServerRequest& request = ioContext.Request;
  const bool isGet = request.Method == "GET";
  // Only GET and POST are handled here; any other method, or an invalid path, goes on to
  // HandleRequest, which answers 404.
  if (!request.PathValid || (!isGet && request.Method != "POST")) return false;
  if (request.Path == "/update") {
    HandleUpdate(ioContext);
    return true;
  }
  if (!isGet) return false;
  // The lazy first group stops at the first slash after "/parameters/". So
  // "/parameters/plc/line/speed" reads the parameter "line/speed" of the connection "plc", and
  // "/parameters/plc/" asks for an empty parameter name.
  static const TRegex cReadRoute("^/parameters/(.+?)/(.*)$");
  const TRegexMatch read = cReadRoute.Match(request.Path);
  if (!read.Success) return false;
  HandleRead(ioContext, read.Groups[1], read.Groups[2]);
  return true;
}

// What HandleQuickRequest leaves: the WebSocket, files, the rest. On the pool.
void TRESTAPIServer::HandleRequest(THTTPServerContext& ioContext)
{
  const THTTPServerRequest& request = ioContext.Request;
  THTTPServerResponse& response = ioContext.Response;
  // Everything here is GET or 404, so a POST to any path other than /update ends as not found.
  if (!request.PathValid || request.Method != "GET") {
    SetNotFound(response);
    return;
  }
  if (request.Path == "/ws") {
    fWSServer->Upgrade(ioContext);
    return;
  }
  if (!fSettings.DocumentRoot.empty()) {
    HandleStaticFile(ioContext);
    return;
  }
  SetNotFound(response);
}

void TRESTAPIServer::HandleUpdate(THTTPServerContext& ioContext)
{
  const THTTPServerRequest& request = ioContext.Request;
  THTTPServerResponse& response = ioContext.Response;
  std::string value;
  // The value is checked before the parameter, so a request lacking both is told that the value is
  // missing.
  if (!request.FindParam("value", value)) {
    SetBadRequest(response, "value is missing");
    return;
  }
  // Percent-encoding lets any bytes in; what is stored and served as text is UTF-8.
  value = Utf8Sanitize(value);
  std::string parameter;
  request.FindParam("parameter", parameter);
  parameter = Utf8Sanitize(parameter);
  std::string force;
  // Only the exact text "true" forces; "1" or "TRUE" do not.
  const bool isForced = request.FindParam("force", force) && force == "true";
  if (parameter.empty()) {
    SetBadRequest(response, "parameter is missing");
    return;
  }
  std::string connectionID;
  std::string name;
  if (!SplitParameterPath(parameter, connectionID, name)) {
    SetBadRequest(response, "parameter has an invalid format");
    return;
  }
  // A forced write skips both the existence check and the access check, and is published even for
  // a parameter that no connection reports.
  if (!isForced) {
    TParameterInfo info;
    if (!fBackend.TryGetParameterInfo(connectionID, name, info)) {
      SetNotFound(response);
      return;
    }
    if (info.Access != paWrite && info.Access != paReadWrite) {
      SetBadRequest(response, "Parameter is not writable");
      return;
    }
  }
  fBackend.PublishSetParameterValue(TSetParameterValueMessage::Create(
      std::move(connectionID), std::move(name), TParameterValue::FromString(std::move(value)), ""));
  SetTextReply(response, "OK");
}

void TRESTAPIServer::HandleRead(THTTPServerContext& ioContext, const std::string& iConnectionID,
                                const std::string& iParameter)
{
  THTTPServerResponse& response = ioContext.Response;
  TParameterState state;
  if (!fBackend.TryGetParameterState(iConnectionID, iParameter, state)) {
    SetNotFound(response);
    return;
  }
  // A known parameter that has no value yet gets 503, not an empty reply.
  if (!state.ValueKnown) {
    response.SetText(503, "State unknown", "The state of the parameter is currently unknown");
    return;
  }
  // The header must equal "application/json" exactly; a list such as "application/json,
  // text/plain" gets the text form.
  if (ioContext.Request.GetHeader("Accept") == "application/json") {
    response.SetText(200, "OK", ParameterValueToJson(state.CurrentValue));
    response.ContentType = "application/json";
    return;
  }
  SetTextReply(response, state.CurrentValue.ToString());
}

void TRESTAPIServer::HandleStaticFile(THTTPServerContext& ioContext)
{
  THTTPServerResponse& response = ioContext.Response;
  std::string fileName;
  if (!ResolveStaticFile(fSettings.DocumentRoot, ioContext.Request.Path, fileName)) {
    SetNotFound(response);
    return;
  }
  response.Code = 200;
  response.Reason = "OK";
  // The reply names the resolved file instead of carrying text; its MIME type follows the file
  // name.
  response.FileName = fileName;
  response.ContentType = std::string(MimeTypeForFile(fileName));
  response.Charset = "UTF-8";
}

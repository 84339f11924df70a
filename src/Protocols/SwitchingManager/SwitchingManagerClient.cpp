#include "Protocols/SwitchingManager/SwitchingManagerClient.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <stdexcept>
#include <utility>

TSwitchingManagerClient::TSwitchingManagerClient(std::string iURL, std::string iUser, std::string iPassword,
                                                 std::string iCaFile)
    : fURL(std::move(iURL)), fUser(std::move(iUser)), fPassword(std::move(iPassword)), fCaFile(std::move(iCaFile))
{
}

IPersistentStoragePtr TSwitchingManagerClient::Request(std::string_view iMethod, std::string_view iPath,
                                                       const IPersistentObjectPtr& iBody, bool iAuthorised)
{
  TIdHTTPEx http(true, ReadTimeout);
  http.SetStopToken(fStop.get_token());
  // Redirects are followed; the token is a custom Authorization header, which
  // libcurl sends to the original host only (never to a redirect's other
  // host or port).
  http.HandleRedirects = true;
  http.CaFile = fCaFile;
  if (OnDebug) http.TlsLog = OnDebug;
  if (iAuthorised) http.CustomHeaders.push_back("Authorization: Bearer " + fToken);

  const std::string url = fURL + std::string(iPath);
  std::string reply;
  if (iMethod == "GET" || iMethod == "DELETE") {
    reply = http.DoRequest(std::string(iMethod), url, nullptr);
  } else if (iMethod == "POST" || iMethod == "PUT") {
    std::string body;
    if (iBody) {
      http.ContentType = "application/json";
      body = iBody->AsJSon(true, true);
    } else {
      http.ContentType = "application/x-www-form-urlencoded";
    }
    const std::string_view bodyView(body);
    reply = http.DoRequest(std::string(iMethod), url, &bodyView);
  } else {
    throw std::runtime_error("Invalid method");
  }
  return ParseSwitchingManagerReply(reply);
}

IPersistentStoragePtr TSwitchingManagerClient::AuthorisedCall(std::string_view iMethod, std::string_view iPath,
                                                              const IPersistentObjectPtr& iBody)
{
  if (iBody)
    Debug(fmt::sprintf("Request: %s %s - %s", iMethod, iPath, iBody->AsJSon(false, false)));
  else
    Debug(fmt::sprintf("Request: %s %s", iMethod, iPath));

  bool authenticated = false;
  if (fToken.empty()) {
    Authenticate();
    authenticated = true;
  }
  IPersistentStoragePtr reply;
  try {
    reply = Request(iMethod, iPath, iBody, true);
  } catch (const EIdHTTPProtocolException& e) {
    if (e.ErrorCode() != 401 || authenticated) throw;
    // The token has expired: one new login and one repetition.
    Authenticate();
    reply = Request(iMethod, iPath, iBody, true);
  }
  Debug(fmt::sprintf("Reply: %s", reply->AsJSon(false, false)));
  return reply;
}

void TSwitchingManagerClient::Authenticate()
{
  fToken.clear();
  const IPersistentStoragePtr reply =
      Request("POST", cSwitchingManagerAuthenticatePath, SwitchingManagerAuthenticateBody(fUser, fPassword), false);
  std::string token = SwitchingManagerToken(reply);
  // A login that yields no token cannot authorise anything: say so here
  // rather than fail every later request with 401.
  if (token.empty()) throw std::runtime_error("Authentication failed: the reply holds no token");
  fToken = std::move(token);
}

std::vector<std::string> TSwitchingManagerClient::GetExtenders()
{
  return SwitchingManagerIDList(AuthorisedCall("GET", cSwitchingManagerExtendersPath));
}

std::vector<std::string> TSwitchingManagerClient::GetExtendersForUser()
{
  return SwitchingManagerIDList(AuthorisedCall("GET", cSwitchingManagerExtendersForUserPath));
}

IPersistentStoragePtr TSwitchingManagerClient::GetExtenderInfo(std::string_view iID)
{
  return AuthorisedCall("GET", SwitchingManagerExtenderInfoPath(iID));
}

std::vector<IPersistentStoragePtr> TSwitchingManagerClient::InfoOfEach(const std::vector<std::string>& iIDs)
{
  std::vector<IPersistentStoragePtr> result;
  result.reserve(iIDs.size());
  for (const std::string& id : iIDs) result.push_back(GetExtenderInfo(id));
  return result;
}

std::vector<IPersistentStoragePtr> TSwitchingManagerClient::GetAllExtenderInfo()
{
  return InfoOfEach(GetExtenders());
}

std::vector<IPersistentStoragePtr> TSwitchingManagerClient::GetAllExtenderInfoForUser()
{
  return InfoOfEach(GetExtendersForUser());
}

void TSwitchingManagerClient::ConnectExtender(std::string_view iSourceID,
                                              const std::vector<std::string>& iDestinationIDs,
                                              const std::vector<std::string>& iChannels)
{
  AuthorisedCall("POST", cSwitchingManagerConnectionsPath,
                 SwitchingManagerConnectBody(iSourceID, iDestinationIDs, iChannels));
}

IPersistentStoragePtr TSwitchingManagerClient::GetScenarios()
{
  return AuthorisedCall("GET", cSwitchingManagerScenariosPath);
}

void TSwitchingManagerClient::ApplyScenario(std::string_view iID)
{
  AuthorisedCall("POST", SwitchingManagerApplyScenarioPath(iID));
}

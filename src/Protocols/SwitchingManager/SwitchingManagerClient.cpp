/*
 * Carries out the Switching Manager REST calls as callback chains, each step driven by a request
 * runner that the caller supplies. Request builds one HTTP request and parses its reply.
 * Authenticate stores the bearer token from the reply. AuthorisedCall and AuthorisedAttempt log in
 * when no token is held and log in again once after a 401. The token is the only state the chains
 * share, and it is read and written under fTokenLock because a chain goes on from whichever thread
 * its request ended on. The blocking forms run the same chains through Wait with a runner that
 * executes each request on the calling thread, so the chain has ended when the call returns, and
 * its error is rethrown.
 */
#include "Protocols/SwitchingManager/SwitchingManagerClient.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"

#include <fmt/printf.h>

#include <stdexcept>
#include <utility>

namespace {

// Separates a 401 from every other failure by rethrowing the stored exception and matching its
// type. Only an HTTP protocol exception with code 401 counts, and it is what starts the second
// log-in in AuthorisedAttempt.
bool IsUnauthorised(const std::exception_ptr& iError)
{
  try {
    std::rethrow_exception(iError);
  } catch (const EIdHTTPProtocolException& e) {
    return e.ErrorCode() == 401;
  } catch (...) {
    return false;
  }
}

}  // namespace

TSwitchingManagerClient::TSwitchingManagerClient(std::string iURL, std::string iUser, std::string iPassword,
                                                 std::string iCaFile)
    : fURL(std::move(iURL)), fUser(std::move(iUser)), fPassword(std::move(iPassword)), fCaFile(std::move(iCaFile))
{
}

// Returns a copy made under the lock, so a reader never sees fToken while a log-in's end on
// another thread assigns it.
std::string TSwitchingManagerClient::Token() const
{
  std::lock_guard lock(fTokenLock);
  return fToken;
}

// Authenticate empties the token before it logs in, so this is false while a log-in is under way
// and after a failed one.
bool TSwitchingManagerClient::HasToken() const
{
  return !Token().empty();
}

// A failure while the request is being built, including an unsupported method, reaches iEnd at
// once and the runner is never called. Otherwise iEnd runs once from the runner's end, with either
// the parsed reply or the error.
void TSwitchingManagerClient::Request(const TRequestRunner& iRunner, std::string_view iMethod,
                                      std::string_view iPath, const IPersistentObjectPtr& iBody, bool iAuthorised,
                                      TCallEnd iEnd)
{
  std::shared_ptr<TIdHTTPEx> http;
  TIdHTTPRequest request;
  try {
    http = std::make_shared<TIdHTTPEx>(true, ReadTimeout);
    // Redirects are followed; the token is a custom Authorization header,
    // which libcurl sends to the original host only (never to a redirect's
    // other host or port).
    http->HandleRedirects = true;
    http->CaFile = fCaFile;
    if (OnDebug) http->TlsLog = OnDebug;
    // The token is read when the request is built, so a repetition after a new log-in carries the
    // new token.
    if (iAuthorised) http->CustomHeaders.push_back("Authorization: Bearer " + Token());
    const std::string url = fURL + std::string(iPath);
    if (iMethod == "GET") {
      request = TIdHTTPRequest::Get(url);
    } else if (iMethod == "DELETE") {
      request = TIdHTTPRequest::Delete(url);
    } else if (iMethod == "POST" || iMethod == "PUT") {
      // A POST or PUT without a body, such as ApplyScenario's, goes out empty with the form
      // content type.
      std::string body;
      if (iBody) {
        http->ContentType = "application/json";
        body = iBody->AsJSon(true, true);
      } else {
        http->ContentType = "application/x-www-form-urlencoded";
      }
      request = iMethod == "POST" ? TIdHTTPRequest::Post(url, std::move(body)) : TIdHTTPRequest::Put(url, std::move(body));
    } else {
      throw std::runtime_error("Invalid method");
    }
  } catch (...) {
    iEnd(nullptr, std::current_exception());
    return;
  }
  // Shared with the request's end, for a runner that refuses to start it.
  auto end = std::make_shared<TCallEnd>(std::move(iEnd));
  // The end is shared so that both the reply lambda and the catch below can reach it: if the
  // runner throws before it starts the request, the catch reports the error instead.
  try {
    iRunner(http, std::move(request), [http, end](std::exception_ptr iError) {
      IPersistentStoragePtr reply;
      // A transport error skips parsing. A reply that fails to parse turns into the call's error,
      // so the end never gets both a reply and an error.
      if (!iError) try {
          reply = ParseSwitchingManagerReply(http->ResponseBody());
        } catch (...) {
          iError = std::current_exception();
        }
      (*end)(std::move(reply), std::move(iError));
    });
  } catch (...) {
    (*end)(nullptr, std::current_exception());
  }
}

// Clearing the token first means a failed log-in leaves no old token behind for HasToken to
// report.
void TSwitchingManagerClient::Authenticate(const TRequestRunner& iRunner, TCallEnd iEnd)
{
  {
    std::lock_guard lock(fTokenLock);
    fToken.clear();
  }
  // iAuthorised is false, so the log-in request carries no bearer header.
  Request(iRunner, "POST", cSwitchingManagerAuthenticatePath, SwitchingManagerAuthenticateBody(fUser, fPassword),
          false, [this, end = std::move(iEnd)](IPersistentStoragePtr iReply, std::exception_ptr iError) {
            if (!iError) try {
                std::string token = SwitchingManagerToken(iReply);
                // A login that yields no token cannot authorise anything: say
                // so here rather than fail every later request with 401.
                if (token.empty()) throw std::runtime_error("Authentication failed: the reply holds no token");
                std::lock_guard lock(fTokenLock);
                fToken = std::move(token);
              } catch (...) {
                iError = std::current_exception();
              }
            // On any error the reply is dropped, which keeps the TCallEnd rule that a failed call
            // has a null reply.
            end(iError ? nullptr : std::move(iReply), iError);
          });
}

void TSwitchingManagerClient::AuthorisedCall(const TRequestRunner& iRunner, std::string_view iMethod,
                                             std::string_view iPath, const IPersistentObjectPtr& iBody, TCallEnd iEnd)
{
  // Only the authorised calls are logged here. Authenticate goes straight to Request, so its body
  // with the credentials never reaches OnDebug.
  if (OnDebug && iBody)
    Debug(fmt::sprintf("Request: %s %s - %s", iMethod, iPath, iBody->AsJSon(false, false)));
  else if (OnDebug)
    Debug(fmt::sprintf("Request: %s %s", iMethod, iPath));
  // The views are copied into strings because the lambdas below can outlive this call when the
  // runner is asynchronous.
  std::string method(iMethod), path(iPath);
  // With a token, the request goes out at once and may be repeated after a 401. Without one, a
  // log-in comes first and its request is not repeated (iAuthenticated is true).
  if (HasToken()) {
    AuthorisedAttempt(iRunner, method, path, iBody, false, std::move(iEnd));
    return;
  }
  Authenticate(iRunner, [this, iRunner, method, path, iBody, end = std::move(iEnd)](IPersistentStoragePtr,
                                                                                   std::exception_ptr iError) {
    if (iError)
      end(nullptr, iError);
    else
      AuthorisedAttempt(iRunner, method, path, iBody, true, end);
  });
}

void TSwitchingManagerClient::AuthorisedAttempt(const TRequestRunner& iRunner, const std::string& iMethod,
                                                const std::string& iPath, const IPersistentObjectPtr& iBody,
                                                bool iAuthenticated, TCallEnd iEnd)
{
  // Logs each successful reply, then passes the reply and error on unchanged.
  auto replied = [this, end = std::move(iEnd)](IPersistentStoragePtr iReply, std::exception_ptr iError) {
    if (!iError && OnDebug) Debug(fmt::sprintf("Reply: %s", iReply->AsJSon(false, false)));
    end(std::move(iReply), std::move(iError));
  };
  // After a fresh log-in a 401 is not retried, so one call makes at most three requests: the
  // request, a log-in and one repetition.
  if (iAuthenticated) {
    Request(iRunner, iMethod, iPath, iBody, true, std::move(replied));
    return;
  }
  Request(iRunner, iMethod, iPath, iBody, true,
          [this, iRunner, iMethod, iPath, iBody, replied](IPersistentStoragePtr iReply, std::exception_ptr iError) {
            // A success and any failure other than 401 go straight to the caller.
            if (!iError || !IsUnauthorised(iError)) {
              replied(std::move(iReply), std::move(iError));
              return;
            }
            // The token has expired: one new login and one repetition.
            Authenticate(iRunner, [this, iRunner, iMethod, iPath, iBody, replied](IPersistentStoragePtr,
                                                                                  std::exception_ptr iLoginError) {
              // The repetition goes through Request with `replied` directly, so a second 401
              // reaches the caller instead of starting another log-in.
              if (iLoginError)
                replied(nullptr, iLoginError);
              else
                Request(iRunner, iMethod, iPath, iBody, true, replied);
            });
          });
}

void TSwitchingManagerClient::ConnectExtender(const TRequestRunner& iRunner, std::string_view iSourceID,
                                              const std::vector<std::string>& iDestinationIDs,
                                              const std::vector<std::string>& iChannels, TCallEnd iEnd)
{
  AuthorisedCall(iRunner, "POST", cSwitchingManagerConnectionsPath,
                 SwitchingManagerConnectBody(iSourceID, iDestinationIDs, iChannels), std::move(iEnd));
}

void TSwitchingManagerClient::ApplyScenario(const TRequestRunner& iRunner, std::string_view iID, TCallEnd iEnd)
{
  AuthorisedCall(iRunner, "POST", SwitchingManagerApplyScenarioPath(iID), nullptr, std::move(iEnd));
}

// ---------------------------------------------------------------------------
// The blocking forms

IPersistentStoragePtr TSwitchingManagerClient::Wait(const std::function<void(const TRequestRunner&, TCallEnd)>& iCall)
{
  // Each request runs to its end here, so the whole chain has ended when
  // iCall returns.
  const TRequestRunner runner = [this](const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest,
                                       TRequestEnd iEnd) {
    // Every request gets the client's stop token. Once Abort() has run, fStop stays stopped, so
    // the running request and every later one in the chain end.
    iHttp->SetStopToken(fStop.get_token());
    std::exception_ptr error;
    try {
      iHttp->Execute(std::move(iRequest));
    } catch (...) {
      error = std::current_exception();
    }
    // iEnd runs on this thread after Execute returns, so the chain's next request starts inside
    // this call and nests. The outer end below has run by the time iCall returns.
    iEnd(error);
  };
  IPersistentStoragePtr reply;
  std::exception_ptr error;
  // The end captures the locals by reference. It relies on the synchronous runner having finished
  // the whole chain before iCall returns.
  iCall(runner, [&](IPersistentStoragePtr iReply, std::exception_ptr iError) {
    reply = std::move(iReply);
    error = std::move(iError);
  });
  // The error of any step, whether build, transport, parse or log-in, is raised to the caller
  // here.
  if (error) std::rethrow_exception(error);
  return reply;
}

IPersistentStoragePtr TSwitchingManagerClient::AuthorisedCall(std::string_view iMethod, std::string_view iPath,
                                                              const IPersistentObjectPtr& iBody)
{
  return Wait([&](const TRequestRunner& iRunner, TCallEnd iEnd) {
    AuthorisedCall(iRunner, iMethod, iPath, iBody, std::move(iEnd));
  });
}

void TSwitchingManagerClient::Authenticate()
{
  Wait([this](const TRequestRunner& iRunner, TCallEnd iEnd) { Authenticate(iRunner, std::move(iEnd)); });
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

// Fetches the info one request at a time, in the order of the IDs. The first failure throws, and
// the info already fetched is discarded.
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
  Wait([&](const TRequestRunner& iRunner, TCallEnd iEnd) {
    ConnectExtender(iRunner, iSourceID, iDestinationIDs, iChannels, std::move(iEnd));
  });
}

IPersistentStoragePtr TSwitchingManagerClient::GetScenarios()
{
  return AuthorisedCall("GET", cSwitchingManagerScenariosPath);
}

void TSwitchingManagerClient::ApplyScenario(std::string_view iID)
{
  Wait([&](const TRequestRunner& iRunner, TCallEnd iEnd) { ApplyScenario(iRunner, iID, std::move(iEnd)); });
}

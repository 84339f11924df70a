#pragma once
// REST client of a Switching Manager server. Logs in with the user name and
// the MD5 digest of the password, sends the bearer token it gets with every
// further request and logs in again once when a request is refused with 401.
//
// Each call is a chain of requests (a log-in first when there is no token, a
// second log-in and a repetition after a 401) that a request runner carries
// out: the connection's runs each request on the reactor and goes on from
// its end, so no thread waits on the server (ConnectExtender, ApplyScenario,
// Authenticate with a TCallEnd); the blocking forms, for the configuration
// dialog, run the same chain request by request on the calling thread.
//
// One chain at a time uses a client. Abort() may come from any thread and
// ends the blocking form's running request and every later one.

#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class TIdHTTPEx;
struct TIdHTTPRequest;

class TSwitchingManagerClient {
public:
  // Receives the request and reply lines of the authorised calls. Neither the
  // login request nor its reply is passed on (they hold the credentials and
  // the token).
  using TDebugEvent = std::function<void(const std::string& iMessage)>;
  // Carries out one request on iHttp and calls iEnd once when it ended: null
  // for a reply (read from iHttp), else the error.
  using TRequestEnd = std::function<void(std::exception_ptr iError)>;
  using TRequestRunner =
      std::function<void(const std::shared_ptr<TIdHTTPEx>& iHttp, TIdHTTPRequest iRequest, TRequestEnd iEnd)>;
  // The end of a call: its reply, or the error (then the reply is null).
  using TCallEnd = std::function<void(IPersistentStoragePtr iReply, std::exception_ptr iError)>;

  // iCaFile: trusted besides the system's store for an https URL; empty: none.
  TSwitchingManagerClient(std::string iURL, std::string iUser, std::string iPassword, std::string iCaFile = {});

  TDebugEvent OnDebug;
  // Time-out of each request as a whole (ms).
  int ReadTimeout = 10000;

  // POST "/Users/authenticate"; keeps the reply's token. Fails when the
  // server refuses or its reply holds no token.
  void Authenticate(const TRequestRunner& iRunner, TCallEnd iEnd);
  void ConnectExtender(const TRequestRunner& iRunner, std::string_view iSourceID,
                       const std::vector<std::string>& iDestinationIDs, const std::vector<std::string>& iChannels,
                       TCallEnd iEnd);
  void ApplyScenario(const TRequestRunner& iRunner, std::string_view iID, TCallEnd iEnd);

  // --- the blocking forms (the calling thread waits; raise what fails) ---
  void Authenticate();
  std::vector<std::string> GetExtenders();
  std::vector<std::string> GetExtendersForUser();
  IPersistentStoragePtr GetExtenderInfo(std::string_view iID);
  // The info objects of GetExtenders / GetExtendersForUser, in their order.
  std::vector<IPersistentStoragePtr> GetAllExtenderInfo();
  std::vector<IPersistentStoragePtr> GetAllExtenderInfoForUser();
  void ConnectExtender(std::string_view iSourceID, const std::vector<std::string>& iDestinationIDs,
                       const std::vector<std::string>& iChannels);
  IPersistentStoragePtr GetScenarios();
  void ApplyScenario(std::string_view iID);

  void Abort() { fStop.request_stop(); }
  bool HasToken() const;

private:
  // One HTTP request; its end gets the reply parsed (JSON, or a JSON string
  // of the text). Raises "Invalid method" at once for another method.
  void Request(const TRequestRunner& iRunner, std::string_view iMethod, std::string_view iPath,
               const IPersistentObjectPtr& iBody, bool iAuthorised, TCallEnd iEnd);
  // A request with the bearer token: logs in first when there is no token,
  // and once more (repeating the request) when the server answers 401.
  void AuthorisedCall(const TRequestRunner& iRunner, std::string_view iMethod, std::string_view iPath,
                      const IPersistentObjectPtr& iBody, TCallEnd iEnd);
  // The request of an authorised call, after the log-in when there was one.
  void AuthorisedAttempt(const TRequestRunner& iRunner, const std::string& iMethod, const std::string& iPath,
                         const IPersistentObjectPtr& iBody, bool iAuthenticated, TCallEnd iEnd);
  // The blocking form of a call: its chain run on this thread.
  IPersistentStoragePtr Wait(const std::function<void(const TRequestRunner&, TCallEnd)>& iCall);
  IPersistentStoragePtr AuthorisedCall(std::string_view iMethod, std::string_view iPath,
                                       const IPersistentObjectPtr& iBody = nullptr);
  std::vector<IPersistentStoragePtr> InfoOfEach(const std::vector<std::string>& iIDs);
  void Debug(const std::string& iMessage) const
  {
    if (OnDebug) OnDebug(iMessage);
  }
  std::string Token() const;

  const std::string fURL;
  const std::string fUser;
  const std::string fPassword;
  const std::string fCaFile;
  mutable std::mutex fTokenLock;  // a chain goes on on the thread its request ended on
  std::string fToken;             // empty until logged in
  std::stop_source fStop;
};

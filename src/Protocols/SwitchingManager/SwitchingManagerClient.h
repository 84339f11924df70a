#pragma once
// REST client of a Switching Manager server. Logs in with the user name and
// the MD5 digest of the password, sends the bearer token it gets with every
// further request and logs in again once when a request is refused with 401.
//
// One thread at a time uses a client; Abort() may come from any thread and
// ends the running request and every later one.

#include "Protocols/SwitchingManager/SwitchingManagerProtocol.h"

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

class TSwitchingManagerClient {
public:
  // Receives the request and reply lines of the authorised calls. Neither the
  // login request nor its reply is passed on (they hold the credentials and
  // the token).
  using TDebugEvent = std::function<void(const std::string& iMessage)>;

  // iCaFile: trusted besides the system's store for an https URL; empty: none.
  TSwitchingManagerClient(std::string iURL, std::string iUser, std::string iPassword, std::string iCaFile = {});

  TDebugEvent OnDebug;
  // Read timeout of each request (ms).
  int ReadTimeout = 10000;

  // POST "/Users/authenticate"; keeps the reply's token. Raises when the
  // server refuses or its reply holds no token.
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
  bool HasToken() const { return !fToken.empty(); }

private:
  // One HTTP request; the reply parsed (JSON, or a JSON string of the text).
  IPersistentStoragePtr Request(std::string_view iMethod, std::string_view iPath, const IPersistentObjectPtr& iBody,
                                bool iAuthorised);
  // A request with the bearer token: logs in first when there is no token,
  // and once more (repeating the request) when the server answers 401.
  IPersistentStoragePtr AuthorisedCall(std::string_view iMethod, std::string_view iPath,
                                       const IPersistentObjectPtr& iBody = nullptr);
  std::vector<IPersistentStoragePtr> InfoOfEach(const std::vector<std::string>& iIDs);
  void Debug(const std::string& iMessage) const
  {
    if (OnDebug) OnDebug(iMessage);
  }

  const std::string fURL;
  const std::string fUser;
  const std::string fPassword;
  const std::string fCaFile;
  std::string fToken;  // empty until logged in
  std::stop_source fStop;
};

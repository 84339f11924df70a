#pragma once
// A Switching Manager server for tests: a real HTTP server on 127.0.0.1 that
// speaks the REST API's login, lists and switching calls, records every
// request and can be scripted to refuse requests with 401, answer in plain
// text or redirect.

#include "Classes/Storage/PersistentStorage.h"
#include "support/HttpTestServer.h"

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class TFakeSwitchingManager {
public:
  explicit TFakeSwitchingManager(THttpTestServer::TMode iMode = THttpTestServer::TMode::Plain) : fServer(iMode)
  {
    fServer.SetHandler([this](const THttpTestRequest& iRequest) { return Answer(iRequest); });
  }

  std::string Url() const { return fServer.Url(""); }
  THttpTestServer& Server() { return fServer; }
  std::vector<THttpTestRequest> Requests() const { return fServer.Requests(); }
  bool WaitForRequests(size_t iCount) const { return fServer.WaitForRequests(iCount); }

  // The token the next login hands out ("token-1", "token-2", ...), and the
  // one the server accepts (the latest).
  std::string CurrentToken() const
  {
    std::lock_guard lock(fLock);
    return "token-" + std::to_string(fLogins);
  }
  // The next replies to calls other than the login, in order; then the
  // normal answers.
  void Script(std::vector<THttpTestReply> iReplies)
  {
    std::lock_guard lock(fLock);
    for (auto& reply : iReplies) fScript.push_back(std::move(reply));
  }
  // The login answers with this reply instead (e.g. a 401).
  void SetLoginReply(std::optional<THttpTestReply> iReply)
  {
    std::lock_guard lock(fLock);
    fLoginReply = std::move(iReply);
  }

  // Extender info objects as the server gives them.
  static std::string ExtenderInfo(const std::string& iID, const std::string& iName, bool iRemote)
  {
    return "{\"DeviceId\": \"" + iID + "\", \"Settings\": {\"Name\": \"" + iName +
           "\", \"Other\": 1}, \"Info\": {\"IsRemote\": " + (iRemote ? "true" : "false") + "}}";
  }

private:
  THttpTestReply Answer(const THttpTestRequest& iRequest)
  {
    std::lock_guard lock(fLock);
    if (iRequest.Target == "/Users/authenticate") {
      if (fLoginReply) return *fLoginReply;
      ++fLogins;
      return THttpTestReply::Text(200, "{\"id\": 1, \"token\": \"token-" + std::to_string(fLogins) + "\"}",
                                  "application/json");
    }
    if (!fScript.empty()) {
      THttpTestReply reply = std::move(fScript.front());
      fScript.pop_front();
      return reply;
    }
    if (iRequest.Header("Authorization") != "Bearer token-" + std::to_string(fLogins))
      return THttpTestReply::Text(401, "");
    if (iRequest.Target == "/Extenders/getextendersforuser") return Json("[\"7\", 12]");
    if (iRequest.Target == "/Extenders") return Json("[\"7\"]");
    if (iRequest.Target == "/Extenders/getExtenderInfo?id=7") return Json(ExtenderInfo("7", "Desk 7", true));
    if (iRequest.Target == "/Extenders/getExtenderInfo?id=12") return Json(ExtenderInfo("12", "PC 12", false));
    if (iRequest.Target == "/Scenario/getScenarios")
      return Json("[{\"id\": \"1\", \"name\": \"Morning\"}, {\"id\": 2, \"name\": \"Night\"}]");
    return Json("{}");
  }
  static THttpTestReply Json(std::string iBody) { return THttpTestReply::Text(200, std::move(iBody), "application/json"); }

  mutable std::mutex fLock;
  int fLogins = 0;
  std::deque<THttpTestReply> fScript;
  std::optional<THttpTestReply> fLoginReply;
  THttpTestServer fServer;  // last: its thread stops before the rest goes
};

// A reply that never comes (the connection stays open).
inline THttpTestReply NeverAnswering()
{
  THttpTestReply reply;
  reply.NeverAnswer = true;
  return reply;
}

// The JSON body of a request in compact form (empty when there is none).
inline std::string CompactBody(const THttpTestRequest& iRequest)
{
  if (iRequest.Body.empty()) return "";
  return ParsePersistentStorage(iRequest.Body)->AsJSon(false, false);
}

// The Switching Manager REST client against a real HTTP server on loopback:
// the requests it makes, the login and its renewal after 401, replies in
// plain text, error statuses and redirects.

#include "Classes/Net/IdHTTPEx.h"
#include "Protocols/SwitchingManager/SwitchingManagerClient.h"
#include "Protocols/SwitchingManager/SwitchingManagerTestSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace {

const std::string cSecretDigest = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"
// The login body carries the digest, never the password itself.
const std::string cLoginBody = R"({"username":"admin","password":")" + cSecretDigest + R"("})";

struct TRequestRow {
  std::string Method, Target, Body, Authorization;
};

// Each request is reduced to method, target, compacted JSON body and Authorization header, so
// comparisons ignore JSON layout and all other headers.
std::vector<TRequestRow> Rows(const std::vector<THttpTestRequest>& iRequests)
{
  std::vector<TRequestRow> result;
  for (const auto& request : iRequests)
    result.push_back({request.Method, request.Target, CompactBody(request), request.Header("Authorization")});
  return result;
}

// Lets gtest print rows readably in failure messages; it is found through argument-dependent
// lookup in this namespace.
void PrintTo(const TRequestRow& iRow, std::ostream* oStream)
{
  *oStream << iRow.Method << " " << iRow.Target << " " << iRow.Body << " [" << iRow.Authorization << "]";
}
// Needed by EXPECT_EQ on vectors of rows.
bool operator==(const TRequestRow& iA, const TRequestRow& iB)
{
  return iA.Method == iB.Method && iA.Target == iB.Target && iA.Body == iB.Body &&
         iA.Authorization == iB.Authorization;
}

// The login row expects an empty Authorization header.
const TRequestRow cLogin{"POST", "/Users/authenticate", cLoginBody, ""};

class SwitchingManagerClient : public ::testing::Test {
protected:
  // Members are built before this body runs, so fServer already exists when the HTTP client is set
  // up.
  SwitchingManagerClient() { HttpClientGlobalInit(); }
  TSwitchingManagerClient MakeClient() { return TSwitchingManagerClient(fServer.Url(), "admin", "secret"); }
  TFakeSwitchingManager fServer;
};

}  // namespace

// Each operation's request: method, path, body and authorisation; the first
// call logs in on its own.
TEST_F(SwitchingManagerClient, RequestTable)
{
  const struct {
    std::function<void(TSwitchingManagerClient&)> Call;
    std::vector<TRequestRow> Requests;
  } cases[] = {
      {[](auto& c) { c.Authenticate(); }, {cLogin}},
      {[](auto& c) { EXPECT_EQ(c.GetExtenders(), std::vector<std::string>{"7"}); },
       {cLogin, {"GET", "/Extenders", "", "Bearer token-1"}}},
      {[](auto& c) { EXPECT_EQ(c.GetExtendersForUser(), (std::vector<std::string>{"7", "12"})); },
       {cLogin, {"GET", "/Extenders/getextendersforuser", "", "Bearer token-1"}}},
      {[](auto& c) { c.GetExtenderInfo("12"); },
       {cLogin, {"GET", "/Extenders/getExtenderInfo?id=12", "", "Bearer token-1"}}},
      {[](auto& c) {
         const auto infos = c.GetAllExtenderInfoForUser();
         ASSERT_EQ(infos.size(), 2u);
         EXPECT_EQ(SwitchingManagerExtenderFromInfo(infos[0]), (TSwitchingManagerExtenderInfo{"7", "Desk 7", true}));
         EXPECT_EQ(SwitchingManagerExtenderFromInfo(infos[1]), (TSwitchingManagerExtenderInfo{"12", "PC 12", false}));
       },
       {cLogin,
        {"GET", "/Extenders/getextendersforuser", "", "Bearer token-1"},
        {"GET", "/Extenders/getExtenderInfo?id=7", "", "Bearer token-1"},
        {"GET", "/Extenders/getExtenderInfo?id=12", "", "Bearer token-1"}}},
      {[](auto& c) { EXPECT_EQ(c.GetAllExtenderInfo().size(), 1u); },
       {cLogin,
        {"GET", "/Extenders", "", "Bearer token-1"},
        {"GET", "/Extenders/getExtenderInfo?id=7", "", "Bearer token-1"}}},
      {[](auto& c) { c.ConnectExtender("12", {"7", "8"}, {"video", "audio"}); },
       {cLogin,
        {"POST", "/Switching/connections",
         R"({"sourceId":"12","destinationIds":["7","8"],"channels":["video","audio"]})", "Bearer token-1"}}},
      {[](auto& c) {
         EXPECT_EQ(SwitchingManagerScenariosFromReply(c.GetScenarios()),
                   (TSwitchingManagerScenarioInfoArray{{"1", "Morning"}, {"2", "Night"}}));
       },
       {cLogin, {"GET", "/Scenario/getScenarios", "", "Bearer token-1"}}},
      {[](auto& c) { c.ApplyScenario("a&b c"); },
       {cLogin, {"POST", "/Scenario/applyScenario?id=a%26b+c", "", "Bearer token-1"}}},
  };
  // Each case gets its own server and client, so every case starts logged out and its token
  // numbering restarts at token-1.
  for (size_t i = 0; i < std::size(cases); ++i) {
    TFakeSwitchingManager server;
    TSwitchingManagerClient client(server.Url(), "admin", "secret");
    cases[i].Call(client);
    EXPECT_EQ(Rows(server.Requests()), cases[i].Requests) << "case " << i;
  }
}

TEST_F(SwitchingManagerClient, BodiesAreIndentedJsonAndEmptyPostsAreFormEncoded)
{
  TSwitchingManagerClient client = MakeClient();
  client.ConnectExtender("1", {"2"}, {"usb"});
  client.ApplyScenario("3");
  const auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  // The login body is sent indented with two spaces and CRLF line ends, while the compared rows
  // above see it compacted.
  EXPECT_EQ(requests[0].Body, "{\r\n  \"username\": \"admin\",\r\n  \"password\": \"" + cSecretDigest + "\"\r\n}");
  EXPECT_EQ(requests[1].Header("Content-Type"), "application/json");
  // ApplyScenario has no body, so it goes out as an empty form post.
  EXPECT_EQ(requests[2].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[2].Body, "");
  EXPECT_NE(requests[0].Header("User-Agent").find("Ordalink"), std::string::npos);
  for (const auto& request : requests) EXPECT_EQ(request.Body.find("secret"), std::string::npos);
}

// An expired token: one new login and one repetition; a second 401 fails.
TEST_F(SwitchingManagerClient, OneNewLoginAfter401)
{
  TSwitchingManagerClient client = MakeClient();
  client.Authenticate();
  // Only the next non-login request is scripted; the re-login in between gets the normal reply and
  // yields token-2.
  fServer.Script({THttpTestReply::Text(401, "expired")});
  client.ApplyScenario("1");
  EXPECT_EQ(Rows(fServer.Requests()), (std::vector<TRequestRow>{
                                          cLogin,
                                          {"POST", "/Scenario/applyScenario?id=1", "", "Bearer token-1"},
                                          cLogin,
                                          {"POST", "/Scenario/applyScenario?id=1", "", "Bearer token-2"},
                                      }));

  // The two 401s go to the request and its repetition, and the login between them succeeds. That
  // adds three requests to the four already made.
  fServer.Script({THttpTestReply::Text(401, ""), THttpTestReply::Text(401, "")});
  try {
    client.ApplyScenario("1");
    ADD_FAILURE() << "a second 401 must fail the call";
  } catch (const EIdHTTPProtocolException& e) {
    EXPECT_EQ(e.ErrorCode(), 401);
  }
  EXPECT_EQ(fServer.Requests().size(), 4u + 3u);  // request, login, repetition
}

// A login within the call is not followed by another one on 401.
TEST_F(SwitchingManagerClient, NoSecondLoginWhenTheCallLoggedInAlready)
{
  TSwitchingManagerClient client = MakeClient();
  fServer.Script({THttpTestReply::Text(401, "")});
  // The call logged in first because the client had no token, so the 401 ends it without a second
  // login.
  EXPECT_THROW(client.ApplyScenario("1"), EIdHTTPProtocolException);
  EXPECT_EQ(Rows(fServer.Requests()),
            (std::vector<TRequestRow>{cLogin, {"POST", "/Scenario/applyScenario?id=1", "", "Bearer token-1"}}));
}

TEST_F(SwitchingManagerClient, StatusesFrom400FailAndPlainTextDoesNot)
{
  TSwitchingManagerClient client = MakeClient();
  std::vector<std::string> debug;
  client.OnDebug = [&](const std::string& iText) { debug.push_back(iText); };

  fServer.Script({THttpTestReply::Text(200, "Scenario applied")});
  EXPECT_NO_THROW(client.ApplyScenario("1"));
  // Debug output gives the method and target of each request and the quoted reply text.
  EXPECT_EQ(debug, (std::vector<std::string>{"Request: POST /Scenario/applyScenario?id=1",
                                              R"(Reply: "Scenario applied")"}));

  for (int status : {400, 404, 500, 503}) {
    fServer.Script({THttpTestReply::Text(status, "no")});
    EXPECT_THROW(client.ApplyScenario("1"), EIdHTTPProtocolException) << status;
  }
  fServer.Script({THttpTestReply::Text(200, "not a list")});
  // A 200 reply that is not a list cannot be parsed into extenders and throws a runtime error
  // rather than an HTTP error.
  EXPECT_THROW(client.GetExtenders(), std::runtime_error);
}

TEST_F(SwitchingManagerClient, LoginFailures)
{
  TSwitchingManagerClient client = MakeClient();
  fServer.SetLoginReply(THttpTestReply::Text(401, "wrong password"));
  // A refused login leaves no token behind.
  EXPECT_THROW(client.Authenticate(), EIdHTTPProtocolException);
  EXPECT_FALSE(client.HasToken());
  fServer.SetLoginReply(THttpTestReply::Text(200, R"({"message": "ok"})", "application/json"));
  // A 200 reply without a token is also a failure.
  EXPECT_THROW(client.Authenticate(), std::runtime_error);
  // nullopt brings back the fake server's default login reply.
  fServer.SetLoginReply(std::nullopt);
  client.Authenticate();
  EXPECT_TRUE(client.HasToken());
}

TEST_F(SwitchingManagerClient, NoServerFailsTheLogin)
{
  std::string url;
  {
    // Once this scope ends, the server's port has nothing listening.
    THttpTestServer gone;
    url = gone.Url("");
  }
  TSwitchingManagerClient client(url, "admin", "secret");
  EXPECT_THROW(client.Authenticate(), EIdException);
}

// Redirects are followed; the token goes along only on the same host and port.
TEST_F(SwitchingManagerClient, TokenStaysWithItsHostOnRedirects)
{
  TSwitchingManagerClient client = MakeClient();
  client.Authenticate();

  // A redirect back to the same server keeps the token, as the third request shows.
  fServer.Script({THttpTestReply::Redirect(302, fServer.Server().Url("/Scenario/getScenarios"))});
  EXPECT_EQ(SwitchingManagerScenariosFromReply(client.GetScenarios()).size(), 2u);
  auto requests = fServer.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].Target, "/Scenario/getScenarios");
  EXPECT_EQ(requests[2].Header("Authorization"), "Bearer token-1");

  THttpTestServer elsewhere;
  elsewhere.SetReply(THttpTestReply::Text(200, R"([{"id": "9", "name": "Elsewhere"}])", "application/json"));
  // Two spellings of the other server's address: by host name, and by its own URL. Neither gets
  // the token.
  const std::string otherHost = "http://localhost:" + std::to_string(elsewhere.Port()) + "/list";
  const std::string otherPort = elsewhere.Url("/list");
  for (const std::string& target : {otherHost, otherPort}) {
    fServer.Script({THttpTestReply::Redirect(307, target)});
    EXPECT_EQ(SwitchingManagerScenariosFromReply(client.GetScenarios()),
              (TSwitchingManagerScenarioInfoArray{{"9", "Elsewhere"}}))
        << target;
  }
  requests = elsewhere.Requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    EXPECT_FALSE(request.HasHeader("Authorization")) << request.RawHeaders;
    // Searching the raw headers catches the token under any header name, not just Authorization.
    EXPECT_EQ(request.RawHeaders.find("token-"), std::string::npos);
  }
}

TEST_F(SwitchingManagerClient, AbortEndsAHangingRequest)
{
  TSwitchingManagerClient client = MakeClient();
  client.Authenticate();
  fServer.Script({NeverAnswering()});
  std::thread aborter([&] {
    // Waiting for two requests (the login and the scenario call) makes the abort hit the call
    // while it hangs.
    fServer.WaitForRequests(2);
    client.Abort();
  });
  EXPECT_THROW(client.ApplyScenario("1"), EIdAborted);
  aborter.join();
}

TEST_F(SwitchingManagerClient, HttpsWithTheConfiguredCaFile)
{
  TFakeSwitchingManager tls(THttpTestServer::TMode::Tls);
  TSwitchingManagerClient trusted(tls.Url(), "admin", "secret", THttpTestServer::CaFile());
  EXPECT_EQ(trusted.GetExtenders(), std::vector<std::string>{"7"});
  // Without it the test CA is not trusted: no request reaches the server.
  TSwitchingManagerClient untrusted(tls.Url(), "admin", "secret");
  EXPECT_THROW(untrusted.Authenticate(), EIdTLSError);
  // The untrusted client's TLS handshake fails, so the count stays at the trusted client's login
  // and GET.
  EXPECT_EQ(tls.Requests().size(), 2u);
}

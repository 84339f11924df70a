// HTTP client connection: the JSON flattening, the configuration, fetches
// from a real HTTP server on 127.0.0.1 (nested JSON, error replies, stalls,
// redirects, other character sets, credentials) and a polled value that
// reaches a Dummy through a rule of a running engine.

#include "Classes/Work/WorkerPool.h"
#include "Protocols/HTTPClient/HTTPClientConnection.h"
#include "support/ConnectionsOnBus.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Work/SimpleThread.h"
#include "support/EngineOnFolder.h"
#include "support/HttpTestServer.h"
#include "support/TlsTestCertificates.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace testutil;

namespace {

std::string Describe(const TParameterValue& iValue)
{
  static const char* const cTypes[] = {"I", "F", "B", "S", "T"};  // in TParameterValueType order
  // Tags each value with a one-letter kind and its text, for example integer 1 as "I:1".
  return std::string(cTypes[iValue.ValueType]) + ":" + iValue.ToString();
}

std::vector<std::string> Leaves(std::string_view iJson)
{
  std::vector<std::string> result;
  // Joins each leaf as path=kind:value, for example "data/a=I:1".
  for (const THTTPClientLeaf& leaf : FlattenJsonReply(iJson)) result.push_back(leaf.Path + "=" + Describe(leaf.Value));
  return result;
}

std::string Nested(int iDepth)
{
  // Builds iDepth nested arrays around 1. Depth 2 gives "[[1]]".
  return std::string(iDepth, '[') + "1" + std::string(iDepth, ']');
}

class HTTPClientConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // The 300 ms read timeout is the figure that appears in the timeout warnings expected below.
  HTTPClientConnection() { fContext.Timings.ReadTimeout = std::chrono::milliseconds(300); }

  // Runs once for the suite, before any test of the fixture.
  static void SetUpTestSuite() { HttpClientGlobalInit(); }

  // A started connection on the test server, polled only through "poll"
  // unless iExtra turns polling on.
  THTTPClientConnection& Start(std::string_view iExtra = "")
  {
    // Polling is off, so fetches happen only when Poll writes "poll". iExtra is spliced in before
    // the closing brace and must therefore begin with a comma.
    auto& connection = AddConnection<THTTPClientConnection>(std::string(R"({"URL": ")") + fServer.Url("/status") + R"(", "PollingEnabled": false)" +
              std::string(iExtra) + "}");
    connection.Start();
    return connection;
  }
  // Writes "poll" and waits for its echo (or the warning of a failed fetch);
  // returns the reports before the echo.
  std::vector<std::string> Poll()
  {
    // States are cleared first, so the result holds only this poll's reports.
    ClearStates();
    // A new warning also ends the wait, because a failed fetch gives no echo.
    const size_t warnings = Warnings().size();
    Write("poll", TParameterValue::FromTrigger());
    std::vector<std::string> reports;
    EXPECT_TRUE(WaitUntil([&] {
      for (const auto& state : States())
        if (state.Parameter == "poll") return true;
      return Warnings().size() > warnings;
    }));
    for (const auto& state : States())
      if (state.Parameter != "poll") reports.push_back(state.Parameter + "=" + Describe(state.State.CurrentValue));
    return reports;
  }
  // The warnings logged so far.
  std::vector<std::string> Warnings()
  {
    std::vector<std::string> result;
    for (const TLogMessage& log : Logs())
      if (log.Level == llWarning || log.Level == llError) result.push_back(log.Text);
    return result;
  }

  THttpTestServer fServer;
};

}  // namespace

TEST(HTTPClientJson, LeavesByKindAndPath)
{
  // Paths start at "data" and join object keys and array indices with '/'. null becomes an empty
  // string.
  EXPECT_EQ(Leaves(R"({"a": 1, "b": [true, "s"], "c": {"d": null}})"),
            (std::vector<std::string>{"data/a=I:1", "data/b/0=B:true", "data/b/1=S:s", "data/c/d=S:"}));
  const struct {
    const char* Json;
    std::vector<std::string> Expected;
  } cases[] = {
      {"2.5", {"data=F:2.5"}},
      {"3", {"data=I:3"}},
      {"3.0", {"data=I:3"}},
      {"-0.0", {"data=I:0"}},
      {"-9223372036854775808", {"data=I:-9223372036854775808"}},
      {"[]", {}},
      {"{}", {}},
      {R"({"e": [], "f": {}, "g": [[], [7]]})", {"data/g/1/0=I:7"}},
      {R"("caf\u00e9")", {"data=S:caf\xC3\xA9"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Leaves(c.Json), c.Expected) << c.Json;

  // Beyond 64 bits (2^63 and up, also 9223372036854775807, which a double
  // rounds to 2^63): floats, never a wrapped integer.
  for (const char* big : {"9223372036854775807", "18446744073709551616", "1e300", "-1e19"}) {
    // The float must equal strtod's value of the same text.
    const auto leaves = FlattenJsonReply(big);
    ASSERT_EQ(leaves.size(), 1u) << big;
    EXPECT_EQ(leaves[0].Value.ValueType, pvtFloat) << big;
    EXPECT_EQ(leaves[0].Value.FloatValue, std::strtod(big, nullptr)) << big;
  }
}

TEST(HTTPClientJson, LimitsAndBadTextRaiseBeforeAnythingIsReported)
{
  // Exactly cHTTPClientMaxJsonDepth levels pass and one more throws. The array built next holds
  // cHTTPClientMaxJsonLeaves+1 zeros, one past the leaf limit.
  EXPECT_EQ(Leaves(Nested(cHTTPClientMaxJsonDepth)).size(), 1u);
  EXPECT_THROW(FlattenJsonReply(Nested(cHTTPClientMaxJsonDepth + 1)), EHTTPClientReplyError);
  std::string many = "[0";
  for (size_t i = 0; i < cHTTPClientMaxJsonLeaves; ++i) many += ",0";
  EXPECT_THROW(FlattenJsonReply(many + "]"), EHTTPClientReplyError);
  // Text that does not parse, including trailing text after a complete value, throws the parser's
  // EPersistentStorageError rather than the reply error.
  for (const char* bad : {"", "{", "{\"a\": 1,}", "<html></html>", "[1] 2"})
    EXPECT_THROW(FlattenJsonReply(bad), EPersistentStorageError) << bad;
}

TEST(HTTPClientConnectionConfig, KeysDefaultsAndParameters)
{
  THTTPClientConnectionConfigData config;
  std::vector<std::string> names;
  config.GetConfig()->GetNames(names);
  // The last seven names are this connection's own keys. CAFile is kept by SetConfig even though
  // it is not among them.
  const std::vector<std::string> own(names.end() - 7, names.end());
  EXPECT_EQ(own, (std::vector<std::string>{"URL", "AuthUser", "AuthPassword", "AuthToken", "PollingEnabled",
                                           "PollingInterval", "ParseMode"}));
  EXPECT_EQ(config.GetConfig()->FindString("ParseMode", ""), "None");

  config.SetConfig(ParsePersistentStorage(R"({"ParseMode": "JSON", "CAFile": "/ca.pem"})")->AsObject());
  // Keys left out take their defaults: polling on, with an interval of 5000. In JSON mode only
  // "poll" is declared, because the data paths come from the replies.
  EXPECT_EQ(config.ParseMode, pmJSON);
  EXPECT_TRUE(config.PollingEnabled);
  EXPECT_EQ(config.PollingInterval, 5000);
  EXPECT_EQ(config.GetConfig()->FindString("CAFile", ""), "/ca.pem");
  std::vector<std::string> parameters;
  for (const TParameterInfo& info : config.EnumerateParameters()) parameters.push_back(info.ID);
  EXPECT_EQ(parameters, (std::vector<std::string>{"poll"}));

  config.SetConfig(ParsePersistentStorage(R"({"ParseMode": "json"})")->AsObject());
  EXPECT_EQ(config.ParseMode, pmNone);  // keys are exact; unknown ones read as None
  parameters.clear();
  for (const TParameterInfo& info : config.EnumerateParameters()) parameters.push_back(info.ID);
  // In None mode a single "data" parameter is declared besides "poll".
  EXPECT_EQ(parameters, (std::vector<std::string>{"poll", "data"}));
}

TEST_F(HTTPClientConnection, JsonLeavesAreReportedOnlyWhenTheyChange)
{
  fServer.SetReply(THttpTestReply::Text(200, R"({"a": 1, "b": [true, "s"], "c": {"d": null}})", "application/json"));
  Start(R"(, "ParseMode": "JSON")");
  // The second poll of the same reply reports nothing. In the third reply only data/a changed. The
  // missing b/1 and c/d are not reported, and the unchanged b/0 is not reported either.
  EXPECT_EQ(Poll(), (std::vector<std::string>{"data/a=I:1", "data/b/0=B:true", "data/b/1=S:s", "data/c/d=S:"}));
  EXPECT_EQ(Poll(), (std::vector<std::string>{}));
  fServer.SetReply(THttpTestReply::Text(200, R"({"a": 2.5, "b": [true]})", "application/json"));
  EXPECT_EQ(Poll(), (std::vector<std::string>{"data/a=F:2.5"}));
  // There is one GET per poll, to the configured path.
  EXPECT_EQ(fServer.Requests().size(), 3u);
  EXPECT_EQ(fServer.Requests()[0].Method, "GET");
  EXPECT_EQ(fServer.Requests()[0].Target, "/status");
  EXPECT_EQ(Warnings(), (std::vector<std::string>{}));
}

TEST_F(HTTPClientConnection, BodyInItsCharacterSetBecomesUtf8Data)
{
  fServer.SetReply(THttpTestReply::Text(200, "Gr\xFC\xDF" "e \xA9", "text/plain; charset=ISO-8859-1"));
  Start();
  // The body is converted from ISO-8859-1, so each byte above 0x7F becomes two UTF-8 bytes.
  EXPECT_EQ(Poll(), (std::vector<std::string>{"data=S:Gr\xC3\xBC\xC3\x9F" "e \xC2\xA9"}));
  EXPECT_EQ(Poll(), (std::vector<std::string>{}));
}

// A failed fetch is logged and reports nothing; the earlier values stay.
TEST_F(HTTPClientConnection, FailedFetchesReportNothing)
{
  fServer.SetReply(THttpTestReply::Text(200, R"({"v": 1})", "application/json"));
  Start(R"(, "ParseMode": "JSON")");
  ASSERT_EQ(Poll(), (std::vector<std::string>{"data/v=I:1"}));

  // stall sends its headers but never a complete body, and silent never answers. Both end in the
  // 300 ms timeout.
  THttpTestReply stall = THttpTestReply::Text(200, R"({"v": 2})", "application/json");
  stall.StallAfterHeaders = true;
  THttpTestReply silent;
  silent.NeverAnswer = true;
  const struct {
    const char* Name;
    THttpTestReply Reply;
    const char* Warning;
  } cases[] = {
      {"404", THttpTestReply::Text(404, R"({"v": 3})", "application/json"), "HTTP/1.1 404 Not Found"},
      {"500", THttpTestReply::Text(500, R"({"v": 4})", "application/json"), "HTTP/1.1 500 Internal Server Error"},
      {"redirect", THttpTestReply::Redirect(302, fServer.Url("/elsewhere")), "HTTP/1.1 302 Found"},
      {"stall in the body", stall, "Read timed out (no complete reply within 300 ms)."},
      {"no answer", silent, "Read timed out (no complete reply within 300 ms)."},
      {"no JSON", THttpTestReply::Text(200, "<html>v</html>", "text/html"), nullptr},
      {"too deep", THttpTestReply::Text(200, "{\"v\": " + Nested(cHTTPClientMaxJsonDepth + 1) + "}"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    fServer.SetReply(c.Reply);
    ClearStates();
    // Non-200 statuses and the redirect fail the fetch, because the 302 itself is the error. No
    // JSON and too deep are checked only by their prefix.
    EXPECT_EQ(Poll(), (std::vector<std::string>{}));
    const auto warnings = Warnings();
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("Error setting poll: ")) << warnings[0];
    if (c.Warning) { EXPECT_EQ(warnings[0], std::string("Error setting poll: ") + c.Warning); }
  }
  fServer.SetReply(THttpTestReply::Text(200, R"({"v": 1})", "application/json"));
  // The value 1 is still cached, so the unchanged value is not reported again after the failures.
  EXPECT_EQ(Poll(), (std::vector<std::string>{}));  // still 1: the failures changed nothing
}

// A device with its own self-signed certificate for another address: refused
// with its subject and the host named, reached once the certificate is the
// connection's "CAFile"; the debug log tells which rule let it in. A refusal
// is one line with "DebugLog" on too (twice, repeats would never fold).
TEST_F(HTTPClientConnection, DeviceWithItsOwnCertificateIsReachedThroughItsPin)
{
  const auto& certificates = testutil::TTlsTestCertificates::Get();
  THttpTestServer device(certificates.DeviceCert, certificates.DeviceKey);
  device.SetReply(THttpTestReply::Text(200, "on air"));
  const std::string url = "https://127.0.0.1:" + std::to_string(device.Port()) + "/status";
  // The first round has no CA file and is refused. The second pins the device's own certificate as
  // the CA file. Each round removes its connection before the next one starts.
  for (const bool pinned : {false, true}) {
    SCOPED_TRACE(pinned ? "pinned" : "not pinned");
    auto& connection = AddConnection<THTTPClientConnection>(
        R"({"DebugLog": true, "PollingEnabled": false, "URL": ")" + url + "\"" +
        (pinned ? R"(, "CAFile": ")" + certificates.DeviceCert + "\"" : std::string()) + "}");
    connection.Start();
    const std::vector<std::string> reports = Poll();
    std::vector<std::string> debug;
    for (const TLogMessage& log : Logs())
      if (log.Level == llDebug && log.Text.starts_with("TLS ")) debug.push_back(log.Text);
    if (pinned) {
      // Exactly one TLS debug line must appear, telling that the pinned certificate let the link
      // in.
      ASSERT_EQ(debug.size(), 1u);
      EXPECT_EQ(reports, (std::vector<std::string>{"data=S:on air"}));
      EXPECT_EQ(debug[0], "TLS link to 127.0.0.1 accepted: certificate \"CN=studio-device\" is pinned in the CA file "
                          "(host name not checked)");
    } else {
      const std::string refusal =
          "TLS certificate \"CN=studio-device\" of 127.0.0.1 refused: self-signed certificate; no CA file is set";
      EXPECT_EQ(Warnings(), (std::vector<std::string>{"Error setting poll: " + refusal}));
      EXPECT_EQ(debug, std::vector<std::string>{});
    }
    RemoveConnection(connection);
  }
  // The refused round never got to send a request, so the device sees only the pinned round's
  // fetch.
  EXPECT_EQ(device.Requests().size(), 1u);
}

// Basic credentials go with the first request, beside the bearer token when
// both are set: one request per poll, also against a server that refuses
// with 403 instead of asking.
TEST_F(HTTPClientConnection, BasicCredentialsAndTokenGoWithTheFirstRequest)
{
  const bool refuse[] = {false, true};
  for (const bool forbidden : refuse) {
    SCOPED_TRACE(forbidden ? "403" : "200");
    // Without credentials this handler answers with a 401 challenge. In the forbidden round it
    // answers 403 to everything.
    fServer.SetHandler([forbidden](const THttpTestRequest& iRequest) {
      if (forbidden) return THttpTestReply::Text(403, "no");
      if (!iRequest.HasHeader("Authorization")) {
        THttpTestReply reply = THttpTestReply::Text(401, "who?");
        reply.Headers.emplace_back("WWW-Authenticate", "Basic realm=\"test\"");
        return reply;
      }
      return THttpTestReply::Text(200, "in");
    });
    const struct {
      const char* Extra;
      std::vector<std::string> Authorization;  // the lines of the one request
    } cases[] = {
        // "usér:päss" in UTF-8, Base64.
        {R"(, "AuthUser": "us\u00e9r", "AuthPassword": "p\u00e4ss", "AuthToken": "tok3n")",
         {"Basic dXPDqXI6cMOkc3M=", "Bearer tok3n"}},
        {R"(, "AuthUser": "us\u00e9r", "AuthPassword": "p\u00e4ss")", {"Basic dXPDqXI6cMOkc3M="}},
        {R"(, "AuthToken": "tok3n")", {"Bearer tok3n"}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.Extra);
      const size_t before = fServer.Requests().size();
      Start(c.Extra);
      EXPECT_EQ(Poll(), forbidden ? std::vector<std::string>{} : std::vector<std::string>{"data=S:in"});
      const std::vector<THttpTestRequest> requests = fServer.Requests();
      // Exactly one request per poll means the credentials went with the first request and were
      // not retried after a 401 or 403. When both are set, Basic and Bearer go out as two
      // Authorization header lines.
      ASSERT_EQ(requests.size(), before + 1);
      EXPECT_EQ(requests.back().Headers("Authorization"), c.Authorization);
      // The connection Start just added is last in fConnections. Removing it lets the next case
      // start fresh.
      RemoveConnection(*fConnections.back());
    }
  }
}

TEST_F(HTTPClientConnection, TokenWithLineBreakIsRefusedNotSent)
{
  // A CR LF inside the token stops the fetch before anything is sent: no request, one warning.
  Start(R"(, "AuthToken": "a\r\nX-Injected: 1")");
  EXPECT_EQ(Poll(), (std::vector<std::string>{}));
  EXPECT_EQ(fServer.Requests().size(), 0u);
  EXPECT_EQ(Warnings().size(), 1u);
}

// The poll thread fetches at once and after each pause (at least 100 ms, so
// a server is not flooded); timer failures are errors.
TEST_F(HTTPClientConnection, PollTimerFetchesRepeatedlyAndLogsFailuresAsErrors)
{
  fServer.SetReply(THttpTestReply::Text(404, "gone"));
  // This connection polls on its own every 100, and each fetch gets a 404.
  AddConnection<THTTPClientConnection>(std::string(R"({"ID": "hc", "URL": ")") + fServer.Url("/status") + R"(", "PollingInterval": 100})").Start();
  // Three requests show that polling goes on after failures.
  EXPECT_TRUE(fServer.WaitForRequests(3));
  bool named = false;
  // The poll thread is named "PollTimer " plus the connection ID.
  for (const std::string& name : TaskNamesSnapshot()) named |= name == "PollTimer hc";
  EXPECT_TRUE(named);
  RemoveConnection(*fConnections.back());
  bool logged = false;
  // A failed timer fetch is logged at error level with the bare status line, without the "Error
  // setting poll: " prefix seen on written polls.
  for (const TLogMessage& log : Logs()) logged |= log.Level == llError && log.Text == "HTTP/1.1 404 Not Found";
  EXPECT_TRUE(logged);
  EXPECT_TRUE(States().empty());
}

// A value polled from the server passes a rule into a Dummy of a running engine.
TEST(HTTPClientRoad, PolledJsonValueReachesDummyThroughRule)
{
  // This is a plain test with no fixture, so the HTTP client's global init is called here.
  HttpClientGlobalInit();
  THttpTestServer server;
  server.SetReply(THttpTestReply::Text(200, R"({"studio": {"level": 42}})", "application/json"));
  TTempDir dir("ordalink-httpclient-road");
  // The engine polls h every 100. {"studio": {"level": 42}} flattens to data/studio/level = 42,
  // which the rule copies into d/level.
  TEngineOnFolder engine(dir, R"json({
    "Connections": [
      {"Type": "HTTPClient", "ID": "h", "MQTT": {"Enabled": false}, "URL": ")json" + server.Url("/v") + R"json(",
       "PollingInterval": 100, "ParseMode": "JSON"},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["level,I"]}
    ],
    "ConverterRules": {"Rules": [{"Source": "h/data/studio/level", "Destinations": [{"Parameter": "d/level"}]}]}
  })json");
  // The engine reports the value as an optional string. value_or shows the current value if the
  // wait times out.
  EXPECT_TRUE(WaitUntil([&] { return engine.Value("d", "level") == "42"; })) << engine.Value("d", "level").value_or("");
}

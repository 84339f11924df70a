// Webhooks connection: the target record's JSON form, URL templates, the
// bodies, and requests to a real HTTP server on 127.0.0.1 for every method and
// content type, with credentials, redirects, failures and a write that comes
// through a rule of a running engine.

#include "Protocols/Webhooks/WebhooksConnection.h"
#include "support/ConnectionsOnBus.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"
#include "support/EngineOnFolder.h"
#include "support/HttpTestServer.h"
#include "support/SlowHttpPeers.h"
#include "support/TestUtil.h"
#include "support/TlsTestCertificates.h"

#include <gtest/gtest.h>

using namespace testutil;

namespace {

// Resolver for the ExpandWebhookUrl checks: "$VALUE" yields a value holding every URL delimiter
// and a literal "$PARAMETER"; any other placeholder yields "p".
std::string Resolve(std::string_view iPlaceholder)
{
  // The "$PARAMETER" inside the value is left unexpanded at 598, while the configured one becomes
  // "p"; this shows that replacement text is not scanned again.
  return iPlaceholder == "$VALUE" ? "a b/c?d#e@f&g=$PARAMETER" : "p";
}

// Fixture for the connection tests: TConnectionsOnBus supplies AddConnection, Write, States, Logs
// and WaitUntil, and the fixture adds a local HTTP test server. Its warnings are collected across
// every Send so that a test can check them all at the end.
class WebhooksConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // Sets the read timeout every connection in a test is created with; the silent-server test
  // raises it before Start, because the value is read when the connection is added.
  WebhooksConnection() { fContext.Timings.ReadTimeout = std::chrono::milliseconds(2000); }

  // Sets up the HTTP client once for the suite, before any connection sends. The engine test is
  // not part of this fixture, so it makes the same call itself.
  static void SetUpTestSuite() { HttpClientGlobalInit(); }

  // A started connection whose target 1 is iTarget (a JSON object).
  TWebhooksConnection& Start(const std::string& iTarget)
  {
    // iTarget may itself be several comma-separated objects, as EveryMethodAndContentType passes;
    // they become target/1, target/2 and so on, in that order.
    auto& connection = AddConnection<TWebhooksConnection>(R"({"Targets": [)" + iTarget + "]}");
    connection.Start();
    return connection;
  }
  // Writes iValue to iParameter; waits for its echo or a warning (kept in
  // fWarnings). True when echoed.
  bool Send(const std::string& iParameter, const std::string& iValue)
  {
    // Clearing first makes the echo check and the warnings collected below count only this write.
    // FailuresAreWarningsAndNotEchoed expects exactly one warning per Send.
    ClearStates();
    Write(iParameter, TParameterValue::FromString(iValue));
    bool echoed = false;
    // The wait ends on an echo or on the first warning. A failing write never echoes, so without
    // the warning check the wait would always run to its limit.
    EXPECT_TRUE(WaitUntil([&] {
      // Only a state of this parameter counts as the echo; states of other parameters are ignored.
      for (const auto& state : States()) echoed |= state.Parameter == iParameter;
      return echoed || !Warnings().empty();
    }));
    // Appended rather than replaced, so fWarnings holds the warnings of every Send in the test, in
    // order.
    for (const std::string& warning : Warnings()) fWarnings.push_back(warning);
    return echoed;
  }
  std::vector<std::string> Warnings()
  {
    std::vector<std::string> result;
    // Both warning and error levels count, in log order.
    for (const TLogMessage& log : Logs())
      if (log.Level == llWarning || log.Level == llError) result.push_back(log.Text);
    return result;
  }
  std::string Url(const std::string& iTarget) { return fServer.Url(iTarget); }

  THttpTestServer fServer;
  std::vector<std::string> fWarnings;  // of every Send
};

}  // namespace

TEST(WebhookTarget, JsonFormLeavesDefaultsOutAndReadsContentTypes)
{
  TWebhookTarget target;
  // A default target writes nothing at all, so every member written below differs from its
  // default.
  EXPECT_EQ(target.GetConfig()->AsJSon(false, false), "{}");
  target.URL = "http://h/x";
  target.Method = wmPOSTRaw;
  target.ContentType = wctJSON;
  target.ManualContentType = "ignored";
  target.Parameters = {{"a", "$VALUE"}, {"b", ""}};
  // ManualContentType is left out because ContentType is JSON rather than manual, and parameters
  // keep their order, including one with an empty value.
  EXPECT_EQ(target.GetConfig()->AsJSon(false, false),
            R"({"URL":"http://h/x","Method":"POSTRaw","ContentType":"JSON","Parameters":[{"Parameter":"a","Value":"$VALUE"},{"Parameter":"b","Value":""}]})");

  const struct {
    const char* Json;
    TWebhookMethod Method;
    TWebhookContentType Type;
    const char* Manual;
  } cases[] = {
      {R"({"ContentType": "Text", "Method": "PUT"})", wmPUT, wctText, ""},
      {R"({"ContentType": "text/csv", "Method": "Bogus"})", wmGET, wctManual, "text/csv"},
      {R"({"ContentType": "json", "Method": "Mattermost"})", wmMattermost, wctManual, "json"},
      {R"({})", wmGET, wctManual, ""},
  };
  for (const auto& c : cases) {
    // Each read starts from the configured target, so the empty Parameters check shows that
    // SetConfig resets members the JSON leaves out instead of keeping them. "Text" maps to the
    // text type; "text/csv" and lowercase "json" become manual types with the text kept; an
    // unknown Method falls back to GET.
    TWebhookTarget read = target;
    read.SetConfig(ParsePersistentStorage(c.Json)->AsObject());
    EXPECT_EQ(read.Method, c.Method) << c.Json;
    EXPECT_EQ(read.ContentType, c.Type) << c.Json;
    EXPECT_EQ(read.ManualContentType, c.Manual) << c.Json;
    EXPECT_TRUE(read.Parameters.empty()) << c.Json;
  }
  TWebhookTarget lines;
  // Splits each line at its first '=' only ("a=1=2" gives value "1=2"); a line with no '=' gets an
  // empty value, and writing it back gives "b=".
  lines.StringsToParameters({"a=1=2", "b"});
  EXPECT_EQ(lines.Parameters, (TWebhookParameterArray{{"a", "1=2"}, {"b", ""}}));
  EXPECT_EQ(lines.ParametersToStrings(), (std::vector<std::string>{"a=1=2", "b="}));
}

TEST(WebhooksConnectionConfig, TargetsAreTrimmedAndParametersListed)
{
  TWebhooksConnectionConfigData config;
  config.Targets[0].URL = "http://h/$VALUE";
  config.Targets[2].URL = "http://h/3";
  IPersistentArrayPtr targets;
  // Targets are written up to the last one that has a URL; the empty target 2 in between is kept,
  // so the count is 3. Clearing target 3 leaves only target 1.
  ASSERT_TRUE(config.GetConfig()->FindArray("Targets", targets));
  EXPECT_EQ(targets->GetCount(), 3);
  config.Targets[2].URL.clear();
  ASSERT_TRUE(config.GetConfig()->FindArray("Targets", targets));
  EXPECT_EQ(targets->GetCount(), 1);

  config.Targets[2].URL = "http://h/3";
  std::vector<std::string> parameters;
  // Only targets with a URL are listed, with 1-based IDs and the configured URL as the caption.
  for (const TParameterInfo& info : config.EnumerateParameters()) parameters.push_back(info.ID + " " + info.Caption);
  EXPECT_EQ(parameters, (std::vector<std::string>{"target/1 http://h/$VALUE", "target/3 http://h/3"}));

  TWebhooksConnectionConfigData read;
  read.Targets[5].URL = "stale";
  // Target 6 of read is cleared, because the equality holds over the whole array; SetConfig does
  // not keep targets beyond those it reads.
  read.SetConfig(config.GetConfig());
  EXPECT_EQ(read.Targets, config.Targets);
}

TEST(WebhookUrl, ValuesGoInAsTheyAreButForBytesAUrlCannotHold)
{
  const struct {
    const char* Value;
    const char* Encoded;
  } bytes[] = {
      {"1 2/\xC3\xBC", "1%202/%C3%BC"},
      {"a/b?c=d&e#f", "a/b?c=d&e#f"},
      {"x\r\nHost: evil\t", "x%0D%0AHost:%20evil%09"},
      {"\"<>\\^`{|}\x7F", "%22%3C%3E%5C%5E%60%7B%7C%7D%7F"},
      {"%41~!$'()*+,;=:@", "%41~!$'()*+,;=:@"},
  };
  for (const auto& b : bytes) EXPECT_EQ(EncodeUrlUnsafeBytes(b.Value), b.Encoded) << b.Value;

  // The value goes in with only its space encoded, so its '?' and '#' become real URL delimiters.
  EXPECT_EQ(ExpandWebhookUrl("http://h:1/x/$VALUE?q=$PARAMETER#f", Resolve),
            "http://h:1/x/a%20b/c?d#e@f&g=$PARAMETER?q=p#f");
  // User information never comes from the URL, configured or written.
  EXPECT_EQ(ExpandWebhookUrl("http://u:pw@h/$VALUE", Resolve), "http://h/a%20b/c?d#e@f&g=$PARAMETER");
  // An '@' after the host is part of the path, so it is neither user information nor removed.
  EXPECT_EQ(ExpandWebhookUrl("http://h/a@b", Resolve), "http://h/a@b");
  const auto wholeUrl = [](std::string_view) { return std::string("https://u:p@device.local:8443/api/x?y=1 2"); };
  // A URL made wholly of a written value loses its user information too; the port and path are
  // kept, and the space is encoded.
  EXPECT_EQ(ExpandWebhookUrl("$VALUE", wholeUrl), "https://device.local:8443/api/x?y=1%202");
  // A host part that cannot be read sends nothing (its user info could not be taken out).
  EXPECT_THROW(ExpandWebhookUrl("http://u:p@x@h/$VALUE", Resolve), std::runtime_error);

  const struct {
    const char* URL;
    bool Configured;
  } cases[] = {
      {"http://h/$VALUE", true},       {"https://h:8080?x=$VALUE", true}, {"http://$VALUE/x", false},
      {"http://h:$VALUE/x", false},     {"$VALUE", false},                 {"http://u:$VALUE@h/", false},
  };
  // True only when the scheme, host and port are literal in the configured text; a placeholder in
  // the host, port or user information, or a URL made only of a placeholder, gives false.
  for (const auto& c : cases) EXPECT_EQ(WebhookUrlHostIsConfigured(c.URL), c.Configured) << c.URL;

  const struct {
    const char* Configured;
    const char* Request;
    bool Allowed;
  } credentials[] = {
      {"http://h/$VALUE", "http://h/x", true},
      {"http://H:8080/x", "http://h:8080/x?a=1", true},
      {"$VALUE", "http://h/x", false},               // a URL made wholly of a value
      {"http://$VALUE/x", "http://h/x", false},
      {"http://h/x", "http://other/x", false},
      {"http://[::1]:80/$VALUE", "http://[::1]/y", true},
  };
  // Credentials go only when the configured host is literal and the request has the same scheme,
  // host and port. Hosts compare without case, and the explicit :80 of http matches a request that
  // omits it. Path and query do not matter.
  for (const auto& c : credentials)
    EXPECT_EQ(WebhookCredentialsAllowed(c.Configured, c.Request), c.Allowed) << c.Configured << " " << c.Request;

  // The old query and fragment are dropped. An empty query leaves no '?'.
  EXPECT_EQ(ReplaceUrlQuery("http://h/p?old=1#f", "a=1+2&b=x"), "http://h/p?a=1+2&b=x");
  EXPECT_EQ(ReplaceUrlQuery("http://h?old=1", ""), "http://h");
}

TEST(WebhookBodies, ChatAndJsonPayloads)
{
  // The body is pretty-printed with CRLF line ends and two-space indents. CRLF in the text becomes
  // an escaped \n with the CR dropped; '/' and non-ASCII bytes are written raw. Slack ignores the
  // channel, and Mattermost adds it only when it is not empty.
  EXPECT_EQ(WebhookChatBody(wmSlack, "a\r\nb/\xC3\xA9", "chan"), "{\r\n  \"text\": \"a\\nb/\xC3\xA9\"\r\n}");
  EXPECT_EQ(WebhookChatBody(wmMattermost, "t", "chan"), "{\r\n  \"text\": \"t\",\r\n  \"channel\": \"chan\"\r\n}");
  EXPECT_EQ(WebhookChatBody(wmMattermost, "t", ""), "{\r\n  \"text\": \"t\"\r\n}");

  // The replacement holds a quote and a comma. At 647 it ends up escaped inside a string value,
  // while the "$VALUE" key is left alone: only string values are expanded, after parsing.
  const auto expand = [](std::string_view iText) {
    std::string text(iText);
    if (const size_t pos = text.find("$VALUE"); pos != std::string::npos) text.replace(pos, 6, "1\", \"x\": true");
    return text;
  };
  EXPECT_EQ(ExpandJsonPayload(R"({"$VALUE": ["$VALUE", 2, false, {"n": null}]})", expand),
            "{\r\n  \"$VALUE\": [\r\n    \"1\\\", \\\"x\\\": true\",\r\n    2,\r\n    false,\r\n    {\r\n      \"n\": null\r\n    }\r\n  ]\r\n}");
  // A placeholder outside a string makes the template invalid JSON, so parsing fails before any
  // expansion.
  EXPECT_THROW(ExpandJsonPayload("{\"a\": $VALUE}", expand), EPersistentStorageError);

  // The type comes from the extension of the file name, whatever its case; an extension on a
  // directory does not count. Only the lowercase "file:" prefix names an upload path.
  EXPECT_EQ(WebhookFileContentType("/d/x.PNG"), "image/png");
  EXPECT_EQ(WebhookFileContentType("/d.png/x"), "");
  EXPECT_EQ(WebhookUploadPath("file:/d/x.png"), "/d/x.png");
  EXPECT_EQ(WebhookUploadPath("FILE:/d/x.png"), "");
  EXPECT_EQ(WebhookUploadPath("$VALUE"), "");
}

// One row per method and content type: what reaches the server.
TEST_F(WebhooksConnection, EveryMethodAndContentType)
{
  // Case i is sent to target/(i+1) with the value "1 2&c=3". The space, '&' and '=' in it show
  // each method's encoding: the GET and POST form encodings use + and %XX, a raw path encodes only
  // the space, and raw payloads go as they are. GET without parameters drops the old query, DELETE
  // sends no body or type, Teams ignores Destination, and the Mattermost channel is not expanded.
  const struct {
    std::string Target;
    std::string Method;
    std::string RequestTarget;
    std::string ContentType;
    std::string Body;
  } cases[] = {
      {R"({"URL": "BASE/g?old=1", "Parameters": [{"Parameter": "a", "Value": "$VALUE"}, {"Parameter": "b", "Value": "x"}]})",
       "GET", "/g?a=1+2%26c%3D3&b=x", "", ""},
      {R"({"URL": "BASE/g?old=1"})", "GET", "/g", "", ""},
      {R"({"URL": "BASE/f", "Method": "POST", "Parameters": [{"Parameter": "a", "Value": "$VALUE"}, {"Parameter": "b c", "Value": "x"}]})",
       "POST", "/f", "application/x-www-form-urlencoded", "a=1+2%26c%3D3&b+c=x"},
      {R"({"URL": "BASE/r/$VALUE", "Method": "POSTRaw", "ContentType": "text/csv", "Payload": "v;$VALUE"})", "POST",
       "/r/1%202&c=3", "text/csv", "v;1 2&c=3"},
      {R"({"URL": "BASE/r", "Method": "POSTRaw", "ContentType": "Text", "Payload": "v=$VALUE"})", "POST", "/r",
       "text/plain", "v=1 2&c=3"},
      {R"({"URL": "BASE/r", "Method": "PUT", "ContentType": "JSON", "Payload": "{\"v\": \"$VALUE\", \"n\": 5}"})", "PUT",
       "/r", "application/json", "{\r\n  \"v\": \"1 2&c=3\",\r\n  \"n\": 5\r\n}"},
      {R"({"URL": "BASE/d", "Method": "DELETE", "Payload": "unused"})", "DELETE", "/d", "", ""},
      {R"({"URL": "BASE/s", "Method": "Slack", "Payload": "line 1\r\n$VALUE"})", "POST", "/s", "application/json",
       "{\r\n  \"text\": \"line 1\\n1 2&c=3\"\r\n}"},
      {R"({"URL": "BASE/t", "Method": "Teams", "Payload": "$VALUE", "Destination": "ignored"})", "POST", "/t",
       "application/json", "{\r\n  \"text\": \"1 2&c=3\"\r\n}"},
      {R"({"URL": "BASE/m", "Method": "Mattermost", "Payload": "$VALUE", "Destination": "$VALUE"})", "POST", "/m",
       "application/json", "{\r\n  \"text\": \"1 2&c=3\",\r\n  \"channel\": \"$VALUE\"\r\n}"},
  };
  std::string targets;
  for (const auto& c : cases) {
    std::string target = c.Target;
    // BASE becomes the server's root URL, so every target shares one server.
    target.replace(target.find("BASE"), 4, Url(""));
    targets += (targets.empty() ? "" : ",") + target;
  }
  Start(targets);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    const std::string parameter = "target/" + std::to_string(i + 1);
    EXPECT_TRUE(Send(parameter, "1 2&c=3")) << parameter;
    // Exactly one new request per Send: none were retried or lost.
    ASSERT_EQ(fServer.Requests().size(), i + 1) << parameter;
    const THttpTestRequest request = fServer.Requests().back();
    EXPECT_EQ(request.Method, c.Method) << parameter;
    EXPECT_EQ(request.Target, c.RequestTarget) << parameter;
    EXPECT_EQ(request.Header("Content-Type"), c.ContentType) << parameter;
    EXPECT_EQ(request.Body, c.Body) << parameter;
    // No credentials are configured here, so no Authorization header may appear.
    EXPECT_FALSE(request.HasHeader("Authorization")) << parameter;
  }
  EXPECT_EQ(fWarnings, (std::vector<std::string>{}));
}

TEST_F(WebhooksConnection, WritesToMissingTargetsAreIgnored)
{
  Start(R"({"URL": ")" + Url("/one") + R"("}, {}, {"URL": ")" + Url("/three") + R"("})");
  // Target 2 has no URL; 0, 65, a number too large for any integer and an extra path segment name
  // no target. None of these may send a request or echo.
  for (const char* parameter : {"target/2", "target/0", "target/65", "target/99999999999999999999", "target/1/x"})
    Write(parameter, TParameterValue::FromString("v"));
  // Written last, so its echo marks that the writes before it, which are handled in order, are
  // finished.
  Write("target/3", TParameterValue::FromString("v"));
  ASSERT_TRUE(WaitUntil([&] { return !States().empty(); }));
  ASSERT_EQ(fServer.Requests().size(), 1u);
  EXPECT_EQ(fServer.Requests()[0].Target, "/three");
  EXPECT_EQ(Names(States()), (std::vector<std::string>{"target/3"}));
}

// Only the configured text names a file to upload; a written value never does.
TEST_F(WebhooksConnection, MultipartFilesOnlyFromTheConfiguration)
{
  TTempDir dir("ordalink-webhooks-upload");
  const std::string png = (dir / "pic.png");
  WriteFile(dir / "pic.png", std::string("\x89PNG\r\n\x1A\n", 8));
  Start(R"({"URL": ")" + Url("/up") + R"(", "Method": "POSTFormData", "Parameters": [)" +
        R"({"Parameter": "img", "Value": "file:)" + png + R"("}, {"Parameter": "upper", "Value": "FILE:)" + png +
        R"("}, {"Parameter": "v", "Value": "$VALUE"}]})");
  // The written value names the same file as "img", but only the configured "file:" text uploads
  // it; "FILE:" and the written value go as plain text parts.
  EXPECT_TRUE(Send("target/1", "file:" + png));
  ASSERT_EQ(fServer.Requests().size(), 1u);
  const THttpTestRequest request = fServer.Requests()[0];
  EXPECT_TRUE(request.Header("Content-Type").starts_with("multipart/form-data; boundary=")) << request.Header("Content-Type");
  const std::string& body = request.Body;
  EXPECT_NE(body.find("name=\"img\"; filename=\"pic.png\"\r\nContent-Type: image/png\r\n\r\n\x89PNG"), std::string::npos) << body;
  EXPECT_NE(body.find("name=\"upper\"\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nFILE:" + png + "\r\n"),
            std::string::npos) << body;
  EXPECT_NE(body.find("name=\"v\"\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\nfile:" + png + "\r\n"),
            std::string::npos) << body;
  // The file's first bytes appear exactly once in the body, in the "img" part.
  EXPECT_EQ(body.find("\x89PNG"), body.rfind("\x89PNG"));  // the file went out once, for "img"
  EXPECT_EQ(body.find("Content-Transfer-Encoding"), std::string::npos);

  // A configured file that cannot be read fails the write.
  AddConnection<TWebhooksConnection>(R"({"ID": "c2", "Targets": [{"URL": ")" + Url("/up") +
                                     R"(", "Method": "POSTFormData", "Parameters": [{"Parameter": "f", "Value": "file:)" +
                                     (dir / "missing.png") + R"("}]}]})").Start();
  // The request count staying at 1 shows that the unreadable file stopped the request before
  // anything was sent.
  EXPECT_FALSE(Send("target/1", "v"));
  EXPECT_EQ(fServer.Requests().size(), 1u);
}

// Basic credentials and the token go with the first request, to the
// configured host only: never to another host after a redirect, nor to a host
// that a written value chose.
TEST_F(WebhooksConnection, CredentialsGoFirstAndStayWithTheConfiguredHost)
{
  THttpTestServer other;
  fServer.SetHandler([&](const THttpTestRequest& iRequest) {
    if (iRequest.Target == "/forbidden") return THttpTestReply::Text(403, "no");
    if (iRequest.Target == "/redirect")
      return THttpTestReply::Redirect(302, "http://localhost:" + std::to_string(other.Port()) + "/landed");
    return THttpTestReply::Text(200, "OK");
  });
  const std::string host = "http://127.0.0.1:" + std::to_string(fServer.Port());
  const std::string otherHost = "http://localhost:" + std::to_string(other.Port());
  // Both basic and bearer credentials, used by the targets whose host comes from a value, or that
  // redirect.
  const std::string login = R"(, "AuthUser": "user", "AuthPassword": "pw", "BearerToken": "tok"})";
  Start(R"({"URL": ")" + host + R"(/basic", "Method": "POSTRaw", "Payload": "once", "AuthUser": "user", "AuthPassword": "pw"},)" +
        R"({"URL": ")" + host + R"(/forbidden", "AuthUser": "user", "AuthPassword": "pw"},)" +
        R"({"URL": ")" + host + R"(/bearer", "BearerToken": "tok"},)" +
        R"({"URL": ")" + host + R"(/redirect")" + login + "," +
        R"({"URL": "http://$VALUE:)" + std::to_string(other.Port()) + R"(/chosen")" + login + "," +
        R"({"URL": "$VALUE", "Method": "DELETE")" + login + "," +  // GET would put its own query
        R"({"URL": ")" + host + R"(/p/$VALUE", "Method": "DELETE")" + login);

  const struct {
    const char* Parameter;
    std::string Value;
    bool Echoed;
    // The server expected to receive this case's last request.
    const THttpTestServer& Reached;
    std::string Target;         // of the last request there
    std::vector<std::string> Authorization;  // the lines of that request
  } cases[] = {
      {"target/1", "v", true, fServer, "/basic", {"Basic dXNlcjpwdw=="}},
      {"target/2", "v", false, fServer, "/forbidden", {"Basic dXNlcjpwdw=="}},
      {"target/3", "v", true, fServer, "/bearer", {"Bearer tok"}},
      {"target/4", "v", true, other, "/landed", {}},
      {"target/5", "127.0.0.1", true, other, "/chosen", {}},
      {"target/6", host + "/whole?x=1", true, fServer, "/whole?x=1", {}},
      // User and token both set: both lines go.
      {"target/7", "a b/c?d=1\r\nX-Injected: 1", true, fServer, "/p/a%20b/c?d=1%0D%0AX-Injected:%201",
       {"Basic dXNlcjpwdw==", "Bearer tok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    const size_t before = c.Reached.Requests().size();
    // Target 2 gets a 403 and is not echoed, yet its single request still carried the basic
    // credentials.
    EXPECT_EQ(Send(c.Parameter, c.Value), c.Echoed);
    ASSERT_EQ(c.Reached.Requests().size(), before + 1);
    const THttpTestRequest request = c.Reached.Requests().back();
    EXPECT_EQ(request.Target, c.Target);
    EXPECT_EQ(request.Headers("Authorization"), c.Authorization);
    // The CR LF in target 7's value is percent-encoded in the path, so no injected header line can
    // form.
    EXPECT_FALSE(request.HasHeader("X-Injected"));
  }
  // One request each: the body of the POST went out once, with its credentials.
  EXPECT_EQ(fServer.Requests().size() + other.Requests().size(), std::size(cases) + 1);  // + the redirect's first hop
  // Target 1 is the first request fServer received, so this is the POST body.
  EXPECT_EQ(fServer.Requests()[0].Body, "once");
}

// "CAFile" is the connection's: a device with its own certificate is
// reachable once that certificate is in the file.
TEST_F(WebhooksConnection, CaFileReachesADeviceWithItsOwnCertificate)
{
  const auto& certificates = TTlsTestCertificates::Get();
  // The device serves a self-signed certificate. The "plain" connection has no CA file and is
  // refused; "pinned" names that certificate as its CA file and gets through.
  THttpTestServer device(certificates.DeviceCert, certificates.DeviceKey);
  const std::string target = R"({"URL": "https://127.0.0.1:)" + std::to_string(device.Port()) + R"(/hook"})";
  AddConnection<TWebhooksConnection>(R"({"ID": "plain", "Targets": [)" + target + "]}").Start();
  AddConnection<TWebhooksConnection>(R"({"ID": "pinned", "Targets": [)" + target + R"(], "CAFile": ")" +
                                     certificates.DeviceCert + "\"}").Start();
  ClearStates();
  WriteTo("plain", "target/1", TParameterValue::FromString("v"));
  ASSERT_TRUE(WaitUntil([&] { return !Warnings().empty(); }));
  // The warning names the certificate subject and host, and says no CA file is set.
  EXPECT_EQ(Warnings()[0], "Error setting target/1: TLS certificate \"CN=studio-device\" of 127.0.0.1 refused: "
                           "self-signed certificate; no CA file is set");
  WriteTo("pinned", "target/1", TParameterValue::FromString("v"));
  ASSERT_TRUE(device.WaitForRequests(1));
  EXPECT_EQ(device.Requests()[0].Target, "/hook");

  TWebhooksConnectionConfigData config;
  // An empty CAFile is left out of the JSON; a set one survives a round trip.
  EXPECT_FALSE(config.GetConfig()->HasName("CAFile"));
  config.CAFile = "/etc/ordalink/devices.pem";
  TWebhooksConnectionConfigData read;
  read.SetConfig(config.GetConfig());
  EXPECT_EQ(read.CAFile, config.CAFile);
}

TEST_F(WebhooksConnection, FailuresAreWarningsAndNotEchoed)
{
  // Every reply from fServer is a 500.
  fServer.SetReply(THttpTestReply::Text(500, "broken"));
  THttpTestServer fine;
  Start(R"({"URL": ")" + Url("/x") + R"("}, {"URL": ")" + fine.Url("/j") +
        R"(", "Method": "POSTRaw", "ContentType": "JSON", "Payload": "{\"a\": $VALUE}"}, {"URL": "no-scheme"})");
  EXPECT_FALSE(Send("target/1", "v"));
  EXPECT_FALSE(Send("target/2", "v"));
  EXPECT_FALSE(Send("target/3", "v"));
  const auto warnings = fWarnings;
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "Error setting target/1: HTTP/1.1 500 Internal Server Error");
  EXPECT_TRUE(warnings[1].starts_with("Error setting target/2: ")) << warnings[1];
  EXPECT_TRUE(warnings[2].starts_with("Error setting target/3: ")) << warnings[2];
  EXPECT_EQ(fine.Requests().size(), 0u);
  // A 500 reply is reported once, not retried.
  EXPECT_EQ(fServer.Requests().size(), 1u);  // not retried
  EXPECT_EQ(Names(States()), (std::vector<std::string>{}));
}

// A write waits for the one under way (its server silent), in order; a stop
// ends the one under way at once and drops the rest, without a warning.
TEST_F(WebhooksConnection, WritesWaitInOrderAndAStopEndsTheOneUnderWayQuietly)
{
  // The silent server accepts a connection but never replies. Together with the long read timeout
  // set before Start, this keeps write "a" under way for the whole test, so write "b" stays queued
  // behind it.
  testutil::TSilentHttpServer silent;
  fContext.Timings.ReadTimeout = std::chrono::milliseconds(600000);
  auto& connection = Start(R"({"URL": ")" + silent.Url() + R"("}, {"URL": ")" + Url("/second") + R"("})");
  Write("target/1", TParameterValue::FromString("a"));
  Write("target/2", TParameterValue::FromString("b"));
  EXPECT_FALSE(fServer.WaitForRequests(1, std::chrono::milliseconds(300)));
  // Removing the connection stops it: the queued write never reaches fServer, and the stop logs no
  // warning and echoes nothing.
  RemoveConnection(connection);
  EXPECT_EQ(fServer.Requests().size(), 0u);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{}));
  EXPECT_EQ(Names(States()), (std::vector<std::string>{}));
}

TEST(WebhooksEngine, RuleWriteSendsTheRequest)
{
  // Called directly because this test does not use the fixture that calls it per suite.
  HttpClientGlobalInit();
  THttpTestServer server;
  TTempDir dir("ordalink-webhooks-road");
  // The converter rule forwards d/level to w/target/1. That target is a GET with one parameter, so
  // the written 42 replaces the query as "level=42".
  TEngineOnFolder engine(dir, R"json({
    "Connections": [
      {"Type": "Webhooks", "ID": "w", "MQTT": {"Enabled": false},
       "Targets": [{"URL": ")json" + server.Url("/hook") + R"json(", "Parameters": [{"Parameter": "level", "Value": "$VALUE"}]}]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["level,I"]}
    ],
    "ConverterRules": {"Rules": [{"Source": "d/level", "Destinations": [{"Parameter": "w/target/1"}]}]}
  })json");
  engine.Engine().SendSetParameterValue(TSetParameterValueMessage::Create("d", "level", TParameterValue::FromInteger(42), ""));
  ASSERT_TRUE(server.WaitForRequests(1));
  EXPECT_EQ(server.Requests()[0].Target, "/hook?level=42");
}

// The REST API server over real sockets, with curl, raw WebSocket frames and
// the npm ws client as peers.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "Protocols/RESTAPI/RESTAPIServer.h"
#include "RESTAPITestSupport.h"
#include "support/TestUtil.h"

using namespace resttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

class RESTAPIServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    fBackend.AddParameter("C", TParameterInfo::Create("a/b", "AB", "", TParameterValueDefinition::NewFloat(), paReadWrite));
    fBackend.SetState("C", "a/b", TParameterValue::FromFloat(2.5));
    fBackend.AddParameter("C", TParameterInfo::Create("ro", "RO", "", TParameterValueDefinition::NewInteger(), paRead));
    fBackend.SetState("C", "ro", TParameterValue::FromInteger(7));
    fBackend.AddParameter("C", TParameterInfo::Create("wo", "WO", "", TParameterValueDefinition::NewInteger(), paWrite));
    fBackend.AddParameter("C", TParameterInfo::Create("unknown", "U", "", TParameterValueDefinition::NewString(), paReadWrite));
    fBackend.AddParameter("C", TParameterInfo::Create("text", "T", "", TParameterValueDefinition::NewString(), paReadWrite));
    fBackend.SetState("C", "text", TParameterValue::FromString("Gr\xC3\xBC\xC3\x9F" "e \"x\"/y"));
    fBackend.AddParameter("C", TParameterInfo::Create("trig", "Tr", "", TParameterValueDefinition::NewTrigger(), paReadWrite));
    fBackend.SetState("C", "trig", TParameterValue::FromTrigger());
    fBackend.AddParameter("C", TParameterInfo::Create("nan", "N", "", TParameterValueDefinition::NewFloat(), paReadWrite));
    fBackend.SetState("C", "nan", TParameterValue::FromFloat(std::numeric_limits<double>::quiet_NaN()));
  }

  void StartServer(TRESTAPISettings iSettings = {}, THTTPServerOptions iOptions = {},
                   TWebSocketConnectionOptions iWebSocketOptions = {})
  {
    if (iSettings.BindIP.empty()) iSettings.BindIP = "127.0.0.1";
    iSettings.Port = 0;
    fServer = std::make_unique<TRESTAPIServer>(std::move(iSettings), fBackend, std::move(iOptions),
                                               std::move(iWebSocketOptions));
    fServer->Start();
    fPort = fServer->GetPort();
  }

  std::string Url(const std::string& iPath) const { return "http://127.0.0.1:" + std::to_string(fPort) + iPath; }

  TFakeBackend fBackend;
  std::unique_ptr<TRESTAPIServer> fServer;
  int fPort = 0;
};

TEST_F(RESTAPIServer, ReadsWithCurl)
{
  StartServer();
  struct TCase {
    std::string Path;
    std::string Accept;
    int Code;
    std::string Reason;
    std::string ContentType;
    std::string Body;
  };
  const TCase cases[] = {
      {"/parameters/C/a/b", "", 200, "OK", "text/plain; charset=UTF-8", "2.5"},
      {"/parameters/C/a%2Fb", "", 200, "OK", "text/plain; charset=UTF-8", "2.5"},
      {"/parameters/C/a/b", "application/json", 200, "OK", "application/json", "2.5"},
      {"/parameters/C/a/b", "application/json, text/plain", 200, "OK", "text/plain; charset=UTF-8", "2.5"},
      {"/parameters/C/ro", "application/json", 200, "OK", "application/json", "7"},
      {"/parameters/C/text", "", 200, "OK", "text/plain; charset=UTF-8", "Gr\xC3\xBC\xC3\x9F" "e \"x\"/y"},
      {"/parameters/C/text", "application/json", 200, "OK", "application/json",
       "\"Gr\\u00FC\\u00DFe \\\"x\\\"\\/y\""},
      // No JSON form: still valid JSON.
      {"/parameters/C/trig", "application/json", 200, "OK", "application/json", "null"},
      {"/parameters/C/nan", "application/json", 200, "OK", "application/json", "null"},
      {"/parameters/C/trig", "", 200, "OK", "text/plain; charset=UTF-8", "(Trigger)"},
      {"/parameters/C/unknown", "", 503, "State unknown", "", "The state of the parameter is currently unknown"},
      {"/parameters/C/nothing", "", 404, "Not found", "", "The requested resource was not found"},
      {"/parameters/C/", "", 404, "Not found", "", "The requested resource was not found"},
      {"/parameters/D/a/b", "", 404, "Not found", "", "The requested resource was not found"},
      {"/Parameters/C/a/b", "", 404, "Not found", "", "The requested resource was not found"},
      {"/elsewhere", "", 404, "Not found", "", "The requested resource was not found"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path + " / " + c.Accept);
    std::vector<std::string> args{Url(c.Path)};
    if (!c.Accept.empty()) args.insert(args.begin(), {"-H", "Accept: " + c.Accept});
    const THttpReply reply = Curl(args);
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Header("content-type"), c.ContentType);
    EXPECT_EQ(reply.Body, c.Body);
  }
  EXPECT_TRUE(fBackend.Published().empty());
}

TEST_F(RESTAPIServer, UpdatesWithCurl)
{
  StartServer();
  struct TCase {
    std::vector<std::string> Args;  // curl arguments besides the URL
    std::string Query;
    int Code;
    std::string Body;
    std::string Connection;  // expected write; empty: none
    std::string Parameter;
    std::string Value;
  };
  const TCase cases[] = {
      {{}, "?parameter=C/a/b&value=5", 200, "OK", "C", "a/b", "5"},
      {{}, "?parameter=C%2Fa%2Fb&value=%C3%BC+x", 200, "OK", "C", "a/b", "\xC3\xBC x"},
      {{}, "?parameter=C/a/b&value=", 200, "OK", "C", "a/b", ""},
      {{}, "?parameter=C/wo&value=1", 200, "OK", "C", "wo", "1"},
      {{}, "?parameter=C/a/b", 400, "value is missing", "", "", ""},
      {{}, "", 400, "value is missing", "", "", ""},
      {{}, "?value=1", 400, "parameter is missing", "", "", ""},
      {{}, "?parameter=&value=1", 400, "parameter is missing", "", "", ""},
      {{}, "?parameter=noslash&value=1", 400, "parameter has an invalid format", "", "", ""},
      {{}, "?parameter=/x&value=1", 400, "parameter has an invalid format", "", "", ""},
      {{}, "?parameter=C/zz&value=1", 404, "The requested resource was not found", "", "", ""},
      {{}, "?parameter=C/ro&value=1", 400, "Parameter is not writable", "", "", ""},
      {{}, "?parameter=C/zz&value=1&force=true", 200, "OK", "C", "zz", "1"},
      {{}, "?parameter=C/ro&value=2&force=true", 200, "OK", "C", "ro", "2"},
      {{}, "?parameter=C/ro&value=2&force=TRUE", 400, "Parameter is not writable", "", "", ""},
      {{}, "?parameter=noslash&value=1&force=true", 400, "parameter has an invalid format", "", "", ""},
      {{"--data", "parameter=C%2Fa%2Fb&value=hello+world"}, "", 200, "OK", "C", "a/b", "hello world"},
      {{"--data", "parameter=C/ro&value=1"}, "", 400, "Parameter is not writable", "", "", ""},
      {{"--data", "parameter=C/a/b"}, "", 400, "value is missing", "", "", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Query + (c.Args.empty() ? "" : " POST " + c.Args.back()));
    const size_t before = fBackend.Published().size();
    std::vector<std::string> args = c.Args;
    args.push_back(Url("/update" + c.Query));
    const THttpReply reply = Curl(args);
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Body, c.Body);
    const auto published = fBackend.Published();
    if (c.Connection.empty()) {
      EXPECT_EQ(published.size(), before);
      continue;
    }
    EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=UTF-8");
    ASSERT_EQ(published.size(), before + 1);
    EXPECT_EQ(published.back().Connection, c.Connection);
    EXPECT_EQ(published.back().Parameter, c.Parameter);
    EXPECT_EQ(published.back().Value.ValueType, pvtString);
    EXPECT_EQ(published.back().Value.AsString(), c.Value);
    EXPECT_EQ(published.back().Description, "");
  }
}

TEST_F(RESTAPIServer, OtherMethodsAndWebSocketHandshakeErrors)
{
  StartServer();
  struct TCase {
    std::vector<std::string> Args;
    int Code;
    std::string Body;
  };
  const std::string notFound = "The requested resource was not found";
  const TCase cases[] = {
      {{"-X", "PUT", Url("/update?parameter=C/a/b&value=1")}, 404, notFound},
      {{"-X", "DELETE", Url("/parameters/C/a/b")}, 404, notFound},
      {{"-X", "POST", Url("/parameters/C/a/b")}, 404, notFound},
      {{"-X", "POST", Url("/ws")}, 404, notFound},
      {{"-I", Url("/parameters/C/a/b")}, 404, ""},
      {{Url("/ws")}, 426, ""},
      {{"-H", "Sec-WebSocket-Version: 8", Url("/ws")}, 426, ""},
      {{"-H", "Sec-WebSocket-Version: 13", Url("/ws")}, 400, "Sec-WebSocket-Key header missing"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Args.front() + " " + c.Args.back());
    const THttpReply reply = Curl(c.Args);
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Body, c.Body);
    if (c.Code == 426) {
      EXPECT_EQ(reply.Reason, "Upgrade Required");
      EXPECT_EQ(reply.Header("sec-websocket-version"), "13");
    }
  }
  EXPECT_TRUE(fBackend.Published().empty());
  EXPECT_EQ(fServer->WebSocketCount(), 0u);
}

TEST_F(RESTAPIServer, Authentication)
{
  struct TConfig {
    std::string User, Password, Token;
  };
  struct TRequest {
    std::vector<std::string> Args;
  };
  const std::vector<std::vector<std::string>> requests = {
      {},                                          // 0: no credentials
      {"-u", "admin:s3cret"},                      // 1
      {"-u", "admin:S3cret"},                      // 2: password in another case
      {"-u", "Admin:s3cret"},                      // 3: user in another case
      {"-u", "admin:s3cret2"},                     // 4
      {"-H", "Authorization: Bearer tok-123"},     // 5
      {"-H", "Authorization: Bearer tok-124"},     // 6
      {"-H", "Authorization: Basic !!notbase64"},  // 7
  };
  struct TCase {
    TConfig Config;
    std::vector<int> Codes;  // per request
  };
  const TCase cases[] = {
      {{"", "", ""}, {200, 200, 200, 200, 200, 200, 200, 200}},
      {{"admin", "s3cret", ""}, {401, 200, 401, 401, 401, 401, 401, 401}},
      {{"", "", "tok-123"}, {401, 401, 401, 401, 401, 200, 401, 401}},
      {{"admin", "s3cret", "tok-123"}, {401, 200, 401, 401, 401, 200, 401, 401}},
  };
  for (const TCase& c : cases) {
    TRESTAPISettings settings;
    settings.AuthUser = c.Config.User;
    settings.AuthPassword = c.Config.Password;
    settings.AuthToken = c.Config.Token;
    StartServer(settings);
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(c.Config.User + "/" + c.Config.Token + " request " + std::to_string(i));
      std::vector<std::string> args = requests[i];
      args.push_back(Url("/parameters/C/a/b"));
      const THttpReply reply = Curl(args);
      EXPECT_EQ(reply.Code, c.Codes[i]);
      if (reply.Code == 401) {
        EXPECT_EQ(reply.Header("www-authenticate"), "Basic realm=\"REST API\"");
        EXPECT_TRUE(reply.Body.empty());
      }
      // Other methods: 401 before authentication, 404 after it.
      args.insert(args.begin(), {"-X", "DELETE"});
      EXPECT_EQ(Curl(args).Code, c.Codes[i] == 200 ? 404 : 401);
    }
    fServer.reset();
  }
  // Nothing gets through to a write without credentials.
  EXPECT_TRUE(fBackend.Published().empty());
}

TEST_F(RESTAPIServer, StaticFilesStayInsideTheDocumentRoot)
{
  testutil::TTempDir dir("ordalink-rest");
  const fs::path root = dir.Path() / "www";
  fs::create_directories(root / "sub");
  fs::create_directories(dir.Path() / "www2");
  testutil::WriteFile(root / "index.html", "<h1>hi</h1>");
  testutil::WriteFile(root / "sub" / "data.json", "{\"a\":1}");
  testutil::WriteFile(dir.Path() / "secret.txt", "outside");
  testutil::WriteFile(dir.Path() / "www2" / "secret.txt", "sibling");
  fs::create_symlink(root / "index.html", root / "link-in.html");
  fs::create_symlink(dir.Path() / "secret.txt", root / "link-out.txt");
  fs::create_symlink(dir.Path(), root / "link-dir-out");

  TRESTAPISettings settings;
  settings.DocumentRoot = root.string();
  StartServer(settings);
  struct TCase {
    std::string Path;
    int Code;
    std::string ContentType;
    std::string Body;
  };
  const std::string notFound = "The requested resource was not found";
  const TCase cases[] = {
      {"/index.html", 200, "text/html; charset=UTF-8", "<h1>hi</h1>"},
      {"/sub/data.json", 200, "application/json; charset=UTF-8", "{\"a\":1}"},
      {"/sub/../index.html", 200, "text/html; charset=UTF-8", "<h1>hi</h1>"},
      {"/ind%65x.html", 200, "text/html; charset=UTF-8", "<h1>hi</h1>"},
      {"/link-in.html", 200, "text/html; charset=UTF-8", "<h1>hi</h1>"},
      {"/", 404, "", notFound},
      {"/sub", 404, "", notFound},
      {"/sub/", 404, "", notFound},
      {"/missing.html", 404, "", notFound},
      {"/../secret.txt", 404, "", notFound},
      {"/sub/../../secret.txt", 404, "", notFound},
      {"/%2e%2e/secret.txt", 404, "", notFound},
      {"/%2E%2E/www2/secret.txt", 404, "", notFound},
      {"/..%2fsecret.txt", 404, "", notFound},
      {"/sub/%2e%2e/%2e%2e/secret.txt", 404, "", notFound},
      {"/../www2/secret.txt", 404, "", notFound},
      {"/link-out.txt", 404, "", notFound},
      {"/link-dir-out/secret.txt", 404, "", notFound},
      {"/index.html%00.txt", 404, "", notFound},
      {"/..%5csecret.txt", 404, "", notFound},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Path);
    const THttpReply reply = Curl({"--path-as-is", Url(c.Path)});
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Header("content-type"), c.ContentType);
    EXPECT_EQ(reply.Body, c.Body);
  }
  // The routes keep their meaning with a document root.
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
}

TEST_F(RESTAPIServer, WebSocketFrameTable)
{
  StartServer();
  const std::string big = [] {
    // A write message of exactly 1 MiB.
    std::string text = "{\"p\":\"C/big\",\"v\":\"";
    text += std::string(1024 * 1024 - text.size() - 2, 'x');
    return text + "\"}";
  }();
  ASSERT_EQ(big.size(), 1024u * 1024u);
  const std::string tooBig = big.substr(0, big.size() - 2) + "x\"}";

  struct TCase {
    const char* Name;
    std::vector<std::vector<uint8_t>> Frames;
    std::vector<std::string> Writes;  // expected parameter=value, in order
    bool Ends;                        // the server sends a close frame and closes
  };
  auto unmasked = [](uint8_t iOpcode, std::string_view iText) {
    return EncodeWebSocketFrame(TSimpleWSPacket{iOpcode, std::vector<uint8_t>(iText.begin(), iText.end())});
  };
  const std::string w1 = R"({"p":"C/a/b","v":true})";
  const std::vector<uint8_t> topBitLength{0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
  const TCase cases[] = {
      {"masked text", {ClientFrame(wsoText, w1)}, {"a/b=true"}, false},
      {"unmasked text", {unmasked(wsoText, w1)}, {"a/b=true"}, false},
      {"three fragments",
       {ClientFrame(wsoText, R"({"p":"C/x",)", false), ClientFrame(wsoContinuation, R"("v":"jo)", false),
        ClientFrame(wsoContinuation, R"(ined"})")},
       {"x=joined"},
       false},
      {"not JSON, then a write",
       {ClientFrame(wsoText, "hello"), ClientFrame(wsoText, R"({"p":"C/x"})"), ClientFrame(wsoText, R"({"p":"x","v":1})"),
        ClientFrame(wsoBinary, w1), ClientFrame(wsoText, R"({"p":"C/n","v":null})")},
       {"n="},
       false},
      {"exactly 1 MiB, one byte more, then a small one",
       {ClientFrame(wsoText, big), ClientFrame(wsoText, tooBig), ClientFrame(wsoText, R"({"p":"C/y","v":[1,"\u00fc"]})")},
       {"big=" + std::string(1024 * 1024 - 20, 'x'), "y=[1,\"\xC3\xBC\"]"},
       false},
      {"close", {ClientFrame(wsoClose, "")}, {}, true},
      {"ping of 8193 bytes", {ClientFrame(wsoPing, std::string(8193, 'p'))}, {}, true},
      {"ping without FIN", {ClientFrame(wsoPing, "x", false)}, {}, true},
      {"text inside a fragmented message",
       {ClientFrame(wsoText, "{", false), ClientFrame(wsoText, "}")},
       {},
       true},
      {"64-bit length with the top bit set", {topBitLength}, {}, true},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client;
    ASSERT_TRUE(OpenWebSocket(client, fPort));
    const size_t before = fBackend.Published().size();
    for (const auto& frame : c.Frames) client.Send(frame);
    if (c.Ends) {
      TSimpleWSPacket close;
      ASSERT_TRUE(ReadServerFrame(client, close));
      EXPECT_EQ(close.Opcode, wsoClose);
      EXPECT_TRUE(close.Payload.empty());
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 0; }));
      EXPECT_EQ(fBackend.Published().size(), before);
      continue;
    }
    // A ping behind the frames proves the connection is still open and that
    // everything before it was handled.
    client.Send(ClientFrame(wsoPing, "abc"));
    TSimpleWSPacket pong;
    ASSERT_TRUE(ReadServerFrame(client, pong));
    EXPECT_EQ(pong.Opcode, wsoPong);
    EXPECT_EQ(pong.PayloadText(), "abc");
    const auto published = fBackend.Published();
    ASSERT_EQ(published.size(), before + c.Writes.size());
    for (size_t i = 0; i < c.Writes.size(); ++i) {
      const auto& m = published[before + i];
      EXPECT_EQ(m.Connection, "C");
      EXPECT_EQ(m.Parameter + "=" + m.Value.ToString(), c.Writes[i]);
    }
  }
}

TEST_F(RESTAPIServer, WebSocketValueTypes)
{
  StartServer();
  TRawClient client;
  ASSERT_TRUE(OpenWebSocket(client, fPort));
  client.Send(ClientFrame(wsoText, R"({"p":"C/b","v":true})"));
  client.Send(ClientFrame(wsoText, R"({"p":"C/f","v":1.5})"));
  client.Send(ClientFrame(wsoText, R"({"p":"C/s","v":"t\u00e4xt"})"));
  client.Send(ClientFrame(wsoText, R"({"v":{"k":"a/b"},"p":"C/o/x"})"));
  ASSERT_TRUE(fBackend.WaitPublished(4));
  const auto published = fBackend.Published();
  EXPECT_EQ(published[0].Value.ValueType, pvtBoolean);
  EXPECT_TRUE(published[0].Value.AsBoolean());
  EXPECT_EQ(published[1].Value.ValueType, pvtFloat);
  EXPECT_EQ(published[1].Value.AsFloat(), 1.5);
  EXPECT_EQ(published[2].Value.AsString(), "t\xC3\xA4xt");
  EXPECT_EQ(published[3].Parameter, "o/x");
  EXPECT_EQ(published[3].Value.AsString(), R"({"k":"a/b"})");
}

TEST_F(RESTAPIServer, PushesPassTheFilter)
{
  TRESTAPISettings settings;
  settings.WebSocketParameters = {"^C/", "("};  // the second does not compile and selects nothing
  StartServer(settings);
  TRawClient first;
  TRawClient second;
  ASSERT_TRUE(OpenWebSocket(first, fPort));
  ASSERT_TRUE(OpenWebSocket(second, fPort));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 2; }));

  auto state = [](TParameterValue iValue) {
    TParameterState s;
    s.CurrentValue = std::move(iValue);
    s.ValueKnown = true;
    return s;
  };
  fServer->ParameterChanged("D", "x", state(TParameterValue::FromInteger(1)));
  fServer->ParameterChanged("C", "a/b", state(TParameterValue::FromFloat(2.5)));
  fServer->ParameterChanged("XC", "y", state(TParameterValue::FromInteger(1)));
  fServer->ParameterChanged("C", "t", state(TParameterValue::FromTrigger()));
  fServer->ParameterChanged("C", "s", state(TParameterValue::FromString("\xC3\xBC/\"\n")));
  fServer->ParameterChanged("C", "u", TParameterState{});
  const std::vector<std::string> expected = {
      R"({"p":"C/a/b","v":"2.5"})",
      R"x({"p":"C/t","v":"(Trigger)"})x",
      "{\"p\":\"C/s\",\"v\":\"\xC3\xBC/\\\"\\n\"}",
      R"({"p":"C/u","v":"0"})",
  };
  for (TRawClient* client : {&first, &second}) {
    for (const std::string& text : expected) {
      TSimpleWSPacket packet;
      ASSERT_TRUE(ReadServerFrame(*client, packet));
      EXPECT_EQ(packet.Opcode, wsoText);
      EXPECT_EQ(packet.PayloadText(), text);
    }
  }
}

TEST_F(RESTAPIServer, EmptyFilterPushesEverything)
{
  StartServer();
  TRawClient client;
  ASSERT_TRUE(OpenWebSocket(client, fPort));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 1; }));
  TParameterState s;
  s.CurrentValue = TParameterValue::FromBoolean(true);
  fServer->ParameterChanged("D", "x", s);
  TSimpleWSPacket packet;
  ASSERT_TRUE(ReadServerFrame(client, packet));
  EXPECT_EQ(packet.PayloadText(), R"({"p":"D/x","v":"true"})");
}

TEST_F(RESTAPIServer, NpmWsClientWritesAndReceivesFilteredPushes)
{
  const fs::path peers = fs::path(ORDALINK_TEST_DATA_DIR) / "peers";
  if (!fs::exists(peers / "node_modules" / "ws" / "package.json"))
    GTEST_SKIP() << "ws is not installed in tests/peers (run scripts/peers-setup)";
  TRESTAPISettings settings;
  settings.WebSocketParameters = {"^C/"};
  settings.AuthToken = "tok-9";
  StartServer(settings);
  testutil::TTempDir dir("ordalink-ws");
  const std::string output = dir / "out.txt";
  testutil::TChildProcess node;
  node.Start({"node", (peers / "ws-client.js").string(), "ws://127.0.0.1:" + std::to_string(fPort) + "/ws", "2",
              R"({"p":"C/a/b","v":42})", "Bearer tok-9"},
             output);
  ASSERT_TRUE(fBackend.WaitPublished(1, 20s)) << testutil::ReadFile(output);
  EXPECT_EQ(fBackend.Published()[0].Parameter, "a/b");
  EXPECT_EQ(fBackend.Published()[0].Value.ValueType, pvtFloat);
  EXPECT_EQ(fBackend.Published()[0].Value.AsFloat(), 42.0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 1; }));
  TParameterState s;
  s.ValueKnown = true;
  s.CurrentValue = TParameterValue::FromInteger(1);
  fServer->ParameterChanged("D", "skip", s);
  s.CurrentValue = TParameterValue::FromString("\xC3\xA4");
  fServer->ParameterChanged("C", "one", s);
  s.CurrentValue = TParameterValue::FromFloat(0.25);
  fServer->ParameterChanged("C", "two", s);
  EXPECT_EQ(node.Wait(20s), 0);
  EXPECT_EQ(testutil::ReadFile(output), "OPEN\n"
                                        "MSG {\"p\":\"C/one\",\"v\":\"\xC3\xA4\"}\n"
                                        "MSG {\"p\":\"C/two\",\"v\":\"0.25\"}\n"
                                        "CLOSED 1005\n");
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 0; }));

  // Without the token the handshake itself is refused.
  testutil::TChildProcess refused;
  const std::string refusedOutput = dir / "refused.txt";
  refused.Start({"node", (peers / "ws-client.js").string(), "ws://127.0.0.1:" + std::to_string(fPort) + "/ws", "1"},
                refusedOutput);
  EXPECT_EQ(refused.Wait(20s), 256);  // exit code 1
  EXPECT_EQ(testutil::ReadFile(refusedOutput), "ERROR Unexpected server response: 401\n");
}

// ---------------------------------------------------------------------------
// Limits and shutdown

TEST_F(RESTAPIServer, SlowRequestsAreCutOff)
{
  THTTPServerOptions options;
  options.RequestTimeout = 200ms;
  StartServer({}, options);
  TRawClient slow;
  ASSERT_TRUE(slow.Connect(fPort));
  slow.Send("GET /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  EXPECT_TRUE(slow.WaitClosed(10s));
  TRawClient idle;  // connects and sends nothing
  ASSERT_TRUE(idle.Connect(fPort));
  EXPECT_TRUE(idle.WaitClosed(10s));
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
}

TEST_F(RESTAPIServer, ConnectionsAreCapped)
{
  THTTPServerOptions options;
  options.MaxConnections = 2;
  StartServer({}, options);
  TRawClient a, b, c;
  ASSERT_TRUE(OpenWebSocket(a, fPort));
  ASSERT_TRUE(OpenWebSocket(b, fPort));
  ASSERT_TRUE(c.Connect(fPort));
  EXPECT_TRUE(c.ReadUntil("\r\n\r\n"));
  EXPECT_EQ(c.Bytes.rfind("HTTP/1.1 503 ", 0), 0u) << c.Bytes;
  EXPECT_TRUE(c.WaitClosed());
  // Once one leaves, a new client is served again.
  a.Send(ClientFrame(wsoClose, ""));
  EXPECT_TRUE(a.WaitClosed());
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 1; }));
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
}

TEST_F(RESTAPIServer, ListensOnlyOnTheBindAddress)
{
  TRESTAPISettings settings;
  settings.BindIP = "::1";
  StartServer(settings);
  TRawClient v6;
  EXPECT_TRUE(v6.Connect(fPort, "::1"));
  TRawClient v4;
  EXPECT_FALSE(v4.Connect(fPort, "127.0.0.1"));
  EXPECT_EQ(Curl({"http://[::1]:" + std::to_string(fPort) + "/parameters/C/ro"}).Body, "7");

  settings.BindIP = "not an address";
  TRESTAPIServer bad(settings, fBackend);
  EXPECT_THROW(bad.Start(), EHTTPServerError);
}

TEST_F(RESTAPIServer, PortInUseFailsTheStart)
{
  StartServer();
  TRESTAPISettings settings;
  settings.BindIP = "127.0.0.1";
  settings.Port = static_cast<uint16_t>(fPort);
  TRESTAPIServer second(settings, fBackend);
  EXPECT_THROW(second.Start(), EHTTPServerError);
  // The first one is unharmed.
  EXPECT_EQ(Curl({Url("/parameters/C/ro")}).Body, "7");
}

TEST_F(RESTAPIServer, StalledWebSocketClientIsDropped)
{
  TWebSocketConnectionOptions wsOptions;
  wsOptions.MaxQueuedBytes = 256 * 1024;
  StartServer({}, {}, wsOptions);
  TRawClient stalled;  // never reads
  ASSERT_TRUE(OpenWebSocket(stalled, fPort));
  TRawClient reader;
  ASSERT_TRUE(OpenWebSocket(reader, fPort));
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 2; }));
  TParameterState s;
  s.ValueKnown = true;
  s.CurrentValue = TParameterValue::FromString(std::string(64 * 1024, 'z'));
  // Push until the stalled client has been dropped; the other keeps reading.
  size_t pushed = 0;
  EXPECT_TRUE(testutil::WaitUntil(
      [&] {
        fServer->ParameterChanged("C", "big", s);
        ++pushed;
        TSimpleWSPacket packet;
        return ReadServerFrame(reader, packet) && fServer->WebSocketCount() == 1;
      },
      60s));
  EXPECT_GT(pushed, 1u);
  EXPECT_TRUE(stalled.WaitClosed(30s));
  // The remaining client is still served.
  reader.Send(ClientFrame(wsoPing, "ok"));
  TSimpleWSPacket packet;
  while (ReadServerFrame(reader, packet) && packet.Opcode != wsoPong) {
  }
  EXPECT_EQ(packet.PayloadText(), "ok");
}

TEST_F(RESTAPIServer, StopEndsEveryConnection)
{
  StartServer();
  TRawClient ws, keepAlive, partial;
  ASSERT_TRUE(OpenWebSocket(ws, fPort));
  ASSERT_TRUE(keepAlive.Connect(fPort));
  keepAlive.Send("GET /parameters/C/ro HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(keepAlive.ReadUntil("\r\n\r\n7"));
  ASSERT_TRUE(partial.Connect(fPort));
  partial.Send("GET /par");
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 3; }));
  fServer->Stop();
  EXPECT_EQ(fServer->HTTPConnectionCount(), 0u);
  EXPECT_EQ(fServer->WebSocketCount(), 0u);
  for (TRawClient* client : {&ws, &keepAlive, &partial}) EXPECT_TRUE(client->WaitClosed());
  TRawClient late;
  EXPECT_FALSE(late.Connect(fPort));
}

} // namespace

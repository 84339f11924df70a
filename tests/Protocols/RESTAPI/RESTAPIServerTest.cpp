// The REST API server over real sockets, with curl, raw WebSocket frames and
// the npm ws client as peers.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <poll.h>
#include <sys/socket.h>

#include "Classes/Work/WorkerPool.h"
#include "Protocols/RESTAPI/RESTAPIServer.h"
#include "RESTAPITestSupport.h"
#include "support/Requirements.h"
#include "support/TestUtil.h"

using namespace resttest;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Each test gets a fake backend with connection C and parameters for every access mode and for
// values without a plain form; the server is created per test on a port the system picks.
class RESTAPIServer : public ::testing::Test {
protected:
  void SetUp() override
  {
    // The parameter name contains a slash, so routes must keep everything after the connection ID
    // as the name.
    fBackend.AddParameter("C", TParameterInfo::Create("a/b", "AB", "", TParameterValueDefinition::NewFloat(), paReadWrite));
    fBackend.SetState("C", "a/b", TParameterValue::FromFloat(2.5));
    fBackend.AddParameter("C", TParameterInfo::Create("ro", "RO", "", TParameterValueDefinition::NewInteger(), paRead));
    fBackend.SetState("C", "ro", TParameterValue::FromInteger(7));
    fBackend.AddParameter("C", TParameterInfo::Create("wo", "WO", "", TParameterValueDefinition::NewInteger(), paWrite));
    // Declared but given no state: reads of it answer 503.
    fBackend.AddParameter("C", TParameterInfo::Create("unknown", "U", "", TParameterValueDefinition::NewString(), paReadWrite));
    fBackend.AddParameter("C", TParameterInfo::Create("text", "T", "", TParameterValueDefinition::NewString(), paReadWrite));
    // Non-ASCII UTF-8 text with quotes and a slash, to check escaping in the JSON form.
    fBackend.SetState("C", "text", TParameterValue::FromString("Gr\xC3\xBC\xC3\x9F" "e \"x\"/y"));
    fBackend.AddParameter("C", TParameterInfo::Create("trig", "Tr", "", TParameterValueDefinition::NewTrigger(), paReadWrite));
    fBackend.SetState("C", "trig", TParameterValue::FromTrigger());
    fBackend.AddParameter("C", TParameterInfo::Create("nan", "N", "", TParameterValueDefinition::NewFloat(), paReadWrite));
    // NaN has no JSON number form; the JSON read must still give valid JSON.
    fBackend.SetState("C", "nan", TParameterValue::FromFloat(std::numeric_limits<double>::quiet_NaN()));
  }

  void StartServer(TRESTAPISettings iSettings = {}, THTTPServerOptions iOptions = {},
                   TWebSocketConnectionOptions iWebSocketOptions = {})
  {
    // Loopback IPv4 unless the test gives an address, so Url reaches it.
    if (iSettings.BindIP.empty()) iSettings.BindIP = "127.0.0.1";
    // The port is always replaced by 0 so the system picks a free one, read back by GetPort; tests
    // that need a fixed port build their server directly.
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
  // A percent-encoded slash reads the same parameter as a plain one; JSON is chosen only when it
  // is the sole accepted type; the route prefix is case-sensitive and a missing connection, name
  // or route all give the same 404.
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
    // The Accept header goes before the URL in curl's argument list.
    if (!c.Accept.empty()) args.insert(args.begin(), {"-H", "Accept: " + c.Accept});
    const THttpReply reply = Curl(args);
    EXPECT_EQ(reply.Code, c.Code);
    EXPECT_EQ(reply.Reason, c.Reason);
    EXPECT_EQ(reply.Header("content-type"), c.ContentType);
    EXPECT_EQ(reply.Body, c.Body);
  }
  // Reads must never publish a write.
  EXPECT_TRUE(fBackend.Published().empty());
}

// Reads and updates need nothing that waits: they are answered while every
// thread of the worker pool is busy (rules, scripts, a stuck device call).
TEST_F(RESTAPIServer, ReadsAndUpdatesAreAnsweredWhileEveryPoolThreadIsBusy)
{
  StartServer();
  std::mutex lock;
  std::condition_variable released;
  bool release = false;
  std::atomic<size_t> busy{0};
  std::atomic<size_t> done{0};
  // Two more than the pool's bound, so every thread is taken and some posts are still queued.
  const size_t blockers = TWorkerPool::DefaultMaxThreads() + 2;
  // Every blocker ends before the locals go, whatever the test's outcome.
  std::shared_ptr<void> releaseAll(nullptr, [&](void*) {
    {
      // A shared_ptr built from nullptr with a deleter still calls the deleter at scope exit, so
      // the blockers are released on every way out, including a failed ASSERT.
      std::lock_guard guard(lock);
      release = true;
    }
    released.notify_all();
    while (done.load() < blockers) std::this_thread::sleep_for(1ms);
  });
  for (size_t i = 0; i < blockers; ++i)
    TWorkerPool::Shared().Post([&] {
      ++busy;
      {
        std::unique_lock guard(lock);
        released.wait(guard, [&] { return release; });
      }
      // Counted once the lock is let go: the test's locals may go right after.
      --busy;
      ++done;
    });
  // The pool grows to its bound and every thread waits.
  ASSERT_TRUE(testutil::WaitUntil([&] { return busy.load() == TWorkerPool::DefaultMaxThreads(); }));
  // The time cap makes a request stuck behind the pool fail after 5 s instead of hanging the test.
  const THttpReply read = Curl({"--max-time", "5", Url("/parameters/C/a/b")});
  const THttpReply update = Curl({"--max-time", "5", Url("/update?parameter=C/a/b&value=4")});
  EXPECT_EQ(read.Code, 200);
  EXPECT_EQ(read.Body, "2.5");
  EXPECT_EQ(update.Code, 200);
  // The update published exactly one write although no pool thread was free.
  EXPECT_EQ(fBackend.Published().size(), 1u);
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
  // Cases: query values are percent-decoded with plus as a blank; invalid bytes are replaced, also
  // in the name; an empty value is a write but a missing one is not; value is checked before
  // parameter, so an empty query reports the value; the format check comes before force; force
  // bypasses unknown and read-only checks only when spelled exactly true; a POST form body works
  // like the query.
  const TCase cases[] = {
      {{}, "?parameter=C/a/b&value=5", 200, "OK", "C", "a/b", "5"},
      {{}, "?parameter=C%2Fa%2Fb&value=%C3%BC+x", 200, "OK", "C", "a/b", "\xC3\xBC x"},
      // Bytes that are not UTF-8 are repaired, never stored as they came.
      {{}, "?parameter=C/a/b&value=a%FFb%C3", 200, "OK", "C", "a/b", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD"},
      {{}, "?parameter=C/%FE&value=1&force=true", 200, "OK", "C", "\xEF\xBF\xBD", "1"},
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
    // The count before each case, so each case checks only the write it caused.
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
    // The content type is checked only for successful writes; refusals are compared by body alone.
    EXPECT_EQ(reply.Header("content-type"), "text/plain; charset=UTF-8");
    ASSERT_EQ(published.size(), before + 1);
    EXPECT_EQ(published.back().Connection, c.Connection);
    EXPECT_EQ(published.back().Parameter, c.Parameter);
    // Every write is published as text, even to a parameter declared as float; the device converts
    // it.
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
  // Only the listed routes and methods exist: other methods give 404, a HEAD reply has no body,
  // and /ws without the upgrade headers gives 426 while version 13 without a key gives 400.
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
    // A 426 names the one WebSocket version the server takes.
    if (c.Code == 426) {
      EXPECT_EQ(reply.Reason, "Upgrade Required");
      EXPECT_EQ(reply.Header("sec-websocket-version"), "13");
    }
  }
  EXPECT_TRUE(fBackend.Published().empty());
  // No failed handshake leaves a WebSocket behind.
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
  // Index of each request matches the entry in each case's Codes below.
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
  // With nothing configured all pass; user and password are compared case-sensitively; a bearer
  // token passes only when a token is configured; with both set, either scheme passes; a malformed
  // Basic header is refused.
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
    // A fresh server per configuration; reset at the end of each round stops it before the next
    // starts.
    StartServer(settings);
    for (size_t i = 0; i < requests.size(); ++i) {
      SCOPED_TRACE(c.Config.User + "/" + c.Config.Token + " request " + std::to_string(i));
      std::vector<std::string> args = requests[i];
      args.push_back(Url("/parameters/C/a/b"));
      const THttpReply reply = Curl(args);
      EXPECT_EQ(reply.Code, c.Codes[i]);
      if (reply.Code == 401) {
        // A refusal has an empty body and a Basic challenge.
        EXPECT_EQ(reply.Header("www-authenticate"), "Basic realm=\"REST API\"");
        EXPECT_TRUE(reply.Body.empty());
      }
      // Other methods: 401 before authentication, 404 after it.
      args.insert(args.begin(), {"-X", "DELETE"});
      // DELETE has no route: a refused client gets 401 and an accepted one 404, showing
      // authentication is checked before routing.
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
  // One link inside the root, one to a file outside it and one to a directory outside it; only the
  // first may be served.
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
  // Normalised paths that stay inside the root are served; directories give 404 rather than a
  // listing or index; encoded dots, encoded slashes and backslashes, NUL and every link leaving
  // the root give 404, including a sibling directory whose name starts with the root's.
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
    // --path-as-is keeps curl from resolving dot segments itself, so the server gets them as
    // written.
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
    // The prefix is 18 characters and the closing quote and brace 2, so 1048576 - 20 = 1048556 x's
    // make the whole text exactly 1 MiB.
    text += std::string(1024 * 1024 - text.size() - 2, 'x');
    return text + "\"}";
  }();
  ASSERT_EQ(big.size(), 1024u * 1024u);
  // Drops the closing two characters and adds an x and them back: one byte past 1 MiB.
  const std::string tooBig = big.substr(0, big.size() - 2) + "x\"}";

  struct TCase {
    const char* Name;
    std::vector<std::vector<uint8_t>> Frames;
    std::vector<std::string> Writes;  // expected parameter=value, in order
    bool Ends;                        // the server sends a close frame and closes
    uint16_t CloseCode = 0;           // carried by that close frame; 0: none
  };
  // A frame with no client mask, which a server must refuse.
  auto unmasked = [](uint8_t iOpcode, std::string_view iText) {
    return EncodeWebSocketFrame(TSimpleWSPacket{iOpcode, std::vector<uint8_t>(iText.begin(), iText.end())});
  };
  const std::string w1 = R"({"p":"C/a/b","v":true})";
  const std::vector<uint8_t> topBitLength{0x81, 0xFF, 0x80, 0, 0, 0, 0, 0, 0, 5, 1, 2, 3, 4};
  // Announces 2^63-1 bytes and sends none of them.
  const std::vector<uint8_t> endlessLength{0x82, 0xFF, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Sets the RSV1 bit in the first header byte; no extension was negotiated, so it must be
  // refused.
  auto rsv1 = [](std::vector<uint8_t> iFrame) {
    iFrame[0] |= 0x40;
    return iFrame;
  };
  // Text that is not JSON, a write without v, a parameter without a slash and a binary frame are
  // all dropped without closing; null publishes an empty value; control frames over 125 bytes or
  // without FIN, a new data frame inside a fragmented message, an unknown opcode and invalid UTF-8
  // all end the connection.
  const TCase cases[] = {
      {"masked text", {ClientFrame(wsoText, w1)}, {"a/b=true"}, false},
      {"unmasked text", {unmasked(wsoText, w1)}, {}, true, wscProtocolError},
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
      {"exactly 1 MiB, then a small one",
       {ClientFrame(wsoText, big), ClientFrame(wsoText, R"({"p":"C/y","v":[1,"\u00fc"]})")},
       {"big=" + std::string(1024 * 1024 - 20, 'x'), "y=[1,\"\xC3\xBC\"]"},
       false},
      {"one byte more than 1 MiB", {ClientFrame(wsoText, tooBig)}, {}, true, wscMessageTooBig},
      {"2^63-1 bytes announced", {endlessLength}, {}, true, wscMessageTooBig},
      {"close", {ClientFrame(wsoClose, "")}, {}, true},
      {"ping of 126 bytes", {ClientFrame(wsoPing, std::string(126, 'p'))}, {}, true, wscProtocolError},
      {"ping of 8193 bytes", {ClientFrame(wsoPing, std::string(8193, 'p'))}, {}, true, wscProtocolError},
      {"ping without FIN", {ClientFrame(wsoPing, "x", false)}, {}, true, wscProtocolError},
      {"text inside a fragmented message",
       {ClientFrame(wsoText, "{", false), ClientFrame(wsoText, "}")},
       {},
       true,
       wscProtocolError},
      {"64-bit length with the top bit set", {topBitLength}, {}, true, wscProtocolError},
      {"reserved bit set", {rsv1(ClientFrame(wsoText, w1))}, {}, true, wscProtocolError},
      {"opcode 3", {ClientFrame(3, w1)}, {}, true, wscProtocolError},
      {"write with invalid UTF-8", {ClientFrame(wsoText, "{\"p\":\"C/x\",\"v\":\"\xFF\"}")}, {}, true,
       wscInvalidPayload},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TRawClient client;
    ASSERT_TRUE(OpenWebSocket(client, fPort));
    const size_t before = fBackend.Published().size();
    for (const auto& frame : c.Frames) client.Send(frame);
    // Cases that end: the server sends a close frame and closes the socket, and nothing of the
    // case was published.
    if (c.Ends) {
      TSimpleWSPacket close;
      ASSERT_TRUE(ReadServerFrame(client, close));
      EXPECT_EQ(close.Opcode, wsoClose);
      EXPECT_EQ(CloseCodeOf(close), c.CloseCode);
      // A close frame carries just the two-byte code, no reason text, or nothing when no code is
      // given.
      EXPECT_EQ(close.Payload.size(), c.CloseCode == 0 ? 0u : 2u);
      EXPECT_TRUE(client.WaitClosed());
      EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 0; }));
      EXPECT_EQ(fBackend.Published().size(), before);
      continue;
    }
    // A ping behind the frames proves the connection is still open and that
    // everything before it was handled.
    client.Send(ClientFrame(wsoPing, "abc"));
    // Answered pong proves the frames before it were all processed in order.
    TSimpleWSPacket pong;
    ASSERT_TRUE(ReadServerFrame(client, pong));
    EXPECT_EQ(pong.Opcode, wsoPong);
    EXPECT_EQ(pong.PayloadText(), "abc");
    const auto published = fBackend.Published();
    ASSERT_EQ(published.size(), before + c.Writes.size());
    for (size_t i = 0; i < c.Writes.size(); ++i) {
      const auto& m = published[before + i];
      EXPECT_EQ(m.Connection, "C");
      // The value's text form, so a JSON array comes out as its compact JSON text.
      EXPECT_EQ(m.Parameter + "=" + m.Value.ToString(), c.Writes[i]);
    }
  }
}

TEST_F(RESTAPIServer, WebSocketValueTypes)
{
  StartServer();
  TRawClient client;
  ASSERT_TRUE(OpenWebSocket(client, fPort));
  // Frames are handled asynchronously; WaitPublished waits for all four.
  client.Send(ClientFrame(wsoText, R"({"p":"C/b","v":true})"));
  client.Send(ClientFrame(wsoText, R"({"p":"C/f","v":1.5})"));
  client.Send(ClientFrame(wsoText, R"({"p":"C/s","v":"t\u00e4xt"})"));
  // Key order does not matter, and an object value is published as its JSON text; everything after
  // the first slash is the parameter name.
  client.Send(ClientFrame(wsoText, R"({"v":{"k":"a/b"},"p":"C/o/x"})"));
  ASSERT_TRUE(fBackend.WaitPublished(4));
  const auto published = fBackend.Published();
  // JSON true arrives as a boolean and a JSON number as a float.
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
  // Filters are regular expressions over connection/parameter; the one that fails to compile is
  // skipped, not an error.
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
  // D/x and XC/y do not match ^C/, so only the four C changes are pushed.
  fServer->ParameterChanged("D", "x", state(TParameterValue::FromInteger(1)));
  fServer->ParameterChanged("C", "a/b", state(TParameterValue::FromFloat(2.5)));
  fServer->ParameterChanged("XC", "y", state(TParameterValue::FromInteger(1)));
  fServer->ParameterChanged("C", "t", state(TParameterValue::FromTrigger()));
  fServer->ParameterChanged("C", "s", state(TParameterValue::FromString("\xC3\xBC/\"\n")));
  // A default state, not marked known, is still pushed with the text of its default value, "0".
  fServer->ParameterChanged("C", "u", TParameterState{});
  // Values go out as JSON strings: the trigger as its text form, quotes and newlines escaped,
  // non-ASCII bytes as they are.
  const std::vector<std::string> expected = {
      R"({"p":"C/a/b","v":"2.5"})",
      R"x({"p":"C/t","v":"(Trigger)"})x",
      "{\"p\":\"C/s\",\"v\":\"\xC3\xBC/\\\"\\n\"}",
      R"({"p":"C/u","v":"0"})",
  };
  // Both clients get every push, in the order of the changes.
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
  // The socket must be registered before the change, or the push would be missed.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 1; }));
  TParameterState s;
  s.CurrentValue = TParameterValue::FromBoolean(true);
  // With no filter, even a state not marked known and from any connection is pushed.
  fServer->ParameterChanged("D", "x", s);
  TSimpleWSPacket packet;
  ASSERT_TRUE(ReadServerFrame(client, packet));
  EXPECT_EQ(packet.PayloadText(), R"({"p":"D/x","v":"true"})");
}

TEST_F(RESTAPIServer, NpmWsClientWritesAndReceivesFilteredPushes)
{
  const fs::path peers = fs::path(ORDALINK_TEST_DATA_DIR) / "peers";
  ORDALINK_REQUIRE(testutil::NpmPeersAvailable({"ws"}), "node with the npm package ws in tests/peers (scripts/peers-setup)");
  TRESTAPISettings settings;
  settings.WebSocketParameters = {"^C/"};
  settings.AuthToken = "tok-9";
  StartServer(settings);
  testutil::TTempDir dir("ordalink-ws");
  const std::string output = dir / "out.txt";
  testutil::TChildProcess node;
  // The client script is given the URL, a count, a write to send and an Authorization header; its
  // output file records what it saw.
  node.Start({"node", (peers / "ws-client.js").string(), "ws://127.0.0.1:" + std::to_string(fPort) + "/ws", "2",
              R"({"p":"C/a/b","v":42})", "Bearer tok-9"},
             output);
  // Node start-up can be slow, hence the long wait; the bearer token lets the handshake through.
  ASSERT_TRUE(fBackend.WaitPublished(1, 20s)) << testutil::ReadFile(output);
  EXPECT_EQ(fBackend.Published()[0].Parameter, "a/b");
  EXPECT_EQ(fBackend.Published()[0].Value.ValueType, pvtFloat);
  EXPECT_EQ(fBackend.Published()[0].Value.AsFloat(), 42.0);
  // The node socket is registered before the pushes are made, so none is lost.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 1; }));
  TParameterState s;
  s.ValueKnown = true;
  s.CurrentValue = TParameterValue::FromInteger(1);
  // D/skip does not match ^C/ and must not appear in the client's output.
  fServer->ParameterChanged("D", "skip", s);
  s.CurrentValue = TParameterValue::FromString("\xC3\xA4");
  fServer->ParameterChanged("C", "one", s);
  s.CurrentValue = TParameterValue::FromFloat(0.25);
  fServer->ParameterChanged("C", "two", s);
  EXPECT_EQ(node.Wait(20s), 0);
  // 1005 is the code a close without a status code reports, matching the empty close frames seen
  // in the frame table.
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
  // The raw wait status keeps the exit code in its second byte: exit code 1 gives 1 × 256.
  EXPECT_EQ(refused.Wait(20s), 256);  // exit code 1
  EXPECT_EQ(testutil::ReadFile(refusedOutput), "ERROR Unexpected server response: 401\n");
}

// ---------------------------------------------------------------------------
// Limits and shutdown

TEST_F(RESTAPIServer, SlowRequestsAreCutOff)
{
  THTTPServerOptions options;
  options.HeaderTimeout = 200ms;
  options.RequestTimeout = 200ms;
  StartServer({}, options);
  TRawClient slow;
  ASSERT_TRUE(slow.Connect(fPort));
  // The request line and one header arrive, but the empty line that ends the header never does.
  slow.Send("GET /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n");  // the header never ends
  EXPECT_TRUE(slow.WaitClosed(10s));
  TRawClient idle;  // connects and sends nothing
  ASSERT_TRUE(idle.Connect(fPort));
  EXPECT_TRUE(idle.WaitClosed(10s));
  // Both connections are gone from the count, and the server still answers others.
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
}

// The first reply on a fresh connection from iLocalAddress to a GET of iPath.
std::string RawReply(int iPort, const std::string& iLocalAddress, const std::string& iPath)
{
  TRawClient client;
  // A recognisable text on a failed connect, so comparisons fail visibly.
  if (!client.Connect(iPort, "127.0.0.1", iLocalAddress)) return "no connection";
  // Connection: close makes the server end the connection after its reply, so WaitClosed returns
  // with the whole reply in Bytes.
  client.Send("GET " + iPath + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  client.WaitClosed();
  return client.Bytes;
}

TEST_F(RESTAPIServer, BoundsAreRefusedWithA503)
{
  THTTPServerOptions options;
  // 127.0.0.x addresses play separate hosts here.
  options.Limits = {.MaxClients = 100, .MaxClientsPerAddress = 2, .ShareAppliesToLoopback = true};
  options.MaxConnections = 4;
  options.MaxUpgradedConnections = 3;
  StartServer({}, options);
  const std::string busy503 = "HTTP/1.1 503 Service Unavailable";

  // WebSockets: two from 127.0.0.2, the third from there is beyond its share;
  // one from 127.0.0.3 fills the WebSocket bound, and then 127.0.0.4 is refused.
  std::vector<std::unique_ptr<TRawClient>> sockets;
  for (const char* address : {"127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    sockets.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(OpenWebSocket(*sockets.back(), fPort, "", address)) << address;
  }
  struct Case {
    const char* Address;
    const char* Body;
  };
  for (const Case& c : {Case{"127.0.0.2", "Too many connections"}, Case{"127.0.0.4", "Too many WebSocket connections"}}) {
    SCOPED_TRACE(c.Address);
    TRawClient client;
    ASSERT_TRUE(client.Connect(fPort, "127.0.0.1", c.Address));
    // The refusal comes before the handshake is checked, and its body tells which bound was hit.
    client.Send("GET /ws HTTP/1.1\r\nHost: x\r\nSec-WebSocket-Key: a2V5\r\nSec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_TRUE(client.WaitClosed());
    // Starts with the 503 status line.
    EXPECT_EQ(client.Bytes.rfind(busy503, 0), 0u) << client.Bytes;
    EXPECT_NE(client.Bytes.find(std::string("\r\n\r\n") + c.Body), std::string::npos) << client.Bytes;
  }
  // The two refusals did not change the three open WebSockets.
  EXPECT_EQ(fServer->WebSocketCount(), 3u);
  // WebSockets hold no HTTP slot: reads and writes still answer.
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
  EXPECT_EQ(Curl({Url("/update?parameter=C/a/b&value=1")}).Body, "OK");

  // HTTP: two kept-alive connections from 127.0.0.5 are all it may hold.
  TRawClient a, b;
  for (TRawClient* client : {&a, &b}) {
    ASSERT_TRUE(client->Connect(fPort, "127.0.0.1", "127.0.0.5"));
    client->Send("GET /parameters/C/ro HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reply's body follows the blank line; the connection stays kept alive and keeps its slot.
    ASSERT_TRUE(client->ReadUntil("\r\n\r\n7"));
  }
  EXPECT_EQ(RawReply(fPort, "127.0.0.5", "/parameters/C/ro").rfind("HTTP/1.1 503 ", 0), 0u);
  // Another address still gets a slot, until all four served slots are taken.
  TRawClient c, d;
  for (TRawClient* client : {&c, &d}) {
    ASSERT_TRUE(client->Connect(fPort, "127.0.0.1", "127.0.0.6"));
    client->Send("GET /parameters/C/ro HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(client->ReadUntil("\r\n\r\n7"));
  }
  // Four served HTTP connections plus three WebSockets: the HTTP bound of four is full, so even a
  // new address is refused.
  const std::string busy = RawReply(fPort, "127.0.0.7", "/parameters/C/ro");
  EXPECT_EQ(busy.rfind("HTTP/1.1 503 ", 0), 0u) << busy;
  EXPECT_NE(busy.find("\r\n\r\nToo many connections"), std::string::npos) << busy;
  // Once one leaves, a new client is served again.
  a.Close();
  // Polled, since the server notices the closed socket asynchronously.
  EXPECT_TRUE(testutil::WaitUntil(
      [&] { return RawReply(fPort, "127.0.0.7", "/parameters/C/ro").find("\r\n\r\n7") != std::string::npos; }));
  // Every refusal was counted.
  EXPECT_GE(fServer->RefusedCount(), 4u);
}

TEST_F(RESTAPIServer, ThreeHundredWebSocketsLeaveReadsAndWritesAnswering)
{
  StartServer();
  // Real sockets from one loopback address, as through a local proxy (loopback
  // is exempt from the per-address share, not from the total), each through
  // the whole handshake.
  constexpr size_t cCount = 300;
  std::vector<std::unique_ptr<TRawClient>> sockets;
  for (size_t i = 0; i < cCount; ++i) {
    sockets.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(OpenWebSocket(*sockets.back(), fPort, "", "127.0.0.1")) << i;
  }
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == cCount; }));
  // With 300 WebSockets open, reads and form writes still answer, three rounds each.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const THttpReply read = Curl({Url("/parameters/C/a/b")});
    EXPECT_EQ(read.Code, 200);
    EXPECT_EQ(read.Body, "2.5");
    const THttpReply write = Curl({"--data", "parameter=C/a/b&value=" + std::to_string(round), Url("/update")});
    EXPECT_EQ(write.Code, 200);
    EXPECT_EQ(write.Body, "OK");
  }
  // Exactly the three form writes; no WebSocket wrote yet.
  EXPECT_EQ(fBackend.Published().size(), 3u);
  // Every WebSocket is live: each gets the push and takes a write.
  TParameterState s;
  s.ValueKnown = true;
  s.CurrentValue = TParameterValue::FromInteger(42);
  fServer->ParameterChanged("C", "n", s);
  // Each socket must get the push before it sends its own write.
  for (size_t i = 0; i < cCount; ++i) {
    TSimpleWSPacket packet;
    ASSERT_TRUE(ReadServerFrame(*sockets[i], packet)) << i;
    EXPECT_EQ(packet.PayloadText(), R"({"p":"C/n","v":"42"})");
    sockets[i]->Send(ClientFrame(wsoText, R"({"p":"C/ws","v":1})"));
  }
  // The three form writes plus one from each of the 300 sockets: 303.
  EXPECT_TRUE(fBackend.WaitPublished(3 + cCount, 30s));
}

// Three hundred WebSockets opened at once from loopback (a local proxy
// passing on a burst): more than the clients that may be sending their
// header at a time, so the rest wait in the kernel's backlog for a moment
// instead of being refused, and every one opens.
TEST_F(RESTAPIServer, ABurstOfThreeHundredWebSocketsOpensWhole)
{
  StartServer();
  constexpr size_t cCount = 300;
  // Both ends of every loopback connection live in this process, so the limit must be far above
  // 300.
  ASSERT_TRUE(testutil::RaiseDescriptorLimit(4 * cCount));
  std::vector<std::unique_ptr<TRawClient>> sockets;
  for (size_t i = 0; i < cCount; ++i) {
    sockets.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(sockets.back()->Connect(fPort)) << i;
  }
  // All connect first, then all send their handshakes, so the server meets the whole burst at
  // once.
  for (auto& socket : sockets)
    socket->Send("GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  size_t opened = 0;
  for (auto& socket : sockets) {
    // Counts only sockets that got a 101 status line.
    if (socket->ReadUntil("\r\n\r\n") && socket->Bytes.rfind("HTTP/1.1 101 ", 0) == 0) ++opened;
  }
  EXPECT_EQ(opened, cCount);
  // None was refused as a burst beyond any bound.
  EXPECT_EQ(fServer->RefusedCount(), 0u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == cCount; }));
}

// True once the server has closed iFd (looks without waiting).
bool ClosedByServer(int iFd)
{
  // A zero timeout: nothing readable means the socket is taken as open.
  pollfd p{iFd, POLLIN, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char buffer[4096];
  // Readable and recv gives end of stream or an error: closed. Readable data is consumed and
  // counts as open.
  return ::recv(iFd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0;
}

// Five hundred loopback sockets trickle a header byte every 100 ms, each
// opened again as soon as it is dropped: more tricklers than the clients that
// may be sending their header at a time. None holds its slot beyond the
// header time, and newcomers wait in the backlog instead of being refused,
// so every probe is answered within twice the header time.
TEST_F(RESTAPIServer, FiveHundredTricklersLeaveEveryProbeAnsweredWithinTwiceTheHeaderTime)
{
  constexpr size_t cTricklers = 500;
  // 500 tricklers, both ends of each in this process, plus reopened sockets and probes.
  ASSERT_TRUE(testutil::RaiseDescriptorLimit(3 * cTricklers + 200));
  THTTPServerOptions options;
  options.HeaderTimeout = 1s;
  StartServer({}, options);
  const std::string begin = "GET /parameters/C/ro HTTP/1.1\r\n";
  std::vector<std::unique_ptr<TRawClient>> tricklers;
  for (size_t i = 0; i < cTricklers; ++i) {
    tricklers.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(tricklers.back()->Connect(fPort)) << i;
    tricklers.back()->Send(begin);
  }
  std::atomic<bool> stop{false};
  std::atomic<size_t> reopened{0};
  // Every 100 ms each trickler either reconnects and starts a new request, if the server dropped
  // it, or sends one more header byte; a failed reconnect is retried next round.
  std::thread trickle([&] {
    while (!stop) {
      for (auto& trickler : tricklers) {
        if (ClosedByServer(trickler->Fd())) {
          if (!trickler->Connect(fPort)) continue;
          trickler->Send(begin);
          ++reopened;
        } else {
          trickler->Send("X");
        }
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // Probes over three header times, so that they meet tricklers from the
  // backlog as well as the first ones.
  std::vector<std::chrono::milliseconds> slow;
  size_t answered = 0;
  // Ten probes 300 ms apart span about 3 s, three header times of 1 s.
  constexpr int cProbes = 10;
  for (int i = 0; i < cProbes; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = RawReply(fPort, "127.0.0.1", "/parameters/C/ro");
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (reply.find("\r\n\r\n7") != std::string::npos) ++answered;
    // A probe counts as slow at 2 s or more.
    if (took >= 2 * options.HeaderTimeout) slow.push_back(took);
    std::this_thread::sleep_for(300ms);
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(answered, size_t(cProbes));
  EXPECT_TRUE(slow.empty()) << slow.size() << " probes took twice the header time or longer, e.g. "
                            << (slow.empty() ? 0 : slow.front().count()) << " ms";
  // At least one trickler was dropped, so bytes arriving did not keep a header alive past its
  // time.
  EXPECT_GT(reopened.load(), 0u) << "no trickler was dropped";
  // Newcomers waited instead of being refused.
  EXPECT_EQ(fServer->RefusedCount(), 0u);
}

// Every byte of the replies, in order, on one kept-alive connection: the
// status line, the fields and their order, the body. A request in two
// pieces, one behind another in the same packet, one with a body, HEAD, and
// a request of HTTP/1.0 that ends the connection.
TEST_F(RESTAPIServer, RepliesAreByteExact)
{
  TRESTAPISettings settings;
  settings.AuthUser = "admin";
  settings.AuthPassword = "s3cret";
  settings.AuthToken = "tok-123";
  StartServer(settings);
  // Credentials for the Basic scheme; the header is added to every request on the kept-alive
  // connection.
  const std::string basic = "Authorization: Basic YWRtaW46czNjcmV0\r\n";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 2\r\n\r\nOK";
  const std::string notFound =
      "HTTP/1.1 404 Not found\r\nContent-Length: 36\r\n\r\nThe requested resource was not found";
  struct TCase {
    std::vector<std::string> Pieces;  // sent one after the other
    std::string Reply;                // everything answered to them
  };
  // Bodies of 36 and 47 bytes are the lengths of the two error texts; the POST body is 15 bytes
  // then 8, matching Content-Length 23; two requests in one packet give two replies back to back;
  // HEAD gets the 404 header without its body; HTTP/1.0 gets an HTTP/1.1 reply with Connection:
  // close.
  const TCase cases[] = {
      {{"GET /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n" + basic + "\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: 3\r\n\r\n2.5"},
      {{"GET /parameters/C/ro HTTP/1.1\r\nHo", "st: x\r\nAccept: application/json\r\n" + basic + "\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1\r\n\r\n7"},
      {{"GET /update?parameter=C/a/b&value=3 HTTP/1.1\r\n" + basic + "\r\nGET /parameters/C/unknown HTTP/1.1\r\n" +
        basic + "\r\n"},
       ok + "HTTP/1.1 503 State unknown\r\nContent-Length: 47\r\n\r\nThe state of the parameter is currently unknown"},
      {{"POST /update HTTP/1.1\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: 23\r\n" + basic +
            "\r\nparameter=C/a/b",
        "&value=4"},
       ok},
      {{"GET /parameters/C/nothing HTTP/1.1\r\n" + basic + "\r\n"}, notFound},
      {{"HEAD /parameters/C/a/b HTTP/1.1\r\n" + basic + "\r\n"},
       "HTTP/1.1 404 Not found\r\nContent-Length: 36\r\n\r\n"},
      {{"DELETE /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n" + basic + "\r\n"}, notFound},
      {{"GET /parameters/C/a/b HTTP/1.0\r\n" + basic + "\r\n"},
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nConnection: close\r\nContent-Length: 3\r\n\r\n"
       "2.5"},
  };
  // One connection for every case, so each reply must leave it open, until the HTTP/1.0 case.
  TRawClient client;
  ASSERT_TRUE(client.Connect(fPort));
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Pieces.front());
    for (const std::string& piece : c.Pieces) {
      client.Send(piece);
      // The pause makes each piece arrive on its own, so the parser must resume a partial request.
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(client.ReadAtLeast(c.Reply.size())) << client.Bytes;
    // Exact equality also fails if any extra byte came with the reply.
    EXPECT_EQ(client.Bytes, c.Reply);
    client.Bytes.clear();
  }
  // The HTTP/1.0 request ended the connection.
  EXPECT_TRUE(client.WaitClosed(5s));
  // Refused at the header: both schemes offered, and the connection ends.
  TRawClient refused;
  ASSERT_TRUE(refused.Connect(fPort));
  refused.Send("GET /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(refused.WaitClosed(5s));
  // User and token are both configured, so both schemes are offered.
  EXPECT_EQ(refused.Bytes,
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"REST API\"\r\n"
            "WWW-Authenticate: Bearer realm=\"REST API\"\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
  // Malformed: said so, and the connection ends.
  TRawClient malformed;
  ASSERT_TRUE(malformed.Connect(fPort));
  // A header field without a colon.
  malformed.Send("GET /parameters/C/a/b HTTP/1.1\r\nHost x\r\n\r\n");
  EXPECT_TRUE(malformed.WaitClosed(5s));
  EXPECT_EQ(malformed.Bytes, "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 17\r\n\r\nMalformed request");
  // The update of case three and the POST of case four; the second carries 4.
  ASSERT_EQ(fBackend.Published().size(), 2u);
  EXPECT_EQ(fBackend.Published()[1].Value.AsString(), "4");
}

TEST_F(RESTAPIServer, IdleKeptAliveConnectionsAreClosed)
{
  THTTPServerOptions options;
  // 200 ms of idleness after a reply, far less than the 5 s wait below.
  options.KeepAliveTimeout = 200ms;
  StartServer({}, options);
  TRawClient client;
  ASSERT_TRUE(client.Connect(fPort));
  client.Send("GET /parameters/C/ro HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n7"));
  // A second request in time is served on the same connection.
  client.Send("GET /parameters/C/a/b HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n2.5"));
  // Then the idle connection is closed long before the request time-out.
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
}

// The header of a later request on a kept-alive connection has the header
// time from its first byte, however long the keep-alive time, and bytes
// trickling in do not extend it.
TEST_F(RESTAPIServer, ALaterHeaderOnAKeptAliveConnectionHasTheHeaderTime)
{
  THTTPServerOptions options;
  options.HeaderTimeout = 300ms;
  options.RequestTimeout = 60s;
  options.KeepAliveTimeout = 60s;
  StartServer({}, options);
  TRawClient client;
  ASSERT_TRUE(client.Connect(fPort));
  client.Send("GET /parameters/C/ro HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n7"));
  client.Bytes.clear();
  // The next request comes after a pause longer than the header time.
  std::this_thread::sleep_for(600ms);
  client.Send("GET /parameters/C/a/b HTTP/1.1\r\n");
  bool closed = false;
  // At most 200 rounds of one byte and 50 ms, about 10 s, well below the 60 s request and
  // keep-alive times, so only the 300 ms header time can end it.
  for (int i = 0; i < 200 && !closed; ++i) {
    client.Send("X");
    closed = client.WaitClosed(50ms);
  }
  EXPECT_TRUE(closed);
  // Closed without any reply, not even an error status.
  EXPECT_EQ(client.Bytes, "");
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
}

// A client that stops reading a long reply is dropped once the socket has
// taken nothing for the write time, whether the reply comes from memory or
// from a file, and the server goes on answering others.
TEST_F(RESTAPIServer, ClientsThatStopReadingAReplyAreDroppedAfterTheWriteTimeout)
{
  testutil::TTempDir dir("ordalink-rest");
  // More than the server's socket buffer (at most 4 MiB) and the client's (kept small).
  const std::string big(8 * 1024 * 1024, 'v');
  testutil::WriteFile(dir.Path() / "big.txt", big);
  fBackend.AddParameter("C", TParameterInfo::Create("big", "Big", "", TParameterValueDefinition::NewString(), paRead));
  fBackend.SetState("C", "big", TParameterValue::FromString(big));
  TRESTAPISettings settings;
  settings.DocumentRoot = dir.Path().string();
  THTTPServerOptions options;
  options.WriteTimeout = 300ms;
  // Long past when the write time ends.
  options.HeaderTimeout = 60s;
  options.RequestTimeout = 60s;
  StartServer(settings, options);
  for (const std::string path : {"/parameters/C/big", "/big.txt"}) {
    SCOPED_TRACE(path);
    TRawClient client;
    ASSERT_TRUE(client.Connect(fPort));
    const int receiveBuffer = 16 * 1024;
    // Kept small, so the client's socket fills quickly once it stops reading.
    ASSERT_EQ(::setsockopt(client.Fd(), SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof(receiveBuffer)), 0);
    client.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    // The reply begins; nothing more is read, and the server's connection
    // ends on its own.
    ASSERT_TRUE(client.ReadUntil("\r\n\r\n"));
    // Dropped after the 300 ms write time, long before the 60 s header and request times.
    EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
    // The server still answers others after dropping one.
    EXPECT_EQ(Curl({Url("/parameters/C/ro")}).Body, "7");
  }
}

TEST_F(RESTAPIServer, SlowlorisFromOneAddressLeavesOthersServed)
{
  THTTPServerOptions options;
  options.MaxConnections = 8;
  // Four connections per address, eight in all: 20 from one address leave 16 beyond the share.
  options.Limits = {.MaxClients = 100, .MaxClientsPerAddress = 4, .ShareAppliesToLoopback = true};
  // Long enough that the attack lasts while the other client reads.
  options.HeaderTimeout = 2s;
  StartServer({}, options);
  // 127.0.0.2 opens many connections and trickles header bytes on them.
  std::vector<std::unique_ptr<TRawClient>> attackers;
  // Every connection sends a request line and then only single bytes, never the end of the header.
  for (int i = 0; i < 20; ++i) {
    attackers.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(attackers.back()->Connect(fPort, "127.0.0.1", "127.0.0.2"));
    attackers.back()->Send("GET /parameters/C/ro HTTP/1.1\r\n");
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& attacker : attackers) attacker->Send("X");
      std::this_thread::sleep_for(20ms);
    }
  });
  // Meanwhile another client's reads answer, again and again.
  for (int i = 0; i < 5; ++i) {
    const THttpReply reply = Curl({Url("/parameters/C/a/b")});
    EXPECT_EQ(reply.Code, 200) << i;
    EXPECT_EQ(reply.Body, "2.5") << i;
  }
  stop = true;
  trickle.join();
  // The attacker beyond its share got 503 at once; the others ran into the
  // header deadline although bytes kept coming.
  size_t refused = 0;
  for (auto& attacker : attackers) {
    EXPECT_TRUE(attacker->WaitClosed());
    if (attacker->Bytes.rfind("HTTP/1.1 503 ", 0) == 0) ++refused;
  }
  // 20 connections minus the share of 4 gives 16 refused at once.
  EXPECT_GE(refused, 16u);
  EXPECT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 0; }));
}

// Slowloris from five addresses, each up to its share with the default
// bounds: the shares of a few addresses stay well below the server's
// bounds, so every probe from another address is answered.
TEST_F(RESTAPIServer, SlowlorisFromFiveAddressesLeavesProbesAnswered)
{
  THTTPServerOptions options;
  options.Limits.ShareAppliesToLoopback = true;  // 127.0.0.x play separate hosts
  const size_t share = options.Limits.MaxClientsPerAddress;
  // The five shares must leave room under the server's bound.
  ASSERT_LT(5 * share, options.MaxConnections);
  StartServer({}, options);
  std::vector<std::unique_ptr<TRawClient>> attackers;
  for (int address = 2; address <= 6; ++address) {
    for (size_t i = 0; i < share; ++i) {
      attackers.push_back(std::make_unique<TRawClient>());
      ASSERT_TRUE(attackers.back()->Connect(fPort, "127.0.0.1", "127.0.0." + std::to_string(address)));
      attackers.back()->Send("GET /parameters/C/ro HTTP/1.1\r\n");
    }
  }
  // Every connection is counted before trickling starts, so none is refused later.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == attackers.size(); }));
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      for (auto& attacker : attackers) attacker->Send("X");
      std::this_thread::sleep_for(50ms);
    }
  });
  size_t answered = 0;
  for (int i = 0; i < 42; ++i) {
    if (RawReply(fPort, "127.0.0.9", "/parameters/C/ro").find("\r\n\r\n7") != std::string::npos) ++answered;
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(answered, 42u);
  // No connection at all was refused.
  EXPECT_EQ(fServer->RefusedCount(), 0u);
}

TEST_F(RESTAPIServer, ClientsThatSendNothingHoldNoSlot)
{
  THTTPServerOptions options;
  // Two served connections, fewer than the four silent ones.
  options.MaxConnections = 2;
  options.HeaderTimeout = 500ms;
  StartServer({}, options);
  std::vector<std::unique_ptr<TRawClient>> silent;
  for (const char* address : {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    silent.push_back(std::make_unique<TRawClient>());
    ASSERT_TRUE(silent.back()->Connect(fPort, "127.0.0.1", address));
  }
  // Four connections counted above the bound of two, and the reads below still answer, so a
  // connection that has sent nothing holds no served slot.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 4; }));
  EXPECT_EQ(Curl({Url("/parameters/C/a/b")}).Body, "2.5");
  EXPECT_EQ(Curl({Url("/parameters/C/ro")}).Body, "7");
  // They are closed after the header time, without an answer.
  for (auto& client : silent) {
    EXPECT_TRUE(client->WaitClosed());
    EXPECT_EQ(client->Bytes, "");
  }
}

TEST_F(RESTAPIServer, RequestsWithoutCredentialsAreRefusedAtTheHeader)
{
  TRESTAPISettings settings;
  settings.AuthUser = "admin";
  settings.AuthPassword = "s3cret";
  StartServer(settings);
  // The body is announced but never sent: the 401 does not wait for it.
  TRawClient client;
  ASSERT_TRUE(client.Connect(fPort));
  // Content-Length announces 100000 bytes but only 23 follow.
  client.Send("POST /update HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
              "Content-Length: 100000\r\n\r\nparameter=C/a/b&value=1");
  ASSERT_TRUE(client.ReadUntil("\r\n\r\n", 5s)) << client.Bytes;
  // The 401 comes once the header is in, without waiting for the body.
  EXPECT_EQ(client.Bytes.rfind("HTTP/1.1 401 ", 0), 0u) << client.Bytes;
  EXPECT_TRUE(client.WaitClosed(5s));
  EXPECT_TRUE(fBackend.Published().empty());
}

TEST_F(RESTAPIServer, SilentWebSocketsArePingedAndClosed)
{
  TWebSocketConnectionOptions wsOptions;
  wsOptions.PingInterval = 100ms;
  // The pong time is three ping intervals, so the silent client is closed while the answering one
  // goes through its four pings.
  wsOptions.PongTimeout = 300ms;
  StartServer({}, {}, wsOptions);
  TRawClient silent, answering;
  ASSERT_TRUE(OpenWebSocket(silent, fPort));
  ASSERT_TRUE(OpenWebSocket(answering, fPort));
  // The answering client gets ping after ping and stays.
  for (int i = 0; i < 4; ++i) {
    TSimpleWSPacket ping;
    ASSERT_TRUE(ReadServerFrame(answering, ping));
    ASSERT_EQ(ping.Opcode, wsoPing);
    // The pong echoes the ping's payload.
    answering.Send(ClientFrame(wsoPong, ping.PayloadText()));
  }
  // The silent one was pinged, then closed.
  TSimpleWSPacket packet;
  ASSERT_TRUE(ReadServerFrame(silent, packet));
  EXPECT_EQ(packet.Opcode, wsoPing);
  EXPECT_TRUE(silent.WaitClosed());
  answering.Send(ClientFrame(wsoText, R"({"p":"C/x","v":1})"));
  EXPECT_TRUE(fBackend.WaitPublished(1));
  // Only the answering client remains.
  EXPECT_EQ(fServer->WebSocketCount(), 1u);
}

TEST_F(RESTAPIServer, TransferCodingsOtherThanChunkedAreRefusedAndNotExecuted)
{
  StartServer();
  const std::string head = "POST /update HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n";
  // The chunk size 1b in hex is 27, the length of parameter=C/a/b&value=chunk.
  const std::string chunkedBody = "1b\r\nparameter=C/a/b&value=chunk\r\n0\r\n\r\n";
  struct TCase {
    std::string Headers;
    std::string Body;
    std::string StatusLine;  // the reply's first line; the connection is closed after a refusal
  };
  // A coding alone other than chunked, or chunked not last, gives 400; an unknown coding before a
  // final chunked gives 501; chunked together with Content-Length gives 400.
  const TCase cases[] = {
      {"Transfer-Encoding: gzip\r\n", "parameter=C/a/b&value=1", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: identity\r\n", "parameter=C/a/b&value=1", "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: chunked, gzip\r\n", chunkedBody, "HTTP/1.1 400 Bad Request"},
      {"Transfer-Encoding: gzip, chunked\r\n", chunkedBody, "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedBody, "HTTP/1.1 501 Not Implemented"},
      {"Transfer-Encoding: chunked\r\nContent-Length: 36\r\n", chunkedBody, "HTTP/1.1 400 Bad Request"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Headers);
    TRawClient client;
    ASSERT_TRUE(client.Connect(fPort));
    client.Send(head + c.Headers + "\r\n" + c.Body);
    // Answered at once, not after a time-out (the client keeps its end open).
    ASSERT_TRUE(client.ReadUntil("\r\n", 5s)) << client.Bytes;
    EXPECT_EQ(client.Bytes.substr(0, client.Bytes.find("\r\n")), c.StatusLine);
    EXPECT_TRUE(client.WaitClosed(5s));
  }
  // No refused request was executed.
  EXPECT_TRUE(fBackend.Published().empty());
  // Chunked alone is read and executed.
  TRawClient client;
  ASSERT_TRUE(client.Connect(fPort));
  // Chunked alone is decoded and the form write published.
  client.Send(head + "Transfer-Encoding: chunked\r\n\r\n" + chunkedBody);
  ASSERT_TRUE(client.ReadUntil("\r\n\r\nOK"));
  ASSERT_EQ(fBackend.Published().size(), 1u);
  EXPECT_EQ(fBackend.Published()[0].Value.AsString(), "chunk");
}

TEST_F(RESTAPIServer, ListensOnlyOnTheBindAddress)
{
  TRESTAPISettings settings;
  // IPv6 loopback only, so an IPv4 connect to the same port must fail.
  settings.BindIP = "::1";
  StartServer(settings);
  TRawClient v6;
  EXPECT_TRUE(v6.Connect(fPort, "::1"));
  TRawClient v4;
  EXPECT_FALSE(v4.Connect(fPort, "127.0.0.1"));
  EXPECT_EQ(Curl({"http://[::1]:" + std::to_string(fPort) + "/parameters/C/ro"}).Body, "7");

  settings.BindIP = "not an address";
  // The bad address is accepted at construction and fails only at Start.
  TRESTAPIServer bad(settings, fBackend);
  EXPECT_THROW(bad.Start(), EHTTPServerError);
}

TEST_F(RESTAPIServer, BindAddressIsTrimmedAndNamesAreResolved)
{
  // Blanks and tabs are trimmed, and a name resolves to an address reachable through 127.0.0.1.
  for (const char* bindIP : {" localhost ", "\t127.0.0.1 ", "localhost"}) {
    SCOPED_TRACE(bindIP);
    TRESTAPISettings settings;
    settings.BindIP = bindIP;
    StartServer(settings);
    EXPECT_EQ(Curl({Url("/parameters/C/ro")}).Body, "7");
    // Each server is ended before the next is started.
    fServer.reset();
  }
}

TEST_F(RESTAPIServer, PortInUseFailsTheStart)
{
  StartServer();
  TRESTAPISettings settings;
  settings.BindIP = "127.0.0.1";
  // Built directly, since StartServer would replace this port with 0.
  settings.Port = static_cast<uint16_t>(fPort);
  TRESTAPIServer second(settings, fBackend);
  EXPECT_THROW(second.Start(), EHTTPServerError);
  // The error names the address, also when it came from a name.
  settings.BindIP = " localhost ";
  TRESTAPIServer third(settings, fBackend);
  try {
    third.Start();
    ADD_FAILURE() << "started on a port in use";
  } catch (const EHTTPServerError& e) {
    // The message names the resolved address and port, not the name as given.
    EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(fPort)), std::string::npos) << e.what();
  }
  // The first one is unharmed.
  EXPECT_EQ(Curl({Url("/parameters/C/ro")}).Body, "7");
}

TEST_F(RESTAPIServer, StalledWebSocketClientIsDropped)
{
  // The queue of a client that does not read is bounded in bytes and in packets.
  struct Case {
    const char* Name;
    size_t MaxQueuedBytes;
    size_t MaxQueuedPackets;
    size_t ValueSize;
  };
  const TWebSocketConnectionOptions defaults;
  // Bytes: 256 KiB with values of 64 KiB; packets: 64 packets with values of 16 KiB; each case
  // keeps the other bound at its default.
  const Case cases[] = {
      {"bytes", 256 * 1024, defaults.MaxQueuedPackets, 64 * 1024},
      {"packets", defaults.MaxQueuedBytes, 64, 16 * 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    // Ends the previous case's server before a new one starts.
    fServer.reset();
    TWebSocketConnectionOptions wsOptions;
    wsOptions.MaxQueuedBytes = c.MaxQueuedBytes;
    wsOptions.MaxQueuedPackets = c.MaxQueuedPackets;
    StartServer({}, {}, wsOptions);
    TRawClient stalled;  // never reads
    ASSERT_TRUE(OpenWebSocket(stalled, fPort));
    TRawClient reader;
    ASSERT_TRUE(OpenWebSocket(reader, fPort));
    ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->WebSocketCount() == 2; }));
    TParameterState s;
    s.ValueKnown = true;
    s.CurrentValue = TParameterValue::FromString(std::string(c.ValueSize, 'z'));
    // Push until the stalled client has been dropped; the other keeps reading.
    size_t pushed = 0;
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
          // One push per round; the reader takes one frame each time, and the round ends once only
          // one WebSocket is left.
          fServer->ParameterChanged("C", "big", s);
          ++pushed;
          TSimpleWSPacket packet;
          return ReadServerFrame(reader, packet) && fServer->WebSocketCount() == 1;
        },
        60s));
    // More than one push was needed before the stalled client was dropped.
    EXPECT_GT(pushed, 1u);
    EXPECT_TRUE(stalled.WaitClosed(30s));
    // The remaining client is still served.
    reader.Send(ClientFrame(wsoPing, "ok"));
    TSimpleWSPacket packet;
    // Drops pushes still queued for the reader until the pong arrives.
    while (ReadServerFrame(reader, packet) && packet.Opcode != wsoPong) {
    }
    EXPECT_EQ(packet.PayloadText(), "ok");
  }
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
  // A WebSocket, a kept-alive connection and one inside its header: all three counted.
  ASSERT_TRUE(testutil::WaitUntil([&] { return fServer->HTTPConnectionCount() == 3; }));
  fServer->Stop();
  // Stop has ended every connection by the time it returns.
  EXPECT_EQ(fServer->HTTPConnectionCount(), 0u);
  EXPECT_EQ(fServer->WebSocketCount(), 0u);
  for (TRawClient* client : {&ws, &keepAlive, &partial}) EXPECT_TRUE(client->WaitClosed());
  TRawClient late;
  // The listening socket is closed too.
  EXPECT_FALSE(late.Connect(fPort));
}

} // namespace

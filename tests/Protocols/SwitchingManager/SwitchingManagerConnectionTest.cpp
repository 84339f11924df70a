// The "SwitchingManager" connection: its configuration, its parameters, and
// writes on a real bus turned into requests to a fake server on loopback,
// alone and through a running engine with a rule.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/EngineOnFolder.h"
#include "support/ConnectionsOnBus.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"
#include "Protocols/SwitchingManager/SwitchingManagerTestSupport.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

using namespace testutil;

namespace {

const std::string cDigest = "5eb65d433a752f20d1da4eb86c784c8a";  // MD5 of "secret"

// The config lists two remote and two local extenders, including IDs that are not numbers and one
// with a space, plus a scenario ID holding & and =. These exercise splitting and escaping.
std::string ConfigText(const std::string& iURL, bool iDebugLog = true)
{
  return R"({"URL": ")" + iURL + R"(", "User": "admin", "Password": "secret", "DebugLog": )" +
         (iDebugLog ? "true" : "false") + R"(,
    "Extenders": [{"ID": "7", "Name": "Desk 7", "IsRemote": true},
                  {"ID": "12", "Name": "PC 12", "IsRemote": false},
                  {"ID": "pc-a", "Name": "PC A", "IsRemote": false},
                  {"ID": "desk b", "Name": "Desk B", "IsRemote": true}],
    "Scenarios": [{"ID": "1", "Name": "Morning"}, {"ID": "x&id=2", "Name": "Odd"}]})";
}

class SwitchingManagerConnection : public ::testing::Test {
protected:
  SwitchingManagerConnection() { HttpClientGlobalInit(); }

  TSwitchingManagerConnection& Start(bool iDebugLog = true)
  {
    // A null exception from StartToItsEnd means the start, including its login, finished without
    // error.
    auto& connection = fBus.AddConnection<TSwitchingManagerConnection>(ConfigText(fServer.Url(), iDebugLog));
    EXPECT_EQ(TConnectionsOnBus::StartToItsEnd(connection), nullptr);
    return connection;
  }
  // The requests after the login, as "METHOD target body".
  std::vector<std::string> Calls()
  {
    std::vector<std::string> result;
    // Logins are left out, so re-logins after a 401 do not shift the expected list.
    for (const auto& request : fServer.Requests())
      if (request.Target != "/Users/authenticate")
        result.push_back(request.Method + " " + request.Target + " " + CompactBody(request));
    return result;
  }
  std::vector<std::string> Warnings()
  {
    std::vector<std::string> result;
    for (const TLogMessage& log : fBus.Logs())
      if (log.Level == llWarning) result.push_back(log.Text);
    return result;
  }

  TFakeSwitchingManager fServer;
  TConnectionsOnBus fBus;
};

}  // namespace

TEST(SwitchingManagerConfig, RegisteredWithItsKeysInOrder)
{
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  const TConnectionTypeInfo& info = registry.GetConnectionTypeInfo("SwitchingManager");
  EXPECT_EQ(info.Category, "kvm-tec");
  EXPECT_EQ(info.Description, "Switching Manager API");

  TSwitchingManagerConnectionConfigData fresh;
  // A fresh config defaults to a local URL and a space-separated channel list that begins with a
  // space.
  EXPECT_EQ(fresh.URL, "http://127.0.0.1:5000");
  EXPECT_EQ(fresh.DefaultChannels, " video video1 usbhid usb2.0 audio serial");

  TSwitchingManagerConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(R"({"ID": "sm", "Extenders": [{"ID": "7", "IsRemote": true}, {}, {}],
      "Scenarios": [{"Name": "N"}]})")->AsObject());
  // Keys missing from the stored object keep their defaults, and extenders missing fields get an
  // empty ID and Name with IsRemote false. Even so, RangeProblem reports nothing.
  EXPECT_EQ(config.URL, "http://127.0.0.1:5000");
  EXPECT_EQ(config.DefaultChannels, " video video1 usbhid usb2.0 audio serial");
  EXPECT_EQ(config.Extenders, (TSwitchingManagerExtenderInfoArray{{"7", "", true}, {"", "", false}, {"", "", false}}));
  EXPECT_EQ(config.Scenarios, (TSwitchingManagerScenarioInfoArray{{"", "N"}}));
  EXPECT_EQ(config.RangeProblem(), "");

  std::vector<std::string> names;
  config.GetConfig()->GetNames(names);
  // The connection's own keys come last, after the names that precede them.
  const std::vector<std::string> own(names.end() - 6, names.end());
  EXPECT_EQ(own, (std::vector<std::string>{"URL", "User", "Password", "DefaultChannels", "Extenders", "Scenarios"}));
  // Every extender is written back with all three fields, defaults included.
  EXPECT_EQ(config.GetConfig()->FindArrayOrEmpty("Extenders")->AsJSon(false, false),
            R"([{"ID":"7","Name":"","IsRemote":true},{"ID":"","Name":"","IsRemote":false},)"
            R"({"ID":"","Name":"","IsRemote":false}])");
  config.CAFile = "/etc/ca.pem";
  // CAFile, once set, is written back by GetConfig.
  EXPECT_EQ(config.GetConfig()->FindString("CAFile", ""), "/etc/ca.pem");
}

TEST(SwitchingManagerConfig, Parameters)
{
  TSwitchingManagerConnectionConfigData config;
  config.SetConfig(ParsePersistentStorage(ConfigText("http://127.0.0.1:1"))->AsObject());
  const std::vector<TParameterInfo> parameters = config.EnumerateParameters();
  std::vector<std::string> names;
  for (const auto& p : parameters) names.push_back(p.ID);
  // Extenders are listed in configured order as remote or local, followed by the scenarios. IDs
  // keep their space, &, and = unescaped.
  EXPECT_EQ(names, (std::vector<std::string>{"extender/remote/7/connect", "extender/local/12/connect",
                                             "extender/local/pc-a/connect", "extender/remote/desk b/connect",
                                             "scenario/1/apply", "scenario/x&id=2/apply"}));
  EXPECT_EQ(parameters[0].Caption, "Desk 7");
  EXPECT_EQ(parameters[0].Description, "Connect Remote Extender Desk 7");
  EXPECT_EQ(parameters[0].Access, paWrite);
  EXPECT_EQ(parameters[0].ValueDefinition.ValueType, pvtString);
  // A remote extender offers the local ones as choices and a local one the remote ones. Entries
  // end in CRLF, and captions map each ID to its name.
  EXPECT_EQ(parameters[0].ValueDefinition.StringPickList, "12\r\npc-a\r\n");
  EXPECT_EQ(parameters[0].ValueDefinition.CaptionMapping, "12=PC 12\r\npc-a=PC A\r\n");
  EXPECT_EQ(parameters[1].Description, "Connect Local Extender PC 12");
  EXPECT_EQ(parameters[1].ValueDefinition.StringPickList, "7\r\ndesk b\r\n");
  EXPECT_EQ(parameters[4].Description, "Apply Scenario Morning");
  EXPECT_EQ(parameters[4].ValueDefinition.ValueType, pvtTrigger);
}

// Writes become requests in order; an invalid one sends nothing and says why.
TEST_F(SwitchingManagerConnection, WritesBecomeRequests)
{
  Start();
  // The value is IDs, then one ';', then channels; IDs split at commas or spaces. For a remote
  // extender the value's first ID is the source and the extender the destination, so " 12, 13"
  // sends source 12 to 7 and drops 13. For a local extender the extender is the source and the
  // value lists destinations. A value with no ';' uses the default channels.
  const struct {
    std::string Parameter;
    TParameterValue Value;
    std::string Call;     // empty: nothing sent
    std::string Warning;  // expected warning for a write that is refused
  } cases[] = {
      {"extender/remote/7/connect", TParameterValue::FromString("12;video audio"),
       R"(POST /Switching/connections {"sourceId":"12","destinationIds":["7"],"channels":["video","audio"]})", ""},
      {"extender/remote/7/connect", TParameterValue::FromString(" 12, 13 "),
       R"(POST /Switching/connections {"sourceId":"12","destinationIds":["7"],)"
       R"("channels":["video","video1","usbhid","usb2.0","audio","serial"]})", ""},
      {"extender/local/12/connect", TParameterValue::FromString("3, 4"),
       R"(POST /Switching/connections {"sourceId":"12","destinationIds":["3","4"],)"
       R"("channels":["video","video1","usbhid","usb2.0","audio","serial"]})", ""},
      {"extender/local/12/connect", TParameterValue::FromString(";usb2.0"),
       R"(POST /Switching/connections {"sourceId":"12","destinationIds":[],"channels":["usb2.0"]})", ""},
      {"extender/local/12/connect", TParameterValue::FromString("3;video;audio"), "",
       R"(Error setting extender/local/12/connect: Invalid value "3;video;audio": expected extender IDs and )"
       R"(channels separated by one ";")"},
      {"extender/remote/7/connect", TParameterValue::FromString(" ; audio"), "",
       "Error setting extender/remote/7/connect: No source extender in the value"},
      {"extender/remote/7/connect", TParameterValue::FromInteger(12), "",
       "Error setting extender/remote/7/connect: A text value is required"},
      // Extenders configured with IDs that are not numbers are written to.
      {"extender/local/pc-a/connect", TParameterValue::FromString("desk b;usb"),
       R"(POST /Switching/connections {"sourceId":"pc-a","destinationIds":["desk","b"],"channels":["usb"]})", ""},
      {"extender/remote/desk b/connect", TParameterValue::FromString("pc-a;usb"),
       R"(POST /Switching/connections {"sourceId":"pc-a","destinationIds":["desk b"],"channels":["usb"]})", ""},
      // A number not configured (yet) is written to; other unknown IDs are refused.
      {"extender/local/99/connect", TParameterValue::FromString("7"),
       R"(POST /Switching/connections {"sourceId":"99","destinationIds":["7"],)"
       R"("channels":["video","video1","usbhid","usb2.0","audio","serial"]})", ""},
      {"extender/local/desk b/connect", TParameterValue::FromString("7"), "",
       R"(Error setting extender/local/desk b/connect: Unknown local extender "desk b")"},
      {"scenario/1/apply", TParameterValue::FromTrigger(), "POST /Scenario/applyScenario?id=1 ", ""},
      {"scenario/x&id=2/apply", TParameterValue::FromTrigger(), "POST /Scenario/applyScenario?id=x%26id%3D2 ", ""},
      {"scenario/2/apply", TParameterValue::FromTrigger(), "",
       R"(Error setting scenario/2/apply: Unknown scenario "2")"},
      {"scenario/1&id=2/apply", TParameterValue::FromTrigger(), "",
       R"(Error setting scenario/1&id=2/apply: Unknown scenario "1&id=2")"},
  };
  std::vector<std::string> calls, warnings;
  for (const auto& c : cases) {
    fBus.Write(c.Parameter, c.Value);
    if (!c.Call.empty()) calls.push_back(c.Call);
    if (!c.Warning.empty()) warnings.push_back(c.Warning);
  }
  // A last write marks the end: the queue takes the writes in order.
  fBus.Write("scenario/1/apply", TParameterValue::FromTrigger());
  calls.push_back("POST /Scenario/applyScenario?id=1 ");
  // One extra request is the login at start.
  ASSERT_TRUE(fServer.WaitForRequests(1 + calls.size()));
  EXPECT_EQ(Calls(), calls);
  // Warnings are logged asynchronously, so wait until at least as many as expected have arrived.
  ASSERT_TRUE(WaitUntil([&] { return Warnings().size() >= warnings.size(); }));
  EXPECT_EQ(Warnings(), warnings);

  // Handled writes echo their value.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& state : fBus.States())
      if (state.Parameter == "extender/local/pc-a/connect") return true;
    return false;
  }));
  for (const auto& state : fBus.States())
    EXPECT_NE(state.Parameter, "extender/local/desk b/connect") << "a refused write is not echoed";
}

TEST_F(SwitchingManagerConnection, ExpiredTokenAndFailingWrites)
{
  Start();
  // Each write is scripted only once the one before has ended.
  fServer.Script({THttpTestReply::Text(401, "")});
  fBus.Write("scenario/1/apply", TParameterValue::FromTrigger());
  fBus.WaitForStates(1);  // the echo: login, 401, login, repetition
  // One login at start plus request, login and repetition makes four.
  EXPECT_EQ(fServer.Requests().size(), 4u);
  // The double 401 adds request, login and repetition (seven in all), and then the 500 adds one
  // request with no login, giving eight.
  fServer.Script({THttpTestReply::Text(401, ""), THttpTestReply::Text(401, "")});
  fBus.Write("scenario/1/apply", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] { return Warnings().size() >= 1; }));
  fServer.Script({THttpTestReply::Text(500, "broken")});
  fBus.Write("scenario/1/apply", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] { return Warnings().size() >= 2; }));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"Error setting scenario/1/apply: HTTP/1.1 401 Unauthorized",
                                                  "Error setting scenario/1/apply: HTTP/1.1 500 Internal Server Error"}));
  EXPECT_EQ(fServer.Requests().size(), 8u);
  // Only the first write, which succeeded after its re-login, is echoed.
  EXPECT_EQ(fBus.States().size(), 1u);  // failed writes are not echoed
}

TEST_F(SwitchingManagerConnection, PlainTextReplyIsNoFailure)
{
  Start();
  fServer.Script({THttpTestReply::Text(200, "Switched.")});
  fBus.Write("extender/local/12/connect", TParameterValue::FromString("7"));
  // A 200 reply in plain text counts as success, and the echo carries the written string.
  const auto states = fBus.WaitForStates(1);
  EXPECT_EQ(states.back().Parameter, "extender/local/12/connect");
  EXPECT_EQ(states.back().State.CurrentValue.AsString(), "7");
  EXPECT_TRUE(Warnings().empty());
}

TEST_F(SwitchingManagerConnection, RefusedLoginFailsTheStart)
{
  fServer.SetLoginReply(THttpTestReply::Text(401, "wrong password"));
  auto& connection = fBus.AddConnection<TSwitchingManagerConnection>(ConfigText(fServer.Url()));
  // The login runs inside the start, so a refused login comes back as the start's exception.
  const std::exception_ptr error = TConnectionsOnBus::StartToItsEnd(connection);
  ASSERT_NE(error, nullptr);
  EXPECT_THROW(std::rethrow_exception(error), EIdHTTPProtocolException);
}

// With the debug log on, the requests are logged, but neither the password,
// its digest nor the token.
TEST_F(SwitchingManagerConnection, SecretsNeverReachTheLog)
{
  Start(true);
  // The scripted 401 forces a re-login, so the log covers two logins, the token and the
  // repetition.
  fServer.Script({THttpTestReply::Text(401, "")});
  fBus.Write("extender/local/12/connect", TParameterValue::FromString("7;usb"));
  ASSERT_TRUE(fServer.WaitForRequests(4));
  // Waiting for a "Reply: " line ensures the repeated call's entries are in the log before it is
  // scanned.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& log : fBus.Logs())
      if (log.Text.rfind("Reply: ", 0) == 0) return true;
    return false;
  }));
  bool sawRequest = false;
  for (const auto& log : fBus.Logs()) {
    sawRequest |= log.Text == R"(Request: POST /Switching/connections - {"sourceId":"12","destinationIds":["7"],)"
                              R"("channels":["usb"]})";
    EXPECT_EQ(log.Text.find("secret"), std::string::npos) << log.Text;
    EXPECT_EQ(log.Text.find(cDigest), std::string::npos) << log.Text;
    EXPECT_EQ(log.Text.find("token-"), std::string::npos) << log.Text;
  }
  EXPECT_TRUE(sawRequest);
}

// Stopping ends a request the server never answers instead of waiting for
// it: the stop is over well before the request's own 10 s read time-out.
TEST_F(SwitchingManagerConnection, StopEndsAHangingRequest)
{
  Start();
  fServer.Script({NeverAnswering()});
  fBus.Write("scenario/1/apply", TParameterValue::FromTrigger());
  ASSERT_TRUE(fServer.WaitForRequests(2));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    // Removal runs on its own thread, so a stop that blocked on the hanging request shows up as a
    // timeout rather than a stuck test.
    fBus.RemoveConnection(*fBus.fConnections.back());
    stopped = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(5)))
      << "the stop waited for the unanswered request";
  stopper.join();
}

// ---------------------------------------------------------------------------
// Through a running engine: a rule carries a Dummy's value to an extender.

TEST(SwitchingManagerEngine, RuleWritesToTheExtender)
{
  HttpClientGlobalInit();
  TFakeSwitchingManager server;
  TTempDir dir("ordalink-switching");
  TEngineOnFolder running(dir, R"({
    "Connections": [
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["source,S", "go,I"]},
      {"Type": "SwitchingManager", "ID": "sm", "MQTT": {"Enabled": false}, "URL": ")" + server.Url() + R"(",
       "User": "admin", "Password": "secret",
       "Extenders": [{"ID": "7", "Name": "Desk 7", "IsRemote": true}], "Scenarios": [{"ID": "1", "Name": "M"}]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "d/source", "Destinations": [{"Parameter": "sm/extender/remote/7/connect"}]},
      {"Source": "d/go", "Destinations": [{"Parameter": "sm/scenario/1/apply"}]}
    ]}
  })");
  TEngine& engine = running.Engine();
  // Running means the login at start is done, which is the one request counted next.
  ASSERT_TRUE(WaitUntil([&] { return engine.GetConnectionState("sm").State == csRunning; }));  // logged in
  EXPECT_EQ(server.Requests().size(), 1u);

  engine.SendSetParameterValue(
      TSetParameterValueMessage::Create("d", "source", TParameterValue::FromString("12;video"), ""));
  // The integer written to go reaches the trigger parameter through the rule and applies scenario
  // 1.
  engine.SendSetParameterValue(TSetParameterValueMessage::Create("d", "go", TParameterValue::FromInteger(1), ""));
  ASSERT_TRUE(server.WaitForRequests(3));
  const auto requests = server.Requests();
  EXPECT_EQ(requests[1].Method + " " + requests[1].Target + " " + CompactBody(requests[1]),
            R"(POST /Switching/connections {"sourceId":"12","destinationIds":["7"],"channels":["video"]})");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer token-1");
  EXPECT_EQ(requests[2].Method + " " + requests[2].Target, "POST /Scenario/applyScenario?id=1");
  // The engine's cache gets the echoed value once the connection has handled the write.
  EXPECT_TRUE(WaitUntil([&] {
    TParameterState state;
    return engine.ParameterCache().TryGetParameterState("sm", "extender/remote/7/connect", state) &&
           state.ValueKnown && state.CurrentValue.ToString() == "12;video";
  }));
}

namespace {

std::string SwitchingManagerItem(const std::string& iID, const std::string& iURL)
{
  // Each item ends with a comma so items can be joined; a caller using one as the last entry drops
  // it, as the thread test does.
  return R"({"Type": "SwitchingManager", "ID": ")" + iID + R"(", "MQTT": {"Enabled": false}, "URL": ")" + iURL +
         R"(", "User": "admin", "Password": "secret", "Scenarios": [{"ID": "1", "Name": "Morning"}]},)";
}

// Switching Manager connections "sm1".."smN" at iURL, then iLast (started
// after them: the engine starts in the order of the IDs).
std::string EngineConfig(const std::string& iURL, int iCount,
                         const std::string& iLast = R"({"Type": "Dummy", "ID": "z", "MQTT": {"Enabled": false}})")
{
  std::string connections;
  for (int i = 1; i <= iCount; ++i) connections += SwitchingManagerItem("sm" + std::to_string(i), iURL);
  // The default last entry is a Dummy without a comma, which closes the array.
  return R"({"Connections": [)" + connections + iLast + "]}";
}

size_t CountLogged(const std::vector<TLogMessage>& iLog, const std::string& iOrigin, const std::string& iText)
{
  // Counts messages with an exact origin and text; the engine's own messages use an empty origin.
  return static_cast<size_t>(std::count_if(iLog.begin(), iLog.end(), [&](const TLogMessage& iMessage) {
    return iMessage.Origin == iOrigin && iMessage.Text == iText;
  }));
}

}  // namespace

// Servers that accept and never answer hold up no start: the engine's start
// returns with the connection behind them running and the log-ins still under
// way, and the end of the program abandons those at once.
TEST(SwitchingManagerEngine, SilentServersHoldUpNoStartAndTheEndAbandonsTheirLogIns)
{
  HttpClientGlobalInit();
  THttpTestServer silent;
  silent.SetReply(NeverAnswering());
  TTempDir dir("ordalink-switching");
  constexpr int cCount = 8;
  auto running = std::make_unique<TEngineOnFolder>(dir, EngineConfig(silent.Url(""), cCount));
  TEngine& engine = running->Engine();
  // The Dummy z is already running when the engine's construction returns, although the eight
  // connections before it have not finished logging in.
  EXPECT_EQ(engine.GetConnectionState("z").State, csRunning);
  for (int i = 1; i <= cCount; ++i) {
    const TConnectionStateInfo state = engine.GetConnectionState("sm" + std::to_string(i));
    EXPECT_TRUE(state.Starting) << i;
    EXPECT_EQ(state.State, csStopped) << i;
  }
  // All eight login requests reach the silent server together, so none waits for another.
  ASSERT_TRUE(silent.WaitForRequests(cCount));  // every log-in waits at once

  const auto begin = std::chrono::steady_clock::now();
  // Destroying the folder's engine ends the program and abandons the waiting logins.
  running.reset();
  // Far below one log-in's 10 s time-out, which a stop that waited would take.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  const std::vector<TLogMessage> log = TEngineOnFolder::LoggedMessages(dir);
  for (int i = 1; i <= cCount; ++i) {
    const std::string id = "sm" + std::to_string(i);
    // An abandoned login logs neither a start, nor a stop, nor a start error.
    EXPECT_EQ(CountLogged(log, id, "Connection started") + CountLogged(log, id, "Connection stopped"), 0u) << id;
  }
  for (const TLogMessage& message : log) EXPECT_NE(message.Text.rfind("Error starting connection", 0), 0u) << message.Text;
  EXPECT_EQ(CountLogged(log, "z", "Connection stopped"), 1u);
  EXPECT_EQ(CountLogged(log, "", "Application closing"), 1u);
}

// A waiting log-in holds no thread: beside more silent servers than the
// request pool has threads, a connection to a server that answers logs in
// and carries out a write while every silent log-in still waits.
TEST(SwitchingManagerEngine, WaitingLogInsHoldNoThread)
{
  HttpClientGlobalInit();
  THttpTestServer silent;
  silent.SetReply(NeverAnswering());
  TFakeSwitchingManager server;
  TTempDir dir("ordalink-switching");
  constexpr int cSilent = 40;
  std::string last = SwitchingManagerItem("z", server.Url());
  // The lone comma at the end is dropped so z can close the list.
  last.pop_back();  // its comma
  TEngineOnFolder running(dir, EngineConfig(silent.Url(""), cSilent, last));
  TEngine& engine = running.Engine();
  // Forty logins hang at once, more than the request threads, yet z still logs in and its write
  // goes through.
  ASSERT_TRUE(silent.WaitForRequests(cSilent));
  ASSERT_TRUE(WaitUntil([&] { return engine.GetConnectionState("z").State == csRunning; }));
  engine.SendSetParameterValue(
      TSetParameterValueMessage::Create("z", "scenario/1/apply", TParameterValue::FromTrigger(), ""));
  // Two requests on the answering server are z's login and the scenario apply.
  ASSERT_TRUE(server.WaitForRequests(2));
  EXPECT_EQ(server.Requests().back().Target, "/Scenario/applyScenario?id=1");
  for (int i = 1; i <= cSilent; ++i)
    EXPECT_TRUE(engine.GetConnectionState("sm" + std::to_string(i)).Starting) << "a silent log-in ended meanwhile";
}

// A log-in the server refuses fails the start as any start fails; the
// connection starts once the server takes the log-in, and a stop during a
// log-in ends it at once and leaves the connection stopped.
TEST(SwitchingManagerEngine, RefusedAndAbandonedLogIns)
{
  HttpClientGlobalInit();
  TFakeSwitchingManager server;
  server.SetLoginReply(THttpTestReply::Text(401, "wrong password"));
  TTempDir dir("ordalink-switching");
  TEngineOnFolder running(dir, EngineConfig(server.Url(), 1));
  TEngine& engine = running.Engine();
  // The refused login leaves the state at csError with Starting cleared and the HTTP status line
  // as its message.
  ASSERT_TRUE(WaitUntil([&] { return engine.GetConnectionState("sm1").State == csError; }));
  const TConnectionStateInfo failed = engine.GetConnectionState("sm1");
  EXPECT_FALSE(failed.Starting);
  EXPECT_EQ(failed.ErrorMessage, "HTTP/1.1 401 Unauthorized");
  ASSERT_TRUE(WaitUntil([&] {
    return CountLogged(running.LoggedMessages(), "sm1", "Error starting connection: HTTP/1.1 401 Unauthorized") == 1;
  }));

  server.SetLoginReply(std::nullopt);
  // Stop before start so the failed connection can be started again.
  engine.StopConnection("sm1");
  engine.StartConnection("sm1");
  ASSERT_TRUE(WaitUntil([&] { return engine.GetConnectionState("sm1").State == csRunning; }));
  // A successful start clears the earlier error message.
  EXPECT_EQ(engine.GetConnectionState("sm1").ErrorMessage, "");
  engine.StopConnection("sm1");

  server.SetLoginReply(NeverAnswering());
  engine.StartConnection("sm1");
  EXPECT_TRUE(engine.GetConnectionState("sm1").Starting);
  // Three logins so far: the refused one, the accepted one and the one now hanging.
  ASSERT_TRUE(server.WaitForRequests(3));
  const auto begin = std::chrono::steady_clock::now();
  engine.StopConnection("sm1");
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
  const TConnectionStateInfo stopped = engine.GetConnectionState("sm1");
  EXPECT_EQ(stopped.State, csStopped);
  EXPECT_FALSE(stopped.Starting);
  // A stop during a login also leaves the connection disabled.
  EXPECT_FALSE(stopped.IsEnabled);
  // Only the start that ran logs its stop: neither the failed one nor the abandoned one.
  engine.Log(llInfo, "marker");
  ASSERT_TRUE(WaitUntil([&] { return CountLogged(running.LoggedMessages(), "", "marker") == 1; }));
  const std::vector<TLogMessage> log = running.LoggedMessages();
  EXPECT_EQ(CountLogged(log, "sm1", "Connection started"), 1u);
  EXPECT_EQ(CountLogged(log, "sm1", "Connection stopped"), 1u);
  EXPECT_EQ(CountLogged(log, "sm1", "Error starting connection: HTTP/1.1 401 Unauthorized"), 1u);
}

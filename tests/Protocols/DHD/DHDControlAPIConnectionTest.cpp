// The DHD Control API connection against a scripted core (the npm ws server):
// the exact messages and log lines in order, values from fragmented
// messages, writes, close codes and reconnecting, TLS, and the settings.

#include "Classes/Storage/PersistentStorage.h"
#include "Protocols/DHD/DHDControlAPIConnection.h"
#include "support/Requirements.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/HttpTestServer.h"
#include "support/ParameterValueText.h"
#include "support/TestUtil.h"
#include "support/TlsTestCertificates.h"
#include "support/WsPeer.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using testutil::TypedValueText;
using testutil::WaitUntil;

namespace {

class DHDControlAPIConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  void SetUp() override
  {
    ORDALINK_REQUIRE(WsPeerAvailable(), "node with the npm package ws in tests/peers (scripts/peers-setup)");
    fContext.Timings.RetryInterval = 100ms;
    fContext.Timings.MinReconnectDelay = 20ms;
  }

  TDHDControlAPIConnection& AddCore(const TWsPeer& iPeer, const std::string& iExtra = "")
  {
    return AddConnection<TDHDControlAPIConnection>(R"({"ID": "core", "DebugLog": true, "URL": "http://127.0.0.1:)" +
                                                   std::to_string(iPeer.Port()) + R"(", "Token": "s3cret")" + iExtra +
                                                   "}");
  }

  // "level text" of every log line so far.
  std::vector<std::string> LogLines()
  {
    std::vector<std::string> lines;
    for (const TLogMessage& log : Logs())
      lines.push_back(std::string(log.Level == llInfo      ? "info "
                                  : log.Level == llWarning ? "warning "
                                  : log.Level == llError   ? "error "
                                                           : "debug ") +
                      log.Text);
    return lines;
  }
  bool WaitForLog(const std::string& iLine)
  {
    return WaitUntil([&] {
      const auto lines = LogLines();
      return std::find(lines.begin(), lines.end(), iLine) != lines.end();
    });
  }
  // "name=type value" of every parameter report so far.
  std::vector<std::string> Reports()
  {
    std::vector<std::string> reports;
    for (const auto& state : States())
      reports.push_back(state.Parameter + "=" + TypedValueText(state.State.CurrentValue));
    return reports;
  }
};

}  // namespace

TEST_F(DHDControlAPIConnection, AuthenticatesSubscribesAndFlattensWhatTheCoreSends)
{
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  const std::string url = "ws://127.0.0.1:" + std::to_string(core.Port()) + "/api/ws";
  auto& connection =
      AddCore(core, R"(, "Subscriptions": ["/audio/mixers", "", "/general"], "ExternalLists": [3])");
  connection.Start();
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"s3cret"})"));
  ASSERT_TRUE(WaitForLog("info Connected"));  // logged before the auth message goes out
  EXPECT_EQ(connection.GetState(), cssConnected);
  core.Command(R"(SEND {"method":"auth","success":true})");
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"rpc","payload":{"method":"registerextlist","params":{"list":3}}})"));
  EXPECT_EQ(core.Lines(), (std::vector<std::string>{
                              "OPEN /api/ws",
                              R"(RECV {"method":"auth","token":"s3cret"})",
                              R"(RECV {"method":"get","path":"/audio/mixers"})",
                              R"(RECV {"method":"subscribe","path":"/audio/mixers"})",
                              R"(RECV {"method":"get","path":"/general"})",
                              R"(RECV {"method":"subscribe","path":"/general"})",
                              R"(RECV {"method":"rpc","payload":{"method":"registerextlist","params":{"list":3}}})",
                          }));

  // A message in three frames is parsed once, after its last frame; text
  // that is not JSON is dropped and the next message stands on its own.
  core.Command(R"(FRAGMENTS ["{\"method\":\"get\",\"path\":\"/audio/mixers\",", "\"payload\":{\"a\":1,", "\"b\":{\"c\":true}}}"])");
  core.Command("SEND {not json");
  core.Command(R"(SEND {"method":"update","payload":{"x":[5,"s"]}})");
  core.Command(R"(SEND {"method":"update","payload":{"x":[5,"s"]}})");  // reported again, though unchanged
  core.Command(R"(SEND {"method":"rpc","payload":{"answer":42}})");
  ASSERT_TRUE(WaitUntil([&] { return Reports().size() >= 7; }));
  EXPECT_EQ(Reports(), (std::vector<std::string>{"audio/mixers/a=float 1", "audio/mixers/b/c=bool true",
                                                 "x/0=float 5", "x/1=string s", "x/0=float 5", "x/1=string s",
                                                 R"(__rpc/in=string {"answer":42})"}));

  const std::vector<std::string> expectedLog = {
      "info Connecting to " + url,
      "info Connected",
      R"(debug Send: {"method":"auth","token":"***"})",
      R"(debug Receive: {"method":"auth","success":true})",
      "info Authenticated",
      R"(debug Send: {"method":"get","path":"/audio/mixers"})",
      R"(debug Send: {"method":"subscribe","path":"/audio/mixers"})",
      R"(debug Send: {"method":"get","path":"/general"})",
      R"(debug Send: {"method":"subscribe","path":"/general"})",
      R"(debug Send: {"method":"rpc","payload":{"method":"registerextlist","params":{"list":3}}})",
      R"(debug Receive: {"method":"get","path":"/audio/mixers","payload":{"a":1,"b":{"c":true}}})",
      "debug Receive: {not json",
      "warning No valid JSON",
  };
  const std::vector<std::string> log = LogLines();
  ASSERT_GE(log.size(), expectedLog.size());
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expectedLog.size()), expectedLog);
  for (const std::string& line : log) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(DHDControlAPIConnection, WritesBecomeSetAndRpcMessages)
{
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  AddCore(core).Start();
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"s3cret"})"));
  ASSERT_TRUE(WaitForLog("info Connected"));

  Write("audio/mixers/a", TParameterValue::FromFloat(0.5));
  Write("__rpc/out", TParameterValue::FromString("not json"));
  Write("__rpc/out", TParameterValue::FromString(R"({"method": "ping", "params": [1]})"));
  Write("channel/1/on", TParameterValue::FromBoolean(false));
  ASSERT_TRUE(core.WaitForLine(R"(RECV {"method":"set","path":"/channel/1/on","payload":false})"));
  const std::vector<std::string> lines = core.Lines();
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()),
            (std::vector<std::string>{R"(RECV {"method":"set","path":"/audio/mixers/a","payload":0.5})",
                                      R"(RECV {"method":"rpc","payload":{"method":"ping","params":[1]}})",
                                      R"(RECV {"method":"set","path":"/channel/1/on","payload":false})"}));
  // Only the RPC text is echoed; the core reports set values itself.
  EXPECT_EQ(Reports(), (std::vector<std::string>{R"(__rpc/out=string {"method": "ping", "params": [1]})"}));
  EXPECT_TRUE(WaitForLog("warning Error setting __rpc/out: Unexpected JSON value class"));
}

TEST_F(DHDControlAPIConnection, CloseCodesAreLoggedByKeyAndTheLinkComesBack)
{
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  auto& connection = AddCore(core);
  connection.Start();
  struct TCase {
    const char* Command;
    const char* Log;
  };
  const std::vector<TCase> cases = {
      {"CLOSE 1002", "error Disconnected, error code csProtocolError"},
      {"CLOSE 1001", "error Disconnected, error code csEndpointUnavailable"},
      {"CLOSE 4001", "error Disconnected, error code csUnknown"},
      {"TERMINATE", "error Disconnected, error code csAbnormalClosure"},
      {"CLOSE 1000", "info Disconnected"},
  };
  size_t opened = 1;
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Command);
    ASSERT_TRUE(WaitUntil([&] { return core.Count(R"(RECV {"method":"auth","token":"s3cret"})") == opened; }));
    ASSERT_TRUE(WaitUntil([&] { return connection.GetState() == cssConnected; }));
    core.Command(c.Command);
    EXPECT_TRUE(WaitForLog(c.Log));
    ++opened;  // every new link authenticates again
  }
  ASSERT_TRUE(WaitUntil([&] { return core.Count(R"(RECV {"method":"auth","token":"s3cret"})") == opened; }));
  EXPECT_EQ(core.CountPrefix("OPEN"), opened);
}

TEST_F(DHDControlAPIConnection, AServerThatIsDownIsRetriedAndOneThatClosesAtOnceIsNotFlooded)
{
  const int closedPort = testutil::FreeTcpPort();
  auto& down = AddConnection<TDHDControlAPIConnection>(R"({"ID": "down", "URL": "127.0.0.1:)" +
                                                      std::to_string(closedPort) + R"("})");
  down.Start();
  const std::string url = "ws://127.0.0.1:" + std::to_string(closedPort) + "/api/ws";
  ASSERT_TRUE(WaitUntil([&] {
    size_t errors = 0;
    for (const auto& line : LogLines())
      errors += line == "error Error connecting to server " + url + ": Connection refused";
    return errors >= 2;
  }));
  EXPECT_EQ(LogLines()[0], "info Connecting to " + url);
  EXPECT_EQ(LogLines()[1], "error Error connecting to server " + url + ": Connection refused");
  EXPECT_EQ(down.GetState(), cssNotConnected);
  // A write without a link fails and says so.
  WriteTo("down", "audio/a", TParameterValue::FromFloat(1.0));
  EXPECT_TRUE(WaitForLog("warning Error setting audio/a: Not connected"));
  RemoveConnection(down);

  // With the program's own intervals, a core that accepts and closes at once
  // gets a handful of attempts in two seconds, not hundreds.
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  core.Command("ONOPEN CLOSE 1000");
  fContext.Timings = TConnectionTimings{};
  AddCore(core).Start();
  ASSERT_TRUE(core.WaitForLine("OPEN /api/ws"));
  std::this_thread::sleep_for(2s);
  EXPECT_LE(core.CountPrefix("OPEN"), 5u);
}

// Cores that take the TCP connection and never answer the upgrade hold no
// connect thread: beside more of them than the connect pool has threads, a
// healthy core is reached at once, the pool stays small, and the waiting
// connections stop at once without an error line.
TEST_F(DHDControlAPIConnection, SilentCoresHoldNoThreadAndStopAtOnce)
{
  fContext.Timings.ConnectTimeout = 120s;  // far beyond every wait below
  testutil::TSilentListener silent;
  const auto silentCores = StartConnections<TDHDControlAPIConnection>(20, [&](int i) {
    return R"({"ID": "silent)" + std::to_string(i) + R"(", "URL": "127.0.0.1:)" + std::to_string(silent.Port()) + R"("})";
  });
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  AddCore(core).Start();
  ASSERT_TRUE(WaitForLog("info Connected"));
  EXPECT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"s3cret"})"));
  EXPECT_LE(testutil::ThreadsNamed("Connect "), 8u);

  EXPECT_LT(RemoveConnections(silentCores), 10s);
  for (const std::string& line : LogLines()) EXPECT_NE(line.rfind("error ", 0), 0u) << line;
}

TEST_F(DHDControlAPIConnection, UserInformationStaysOutOfTheLog)
{
  TWsPeer core;
  ASSERT_NE(core.Port(), 0);
  auto& connection = AddConnection<TDHDControlAPIConnection>(
      R"({"ID": "core", "URL": "http://admin:pa55@127.0.0.1:)" + std::to_string(core.Port()) + R"("})");
  connection.Start();
  ASSERT_TRUE(core.WaitForLine("OPEN /api/ws"));
  ASSERT_TRUE(WaitForLog("info Connected"));
  EXPECT_EQ(LogLines()[0], "info Connecting to ws://***@127.0.0.1:" + std::to_string(core.Port()) + "/api/ws");
  for (const std::string& line : LogLines()) EXPECT_EQ(line.find("pa55"), std::string::npos) << line;
}

TEST_F(DHDControlAPIConnection, VerifiesTheCoreOverTls)
{
  TWsPeer core(THttpTestServer::ServerCertFile(), THttpTestServer::ServerKeyFile());
  ASSERT_NE(core.Port(), 0);
  const std::string base = R"({"ID": "core", "URL": "https://localhost:)" + std::to_string(core.Port()) + R"(")";
  auto& untrusted = AddConnection<TDHDControlAPIConnection>(base + "}");
  untrusted.Start();
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& line : LogLines())
      if (line.rfind("error Error connecting to server wss://localhost:", 0) == 0 &&
          line.find(": TLS certificate \"CN=127.0.0.1\" of localhost refused: unable to get local issuer "
                    "certificate; no CA file is set") != std::string::npos)
        return true;
    return false;
  }));
  EXPECT_EQ(core.CountPrefix("OPEN"), 0u);
  RemoveConnection(untrusted);

  AddConnection<TDHDControlAPIConnection>(base + R"(, "Token": "t", "CAFile": ")" + THttpTestServer::CaFile() + R"("})")
      .Start();
  EXPECT_TRUE(core.WaitForLine("OPEN /api/ws sni=localhost"));
  EXPECT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"t"})"));
}

// A core with its own self-signed certificate that does not name the address
// it is reached by: reachable once the certificate is in "CAFile", and the
// debug log says which rule let it in.
TEST_F(DHDControlAPIConnection, ReachesACoreByItsPinnedCertificate)
{
  const auto& certificates = testutil::TTlsTestCertificates::Get();
  TWsPeer core(certificates.DeviceCert, certificates.DeviceKey);
  ASSERT_NE(core.Port(), 0);
  AddConnection<TDHDControlAPIConnection>(R"({"ID": "core", "DebugLog": true, "URL": "https://127.0.0.1:)" +
                                          std::to_string(core.Port()) + R"(", "Token": "t", "CAFile": ")" +
                                          certificates.DeviceCert + R"("})")
      .Start();
  EXPECT_TRUE(core.WaitForLine(R"(RECV {"method":"auth","token":"t"})"));
  EXPECT_TRUE(WaitForLog("debug TLS link to 127.0.0.1 accepted: certificate \"CN=studio-device\" is pinned in the CA "
                         "file (host name not checked)"));
}

TEST(DHDControlAPISettings, KeysInOrderAndExternalListsAsIntegers)
{
  TDHDControlAPIConnectionConfigData data;
  data.SetConfig(ParsePersistentStorage(R"({"ID": "c", "URL": "core", "Token": "t",
      "Subscriptions": ["/a", "", "/b"], "ExternalLists": [1, 2.6, 3]})")
                     ->AsObject());
  EXPECT_EQ(data.Subscriptions, (std::vector<std::string>{"/a", "", "/b"}));
  EXPECT_EQ(data.ExternalLists, (std::vector<int64_t>{1, 3, 3}));
  EXPECT_EQ(data.GetConnectionURL(), "ws://core/api/ws");
  const std::string json = data.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("URL":"core","Token":"t","Subscriptions":["/a","","/b"],"ExternalLists":[1,3,3]})"),
            std::string::npos)
      << json;

  // All four keys are written for a new connection too; no CA file, no key.
  TDHDControlAPIConnectionConfigData fresh;
  const std::string freshJson = fresh.GetConfig()->AsJSon(false, false);
  EXPECT_NE(freshJson.find(R"("URL":"","Token":"","Subscriptions":[],"ExternalLists":[]})"), std::string::npos)
      << freshJson;
}

TEST(DHDControlAPISettings, Registration)
{
  TConnectionsOnBus bus;
  bus.CheckRegistration<TDHDControlAPIConnection>("DHDControlAPI", "DHD", "DHD Control API");
}

// The "MQTT" connection type: configuration, parameter list, and messages
// and writes through a real mosquitto broker and its command-line clients.

#include "support/Requirements.h"
#include "support/BusRecorder.h"
#include "support/ConnectionsOnBus.h"
#include "support/EngineOnFolder.h"
#include "support/FakePeer.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "support/MQTTWatcher.h"
#include "support/MosquittoBroker.h"
#include "support/TlsTestCertificates.h"

#include <gtest/gtest.h>

#include <fstream>

using testutil::TMosquittoBroker;
using testutil::TMQTTWatcher;
using namespace std::chrono_literals;

// GetConfig writes the MQTT keys in a fixed order after the common keys, and SetConfig reads them
// all back. With the keys missing, Port is 1883 and the topic lists are empty.
TEST(MQTTConnectionConfig, WritesAllKeysInOrderAndReadsThemBack)
{
  TMQTTConnectionConfigData config;
  config.ID = "m1";
  IPersistentObjectPtr json = config.GetConfig();
  std::vector<std::string> names;
  json->GetNames(names);
  // The last nine names are sliced off so that the check does not depend on the common keys
  // written before them; this needs at least nine names.
  const std::vector<std::string> tail(names.end() - 9, names.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Host", "Port", "UseSSL", "ClientID", "User", "Password",
                                            "SubscribedTopics", "PublishedTopics", "AllowAnyPublish"}));
  EXPECT_EQ(json->FindInteger("Port", 0), 1883);
  EXPECT_EQ(config.GetTypeID(), "MQTT");
  EXPECT_EQ(config.GetTypeCategory(), "Generic");
  EXPECT_EQ(config.GetTypeDescription(), "MQTT Client");

  TMQTTConnectionConfigData loaded;
  loaded.SetConfig(ParsePersistentStorage(
                       R"({"ID":"m2","Host":"h","Port":1884,"UseSSL":true,"ClientID":"c","User":"u","Password":"p",
                           "SubscribedTopics":["a/#","b"],"PublishedTopics":["x"],"AllowAnyPublish":true})")
                       ->AsObject());
  EXPECT_EQ(loaded.Host, "h");
  EXPECT_EQ(loaded.Port, 1884);
  EXPECT_TRUE(loaded.UseSSL);
  EXPECT_EQ(loaded.ClientID, "c");
  EXPECT_EQ(loaded.User, "u");
  EXPECT_EQ(loaded.Password, "p");
  EXPECT_EQ(loaded.SubscribedTopics, (std::vector<std::string>{"a/#", "b"}));
  EXPECT_EQ(loaded.PublishedTopics, (std::vector<std::string>{"x"}));
  EXPECT_TRUE(loaded.AllowAnyPublish);

  TMQTTConnectionConfigData missing;
  missing.SetConfig(ParsePersistentStorage(R"({"ID":"m3"})")->AsObject());
  EXPECT_EQ(missing.Port, 1883);
  EXPECT_TRUE(missing.SubscribedTopics.empty());
}

// CAFile is written only when it is non-empty, and then right after AllowAnyPublish; the loaded
// copy shows that it round-trips.
TEST(MQTTConnectionConfig, CAFileComesLastAndOnlyWhenSet)
{
  TMQTTConnectionConfigData config;
  config.ID = "m1";
  EXPECT_FALSE(config.GetConfig()->HasName("CAFile"));
  config.CAFile = "/etc/studio/ca.pem";
  std::vector<std::string> names;
  config.GetConfig()->GetNames(names);
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[names.size() - 2], "AllowAnyPublish");
  EXPECT_EQ(names.back(), "CAFile");
  TMQTTConnectionConfigData loaded;
  loaded.SetConfig(config.GetConfig());
  EXPECT_EQ(loaded.CAFile, "/etc/studio/ca.pem");
}

// A topic in both lists becomes paReadWrite, one only subscribed becomes paRead, and one only
// published becomes paWrite. Wildcard filters and empty topics make no parameter, and duplicates
// are merged. The expected list fixes the order as well, with "_status/connected" first.
TEST(MQTTConnectionConfig, ParametersFromTheTopicLists)
{
  TMQTTConnectionConfigData config;
  config.SubscribedTopics = {"studio/b", "studio/#", "", "Studio/B", "studio/a", "studio/b", "x/+/y"};
  config.PublishedTopics = {"studio/a", "out/c", "out/c", "out/+", "Studio/B"};
  config.StatusParameters = true;
  struct TExpected {
    std::string ID;
    TParameterAccess Access;
  };
  const std::vector<TExpected> expected = {
      {"_status/connected", paRead},
      {"studio/a", paReadWrite},
      {"Studio/B", paReadWrite},  // topics are case-sensitive: two parameters
      {"studio/b", paRead},
      {"out/c", paWrite},
  };
  const std::vector<TParameterInfo> parameters = config.EnumerateParameters();
  ASSERT_EQ(parameters.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(parameters[i].ID, expected[i].ID) << i;
    EXPECT_EQ(parameters[i].Access, expected[i].Access) << parameters[i].ID;
    // Index 0 is the status parameter, so it is left out of the string-type and empty-caption
    // checks.
    if (i > 0) {
      EXPECT_EQ(parameters[i].ValueDefinition.ValueType, pvtString);
      EXPECT_EQ(parameters[i].Caption, "");
    }
  }
}

// A connection whose client ID is its own bridge's on the same broker is
// refused at start (the broker would evict one for the other without end).
TEST(MQTTConnectionConfig, ClientIDOfItsOwnBridgeIsRefused)
{
  TMQTTSettings bridge;
  bridge.Host = "127.0.0.1";
  bridge.Port = 1883;
  bridge.ClientPrefix = "ol-";
  const struct {
    const char* Members;
    bool Clash;
  } cases[] = {
      {R"("ClientID":"ol-m1")", true},                                 // prefix + connection ID
      {R"("ClientID":"ol-mine","MQTT":{"ClientID":"mine"})", true},    // prefix + the bridge's own client ID
      {R"("ClientID":"m1")", false},                                   // the prefix tells them apart
      {R"("ClientID":"")", false},                                     // a random client ID
      {R"("ClientID":"ol-m1","Port":1884)", false},                    // another broker
      {R"("ClientID":"ol-m1","UseSSL":true)", false},                  // another broker (TLS port)
      {R"("ClientID":"ol-m1","MQTT":{"Enabled":false})", false},       // no bridge
  };
  for (const auto& c : cases) {
    const std::string members = c.Members;
    // Cases that set their own Port must not also get the default ",\"Port\":1883", or the JSON
    // would hold Port twice.
    const bool ownPort = members.find("\"Port\"") != std::string::npos;
    TMQTTConnectionConfigData config;
    config.SetConfig(ParsePersistentStorage(R"({"ID":"m1","Host":"127.0.0.1")" +
                                            std::string(ownPort ? "" : R"(,"Port":1883)") + "," + members + "}")
                         ->AsObject());
    // An empty result means no clash; otherwise the result is the error text, which must advise
    // choosing another ID.
    const std::string clash = TMQTTConnection::BridgeClientIDClash(config, bridge);
    EXPECT_EQ(!clash.empty(), c.Clash) << c.Members << ": " << clash;
    if (c.Clash) { EXPECT_NE(clash.find("Choose another client ID"), std::string::npos) << clash; }
  }
}

// Across connections: the connection started second is refused when one of
// its MQTT clients would have the ID of a running connection's client on the
// same broker; another broker, no bridge or a stopped holder leave it free.
TEST(MQTTConnectionConfig, ClientIDOfAnotherConnectionsClientIsRefused)
{
  // A Dummy connection with the given MQTT bridge section.
  const auto dummy = [](const std::string& iID, const std::string& iMQTT) {
    return R"({"Type":"Dummy","ID":")" + iID + R"(","MQTT":)" + iMQTT + "}";
  };
  const auto mqtt = [](const std::string& iID, const std::string& iMembers) {
    return R"({"Type":"MQTT","ID":")" + iID + R"(","Host":"127.0.0.1","Port":1,"MQTT":{"Enabled":false},)" +
           iMembers + "}";
  };
  const struct {
    const char* What;
    std::string First, Second;
    bool Bridges;
    bool SecondRefused;
  } cases[] = {
      {"client ID of another connection's bridge", dummy("a", R"({"Enabled":true})"),
       mqtt("b", R"("ClientID":"ol-a")"), true, true},
      {"bridge ID of another connection's client", mqtt("a", R"("ClientID":"ol-b")"),
       dummy("b", R"({"Enabled":true})"), true, true},
      {"two clients with one ID", mqtt("a", R"("ClientID":"same")"), mqtt("b", R"("ClientID":"same")"), false, true},
      {"two bridges with one client ID", dummy("a", R"({"Enabled":true,"ClientID":"x"})"),
       dummy("b", R"({"Enabled":true,"ClientID":"x"})"), true, true},
      {"another broker", mqtt("a", R"("ClientID":"same")"), mqtt("b", R"("ClientID":"same","Port":2)"), false, false},
      {"no bridges in this program", dummy("a", R"({"Enabled":true})"), mqtt("b", R"("ClientID":"ol-a")"), false,
       false},
      {"random client IDs", mqtt("a", R"("ClientID":"")"), mqtt("b", R"("ClientID":"")"), false, false},
  };
  // Connections start in listed order, so "a" holds the ID and "b" is the one checked. With prefix
  // "ol-", a bridge of Dummy "a" uses "ol-a", and two bridges with ClientID "x" both use "ol-x".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.What);
    testutil::TTempDir dir("ordalink-mqtt-ids");
    const std::string config = R"({"Settings":{"MQTT":{"Host":"127.0.0.1","Port":1,"ClientPrefix":"ol-"}},)"
                               R"("Connections":[)" + c.First + "," + c.Second + "]}";
    TMQTTBridgeFactory bridges;
    // A factory that returns an empty pointer still brings the bridges' IDs into the check, as the
    // refusals expect; with no factory, the "no bridges" case shows that bridge IDs are not
    // counted.
    if (c.Bridges) bridges = [](TBaseParameterConnection&) { return std::unique_ptr<IMQTTBridge>(); };
    TEngineOnFolder running(dir, config, bridges);
    EXPECT_EQ(running.Engine().GetConnectionState("a").State, csRunning);
    const TConnectionStateInfo second = running.Engine().GetConnectionState("b");
    // ErrorMessage is streamed so that a failure shows why "b" stopped.
    EXPECT_EQ(second.State, c.SecondRefused ? csError : csRunning) << second.ErrorMessage;
    if (c.SecondRefused) {
      EXPECT_NE(second.ErrorMessage.find("connection \"a\" on the same broker"), std::string::npos)
          << second.ErrorMessage;
      // Once the holder stops, the ID is free.
      running.Engine().StopConnection("a");
      running.Engine().StartConnection("b");
      EXPECT_EQ(running.Engine().GetConnectionState("b").State, csRunning);
    }
  }
}

TEST(MQTTConnectionConfig, RegisteredType)
{
  // A fresh registry with only this type, looked up by its type ID.
  TConnectionTypeRegistry registry;
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TMQTTConnection, TMQTTConnectionConfigData>());
  const TConnectionTypeInfo* info = registry.FindConnectionTypeInfo("MQTT");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->Category, "Generic");
  EXPECT_EQ(info->Description, "MQTT Client");
}

namespace {

// Fixture for the tests against a mosquitto broker each test starts.
class MQTTConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:

  void SetUp() override
  {
    ORDALINK_REQUIRE(testutil::MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
    // Short timings let refused logins retry, lost links be noticed and reconnects happen within
    // the tests' waits; a connect attempt gives up after 2 s.
    fContext.Timings.RetryInterval = 200ms;
    fContext.Timings.MinReconnectDelay = 50ms;
    fContext.Timings.LinkCheckInterval = 50ms;
    fContext.Timings.ConnectTimeout = 2s;
  }

  // A connection to iBroker with the given extra configuration keys (JSON members).
  TMQTTConnection& Make(const TMosquittoBroker& iBroker, const std::string& iID, const std::string& iMembers)
  {
    const bool ownHost = iMembers.find("\"Host\"") != std::string::npos;
    const std::string config = R"({"ID":")" + iID + (ownHost ? "" : R"(","Host":"127.0.0.1)") + R"(","Port":)" +
                               std::to_string(iBroker.Port()) + (iMembers.empty() ? "" : ",") + iMembers + "}";
    // Every call points the trust store at this broker's CA, so TLS connections made through Make
    // trust it; a test that needs another trust store must add the connection itself.
    fContext.TrustStore = iBroker.CaFile();
    return AddConnection<TMQTTConnection>(std::string_view(config));
  }

  std::vector<std::string> ValuesOf(const std::string& iConnection, const std::string& iParameter)
  {
    std::vector<std::string> result;
    // States are kept in arrival order, filtered by connection and parameter.
    for (const TParameterStateChangeMessage& state : fRecorder.States())
      if (state.Connection == iConnection && state.Parameter == iParameter)
        result.push_back(state.State.CurrentValue.ToString());
    return result;
  }
  size_t CountLogs(const std::string& iPrefix, TLogLevel iLevel)
  {
    size_t count = 0;
    for (const TLogMessage& log : fRecorder.Logs())
      if (log.Level == iLevel && log.Text.rfind(iPrefix, 0) == 0) ++count;
    return count;
  }
  // Every log line so far, one per line, for a failure message.
  std::string LogText()
  {
    std::string text;
    for (const TLogMessage& log : Logs()) text += log.Text + "\n";
    return text;
  }
  bool WaitConnected(TMQTTConnection& iConnection)
  {
    // Polls GetState until it reports cssConnected.
    return testutil::WaitUntil([&] { return iConnection.GetState() == cssConnected; });
  }
  // Waits until the broker has taken a subscription of client iClientID.
  static bool WaitSubscribed(const TMosquittoBroker& iBroker, const std::string& iClientID)
  {
    return testutil::WaitUntil([&] {
      // Reads the broker's own log, so it only works for clients whose ClientID the test has set.
      return testutil::ReadFile(iBroker.LogFile()).find("Received SUBSCRIBE from " + iClientID) != std::string::npos;
    });
  }
  static bool Write(TMQTTConnection& iConnection, const std::string& iTopic, TParameterValue iValue)
  {
    // The result says whether the write was queued, not whether it was published.
    return iConnection.QueueSetParameter(TSetParameterInfo::Create(iTopic, iValue));
  }

};

}  // namespace

// A retained message, an empty payload and a repeated value are each reported, the repeat twice.
// Invalid UTF-8 bytes each become the three-byte UTF-8 replacement character.
TEST_F(MQTTConnection, MessagesFromMosquittoPubBecomeValues)
{
  TMosquittoBroker broker;
  broker.Start();
  // Published before the connection exists, so "kept" can only arrive if the broker kept it.
  ASSERT_EQ(broker.Publish("dev/retained", "kept", true), 0);
  TMQTTConnection& connection =
      Make(broker, "m1", R"("ClientID":"m1","SubscribedTopics":["dev/#"],"StatusParameters":true)");
  connection.Start();
  ASSERT_TRUE(WaitSubscribed(broker, "m1"));
  fRecorder.Drain();
  // Exactly one connecting line and one connected line show that the first attempt succeeded.
  EXPECT_EQ(CountLogs("MQTT client connecting", llInfo), 1u);
  EXPECT_EQ(CountLogs("MQTT client connected", llInfo), 1u);

  ASSERT_EQ(broker.Publish("dev/empty", ""), 0);
  ASSERT_EQ(broker.Publish("dev/same", "1"), 0);
  ASSERT_EQ(broker.Publish("dev/same", "1"), 0);
  ASSERT_EQ(broker.Publish("dev/bytes", "a\xff\xfe"), 0);
  // Waits for the topic published last before checking the earlier ones.
  ASSERT_TRUE(testutil::WaitUntil([&] { return !ValuesOf("m1", "dev/bytes").empty(); }));
  fRecorder.Drain();
  EXPECT_EQ(ValuesOf("m1", "dev/retained"), std::vector<std::string>{"kept"});
  EXPECT_EQ(ValuesOf("m1", "dev/empty"), std::vector<std::string>{""});
  EXPECT_EQ(ValuesOf("m1", "dev/same"), (std::vector<std::string>{"1", "1"}));  // no change test
  EXPECT_EQ(ValuesOf("m1", "dev/bytes"), std::vector<std::string>{"a\xef\xbf\xbd\xef\xbf\xbd"});
  bool connectedReported = false;
  for (const TParameterStateChangeMessage& state : fRecorder.States())
    if (state.Parameter == "_status/connected" && state.State.CurrentValue.AsBoolean()) connectedReported = true;
  EXPECT_TRUE(connectedReported);
}

// A mosquitto_sub client subscribed to "#" writes "topic payload" lines to a file. "listed"
// publishes only to exact listed topics, and its "out/+" entry allows no topic. "any" may publish
// to any valid topic name.
TEST_F(MQTTConnection, WritesArePublishedToListedTopicsOnly)
{
  TMosquittoBroker broker;
  broker.Start();
  const std::string output = broker.Dir() / "sub.txt";
  testutil::TChildProcess sub;
  sub.Start({"mosquitto_sub", "-h", broker.Host(), "-p", std::to_string(broker.Port()), "-i", "watch", "-t", "#",
             "-v"},
            output);
  ASSERT_TRUE(WaitSubscribed(broker, "watch"));

  TMQTTConnection& listed = Make(broker, "m1", R"("PublishedTopics":["out/a","out/+"])");
  TMQTTConnection& any = Make(broker, "m2", R"("PublishedTopics":["out/a"],"AllowAnyPublish":true)");
  listed.Start();
  any.Start();
  ASSERT_TRUE(WaitConnected(listed));
  ASSERT_TRUE(WaitConnected(any));

  Write(listed, "Out/A", TParameterValue::FromInteger(9));   // topics are case-sensitive
  Write(listed, "out/b", TParameterValue::FromInteger(9));   // not listed
  Write(listed, "out/a", TParameterValue::FromInteger(1));
  Write(any, "any/x", TParameterValue::FromFloat(0.5));
  Write(any, "any/+", TParameterValue::FromFloat(9.0));      // never a valid topic
  // A boolean is published as the text "true".
  Write(any, "any/y", TParameterValue::FromBoolean(true));
  // Waits for the last write of each connection.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    const std::string text = testutil::ReadFile(output);
    return text.find("out/a 1\n") != std::string::npos && text.find("any/y true\n") != std::string::npos;
  }));
  const std::string text = testutil::ReadFile(output);
  EXPECT_NE(text.find("any/x 0.5\n"), std::string::npos);
  // Every write with the value 9 must be refused; " 9" would match any of their payload lines,
  // whatever the number's formatting.
  EXPECT_EQ(text.find(" 9"), std::string::npos) << text;
  sub.Stop();

  // Handled writes are echoed as the parameter's state; others report nothing.
  fRecorder.Drain();
  bool echoed = false;
  for (const TParameterStateChangeMessage& state : fRecorder.States()) {
    // Keeps the value of the last matching state, so the final echo of out/a must be 1.
    if (state.Connection == "m1" && state.Parameter == "out/a") echoed = state.State.CurrentValue.AsInteger() == 1;
    EXPECT_NE(state.Parameter, "out/b");
    EXPECT_NE(state.Parameter, "Out/A");
  }
  EXPECT_TRUE(echoed);
}

// "a/#/b" and "x+" are each warned about once and left out. The remaining filters go in a single
// SUBSCRIBE, and no connection loss or subscribe error follows.
TEST_F(MQTTConnection, InvalidFiltersAreNotSentAndTheRestIsSubscribedInOneRequest)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTConnection& connection =
      Make(broker, "m1", R"("ClientID":"m1","SubscribedTopics":["a/#/b","","ok/#","x+"])");
  connection.Start();
  ASSERT_TRUE(WaitSubscribed(broker, "m1"));
  ASSERT_EQ(broker.Publish("ok/1", "v"), 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !ValuesOf("m1", "ok/1").empty(); }));
  fRecorder.Drain();
  EXPECT_EQ(CountLogs("\"a/#/b\" is not a valid topic filter", llWarning), 1u);
  EXPECT_EQ(CountLogs("\"x+\" is not a valid topic filter", llWarning), 1u);
  EXPECT_EQ(CountLogs("Connection lost", llError), 0u);
  EXPECT_EQ(CountLogs("Error subscribing", llError), 0u);
  const std::string log = testutil::ReadFile(broker.LogFile());
  size_t subscribes = 0;
  // Counts occurrences by searching again from one character past each hit.
  for (size_t at = log.find("Received SUBSCRIBE from m1"); at != std::string::npos;
       at = log.find("Received SUBSCRIBE from m1", at + 1))
    ++subscribes;
  EXPECT_EQ(subscribes, 1u);
}

// With two dynamic parameters allowed, w/1 and w/2 take the slots in publish order. w/3 and w/4
// are dropped with a single error, and the standing error names w/3. The second w/1 is still
// reported, and the listed w/static is not counted against the limit.
TEST_F(MQTTConnection, TopicsFromWildcardsAreCappedWithOneError)
{
  TMosquittoBroker broker;
  broker.Start();
  fContext.Limits.MaxDynamicParameters = 2;
  TMQTTConnection& connection = Make(broker, "m1", R"("ClientID":"m1","SubscribedTopics":["w/#","w/static"])");
  connection.Start();
  ASSERT_TRUE(WaitSubscribed(broker, "m1"));
  for (const char* topic : {"w/1", "w/2", "w/3", "w/4", "w/1", "w/static"}) ASSERT_EQ(broker.Publish(topic, "v"), 0);
  ASSERT_TRUE(testutil::WaitUntil([&] { return !ValuesOf("m1", "w/static").empty(); }));
  fRecorder.Drain();
  EXPECT_EQ(ValuesOf("m1", "w/1").size(), 2u);
  EXPECT_EQ(ValuesOf("m1", "w/2").size(), 1u);
  EXPECT_TRUE(ValuesOf("m1", "w/3").empty());
  EXPECT_TRUE(ValuesOf("m1", "w/4").empty());
  EXPECT_EQ(CountLogs("Parameter limit reached: the device reported more than 2 parameters", llError), 1u);
  EXPECT_NE(connection.GetStandingError().find("\"w/3\""), std::string::npos);
}

TEST_F(MQTTConnection, RefusedLoginIsLoggedAndRetried)
{
  // The broker requires a password; this one is wrong.
  TMosquittoBroker broker(TMosquittoBroker::TMode::Password);
  broker.Start();
  TMQTTConnection& connection = Make(broker, "m1", R"("User":"tester","Password":"wrong")");
  connection.Start();
  // At least two refusals are required, so the test shows that the connection retries rather than
  // giving up.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return CountLogs("MQTT client connection failed: Connection refused: Not authorized", llError) >= 2;
  }));
  EXPECT_EQ(connection.GetState(), cssNotConnected);
  // The password must not appear in any log line.
  for (const TLogMessage& log : fRecorder.Logs()) EXPECT_EQ(log.Text.find("wrong"), std::string::npos);

  TMQTTConnection& right = Make(broker, "m2", R"("User":"tester","Password":"secret")");
  right.Start();
  EXPECT_TRUE(WaitConnected(right));
}

TEST_F(MQTTConnection, RecoversAfterTheBrokerRestarts)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTConnection& connection =
      Make(broker, "m1", R"("ClientID":"m1","SubscribedTopics":["dev/#"],"PublishedTopics":["out/a"])");
  connection.Start();
  ASSERT_TRUE(WaitSubscribed(broker, "m1"));

  broker.Stop();
  // On failure, the collected log lines are printed.
  ASSERT_TRUE(testutil::WaitUntil([&] { return connection.GetState() == cssNotConnected; })) << [&] {
    std::string all;
    for (const TLogMessage& log : fRecorder.Logs()) all += log.Text + "\n";
    return all;
  }();
  // Exactly one "Connection lost" line is required, not one per reconnect attempt.
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("Connection lost: ", llError) == 1; }));
  // A write while disconnected is dropped, not kept for later.
  Write(connection, "out/a", TParameterValue::FromString("lost"));

  broker.Start();
  ASSERT_TRUE(WaitConnected(connection));
  TMQTTWatcher watcher(broker, "out/#");
  // Subscriptions are made again after the reconnect.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    broker.Publish("dev/after", "1");
    return !ValuesOf("m1", "dev/after").empty();
  }));
  // Only "new" may reach the broker, so the write made while disconnected was not kept.
  Write(connection, "out/a", TParameterValue::FromString("new"));
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Has("out/a", "new"); }));
  EXPECT_FALSE(watcher.Has("out/a", "lost"));
}

TEST_F(MQTTConnection, TlsWithVerification)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  // "localhost" is the host name the test expects the broker's certificate to match, and the trust
  // store holds the broker's CA.
  TMQTTConnection& good = Make(broker, "m1", R"("Host":"localhost","UseSSL":true,"SubscribedTopics":["t/#"])");
  good.Start();
  ASSERT_TRUE(WaitConnected(good));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    broker.Publish("t/x", "1");
    return !ValuesOf("m1", "t/x").empty();
  }));

  // The CA is trusted, but the certificate is not made for this name.
  TMQTTConnection& wrongName = Make(broker, "m2", R"("UseSSL":true)");
  wrongName.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("MQTT client connection failed: ", llError) >= 1; }));
  EXPECT_EQ(wrongName.GetState(), cssNotConnected);
}

// TLS brokers that take the TCP connection and never answer the handshake
// hold no connect thread: beside more of them than the connect pool has
// threads, a healthy broker is reached at once, the pool stays small, and the
// waiting connections stop at once without an error line.
TEST_F(MQTTConnection, SilentTlsBrokersHoldNoThreadAndStopAtOnce)
{
  // With the connect timeout at 120 s, none of the silent connections gives up on its own during
  // the test.
  fContext.Timings.ConnectTimeout = 120s;  // far beyond every wait below
  testutil::TSilentListener silent;
  // Twenty connections to a listener that accepts TCP but never answers the TLS handshake.
  const auto silentBrokers = StartConnections<TMQTTConnection>(20, [&](int i) {
    return R"({"ID":"silent)" + std::to_string(i) + R"(","Host":"127.0.0.1","UseSSL":true,"Port":)" +
           std::to_string(silent.Port()) + "}";
  });
  TMosquittoBroker broker;
  broker.Start();
  TMQTTConnection& healthy = Make(broker, "m1", "");
  healthy.Start();
  ASSERT_TRUE(WaitConnected(healthy)) << LogText();
  // At most eight connect threads, far fewer than the twenty waiting connections.
  EXPECT_LE(testutil::ThreadsNamed("Connect "), 8u);

  // RemoveConnections returns the time the stops took; all of them must finish well under 10 s.
  EXPECT_LT(RemoveConnections(silentBrokers), 10s);
  // An empty prefix counts every error line, so the stopped connections must have logged none.
  EXPECT_EQ(CountLogs("", llError), 0u) << LogText();
}

// A broker with its own CA is reached through the configuration's CA file
// (the context's trust store is not consulted then); a CA file that cannot be
// read fails the connection with its reason, verification never goes off.
TEST_F(MQTTConnection, TlsWithTheConfiguredCAFile)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  // The context's trust store is not consulted when the configuration names a CA file.
  fContext.TrustStore = "/nonexistent/options-ca.pem";
  // Added directly rather than through Make, which would reset the trust store to the broker's CA.
  TMQTTConnection& good = AddConnection<TMQTTConnection>(
      R"({"ID":"m1","Host":"localhost","Port":)" + std::to_string(broker.Port()) +
      R"(,"UseSSL":true,"SubscribedTopics":["t/#"],"CAFile":")" + broker.CaFile() + "\"}");
  good.Start();
  ASSERT_TRUE(WaitConnected(good));

  // Here Make does point the trust store at the broker's CA, yet the connection fails on the
  // unreadable CAFile, so the CA file is not replaced by the trust store.
  TMQTTConnection& missing =
      Make(broker, "m2", R"("Host":"localhost","UseSSL":true,"CAFile":"/nonexistent/ca.pem")");
  missing.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return CountLogs("MQTT client connection failed: CA file \"/nonexistent/ca.pem\" cannot be read: "
                     "No such file or directory",
                     llError) >= 1;
  }));
  EXPECT_EQ(missing.GetState(), cssNotConnected);
}

// A broker with its own self-signed certificate for another address: refused
// with its subject and host named, reached once its certificate is pinned in
// "CAFile"; the debug log says which rule let it in.
TEST_F(MQTTConnection, BrokerWithItsOwnCertificateIsReachedThroughItsPin)
{
  // The device certificate is self-signed, for the subject CN=studio-device.
  const auto& certificates = testutil::TTlsTestCertificates::Get();
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.UseCertificate(certificates.DeviceCert, certificates.DeviceKey);
  broker.Start();
  // Without a CAFile, the refusal names the certificate's subject and the host.
  TMQTTConnection& refused = Make(broker, "m1", R"("UseSSL":true)");
  refused.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] {
    return CountLogs("MQTT client connection failed: TLS certificate \"CN=studio-device\" of 127.0.0.1 refused: "
                     "self-signed certificate; it is not pinned in the CA file",
                     llError) >= 1;
  })) << LogText();
  EXPECT_EQ(refused.GetState(), cssNotConnected);

  // The device certificate itself is given as the CA file. DebugLog brings the debug line naming
  // the rule that let the link in.
  TMQTTConnection& pinned =
      Make(broker, "m2", R"("UseSSL":true,"DebugLog":true,"CAFile":")" + certificates.DeviceCert + "\"");
  pinned.Start();
  ASSERT_TRUE(WaitConnected(pinned));
  EXPECT_GE(CountLogs("TLS link to 127.0.0.1 accepted: certificate \"CN=studio-device\" is pinned in the CA file",
                      llDebug),
            1u);
}

TEST_F(MQTTConnection, ManyWritesReachAnotherConnectionInOrder)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTConnection& source = Make(broker, "src", R"("PublishedTopics":["load/x"])");
  // "dst" has a ClientID so that WaitSubscribed can find its SUBSCRIBE; it is started and
  // subscribed before "src" publishes, so no value is missed.
  TMQTTConnection& target = Make(broker, "dst", R"("ClientID":"dst","SubscribedTopics":["load/#"])");
  target.Start();
  source.Start();
  ASSERT_TRUE(WaitSubscribed(broker, "dst"));
  ASSERT_TRUE(WaitConnected(source));

  constexpr int cCount = 5000;
  // Each write must be accepted into the queue.
  for (int i = 0; i < cCount; ++i) ASSERT_TRUE(Write(source, "load/x", TParameterValue::FromInteger(i)));
  // Waits for all 5000 values, up to 60 s.
  ASSERT_TRUE(testutil::WaitUntil([&] { return ValuesOf("dst", "load/x").size() >= size_t(cCount); }, 60s));
  const std::vector<std::string> values = ValuesOf("dst", "load/x");
  // Exactly 5000 values, each in write order, so none was lost, repeated or reordered.
  ASSERT_EQ(values.size(), size_t(cCount));
  for (int i = 0; i < cCount; ++i) ASSERT_EQ(values[i], std::to_string(i)) << i;
}

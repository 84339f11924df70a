// The road of a parameter change through a real engine: configuration file,
// registered connection types, converter rules with conversions and Lua, the
// MQTT bridges of the connections and MQTT connections on a real mosquitto.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "Protocols/BuiltinTypes.h"
#include "Protocols/Scheduler/SchedulerConnection.h"
#include "Classes/Net/MQTTClient.h"
#include "support/Requirements.h"
#include "support/BusRecorder.h"
#include "support/FakePeer.h"
#include "support/MQTTWatcher.h"
#include "support/MosquittoBroker.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <thread>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// Fills "$NAME" placeholders of a configuration text.
std::string Fill(std::string iText, const std::vector<std::pair<std::string, std::string>>& iValues)
{
  for (const auto& [name, value] : iValues)
    for (size_t at = iText.find(name); at != std::string::npos; at = iText.find(name, at + value.size()))
      iText.replace(at, name.size(), value);
  return iText;
}

class MainRoad : public ::testing::Test {
protected:
  MainRoad()
  {
    RegisterBuiltinConnectionTypes(fRegistry);
    CreateDataFolder(fDir.Path().string());
  }
  ~MainRoad() override
  {
    if (fEngine) fEngine->Finalize();
  }

  // An engine on the configuration file iConfig, its enabled connections started.
  TEngine& Open(const std::string& iConfig)
  {
    WriteFile(fDir.Path() / "config.json", iConfig);
    TEngineOptions options;
    options.DataFolder = fDir.Path().string();
    options.Registry = &fRegistry;
    options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
    options.MQTTBridgeFactory = MakeMQTTBridgeFactory();
    fEngine = std::make_unique<TEngine>(std::move(options));
    fRecorder = std::make_unique<TBusRecorder>(fEngine->MessageBus());
    fEngine->Initialize();
    fEngine->StartEnabledConnections();
    return *fEngine;
  }

  std::optional<std::string> Value(const std::string& iConnection, const std::string& iParameter) const
  {
    TParameterState state;
    if (!fEngine->ParameterCache().TryGetParameterState(iConnection, iParameter, state) || !state.ValueKnown)
      return std::nullopt;
    return state.CurrentValue.ToString();
  }
  bool WaitValue(const std::string& iConnection, const std::string& iParameter, const std::string& iExpected)
  {
    const bool reached = WaitUntil([&] { return Value(iConnection, iParameter) == iExpected; });
    EXPECT_TRUE(reached) << iConnection << "/" << iParameter << " is "
                         << Value(iConnection, iParameter).value_or("(unknown)") << ", not " << iExpected;
    return reached;
  }
  // Nothing on the road logged an error (a failed connect, a script error).
  void ExpectNoErrors()
  {
    fRecorder->Drain();
    for (const TLogMessage& log : fRecorder->Logs())
      EXPECT_NE(log.Level, llError) << log.Origin << ": " << log.Text;
  }
  // The broker has taken a subscription of the client iClientID.
  static bool WaitSubscribed(const TMosquittoBroker& iBroker, const std::string& iClientID)
  {
    return WaitUntil([&] {
      return ReadFile(iBroker.LogFile()).find("Received SUBSCRIBE from " + iClientID) != std::string::npos;
    });
  }
  static std::vector<std::string> PayloadsOn(const TMQTTWatcher& iWatcher, const std::string& iTopic)
  {
    std::vector<std::string> result;
    for (const auto& [topic, payload] : iWatcher.Messages())
      if (topic == iTopic) result.push_back(payload);
    return result;
  }

  // The broker and its watcher outlive the engine, so the bridges and MQTT
  // connections stop before the broker does.
  TMosquittoBroker& StartBroker()
  {
    fBroker = std::make_unique<TMosquittoBroker>();
    fBroker->Start();
    return *fBroker;
  }
  TMQTTWatcher& Watch(const std::string& iFilter)
  {
    fWatcher = std::make_unique<TMQTTWatcher>(*fBroker, iFilter);
    return *fWatcher;
  }

  TTempDir fDir{"ordalink-mainroad"};
  TConnectionTypeRegistry fRegistry;
  std::unique_ptr<TMosquittoBroker> fBroker;
  std::unique_ptr<TMQTTWatcher> fWatcher;
  // Stops its connections and receivers before the rest goes.
  std::unique_ptr<TEngine> fEngine;
  // Last: leaves the engine's bus before the engine goes.
  std::unique_ptr<TBusRecorder> fRecorder;
};

// Tests that need the broker.
#define REQUIRE_MOSQUITTO() ORDALINK_REQUIRE(MosquittoAvailable(), "mosquitto (Debian package mosquitto)")

}  // namespace

// A write from the broker to one Dummy passes a scaling rule into another
// Dummy, whose new value goes back out on its own bridge; a Lua script on that
// value edits an extended parameter, whose text reaches the broker as well.
TEST_F(MainRoad, BrokerWriteThroughScaleRuleAndLuaBackToTheBroker)
{
  REQUIRE_MOSQUITTO();
  TMosquittoBroker& broker = StartBroker();
  TMQTTWatcher& watcher = Watch("road/#");

  Open(Fill(R"json({
    "Settings": {"MQTT": {"Host": "127.0.0.1", "Port": $PORT, "ClientPrefix": "road-"}},
    "Connections": [
      {"Type": "Dummy", "ID": "d1", "MQTT": {"TopicPrefix": "/road/one/"}, "Parameters": ["a,F"]},
      {"Type": "Dummy", "ID": "d2", "MQTT": {"Enabled": true, "TopicPrefix": "road/two"},
       "Parameters": ["b,F", "text,E,log:"]}
    ],
    "ConverterRules": {"Rules": [
      {"Description": "scale", "Source": "d1/a",
       "Destinations": [{"Parameter": "d2/b", "Conversions": [{"Type": "Scale", "Factor": 10, "Offset": 1}]}]},
      {"Description": "note", "Source": "d2/b", "LUAScript": "setparameter('d2', 'text/append', ' b=' .. valuestr)"}
    ]}
  })json",
            {{"$PORT", std::to_string(broker.Port())}}));
  ASSERT_TRUE(WaitSubscribed(broker, "road-d1"));
  ASSERT_TRUE(WaitSubscribed(broker, "road-d2"));
  // The initial text was reported before the bridge connected; it is sent once it is.
  ASSERT_TRUE(WaitUntil([&] { return watcher.Has("road/two/status/text/value", "log:"); }));

  ASSERT_EQ(broker.Publish("road/one/set/a", "2.5"), 0);
  WaitValue("d2", "b", "26");
  WaitValue("d2", "text/value", "log: b=26");
  ASSERT_TRUE(WaitUntil([&] { return watcher.Has("road/two/status/text/value", "log: b=26"); }));
  EXPECT_EQ(PayloadsOn(watcher, "road/one/status/a"), std::vector<std::string>{"2.5"});
  EXPECT_EQ(PayloadsOn(watcher, "road/two/status/b"), std::vector<std::string>{"26"});
  EXPECT_EQ(PayloadsOn(watcher, "road/two/status/text/value"), (std::vector<std::string>{"log:", "log: b=26"}));
  // The operation parameter itself reports nothing.
  EXPECT_TRUE(PayloadsOn(watcher, "road/two/status/text/append").empty());
  ExpectNoErrors();
}

// A bridge while the settings name no broker says so once; the broker set in
// the settings afterwards is taken by the running connection.
TEST_F(MainRoad, BridgeWithoutBrokerWaitsForTheSettings)
{
  REQUIRE_MOSQUITTO();
  TMosquittoBroker& broker = StartBroker();
  TMQTTWatcher& watcher = Watch("road/#");
  TEngine& engine = Open(Fill(R"json({
    "Settings": {"MQTT": {"Host": "", "Port": $PORT, "ClientPrefix": "road-"}},
    "Connections": [{"Type": "Dummy", "ID": "d1", "MQTT": {"TopicPrefix": "road/one"}, "Parameters": ["a,F"]}]
  })json",
                              {{"$PORT", std::to_string(broker.Port())}}));
  const auto bridgeLines = [&] {
    fRecorder->Drain();
    std::vector<std::string> lines;
    for (const TLogMessage& log : fRecorder->Logs())
      if (log.Text.starts_with("MQTT bridge")) lines.push_back(log.Text);
    return lines;
  };
  ASSERT_TRUE(WaitUntil([&] { return !bridgeLines().empty(); }));
  EXPECT_EQ(bridgeLines(), std::vector<std::string>{
                               "MQTT bridge: no broker host is set in the MQTT settings; nothing is mirrored until one is set"});

  TGlobalSettings settings = engine.Settings();
  settings.MQTTSettings.Host = "127.0.0.1";
  engine.SetSettings(settings);
  ASSERT_TRUE(WaitSubscribed(broker, "road-d1"));
  ASSERT_EQ(broker.Publish("road/one/set/a", "1.5"), 0);
  ASSERT_TRUE(WaitUntil([&] { return watcher.Has("road/one/status/a", "1.5"); }));
  ExpectNoErrors();
}

// Every pulse of a real Timer connection (a trigger, equal each time) drives
// a rule; a Dummy write arms a one-shot timer whose trigger comes back.
TEST_F(MainRoad, TimerPulsesAndOneShotDriveRulesIntoDummy)
{
  Open(R"json({
    "Connections": [
      {"Type": "Timer", "ID": "t", "MQTT": {"Enabled": false}, "Pulse": [{"Enabled": true, "Interval": 20}]},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["beats,E", "arm,I", "done,S"]}
    ],
    "ConverterRules": {"Folders": [{"Name": "timer", "Rules": [
      {"NoLogging": true, "Source": "t/pulse/1",
       "Destinations": [{"Parameter": "d/beats/append", "Conversions": [{"Type": "FixedValue", "Value": "|"}]}]},
      {"Source": "d/arm", "Destinations": [{"Parameter": "t/timer/2/start"}]},
      {"Source": "t/timer/2/trigger",
       "Destinations": [{"Parameter": "d/done", "Conversions": [{"Type": "FixedValue", "Value": "fired"}]}]}
    ]}]}
  })json");
  EXPECT_TRUE(WaitUntil([&] { return Value("d", "beats/value").value_or("").size() >= 5; }))
      << Value("d", "beats/value").value_or("(unknown)");
  EXPECT_EQ(Value("d", "beats/value").value_or("|").find_first_not_of('|'), std::string::npos);

  EXPECT_FALSE(Value("d", "done"));
  fEngine->SendSetParameterValue(TSetParameterValueMessage::Create("d", "arm", TParameterValue::FromInteger(30), ""));
  WaitValue("d", "done", "fired");
  WaitValue("t", "timer/2/start", "30");  // the start parameter echoes the delay
  ExpectNoErrors();
}

// A Scheduler connection on a fake local clock, on the engine's bus and cache,
// fires through a rule into a Dummy: once at the matching second, not again
// on a second tick within it, and again the next day.
TEST_F(MainRoad, SchedulerEventOnFakeClockReachesDummyThroughRule)
{
  TEngine& engine = Open(R"json({
    "Connections": [{"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["log,E"]}],
    "ConverterRules": {"Rules": [
      {"Source": "sched/event/1",
       "Destinations": [{"Parameter": "d/log/append", "Conversions": [{"Type": "FixedValue", "Value": "x"}]}]}
    ]}
  })json");

  std::mutex clockLock;
  TDateTime now = *EncodeDateTime({2026, 6, 10, 8, 29, 59, 200});
  const auto setNow = [&](TDateTime iTime) {
    std::lock_guard lock(clockLock);
    now = iTime;
  };

  TSchedulerConnectionConfigData config;
  config.ID = "sched";
  config.MQTTEnabled = false;
  TSchedulerEvent& event = config.Events[0];
  event.Enabled = true;
  event.Hour = ParseByteSet("8");
  event.Minute = ParseByteSet("30");
  event.Second = ParseByteSet("0");
  TConnectionContext context;
  context.MessageBus = &engine.MessageBus();
  context.ParameterCache = &engine.ParameterCache();
  context.Timings.LocalClock = [&] {
    std::lock_guard lock(clockLock);
    return now;
  };
  {
    TConnectionPtr connection = MakeConnection<TSchedulerConnection>(context, config);
    auto& scheduler = static_cast<TSchedulerConnection&>(*connection);
    connection->Start();
    EXPECT_EQ(scheduler.GetNextExecution(1), *EncodeDateTime({2026, 6, 10, 8, 30, 0, 0}));
    scheduler.Tick();  // not yet due

    setNow(*EncodeDateTime({2026, 6, 10, 8, 30, 0, 0}));
    scheduler.Tick();
    WaitValue("d", "log/value", "x");
    scheduler.Tick();  // the same second fires once
    EXPECT_EQ(scheduler.GetNextExecution(1), *EncodeDateTime({2026, 6, 11, 8, 30, 0, 0}));

    setNow(*EncodeDateTime({2026, 6, 11, 8, 30, 0, 400}));
    scheduler.Tick();
    WaitValue("d", "log/value", "xx");
    EXPECT_EQ(scheduler.GetNextExecution(1), *EncodeDateTime({2026, 6, 12, 8, 30, 0, 0}));
  }
  fRecorder->Drain();
  size_t triggers = 0;
  for (const TParameterStateChangeMessage& state : fRecorder->States())
    if (state.Connection == "sched" && state.Parameter == "event/1") ++triggers;
  EXPECT_EQ(triggers, 2u);
  WaitValue("d", "log/value", "xx");
  ExpectNoErrors();
}

// Every message of a steady stream at 1,000 per second passes a rule from one
// MQTT connection to another and reaches the broker, in order.
TEST_F(MainRoad, MQTTInToMQTTOutPassesEveryMessageInOrder)
{
  REQUIRE_MOSQUITTO();
  TMosquittoBroker& broker = StartBroker();
  TMQTTWatcher& watcher = Watch("feed/out");

  Open(Fill(R"json({
    "Connections": [
      {"Type": "MQTT", "ID": "in", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": $PORT,
       "ClientID": "road-in", "SubscribedTopics": ["feed/in"]},
      {"Type": "MQTT", "ID": "out", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": $PORT,
       "ClientID": "road-out", "PublishedTopics": ["feed/out"]}
    ],
    "ConverterRules": {"Rules": [
      {"NoLogging": true, "Description": "through", "Source": "in/feed/in",
       "Destinations": [{"Parameter": "out/feed/out"}]}
    ]}
  })json",
            {{"$PORT", std::to_string(broker.Port())}}));
  ASSERT_TRUE(WaitSubscribed(broker, "road-in"));
  ASSERT_TRUE(WaitUntil([&] { return fEngine->GetConnectionState("out").SubState == cssConnected; }));

  constexpr int cCount = 5000;
  TMQTTClient publisher(broker.Uri(), "road-feeder");
  publisher.Connect();
  auto due = std::chrono::steady_clock::now();
  for (int i = 0; i < cCount; ++i) {
    std::this_thread::sleep_until(due);
    due += 1ms;
    publisher.Publish("feed/in", std::to_string(i), false);
  }
  publisher.Disconnect();  // after what was queued

  EXPECT_TRUE(WaitUntil([&] { return watcher.Count() >= size_t(cCount); }, 20s)) << watcher.Count();
  const std::vector<std::string> payloads = PayloadsOn(watcher, "feed/out");
  ASSERT_EQ(payloads.size(), size_t(cCount));
  for (int i = 0; i < cCount; ++i)
    if (payloads[size_t(i)] != std::to_string(i)) {
      ADD_FAILURE() << "message " << i << " is " << payloads[size_t(i)];
      break;
    }
  ExpectNoErrors();
}

// Bridges and MQTT connections whose broker takes connections and never
// answers: their attempts wait on the reactor, not on threads, so an
// MQTT connection to a healthy broker carries a rule's value through and a
// TCP client of another type connects meanwhile, and the engine stops at once.
TEST_F(MainRoad, HealthyLinksConnectWhileManyAttemptsWaitOnASilentBroker)
{
  REQUIRE_MOSQUITTO();
  TMosquittoBroker& broker = StartBroker();
  TMQTTWatcher& watcher = Watch("feed/out");
  testutil::TSilentListener silent;
  testutil::TFakeTcpPeer router;
  const std::string silentPort = std::to_string(silent.Port());
  std::string waiting;
  for (int i = 0; i < 24; ++i) {
    const std::string n = std::to_string(i);
    waiting += R"(,{"Type": "Dummy", "ID": "d)" + n + R"(", "Parameters": ["x,I,1"]})";  // the bridge is on
    waiting += R"(,{"Type": "MQTT", "ID": "silent)" + n + R"(", "MQTT": {"Enabled": false}, "Host": "127.0.0.1",)" +
               R"("Port": )" + silentPort + "}";
  }
  Open(Fill(R"json({
    "Settings": {"MQTT": {"Host": "127.0.0.1", "Port": $SILENT}},
    "Connections": [
      {"Type": "MQTT", "ID": "in", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": $PORT,
       "ClientID": "road-in", "SubscribedTopics": ["feed/in"]},
      {"Type": "MQTT", "ID": "out", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": $PORT,
       "ClientID": "road-out", "PublishedTopics": ["feed/out"]},
      {"Type": "Videohub", "ID": "hub", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": $ROUTER}
      $WAITING
    ],
    "ConverterRules": {"Rules": [
      {"Description": "through", "Source": "in/feed/in", "Destinations": [{"Parameter": "out/feed/out"}]}
    ]}
  })json",
            {{"$PORT", std::to_string(broker.Port())},
             {"$SILENT", silentPort},
             {"$ROUTER", std::to_string(router.Port())},
             {"$WAITING", waiting}}));
  // Well within the silent broker's connect time-out (10 s): the attempts
  // to it are all still under way.
  ASSERT_TRUE(WaitSubscribed(broker, "road-in"));
  ASSERT_TRUE(WaitUntil([&] { return fEngine->GetConnectionState("out").SubState == cssConnected; }));
  ASSERT_EQ(broker.Publish("feed/in", "7"), 0);
  EXPECT_TRUE(WaitUntil([&] { return watcher.Has("feed/out", "7"); }));
  EXPECT_TRUE(router.WaitForConnections(1));
  EXPECT_NE(fEngine->GetConnectionState("silent0").SubState, cssConnected);

  const auto begin = std::chrono::steady_clock::now();
  fEngine->Finalize();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

// A Videohub router on a fake peer: a Dummy value routed by a rule becomes a
// routing block on the wire, and the router's report comes back through a
// second rule into the Dummy.
TEST_F(MainRoad, RuleDrivesAVideohubRouterAndItsReportComesBack)
{
  testutil::TFakeTcpPeer router;
  Open(R"json({
    "Connections": [
      {"Type": "Videohub", "ID": "hub", "MQTT": {"Enabled": false}, "Host": "127.0.0.1", "Port": )json" +
       std::to_string(router.Port()) + R"json(,
       "DeviceProperties": {"Outputs": {"Count": 2, "Labels": ["TX", "Rec"]}}},
      {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["source,I", "shown,I"]}
    ],
    "ConverterRules": {"Rules": [
      {"Source": "d/source", "Destinations": [{"Parameter": "hub/output/1/routing"}]},
      {"Source": "hub/output/1/routing", "Destinations": [{"Parameter": "d/shown"}]}
    ]}
  })json");
  ASSERT_TRUE(router.WaitForConnections(1));
  ASSERT_TRUE(WaitUntil([&] { return fEngine->GetConnectionState("hub").SubState == cssConnected; }));
  fEngine->SendSetParameterValue(TSetParameterValueMessage::Create("d", "source", TParameterValue::FromInteger(6), ""));
  ASSERT_TRUE(router.WaitForReceived("VIDEO OUTPUT ROUTING:\r\n1 6\r\n\r\n"));
  router.Send("ACK:\n\nVIDEO OUTPUT ROUTING:\n1 6\n\n");
  WaitValue("d", "shown", "6");
  ExpectNoErrors();
}

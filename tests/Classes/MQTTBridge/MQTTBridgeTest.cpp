// The MQTT bridge of parameter connections against a real broker: naming,
// values out, writes in, reconnects, refused logins, TLS and the queue bound.

#include "support/Requirements.h"
#include "support/BusRecorder.h"
#include "support/ConnectionsOnBus.h"
#include "Classes/Connections/MQTTBridge.h"
#include "Classes/Storage/PersistentStorage.h"
#include "support/MQTTWatcher.h"
#include "support/MosquittoBroker.h"
#include "support/TestConnection.h"

#include "Classes/Net/MQTTClient.h"
#include "Classes/Parameters/ParameterInfo.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

using testutil::TMosquittoBroker;
using testutil::TMQTTWatcher;
using namespace std::chrono_literals;

// Each case gives the global prefix from the settings, then the connection's topic prefix, client
// ID and connection ID. The cases show the order of choice. A topic prefix wins over a client ID,
// and a client ID wins over the connection ID. For example, "studio" with client ID "cid" gives
// "studio/cid", while adding topic prefix "a/b" gives "studio/a/b".
TEST(MQTTBridgeNaming, PrefixClientIdAndUri)
{
  struct TCase {
    const char* GlobalPrefix;
    const char* TopicPrefix;
    const char* ClientID;
    const char* ConnectionID;
    const char* Expected;
  };
  // The second case shows slashes at the ends of a topic prefix are dropped ("/desk/" becomes
  // "desk"). The blank-and-slash case fixes how both parts are trimmed before they are joined.
  // All-empty input yields an empty prefix rather than a lone slash.
  const TCase cases[] = {
      {"studio", "", "", "dhd1", "studio/dhd1"},
      {"", "/desk/", "", "dhd1", "desk"},
      {"", "", "cid", "dhd1", "cid"},
      {"studio", "", "cid", "dhd1", "studio/cid"},
      {"studio", "a/b", "cid", "dhd1", "studio/a/b"},
      {" /studio", "/ x / ", "", "dhd1", "studio// x"},
      {"", "", "", "", ""},
  };
  // The streamed values name the failing case, since a loop of EXPECTs otherwise reports only the
  // line.
  for (const TCase& c : cases) {
    TMQTTSettings settings;
    settings.Prefix = c.GlobalPrefix;
    EXPECT_EQ(TMQTTBridge::MakeTopicPrefix(settings, c.TopicPrefix, c.ClientID, c.ConnectionID), c.Expected)
        << c.GlobalPrefix << "|" << c.TopicPrefix << "|" << c.ClientID;
  }

  // The client ID is the client prefix plus the connection's client ID, or its connection ID when
  // that is empty. For example, "ol-" with "" and "dhd1" gives "ol-dhd1".
  TMQTTSettings settings;
  settings.Host = "broker";
  settings.Port = 8883;
  settings.ClientPrefix = "ol-";
  EXPECT_EQ(MQTTBridgeClientID(settings, "", "dhd1"), "ol-dhd1");
  EXPECT_EQ(MQTTBridgeClientID(settings, "desk", "dhd1"), "ol-desk");
  // The scheme follows UseTLS alone: tcp without TLS and ssl with it, with host and port
  // unchanged.
  EXPECT_EQ(MQTTBridgeServerURI(settings), "tcp://broker:8883");
  settings.UseTLS = true;
  EXPECT_EQ(MQTTBridgeServerURI(settings), "ssl://broker:8883");
}

// Topics to publish must be non-empty and free of the wildcards + and #. The rejected cases also
// cover an embedded NUL, invalid UTF-8, and 70000 bytes, which is over the MQTT topic length limit
// of 65535.
TEST(MQTTBridgeNaming, PublishableTopicsAndFilters)
{
  EXPECT_TRUE(IsPublishableTopic("p/status/fader/1/level"));
  EXPECT_FALSE(IsPublishableTopic(""));
  EXPECT_FALSE(IsPublishableTopic("p/status/a+b"));
  EXPECT_FALSE(IsPublishableTopic("p/status/#"));
  // The explicit length of 5 keeps the embedded NUL; a plain literal would stop at it.
  EXPECT_FALSE(IsPublishableTopic(std::string("p/a\0b", 5)));
  EXPECT_FALSE(IsPublishableTopic("p/\xff"));
  EXPECT_FALSE(IsPublishableTopic(std::string(70000, 'a')));
  EXPECT_TRUE(IsSubscribableFilter("p/set/#"));
  // In a filter, # is allowed only as the last level, and "\xc3" is an incomplete UTF-8 sequence.
  EXPECT_FALSE(IsSubscribableFilter("p/#/x"));
  EXPECT_FALSE(IsSubscribableFilter("p/\xc3"));
}

namespace {

// The fixture builds connections through the shared context fContext and reads their logs from
// fRecorder. Each test starts its own broker.
class MQTTBridge : public ::testing::Test, protected TConnectionsOnBus {
protected:

  void SetUp() override
  {
    // Every test here needs a real mosquitto broker, so the test stops here when it is absent,
    // naming the package to install.
    ORDALINK_REQUIRE(testutil::MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  }

  // Settings and factory for iBroker; Host may be changed afterwards.
  void UseBroker(const TMosquittoBroker& iBroker, TMQTTBridgeOptions iOptions = {})
  {
    // The broker address and the global prefix "studio" go into the shared settings. This is why
    // every expected topic starts with "studio/".
    fContext.MQTTSettings.Host = iBroker.Host();
    fContext.MQTTSettings.Port = iBroker.Port();
    fContext.MQTTSettings.Prefix = "studio";
    // These short reconnect timings let the restart and failure tests see several retries within
    // their waits. They override whatever the caller set for Timings.
    iOptions.Timings.Reconnect.RetryInterval = 200ms;
    iOptions.Timings.Reconnect.MinLostDelay = 50ms;
    iOptions.Timings.Reconnect.MaxLostDelay = 200ms;
    iOptions.Timings.Reconnect.LinkCheckInterval = 50ms;
    iOptions.Timings.ConnectTimeout = 2;
    // The factory is stored in the context, so UseBroker must run before Make. Settings changed
    // after it but before Make still reach the new connection, as the TLS and login tests rely on.
    fContext.MQTTBridgeFactory = MakeMQTTBridgeFactory(std::move(iOptions));
  }

  TTestConnection& Make(std::string_view iConfig)
  {
    return AddConnection<TTestConnection>(iConfig);
  }

  // dynamic_cast to a reference throws std::bad_cast for any other bridge type. Callers must know
  // the bridge exists, because a null one is dereferenced here.
  TMQTTBridge& BridgeOf(TTestConnection& iConnection)
  {
    return dynamic_cast<TMQTTBridge&>(*iConnection.GetMQTTBridge());
  }

  // The match needs the exact text at the given level; a longer message with the same start does
  // not count.
  bool WaitForLog(TLogLevel iLevel, const std::string& iText, std::chrono::milliseconds iTimeout = 20s)
  {
    return testutil::WaitUntil(
        [&] {
          for (const TLogMessage& log : fRecorder.Logs())
            if (log.Level == iLevel && log.Text == iText) return true;
          return false;
        },
        iTimeout);
  }
  // The log so far and the process's threads by name, for a failed wait.
  std::string Diagnosis()
  {
    // This is only read after a failed wait, to show where the bridge got to and which threads
    // were still running.
    std::string text = "log:\n";
    for (const TLogMessage& log : fRecorder.Logs()) text += "  " + log.Text + "\n";
    text += "threads:";
    // It is Linux-only: each entry under /proc/self/task is a thread, and its comm file holds the
    // thread's name.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      text += " [" + name + "]";
    }
    return text;
  }
  size_t CountLogs(const std::string& iPrefix)
  {
    size_t count = 0;
    // rfind at position 0 is a starts-with test, so the prefix may be followed by any detail.
    for (const TLogMessage& log : fRecorder.Logs())
      if (log.Text.rfind(iPrefix, 0) == 0) ++count;
    return count;
  }

  void Report(TTestConnection& iConnection, const std::string& iName, const std::string& iValue)
  {
    // Values always go in as strings, so the payloads the watcher sees equal iValue exactly.
    iConnection.UpdateParameter(iName, TParameterValue::FromString(iValue), false);
  }

};

}  // namespace

TEST_F(MQTTBridge, ValuesGoToStatusTopicsAndSetTopicsBecomeWrites)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  // With Echo set, a write from the broker comes back as a status value, as the check on "0.25"
  // below shows.
  TTestConnection& connection = Make(R"({"ID":"dhd1","Echo":true})");
  ASSERT_NE(connection.GetMQTTBridge(), nullptr);
  EXPECT_EQ(BridgeOf(connection).Prefix(), "studio/dhd1");
  // With no client prefix and no client ID, the client ID is the bare connection ID.
  EXPECT_EQ(BridgeOf(connection).ClientID(), "dhd1");

  // The watcher subscribes before Start, so no status message can be published before it listens.
  TMQTTWatcher watcher(broker, "studio/dhd1/status/#");
  connection.Start();
  ASSERT_TRUE(WaitForLog(llInfo, "MQTT bridge connected"));

  connection.UpdateParameter("fader/1/level", TParameterValue::FromFloat(0.5), false);
  connection.UpdateParameter("fader/1/on", TParameterValue::FromBoolean(true), false);
  // Messages arrive in report order. A float of 0.5 is sent as "0.5" and a boolean as "true".
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 2; }));
  EXPECT_EQ(watcher.Messages()[0], TMQTTWatcher::TMessage("studio/dhd1/status/fader/1/level", "0.5"));
  EXPECT_EQ(watcher.Messages()[1], TMQTTWatcher::TMessage("studio/dhd1/status/fader/1/on", "true"));

  // A write from the broker arrives as a string value and, echoed, goes out again.
  ASSERT_EQ(broker.Publish("studio/dhd1/set/fader/1/level", "0.25"), 0);
  // Topic matching is case-sensitive: "DHD1" is another connection's prefix, and its write must
  // never be delivered.
  ASSERT_EQ(broker.Publish("studio/DHD1/set/fader/1/level", "0.75"), 0);  // another prefix: ignored
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  const TSetParameterInfo write = connection.Writes()[0];
  EXPECT_EQ(write.Parameter, "fader/1/level");
  ASSERT_EQ(write.Value.ValueType, pvtString);
  EXPECT_EQ(write.Value.AsString(), "0.25");
  // A write from the broker carries no source connection.
  EXPECT_TRUE(write.SourceConnection.empty());
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Has("studio/dhd1/status/fader/1/level", "0.25"); }));

  // The ignored write is not delivered: a later one is the second write.
  ASSERT_EQ(broker.Publish("studio/dhd1/set/x", "1"), 0);
  ASSERT_TRUE(connection.WaitForWriteCount(2));
  EXPECT_EQ(connection.Writes()[1].Parameter, "x");
}

// A write larger than the value limit is skipped as it arrives, said as any
// write over the limit is, and the bridge takes the next one.
TEST_F(MQTTBridge, WriteOverTheValueLimitIsSkippedAndTheBridgeStays)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  connection.Start();
  ASSERT_TRUE(WaitForLog(llInfo, "MQTT bridge connected"));
  ASSERT_TRUE(testutil::WaitUntil([&] {
    // The write is sent only once the broker has logged the bridge's subscription. Messages
    // published earlier are not kept for the bridge and would be lost, failing the wait.
    return testutil::ReadFile(broker.LogFile()).find("Received SUBSCRIBE from c1") != std::string::npos;
  }));
  TMQTTClient writer(broker.Uri(), "");
  writer.Connect();
  // The payload is one byte over the limit, which the warning shows is 1048576 bytes.
  writer.Publish("studio/c1/set/big", std::string(cMaxParameterValueSize + 1, 'x'), false);
  writer.Publish("studio/c1/set/small", "1", false);
  // Only "small" is written. The oversized value is dropped before it becomes a write, and it does
  // not end the session, as the last check shows.
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  EXPECT_EQ(connection.Writes()[0].Parameter, "small");
  EXPECT_TRUE(WaitForLog(llWarning, "Error setting big: the value has 1048577 bytes, more than the limit of 1048576 bytes"))
      << Diagnosis();
  EXPECT_EQ(CountLogs("MQTT bridge connection lost"), 0u);
}

TEST_F(MQTTBridge, InvalidTopicNamesAreSkippedWithOneWarningAndTheBridgeStays)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  connection.Start();
  ASSERT_TRUE(WaitForLog(llInfo, "MQTT bridge connected"));

  // Each invalid name is reported three times, yet the counts below expect one warning per
  // distinct topic.
  for (int i = 0; i < 3; ++i) {
    Report(connection, "a+b", "1");
    Report(connection, "level/#", "1");
    Report(connection, std::string("nul\0x", 5), "1");
  }
  Report(connection, "ok", "2");
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Has("studio/c1/status/ok", "2"); }));
  fRecorder.Drain();
  // Only the valid "ok" value reached the broker; none of the nine invalid reports were published.
  EXPECT_EQ(watcher.Count(), 1u);
  EXPECT_EQ(CountLogs("MQTT bridge: \"studio/c1/status/a+b\" is not a valid topic"), 1u);
  EXPECT_EQ(CountLogs("MQTT bridge: \"studio/c1/status/level/#\" is not a valid topic"), 1u);
  EXPECT_EQ(CountLogs("MQTT bridge connection lost"), 0u);
  EXPECT_TRUE(BridgeOf(connection).IsConnected());
}

TEST_F(MQTTBridge, ValuesReportedBeforeTheConnectionAreSentInOrder)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  // The 50 reports go to five names by i % 5; for example, i = 7 reports "7" to n2. All of them
  // stay queued before Start, because the default bound does not merge values of the same topic
  // here.
  for (int i = 0; i < 50; ++i) Report(connection, "n" + std::to_string(i % 5), std::to_string(i));
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 50u);

  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 50; }));
  const auto messages = watcher.Messages();
  // Every queued value goes out once connected, in report order, including the ten per topic.
  for (int i = 0; i < 50; ++i)
    EXPECT_EQ(messages[i], TMQTTWatcher::TMessage("studio/c1/status/n" + std::to_string(i % 5), std::to_string(i)));
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 0u);
}

TEST_F(MQTTBridge, FullQueueKeepsTheNewestValuePerTopicWithOneWarning)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTBridgeOptions options;
  options.MaxQueuedMessages = 3;
  UseBroker(broker, options);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  Report(connection, "a", "1");
  Report(connection, "b", "1");
  Report(connection, "c", "1");
  // With three entries held, the queue is full. Replacing a value in place keeps a's position:
  // after a=2, b=2 and a=3 the queue is a3, b2, c1. Then d evicts a, leaving b2, c1, d1, exactly
  // what the watcher expects.
  Report(connection, "a", "2");  // full: replaces a's value
  Report(connection, "b", "2");
  Report(connection, "a", "3");
  Report(connection, "d", "1");  // a new topic pushes out the oldest entry (a)
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 3u);
  fRecorder.Drain();
  // Several reports overflowed, but the bound is warned about once.
  EXPECT_EQ(CountLogs("MQTT bridge: more than 3 values waiting for the broker"), 1u);

  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 3; }));
  EXPECT_EQ(watcher.Messages(), (std::vector<TMQTTWatcher::TMessage>{{"studio/c1/status/b", "2"},
                                                                     {"studio/c1/status/c", "1"},
                                                                     {"studio/c1/status/d", "1"}}));
  // Drained: the queue keeps every value again.
  Report(connection, "e", "1");
  Report(connection, "e", "2");
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 5; }));
  EXPECT_TRUE(watcher.Has("studio/c1/status/e", "1"));
  EXPECT_TRUE(watcher.Has("studio/c1/status/e", "2"));
}

// Large values fill the queue by bytes long before its count bound: the same
// rule then keeps the newest value of each topic.
TEST_F(MQTTBridge, QueueFullOfBytesKeepsTheNewestValuePerTopicWithOneWarning)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTBridgeOptions options;
  // Each value is 1000 bytes, so three entries stay under 3500 bytes and a fourth does not. The
  // queue reaches its byte bound while its count bound is still far off.
  options.MaxQueuedBytes = 3500;  // three values of 1000 bytes with their topics, not four
  UseBroker(broker, options);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  // The first character marks the version of the value; 999 dots bring it to 1000 bytes.
  const auto value = [](char iMark) { return std::string(1, iMark) + std::string(999, '.'); };
  const std::pair<const char*, char> cReports[] = {{"a", '1'}, {"b", '1'}, {"c", '1'}, {"a", '2'},
                                                   {"b", '2'}, {"a", '3'}, {"d", '1'}};
  for (const auto& [name, mark] : cReports) Report(connection, name, value(mark));
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 3u);
  fRecorder.Drain();
  EXPECT_EQ(CountLogs("MQTT bridge: more than 3500 bytes waiting for the broker"), 1u);

  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 3; }));
  EXPECT_EQ(watcher.Messages(), (std::vector<TMQTTWatcher::TMessage>{{"studio/c1/status/b", value('2')},
                                                                     {"studio/c1/status/c", value('1')},
                                                                     {"studio/c1/status/d", value('1')}}));
}

// A value the broker refuses while the link stands stays first in the queue;
// it and every value behind it go out, in order, after the next connect.
TEST_F(MQTTBridge, RefusedValueWaitsForTheNextConnection)
{
  TMosquittoBroker broker;
  broker.Start();
  TMQTTBridgeOptions options;
  // A bound of 2 makes the ten later reports merge into one entry for "later", which is how the
  // count stays at 2 below.
  options.MaxQueuedMessages = 2;
  std::atomic<int> refusals{0};
  std::atomic<bool> watching{true};  // false: the broker restarts, hold sends until a watcher is back
  // The publisher hook stands in for the bridge's own publish call. refusals++ == 0 is true only
  // on the first try, so "bad" is refused once and accepted after that.
  options.Publisher = [&](TMQTTClient& iClient, const TMQTTMessage& iMessage) {
    if (iMessage.Topic == "studio/c1/status/bad" && refusals++ == 0)
      throw EMQTTException("MQTTClient_publish: refused for the test (-1)");
    // While the broker restarts, sends are held here. Otherwise the reconnected bridge could
    // publish before the new watcher subscribes, and the check would miss messages.
    testutil::WaitUntil([&] { return watching.load(); });
    iClient.Publish(iMessage.Topic, std::string(iMessage.Payload.begin(), iMessage.Payload.end()), iMessage.Retain);
  };
  UseBroker(broker, options);
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(connection).IsConnected(); }));

  Report(connection, "a", "1");
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 1; }));
  Report(connection, "bad", "2");
  ASSERT_TRUE(testutil::WaitUntil([&] { return refusals.load() == 1; }));
  // These reports are made while "bad" waits at the head of the queue. With the bound of 2 only
  // the newest, "9", is kept behind it.
  for (int i = 0; i < 10; ++i) Report(connection, "later", std::to_string(i));
  ASSERT_TRUE(WaitForLog(llWarning, "MQTT bridge: publishing \"studio/c1/status/bad\" failed: "
                                    "MQTTClient_publish: refused for the test (-1)"));
  // Held, not dropped; the queue keeps its bound (the newest value per topic).
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 2u);
  EXPECT_TRUE(BridgeOf(connection).IsConnected());
  // The refusal neither ended the session nor let anything behind "bad" jump ahead: the watcher
  // still holds only "a".
  EXPECT_EQ(watcher.Count(), 1u);

  // The next connection sends what waited.
  watching = false;
  broker.Stop();
  broker.Start();
  TMQTTWatcher after(broker, "studio/c1/status/#");
  watching = true;
  ASSERT_TRUE(testutil::WaitUntil([&] { return after.Count() >= 2; }));
  // After the reconnect the waiting value goes out first, then the newest "later", and the queue
  // empties.
  EXPECT_EQ(after.Messages(), (std::vector<TMQTTWatcher::TMessage>{{"studio/c1/status/bad", "2"},
                                                                   {"studio/c1/status/later", "9"}}));
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 0u);
}

TEST_F(MQTTBridge, ReconnectsAfterTheBrokerRestarts)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  TTestConnection& connection = Make(R"({"ID":"c1","Echo":true})");
  connection.Start();
  // Connected and subscribed ("MQTT bridge connected" is logged before the
  // subscription, which waits for the broker's answer).
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(connection).IsConnected(); }));

  broker.Stop();
  // Exactly one loss is logged, even though the broker stays down across several retries.
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("MQTT bridge connection lost: ") == 1; })) << Diagnosis();
  // At least one failed retry shows the bridge keeps trying while the broker is down.
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("MQTT bridge connection failed: ") >= 1; })) << Diagnosis();
  Report(connection, "while-down", "1");

  broker.Start();
  TMQTTWatcher watcher(broker, "studio/c1/status/#");
  // Nothing checks the value reported while the broker was down. Only later traffic and writes are
  // checked.
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(connection).IsConnected(); }));
  // Later values arrive, and the subscription for writes is made again.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    Report(connection, "after", "2");
    return watcher.Has("studio/c1/status/after", "2");
  }));
  // The write is published again on each poll until the bridge's renewed subscription delivers it.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    broker.Publish("studio/c1/set/w", "3");
    return connection.WriteCount() >= 1;
  }));
  EXPECT_EQ(connection.Writes()[0].Parameter, "w");
}

// The bridge failing is the bridge's error: the connection's own reason stays
// its last error, and the bridge's goes once the bridge is connected.
TEST_F(MQTTBridge, ItsErrorIsKeptApartFromTheConnectionsOwn)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  // The broker is stopped before the connection is made, so its bridge can only fail.
  broker.Stop();
  // The config's LinkError gives the test connection its own error text, independent of the
  // bridge.
  TTestConnection& connection = Make(R"({"ID":"c1","LinkError":"Unable to connect: Connection refused"})");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("MQTT bridge connection failed: ") >= 1; })) << Diagnosis();
  EXPECT_EQ(connection.GetLastError(), "Unable to connect: Connection refused");
  EXPECT_TRUE(connection.GetBridgeError().starts_with("MQTT bridge connection failed: ")) << connection.GetBridgeError();

  broker.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(connection).IsConnected(); }));
  // Connecting clears only the bridge's error; the connection's own error stays as it was.
  EXPECT_EQ(connection.GetBridgeError(), "");
  EXPECT_EQ(connection.GetLastError(), "Unable to connect: Connection refused");
}

TEST_F(MQTTBridge, RefusedLoginIsLoggedAndRetried)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Password);
  broker.Start();
  UseBroker(broker);
  fContext.MQTTSettings.User = broker.User();
  fContext.MQTTSettings.Password = "wrong";
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  connection.Start();
  // A refused login is logged as an error, and a second identical failure shows it is retried.
  ASSERT_TRUE(WaitForLog(llError, "MQTT bridge connection failed: Connection refused: Not authorized"));
  ASSERT_TRUE(testutil::WaitUntil(
      [&] { return CountLogs("MQTT bridge connection failed: Connection refused: Not authorized") >= 2; }));
  // The wrong password must never appear in any log text.
  for (const TLogMessage& log : fRecorder.Logs()) EXPECT_EQ(log.Text.find("wrong"), std::string::npos) << log.Text;

  // Settings are read when a connection is made, so only the second connection uses the right
  // password.
  fContext.MQTTSettings.Password = broker.Password();
  TTestConnection& right = Make(R"({"ID":"c2"})");
  right.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(right).IsConnected(); }));
}

TEST_F(MQTTBridge, TlsWithTheTestCaConnectsAndAWrongHostNameIsRefused)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  TMQTTBridgeOptions options;
  options.TrustStore = broker.CaFile();
  UseBroker(broker, options);
  fContext.MQTTSettings.UseTLS = true;
  // The bridge and the watcher both use "localhost", the name in the broker's certificate.
  fContext.MQTTSettings.Host = "localhost";  // the name in the broker's certificate
  TTestConnection& good = Make(R"({"ID":"good"})");
  EXPECT_EQ(BridgeOf(good).ServerURI(), "ssl://localhost:" + std::to_string(broker.Port()));
  TMQTTWatcher watcher(broker, "studio/good/status/#", "ssl://localhost:" + std::to_string(broker.Port()));
  good.Start();
  // The report is repeated until the watcher, connecting over TLS as well, has seen it.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    Report(good, "x", "1");
    return watcher.Has("studio/good/status/x", "1");
  }));

  // The CA is trusted, but this host name does not match the certificate, so the handshake must be
  // refused.
  fContext.MQTTSettings.Host = "127.0.0.1";  // trusted CA, but not the certificate's name
  TTestConnection& wrong = Make(R"({"ID":"wrong"})");
  wrong.Start();
  // This waits for any error-level connection failure; the good connection above has already
  // connected.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    for (const TLogMessage& log : fRecorder.Logs())
      if (log.Level == llError && log.Text.rfind("MQTT bridge connection failed: ", 0) == 0) return true;
    return false;
  }));
  EXPECT_FALSE(BridgeOf(wrong).IsConnected());
}

TEST_F(MQTTBridge, TlsWithTheCAFileOfTheSettings)
{
  TMosquittoBroker broker(TMosquittoBroker::TMode::Tls);
  broker.Start();
  // With no trust store in the options, the CA file from the settings is the only one that can
  // verify the broker.
  UseBroker(broker);  // no CA in the options: only the settings name one
  fContext.MQTTSettings.UseTLS = true;
  fContext.MQTTSettings.Host = "localhost";
  fContext.MQTTSettings.CAFile = broker.CaFile();
  TTestConnection& good = Make(R"({"ID":"good"})");
  good.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return BridgeOf(good).IsConnected(); }));

  fContext.MQTTSettings.CAFile = "/nonexistent/ca.pem";
  TTestConnection& missing = Make(R"({"ID":"missing"})");
  missing.Start();
  // The failure names the unreadable path and the system's reason for it.
  ASSERT_TRUE(WaitForLog(llError, "MQTT bridge connection failed: CA file \"/nonexistent/ca.pem\" cannot be read: "
                                  "No such file or directory"));
  EXPECT_FALSE(BridgeOf(missing).IsConnected());
}

TEST_F(MQTTBridge, BridgeOffOrNoFactoryMeansNoBridge)
{
  TMosquittoBroker broker;
  // The broker is never started; the cases only check whether a bridge is created.
  UseBroker(broker);
  TTestConnection& off = Make(R"({"ID":"c1","MQTT":{"Enabled":false}})");
  EXPECT_EQ(off.GetMQTTBridge(), nullptr);
  // Without a factory, a connection that does not turn the bridge off still gets no bridge.
  fContext.MQTTBridgeFactory = nullptr;
  TTestConnection& noFactory = Make(R"({"ID":"c2"})");
  EXPECT_EQ(noFactory.GetMQTTBridge(), nullptr);
}

// Without a broker host the bridge says so once instead of failing every few
// seconds, and connects as soon as the settings name a broker.
TEST_F(MQTTBridge, NoBrokerHostIsSaidOnceAndASetBrokerIsTaken)
{
  TMosquittoBroker broker;
  broker.Start();
  UseBroker(broker);
  // Clearing the host after UseBroker keeps the factory and prefix but leaves the bridge without a
  // broker.
  fContext.MQTTSettings.Host.clear();
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  connection.Start();
  ASSERT_TRUE(WaitForLog(llWarning,
                         "MQTT bridge: no broker host is set in the MQTT settings; nothing is mirrored until one is set"));
  // With no broker there is nowhere to send, so the value is not queued.
  Report(connection, "before", "1");  // nowhere to go: not kept
  // 500 ms spans more than two retry intervals of 200 ms. The single "MQTT bridge" log proves the
  // missing host is not retried and reported again.
  std::this_thread::sleep_for(500ms);  // more than two retry intervals
  EXPECT_EQ(CountLogs("MQTT bridge"), 1u) << Diagnosis();
  EXPECT_EQ(BridgeOf(connection).QueuedCount(), 0u);

  // Settings without a host change nothing; a broker is taken at once.
  TMQTTSettings settings = fContext.MQTTSettings;
  // Passing settings that still have no host must not log again or start anything.
  BridgeOf(connection).SettingsChanged(settings);
  settings.Host = broker.Host();
  settings.Prefix = "air";
  TMQTTWatcher watcher(broker, "air/c1/status/#");
  // A host and a new prefix take effect at once: the bridge connects and publishes under "air/".
  BridgeOf(connection).SettingsChanged(settings);
  ASSERT_TRUE(WaitForLog(llInfo, "MQTT bridge connected")) << Diagnosis();
  Report(connection, "after", "2");
  ASSERT_TRUE(testutil::WaitUntil([&] { return watcher.Count() >= 1; }));
  EXPECT_EQ(watcher.Messages(), (std::vector<TMQTTWatcher::TMessage>{{"air/c1/status/after", "2"}}));

  // A bridge with its broker keeps it.
  settings.Host = "192.0.2.1";
  BridgeOf(connection).SettingsChanged(settings);
  EXPECT_EQ(BridgeOf(connection).ServerURI(), "tcp://127.0.0.1:" + std::to_string(broker.Port()));
  EXPECT_EQ(CountLogs("MQTT bridge: no broker"), 1u);
}

TEST_F(MQTTBridge, StopsCleanlyWhileTheBrokerIsUnreachable)
{
  TMosquittoBroker broker;  // never started: nothing listens on its port
  UseBroker(broker);
  // A free port guarantees a refused connection, since the broker object never listens.
  fContext.MQTTSettings.Port = testutil::FreeTcpPort();
  TTestConnection& connection = Make(R"({"ID":"c1"})");
  connection.Start();
  ASSERT_TRUE(testutil::WaitUntil([&] { return CountLogs("MQTT bridge connection failed: ") >= 2; }));
  // Each failure names the broker and the cause (not the library's "Generic error (-1)").
  const std::string failure = "MQTT bridge connection failed: Cannot connect to the broker " +
                              fContext.MQTTSettings.Host + ":" + std::to_string(fContext.MQTTSettings.Port) +
                              ": Connection refused";
  for (const TLogMessage& log : fRecorder.Logs()) {
    if (log.Text.starts_with("MQTT bridge connection failed: ")) {
      // Every failure message names the broker's host and port with the system's cause.
      EXPECT_EQ(log.Text, failure);
    }
  }
  Report(connection, "x", "1");
  connection.Stop();
  Report(connection, "y", "1");  // after the stop: ignored
  // After the stop the queue is expected empty, including "x" reported before it. The ternary
  // keeps the check from dereferencing a bridge that is no longer there.
  EXPECT_EQ(connection.GetMQTTBridge() ? BridgeOf(connection).QueuedCount() : 0u, 0u);
}

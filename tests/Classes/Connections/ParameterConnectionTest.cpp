// Parameter connections on a real bus: reporting values, the status parameter,
// the write queue, logging, the MQTT bridge hook and the ordered stop.

#include "support/BusRecorder.h"
#include "support/ConnectionsOnBus.h"
#include "Classes/Connections/BaseParameterConnection.h"
#include "Classes/Storage/PersistentStorage.h"
#include "support/TestConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <thread>

namespace {

// Fixture that builds TTestConnection objects on a real bus from TConnectionsOnBus. fRecorder
// collects what the connections publish, and fBus and fContext come from the same base.
class ParameterConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:

  // A test connection (not started) from its configuration text; the
  // configuration object lives as long as the fixture.
  TTestConnection& Make(std::string_view iConfig)
  {
    return AddConnection<TTestConnection>(iConfig);
  }
  // If Start throws, the exception reaches the caller. The connection stays registered with the
  // fixture from Make, so later calls such as Stop still have an object to act on.
  TTestConnection& MakeStarted(std::string_view iConfig)
  {
    TTestConnection& connection = Make(iConfig);
    connection.Start();
    return connection;
  }

  // Publishes a set-parameter message as a rule would, with fixed source fields ("src",
  // "src/param", 0.5, "rule") that tests compare against. Delivery to the connection is
  // asynchronous, so callers wait with WaitForWriteCount before they check anything.
  void PublishWrite(std::string iConnection, std::string iParameter, TParameterValue iValue)
  {
    fBus.PublishData(TSimpleMQGuid{}, TSetParameterValueMessage::CreateWithSource(
                                          std::move(iConnection), std::move(iParameter), std::move(iValue), "src",
                                          "src/param", TParameterValue::FromFloat(0.5), "rule"));
  }

  // Drains the recorder first so that states published before the call are counted. The filter
  // keeps the recorder's order, which later tests index by position.
  std::vector<TParameterStateChangeMessage> StatesOf(std::string_view iParameter)
  {
    fRecorder.Drain();
    std::vector<TParameterStateChangeMessage> result;
    for (const auto& state : fRecorder.States())
      if (state.Parameter == iParameter) result.push_back(state);
    return result;
  }

};

}  // namespace

TEST_F(ParameterConnection, ChangeTestComparesOnlyWithValuesReportedWithTheTest)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  struct TStep {
    int64_t Value;
    bool OnlyIfChanged;
    bool Publishes;
  };
  // Each step reports one value and says whether a state message must follow. A report with the
  // change test is compared only with the last value that was also reported with the test.
  const TStep steps[] = {
      {1, true, true},    // first report with the test
      {1, true, false},   // equal: nothing
      {1, false, true},   // without the test: always
      {1, true, false},   // the untested report did not touch the last value
      {2, false, true},   //
      {1, true, false},   // still compared with the last tested value (1)
      {2, true, true},    //
  };
  // Running total of state messages expected for "level", checked after each step.
  size_t expected = 0;
  for (size_t i = 0; i < std::size(steps); ++i) {
    connection.UpdateParameter("level", TParameterValue::FromInteger(steps[i].Value), steps[i].OnlyIfChanged);
    expected += steps[i].Publishes ? 1 : 0;
    EXPECT_EQ(StatesOf("level").size(), expected) << "after step " << i;
  }
  // An integer 1 and a float 1.0 are different values.
  connection.UpdateParameter("level", TParameterValue::FromFloat(2.0), true);
  EXPECT_EQ(StatesOf("level").size(), expected + 1);
}

TEST_F(ParameterConnection, ReportedStateCarriesValueAndIncreasingSequenceAcrossConnections)
{
  TTestConnection& first = MakeStarted(R"({"ID":"a"})");
  TTestConnection& second = MakeStarted(R"({"ID":"b"})");
  // The two connections report alternately from one thread. The checks below require UpdateSeq to
  // rise across both connections, so the sequence is not kept per connection.
  for (int i = 0; i < 50; ++i) {
    first.UpdateParameter("x", TParameterValue::FromInteger(i), false);
    second.UpdateParameter("x", TParameterValue::FromInteger(i), false);
  }
  const std::vector<TParameterStateChangeMessage> states = StatesOf("x");
  // Without the change test all 100 reports publish, including repeated values. The bus keeps
  // their order, a then b.
  ASSERT_EQ(states.size(), 100u);
  for (size_t i = 0; i < states.size(); ++i) {
    EXPECT_EQ(states[i].Connection, i % 2 == 0 ? "a" : "b");
    EXPECT_TRUE(states[i].State.ValueKnown);
    EXPECT_EQ(states[i].State.CurrentValue.AsInteger(), static_cast<int64_t>(i / 2));
    if (i > 0) {
      EXPECT_GT(states[i].State.UpdateSeq, states[i - 1].State.UpdateSeq);
    }
  }
}

TEST_F(ParameterConnection, SequenceNumbersStayUniqueUnderConcurrentReports)
{
  TTestConnection& first = MakeStarted(R"({"ID":"a"})");
  TTestConnection& second = MakeStarted(R"({"ID":"b"})");
  // Two threads report 500 values each at the same time. Their order is left unchecked; only the
  // uniqueness and sign of the 1000 sequence numbers are tested.
  auto report = [](TTestConnection& iConnection) {
    for (int i = 0; i < 500; ++i) iConnection.UpdateParameter("y", TParameterValue::FromInteger(i), false);
  };
  std::thread a(report, std::ref(first));
  std::thread b(report, std::ref(second));
  a.join();
  b.join();
  std::vector<int64_t> seqs;
  for (const auto& state : StatesOf("y")) seqs.push_back(state.State.UpdateSeq);
  ASSERT_EQ(seqs.size(), 1000u);
  std::sort(seqs.begin(), seqs.end());
  // After sorting, any duplicate sequence number sits next to its twin, so adjacent_find finding
  // nothing proves all are distinct.
  EXPECT_EQ(std::adjacent_find(seqs.begin(), seqs.end()), seqs.end()) << "duplicate sequence number";
  EXPECT_GT(seqs.front(), 0);
}

TEST_F(ParameterConnection, SubStateAndStatusParameterReportOnlyChanges)
{
  // StatusParameters adds the boolean parameter "_status/connected". The connection reports the
  // connected sub-state as soon as Start returns.
  TTestConnection& connection = MakeStarted(R"({"ID":"t1","StatusParameters":true})");
  EXPECT_EQ(connection.GetState(), cssConnected);

  // The two calls leave no sub-state message, since the state does not change. Together they
  // produce one status state, true.
  connection.SetState(cssConnected);  // unchanged sub-state, but the status is reported once
  connection.SetState(cssConnected);
  fRecorder.Drain();
  EXPECT_TRUE(fRecorder.SubStates().empty());
  auto status = StatesOf("_status/connected");
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0].State.CurrentValue.ValueType, pvtBoolean);
  EXPECT_TRUE(status[0].State.CurrentValue.AsBoolean());

  // A real change gives exactly one sub-state message, even with the call repeated, and a second
  // status state, false.
  connection.SetState(cssNotConnected);
  connection.SetState(cssNotConnected);
  fRecorder.Drain();
  const auto subStates = fRecorder.SubStates();
  ASSERT_EQ(subStates.size(), 1u);
  EXPECT_EQ(subStates[0].Connection, "t1");
  EXPECT_EQ(subStates[0].State, cssNotConnected);
  EXPECT_EQ(connection.GetState(), cssNotConnected);
  status = StatesOf("_status/connected");
  ASSERT_EQ(status.size(), 2u);
  EXPECT_FALSE(status[1].State.CurrentValue.AsBoolean());
}

TEST_F(ParameterConnection, WithoutStatusParametersNoStatusIsReported)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  // Without StatusParameters the sub-state change is still published, but no status parameter
  // appears.
  connection.SetState(cssNotConnected);
  EXPECT_TRUE(StatesOf("_status/connected").empty());
  EXPECT_EQ(fRecorder.SubStates().size(), 1u);
}

TEST_F(ParameterConnection, DebugLinesExistOnlyWithDebugLog)
{
  TTestConnection& quiet = MakeStarted(R"({"ID":"quiet"})");
  TTestConnection& chatty = MakeStarted(R"({"ID":"chatty","DebugLog":true})");
  // Debug lines from a connection without DebugLog never reach the bus. Lines at other levels are
  // published whatever that setting is.
  quiet.LogDebug("hidden");
  quiet.LogDebugFmt("hidden %d", 1);
  chatty.LogDebugFmt("shown %d/%s", 2, "x");
  quiet.LogFmt(llWarning, "level %.1f", 0.25);
  fRecorder.Drain();
  const auto logs = fRecorder.Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Origin, "chatty");
  EXPECT_EQ(logs[0].Level, llDebug);
  EXPECT_EQ(logs[0].Text, "shown 2/x");
  EXPECT_EQ(logs[1].Origin, "quiet");
  EXPECT_EQ(logs[1].Level, llWarning);
  // The text goes through printf-style formatting, where 0.25 with "%.1f" prints as "0.2".
  EXPECT_EQ(logs[1].Text, "level 0.2");
}

TEST_F(ParameterConnection, WritesForThisIdExactlyReachTheTypeWithTheirSource)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"dhd1"})");
  // The connection ID is compared whole and case-sensitively, so neither "DHD1" nor the prefix
  // "dhd" reaches connection "dhd1".
  PublishWrite("DHD1", "ignored", TParameterValue::FromInteger(1));
  PublishWrite("dhd", "ignored", TParameterValue::FromInteger(1));
  PublishWrite("dhd1", "fader/1/on", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  fRecorder.Drain();
  const auto writes = connection.Writes();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].Parameter, "fader/1/on");
  EXPECT_TRUE(writes[0].Value.AsBoolean());
  EXPECT_EQ(writes[0].SourceConnection, "src");
  EXPECT_EQ(writes[0].SourceParameter, "src/param");
  EXPECT_EQ(writes[0].SourceValue.AsFloat(), 0.5);
  EXPECT_EQ(writes[0].Description, "rule");
  // The test type does not mark the write Handled. A new write's EchoValue starts equal to its
  // Value.
  EXPECT_FALSE(writes[0].Handled);
  EXPECT_TRUE(writes[0].EchoValue.Equals(writes[0].Value));
  // An echo state needs both Handled and Echo on the write, and the default test connection sets
  // neither.
  EXPECT_TRUE(StatesOf("fader/1/on").empty()) << "no echo without Handled and Echo";
}

TEST_F(ParameterConnection, EchoedWriteBecomesTheParameterStateAtOnce)
{
  // With Echo the test type echoes each write. Echoes skip the change test, so two equal writes
  // give two states.
  TTestConnection& connection = MakeStarted(R"({"ID":"t1","Echo":true})");
  PublishWrite("t1", "gpio/1", TParameterValue::FromInteger(7));
  PublishWrite("t1", "gpio/1", TParameterValue::FromInteger(7));
  ASSERT_TRUE(connection.WaitForWriteCount(2));
  // Stop is called before reading the states, so the echo of the second write is already published
  // and counted.
  connection.Stop();  // the echo of the second write has been published once Stop returns
  const auto states = StatesOf("gpio/1");
  ASSERT_EQ(states.size(), 2u) << "echoes are reported without the change test";
  EXPECT_EQ(states[1].Connection, "t1");
  EXPECT_EQ(states[1].State.CurrentValue.AsInteger(), 7);
}

TEST_F(ParameterConnection, FailingWriteIsLoggedOnceAndTheNextOneRuns)
{
  // FailParameter makes the test type refuse writes to "bad". The queue logs one warning, "Error
  // setting <name>: " followed by the error, and goes on to the next write.
  TTestConnection& connection = MakeStarted(R"({"ID":"t1","Echo":true,"FailParameter":"bad"})");
  PublishWrite("t1", "bad", TParameterValue::FromInteger(1));
  PublishWrite("t1", "good", TParameterValue::FromInteger(2));
  ASSERT_TRUE(connection.WaitForWriteCount(2));
  connection.Stop();
  fRecorder.Drain();
  std::vector<std::string> warnings;
  for (const auto& log : fRecorder.Logs())
    if (log.Level == llWarning) warnings.push_back(log.Origin + ": " + log.Text);
  EXPECT_EQ(warnings, std::vector<std::string>{"t1: Error setting bad: Write refused"});
  // A failed write publishes no echo; the good one publishes exactly one.
  EXPECT_TRUE(StatesOf("bad").empty());
  EXPECT_EQ(StatesOf("good").size(), 1u);
}

TEST_F(ParameterConnection, StopWithManyQueuedSlowWritesDropsThemAndRunsNoHandlerAfterwards)
{
  // WriteDelay slows each write in the test type, so most of the 1000 queued writes are still
  // waiting when Stop is called.
  TTestConnection& connection = MakeStarted(R"({"ID":"t1","Echo":true,"WriteDelay":20})");
  for (int i = 0; i < 1000; ++i)
    ASSERT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("slow", TParameterValue::FromInteger(i))));
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  connection.Stop();
  // Stop drops the writes still queued instead of carrying them out, and it calls DoStop on the
  // type.
  const size_t handled = connection.WriteCount();
  EXPECT_LT(handled, 1000u) << "queued writes were carried out instead of dropped";
  EXPECT_TRUE(connection.DoStopCalled());

  // Nothing reaches the type any more, neither from the bus nor directly.
  PublishWrite("t1", "late", TParameterValue::FromInteger(1));
  // After Stop, both paths are closed. QueueSetParameter returns false, and the bus subscription
  // is gone, as the null Receiver shows.
  EXPECT_FALSE(connection.QueueSetParameter(TSetParameterInfo::Create("late", TParameterValue::FromInteger(1))));
  fRecorder.Drain();
  // The drain makes sure the late bus write has been delivered, so an unchanged count proves it
  // was ignored.
  EXPECT_EQ(connection.WriteCount(), handled);
  EXPECT_EQ(connection.Receiver(), nullptr);
}

TEST_F(ParameterConnection, WriteQueueIsBoundedAndSaysSoOnce)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  // With the gate closed, the test type holds the first write inside its handler. Writes queued
  // after it stay in the queue.
  connection.CloseGate();
  ASSERT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("held", TParameterValue::FromInteger(0))));
  ASSERT_TRUE(connection.WaitUntilHeldAtGate());
  // Once the held write has left the queue, exactly cMaxQueuedWrites more writes fit.
  for (size_t i = 0; i < TBaseParameterConnection::cMaxQueuedWrites; ++i)
    ASSERT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("w", TParameterValue::FromInteger(1))));
  // Writes over the bound are refused. Only the first refusal logs a warning that names its
  // parameter; the second is only counted.
  EXPECT_FALSE(connection.QueueSetParameter(TSetParameterInfo::Create("over/1", TParameterValue::FromInteger(1))));
  EXPECT_FALSE(connection.QueueSetParameter(TSetParameterInfo::Create("over/2", TParameterValue::FromInteger(1))));
  connection.OpenGate();
  // The held write plus the full queue, cMaxQueuedWrites + 1 in all, are carried out.
  ASSERT_TRUE(connection.WaitForWriteCount(TBaseParameterConnection::cMaxQueuedWrites + 1));
  // The first write taken again reports how many were dropped.
  EXPECT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("after", TParameterValue::FromInteger(1))));
  connection.Stop();
  fRecorder.Drain();
  std::vector<std::string> warnings;
  for (const auto& log : fRecorder.Logs())
    if (log.Level == llWarning) warnings.push_back(log.Text);
  EXPECT_EQ(warnings, (std::vector<std::string>{"Error setting over/1: too many writes queued",
                                                "2 writes dropped: too many writes queued"}));
}

// Large writes to a connection whose device is stuck: the queue stops at its
// byte bound, long before its count bound, and says so as for a full count.
TEST_F(ParameterConnection, WriteQueueIsBoundedInBytes)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  connection.CloseGate();
  ASSERT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("held", TParameterValue::FromInteger(0))));
  ASSERT_TRUE(connection.WaitUntilHeldAtGate());
  // Each value is 900 KiB, below the per-value limit tested further down, so only the queue's byte
  // bound can refuse it.
  const std::string big(900 * 1024, 'v');
  fRecorder.Drain();
  fRecorder.Clear();
  size_t taken = 0;
  // Publishes one write at a time and stops at the first logged line, which is the refusal. taken
  // counts the writes accepted before it; a refused write breaks out before taken is incremented.
  for (; taken < 1000; ++taken) {
    PublishWrite("t1", "big", TParameterValue::FromString(big));
    fRecorder.Drain();
    if (!fRecorder.Logs().empty()) break;  // refused
  }
  // The accepted count lies within two of the number of 900 KiB values that fit in
  // cMaxQueuedWriteBytes.
  EXPECT_LE(taken, TBaseParameterConnection::cMaxQueuedWriteBytes / big.size());
  EXPECT_GE(taken, TBaseParameterConnection::cMaxQueuedWriteBytes / big.size() - 2);
  connection.OpenGate();
  // Carrying out 64 MiB of writes takes many seconds under a sanitizer: wait
  // as long as they go on, and call it a hang only when none ends for a while.
  for (size_t carriedOut = 0; !connection.WaitForWriteCount(taken + 1, std::chrono::seconds(10));) {
    const size_t now = connection.WriteCount();
    ASSERT_GT(now, carriedOut) << "no queued write was carried out for 10 s";
    carriedOut = now;
  }
  EXPECT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("after", TParameterValue::FromInteger(1))));
  connection.Stop();
  fRecorder.Drain();
  std::vector<std::string> warnings;
  for (const auto& log : fRecorder.Logs())
    if (log.Level == llWarning) warnings.push_back(log.Text);
  ASSERT_FALSE(warnings.empty());
  // The refusal by bytes logs the same "too many writes queued" warning as a refusal by count.
  EXPECT_EQ(warnings.front(), "Error setting big: too many writes queued");
}

TEST_F(ParameterConnection, ValuesLargerThanTheLimitAreNeitherReportedNorWritten)
{
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  // A value of exactly cMaxParameterValueSize passes. One byte more is dropped both when reported
  // and when written, and each path logs its own warning.
  const std::string atLimit(cMaxParameterValueSize, 'x');
  const std::string overLimit(cMaxParameterValueSize + 1, 'x');
  connection.UpdateParameter("fits", TParameterValue::FromString(atLimit), false);
  connection.UpdateParameter("huge", TParameterValue::FromString(overLimit), false);
  EXPECT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("fits", TParameterValue::FromString(atLimit))));
  EXPECT_FALSE(connection.QueueSetParameter(TSetParameterInfo::Create("huge", TParameterValue::FromString(overLimit))));
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  connection.Stop();
  EXPECT_EQ(StatesOf("fits").size(), 1u);
  EXPECT_TRUE(StatesOf("huge").empty());
  EXPECT_EQ(connection.WriteCount(), 1u);
  std::vector<std::string> warnings;
  for (const auto& log : fRecorder.Logs())
    if (log.Level == llWarning) warnings.push_back(log.Text);
  // The reported value is dropped first and the write is refused second, in the order the two
  // calls were made.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "Value of huge dropped: 1048577 bytes, more than the limit of 1048576 bytes",
                          "Error setting huge: the value has 1048577 bytes, more than the limit of 1048576 bytes"}));
}

TEST_F(ParameterConnection, StartIsRefusedTwiceAndAfterStop)
{
  // Start works only once. A second Start throws logic_error, and so does Start after Stop; Stop
  // itself may be repeated.
  TTestConnection& connection = MakeStarted(R"({"ID":"t1"})");
  EXPECT_THROW(connection.Start(), std::logic_error);
  connection.Stop();
  connection.Stop();  // idempotent
  EXPECT_THROW(connection.Start(), std::logic_error);
}

TEST_F(ParameterConnection, FailedStartLeavesAConnectionThatStopsCleanly)
{
  // FailStart makes Start throw runtime_error. The write published afterwards is never handled,
  // and Stop still returns normally.
  TTestConnection& connection = Make(R"({"ID":"t1","FailStart":true})");
  EXPECT_THROW(connection.Start(), std::runtime_error);
  PublishWrite("t1", "x", TParameterValue::FromInteger(1));
  connection.Stop();
  fRecorder.Drain();
  EXPECT_EQ(connection.WriteCount(), 0u);
}

TEST_F(ParameterConnection, WritesBeforeStartAreNotTaken)
{
  TTestConnection& connection = Make(R"({"ID":"t1","Echo":true})");
  // Before Start, QueueSetParameter refuses the write. It is not kept for later, since only
  // "started" is carried out.
  EXPECT_FALSE(connection.QueueSetParameter(TSetParameterInfo::Create("early", TParameterValue::FromInteger(1))));
  connection.Start();
  EXPECT_TRUE(connection.QueueSetParameter(TSetParameterInfo::Create("started", TParameterValue::FromInteger(1))));
  ASSERT_TRUE(connection.WaitForWriteCount(1));
  connection.Stop();
  ASSERT_EQ(connection.WriteCount(), 1u);
  EXPECT_EQ(connection.Writes()[0].Parameter, "started");
}

// ---------------------------------------------------------------------------
// The MQTT bridge hook.

namespace {

// Shared through shared_ptr between a test and the fake bridges, which the connection may call
// from its own threads. Lock guards both vectors: Add takes it for Events, and Publish takes it
// for Published.
struct TBridgeLog {
  std::mutex Lock;
  std::vector<std::string> Events;
  std::vector<TMQTTMessage> Published;
  void Add(std::string iEvent)
  {
    std::lock_guard lock(Lock);
    Events.push_back(std::move(iEvent));
  }
};

// Stands in for the MQTT bridge: records what the connection asks of it, and
// feeds a write when started and another one while being stopped.
class TFakeBridge final : public IMQTTBridge {
public:
  // Logs creation, so a test sees for which connections the factory ran and when.
  TFakeBridge(TBaseParameterConnection& iConnection, std::shared_ptr<TBridgeLog> iLog)
      : fConnection(iConnection), fLog(std::move(iLog))
  {
    fLog->Add("create " + iConnection.GetConnectionID());
  }
  // Queues a write as the broker would and logs whether the connection took it.
  void Start() override
  {
    const bool taken =
        fConnection.QueueSetParameter(TSetParameterInfo::Create("from/broker", TParameterValue::FromString("0.5")));
    fLog->Add(taken ? "start, write taken" : "start, write refused");
  }
  // Queues a write during Stop and logs whether the connection is already stopping and whether the
  // write was taken.
  void Stop() noexcept override
  {
    // Writes arriving now must not reach the type any more.
    const bool taken =
        fConnection.QueueSetParameter(TSetParameterInfo::Create("during/stop", TParameterValue::FromString("1")));
    fLog->Add(std::string(fConnection.IsStopping() ? "stop while stopping" : "stop") +
              (taken ? ", write taken" : ", write refused"));
  }
  void Publish(const TMQTTMessage& iMessage) override
  {
    std::lock_guard lock(fLog->Lock);
    fLog->Published.push_back(iMessage);
  }

private:
  TBaseParameterConnection& fConnection;
  std::shared_ptr<TBridgeLog> fLog;
};

}  // namespace

TEST_F(ParameterConnection, BridgeIsCreatedOnlyForConnectionsWithTheBridgeOn)
{
  auto log = std::make_shared<TBridgeLog>();
  // The factory runs while Make builds the connection, before Start.
  fContext.MQTTBridgeFactory = [log](TBaseParameterConnection& iConnection) {
    return std::make_unique<TFakeBridge>(iConnection, log);
  };
  TTestConnection& off = Make(R"({"ID":"off","MQTT":{"Enabled":false}})");
  // With no "MQTT" section the bridge is on; only "Enabled": false turns it off.
  TTestConnection& on = Make(R"({"ID":"on"})");
  EXPECT_EQ(off.GetMQTTBridge(), nullptr);
  EXPECT_NE(on.GetMQTTBridge(), nullptr);
  EXPECT_EQ(log->Events, std::vector<std::string>{"create on"});

  // Without a factory the bridge stays off even when configured.
  fContext.MQTTBridgeFactory = nullptr;
  EXPECT_EQ(Make(R"({"ID":"nofactory"})").GetMQTTBridge(), nullptr);
}

TEST_F(ParameterConnection, BridgeGetsValuesAndWritesAndStopsBeforeTheType)
{
  auto log = std::make_shared<TBridgeLog>();
  fContext.MQTTBridgeFactory = [log](TBaseParameterConnection& iConnection) {
    return std::make_unique<TFakeBridge>(iConnection, log);
  };
  // With Echo the bridge's start write is handled and echoed, and the echo is published to the
  // bridge.
  TTestConnection& connection = MakeStarted(R"({"ID":"dhd1","Echo":true})");
  ASSERT_TRUE(connection.WaitForWriteCount(1)) << "the write the bridge took at its start";
  EXPECT_EQ(connection.Writes()[0].Parameter, "from/broker");
  EXPECT_EQ(connection.Writes()[0].Value.AsString(), "0.5");
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard lock(log->Lock);
    return log->Published.size() == 1;
  })) << "its echo reaches the bridge";

  connection.UpdateParameter("fader/1/level", TParameterValue::FromFloat(0.25), false);
  connection.Stop();

  // The bridge is created in Make and started in Start. It is stopped after the connection reports
  // IsStopping, and by then it can no longer queue writes.
  EXPECT_EQ(log->Events, (std::vector<std::string>{"create dhd1", "start, write taken", "stop while stopping, write refused"}));
  EXPECT_EQ(connection.WriteCount(), 1u) << "a write taken while the bridge stops is dropped";
  std::vector<std::string> topics;
  for (const TMQTTMessage& message : log->Published) {
    topics.push_back(message.Topic + "=" + std::string(message.Payload.begin(), message.Payload.end()));
    EXPECT_EQ(message.QoS, 0);
    EXPECT_FALSE(message.Retain);
  }
  // Each topic is "status/" followed by the parameter name, and each payload is the value's text.
  // The string "0.5" and the float 0.25 come out as "0.5" and "0.25", sent with QoS 0 and no
  // retain.
  EXPECT_EQ(topics, (std::vector<std::string>{"status/from/broker=0.5", "status/fader/1/level=0.25"}));
}

// ---------------------------------------------------------------------------
// Write dispatch patterns and text templates.

TEST(SetParameterInfo, PatternsMatchTheWholeNameOnly)
{
  struct TCase {
    const char* Pattern;
    const char* Name;
    bool Matches;
    const char* Group1;
  };
  // A pattern must match the whole name, case-sensitively. In "a|b" the alternation as a whole is
  // anchored, so "xb" and "ax" fail. Groups[0] is the whole name, and a group that took no part in
  // the match gives "".
  const TCase cases[] = {
      {R"(fader/(\d+)/on)", "fader/12/on", true, "12"},
      {R"(fader/(\d+)/on)", "fader/12/on/x", false, ""},
      {R"(fader/(\d+)/on)", "x/fader/12/on", false, ""},
      {R"(fader/(\d+)/on)", "fader/12/on\n", false, ""},
      {R"(fader/(\d+)/on)", "Fader/12/on", false, ""},
      {R"(a|b)", "xb", false, ""},
      {R"(a|b)", "ax", false, ""},
      {R"(a|(b))", "b", true, "b"},
      {R"(a|(b))", "a", true, ""},
  };
  for (const TCase& c : cases) {
    TSetParameterInfo info = TSetParameterInfo::Create(c.Name, TParameterValue::FromInteger(1));
    TRegexMatch byText;
    EXPECT_EQ(info.Matches(c.Pattern, byText), c.Matches) << c.Pattern << " on " << c.Name;
    TRegexMatch compiled;
    // A pattern compiled once into TWritePattern must agree with the text form, groups included.
    EXPECT_EQ(info.Matches(TWritePattern(c.Pattern), compiled), c.Matches) << c.Pattern << " on " << c.Name;
    if (c.Matches) {
      ASSERT_EQ(byText.Groups.size(), 2u);
      EXPECT_EQ(byText.Groups[0], c.Name);
      EXPECT_EQ(byText.Groups[1], c.Group1);
      EXPECT_EQ(compiled.Groups, byText.Groups);
    }
  }
  // An unbalanced parenthesis throws ERegexError when TWritePattern is built, not later when it is
  // matched.
  EXPECT_THROW(TWritePattern("fader/(\\d+"), ERegexError);
}

TEST(SetParameterInfo, TargetNumberTakesOnlyTargetsInRange)
{
  struct TCase {
    const char* Name;
    std::optional<int> Number;  // of 64 targets
  };
  // Only "target/" followed by ASCII decimal digits with a value from 1 to the target count (64)
  // gives a number. Signs, spaces, extra parts, other case, non-ASCII digits and values past an
  // int give nullopt.
  const TCase cases[] = {
      {"target/1", 1},
      {"target/64", 64},
      {"target/007", 7},
      {"target/0", std::nullopt},
      {"target/65", std::nullopt},
      {"target/000000000000000000001", 1},      // leading zeros, however many
      {"target/2147483648", std::nullopt},      // past an int
      {"target/99999999999999999999", std::nullopt},
      {"target/", std::nullopt},
      {"target/-1", std::nullopt},
      {"target/+1", std::nullopt},
      {"target/1 ", std::nullopt},
      {"target/1\n", std::nullopt},
      {"target/1/x", std::nullopt},
      {"x/target/1", std::nullopt},
      {"Target/1", std::nullopt},
      {"target/\u0661", std::nullopt},  // an Arabic-Indic one: not a decimal digit here
  };
  for (const TCase& c : cases) {
    const TSetParameterInfo info = TSetParameterInfo::Create(c.Name, TParameterValue::FromInteger(1));
    EXPECT_EQ(info.TargetNumber(64), c.Number) << c.Name;
  }
}

TEST(SetParameterInfo, ReplaceValuesFillsThePlaceholdersInOrder)
{
  TSetParameterInfo info = TSetParameterInfo::Create("gpio/1", TParameterValue::FromInteger(1));
  info.SourceConnection = "src";
  info.SourceParameter = "in/2";
  // A boolean source value is written as "true" in the templates below.
  info.SourceValue = TParameterValue::FromBoolean(true);
  info.Description = "Rule";
  info.Timestamp = *EncodeDateTime({2024, 3, 5, 7, 8, 9, 12});

  struct TCase {
    const char* Template;
    const char* Expected;
  };
  const TCase cases[] = {
      {"$PARAMETER=$VALUE", "gpio/1=1"},
      {"$SOURCECONNECTION/$SOURCEPARAMETER=$SOURCEVALUE ($DESCRIPTION)", "src/in/2=true (Rule)"},
      {"at $TIMESTAMP", "at 2024-03-05T07:08:09"},
      {"$VALUE$VALUE $parameter $PARAM", "11 $parameter $PARAM"},
      {"", ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(info.ReplaceValues(c.Template), c.Expected) << c.Template;

  // A replacement holding a later placeholder is replaced too; an earlier one is not.
  info.Description = "$PARAMETER";
  info.SourceConnection = "$DESCRIPTION";
  EXPECT_EQ(info.ReplaceValues("$DESCRIPTION|$SOURCECONNECTION"), "gpio/1|$DESCRIPTION");
}

TEST(SetParameterInfo, CreatedWriteStartsUnhandledWithEchoOfItsValue)
{
  // Create stamps the write with the current time, so Timestamp is not earlier than a time read
  // just before.
  const TDateTime before = NowLocal();
  const TSetParameterInfo info = TSetParameterInfo::Create("p", TParameterValue::FromString("v"));
  EXPECT_FALSE(info.Handled);
  EXPECT_FALSE(info.Echo);
  // A new write is unhandled, not echoed, and carries no source; its EchoValue starts equal to its
  // Value.
  EXPECT_TRUE(info.EchoValue.Equals(info.Value));
  EXPECT_TRUE(info.SourceConnection.empty());
  EXPECT_FALSE(info.SourceValue.IsSet);
  EXPECT_GE(info.Timestamp, before);
}

// ProntoNet connection against a scripted codec on 127.0.0.1: the login and
// poll frames byte for byte, what the polls publish, the writes, the link
// dropped and rebuilt when the codec is silent or sends too much, kept when an
// answer has another code, and in step again at once after frames nobody
// asked for.

#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/Prodys/FakeProdysCodec.h"
#include "support/ConnectionsOnBus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

using namespace prodystest;
using testutil::WaitUntil;

namespace {

const std::string cLoginFrame("\x01\0\0\0\x14\0\0\0ProntoNet External\0\0", 28);

// What the scripted codec reports for one line.
struct TLine {
  uint32_t Status = 1;
  std::string Number;
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};

// A ProntoNet codec: acknowledges every command, answers the polls from the
// line table.
class TProntoNetCodec {
public:
  TProntoNetCodec() : fCodec([this](const TRequest& iRequest) { return Answer(iRequest); }) {}

  std::optional<std::string> Answer(const TRequest& iRequest)
  {
    std::lock_guard lock(fLock);
    if (fOverride)
      if (auto answer = fOverride(iRequest)) return *answer;
    const TLine& line = fLines[iRequest.Number()];
    switch (iRequest.Code) {
    case 104: return Frame(104, LE(line.Status));
    case 117: return Frame(117, Padded(line.Number, 32) + LE(line.DisconnectionCode) + LE(line.CallType));
    default: return fAckCommands ? Ack(iRequest.Code) : Frame(iRequest.Code, LE(iRequest.Code) + LE(0));
    }
  }
  void SetLine(uint32_t iIndex, TLine iLine)
  {
    std::lock_guard lock(fLock);
    fLines[iIndex] = std::move(iLine);
  }
  // Answers in place of the table while it returns something (an empty
  // optional inside: no answer at all).
  void Override(std::function<std::optional<std::optional<std::string>>(const TRequest&)> iOverride)
  {
    std::lock_guard lock(fLock);
    fOverride = std::move(iOverride);
  }
  void AckCommands(bool iAck)
  {
    std::lock_guard lock(fLock);
    fAckCommands = iAck;
  }

  std::mutex fLock;
  std::map<uint32_t, TLine> fLines;
  std::function<std::optional<std::optional<std::string>>(const TRequest&)> fOverride;
  bool fAckCommands = true;
  TFakeProdysCodec fCodec;  // last: its thread ends first
};

class ProntoNet : public ::testing::Test {
protected:
  TProntoNetControlConnection& Start(int iLineCount = 2, int iPollInterval = 1)
  {
    UseTestTimings(fFixture.fContext);
    auto& connection = fFixture.AddConnection<TProntoNetControlConnection>(fmt::format(
        R"({{"Host": "127.0.0.1", "Port": {}, "LineCount": {}, "PollInterval": {}, "MQTT": {{"Enabled": false}}}})",
        fCodec.fCodec.Port(), iLineCount, iPollInterval));
    connection.Start();
    return connection;
  }
  // The latest reported value of each parameter, as "type text".
  std::map<std::string, std::string> Latest() { return LatestValues(fFixture); }
  bool WaitValue(const std::string& iName, const std::string& iValue) { return WaitLatestValue(fFixture, iName, iValue); }
  // Requests of iCode seen so far.
  size_t CountOf(uint32_t iCode)
  {
    size_t count = 0;
    for (const TRequest& request : fCodec.fCodec.Requests()) count += request.Code == iCode;
    return count;
  }
  bool HasLog(TLogLevel iLevel, const std::string& iText)
  {
    for (const TLogMessage& log : fFixture.Logs())
      if (log.Level == iLevel && log.Text == iText) return true;
    return false;
  }

  TProntoNetCodec fCodec;
  TConnectionsOnBus fFixture;
};

}  // namespace

TEST_F(ProntoNet, LogsInBeforeTheFirstPollThenPollsEachLineStatusThenDetails)
{
  fCodec.SetLine(0, {5, "sip:studio@host", 0, 1});
  fCodec.SetLine(1, {7, "", 16, 0});
  Start(2);
  ASSERT_TRUE(fCodec.fCodec.WaitForRequests(1 + 4 * 2));
  const std::vector<TRequest> requests = fCodec.fCodec.Requests();
  ASSERT_GE(requests.size(), 9u);
  // The login frame, byte for byte, before any poll.
  EXPECT_EQ(fCodec.fCodec.Peer().Received().substr(0, cLoginFrame.size()), cLoginFrame);
  EXPECT_EQ(requests[0].Code, 1u);
  // Then per line: 104 L, 117 L; the same again on the next interval.
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {104, LE(0)}, {117, LE(0)}, {104, LE(1)}, {117, LE(1)}, {104, LE(0)}, {117, LE(0)}, {104, LE(1)}, {117, LE(1)}};
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(requests[i + 1].Code, expected[i].first) << i;
    EXPECT_EQ(requests[i + 1].Data, expected[i].second) << i;
  }
  EXPECT_EQ(fCodec.fCodec.Peer().Received().substr(cLoginFrame.size(), 12), std::string("\x68\0\0\0\x04\0\0\0\0\0\0\0", 12));

  ASSERT_TRUE(WaitValue("line/2/calltype", "string UnicastBidirectional"));
  const auto values = Latest();
  EXPECT_EQ(values.at("line/1/status"), "string Connected_Called");
  EXPECT_EQ(values.at("line/1/connected"), "bool true");
  EXPECT_EQ(values.at("line/1/number"), "string sip:studio@host");
  EXPECT_EQ(values.at("line/1/disconnectioncode"), "int 0");
  EXPECT_EQ(values.at("line/1/calltype"), "string UnicastUnidirectional_Tx");
  EXPECT_EQ(values.at("line/2/status"), "string CallRejected");
  EXPECT_EQ(values.at("line/2/connected"), "bool false");
  EXPECT_EQ(values.at("line/2/number"), "string ");
  EXPECT_EQ(values.at("line/2/disconnectioncode"), "int 16");
}

TEST_F(ProntoNet, AfterTheFirstPollOnlyChangesArePublishedAlsoAcrossAReconnect)
{
  fCodec.SetLine(0, {6, "1234", 0, 0});
  Start(1);
  ASSERT_TRUE(WaitValue("line/1/calltype", "string UnicastBidirectional"));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(104) >= 3; }));
  fFixture.ClearStates();
  const size_t polls = CountOf(104);
  ASSERT_TRUE(WaitUntil([&] { return CountOf(104) >= polls + 3; }));
  EXPECT_TRUE(fFixture.States().empty());

  fCodec.fCodec.Peer().CloseClient();
  ASSERT_TRUE(fCodec.fCodec.Peer().WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(1) >= 2 && CountOf(104) >= polls + 6; }));
  for (const auto& state : fFixture.States()) EXPECT_EQ(state.Parameter.rfind("line/", 0), std::string::npos) << state.Parameter;

  fCodec.SetLine(0, {7, "1234", 3, 0});
  ASSERT_TRUE(WaitValue("line/1/status", "string CallRejected"));
  ASSERT_TRUE(WaitValue("line/1/disconnectioncode", "int 3"));
  const auto values = Latest();
  EXPECT_EQ(values.at("line/1/connected"), "bool false");
  EXPECT_EQ(values.count("line/1/number"), 0u);
}

TEST_F(ProntoNet, UnknownStatusAndCallTypeArePublishedAsNumbersAndPollingGoesOn)
{
  fCodec.SetLine(0, {42, "x", 0, 9});
  Start(1);
  ASSERT_TRUE(WaitValue("line/1/status", "int 42"));
  ASSERT_TRUE(WaitValue("line/1/calltype", "int 9"));
  EXPECT_EQ(Latest().at("line/1/connected"), "bool false");
  fCodec.SetLine(0, {4, "x", 0, 4});
  ASSERT_TRUE(WaitValue("line/1/status", "string ReceivingCall"));
  ASSERT_TRUE(WaitValue("line/1/calltype", "string UnicastUnidirectional_Rx"));
  EXPECT_EQ(fCodec.fCodec.Peer().Connections(), 1);
}

// Each fault drops the link: a late answer would otherwise be read as the
// answer of the next request. The new link starts in step.
TEST_F(ProntoNet, SilenceOrOversizeDropTheLinkAndTheReconnectWorks)
{
  struct TCase {
    const char* Name;
    std::optional<std::string> Answer;  // to the first status poll after the login
    std::string Log;
  };
  const std::vector<TCase> cases = {
      {"silent", std::nullopt, "Read timeout"},
      {"oversized", LE(104) + LE(0x7FFFFFFF), "Response too large: 2147483647 bytes (at most 65536)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProntoNetCodec codec;
    codec.SetLine(0, {1, "", 0, 0});
    bool faulted = false;
    codec.Override([&](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
      if (iRequest.Code != 104 || faulted) return std::nullopt;
      faulted = true;
      return c.Answer;
    });
    TConnectionsOnBus fixture;
    UseTestTimings(fixture.fContext);
    fixture.AddConnection<TProntoNetControlConnection>(fmt::format(R"({{"Host": "127.0.0.1", "Port": {}, "PollInterval": 1}})", codec.fCodec.Port())).Start();

    ASSERT_TRUE(codec.fCodec.Peer().WaitForConnections(2));
    ASSERT_TRUE(WaitUntil([&] {
      for (const auto& state : fixture.States())
        if (state.Parameter == "line/1/status") return true;
      return false;
    }));
    bool logged = false;
    for (const TLogMessage& log : fixture.Logs()) logged |= log.Level == llError && log.Text == c.Log;
    EXPECT_TRUE(logged) << c.Log;
    // The second link logged in again before polling.
    std::vector<uint32_t> codes;
    for (const TRequest& request : codec.fCodec.Requests()) codes.push_back(request.Code);
    ASSERT_GE(codes.size(), 3u);
    EXPECT_EQ(std::vector<uint32_t>(codes.begin(), codes.begin() + 3), (std::vector<uint32_t>{1, 104, 1}));
  }
}

// Frames may come in pieces; an answer that comes before its request is
// nobody's: it is dropped, and the request takes its own.
TEST_F(ProntoNet, AnswersInPiecesAreWholeAndAnAnswerAheadOfItsRequestIsDropped)
{
  fCodec.SetLine(0, {5, "split", 0, 1});
  std::atomic<bool> held{false};
  fCodec.Override([&](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
    if (iRequest.Code != 104 || held.exchange(true)) return std::nullopt;
    return std::optional<std::string>();  // the first status poll is answered by hand below
  });
  UseTestTimings(fFixture.fContext);
  fFixture.fContext.Timings.ReadTimeout = std::chrono::seconds(10);
  fFixture.AddConnection<TProntoNetControlConnection>(fmt::format(
      R"({{"Host": "127.0.0.1", "Port": {}, "PollInterval": 3600, "DebugLog": true, "MQTT": {{"Enabled": false}}}})",
      fCodec.fCodec.Port())).Start();
  ASSERT_TRUE(fCodec.fCodec.WaitForRequest([](const TRequest& r) { return r.Code == 104; }));
  ASSERT_TRUE(fCodec.fCodec.Peer().Send(Frame(104, LE(5)), 3, std::chrono::milliseconds(5)));
  // Taken whole as the status's answer; the poll went on to the details (and
  // is then over: the next one is an hour away, so no request waits below).
  ASSERT_TRUE(WaitFrameRead(fFixture, 104, LE(5)));
  ASSERT_TRUE(WaitFrameRead(fFixture, 117, Padded("split", 32) + LE(0) + LE(1)));

  // An acknowledgement in before the command goes out is dropped; the
  // command is echoed on its own.
  ASSERT_TRUE(fCodec.fCodec.Peer().Send(Ack(118), 5));
  ASSERT_TRUE(WaitFrameRead(fFixture, 118, LE(118) + LE(1)));
  fFixture.Write("line/1/action/answer", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitValue("line/1/action/answer", "trigger"));
  EXPECT_EQ(fCodec.fCodec.Peer().Connections(), 1);
  std::vector<std::string> exchange;
  for (const TLogMessage& log : fFixture.Logs()) {
    EXPECT_NE(log.Level, llError) << log.Text;
    if (log.Text.find("76, Size") != std::string::npos) exchange.push_back(log.Text.substr(0, log.Text.find(':')));
  }
  EXPECT_EQ(exchange, (std::vector<std::string>{"dropped, no request waits", "send", "receive"}));
}

// A codec that answers a request with another code keeps the link and its
// other values: no time-out, no new link, no error.
TEST_F(ProntoNet, AnswerWithAnotherCodeKeepsTheLinkAndTheOtherValues)
{
  struct TCase {
    const char* Name;
    uint32_t Request;  // always answered with another code
    std::map<std::string, std::string> Values;  // "": never published
  };
  const std::vector<TCase> cases = {
      {"status", 104,
       {{"line/1/status", ""}, {"line/1/number", "string sip:far@host"}, {"line/1/calltype", "string UnicastUnidirectional_Tx"}}},
      {"details", 117, {{"line/1/status", "string Connected_Called"}, {"line/1/number", ""}}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TProntoNetCodec codec;
    codec.SetLine(0, {5, "sip:far@host", 0, 1});
    codec.Override([&](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
      if (iRequest.Code == c.Request) return Frame(0x69, LE(5));
      return std::nullopt;
    });
    TConnectionsOnBus fixture;
    UseTestTimings(fixture.fContext);
    fixture.AddConnection<TProntoNetControlConnection>(fmt::format(
        R"({{"Host": "127.0.0.1", "Port": {}, "PollInterval": 1, "MQTT": {{"Enabled": false}}}})", codec.fCodec.Port())).Start();
    // Several polls, each well past the response time-out an unanswered request would hit.
    ASSERT_TRUE(codec.fCodec.WaitForMoreRequests([](const TRequest& r) { return r.Code == 104; }, 5));
    const auto values = LatestValues(fixture);
    for (const auto& [name, value] : c.Values) {
      if (value.empty())
        EXPECT_EQ(values.count(name), 0u) << name;
      else
        EXPECT_TRUE(WaitLatestValue(fixture, name, value)) << name;
    }
    EXPECT_EQ(codec.fCodec.Peer().Connections(), 1);
    for (const TLogMessage& log : fixture.Logs()) EXPECT_NE(log.Level, llError) << log.Text;
  }
}

// Line-status answers nobody asked for, as a second answer in the same write
// or on their own at any moment, more of them than any queue would keep: the
// published values follow the codec again within two polls, on the same link
// and without an error.
TEST_F(ProntoNet, AStrayAnswerLeavesThePublishedValuesOutOfStepForAtMostOnePoll)
{
  const uint32_t cStrayStatus = 3;  // Calling: the line never has it otherwise
  struct TCase {
    const char* Name;
    bool InTheSameWrite;  // else sent on their own
    size_t Count;
  };
  for (const TCase& c : {TCase{"a second answer in the same write", true, 1}, TCase{"one on its own", false, 1},
                         TCase{"twenty on their own", false, 20}}) {
    SCOPED_TRACE(c.Name);
    TProntoNetCodec codec;
    codec.SetLine(0, {1, "old", 0, 0});
    std::atomic<bool> armed{false};
    codec.Override([&](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
      if (iRequest.Code != 104 || !armed.exchange(false)) return std::nullopt;
      return Frame(104, LE(1)) + Frame(104, LE(cStrayStatus));
    });
    TConnectionsOnBus fixture;
    UseTestTimings(fixture.fContext);
    fixture.AddConnection<TProntoNetControlConnection>(fmt::format(
        R"({{"Host": "127.0.0.1", "Port": {}, "PollInterval": 2, "DebugLog": true, "MQTT": {{"Enabled": false}}}})",
        codec.fCodec.Port())).Start();
    ASSERT_TRUE(WaitLatestValue(fixture, "line/1/number", "string old"));

    if (c.InTheSameWrite) {
      armed = true;
    } else {
      std::string strays;
      for (size_t i = 1; i < c.Count; ++i) strays += Frame(104, LE(4));
      ASSERT_TRUE(codec.fCodec.Peer().Send(strays + Frame(104, LE(cStrayStatus))));
    }
    ASSERT_TRUE(WaitFrameRead(fixture, 104, LE(cStrayStatus)));
    codec.SetLine(0, {5, "new", 0, 1});
    // The second whole poll after the change has published when the third begins.
    ASSERT_TRUE(codec.fCodec.WaitForMoreRequests([](const TRequest& r) { return r.Code == 104; }, 3));
    const auto values = LatestValues(fixture);
    EXPECT_EQ(values.at("line/1/status"), "string Connected_Called");
    EXPECT_EQ(values.at("line/1/connected"), "bool true");
    EXPECT_EQ(values.at("line/1/number"), "string new");
    EXPECT_EQ(values.at("line/1/calltype"), "string UnicastUnidirectional_Tx");
    EXPECT_EQ(codec.fCodec.Peer().Connections(), 1);
    for (const TLogMessage& log : fixture.Logs()) EXPECT_NE(log.Level, llError) << log.Text;
  }
}

// A link that ends while a command waits for its acknowledgement ends the
// wait at once with the link's error, not after the response time-out (an
// hour here), also when a frame nobody asked for came just before.
TEST_F(ProntoNet, ALinkEndingDuringACommandEndsItAtOnce)
{
  for (const bool switchedOff : {false, true}) {
    SCOPED_TRACE(switchedOff ? "switched off" : "lost");
    TProntoNetCodec codec;
    codec.Override([](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
      if (iRequest.Code == 103) return std::optional<std::string>();  // never acknowledges the hang-up
      return std::nullopt;
    });
    TConnectionsOnBus fixture;
    UseTestTimings(fixture.fContext);
    fixture.fContext.Timings.ReadTimeout = std::chrono::hours(1);
    auto& connection = fixture.AddConnection<TProntoNetControlConnection>(fmt::format(
        R"({{"Host": "127.0.0.1", "Port": {}, "PollInterval": 3600, "DebugLog": true, "MQTT": {{"Enabled": false}}}})",
        codec.fCodec.Port()));
    connection.Start();
    // The one poll is over once its details are read (its values would be
    // published when the next poll begins, an hour away).
    ASSERT_TRUE(WaitFrameRead(fixture, 117, Padded("", 32) + LE(0) + LE(0)));
    ASSERT_TRUE(codec.fCodec.Peer().Send(Ack(103)));
    ASSERT_TRUE(WaitFrameRead(fixture, 103, LE(103) + LE(1)));
    fixture.Write("line/1/action/hangup", TParameterValue::FromTrigger());
    ASSERT_TRUE(codec.fCodec.WaitForRequest([](const TRequest& r) { return r.Code == 103; }));
    if (switchedOff)
      connection.SwitchLinkOff();
    else
      codec.fCodec.Peer().CloseClient();
    // A write the stop ended is no failure: a debug line, not a warning.
    const TLogLevel level = switchedOff ? llDebug : llWarning;
    const std::string text = switchedOff ? "Write of line/1/action/hangup ended by the stop: Connection closed"
                                         : "Error setting line/1/action/hangup: Connection closed";
    EXPECT_TRUE(WaitUntil([&] {
      for (const TLogMessage& log : fixture.Logs())
        if (log.Level == level && log.Text == text) return true;
      return false;
    }));
    for (const TLogMessage& log : fixture.Logs()) EXPECT_NE(log.Text, "Missing ACK on command 00000067");
    EXPECT_EQ(LatestValues(fixture).count("line/1/action/hangup"), 0u);
  }
}

// A write while the link is down: the error, and no "send:" line for a frame
// that never left.
TEST_F(ProntoNet, WriteWithoutALinkLogsNoSendLine)
{
  UseTestTimings(fFixture.fContext);
  fFixture.AddConnection<TProntoNetControlConnection>(
      R"({"Host": "127.0.0.1", "Port": 1, "DebugLog": true, "MQTT": {"Enabled": false}})").Start();
  fFixture.Write("line/1/outgoing/number", TParameterValue::FromString("1234"));
  fFixture.Write("line/1/action/call", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] { return HasLog(llWarning, "Error setting line/1/action/call: Not connected"); }));
  for (const TLogMessage& log : fFixture.Logs()) EXPECT_FALSE(log.Text.starts_with("send:")) << log.Text;
}

// A link lost while a request waits ends the wait at once, not after the
// response time-out (an hour here): the log-in on the connect thread gives up,
// the link comes back, and a switch-off during the next log-in ends it too.
TEST_F(ProntoNet, ALostLinkEndsTheRequestUnderWay)
{
  fCodec.Override([](const TRequest& iRequest) -> std::optional<std::optional<std::string>> {
    if (iRequest.Code == 1) return std::optional<std::string>();  // never answers the log-in
    return std::nullopt;
  });
  UseTestTimings(fFixture.fContext);
  fFixture.fContext.Timings.ReadTimeout = std::chrono::hours(1);
  fFixture.AddConnection<TProntoNetControlConnection>(fmt::format(
      R"({{"Host": "127.0.0.1", "Port": {}, "MQTT": {{"Enabled": false}}}})", fCodec.fCodec.Port())).Start();
  ASSERT_TRUE(fCodec.fCodec.WaitForRequests(1));
  fCodec.fCodec.Peer().CloseClient();
  ASSERT_TRUE(fCodec.fCodec.Peer().WaitForConnections(2));
  ASSERT_TRUE(WaitUntil([&] { return CountOf(1) >= 2; }));
  EXPECT_EQ(CountOf(104), 0u);
}

TEST_F(ProntoNet, WritesSendTheirFramesAndEchoWhenAcknowledged)
{
  Start(2, 100);
  ASSERT_TRUE(fCodec.fCodec.WaitForRequests(1));
  fFixture.Write("line/2/outgoing/number", TParameterValue::FromString("sip:1234@host"));
  fFixture.Write("line/2/outgoing/calltype", TParameterValue::FromString("Multicast_Rx"));
  fFixture.Write("line/2/action/call", TParameterValue::FromTrigger());
  fFixture.Write("line/1/action/callfrombook", TParameterValue::FromInteger(7));
  fFixture.Write("line/1/action/answer", TParameterValue::FromTrigger());
  fFixture.Write("line/2/action/hangup", TParameterValue::FromTrigger());
  ASSERT_TRUE(fCodec.fCodec.WaitForRequest([](const TRequest& r) { return r.Code == 103; }));
  ASSERT_TRUE(WaitValue("line/2/action/hangup", "trigger"));

  std::vector<TRequest> commands;
  for (const TRequest& request : fCodec.fCodec.Requests())
    if (request.Code != 1 && request.Code != 104 && request.Code != 117) commands.push_back(request);
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].Code, 102u);
  EXPECT_EQ(commands[0].Data, LE(1) + Padded("sip:1234@host", 32) + LE(3));
  EXPECT_EQ(commands[0].Data.size(), 40u);
  EXPECT_EQ(commands[1].Code, 126u);
  EXPECT_EQ(commands[1].Data, LE(0) + LE(7));
  EXPECT_EQ(commands[2].Code, 118u);
  EXPECT_EQ(commands[2].Data, LE(0));
  EXPECT_EQ(commands[3].Code, 103u);
  EXPECT_EQ(commands[3].Data, LE(1));

  const auto values = Latest();
  EXPECT_EQ(values.at("line/2/outgoing/number"), "string sip:1234@host");
  EXPECT_EQ(values.at("line/2/outgoing/calltype"), "string Multicast_Rx");
  EXPECT_EQ(values.at("line/2/action/call"), "trigger");
  EXPECT_EQ(values.at("line/1/action/callfrombook"), "int 7");
  EXPECT_EQ(values.at("line/1/action/answer"), "trigger");
}

TEST_F(ProntoNet, CommandWithoutAcknowledgementWarnsAndDoesNotEcho)
{
  fCodec.AckCommands(false);
  Start(1, 100);
  ASSERT_TRUE(fCodec.fCodec.WaitForRequests(1));
  fFixture.Write("line/1/action/hangup", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] { return HasLog(llWarning, "Missing ACK on command 00000067"); }));
  EXPECT_TRUE(HasLog(llWarning, "Missing ACK on command 00000001"));  // the login's
  EXPECT_EQ(Latest().count("line/1/action/hangup"), 0u);
}

TEST_F(ProntoNet, CallNeedsANumberThatFitsAndACallTypeItKnows)
{
  Start(1, 100);
  ASSERT_TRUE(fCodec.fCodec.WaitForRequests(1));
  // No number yet: nothing is sent.
  fFixture.Write("line/1/action/call", TParameterValue::FromTrigger());
  // Not a call type: the setting stays.
  fFixture.Write("line/1/outgoing/calltype", TParameterValue::FromString("Broadcast"));
  // 33 characters: refused with a log line, never cut.
  fFixture.Write("line/1/outgoing/number", TParameterValue::FromString(std::string(33, '9')));
  fFixture.Write("line/1/action/call", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] {
    return HasLog(llWarning, "Line 1 not called: the number \"" + std::string(33, '9') +
                                 "\" is longer than 32 characters");
  }));
  // 32 characters (CP1252): sent whole, without a terminating zero.
  fFixture.Write("line/1/outgoing/number", TParameterValue::FromString(std::string(31, '1') + "\xC3\xA9"));
  fFixture.Write("line/1/action/call", TParameterValue::FromTrigger());
  ASSERT_TRUE(fCodec.fCodec.WaitForRequest([](const TRequest& r) { return r.Code == 102; }));
  std::vector<TRequest> calls;
  for (const TRequest& request : fCodec.fCodec.Requests())
    if (request.Code == 102) calls.push_back(request);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Data, LE(0) + std::string(31, '1') + "\xE9" + LE(0));
  // The echo follows the codec's acknowledgement: waited for, not raced.
  EXPECT_TRUE(WaitValue("line/1/action/call", "trigger"));
  EXPECT_EQ(Latest().count("line/1/outgoing/calltype"), 0u);
}

TEST_F(ProntoNet, LinesBeyondTwoArePolledAndWrittenButNotDeclared)
{
  fCodec.SetLine(2, {5, "third", 0, 2});
  Start(3, 100);
  std::vector<std::string> declared;
  for (const TParameterInfo& info : static_cast<const TBaseParameterConnectionConfigData&>(*fFixture.fConfigs.back()).EnumerateParameters()) declared.push_back(info.ID);
  ASSERT_EQ(declared.size(), 22u);
  EXPECT_EQ(declared[0], "line/1/status");
  EXPECT_EQ(declared[10], "line/1/action/hangup");
  EXPECT_EQ(declared[11], "line/2/status");
  ASSERT_TRUE(WaitValue("line/3/number", "string third"));
  // Published after the number by the same poll: waited for, not raced.
  EXPECT_TRUE(WaitValue("line/3/calltype", "string Multicast_Tx"));
  fFixture.Write("line/3/action/answer", TParameterValue::FromTrigger());
  fFixture.Write("line/4/action/answer", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitValue("line/3/action/answer", "trigger"));
  std::vector<uint32_t> answered;
  for (const TRequest& request : fCodec.fCodec.Requests())
    if (request.Code == 118) answered.push_back(request.Number());
  EXPECT_EQ(answered, std::vector<uint32_t>{2});
}

TEST_F(ProntoNet, ConfigurationKeysDefaultsAndNegativeLineCount)
{
  TProntoNetControlConnectionConfigData fresh;
  EXPECT_EQ(fresh.Port, 50031);
  EXPECT_EQ(fresh.PollInterval, 2);
  EXPECT_EQ(fresh.LineCount, 1);
  EXPECT_EQ(fresh.GetTypeCategory(), "Prodys");
  EXPECT_EQ(fresh.GetTypeDescription(), "ProntoNet Control Protocol");
  std::vector<std::string> names;
  fresh.GetConfig()->GetNames(names);
  ASSERT_GE(names.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"Port", "PollInterval", "LineCount"}));

  UseTestTimings(fFixture.fContext);
  EXPECT_THROW(fFixture.AddConnection<TProntoNetControlConnection>(R"({"Host": "127.0.0.1", "Port": 1, "LineCount": -1})"),
               EConnectionError);
}

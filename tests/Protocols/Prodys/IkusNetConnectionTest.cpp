// IkusNet connection against a scripted Quantum codec on 127.0.0.1: the login
// frame, the poll order over codecs and lines, what the polls publish, the
// codecs' values kept apart after an answer nobody asked for, the 524-byte
// call frame and the other commands, and the configuration.

#include "Protocols/Prodys/FakeProdysCodec.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "support/ConnectionsOnBus.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <utility>

using namespace prodystest;
using testutil::WaitUntil;

namespace {

// Login frame as raw bytes: code 1, data size 0x14 (20), then "IkusNet External" and four zero
// bytes, 28 bytes in all; the length is given because the embedded zeros would end a plain C
// string.
const std::string cLoginFrame("\x01\0\0\0\x14\0\0\0IkusNet External\0\0\0\0", 28);

// One line as the fake codec reports it in a code-115 answer; lines the test never set are
// answered with these defaults, so Status 1.
struct TLine {
  std::string Address;
  uint32_t Status = 1;
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};

class IkusNet : public ::testing::Test {
protected:
  // The script runs on the peer's thread: login gets an odd frame, a line poll gets the line named
  // by its first 32-bit field (map operator[] makes an unknown line a default TLine), and every
  // other code an Ack.
  IkusNet()
      : fCodec([this](const TRequest& iRequest) -> std::optional<std::string> {
          std::lock_guard lock(fLock);
          switch (iRequest.Code) {
          case 1: return Frame(0x4242, "");  // whatever it is, the login's answer is not examined
          // std::exchange empties fExtraAnswer, so a queued frame rides behind exactly one line
          // answer.
          case 115: return LineAnswer(fLines[iRequest.Number()]) + std::exchange(fExtraAnswer, "");
          default: return Ack(iRequest.Code);
          }
        })
  {
  }

  static std::string LineAnswer(const TLine& iLine)
  {
    // 256-byte address plus three 32-bit fields: 268 data bytes, 276 with the header.
    return Frame(115, Padded(iLine.Address, 256) + LE(iLine.Status) + LE(iLine.DisconnectionCode) + LE(iLine.CallType));
  }

  void Start(int iCodecCount, int iLineCount, int iPollInterval = 1, bool iDebugLog = false)
  {
    // The timings must be in the context before AddConnection; with PollIntervalUnit 10 ms,
    // PollInterval 1 polls every 10 ms and 100 every second.
    UseTestTimings(fFixture.fContext);
    // Doubled braces are literal braces for fmt.
    fFixture.AddConnection<TIkusNetConnection>(fmt::format(R"({{"Host": "127.0.0.1", "Port": {}, "CodecCount": {}, "LineCount": {},
                                        "PollInterval": {}, "DebugLog": {}, "MQTT": {{"Enabled": false}}}})",
                                   fCodec.Port(), iCodecCount, iLineCount, iPollInterval, iDebugLog)).Start();
  }
  // Locks because the script reads fLines on the peer's thread while the test writes them.
  void SetLine(uint32_t iLineID, TLine iLine)
  {
    std::lock_guard lock(fLock);
    fLines[iLineID] = std::move(iLine);
  }
  std::map<std::string, std::string> Latest() { return LatestValues(fFixture); }
  bool WaitValue(const std::string& iName, const std::string& iValue) { return WaitLatestValue(fFixture, iName, iValue); }
  // Drops login (1) and line polls (115), leaving the commands in the order the codec got them.
  std::vector<TRequest> Commands()
  {
    std::vector<TRequest> result;
    for (const TRequest& request : fCodec.Requests())
      if (request.Code != 1 && request.Code != 115) result.push_back(request);
    return result;
  }

  // Sent right behind the next line answer, in the same write.
  void SendAfterNextAnswer(std::string iFrame)
  {
    std::lock_guard lock(fLock);
    fExtraAnswer = std::move(iFrame);
  }

  std::mutex fLock;
  std::map<uint32_t, TLine> fLines;
  std::string fExtraAnswer;
  // Built after the fields its script uses and destroyed before them, so the peer thread ends
  // first; fFixture, declared last, stops the connection before the codec goes.
  TFakeProdysCodec fCodec;
  TConnectionsOnBus fFixture;
};

}  // namespace

TEST_F(IkusNet, LogsInThenPollsEveryLineOfBothCodecsInOrder)
{
  Start(2, 3);
  // One login plus two full polls, each of 2 codecs times 3 lines.
  ASSERT_TRUE(fCodec.WaitForRequests(1 + 2 * 6));
  // Compared on the raw received bytes, so the login's header and padding are checked too.
  EXPECT_EQ(fCodec.Peer().Received().substr(0, cLoginFrame.size()), cLoginFrame);
  const std::vector<TRequest> requests = fCodec.Requests();
  EXPECT_EQ(requests[0].Code, 1u);
  std::vector<uint32_t> lineIDs;
  for (size_t i = 1; i <= 12; ++i) {
    EXPECT_EQ(requests[i].Code, 115u);
    lineIDs.push_back(requests[i].Number());
  }
  // Codec 1's lines are IDs 1 to 3 and codec 2's start at 100.
  EXPECT_EQ(lineIDs, (std::vector<uint32_t>{1, 2, 3, 100, 101, 102, 1, 2, 3, 100, 101, 102}));
  // The login's odd answer did not drop the link.
  EXPECT_EQ(fCodec.Peer().Connections(), 1);
}

TEST_F(IkusNet, PollPublishesLineValuesAndUnknownValuesAsNumbers)
{
  SetLine(1, {"sip:a@b", 10, 0x12345678, 6});
  SetLine(100, {"", 7, 0, 0});
  SetLine(101, {"239.1.1.1", 99, 0xFFFF0001, 42});
  Start(2, 2);
  ASSERT_TRUE(WaitValue("codec/2/line/2/calltype", "int 42"));
  const auto values = Latest();
  EXPECT_EQ(values.at("codec/1/line/1/status"), "string Connected_TestingLine");
  EXPECT_EQ(values.at("codec/1/line/1/connected"), "bool true");
  EXPECT_EQ(values.at("codec/1/line/1/address"), "string sip:a@b");
  // 0x12345678 keeps 0x5678, which is 22136.
  EXPECT_EQ(values.at("codec/1/line/1/disconnectioncode"), "int 22136");  // the low 16 bits
  EXPECT_EQ(values.at("codec/1/line/1/calltype"), "string UnicastBidirectionalAsymmetrical");
  EXPECT_EQ(values.at("codec/2/line/1/status"), "string NotAvailable");
  EXPECT_EQ(values.at("codec/2/line/1/connected"), "bool false");
  // A status with no name is published as its number and counts as not connected.
  EXPECT_EQ(values.at("codec/2/line/2/status"), "int 99");
  EXPECT_EQ(values.at("codec/2/line/2/connected"), "bool false");
  // 0xFFFF0001 keeps its low 16 bits, 1.
  EXPECT_EQ(values.at("codec/2/line/2/disconnectioncode"), "int 1");

  // Later only what changed.
  fFixture.ClearStates();
  // Status 10 becomes 12; both are connected, so "connected" may or may not come again.
  SetLine(1, {"sip:a@b", 12, 0x12345678, 6});
  ASSERT_TRUE(WaitValue("codec/1/line/1/status", "string Connected_DownloadingFile"));
  for (const auto& [name, value] : Latest())
    EXPECT_TRUE(name == "codec/1/line/1/status" || name == "codec/1/line/1/connected") << name;
}

// All answers share one code and name no line: one answer for codec 1 that
// nobody asked for, taken by the request for codec 2, would make each codec
// publish the other's values from then on. They follow the codec again
// within two polls, on the same link.
TEST_F(IkusNet, AStrayAnswerForOneCodecLeavesTheCodecsApartAgainWithinTwoPolls)
{
  // PollInterval 2 (20 ms), one line per codec, and DebugLog on, which WaitFrameRead needs.
  Start(2, 1, 2, true);
  // Round one queues the stray behind a real answer; round two sends it by itself.
  for (const bool inTheSameWrite : {true, false}) {
    SCOPED_TRACE(inTheSameWrite ? "behind an answer in the same write" : "on its own");
    // Reset each round so both addresses differ from the last round's "-new" values.
    SetLine(1, {"one", 1});
    SetLine(100, {"two", 7});
    ASSERT_TRUE(WaitValue("codec/1/line/1/address", "string one"));
    ASSERT_TRUE(WaitValue("codec/2/line/1/address", "string two"));
    // Codec 1's line as it never is otherwise.
    const std::string stray = LineAnswer({inTheSameWrite ? "stray behind" : "stray alone", 3});
    if (inTheSameWrite)
      SendAfterNextAnswer(stray);
    else
      ASSERT_TRUE(fCodec.Peer().Send(stray));
    // The stray's data is everything after its 8-byte header.
    ASSERT_TRUE(WaitFrameRead(fFixture, 115, stray.substr(8)));
    SetLine(1, {"one-new", 5});
    SetLine(100, {"two-new", 6});
    // The second whole poll after the change has published when the third begins.
    ASSERT_TRUE(fCodec.WaitForMoreRequests([](const TRequest& r) { return r.Code == 115 && r.Number() == 1; }, 3));
    const auto values = Latest();
    EXPECT_EQ(values.at("codec/1/line/1/address"), "string one-new");
    // Statuses 5 and 6 as set at 326 and 327, each published under its own codec.
    EXPECT_EQ(values.at("codec/1/line/1/status"), "string Connected_Called");
    EXPECT_EQ(values.at("codec/2/line/1/address"), "string two-new");
    EXPECT_EQ(values.at("codec/2/line/1/status"), "string Connected_Received");
    fFixture.ClearStates();
  }
  // The stray must not have cost a reconnect or logged an error.
  EXPECT_EQ(fCodec.Peer().Connections(), 1);
  for (const TLogMessage& log : fFixture.Logs()) EXPECT_NE(log.Level, llError) << log.Text;
}

TEST_F(IkusNet, CallSendsThe524ByteFrameAndOtherCommandsTheCodecIndex)
{
  // PollInterval 100 is one second, so few polls run while the writes go out.
  Start(2, 1, 100);
  ASSERT_TRUE(fCodec.WaitForRequests(1));
  fFixture.Write("codec/2/outgoing/address", TParameterValue::FromString("10.0.0.7"));
  fFixture.Write("codec/2/outgoing/callcontent", TParameterValue::FromString("AudioVideo"));
  fFixture.Write("codec/2/outgoing/calltype", TParameterValue::FromString("Multicast_Rx"));
  // An unknown call type is refused; 370 shows Multicast_Rx kept.
  fFixture.Write("codec/2/outgoing/calltype", TParameterValue::FromString("Nonsense"));
  fFixture.Write("codec/2/action/call", TParameterValue::FromTrigger());
  fFixture.Write("codec/1/action/callfrombook", TParameterValue::FromInteger(3));
  fFixture.Write("codec/1/action/answer", TParameterValue::FromTrigger());
  fFixture.Write("codec/2/action/hangup", TParameterValue::FromTrigger());
  // Codec 3 is beyond the count of 2 and the line status is read-only, so neither sends a command.
  fFixture.Write("codec/3/action/hangup", TParameterValue::FromTrigger());
  fFixture.Write("codec/1/line/1/status", TParameterValue::FromString("Calling"));
  // The hangup is the last accepted write; once its trigger is published, the earlier commands
  // have gone.
  ASSERT_TRUE(WaitValue("codec/2/action/hangup", "trigger"));

  const std::vector<TRequest> commands = Commands();
  // Call, call from book, answer and hangup, in write order.
  ASSERT_EQ(commands.size(), 4u);
  EXPECT_EQ(commands[0].Code, 110u);
  // Codec 2 goes as index 1; then two fields fixed by the test, 256 zero bytes, and the address
  // padded to 256: 12 + 256 + 256 = 524.
  const std::string expectedCall = LE(1) + LE(3) + LE(5) + std::string(256, '\0') + Padded("10.0.0.7", 256);
  EXPECT_EQ(commands[0].Data.size(), 524u);
  EXPECT_EQ(commands[0].Data, expectedCall);
  EXPECT_EQ(commands[1].Code, 158u);
  // Codec 1 goes as index 0, then book entry 3.
  EXPECT_EQ(commands[1].Data, LE(0) + LE(3));
  EXPECT_EQ(commands[2].Code, 152u);
  EXPECT_EQ(commands[2].Data, LE(0));
  EXPECT_EQ(commands[3].Code, 111u);
  EXPECT_EQ(commands[3].Data, LE(1));
  const auto values = Latest();
  EXPECT_EQ(values.at("codec/2/outgoing/calltype"), "string Multicast_Rx");
  EXPECT_EQ(values.at("codec/2/outgoing/callcontent"), "string AudioVideo");
  EXPECT_EQ(values.at("codec/2/action/call"), "trigger");
}

TEST_F(IkusNet, CallNeedsAnAddressThatFitsAndCodecsBeyondTheCountAreRefused)
{
  Start(1, 1, 100);
  ASSERT_TRUE(fCodec.WaitForRequests(1));
  // With no address yet, the call sends nothing.
  fFixture.Write("codec/1/action/call", TParameterValue::FromTrigger());  // no address yet
  // Codec 2 is beyond a count of 1: both writes are refused.
  fFixture.Write("codec/2/outgoing/address", TParameterValue::FromString("10.0.0.8"));
  fFixture.Write("codec/2/action/answer", TParameterValue::FromTrigger());
  // "sip:" plus 29 characters is 33, one over the limit.
  const std::string tooLong = "sip:" + std::string(29, 'x');  // 33 characters
  fFixture.Write("codec/1/outgoing/address", TParameterValue::FromString(tooLong));
  fFixture.Write("codec/1/action/call", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitUntil([&] {
    for (const TLogMessage& log : fFixture.Logs())
      if (log.Level == llWarning && log.Text == "Codec 1 not called: the address \"" + tooLong +
                                                    "\" is longer than 32 characters")
        return true;
    return false;
  }));
  // The hangup marks that the earlier writes have been handled.
  fFixture.Write("codec/1/action/hangup", TParameterValue::FromTrigger());
  ASSERT_TRUE(WaitValue("codec/1/action/hangup", "trigger"));
  const std::vector<TRequest> commands = Commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].Code, 111u);
  const auto values = Latest();
  // Refused writes publish no value, and a call that sent nothing publishes no trigger.
  EXPECT_EQ(values.count("codec/2/outgoing/address"), 0u);
  EXPECT_EQ(values.count("codec/1/action/call"), 0u);
}

TEST(IkusNetConfig, CountsDefaultsLimitsAndThePasswordIsNotStored)
{
  TIkusNetConnectionConfigData fresh;
  // Counts start at 0 on a fresh object; SetConfig gives 2 and 1 when the JSON names none.
  EXPECT_EQ(fresh.Port, 50031);
  EXPECT_EQ(fresh.CodecCount, 0);
  EXPECT_EQ(fresh.LineCount, 0);
  EXPECT_EQ(fresh.GetTypeCategory(), "Prodys");
  EXPECT_EQ(fresh.GetTypeDescription(), "Quantum/IkusNet");

  TIkusNetConnectionConfigData loaded;
  loaded.SetConfig(ParsePersistentStorage(R"({"User": "op", "Password": "secret"})")->AsObject());
  EXPECT_EQ(loaded.CodecCount, 2);
  EXPECT_EQ(loaded.LineCount, 1);
  EXPECT_EQ(loaded.User, "op");
  // Set by hand after loading, so GetConfig gets a password to leave out.
  loaded.Password = "secret";
  const std::string json = loaded.GetConfig()->AsJSon(false, false);
  EXPECT_EQ(json.find("secret"), std::string::npos) << json;
  EXPECT_EQ(json.find("Password"), std::string::npos) << json;
  std::vector<std::string> names;
  loaded.GetConfig()->GetNames(names);
  // Only the last five names are checked, in this order.
  EXPECT_EQ(std::vector<std::string>(names.end() - 5, names.end()),
            (std::vector<std::string>{"Port", "PollInterval", "User", "CodecCount", "LineCount"}));

  struct TCase {
    int Codecs, Lines, UsedCodecs, UsedLines;
  };
  for (const TCase& c : {TCase{5, 0, 2, 1}, TCase{0, 11, 1, 10}, TCase{-3, -1, 1, 1}, TCase{1, 4, 1, 4}}) {
    TIkusNetConnectionConfigData data;
    data.CodecCount = c.Codecs;
    data.LineCount = c.Lines;
    const std::vector<TParameterInfo> parameters = data.EnumerateParameters();
    // Seven parameters per codec plus five per line, e.g. 2 × (7 + 5 × 1) = 24.
    EXPECT_EQ(parameters.size(), size_t(c.UsedCodecs * (7 + 5 * c.UsedLines))) << c.Codecs << " " << c.Lines;
    EXPECT_EQ(parameters.front().ID, "codec/1/outgoing/address");
    // Index 7 follows codec 1's seven own parameters.
    EXPECT_EQ(parameters[7].ID, "codec/1/line/1/status");
    EXPECT_EQ(parameters[8].Caption, "Codec 1 Line 1 connected");
  }
}

// Both Prodys types against a scripted codec that puts another line's answer
// in front of each answer of one poll, in the same write. The answers name no
// line, so each such frame can be taken for the answer of the request under
// way. Every value the connection publishes, from its start until it follows
// the codec's next values, must be one its own line has had: never another
// line's or codec's.

#include "Protocols/Prodys/FakeProdysCodec.h"
#include "Protocols/Prodys/IkusNetConnection.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "support/ConnectionsOnBus.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace prodystest;
using testutil::TypedValueText;
using testutil::WaitUntil;

namespace {

// What the codec reports for one line at one time. Each line has values of
// its own, all different from every other line's (the connected flag aside,
// which follows the status: lines alternate between "never connected" and
// "always connected"); call types beyond the enumeration are published as
// their numbers.
struct TCodecLineValues {
  uint32_t Status = 0;
  std::string Text;  // ProntoNet: the number; IkusNet: the remote address
  uint32_t DisconnectionCode = 0;
  uint32_t CallType = 0;
};

struct TCodecLine {
  uint32_t WireNumber;  // the number its requests carry
  std::string Prefix;   // of its parameter names
  TCodecLineValues Values[2];  // before and after the change
};

struct TStrayCase {
  const char* Name;
  std::vector<TCodecLine> Lines;
  std::vector<uint32_t> PollCodes;  // per line, in order
  // The answer to a poll request about iValues.
  std::function<std::string(uint32_t iCode, const TCodecLineValues& iValues)> Answer;
  // Each published value of a line, by name suffix.
  std::function<std::map<std::string, std::string>(const TCodecLineValues& iValues)> Published;
  // Adds and starts the connection on the codec's port.
  std::function<void(TConnectionsOnBus& ioFixture, int iPort)> Start;
};

void PrintTo(const TStrayCase& iCase, std::ostream* oStream) { *oStream << iCase.Name; }

std::string ProntoNetAnswer(uint32_t iCode, const TCodecLineValues& iValues)
{
  if (iCode == 104) return Frame(104, LE(iValues.Status));
  return Frame(117, Padded(iValues.Text, 32) + LE(iValues.DisconnectionCode) + LE(iValues.CallType));
}

std::map<std::string, std::string> ProntoNetPublished(const TCodecLineValues& iValues)
{
  return {{"status", TypedValueText(ProdysEnumValue<_eLineStatus>(iValues.Status))},
          {"connected", iValues.Status == 5 || iValues.Status == 6 ? "bool true" : "bool false"},
          {"number", "string " + iValues.Text},
          {"disconnectioncode", "int " + std::to_string(iValues.DisconnectionCode)},
          {"calltype", TypedValueText(ProdysEnumValue<_eIPCallType>(iValues.CallType))}};
}

std::string IkusNetAnswer(uint32_t, const TCodecLineValues& iValues)
{
  return Frame(115, Padded(iValues.Text, 256) + LE(iValues.Status) + LE(iValues.DisconnectionCode) +
                        LE(iValues.CallType));
}

std::map<std::string, std::string> IkusNetPublished(const TCodecLineValues& iValues)
{
  const std::set<uint32_t> connected = {5, 6, 10, 11, 12};
  return {{"status", TypedValueText(ProdysEnumValue<_eIkusNetLineStatus>(iValues.Status))},
          {"connected", connected.count(iValues.Status) ? "bool true" : "bool false"},
          {"address", "string " + iValues.Text},
          {"disconnectioncode", "int " + std::to_string(iValues.DisconnectionCode)},
          {"calltype", TypedValueText(ProdysEnumValue<_eIkusNetIPCallType>(iValues.CallType))}};
}

template <class TConnection>
std::function<void(TConnectionsOnBus&, int)> Starter(std::string iCounts)
{
  return [iCounts](TConnectionsOnBus& ioFixture, int iPort) {
    UseTestTimings(ioFixture.fContext);
    ioFixture.AddConnection<TConnection>(fmt::format(R"({{"Host": "127.0.0.1", "Port": {}, {}, "PollInterval": 5,
                                                        "DebugLog": true, "MQTT": {{"Enabled": false}}}})",
                                                     iPort, iCounts)).Start();
  };
}

const std::vector<TStrayCase>& StrayCases()
{
  static const std::vector<TStrayCase> cases = {
      {"ProntoNet, 2 lines",
       {{0, "line/1/", {{1, "1111", 11, 0}, {3, "1112", 12, 1}}},
        {1, "line/2/", {{5, "2221", 21, 2}, {6, "2222", 22, 3}}}},
       {104, 117},
       &ProntoNetAnswer,
       &ProntoNetPublished,
       Starter<TProntoNetControlConnection>(R"("LineCount": 2)")},
      {"IkusNet, 2 codecs x 2 lines",
       {{1, "codec/1/line/1/", {{1, "10.0.0.11", 11, 0}, {2, "10.0.0.12", 12, 1}}},
        {2, "codec/1/line/2/", {{5, "10.0.1.11", 21, 2}, {6, "10.0.1.12", 22, 3}}},
        {100, "codec/2/line/1/", {{3, "10.0.2.11", 31, 4}, {4, "10.0.2.12", 32, 5}}},
        {101, "codec/2/line/2/", {{10, "10.0.3.11", 41, 6}, {11, "10.0.3.12", 42, 100}}}},
       {115},
       &IkusNetAnswer,
       &IkusNetPublished,
       Starter<TIkusNetConnection>(R"("CodecCount": 2, "LineCount": 2)")},
  };
  return cases;
}

class ProdysStrayFrames : public ::testing::TestWithParam<TStrayCase> {};

TEST_P(ProdysStrayFrames, NoValueIsEverPublishedUnderAnotherLinesName)
{
  const TStrayCase& c = GetParam();
  const size_t requestsPerPoll = c.Lines.size() * c.PollCodes.size();
  std::mutex lock;
  int generation = 0;
  bool armed = false;       // the next poll gets the strays
  size_t strayAnswers = 0;  // answers of the current poll still to get one
  size_t pollsAfterStrays = 0;
  const auto lineOf = [&](uint32_t iWireNumber) {
    for (size_t i = 0; i < c.Lines.size(); ++i)
      if (c.Lines[i].WireNumber == iWireNumber) return i;
    ADD_FAILURE() << "request about unknown line " << iWireNumber;
    return size_t(0);
  };

  TFakeProdysCodec codec([&](const TRequest& iRequest) -> std::optional<std::string> {
    if (iRequest.Code == 1) return Ack(1);  // the log-in
    std::lock_guard guard(lock);
    const size_t line = lineOf(iRequest.Number());
    const bool pollStarts = line == 0 && iRequest.Code == c.PollCodes.front();
    if (pollStarts && armed) {
      armed = false;
      strayAnswers = requestsPerPoll;
    } else if (pollStarts && strayAnswers == 0) {
      ++pollsAfterStrays;
    }
    std::string answer = c.Answer(iRequest.Code, c.Lines[line].Values[generation]);
    if (strayAnswers > 0) {
      --strayAnswers;
      // The same request's answer about the next line, just before the right one.
      const TCodecLine& other = c.Lines[(line + 1) % c.Lines.size()];
      answer = c.Answer(iRequest.Code, other.Values[generation]) + answer;
    }
    return answer;
  });
  TConnectionsOnBus fixture;
  c.Start(fixture, codec.Port());

  const auto followsGeneration = [&](int iGeneration) {
    return WaitUntil([&] {
      const std::map<std::string, std::string> latest = LatestValues(fixture);
      for (const TCodecLine& line : c.Lines)
        for (const auto& [suffix, value] : c.Published(line.Values[iGeneration])) {
          const auto found = latest.find(line.Prefix + suffix);
          if (found == latest.end() || found->second != value) return false;
        }
      return true;
    });
  };
  ASSERT_TRUE(followsGeneration(0));
  {
    std::lock_guard guard(lock);
    armed = true;
    pollsAfterStrays = 0;
  }
  // The poll with the strays and two more have been answered.
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard guard(lock);
    return !armed && strayAnswers == 0 && pollsAfterStrays >= 2;
  }));
  {
    std::lock_guard guard(lock);
    generation = 1;
  }
  ASSERT_TRUE(followsGeneration(1));

  // Every value published since the start is one of its own line's.
  std::map<std::string, std::set<std::string>> own;
  for (const TCodecLine& line : c.Lines)
    for (const TCodecLineValues& values : line.Values)
      for (const auto& [suffix, value] : c.Published(values)) own[line.Prefix + suffix].insert(value);
  size_t published = 0;
  for (const TParameterStateChangeMessage& state : fixture.States()) {
    const auto found = own.find(state.Parameter);
    if (found == own.end()) continue;
    ++published;
    const std::string value = TypedValueText(state.State.CurrentValue);
    EXPECT_TRUE(found->second.count(value)) << state.Parameter << " = " << value;
  }
  EXPECT_GE(published, 2 * own.size());

  // The strays did put frames out of step (some were dropped), on one link and without an error.
  size_t dropped = 0;
  for (const TLogMessage& log : fixture.Logs()) {
    EXPECT_NE(log.Level, llError) << log.Text;
    dropped += log.Text.rfind("dropped, no request waits: ", 0) == 0;
  }
  EXPECT_GE(dropped, 1u);
  EXPECT_EQ(codec.Peer().Connections(), 1);
}

INSTANTIATE_TEST_SUITE_P(Types, ProdysStrayFrames, ::testing::ValuesIn(StrayCases()),
                         [](const ::testing::TestParamInfo<TStrayCase>& iInfo) {
                           return iInfo.index == 0 ? std::string("ProntoNet") : std::string("IkusNet");
                         });

}  // namespace

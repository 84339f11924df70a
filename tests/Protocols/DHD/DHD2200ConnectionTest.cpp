// DHD2200 connection: registration, configuration and declared parameters,
// and a fake RM2200D console over TCP that answers the connect sequence and
// the writes from byte tables.

#include "Protocols/DHD/DHD2200Connection.h"
#include "support/ConnectionsOnBus.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

using namespace testutil;

namespace {

std::string Bytes(std::initializer_list<int> iBytes)
{
  std::string result;
  for (const int b : iBytes) result += static_cast<char>(b);
  return result;
}

// A console that knows the requests of a table and answers them with the
// bytes of the table; a request it does not know ends its talking (the rest
// stays pending, which the test sees in Received()).
class TFakeRM2200D {
public:
  explicit TFakeRM2200D(std::map<std::string, std::string> iAnswers) : fAnswers(std::move(iAnswers))
  {
    fPeer.SetByteRule([this](std::string& ioPending) {
      std::string reply;
      for (bool matched = true; matched && !ioPending.empty();) {
        matched = false;
        for (const auto& [request, answer] : fAnswers) {
          if (!ioPending.starts_with(request)) continue;
          ioPending.erase(0, request.size());
          reply += answer;
          matched = true;
          break;
        }
      }
      return reply;
    });
  }
  TFakeTcpPeer fPeer;

private:
  const std::map<std::string, std::string> fAnswers;
};

// The requests of the connect sequence with their answers: fader 1 is on with
// cue, its input muted; fader 2 is off; fader 1's source is 300, fader 2's
// 0xFD00 (sent escaped); the LCD shows a line.
std::map<std::string, std::string> ConsoleTable()
{
  std::map<std::string, std::string> table;
  for (int fader = 3; fader <= 16; ++fader) table[Bytes({0xFD, 0x02, 0xC9, fader})] = "";
  table[Bytes({0xFD, 0x02, 0xC9, 0x01})] = Bytes({0xFD, 0x06, 0xC9, 0x01, 0x50, 0x00, 0x00, 0x01});
  table[Bytes({0xFD, 0x02, 0xC9, 0x02})] = Bytes({0xFD, 0x06, 0xC9, 0x02, 0x00, 0x00, 0x00, 0x00});
  table[Bytes({0xFD, 0x02, 0xCB, 0x00})] = Bytes({0xFD, 0x04, 0xCB, 0x01, 0x01, 0x2C}) +
                                           Bytes({0xFD, 0x04, 0xCB, 0x02, 0xF8, 0x0D, 0x00}) +
                                           Bytes({0xFD, 0x08, 0x4B, 0x01, 0x05}) + "Ready";
  // Channel 1 off: the console reports the lamp; cue stays on.
  table[Bytes({0xFD, 0x03, 0x4A, 0x01, 0x00})] = Bytes({0xFD, 0x06, 0xC9, 0x01, 0x10, 0x00, 0x00, 0x01});
  // Fader 2's source: the console reports it (escaped, with a bare FD cutting
  // a report off first).
  table[Bytes({0xFD, 0x04, 0xCB, 0x02, 0xF8, 0x0D, 0xF8, 0x08})] =
      Bytes({0xFD, 0x06, 0xC9, 0x02, 0xFF}) + Bytes({0xFD, 0x04, 0xCB, 0x02, 0xF8, 0x0D, 0xF8, 0x08});
  table[Bytes({0xFD, 0x03, 0x49, 0x02, 0x01})] = "";
  return table;
}

class DHD2200Connection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  std::string ValueOf(const std::string& iParameter)
  {
    std::string value;
    for (const auto& state : States())
      if (state.Parameter == iParameter) value = state.State.CurrentValue.ToString();
    return value;
  }
  bool WaitForValue(const std::string& iParameter, const std::string& iValue)
  {
    return WaitUntil([&] { return ValueOf(iParameter) == iValue; });
  }
  std::vector<std::string> NamesSince(size_t iFrom)
  {
    const std::vector<std::string> names = Names(States());
    return {names.begin() + static_cast<ptrdiff_t>(std::min(iFrom, names.size())), names.end()};
  }
};

}  // namespace

TEST_F(DHD2200Connection, IsRegisteredAsATCPTypeWithDefaultPort2200)
{
  CheckRegistration<TDHD2200Connection>("DHD2200", "DHD", "DHD RM2200D");

  TDHD2200ConnectionConfigData config;
  EXPECT_EQ(config.GetDefaultPort(), 2200);
  config.SetConfig(ParsePersistentStorage(R"({"ID":"rm","Host":"10.0.0.9"})")->AsObject());
  EXPECT_EQ(config.Port, 2200);
  const std::string json = config.GetConfig()->AsJSon(false, false);
  EXPECT_NE(json.find(R"("Host":"10.0.0.9","Port":2200)"), std::string::npos) << json;
}

TEST_F(DHD2200Connection, DeclaresLCDButtonsAndFaderParametersInOrder)
{
  TDHD2200ConnectionConfigData config;
  config.StatusParameters = false;
  const std::vector<TParameterInfo> declared = config.EnumerateParameters();
  ASSERT_EQ(declared.size(), 2u + 32u + 16u * (3u + 5u + 15u + 4u));
  const struct {
    size_t Index;
    std::string ID, Caption;
    TParameterValueType Type;
    TParameterAccess Access;
  } expected[] = {
      {0, "main/lcd/1", "LCD Line 1", pvtString, paRead},
      {1, "main/lcd/2", "LCD Line 2", pvtString, paRead},
      {2, "main/button/default", "Main Button Default", pvtBoolean, paRead},
      {33, "main/button/talk2", "Main Button Talk 2", pvtBoolean, paRead},
      {34, "fader/1/source", "Fader 1 Source", pvtInteger, paReadWrite},
      {35, "fader/1/on", "Fader 1 Channel On", pvtBoolean, paReadWrite},
      {36, "fader/1/cue", "Fader 1 Cue", pvtBoolean, paReadWrite},
      {37, "fader/1/button/program1", "Fader 1 Button Program 1", pvtBoolean, paRead},
      {42, "fader/1/led/inputlevel", "Fader 1 LED Input Level", pvtBoolean, paRead},
      {56, "fader/1/led/channelon", "Fader 1 LED Channel On Indicator", pvtBoolean, paRead},
      {57, "fader/1/status/inputmute", "Fader 1 Status Input Mute", pvtBoolean, paRead},
      {60, "fader/1/status/loadsetup", "Fader 1 Status Enable Load Channel Setup", pvtBoolean, paRead},
      {61, "fader/2/source", "Fader 2 Source", pvtInteger, paReadWrite},
      {465, "fader/16/status/loadsetup", "Fader 16 Status Enable Load Channel Setup", pvtBoolean, paRead},
  };
  for (const auto& e : expected) {
    EXPECT_EQ(declared[e.Index].ID, e.ID) << e.Index;
    EXPECT_EQ(declared[e.Index].Caption, e.Caption) << e.Index;
    EXPECT_EQ(declared[e.Index].ValueDefinition.ValueType, e.Type) << e.Index;
    EXPECT_EQ(declared[e.Index].Access, e.Access) << e.Index;
    EXPECT_TRUE(declared[e.Index].Description.empty());
  }
}

TEST_F(DHD2200Connection, MirrorsTheConsoleAndWritesFrames)
{
  TFakeRM2200D console(ConsoleTable());
  AddConnection<TDHD2200Connection>(R"({"Host":"127.0.0.1","Port":)" + std::to_string(console.fPeer.Port()) + "}")
      .Start();

  // The connect sequence goes out in full, in order.
  std::string connect;
  for (int fader = 1; fader <= 16; ++fader) connect += Bytes({0xFD, 0x02, 0xC9, fader});
  connect += Bytes({0xFD, 0x02, 0xCB, 0x00});
  ASSERT_TRUE(console.fPeer.WaitForReceived(connect));
  EXPECT_EQ(console.fPeer.Received(), connect);

  ASSERT_TRUE(WaitForValue("main/lcd/1", "Ready"));
  EXPECT_EQ(ValueOf("fader/1/on"), "true");
  EXPECT_EQ(ValueOf("fader/1/cue"), "true");
  EXPECT_EQ(ValueOf("fader/1/status/inputmute"), "true");
  EXPECT_EQ(ValueOf("fader/2/on"), "false");
  EXPECT_EQ(ValueOf("fader/1/source"), "300");
  EXPECT_EQ(ValueOf("fader/2/source"), "64768");

  // Channel 1 off: echoed, then the console's lamp report changes only the
  // channel-on lamp.
  ClearStates();
  Write("fader/1/on", TParameterValue::FromBoolean(false));
  ASSERT_TRUE(console.fPeer.WaitForReceived(Bytes({0xFD, 0x03, 0x4A, 0x01, 0x00})));
  // The echo and the console's report may come in either order.
  std::vector<std::string> names = Names(WaitForStates(3));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fader/1/led/channelon", "fader/1/on", "fader/1/on"}));
  EXPECT_EQ(ValueOf("fader/1/led/channelon"), "false");

  // A source write is not echoed: the value comes from the console's report,
  // after a report cut off by a bare start byte.
  ClearStates();
  Write("fader/2/source", TParameterValue::FromInteger(0xFDF8));
  ASSERT_TRUE(WaitForValue("fader/2/source", "65016"));
  EXPECT_EQ(Names(States()), std::vector<std::string>{"fader/2/source"});

  // Writes outside the faders send nothing; cue is echoed.
  Write("fader/17/cue", TParameterValue::FromBoolean(true));
  Write("fader/2/cue", TParameterValue::FromBoolean(true));
  ASSERT_TRUE(console.fPeer.WaitForReceived(Bytes({0xFD, 0x03, 0x49, 0x02, 0x01})));
  ASSERT_TRUE(WaitForValue("fader/2/cue", "true"));
  EXPECT_EQ(console.fPeer.Received(),
            connect + Bytes({0xFD, 0x03, 0x4A, 0x01, 0x00}) + Bytes({0xFD, 0x04, 0xCB, 0x02, 0xF8, 0x0D, 0xF8, 0x08}) +
                Bytes({0xFD, 0x03, 0x49, 0x02, 0x01}));
}

TEST_F(DHD2200Connection, ANewLinkPublishesEveryLampAgain)
{
  fContext.Timings.RetryInterval = std::chrono::milliseconds(50);
  TFakeRM2200D console(ConsoleTable());
  AddConnection<TDHD2200Connection>(R"({"Host":"127.0.0.1","Port":)" + std::to_string(console.fPeer.Port()) + "}")
      .Start();
  ASSERT_TRUE(WaitForValue("main/lcd/1", "Ready"));

  ClearStates();
  console.fPeer.CloseClient();
  ASSERT_TRUE(console.fPeer.WaitForConnections(2));
  // The same report as before: the lamps of fader 1 are published again.
  ASSERT_TRUE(WaitForValue("main/lcd/1", "Ready"));
  const std::vector<std::string> names = Names(States());
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.starts_with("fader/1/led/"); }),
            15);
}

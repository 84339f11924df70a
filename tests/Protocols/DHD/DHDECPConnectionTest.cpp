// DHD ECP connection: registration, the configuration's JSON form and its
// declared parameters, and a fake console over TCP that records the frames we
// send and reports frames of its own (whole, split and merged).

#include "Protocols/DHD/DHDECPConnection.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// The frame as the console sends or receives it.
std::string Frame(uint32_t iID, std::initializer_list<uint8_t> iData)
{
  // Builds a frame from its ID and data bytes and serializes it, so expected and injected traffic
  // both use the connection's own framing code.
  return ECPFrameToBytes(MakeECPFrame(iID, iData));
}

// Parses JSON into a fresh configuration object, for tests of loading, saving and declared
// parameters that need no socket.
std::unique_ptr<TDHDECPConnectionConfigData> LoadConfig(std::string_view iJson)
{
  auto config = std::make_unique<TDHDECPConnectionConfigData>();
  config->SetConfig(ParsePersistentStorage(iJson)->AsObject());
  return config;
}

// Fixture that gives each test a fake TCP console, plus the bus helpers for added connections,
// published states and logs.
class DHDECPConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  // A connection to the fake console with the configuration's other keys.
  TDHDECPConnection& Connect(const std::string& iKeys = "", const std::string& iID = "c1")
  {
    // Extra keys are spliced in after a comma, so they are passed without surrounding braces; the
    // connection is added but not started.
    return AddConnection<TDHDECPConnection>(R"({"ID":")" + iID + R"(","Host":"127.0.0.1","Port":)" +
                                            std::to_string(fConsole.Port()) + (iKeys.empty() ? "" : "," + iKeys) + "}");
  }

  // Every report as "name=value", in publishing order.
  std::vector<std::string> Reports()
  {
    // Renders every published state as parameter=value and keeps repeats, so tests can compare
    // both content and order.
    std::vector<std::string> reports;
    for (const auto& state : States()) reports.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
    return reports;
  }
  // Polls until the given report appears anywhere among the published states; the result is false
  // if WaitUntil gives up.
  bool WaitForReport(const std::string& iReport)
  {
    return WaitUntil([&] {
      const std::vector<std::string> reports = Reports();
      return std::find(reports.begin(), reports.end(), iReport) != reports.end();
    });
  }

  // The console that every Connect points at; Received holds every byte the connection has sent
  // until ClearReceived is called.
  TFakeTcpPeer fConsole;
};

}  // namespace

TEST_F(DHDECPConnection, IsRegisteredAsATCPTypeWithDefaultPort2008)
{
  // A fresh configuration defaults to port 2008, the dtSeries52 device type and channel-based
  // level notification; the captions list the three level-notification choices in enum order.
  CheckRegistration<TDHDECPConnection>("DHDECP", "DHD", "DHD ECP");
  TDHDECPConnectionConfigData config;
  EXPECT_EQ(config.GetDefaultPort(), 2008);
  EXPECT_EQ(config.DeviceType, dtSeries52);
  EXPECT_EQ(config.LevelNotification, lnChannel);
  EXPECT_EQ(TEnum<TDHDECPLevelNotification>::GetCaptions(),
            (std::vector<std::string>{"Off", "Channel-based", "Fader-based"}));
}

// Loading and then saving must give back the same bytes: the key order, the numeric member names,
// the omitted empty fields, and all 48 meters present as members.
TEST_F(DHDECPConnection, ConfigurationKeepsItsJsonFormExactly)
{
  // Keys in their order, numbers as member names, only what has something
  // to say, every meter with a member.
  const std::string json =
      R"({"Type":"DHDECP","ID":"ecp","Description":"Desk","MQTT":{"Enabled":false},"Host":"10.0.0.5","Port":2008,)"
      R"("LevelNotification":"Fader","CrosspointNotification":true,"KeepaliveLogic":77,)"
      R"("Logics":{"10":{"Name":"Mic 1","Request":true},"4095":{"Description":"Last"}},)"
      R"("Channels":{"5":{"Name":"CH5","LogicBase":100}},)"
      R"("Faders":{"2":{"48":{"Description":"Master"}}},)"
      R"("Potentiometers":{"512":{"Name":"P","Description":"Pot"}},)"
      R"("Metering":{"1":{},"2":{},"3":{"Name":"PGM","Enabled":true,"Mode":"StereoC"})";
  std::string metering;
  // Meters 4 to 48 are added as empty members, because the saved form lists every meter.
  for (int k = 4; k <= 48; ++k) metering += ",\"" + std::to_string(k) + "\":{}";
  const std::string routing =
      R"(},"Routing":[{"AudioID":"00408000","Name":"PGM","Request":true},)"
      R"({"AudioID":"00000008","Description":"Mic","RightChannel":"00000009"}]})";
  const auto config = LoadConfig(json + metering + routing);
  EXPECT_EQ(config->GetConfig()->AsJSon(false, false), json + metering + routing);
  // Member names are 1-based and the tables 0-based, so channel 5 lands at index 4 and meter 3 at
  // index 2; routing IDs are hex text read as numbers.
  EXPECT_EQ(config->ChannelConfig[4].LogicBase, 100);
  EXPECT_EQ(config->MeteringConfig[2].Mode, mmStereoC);
  EXPECT_EQ(config->RoutingConfig[1].RightChannel, 9u);
}

TEST_F(DHDECPConnection, ConfigurationDefaultsForMissingAndBadValues)
{
  // Each bad value here falls back to a default: an unknown level-notification name, logic names
  // 0, 010 and 4096, an unknown meter mode, unparsable audio IDs, and a routing entry that is not
  // an object.
  const auto config = LoadConfig(
      R"({"ID":"e","LevelNotification":"Loud","Logics":{"0":{"Name":"x"},"010":{"Name":"y"},"3":{"Name":"z"},"4096":{}},)"
      R"("Metering":{"2":{"Mode":"Stereo5"}},"Routing":[{"AudioID":"xyz","RightChannel":"nope"},{"Name":"n"},7]})");
  EXPECT_EQ(config->LevelNotification, lnChannel);
  EXPECT_EQ(config->LogicConfig[2].Name, "z");
  EXPECT_EQ(config->LogicConfig[9].Name, "");  // "010" is not a member name of logic 10
  EXPECT_EQ(config->MeteringConfig[1].Mode, mmStereo);
  // The non-object entry 7 is dropped and the two object entries are kept; an unparsable or
  // missing ID reads as 0.
  ASSERT_EQ(config->RoutingConfig.size(), 2u);
  EXPECT_EQ(config->RoutingConfig[0].AudioID, 0u);
  EXPECT_EQ(config->RoutingConfig[0].RightChannel, 0u);
  EXPECT_EQ(config->RoutingConfig[1].AudioID, 0u);

  // Saved again: no level notification key, empty objects and an empty array.
  const std::string saved = config->GetConfig()->AsJSon(false, false);
  // The default level notification is not written back when saving.
  EXPECT_EQ(saved.find("LevelNotification"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("Channels":{},"Faders":{},"Potentiometers":{},"Metering":{"1":{},)"), std::string::npos)
      << saved;
  // Even a configuration holding nothing but an ID saves an empty routing array at its end.
  EXPECT_TRUE(LoadConfig(R"({"ID":"e"})")->GetConfig()->AsJSon(false, false).ends_with(R"("Routing":[]})"));
}

TEST_F(DHDECPConnection, DeclaresEveryElementFromItsTables)
{
  const auto config = LoadConfig(
      R"({"ID":"e","StatusParameters":false,"Logics":{"2":{"Name":"Toolbox","Description":"Mine"}},)"
      R"("Channels":{"1":{"Name":"CH1","LogicBase":100}},"Faders":{"4":{"48":{"Description":"Last fader"}}},)"
      R"("Metering":{"3":{"Enabled":true,"Mode":"StereoC"},"4":{"Enabled":true,"Mode":"Mono"},)"
      R"("5":{"Enabled":true,"Mode":"Loudness"},"6":{"Mode":"Loudness"}},)"
      R"("Routing":[{"AudioID":"00808000","Name":"Surround out"},{"AudioID":"00400008","Name":"CD"},)"
      R"({"AudioID":"00008010"},{"AudioID":"00000020","Description":"Mic"}]})");
  const std::vector<TParameterInfo> declared = config->EnumerateParameters();

  // These are the start indices of each group in declaration order. There are 4095 logics, then
  // 250 channels with five parameters each, then 4 mixers of 48 faders with four each, then 512
  // potentiometers. The meters follow: three values for StereoC, one for Mono, two for Loudness,
  // and none for meter 6, which is not enabled.
  const size_t channels = 4095, faders = 4095 + 250 * 5, pots = faders + 4 * 48 * 4, meters = pots + 512;
  const size_t routing = meters + 3 + 1 + 2;
  // The routing block adds eight parameters: six per-channel ones for the 5.1 output, one for the
  // mono output 00008010, and one for the 5.1 output as a whole. The inputs declare nothing.
  ASSERT_EQ(declared.size(), routing + 6 + 1 + 1);
  // Channel 1 has a LogicBase, so its start and PFL are readable, while channel 2 has none and
  // stays write-only. Under the default notification channel levels are readable and fader levels
  // are not. The 5.1 channels come first, each described by the output name plus a channel suffix.
  // The whole output comes last with (5.1) in its name. An unnamed output is described by its ID.
  const struct {
    size_t Index;
    TExpectedParameter Expected;
    std::string Description;
  } expected[] = {
      {0, {"logic/1", "Logic 1", pvtBoolean, paReadWrite}, ""},
      {1, {"logic/2", "Logic 2", pvtBoolean, paReadWrite}, "Mine"},
      {channels + 0, {"channel/1/start", "Channel 1 Start", pvtBoolean, paReadWrite}, "CH1"},
      {channels + 1, {"channel/1/pfl", "Channel 1 PFL", pvtBoolean, paReadWrite}, "CH1"},
      {channels + 2, {"channel/1/level", "Channel 1 Level", pvtFloat, paReadWrite}, "CH1"},
      {channels + 3, {"channel/1/timedlevel", "Channel 1 Level Timed", pvtString, paWrite}, "CH1"},
      {channels + 4, {"channel/1/label", "Channel 1 Label", pvtString, paWrite}, "CH1"},
      {channels + 5, {"channel/2/start", "Channel 2 Start", pvtBoolean, paWrite}, ""},
      {faders + 0, {"mixer/1/fader/1/start", "Mixer 1 Fader 1 Start", pvtBoolean, paReadWrite}, ""},
      {faders + 1, {"mixer/1/fader/1/pfl", "Mixer 1 Fader 1 PFL", pvtBoolean, paReadWrite}, ""},
      {faders + 2, {"mixer/1/fader/1/level", "Mixer 1 Fader 1 Level", pvtFloat, paWrite}, ""},
      {faders + 3, {"mixer/1/fader/1/timedlevel", "Mixer 1 Fader 1 Level Timed", pvtString, paWrite}, ""},
      {pots - 1, {"mixer/4/fader/48/timedlevel", "Mixer 4 Fader 48 Level Timed", pvtString, paWrite}, "Last fader"},
      {pots, {"potentiometer/1", "Potentiometer 1 Level", pvtFloat, paWrite}, ""},
      {meters + 0, {"metering/3/left", "Level Detect 3 Level Left", pvtFloat, paRead}, ""},
      {meters + 1, {"metering/3/right", "Level Detect 3 Level Right", pvtFloat, paRead}, ""},
      {meters + 2, {"metering/3/correlation", "Level Detect 3 Correlation", pvtFloat, paRead}, ""},
      {meters + 3, {"metering/4/level", "Level Detect 4", pvtFloat, paRead}, ""},
      {meters + 4, {"metering/5/momentary", "Level Detect 5 Momentary Loudness", pvtFloat, paRead}, ""},
      {meters + 5, {"metering/5/short", "Level Detect 5 Short Term Loudness", pvtFloat, paRead}, ""},
      {routing + 0, {"routing/00008000", "Routing 00008000", pvtString, paReadWrite}, "Surround out FL"},
      {routing + 5, {"routing/00008005", "Routing 00008005", pvtString, paReadWrite}, "Surround out RR"},
      {routing + 6, {"routing/00008010", "Routing 00008010", pvtString, paReadWrite}, "00008010"},
      {routing + 7, {"routing/00808000", "Routing 00808000 (5.1)", pvtString, paReadWrite}, "Surround out"},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.Expected.ID);
    ExpectDeclaredParameters({declared[e.Index]}, {e.Expected});
    EXPECT_EQ(declared[e.Index].Description, e.Description);
  }

  // Levels span -327.68 to 327.67, with a default range of -327.68 to 0; meter values carry no
  // range at all.
  const TParameterValueDefinition& level = declared[channels + 2].ValueDefinition;
  EXPECT_TRUE(level.FloatRangeSet);
  EXPECT_DOUBLE_EQ(level.FloatRangeLow, -327.68);
  EXPECT_DOUBLE_EQ(level.FloatRangeHigh, 327.67);
  EXPECT_DOUBLE_EQ(level.FloatDefaultLow, -327.68);
  EXPECT_DOUBLE_EQ(level.FloatDefaultHigh, 0);
  EXPECT_FALSE(declared[meters].ValueDefinition.FloatRangeSet);

  // Sources: the mono channels of every input, and every input whole.
  const TParameterValueDefinition& mono = declared[routing].ValueDefinition;
  // The mono pick list splits the stereo CD input into its two channels and keeps the mono Mic;
  // each caption joins the ID with its name, adding L or R for the stereo halves.
  EXPECT_EQ(mono.StringPickList, "00000008\r\n00000009\r\n00000020\r\n");
  EXPECT_EQ(mono.CaptionMapping,
            "00000008=00000008 - CD L\r\n00000009=00000009 - CD R\r\n00000020=00000020 - Mic\r\n");
  const TParameterValueDefinition& whole = declared[routing + 7].ValueDefinition;
  // The whole-output pick list offers each input once, with the stereo CD under its own stereo ID.
  EXPECT_EQ(whole.StringPickList, "00400008\r\n00000020\r\n");
  EXPECT_EQ(whole.CaptionMapping, "00400008=00400008 - CD\r\n00000020=00000020 - Mic\r\n");

  // The console reporting fader levels makes them readable instead.
  const std::vector<TParameterInfo> byFader =
      LoadConfig(R"({"ID":"e","StatusParameters":false,"LevelNotification":"Fader"})")->EnumerateParameters();
  // Fader-based notification swaps the access: channel levels become write-only and fader levels
  // become readable.
  EXPECT_EQ(byFader[channels + 2].Access, paWrite);
  EXPECT_EQ(byFader[faders + 2].Access, paReadWrite);
}

TEST_F(DHDECPConnection, ConnectSequenceAndLogicRequestsOneAtATime)
{
  // The configuration has fader and crosspoint notification, two enabled meters, two requested
  // logics, a requested stereo output, and a mono output that is not requested.
  Connect(R"("LevelNotification":"Fader","CrosspointNotification":true,)"
          R"("Metering":{"3":{"Enabled":true},"7":{"Enabled":true}},"Logics":{"10":{"Request":true},"12":{"Request":true}},)"
          R"("Routing":[{"AudioID":"00408000","Request":true},{"AudioID":"00008010"}])")
      .Start();
  // These are the start-up frames in order. Only logic 10 is asked for at first. The last two
  // frames carry the two channel IDs of the requested stereo output, and the unrequested mono
  // output asks for nothing.
  const std::string connect = Frame(0x11030000, {0x01}) + Frame(0x01F50000, {0x01}) + Frame(0x111D0000, {3, 1}) +
                              Frame(0x111D0000, {7, 1}) + Frame(0x110E0000, {0x00, 0x0A}) +
                              Frame(0x01F50000, {0x00, 0x00, 0x80, 0x00}) + Frame(0x01F50000, {0x00, 0x00, 0x80, 0x01});
  ASSERT_TRUE(fConsole.WaitForReceived(connect));

  // A report of another logic leaves the request of logic 10 waiting.
  fConsole.Send(Frame(0x110E0000, {0x00, 0x0B, 0x01}));
  // The unrelated logic is reported but nothing more is sent, because the pending request still
  // waits for logic 10.
  ASSERT_TRUE(WaitForReport("logic/11=true"));
  EXPECT_EQ(fConsole.Received(), connect);

  // The answer for logic 10 releases the next request, the one for logic 12.
  fConsole.Send(Frame(0x110E0000, {0x00, 0x0A, 0x00}));
  ASSERT_TRUE(fConsole.WaitForReceived(connect + Frame(0x110E0000, {0x00, 0x0C})));
  fConsole.Send(Frame(0x110E0000, {0x00, 0x0C, 0x01}));
  ASSERT_TRUE(WaitForReport("logic/12=true"));
  // Reports follow the order of arrival, and a false state is published like any other.
  EXPECT_EQ(Reports(), (std::vector<std::string>{"logic/11=true", "logic/10=false", "logic/12=true"}));
  EXPECT_EQ(fConsole.Received(), connect + Frame(0x110E0000, {0x00, 0x0C}));
}

TEST_F(DHDECPConnection, ReportsBecomeParametersWhateverTheChunking)
{
  Connect(R"("Channels":{"5":{"LogicBase":100}},"Metering":{"3":{"Mode":"StereoC"},"4":{"Mode":"Mono"},)"
          R"("5":{"Mode":"Loudness"}})")
      .Start();
  // Waits for the start-up frame so that the console is connected before any reports are sent.
  ASSERT_TRUE(fConsole.WaitForReceived(Frame(0x11030000, {0x02})));

  // One block of annotated frames: the ignored ones must leave no report, and the others must come
  // out in the same order.
  const std::string reports =
      Frame(0x11030000, {0x10, 0x05, 0xFC, 0x18}) +              // channel 5 level -10
      Frame(0x11030000, {0x01, 0x02, 0xFC, 0x18}) +              // mixer 2 fader 3 level
      Frame(0x110E0000, {0x00, 0x65, 0x01}) +                    // logic 101 = channel 5 PFL
      Frame(0x110E0000, {0x00, 0x64, 0x00}) +                    // logic 100 = channel 5 start
      Frame(0x110E0000, {0x00, 0x65}) +                          // wrong length: ignored
      Frame(0x11020000, {0x00, 0x00, 0x01}) +                    // mixer 1 fader 1 start
      Frame(0x11020000, {0x10, 0x05, 0x01}) +                    // channel start: comes as a logic
      Frame(0x11160000, {0x03, 0x2F, 0x01, 0x09}) +              // mixer 4 fader 48 PFL
      Frame(0x111D0000, {0x03, 0x32, 0xFF, 0x38, 0x00, 0x64}) +  // meter 3: -2, 1, correlation 0.5
      Frame(0x111D0000, {0x04, 0x00, 0xFF, 0x38, 0xFE, 0x0C}) +  // meter 4 mono: the larger, -2
      Frame(0x111D0000, {0x05, 0x00, 0xF8, 0x30, 0xF6, 0x3C}) +  // meter 5 loudness: -20, -25
      Frame(0x111D0000, {0x00, 0x00, 0x00, 0x01, 0x00, 0x01}) +  // meter 0: ignored
      Frame(0x111D0000, {0x31, 0x00, 0x00, 0x01, 0x00, 0x01}) +  // meter 49: ignored
      Frame(0x12345678, {0x01}) +                                // unknown: ignored
      Frame(0x110E0000, {0x0F, 0xFF, 0x01});                     // logic 4095
  // A logic inside channel 5's LogicBase range publishes the logic and then the matching channel
  // state. The direct channel-start frame publishes nothing, because this channel's start comes
  // through logics.
  const std::vector<std::string> expected = {
      "channel/5/level=-10",         "mixer/2/fader/3/level=-10", "logic/101=true",        "channel/5/pfl=true",
      "logic/100=false",             "channel/5/start=false",     "mixer/1/fader/1/start=true",
      "mixer/4/fader/48/pfl=true",   "metering/3/left=-2",        "metering/3/right=1",    "metering/3/correlation=0.5",
      "metering/4/level=-2",         "metering/5/momentary=-20",  "metering/5/short=-25", "logic/4095=true",
  };
  // The same bytes go out whole, in five-byte pieces, and in 55-byte pieces that cut frames apart
  // and join them. States are cleared each round, so every round must rebuild the full list from
  // empty.
  for (const size_t chunk : {size_t(0), size_t(5), size_t(16 * 3 + 7)}) {
    SCOPED_TRACE(chunk);
    ClearStates();
    ASSERT_TRUE(fConsole.Send(reports, chunk));
    // Logic 4095 is the last frame, so its report means the whole block has been read.
    ASSERT_TRUE(WaitForReport("logic/4095=true"));
    EXPECT_EQ(Reports(), expected);
  }
}

TEST_F(DHDECPConnection, WritesGoOutAsFramesWithTheirEchoes)
{
  Connect(R"("Routing":[{"AudioID":"00408000"},{"AudioID":"00400008"},{"AudioID":"00008010"}])").Start();
  // Waits for start-up and then clears the received bytes, so only the frames of the writes are
  // compared.
  ASSERT_TRUE(fConsole.WaitForReceived(Frame(0x11030000, {0x02})));
  fConsole.ClearReceived();

  // A label goes out as four frames of four characters padded with spaces, while its echo keeps
  // the unpadded text.
  const std::string label = "On Air";
  // Several kinds of write must send nothing: numbers out of range (logic 4096, channel 251, mixer
  // 5, fader 49, potentiometer 513), unknown names such as mute, read-only meters, NaN levels,
  // timed levels without a duration, malformed or unsupported routing sources, and routing IDs
  // that are too short. A trigger sends the on and off frames with no echo.
  const struct {
    std::string Parameter;
    TParameterValue Value;
    std::string Bytes;                 // empty: not handled, nothing sent
    std::vector<std::string> Reports;  // echo and updates, in order
  } writes[] = {
      {"logic/5", TParameterValue::FromBoolean(true), Frame(0x110E0000, {0, 5, 1}), {}},
      {"logic/5", TParameterValue::FromTrigger(), Frame(0x110E0000, {0, 5, 1}) + Frame(0x110E0000, {0, 5, 0}), {}},
      {"logic/4096", TParameterValue::FromBoolean(true), "", {}},
      {"logic/99999999999", TParameterValue::FromBoolean(true), "", {}},
      {"channel/3/label", TParameterValue::FromString(label),
       Frame(0x11140000, {0, 3, 0, 0, 'O', 'n', ' ', 'A'}) + Frame(0x11140000, {0, 3, 1, 0, 'i', 'r', ' ', ' '}) +
           Frame(0x11140000, {0, 3, 2, 0, ' ', ' ', ' ', ' '}) + Frame(0x11140000, {0, 3, 3, 0, ' ', ' ', ' ', ' '}),
       {"channel/3/label=On Air"}},
      {"channel/3/start", TParameterValue::FromBoolean(true), Frame(0x11020000, {16, 3, 1}), {"channel/3/start=true"}},
      {"mixer/1/fader/2/start", TParameterValue::FromBoolean(true), Frame(0x11020000, {0, 1, 1}), {}},
      {"channel/3/pfl", TParameterValue::FromInteger(0), Frame(0x11160000, {16, 3, 0}), {"channel/3/pfl=false"}},
      {"mixer/4/fader/48/pfl", TParameterValue::FromBoolean(true), Frame(0x11160000, {3, 47, 1}),
       {"mixer/4/fader/48/pfl=true"}},
      // Level: truncated, not rounded; limited; the hundredth of -0.29 kept.
      {"mixer/1/fader/1/level", TParameterValue::FromFloat(-10.009), Frame(0x11030000, {0, 0, 0xFC, 0x18}),
       {"mixer/1/fader/1/level=-10.009"}},
      {"mixer/1/fader/1/level", TParameterValue::FromInteger(400), Frame(0x11030000, {0, 0, 0x7F, 0xFF}),
       {"mixer/1/fader/1/level=327.67"}},
      {"mixer/1/fader/1/level", TParameterValue::FromString("-0.29"), Frame(0x11030000, {0, 0, 0xFF, 0xE3}),
       {"mixer/1/fader/1/level=-0.29"}},
      {"mixer/1/fader/1/level", TParameterValue::FromFloat(std::nan("")), "", {}},
      // Channel levels are reported by the console itself here: no echo.
      {"channel/3/level", TParameterValue::FromFloat(5.0), Frame(0x11030000, {16, 3, 0x01, 0xF4}), {}},
      {"channel/3/timedlevel", TParameterValue::FromString("-6.5,500,1"),
       Frame(0x11030000, {0x10, 0x03, 0xFD, 0x76, 0x01, 0xF4, 0x01}), {"channel/3/timedlevel=-6.5,500,1"}},
      {"channel/3/timedlevel", TParameterValue::FromString("-6.5,500"),
       Frame(0x11030000, {0x10, 0x03, 0xFD, 0x76, 0x01, 0xF4, 0x00}), {"channel/3/timedlevel=-6.5,500"}},
      {"channel/3/timedlevel", TParameterValue::FromString("-6.5"), "", {}},
      {"channel/3/mute", TParameterValue::FromBoolean(true), "", {}},
      {"channel/251/start", TParameterValue::FromBoolean(true), "", {}},
      {"mixer/5/fader/1/start", TParameterValue::FromBoolean(true), "", {}},
      {"mixer/1/fader/49/start", TParameterValue::FromBoolean(true), "", {}},
      {"potentiometer/7", TParameterValue::FromFloat(-0.29), Frame(0x11100000, {0, 7, 0xFF, 0xE3}),
       {"potentiometer/7=-0.29"}},
      {"potentiometer/513", TParameterValue::FromFloat(1.0), "", {}},
      {"metering/1/left", TParameterValue::FromFloat(1.0), "", {}},
      // A stereo source on a stereo output: one crosspoint per channel.
      {"routing/00408000", TParameterValue::FromString("00400008"),
       Frame(0x01F50000, {0, 0, 0x80, 0, 0, 0, 0, 8}) + Frame(0x01F50000, {0, 0, 0x80, 1, 0, 0, 0, 9}),
       {"routing/00008000=00000008", "routing/00008001=00000009", "routing/00408000=00400008"}},
      {"routing/00408000", TParameterValue::FromString("00000008+0000000A"),
       Frame(0x01F50000, {0, 0, 0x80, 0, 0, 0, 0, 8}) + Frame(0x01F50000, {0, 0, 0x80, 1, 0, 0, 0, 0x0A}),
       {"routing/00008000=00000008", "routing/00008001=0000000a", "routing/00408000=00000008+0000000A"}},
      {"routing/00408000", TParameterValue::FromString("00000008+xyz"), "", {}},
      {"routing/00408000", TParameterValue::FromString("00C00008"), "", {}},
      {"routing/00008010", TParameterValue::FromString("0000000B"), Frame(0x01F50000, {0, 0, 0x80, 0x10, 0, 0, 0, 0x0B}),
       {"routing/00008010=0000000b"}},
      {"routing/00008010", TParameterValue::FromString("+"), "", {}},
      {"routing/0000801", TParameterValue::FromString("0000000B"), "", {}},
  };
  std::string sent;
  std::vector<std::string> reports;
  // Writes are issued back to back without waiting, so the expected bytes and reports are simply
  // concatenated in table order.
  for (const auto& write : writes) {
    // A stereo output accepts either a stereo input or an L+R pair of mono IDs. Either way one
    // frame goes out per channel, and the echo gives both channel states, then the whole output.
    // The channel IDs appear in lower case and the whole value as written.
    Write(write.Parameter, write.Value);
    sent += write.Bytes;
    reports.insert(reports.end(), write.Reports.begin(), write.Reports.end());
  }
  // A last write marks the end; the writes are carried out in order.
  Write("logic/1", TParameterValue::FromBoolean(false));
  sent += Frame(0x110E0000, {0, 1, 0});
  // The exact equality, checked once the last frame has arrived, also shows that no rejected write
  // sent anything.
  ASSERT_TRUE(fConsole.WaitForReceived(sent));
  EXPECT_EQ(fConsole.Received(), sent);
  EXPECT_EQ(Reports(), reports);

  // A number too large for the name fails the write with the reason.
  const std::vector<TLogMessage> logs = Logs();
  // The oversized logic number is rejected while its name is parsed, and the error is logged with
  // the parameter and the offending text.
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [](const TLogMessage& iLog) {
    return iLog.Text == "Error setting logic/99999999999: '99999999999' is not a valid integer value";
  }));
}

TEST_F(DHDECPConnection, StereoOutputsArePublishedWholeOnceBothChannelsAreKnown)
{
  // With the stereo input configured the pair is published as that input,
  // without it as the two sources.
  TFakeTcpPeer second;
  // The first connection knows the stereo input 00400008 and the second does not; each talks to
  // its own fake console.
  Connect(R"("Routing":[{"AudioID":"00408000"},{"AudioID":"00400008"}])", "with");
  AddConnection<TDHDECPConnection>(R"({"ID":"without","Host":"127.0.0.1","Port":)" + std::to_string(second.Port()) +
                                   R"(,"Routing":[{"AudioID":"00408000"}]})");
  for (auto& connection : fConnections) connection->Start();
  ASSERT_TRUE(fConsole.WaitForReceived(Frame(0x11030000, {0x02})));
  ASSERT_TRUE(second.WaitForReceived(Frame(0x11030000, {0x02})));

  // Reports carry the signal-type bits; their base IDs count.
  const std::string left = Frame(0x01F50000, {0x00, 0x40, 0x80, 0x00, 0x00, 0x40, 0x00, 0x08});
  const std::string right = Frame(0x01F50000, {0x00, 0x00, 0x80, 0x01, 0x00, 0x00, 0x00, 0x09});
  for (TFakeTcpPeer* console : {&fConsole, &second}) {
    console->Send(left);
    console->Send(right);
  }
  // Waits for three states per connection: both channels, then the whole output, which is
  // published once both channels are known.
  ASSERT_TRUE(WaitUntil([&] { return States().size() >= 6; }));
  std::vector<std::string> with, without;
  // States from the two connections are split by connection ID, keeping each connection's own
  // order.
  for (const auto& state : States())
    (state.Connection == "with" ? with : without)
        .push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
  EXPECT_EQ(with, (std::vector<std::string>{"routing/00008000=00000008", "routing/00008001=00000009",
                                            "routing/00408000=00400008"}));
  EXPECT_EQ(without, (std::vector<std::string>{"routing/00008000=00000008", "routing/00008001=00000009",
                                               "routing/00408000=00000008+00000009"}));
}

TEST_F(DHDECPConnection, AnUnansweredLogicRequestTimesOutWithAWarning)
{
  // The poll unit is shortened so that the unanswered logic request times out within the test's
  // wait.
  fContext.Timings.PollIntervalUnit = 20ms;
  Connect(R"("Logics":{"10":{"Request":true},"12":{"Request":true}})").Start();
  // The console never answers logic 10: logic 12 is requested after the time-out.
  ASSERT_TRUE(fConsole.WaitForReceived(Frame(0x110E0000, {0x00, 0x0A}) + Frame(0x110E0000, {0x00, 0x0C})));
  const auto warned = [&](const std::string& iText) {
    return WaitUntil([&] {
      const std::vector<TLogMessage> logs = Logs();
      return std::any_of(logs.begin(), logs.end(),
                         [&](const TLogMessage& iLog) { return iLog.Level == llWarning && iLog.Text == iText; });
    });
  };
  EXPECT_TRUE(warned("No answer to the state request of logic 10; requesting logic 12"));
  // Logic 12 is the last: nothing is asked after it.
  EXPECT_TRUE(warned("No answer to the state request of logic 12; no logic is left to request"));
  // After both time-outs nothing further has been sent to the console.
  EXPECT_TRUE(fConsole.Received().ends_with(Frame(0x110E0000, {0x00, 0x0A}) + Frame(0x110E0000, {0x00, 0x0C})));
  // A late answer still reports the logic.
  fConsole.Send(Frame(0x110E0000, {0x00, 0x0C, 0x01}));
  ASSERT_TRUE(WaitForReport("logic/12=true"));
}

TEST_F(DHDECPConnection, KeepaliveAndReconnectRunTheConnectSequenceAfresh)
{
  // A short retry interval lets each reconnect happen quickly.
  fContext.Timings.RetryInterval = 50ms;
  fContext.Timings.ReadTimeout = 300ms;  // with a keep-alive, a silent console is a lost one
  Connect(R"("KeepaliveLogic":4095,"LevelNotification":"None","Logics":{"7":{"Request":true}})").Start();
  // With notification None no level frame is sent; the requested logic and the keep-alive logic
  // are each asked for at connect.
  const std::string connect = Frame(0x110E0000, {0x00, 0x07}) + Frame(0x110E0000, {0x0F, 0xFF});
  ASSERT_TRUE(fConsole.WaitForReceived(connect));

  // Logic 7 is asked for again on the new link, though it was never answered.
  fConsole.CloseClient();
  // Closing the client makes the connection reconnect and send the whole sequence again.
  ASSERT_TRUE(fConsole.WaitForConnections(2));
  ASSERT_TRUE(fConsole.WaitForReceived(connect + connect));

  // The console stays silent: the read time-out drops the link and it comes back.
  ASSERT_TRUE(fConsole.WaitForConnections(3));
  ASSERT_TRUE(fConsole.WaitForReceived(connect + connect + connect));
}

TEST_F(DHDECPConnection, TwoOutputEntriesOfOneStereoIDFailTheCreation)
{
  // Two routing entries with the same stereo output ID make the creation of the connection throw.
  EXPECT_THROW(Connect(R"("Routing":[{"AudioID":"00408000"},{"AudioID":"00408000","Name":"again"}])"),
               std::runtime_error);
  // Mono outputs and inputs may repeat.
  EXPECT_NO_THROW(Connect(R"("Routing":[{"AudioID":"00008000"},{"AudioID":"00008000"},{"AudioID":"8"},{"AudioID":"8"}])",
                          "c2"));
}

TEST_F(DHDECPConnection, DebugLogShowsEveryFrame)
{
  Connect(R"("DebugLog":true)").Start();
  ASSERT_TRUE(fConsole.WaitForReceived(Frame(0x11030000, {0x02})));
  fConsole.Send(Frame(0x110E0000, {0x00, 0x05, 0x01}));
  ASSERT_TRUE(WaitForReport("logic/5=true"));
  std::vector<std::string> texts;
  for (const TLogMessage& log : Logs())
    if (log.Level == llDebug) texts.push_back(log.Text);
  // Each frame is logged once at debug level as its hex ID and data bytes, prefixed with send or
  // receive; nothing else is logged at that level.
  EXPECT_EQ(texts, (std::vector<std::string>{"send: 11030000 02", "receive: 110E0000 00 05 01"}));
}

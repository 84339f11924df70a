// The LWRP connection: its configuration and declared parameters, and the
// connection against a fake Livewire node on 127.0.0.1 that answers the
// node's way (version, sources, destinations, GPIO, mixer, status lines).

#include "Protocols/Livewire/LWRPConnection.h"

#include "Classes/Storage/PersistentStorage.h"
#include "support/ConnectionsOnBus.h"
#include "support/DeclaredParameters.h"
#include "support/FakePeer.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

using TLines = std::vector<std::string>;

// Renders the stored value of iKey as JSON, or "(none)" when the configuration does not store that
// key. The tests use this to see which keys get written.
std::string JsonOf(const TLWRPConnectionConfigData& iConfig, std::string_view iKey)
{
  const IPersistentStoragePtr value = iConfig.GetConfig()->FindValue(iKey);
  return value ? value->AsJSon(false, false) : "(none)";
}

// Builds a configuration the way stored JSON is loaded, so the reading rules (defaults, rounding,
// range problems) take part.
std::unique_ptr<TLWRPConnectionConfigData> Read(std::string_view iJson)
{
  auto config = std::make_unique<TLWRPConnectionConfigData>();
  config->SetConfig(ParsePersistentStorage(iJson)->AsObject());
  return config;
}

// The lines of a byte stream, without their CR LF.
TLines Lines(const std::string& iBytes)
{
  TLines lines;
  std::istringstream in(iBytes);
  // getline splits on LF only, so the CR of each CR LF is removed by hand. A last line without LF
  // is still kept, and an empty stream gives no lines.
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// A node answering the connect sequence's requests as a Livewire node does.
std::string NodeReply(const std::string& iLine)
{
  // Replies depend on the exact request line, and any other line (LOGIN, LVL, writes) gets none.
  // The device name has escaped quotes, which must reach the report as Studio "1". The counts
  // after NSRC feed LWRPNodeCountsOfReply.
  if (iLine == "VER")
    return "VER LWRP:1.4.4 DEVN:\"Studio \\\"1\\\"\" PRODUCT:xNode MODEL:Analog SVER:2.0.1 NSRC:2 NDST:2 "
           "NGPI:1 NGPO:1 MIX:2 INP:1\r\n";
  // INGN is in tenths of a dB: -35 is reported as source gain -3.5.
  if (iLine == "SRC") return "SRC 1 PSNM:\"Mic 1\" RTPE:1 RTPA:\"239.192.0.1\" NCHN:2 INGN:-35\r\n";
  if (iLine == "STAT SRC") return "STAT SRC 1 ADDR:\"239.192.0.1\"\r\n";
  if (iLine == "DST") return "DST 1 NAME:\"Out 1\" ADDR:\"239.192.0.9\" NCHN:2 OUGN:10\r\n";
  if (iLine == "STAT DST") return "STAT DST 1 STREAM:UP RADDR:\"239.192.0.9\"\r\n";
  // The first report after subscribing uses lower-case letters. With the default inverted logic, h
  // reads as false and l as true.
  if (iLine == "ADD GPI") return "GPI 1 hlhlh\r\n";
  if (iLine == "ADD GPO") return "GPO 1 lllll\r\n";
  // Two MIX lines in one reply. Output 2 leaves input 1 out, and that mixpoint is reported as
  // -1000.
  if (iLine == "MIX") return "MIX 1 1:0 2:-120\r\nMIX 2 2:-60\r\n";
  if (iLine == "STAT ICH") return "STAT ICH 1 AESSYNC:OK\r\n";
  // The 1/0 flags become true/false reports, and TEMP becomes the temperature.
  if (iLine == "FPSTAT") return "FPSTAT PSU:1 POE:0 NET0:1 NET1:0 TEMP:38.5\r\n";
  return "";
}

class LWRPConnection : public ::testing::Test, protected TConnectionsOnBus {
protected:
  LWRPConnection()
  {
    fPeer.SetLineRule(NodeReply);
    // A short retry interval lets the reconnect test see the second link soon after the first one
    // closes.
    fContext.Timings.RetryInterval = 50ms;
    // One FPSTAT per link: the next would follow an hour later.
    fContext.Timings.PollIntervalUnit = std::chrono::hours(1);
  }

  // A connection on the fake node; iSettings are added to its configuration.
  TLWRPConnection& Start(const std::string& iSettings = "")
  {
    // The object is left open so that any extra settings can follow Port before the closing brace
    // is added.
    std::string config = R"({"Host": "127.0.0.1", "Port": )" + std::to_string(fPeer.Port());
    if (!iSettings.empty()) config += ", " + iSettings;
    auto& connection = AddConnection<TLWRPConnection>(config + "}");
    connection.Start();
    return connection;
  }

  // Every report as "name=value", in order.
  TLines Reports()
  {
    TLines reports;
    for (const auto& state : States()) reports.push_back(state.Parameter + "=" + state.State.CurrentValue.ToString());
    return reports;
  }
  // The reports of names beginning with iPrefix.
  TLines Reports(std::string_view iPrefix)
  {
    TLines reports = Reports();
    // Keeps the order of the reports. Any name that starts with the prefix counts, so "mixer/"
    // matches every mixpoint.
    std::erase_if(reports, [&](const std::string& iReport) { return !iReport.starts_with(iPrefix); });
    return reports;
  }
  // Polls the full report list until the exact "name=value" text appears. Returns false once
  // iTimeout runs out (10 s by default).
  bool WaitForReport(const std::string& iReport, std::chrono::milliseconds iTimeout = std::chrono::seconds(10))
  {
    return WaitUntil(
        [&] {
          const TLines reports = Reports();
          return std::find(reports.begin(), reports.end(), iReport) != reports.end();
        },
        iTimeout);
  }
  bool Logged(std::string_view iText)
  {
    const auto logs = Logs();
    // Compares the whole log text, not a part of it.
    return std::any_of(logs.begin(), logs.end(), [&](const TLogMessage& iLog) { return iLog.Text == iText; });
  }

  // A fake node on a local port; each connection that Start creates connects to it.
  TFakeTcpPeer fPeer;
};

}  // namespace

// --- Configuration ----------------------------------------------------------------

TEST(LWRPConfig, RegisteredAsAxiaTelosType)
{
  TConnectionsOnBus bus;
  // Checks the type name, the group and the caption under which the connection type is registered.
  bus.CheckRegistration<TLWRPConnection>("LWRP", "Axia/Telos", "Livewire Routing Protocol (LWRP)");
}

TEST(LWRPConfig, NewConfigurationDetectsAtTheReadDefaults)
{
  // A new configuration's level entries are the ones a stored entry without
  // keys reads as (zeros would report silence at every level), so it is
  // stored with an empty "LevelDetect" and reads back the same.
  const TLWRPConnectionConfigData fresh;
  // Default entry: disabled, silence at -60 dB for 3000 ms, clipping at -10 dB for 3000 ms.
  for (const auto& channels : fresh.LevelDetectConfig)
    for (const TLWRPLevelConfig& level : channels) EXPECT_EQ(level, (TLWRPLevelConfig{false, -60.0, 3000, -10.0, 3000}));
  EXPECT_EQ(fresh.Port, 93);
  EXPECT_TRUE(fresh.InvertLogic);
  EXPECT_EQ(fresh.FPSTATInterval, 15);

  std::vector<std::string> names;
  fresh.GetConfig()->GetNames(names);
  // Only the last three names are checked, since earlier ones come from the shared part of the
  // configuration. Host and Port are stored even at their defaults.
  EXPECT_EQ(TLines(names.end() - 3, names.end()), (TLines{"Host", "Port", "LevelDetect"}));
  EXPECT_EQ(JsonOf(fresh, "LevelDetect"), "{}");
  // An object without any of the type's keys reads as a new configuration.
  const auto empty = Read("{}");
  EXPECT_EQ(empty->LevelDetectConfig, fresh.LevelDetectConfig);
  // Read from "{}", the configuration writes back only Type, Host, Port and an empty LevelDetect.
  // Settings at their defaults leave no key.
  EXPECT_EQ(empty->GetConfig()->AsJSon(false, false), R"({"Type":"LWRP","Host":"","Port":93,"LevelDetect":{}})");
}

TEST(LWRPConfig, KeysOnlyWhenNotDefaultAndInOrder)
{
  // Every setting is moved off its default, so each one must add its key, in a fixed order after
  // Port.
  TLWRPConnectionConfigData config;
  config.Password = "secret";
  config.DestinationCount = 2;
  config.SourceCount = 3;
  config.GPICount = 4;
  config.GPOCount = 5;
  config.MixpointCount = 6;
  config.InputCount = 7;
  config.InvertLogic = false;
  config.WriteableGPIs = true;
  config.FPSTATEnabled = true;
  config.FPSTATInterval = 30;
  config.LevelDetectConfig[ldtOutput][23] = {true, -60.0, 3000, -10.0, 3000};
  config.LevelDetectConfig[ldtOutput][4] = {false, -45.5, 3000, -10.0, 0};
  std::vector<std::string> names;
  const IPersistentObjectPtr json = config.GetConfig();
  json->GetNames(names);
  EXPECT_EQ(TLines(names.end() - 13, names.end()),
            (TLines{"Port", "Password", "DestinationCount", "SourceCount", "GPICount", "GPOCount", "MixpointCount",
                    "InputCount", "InvertLogic", "WriteableGPIs", "FPSTATEnabled", "FPSTATInterval", "LevelDetect"}));
  // InvertLogic is stored because false differs from its default, true.
  EXPECT_EQ(JsonOf(config, "InvertLogic"), "false");
  // Entries are keyed by 1-based number, so index 4 becomes "5" and index 23 becomes "24". Each
  // entry keeps only the fields that differ from the default entry. Input is left out because all
  // its entries are defaults.
  EXPECT_EQ(JsonOf(config, "LevelDetect"),
            R"({"Output":{"5":{"SilenceLevel":-45.5,"ClipDuration":0},"24":{"Enabled":true}}})");

  TLWRPConnectionConfigData back;
  back.SetConfig(json);
  EXPECT_EQ(back.GetConfig()->AsJSon(false, false), json->AsJSon(false, false));
  EXPECT_EQ(back.LevelDetectConfig, config.LevelDetectConfig);
}

TEST(LWRPConfig, StoredValuesOfTheWrongKindReadAsDefaults)
{
  // Wrong kinds fall back to defaults: the text "no" for InvertLogic, text for SilenceLevel, the
  // number 7 for entry "2", a key "x" that is no number, and an array for Output. FPSTATInterval
  // 2.6 is rounded instead.
  const auto stored = Read(R"({"InvertLogic": "no", "FPSTATInterval": 2.6,
    "LevelDetect": {"Input": {"1": {"Enabled": true, "SilenceLevel": "loud", "ClipDuration": 1e20},
                              "2": 7, "x": {"Enabled": true}},
                    "Output": []}})");
  const TLWRPConnectionConfigData& config = *stored;
  EXPECT_TRUE(config.InvertLogic);
  EXPECT_EQ(config.SourceCount, 0);
  EXPECT_EQ(config.FPSTATInterval, 3);  // rounded
  const TLWRPLevelConfig& first = config.LevelDetectConfig[ldtInput][0];
  EXPECT_TRUE(first.Enabled);
  EXPECT_EQ(first.SilenceLevel, -60.0);
  // A time beyond any range is not taken: the default, and the range problem.
  EXPECT_EQ(first.ClipDuration, TLWRPLevelConfig::cDefaultClipDuration);
  // rfind from position 0 checks that the message begins with the key path and a blank.
  EXPECT_EQ(config.RangeProblem().rfind("LevelDetect/Input/1/ClipDuration ", 0), 0u) << config.RangeProblem();
  EXPECT_EQ(config.LevelDetectConfig[ldtInput][1], TLWRPLevelConfig{});
  EXPECT_EQ(config.LevelDetectConfig[ldtOutput], TLWRPConnectionConfigData().LevelDetectConfig[ldtOutput]);

  // A count stored as text is not read as 0 without a word.
  const auto countAsText = Read(R"({"SourceCount": "9"})");
  EXPECT_EQ(countAsText->SourceCount, 0);
  // A count stored as text stays 0 but is named in the range problem, with the stored text in
  // quotes.
  EXPECT_EQ(countAsText->RangeProblem(), "SourceCount \"9\" is not a number");
}

// Declared order: device, status (only with FPSTAT), sources, destinations, GPI pins then message,
// GPO pins then message, mixpoints, inputs, then enabled level entries. Input 3 sets a level
// without Enabled and declares nothing.
TEST(LWRPConfig, DeclaredParametersInOrder)
{
  const auto stored = Read(R"({"SourceCount": 1, "DestinationCount": 1, "GPICount": 1, "GPOCount": 1,
    "MixpointCount": 2, "InputCount": 1, "FPSTATEnabled": true,
    "LevelDetect": {"Output": {"24": {"Enabled": true}}, "Input": {"3": {"SilenceLevel": -20}}}})");
  TLWRPConnectionConfigData& config = *stored;
  std::vector<TExpectedParameter> expected{
      {"device/name", "Device Name", pvtString, paRead},
      {"device/product", "Device Product", pvtString, paRead},
      {"device/model", "Device Model", pvtString, paRead},
      {"device/version", "Device Version", pvtString, paRead},
      {"status/temperature", "Temperature", pvtFloat, paRead},
      {"status/psu", "PSU", pvtBoolean, paRead},
      {"status/poe", "POE", pvtBoolean, paRead},
      {"status/net0", "Net0", pvtBoolean, paRead},
      {"status/net1", "Net1", pvtBoolean, paRead},
      {"source/1/name", "Source 1 Name", pvtString, paReadWrite},
      {"source/1/enabled", "Source 1 enabled", pvtBoolean, paReadWrite},
      {"source/1/address", "Source 1 Address", pvtString, paReadWrite},
      {"source/1/channels", "Source 1 Number of Channels", pvtInteger, paRead},
      {"source/1/gain", "Source 1 Gain", pvtFloat, paReadWrite},
      {"source/1/sendaddress", "Source 1 Send Address", pvtString, paRead},
      {"destination/1/name", "Destination 1 Name", pvtString, paReadWrite},
      {"destination/1/address", "Destination 1 Address", pvtString, paReadWrite},
      {"destination/1/channels", "Destination 1 Number of Channels", pvtInteger, paReadWrite},
      {"destination/1/gain", "Destination 1 Gain", pvtFloat, paReadWrite},
      {"destination/1/up", "Destination 1 Status", pvtBoolean, paRead},
      {"destination/1/receiveaddress", "Destination 1 Receive Address", pvtString, paRead},
  };
  // Each GPI and GPO contributes five pins here.
  for (int pin = 1; pin <= 5; ++pin)
    expected.push_back({"gpi/1/pin/" + std::to_string(pin), "GPI 1 Pin " + std::to_string(pin), pvtBoolean, paRead});
  expected.push_back({"gpi/1/message", "GPI 1 Message", pvtString, paReadWrite});
  for (int pin = 1; pin <= 5; ++pin)
    expected.push_back(
        {"gpo/1/pin/" + std::to_string(pin), "GPO 1 Pin " + std::to_string(pin), pvtBoolean, paReadWrite});
  expected.push_back({"gpo/1/message", "GPO 1 Message", pvtString, paReadWrite});
  // Output-major.
  for (const char* mix : {"1/1", "1/2", "2/1", "2/2"}) {
    std::string caption = std::string("Mixpoint Output ") + mix;
    // Turns "Mixpoint Output 1/2" into "Mixpoint Output 1 Input 2": the first number is the
    // output.
    caption.replace(caption.find('/'), 1, " Input ");
    expected.push_back({std::string("mixer/") + mix, caption, pvtInteger, paReadWrite});
  }
  expected.push_back({"input/1/aessync", "Input 1 AES Sync", pvtBoolean, paRead});
  // Only the enabled level entry (output 24) declares its eight.
  for (const auto& [item, caption] : std::vector<std::pair<std::string, std::string>>{
           {"silence/left", "Silence Left Channel"}, {"silence/right", "Silence Right Channel"},
           {"silence/any", "Silence Any Channel"}, {"silence/both", "Silence Both Channels"},
           {"clip/left", "Clipping Left Channel"}, {"clip/right", "Clipping Right Channel"},
           {"clip/any", "Clipping Any Channel"}, {"clip/both", "Clipping Both Channels"}})
    expected.push_back({"output/24/" + item, "Output 24 " + caption, pvtBoolean, paRead});
  ExpectDeclaredParameters(config.EnumerateParameters(), expected);

  // Writeable GPIs make GPI pins read-write; without FPSTAT no status rows.
  config.WriteableGPIs = true;
  config.FPSTATEnabled = false;
  const std::vector<TParameterInfo> declared = config.EnumerateParameters();
  // Turning FPSTAT off drops the five status rows, so source 1 follows the four device rows at
  // index 4.
  EXPECT_EQ(declared.size(), expected.size() - 5);
  EXPECT_EQ(declared[4].ID, "source/1/name");
  const auto pin = std::find_if(declared.begin(), declared.end(), [](const auto& i) { return i.ID == "gpi/1/pin/3"; });
  ASSERT_NE(pin, declared.end());
  EXPECT_EQ(pin->Access, paReadWrite);
}

TEST(LWRPConfig, CountsOfZeroOrLessAndTheMixerCap)
{
  // Negative counts are out of range (the connection does not start) and declare nothing.
  const auto negative = Read(R"({"SourceCount": -3, "GPICount": -1, "MixpointCount": -2})");
  // Only the four device rows remain, and the range problem names SourceCount and the allowed
  // range 0..4096.
  EXPECT_EQ(negative->EnumerateParameters().size(), 4u);
  EXPECT_EQ(negative->RangeProblem(), "SourceCount -3 is out of range 0..4096");
  // A mixer larger than handled declares the largest handled.
  const auto stored = Read(R"({"MixpointCount": 4096})");
  const TLWRPConnectionConfigData& huge = *stored;
  // The last ID shows the cap is 256: 256 × 256 = 65,536 mixpoint rows plus the four device rows.
  EXPECT_EQ(huge.MixpointsInUse(), cLWRPMaxMixpoints);
  const std::vector<TParameterInfo> declared = huge.EnumerateParameters();
  EXPECT_EQ(declared.size(), 4u + size_t(cLWRPMaxMixpoints) * cLWRPMaxMixpoints);
  EXPECT_EQ(declared.back().ID, "mixer/256/256");
  EXPECT_EQ(JsonOf(huge, "MixpointCount"), "4096");  // stored as configured
}

TEST(LWRPConfig, FPSTATPollNeverRunsWithoutPause)
{
  // Configured seconds paired with expected milliseconds for a 1000 ms unit. 0 and negative values
  // give 1000, the same as 1. INT32_MAX gives 4294967295 ms, not 2147483647000.
  const std::vector<std::pair<int32_t, int64_t>> cases{{15, 15000}, {1, 1000}, {0, 1000}, {-5, 1000},
                                                       {std::numeric_limits<int32_t>::max(), 4294967295}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(LWRPFPSTATInterval(seconds, 1000ms).count(), ms) << seconds;
}

// --- Against a fake node -------------------------------------------------------------

TEST_F(LWRPConnection, WithNothingConfiguredLogsInAndAsksTheVersionOnly)
{
  Start();
  ASSERT_TRUE(WaitForReport("device/version=2.0.1"));
  EXPECT_EQ(fPeer.Received(), "LOGIN \r\nVER\r\n");  // the empty password keeps its blank
  // The device name arrives unescaped from the quoted VER field.
  EXPECT_EQ(Reports("device/"), (TLines{"device/name=Studio \"1\"", "device/product=xNode", "device/model=Analog",
                                        "device/version=2.0.1"}));
}

TEST_F(LWRPConnection, ConnectSequenceSubscribesSetsUpLevelsAndPolls)
{
  // Level values go out in tenths of a dB: -12.35 becomes -123 and -0.5 becomes -5. Input 2,
  // enabled with defaults, gives -600 and -100. Input 3 is not enabled and sends no LVL line.
  Start(R"("Password": "pw 1", "SourceCount": 1, "DestinationCount": 1, "GPICount": 1, "GPOCount": 1,
           "MixpointCount": 2, "InputCount": 1, "FPSTATEnabled": true, "FPSTATInterval": 1,
           "LevelDetect": {"Input": {"2": {"Enabled": true}, "3": {"SilenceLevel": -20}},
                           "Output": {"24": {"Enabled": true, "SilenceLevel": -12.35, "ClipLevel": -0.5,
                                             "SilenceDuration": 500, "ClipDuration": 100}}})");
  ASSERT_TRUE(WaitForReport("status/temperature=38.5"));
  // The order is LOGIN (the password sent as written), version, subscriptions and status requests,
  // LVL setups after STAT ICH, and FPSTAT last.
  EXPECT_EQ(Lines(fPeer.Received()),
            (TLines{"LOGIN pw 1", "VER", "SRC", "STAT SRC", "DST", "STAT DST", "ADD GPI", "ADD GPO", "MIX", "STAT ICH",
                    "LVL ICH 2 CLIP.LEVEL:-100 CLIP.TIME:3000 LOW.LEVEL:-600 LOW.TIME:3000",
                    "LVL OCH 24 CLIP.LEVEL:-5 CLIP.TIME:100 LOW.LEVEL:-123 LOW.TIME:500", "FPSTAT"}));
  // RTPE:1 becomes enabled=true, INGN -35 becomes gain -3.5, and sendaddress comes from the STAT
  // SRC ADDR field.
  EXPECT_EQ(Reports("source/"), (TLines{"source/1/name=Mic 1", "source/1/enabled=true", "source/1/address=239.192.0.1",
                                        "source/1/channels=2", "source/1/gain=-3.5",
                                        "source/1/sendaddress=239.192.0.1"}));
  // OUGN 10 becomes gain 1, STREAM:UP becomes up=true, and receiveaddress comes from the STAT DST
  // RADDR field.
  EXPECT_EQ(Reports("destination/"),
            (TLines{"destination/1/name=Out 1", "destination/1/address=239.192.0.9", "destination/1/channels=2",
                    "destination/1/gain=1", "destination/1/up=true", "destination/1/receiveaddress=239.192.0.9"}));
  // mixer/2/1 is missing from the node's MIX 2 line and is reported as -1000.
  EXPECT_EQ(Reports("mixer/"), (TLines{"mixer/1/1=0", "mixer/1/2=-120", "mixer/2/1=-1000", "mixer/2/2=-60"}));
  EXPECT_EQ(Reports("input/"), (TLines{"input/1/aessync=true"}));
  EXPECT_EQ(Reports("status/"), (TLines{"status/psu=true", "status/poe=false", "status/net0=true",
                                        "status/net1=false", "status/temperature=38.5"}));
}

TEST_F(LWRPConnection, GPIOReportsWithInvertLogicOnAndOff)
{
  // The node reports GPI 1 hlhlh when subscribed, then a change of pin 4.
  struct TCase {
    const char* Settings;
    TLines Pins;
  };
  const std::vector<TCase> cases{
      {R"("GPICount": 1)",
       {"gpi/1/pin/1=false", "gpi/1/pin/2=true", "gpi/1/pin/3=false", "gpi/1/pin/4=true", "gpi/1/pin/5=false",
        "gpi/1/pin/4=false"}},
      {R"("GPICount": 1, "InvertLogic": false)",
       {"gpi/1/pin/1=true", "gpi/1/pin/2=false", "gpi/1/pin/3=true", "gpi/1/pin/4=false", "gpi/1/pin/5=true",
        "gpi/1/pin/4=true"}},
  };
  for (const TCase& test : cases) {
    SCOPED_TRACE(test.Settings);
    TFakeTcpPeer node;
    node.SetLineRule(NodeReply);
    auto& connection = AddConnection<TLWRPConnection>(R"({"Host": "127.0.0.1", "Port": )" +
                                                      std::to_string(node.Port()) + ", " + test.Settings + "}");
    connection.Start();
    // Pins[4] is pin 5 of the subscription report, so when it appears all five first reports are
    // in.
    ASSERT_TRUE(WaitForReport(test.Pins[4]));
    // Only pin 4 is upper case. The CMD line that follows is reported after the pin line is
    // handled, so waiting for it covers the change.
    node.Send("GPI 1 hlhHh\r\nGPI 1 CMD:\"fader open\"\r\n");
    ASSERT_TRUE(WaitForReport("gpi/1/message=fader open"));
    // Six reports: the five from subscribing, plus the change of pin 4.
    EXPECT_EQ(Reports("gpi/1/pin/"), test.Pins);
    // Removing the connection and clearing the states lets the next case start with no reports on
    // its own node.
    RemoveConnection(connection);
    ClearStates();
  }
}

TEST_F(LWRPConnection, WritesSendCommandLinesWithoutEcho)
{
  Start(R"("GPOCount": 2, "GPICount": 1)");
  ASSERT_TRUE(WaitForReport("gpo/1/pin/5=true"));  // the node's report on subscribing
  fPeer.ClearReceived();
  ClearStates();
  // With inverted logic, true goes out low: "xxLxx", where x leaves the other pins untouched.
  Write("gpo/2/pin/3", TParameterValue::FromBoolean(true));
  // A trigger pulses the pin: first L, then H.
  Write("gpo/1/pin/1", TParameterValue::FromTrigger());
  Write("gpi/1/pin/1", TParameterValue::FromBoolean(true));  // GPIs are not writeable
  Write("gpo/3/pin/1", TParameterValue::FromBoolean(true));  // beyond the count
  // Quotes inside the name are escaped with backslashes.
  Write("source/1/name", TParameterValue::FromString("Mic \"A\""));
  // The gain goes out in tenths: -3.75 becomes -37.
  Write("source/1/gain", TParameterValue::FromFloat(-3.75));
  Write("destination/2/channels", TParameterValue::FromInteger(1));
  // -1000 goes out as a bare "MIX 2 5" with no level, while -30 goes out as "MIX 2 5:-30".
  Write("mixer/2/5", TParameterValue::FromInteger(-1000));
  Write("mixer/2/5", TParameterValue::FromInteger(-30));
  Write("gpo/1/message", TParameterValue::FromString("done"));
  // The message is the last write, so once its line arrives every earlier line has been sent.
  ASSERT_TRUE(fPeer.WaitForReceived("GPO 1 CMD:\"done\"\r\n"));
  EXPECT_EQ(Lines(fPeer.Received()),
            (TLines{"GPO 2 xxLxx", "GPO 1 Lxxxx", "GPO 1 Hxxxx", "SRC 1 PSNM:\"Mic \\\"A\\\"\"", "SRC 1 INGN:-37",
                    "DST 2 NCHN:1", "MIX 2 5", "MIX 2 5:-30", "GPO 1 CMD:\"done\""}));
  // The parameters change when the node reports them, not before.
  EXPECT_EQ(Reports("gpo/"), TLines{});
  EXPECT_EQ(Reports("source/"), TLines{});
}

TEST_F(LWRPConnection, NamesWithLineBreaksOrBrokenQuotesInjectNothing)
{
  Start(R"("SourceCount": 1)");
  // STAT SRC ends the connect sequence for one source, so after clearing, the buffer holds only
  // the writes below.
  ASSERT_TRUE(fPeer.WaitForReceived("STAT SRC\r\n"));
  fPeer.ClearReceived();
  // A CR LF in a name, a trailing backslash, and a backslash before a quote could each break out
  // of the quoted field, so these writes are refused.
  Write("source/1/name", TParameterValue::FromString("Mic\r\nSRC 1 RTPE:0"));
  Write("destination/1/name", TParameterValue::FromString("Out\\"));
  Write("source/1/address", TParameterValue::FromString("x\\\" RTPE:\"0"));
  Write("source/1/enabled", TParameterValue::FromBoolean(true));
  // The enabled write comes last. Its line arriving first and alone shows that nothing was sent
  // for the refused writes.
  ASSERT_TRUE(fPeer.WaitForReceived("SRC 1 RTPE:1\r\n"));
  EXPECT_EQ(fPeer.Received(), "SRC 1 RTPE:1\r\n");
  // The log may trail the line, so the first error is waited for.
  EXPECT_TRUE(WaitUntil([&] { return Logged("Error setting source/1/name: Text contains CR, LF or NUL"); }));
  EXPECT_TRUE(Logged("Error setting destination/1/name: Text contains a backslash before a quote or at its end"));
}

// The node's character set is 7-bit ASCII: what it cannot hold goes out as
// "?" (one per character), and each write that lost characters says so once.
TEST_F(LWRPConnection, TextsOutsideASCIIGoOutAsQuestionMarksWithAWarning)
{
  Start(R"("SourceCount": 1, "GPOCount": 1)");
  // The node's answer to the last line of the connect sequence.
  ASSERT_TRUE(WaitForReport("gpo/1/pin/5=true"));
  // Each non-ASCII character becomes one "?", however many bytes it has, and the warning counts
  // characters in the singular or plural. An all-ASCII text warns nothing, even if it contains "?"
  // itself.
  const struct {
    std::string Parameter, Text, Line, Warning;
  } cases[] = {
      {"source/1/name", "Studio Süd – 2", R"(SRC 1 PSNM:"Studio S?d ? 2")",
       R"(Writing source/1/name: 2 characters outside ASCII were sent as "?")"},
      {"gpo/1/message", "\xF0\x9F\x8E\x99 On Air?", R"(GPO 1 CMD:"? On Air?")",
       R"(Writing gpo/1/message: 1 character outside ASCII was sent as "?")"},
      {"destination/1/name", "Out 1?", R"(DST 1 NAME:"Out 1?")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Parameter);
    fPeer.ClearReceived();
    Logs();  // everything so far delivered, then dropped
    ClearStates();
    Write(c.Parameter, TParameterValue::FromString(c.Text));
    ASSERT_TRUE(fPeer.WaitForReceived(c.Line + "\r\n"));
    EXPECT_EQ(fPeer.Received(), c.Line + "\r\n");
    // A write after it marks the end of this one's logging.
    Write("source/1/enabled", TParameterValue::FromBoolean(true));
    ASSERT_TRUE(fPeer.WaitForReceived("SRC 1 RTPE:1\r\n"));
    std::vector<std::string> warnings;
    for (const TLogMessage& log : Logs())
      if (log.Level == llWarning) warnings.push_back(log.Text);
    // An empty Warning stands for no warning at all.
    EXPECT_EQ(warnings, c.Warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.Warning});
  }
}

TEST_F(LWRPConnection, ReconnectRunsTheSequenceAgainAndKeepsState)
{
  Start(R"("GPICount": 1, "MixpointCount": 2, "FPSTATEnabled": true)");
  ASSERT_TRUE(WaitForReport("status/temperature=38.5"));
  ASSERT_TRUE(WaitForReport("mixer/2/2=-60"));
  ClearStates();
  fPeer.ClearReceived();
  // The node comes back with one mix point changed.
  fPeer.SetLineRule([](const std::string& iLine) -> std::string {
    if (iLine == "MIX") return "MIX 1 1:0 2:-90\r\nMIX 2 2:-60\r\n";
    return NodeReply(iLine);
  });
  // Closing the fake node's side drops the link. The connection retries after RetryInterval, and
  // the peer counts a second connection.
  fPeer.CloseClient();
  ASSERT_TRUE(fPeer.WaitForConnections(2));
  ASSERT_TRUE(WaitForReport("status/temperature=38.5"));  // a fresh poll on the new link
  ASSERT_TRUE(WaitForReport("mixer/1/2=-90"));
  // The sequence repeats only what is configured: LOGIN with the empty password, VER, ADD GPI, MIX
  // and FPSTAT.
  EXPECT_EQ(Lines(fPeer.Received()), (TLines{"LOGIN ", "VER", "ADD GPI", "MIX", "FPSTAT"}));
  // The mixer reports only what changed; the GPI report is no first report
  // any more, so its lower-case pins report nothing.
  fPeer.Send("GPI 1 HxxxH\r\n");
  ASSERT_TRUE(WaitForReport("gpi/1/pin/5=false"));
  // Only mixer/1/2 changed, from -120 to -90; the unchanged mixpoints stay silent.
  EXPECT_EQ(Reports("mixer/"), (TLines{"mixer/1/2=-90"}));
  EXPECT_EQ(Reports("gpi/"), (TLines{"gpi/1/pin/1=false", "gpi/1/pin/5=false"}));
}

TEST_F(LWRPConnection, MixerLargerThanHandledIsCutWithAWarning)
{
  // 300 is over the cap of 256, so a warning is logged and only outputs and inputs 1 to 256 are
  // handled.
  Start(R"("MixpointCount": 300)");
  ASSERT_TRUE(fPeer.WaitForReceived("MIX\r\n"));
  EXPECT_TRUE(WaitUntil([&] {
    return Logged("Mixpoint count 300 is larger than 256: only mixer outputs and inputs 1 to 256 are used");
  }));
  // The report for output 300 is dropped, while 256/256 is within range and is reported.
  fPeer.Send("MIX 300 1:5\r\nMIX 256 256:-7\r\n");
  // 65,536 mixpoint parameters: under the sanitizers their start takes seconds.
  ASSERT_TRUE(WaitForReport("mixer/256/256=-7", std::chrono::seconds(60)));
  EXPECT_EQ(Reports("mixer/300/"), TLines{});
}

TEST_F(LWRPConnection, StoppingLogsNoLostLink)
{
  auto& connection = Start();
  ASSERT_TRUE(WaitForReport("device/version=2.0.1"));
  RemoveConnection(connection);
  // Removing the connection closes the link on purpose, and that must not be logged as a lost
  // link.
  EXPECT_FALSE(Logged("Connection lost"));
}

TEST(LWRPRetrieve, AsksTheVersionOnALinkOfItsOwn)
{
  TFakeTcpPeer node;
  node.SetLineRule(NodeReply);
  // Uses a link of its own and sends only VER, with no LOGIN. LWRPNodeCountsOfReply picks the
  // counts out as text.
  const std::string reply = RetrieveLWRPVersionLine("127.0.0.1", node.Port());
  EXPECT_EQ(node.Received(), "VER\r\n");
  const auto counts = LWRPNodeCountsOfReply(reply);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->Sources, "2");
  EXPECT_EQ(counts->Mixpoints, "2");
  EXPECT_EQ(counts->Inputs, "1");

  // A node that does not answer in time, or is not there: a socket error.
  TFakeTcpPeer silent;
  // Both a peer that accepts but never replies and, after StopListening, a port with no listener
  // throw ESocketError.
  EXPECT_THROW(RetrieveLWRPVersionLine("127.0.0.1", silent.Port(), 1000ms, 50ms), ESocketError);
  silent.StopListening();
  EXPECT_THROW(RetrieveLWRPVersionLine("127.0.0.1", silent.Port(), 1000ms, 50ms), ESocketError);
}

// Out-of-range numbers, and numbers, lists, list items or records stored in
// another form, in a stored configuration, in a running engine: the
// connection does not start, its state and the log name the connection, the
// key (its path inside records) and the value (and the range), nothing is
// sized from the number or started without the part, and the other
// connections run. The global MQTT settings stored in another form make the
// file unreadable.

#include "support/EngineOnFolder.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testutil;

namespace {

struct TReproduction {
  const char* Connection;  // stored members of a connection with ID "bad"
  const char* Error;
};

class SettingLimitsEngine : public ::testing::TestWithParam<TReproduction> {};

TEST_P(SettingLimitsEngine, OutOfRangeValueFailsTheStartWithAClearError)
{
  const TReproduction& c = GetParam();
  TTempDir dir("ordalink-limits");
  const std::string config = std::string(R"({"Connections": [{"ID": "bad", "MQTT": {"Enabled": false}, )") +
                             c.Connection +
                             R"(}, {"Type": "Dummy", "ID": "d", "MQTT": {"Enabled": false}, "Parameters": ["x,S"]}]})";
  TEngineOnFolder running(dir, config);
  TEngine& engine = running.Engine();

  const TConnectionStateInfo state = engine.GetConnectionState("bad");
  EXPECT_EQ(state.State, csError);
  EXPECT_EQ(state.ErrorMessage, c.Error);
  // Nothing was declared from the number (a default list has a few thousand
  // entries at most).
  EXPECT_LT(engine.ParameterCache().GetParameterCache("bad").size(), 10000u);
  EXPECT_EQ(engine.GetConnectionState("d").State, csRunning);
  // The log names it too.
  EXPECT_TRUE(WaitUntil([&] {
    for (const TLogMessage& log : running.LoggedMessages())
      if (log.Origin == "bad" && log.Level == llError && log.Text == std::string("Error starting connection: ") + c.Error)
        return true;
    return false;
  }));
}

// The bridges would otherwise go to the default broker 127.0.0.1:1883, and
// the first save would write the defaults over the stored text.
struct TGlobalSettingsCase {
  const char* Name;
  const char* Settings;  // the stored "Settings"
  const char* Error;     // the end of the box's first line
};

void PrintTo(const TGlobalSettingsCase& iCase, std::ostream* iOut) { *iOut << iCase.Name; }

class GlobalSettingsInAnotherForm : public ::testing::TestWithParam<TGlobalSettingsCase> {};

TEST_P(GlobalSettingsInAnotherForm, MakeTheFileUnreadable)
{
  const TGlobalSettingsCase& c = GetParam();
  TTempDir dir("ordalink-limits");
  const std::string stored = std::string(R"({"Settings": )") + c.Settings + R"(, "Connections": []})";
  WriteFile(dir / "config.json", stored);
  TConnectionTypeRegistry registry;
  RegisterTestedConnectionTypes(registry);
  std::vector<std::string> notices;
  TEngineOptions options;
  options.DataFolder = dir.Path().string();
  options.Registry = &registry;
  options.Notifier = [&](const std::string& iText) { notices.push_back(iText); };
  TEngine engine(std::move(options));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("Error loading configuration from " + (dir / "config.json") + ": " + c.Error, 0), 0u)
      << notices[0];
  EXPECT_EQ(engine.Settings().MQTTSettings.Host, "127.0.0.1");
  size_t copies = 0;
  for (const auto& file : std::filesystem::directory_iterator(dir.Path()))
    if (file.path().filename().string().rfind("config.json.unreadable-", 0) == 0) {
      ++copies;
      EXPECT_EQ(ReadFile(file.path()), stored);
    }
  EXPECT_EQ(copies, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, GlobalSettingsInAnotherForm,
    ::testing::Values(
        TGlobalSettingsCase{"BrokerAsText", R"({"MQTT": "10.0.0.5:1883"})",
                            R"(Settings/MQTT "10.0.0.5:1883" is not an object)"},
        TGlobalSettingsCase{"PortAsText", R"({"MQTT": {"Host": "10.0.0.5", "Port": "1884"}})",
                            R"(Settings/MQTT/Port "1884" is not a number)"}),
    [](const auto& iInfo) { return std::string(iInfo.param.Name); });

INSTANTIATE_TEST_SUITE_P(
    Reproductions, SettingLimitsEngine,
    ::testing::Values(
        TReproduction{R"("Type": "LWRP", "Host": "127.0.0.1", "SourceCount": 1e9)",
                      "LWRP 'bad': SourceCount 1000000000 is out of range 0..4096"},
        TReproduction{R"("Type": "ProntoNetControl", "Host": "127.0.0.1", "LineCount": 2e9)",
                      "ProntoNetControl 'bad': LineCount 2000000000 is out of range 0..8"},
        TReproduction{R"("Type": "ProntoNetControl", "Host": "127.0.0.1", "PollInterval": 0)",
                      "ProntoNetControl 'bad': PollInterval 0 is out of range 1..3600"},
        TReproduction{R"("Type": "VirtualCore", "ECPServerEnabled": true, "ECPServerPort": -1)",
                      "VirtualCore 'bad': ECPServerPort -1 is out of range 1..65535"},
        TReproduction{R"("Type": "VirtualCore", "ECPServerEnabled": true, "ECPServerPort": 68544)",
                      "VirtualCore 'bad': ECPServerPort 68544 is out of range 1..65535"},
        // A list stored as one text is no list at all.
        TReproduction{R"("Type": "MQTT", "Host": "127.0.0.1", "SubscribedTopics": "studio/#")",
                      "MQTT 'bad': SubscribedTopics \"studio/#\" is not a list"},
        TReproduction{R"("Type": "VirtualCore", "Logics": {"104": {"Sources": [{"Logic": 108}]}, "108": {"Sources": "110"}})",
                      "VirtualCore 'bad': Logics/108/Sources \"110\" is not a list"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "Routing": "0x1234")",
                      "DHDECP 'bad': Routing \"0x1234\" is not a list"},
        TReproduction{R"("Type": "Webhooks", "Targets": [{"URL": "http://127.0.0.1:9/"}, {"Parameters": "a=1"}])",
                      "Webhooks 'bad': Targets/2/Parameters \"a=1\" is not a list"},
        // A record or table of records stored as anything but an object, and
        // an item of a list of records that is no object.
        TReproduction{R"("Type": "VirtualCore", "Logics": "5")", "VirtualCore 'bad': Logics \"5\" is not an object"},
        TReproduction{R"("Type": "VirtualCore", "Logics": {"1": {"Name": "a"}, "5": "on"})",
                      "VirtualCore 'bad': Logics/5 \"on\" is not an object"},
        TReproduction{R"("Type": "VirtualCore", "Logics": {"104": {"Sources": [{"Logic": 1}, 108]}})",
                      "VirtualCore 'bad': Logics/104/Sources/2 108 is not an object"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "Routing": [{"AudioID": "00000001"}, "00000002"])",
                      "DHDECP 'bad': Routing/2 \"00000002\" is not an object"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "Logics": ["x"])",
                      "DHDECP 'bad': Logics [\"x\"] is not an object"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "Faders": {"2": {"3": "Mic"}})",
                      "DHDECP 'bad': Faders/2/3 \"Mic\" is not an object"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "Metering": {"1": 1})",
                      "DHDECP 'bad': Metering/1 1 is not an object"},
        TReproduction{R"("Type": "Dummy", "MQTT": "on")", "Dummy 'bad': MQTT \"on\" is not an object"},
        TReproduction{R"("Type": "Barionet", "Host": "127.0.0.1", "IOList": "DigitalIn")",
                      "Barionet 'bad': IOList \"DigitalIn\" is not an object"},
        TReproduction{R"("Type": "LWRP", "Host": "127.0.0.1", "LevelDetect": {"Input": {"5": 1}})",
                      "LWRP 'bad': LevelDetect/Input/5 1 is not an object"},
        TReproduction{R"("Type": "Videohub", "Host": "127.0.0.1", "DeviceProperties": {"Inputs": 12})",
                      "Videohub 'bad': DeviceProperties/Inputs 12 is not an object"},
        TReproduction{R"("Type": "SwitchingManager", "Host": "127.0.0.1", "Extenders": ["tx1"])",
                      "SwitchingManager 'bad': Extenders/1 \"tx1\" is not an object"},
        TReproduction{R"("Type": "BladeACI", "Host": "127.0.0.1", "SLIO": [{}, "Input"])",
                      "BladeACI 'bad': SLIO/2 \"Input\" is not an object"},
        TReproduction{R"("Type": "Webhooks", "Targets": [{"Parameters": ["a=1"]}])",
                      "Webhooks 'bad': Targets/1/Parameters/1 \"a=1\" is not an object"},
        TReproduction{R"("Type": "Shell", "Targets": {"Executable": "/bin/true"})",
                      "Shell 'bad': Targets {\"Executable\":\"/bin/true\"} is not a list"},
        TReproduction{R"("Type": "Scheduler", "Events": [7])", "Scheduler 'bad': Events/1 7 is not an object"},
        TReproduction{R"("Type": "Timer", "Pulse": ["1000"])", "Timer 'bad': Pulse/1 \"1000\" is not an object"},
        TReproduction{R"("Type": "DHDECP", "Host": "127.0.0.1", "KeepaliveLogic": 70000)",
                      "DHDECP 'bad': KeepaliveLogic 70000 is out of range 0..4095"},
        TReproduction{R"("Type": "Barionet", "Host": "127.0.0.1", "IOList": {"DigitalIn": 1e9})",
                      "Barionet 'bad': IOList/DigitalIn 1000000000 is out of range 0..100"},
        // A number stored as text, and list items of another kind, would read
        // as the default or be left out.
        TReproduction{R"("Type": "Barionet", "Host": "127.0.0.1", "IOList": {"DigitalIn": "4"})",
                      "Barionet 'bad': IOList/DigitalIn \"4\" is not a number"},
        TReproduction{R"("Type": "DHDControlAPI", "URL": "ws://127.0.0.1:9/api/ws", "ExternalLists": ["x", 2])",
                      "DHDControlAPI 'bad': ExternalLists/1 \"x\" is not a number"},
        TReproduction{R"("Type": "MQTT", "Host": "127.0.0.1", "SubscribedTopics": ["studio/#", 1, {"a": 1}])",
                      "MQTT 'bad': SubscribedTopics/2 1 is not a text"},
        TReproduction{R"("Type": "Dummy", "Parameters": [1, "b,I,0"])", "Dummy 'bad': Parameters/1 1 is not a text"}));

}  // namespace

// The engine on a temporary data folder with the test connection type:
// loading, saving byte for byte, backups on a fake clock, start/stop/rename
// flows, load errors, and a rule carrying a change from one connection to another.

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "Classes/Connections/TypeRegistry.h"
#include "support/BusRecorder.h"
#include "support/TestConnection.h"
#include "support/TestUtil.h"

#include <gtest/gtest.h>

#include <future>

using namespace testutil;
using namespace std::chrono_literals;

namespace {

// Fixes the day and the seconds (5), so only hour and minute vary. The backup and kept-copy names
// built from the clock end in those values, for example 100005 for At(10, 0).
TDateTime At(int iHour, int iMinute)
{
  return *EncodeDateTime({2026, 3, 14, iHour, iMinute, 5, 0});
}

// Each test gets its own temporary data folder and a registry that holds only the test connection
// type. Only Open builds the engine, so a test can write config.json first and then see how it
// loads.
class Engine : public ::testing::Test {
protected:
  Engine()
  {
    RegisterTestConnectionType(fRegistry);
    // The Log folder must exist as it does at program start, because the last tests read the log
    // files from it.
    CreateDataFolder(fDir.Path().string()); // with its "Log" subfolder, as at program start
  }

  // The notifier collects user notices in fNotices, and the clock reads fNow whenever it is
  // called, so a test moves time by assigning fNow between operations. The recorder is made on the
  // engine's bus once the engine exists.
  TEngine& Open()
  {
    TEngineOptions options;
    options.DataFolder = fDir.Path().string();
    options.Registry = &fRegistry;
    options.Notifier = [this](const std::string& iText) { fNotices.push_back(iText); };
    options.Clock = [this] { return fNow; };
    fEngine = std::make_unique<TEngine>(std::move(options));
    fRecorder = std::make_unique<TBusRecorder>(fEngine->MessageBus());
    return *fEngine;
  }
  // The recorder goes first because it was made on the engine's bus.
  void Close()
  {
    fRecorder.reset();
    fEngine.reset();
  }
  ~Engine() override { Close(); }

  std::string Config() const { return ReadFile(fDir.Path() / "config.json"); }
  void WriteConfig(const std::string& iText) const { WriteFile(fDir.Path() / "config.json", iText); }
  // Drains the recorder first, so messages still queued on the bus are counted. Each line reads
  // "origin: text", or just the text when there is no origin.
  std::vector<std::string> Logs()
  {
    fRecorder->Drain();
    std::vector<std::string> texts;
    for (const auto& m : fRecorder->Logs()) texts.push_back((m.Origin.empty() ? "" : m.Origin + ": ") + m.Text);
    return texts;
  }
  bool Logged(const std::string& iLine)
  {
    auto logs = Logs();
    return std::find(logs.begin(), logs.end(), iLine) != logs.end();
  }
  size_t Backups() const
  {
    // No backup folder means there are no backups yet.
    if (!std::filesystem::exists(fDir.Path() / "backup")) return 0;
    return size_t(std::distance(std::filesystem::directory_iterator(fDir.Path() / "backup"),
                                std::filesystem::directory_iterator()));
  }
  TTestConnection& Running(const std::string&) = delete;

  TTempDir fDir{"ordalink-engine"};
  TConnectionTypeRegistry fRegistry;
  TDateTime fNow = At(10, 0);
  std::vector<std::string> fNotices;
  std::unique_ptr<TEngine> fEngine;
  std::unique_ptr<TBusRecorder> fRecorder;
};

TEST_F(Engine, SavedFileIsWrittenByteForByte)
{
  TEngine& engine = Open();
  engine.Initialize();
  engine.AddConnection(ParsePersistentStorage(R"({"Type":"Test","ID":"t/1","Description":"Caf\u00e9"})")->AsObject());
  const std::string expected =
      "{\r\n"
      "  \"Settings\": {\r\n"
      "    \"MQTT\": {\r\n"
      "      \"Host\": \"127.0.0.1\",\r\n"
      "      \"Port\": 1883,\r\n"
      "      \"UseTLS\": false,\r\n"
      "      \"User\": \"\",\r\n"
      "      \"Password\": \"\",\r\n"
      "      \"ClientPrefix\": \"\",\r\n"
      "      \"Prefix\": \"\"\r\n"
      "    }\r\n"
      "  },\r\n"
      "  \"Connections\": [\r\n"
      "    {\r\n"
      "      \"Type\": \"Test\",\r\n"
      "      \"ID\": \"t\\/1\",\r\n"
      "      \"Description\": \"Caf\\u00E9\",\r\n"
      "      \"Enabled\": false\r\n"
      "    }\r\n"
      "  ],\r\n"
      "  \"ConverterRules\": {\r\n  }\r\n"
      "}";
  EXPECT_EQ(Config(), expected);
  EXPECT_EQ(Backups(), 1u);
  EXPECT_EQ(std::filesystem::status(fDir.Path() / "config.json").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
}

TEST_F(Engine, UnknownKeysAndTheirPositionsSurviveASave)
{
  // The engine does not know Custom, yet it keeps the key with its content and in its place. Keys
  // the engine adds, here ConverterRules, come after the existing ones.
  WriteConfig(R"({"Custom":{"a":[1,2]},"Connections":[],"Settings":{}})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.SetConverterRules({});
  const auto saved = ParsePersistentStorage(Config())->AsObject();
  std::vector<std::string> names;
  saved->GetNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Custom", "Connections", "Settings", "ConverterRules"}));
  EXPECT_EQ(saved->FindObjectOrEmpty("Custom")->AsJSon(false, false), R"({"a":[1,2]})");
}

TEST_F(Engine, DuplicateAndEmptyIdsAreLoggedAndSkipped)
{
  // Three of the four items are bad: a repeated ID, an empty ID and a number. Each is logged with
  // its reason and skipped, and for the repeated ID the first item is the one kept.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Description":"first"},
                                  {"Type":"Test","ID":"a","Description":"second"},
                                  {"Type":"Test","ID":""}, 7]})");
  TEngine& engine = Open();
  engine.Initialize();
  EXPECT_TRUE(Logged("Error loading connection: A connection with ID a already exists."));
  EXPECT_TRUE(Logged("Error loading connection: ID must not be empty"));
  EXPECT_TRUE(Logged("Error loading connection: Interface not supported"));
  ASSERT_EQ(engine.GetConnections().size(), 1u);
  EXPECT_EQ(engine.GetConnectionInfo("a").Description, "first");
  EXPECT_THROW(engine.GetConnectionInfo("b"), EEngineItemNotFound);
}

TEST_F(Engine, EnabledIsWrittenOnlyAsFalse)
{
  // No Enabled key means enabled. A stop writes "Enabled": false and a start removes the key
  // again, so true is not written. Starting a running connection throws and leaves it running.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a"}]})");
  TEngine& engine = Open();
  engine.Initialize();
  EXPECT_TRUE(engine.GetConnectionState("a").IsEnabled);
  engine.StartEnabledConnections();
  EXPECT_EQ(engine.GetConnectionState("a").State, csRunning);
  EXPECT_TRUE(Logged("a: Connection started"));

  engine.StopConnection("a");
  EXPECT_EQ(engine.GetConnectionState("a").State, csStopped);
  EXPECT_NE(Config().find("\"Enabled\": false"), std::string::npos);
  engine.StartConnection("a");
  EXPECT_EQ(Config().find("Enabled"), std::string::npos);
  EXPECT_THROW(engine.StartConnection("a"), std::logic_error); // already running
  EXPECT_EQ(engine.GetConnectionState("a").State, csRunning);
}

TEST_F(Engine, BackupAtFirstSaveThenHourly)
{
  TEngine& engine = Open();
  engine.Initialize();
  // The first save, at 10:00, makes a backup. 10:59 is the same hour, so there is none then. 11:00
  // starts a new hour and adds a second backup, named by the clock's time to the second and
  // identical to config.json.
  engine.SetConverterRules({});
  fNow = At(10, 59);
  engine.SetConverterRules({});
  EXPECT_EQ(Backups(), 1u);
  fNow = At(11, 0);
  engine.SetConverterRules({});
  EXPECT_EQ(Backups(), 2u);
  EXPECT_TRUE(std::filesystem::exists(fDir.Path() / "backup" / "config.20260314110005.json"));
  EXPECT_EQ(ReadFile(fDir.Path() / "backup" / "config.20260314110005.json"), Config());
}

TEST_F(Engine, FailedSaveLeavesThePreviousFile)
{
  TEngine& engine = Open();
  engine.Initialize();
  engine.SetConverterRules({});
  const std::string before = Config();
  // The next backup cannot be written (its folder is a file now): the save fails before the file.
  std::filesystem::remove_all(fDir.Path() / "backup");
  WriteFile(fDir.Path() / "backup", "not a folder");
  // Moving to a new hour makes the next save try a backup first.
  fNow = At(12, 0);
  EXPECT_ANY_THROW(engine.AddConnection(ParsePersistentStorage(R"({"Type":"Test","ID":"x"})")->AsObject()));
  EXPECT_EQ(Config(), before);
}

TEST_F(Engine, ConfigurationChangesRestartOnlyWhenNeeded)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Group":"g1","Host":"h1"}]})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  ASSERT_TRUE(Logged("a: Connection started"));
  fRecorder->Clear();

  // A Group change is taken without a restart, while a Host change stops and restarts the running
  // connection. An ID change through SetConnectionConfig throws and changes nothing, because
  // RenameConnection handles IDs.
  auto config = engine.GetConnectionConfig("a");
  config->SetString("Group", "g2");
  engine.SetConnectionConfig("a", config);
  EXPECT_EQ(engine.GetConnectionInfo("a").Group, "g2");
  EXPECT_FALSE(Logged("a: Connection stopped"));

  config = engine.GetConnectionConfig("a");
  config->SetString("Host", "h2");
  engine.SetConnectionConfig("a", config);
  EXPECT_TRUE(Logged("a: Connection stopped"));
  EXPECT_TRUE(Logged("Received new configuration for connection a"));
  EXPECT_EQ(engine.GetConnectionState("a").State, csRunning);

  config->SetString("ID", "b");
  EXPECT_THROW(engine.SetConnectionConfig("a", config), std::logic_error);
  EXPECT_EQ(engine.GetConnections().size(), 1u);
  EXPECT_EQ(engine.GetConnectionInfo("a").ID, "a");
}

TEST_F(Engine, RenameRewritesRulesSavesAndRestartsAnEnabledConnection)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Parameters":["x"]},
                                 {"Type":"Test","ID":"b","Enabled":false}],
    "ConverterRules":{"Rules":[{"Source":"a/x","Condition":{"Parameter":"a/x"},"Destinations":[{"Parameter":"b/y"}]},
                               {"Source":"b/y","Destinations":[{"Parameter":"a/x"},{"Parameter":"ab/x"}]}]}})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();

  // Renaming "a" rewrites the rule paths under "a/" in Source, Condition and Destinations, but not
  // "ab/x", which only starts with the same letter. The saved file has no "a/x" left, and the
  // enabled connection runs again under its new ID.
  auto config = engine.GetConnectionConfig("a");
  config->SetString("ID", "a2");
  EXPECT_EQ(engine.RenameConnection("a", config).ID, "a2");

  TConnectionInfo info;
  EXPECT_FALSE(engine.TryGetConnectionInfo("a", info));
  EXPECT_EQ(engine.GetConnectionState("a2").State, csRunning);
  EXPECT_TRUE(engine.GetConnectionState("a2").IsEnabled);
  const TConverterRuleFolder rules = engine.GetConverterRules();
  EXPECT_EQ(rules.Rules[0].Source, "a2/x");
  EXPECT_EQ(rules.Rules[0].Condition, "a2/x");
  EXPECT_EQ(rules.Rules[1].Destinations.at(0).Parameter, "a2/x");
  EXPECT_EQ(rules.Rules[1].Destinations.at(1).Parameter, "ab/x");  // another connection's path
  const std::string saved = ParsePersistentStorage(Config())->AsJSon(false, false);
  EXPECT_NE(saved.find("\"a2/x\""), std::string::npos);
  EXPECT_EQ(saved.find("\"a/x\""), std::string::npos);

  // A disabled connection stays stopped under its new ID.
  config = engine.GetConnectionConfig("b");
  config->SetString("ID", "b2");
  engine.RenameConnection("b", config);
  EXPECT_EQ(engine.GetConnectionState("b2").State, csStopped);
  EXPECT_FALSE(engine.GetConnectionState("b2").IsEnabled);
}

TEST_F(Engine, RenameToAnIdInUseChangesNothing)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a"},{"Type":"Test","ID":"b","Description":"Beta"}]})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  // The clash is found before anything changes: "a" keeps running, "b" keeps its description and
  // the file keeps its bytes.
  const std::string before = Config();
  auto config = engine.GetConnectionConfig("a");
  config->SetString("ID", "b");
  try {
    engine.RenameConnection("a", config);
    ADD_FAILURE() << "no error";
  } catch (const EMessage& e) {
    EXPECT_STREQ(e.what(), "A connection with ID b already exists.");
  }
  EXPECT_EQ(engine.GetConnectionState("a").State, csRunning);
  EXPECT_EQ(engine.GetConnectionInfo("b").Description, "Beta");
  EXPECT_EQ(Config(), before);
}

TEST_F(Engine, RenameThatCannotBeSavedPutsTheOldConnectionBack)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Description":"Alpha"}],
    "ConverterRules":{"Rules":[{"Source":"a/x","Destinations":[{"Parameter":"a/y"}]}]}})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  // From now on every save fails: the file's place is taken by a folder.
  std::filesystem::remove(fDir.Path() / "config.json");
  std::filesystem::create_directories(fDir.Path() / "config.json" / "keep");

  // The failed rename is rolled back in full: there is no "a2", and "a" keeps its description, its
  // running state and its rule paths.
  auto config = engine.GetConnectionConfig("a");
  config->SetString("ID", "a2");
  EXPECT_ANY_THROW(engine.RenameConnection("a", config));
  TConnectionInfo info;
  EXPECT_FALSE(engine.TryGetConnectionInfo("a2", info));
  ASSERT_TRUE(engine.TryGetConnectionInfo("a", info));
  EXPECT_EQ(info.Description, "Alpha");
  EXPECT_EQ(engine.GetConnectionState("a").State, csRunning);
  EXPECT_EQ(engine.GetConverterRules().Rules.at(0).Source, "a/x");
}

TEST_F(Engine, GivenConfigurationsAreCopiedDeeply)
{
  TEngine& engine = Open();
  engine.Initialize();
  auto config = ParsePersistentStorage(R"({"Type":"Test","ID":"a","MQTT":{"Enabled":false}})")->AsObject();
  // The engine keeps its own copy. Changing the passed object afterwards, or an object returned by
  // GetConnectionConfig, leaves the stored MQTT settings as they were.
  engine.AddConnection(config);
  config->FindObjectOrEmpty("MQTT")->SetBoolean("Enabled", true);
  engine.GetConnectionConfig("a")->FindObjectOrEmpty("MQTT")->SetString("ClientID", "changed");
  EXPECT_EQ(engine.GetConnectionConfig("a")->FindObjectOrEmpty("MQTT")->AsJSon(false, false), R"({"Enabled":false})");
}

TEST_F(Engine, UnsupportedTypeAndFailingStartEndInError)
{
  // Two ways lead into csError: a type the registry lacks, whose error is logged under the
  // connection's origin, and a test connection set to fail its start. Stopping a connection in
  // error clears its error message.
  WriteConfig(R"({"Connections":[{"Type":"Nope","ID":"n"},{"Type":"Test","ID":"f","FailStart":true}]})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  EXPECT_TRUE(Logged("n: Error starting connection: Unsupported connection type: Nope"));
  EXPECT_EQ(engine.GetConnectionState("n").State, csError);
  EXPECT_EQ(engine.GetConnectionState("n").ErrorMessage, "Unsupported connection type: Nope");
  EXPECT_EQ(engine.GetConnectionState("f").State, csError);
  engine.StopConnection("f");
  EXPECT_EQ(engine.GetConnectionState("f").State, csStopped);
  EXPECT_EQ(engine.GetConnectionState("f").ErrorMessage, "");
}

// Why a running connection is not connected: the text of its last error line,
// kept until its link is up again or it stops.
TEST_F(Engine, StateOfARunningConnectionCarriesItsLastError)
{
  // Only "down" is given a LinkError. While it runs without a connection, that text is its
  // LastError but not its ErrorMessage, and "up" has no LastError.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"down","LinkError":"Unable to connect: Network is unreachable"},
                                  {"Type":"Test","ID":"up"}]})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  const TConnectionStateInfo down = engine.GetConnectionState("down");
  EXPECT_EQ(down.State, csRunning);
  EXPECT_EQ(down.SubState, cssNotConnected);
  EXPECT_EQ(down.LastError, "Unable to connect: Network is unreachable");
  EXPECT_EQ(down.ErrorMessage, "");  // no standing error: the link may come back
  EXPECT_EQ(engine.GetConnectionState("up").LastError, "");
  engine.StopConnection("down");
  EXPECT_EQ(engine.GetConnectionState("down").LastError, "");
}

TEST_F(Engine, UnreadableConfigurationIsReportedAndKept)
{
  const std::string garbage = "{\"Connections\": [ oops";
  WriteConfig(garbage);
  TEngine& engine = Open();
  // The load error is noticed while the engine is built, before Initialize, and the notice starts
  // with the file's path.
  ASSERT_EQ(fNotices.size(), 1u);
  EXPECT_EQ(fNotices[0].rfind("Error loading configuration from " + (fDir.Path() / "config.json").string() + ": ", 0),
            0u)
      << fNotices[0];
  engine.Initialize();
  EXPECT_TRUE(engine.GetConnections().empty());
  engine.SetConverterRules({}); // the first save overwrites the file...
  EXPECT_NE(Config(), garbage);
  // ...but its bytes were kept aside.
  EXPECT_EQ(ReadFile(fDir.Path() / "config.json.unreadable-20260314100005"), garbage);

  Close();
  // A top-level array is unreadable too; each new engine that loads such a file adds exactly one
  // notice.
  WriteConfig("[1,2]");
  Open();
  ASSERT_EQ(fNotices.size(), 2u);
  EXPECT_NE(fNotices[1].find("not a JSON object"), std::string::npos);

  // A connection list in another form would load as none.
  Close();
  WriteConfig(R"({"Connections": {"Type": "Test", "ID": "a"}})");
  Open();
  ASSERT_EQ(fNotices.size(), 3u);
  // The notice gives the reason with the offending value, then the path of the kept copy.
  const std::string copy = (fDir.Path() / "config.json.unreadable-20260314100005").string();
  EXPECT_EQ(fNotices[2], "Error loading configuration from " + (fDir.Path() / "config.json").string() +
                             R"(: Connections {"Type":"Test","ID":"a"} is not a list)" +
                             "\n\nA copy of the file was kept as " + copy + ".");
  EXPECT_EQ(ReadFile(copy), R"({"Connections": {"Type": "Test", "ID": "a"}})");
}

TEST_F(Engine, OlderConverterItemsBecomeRuleFolders)
{
  // An older item of type Converter becomes a rule folder named "ID - Description" that holds its
  // rules.
  WriteConfig(R"({"Connections":[{"Type":"Converter","ID":"c1","Description":"Desk",
      "Rules":[{"Source":"a/x","Destinations":[{"Parameter":"b/y"}]}]}]})");
  TEngine& engine = Open();
  engine.Initialize();
  const TConverterRuleFolder rules = engine.GetConverterRules();
  ASSERT_EQ(rules.Folders.size(), 1u);
  EXPECT_EQ(rules.Folders[0].Name, "c1 - Desk");
  EXPECT_EQ(rules.GetRuleCount(), 1);
}

TEST_F(Engine, UnreadableRulesAreNotOverwrittenByASave)
{
  // A rule that is not an object makes the rule set unreadable. The engine runs with no rules, and
  // a later save writes the stored rules back unchanged.
  WriteConfig(R"({"ConverterRules":{"Rules":[7]}})");
  TEngine& engine = Open();
  engine.Initialize();
  EXPECT_EQ(engine.GetConverterRules().GetRuleCount(), 0);
  engine.AddConnection(ParsePersistentStorage(R"({"Type":"Test","ID":"a"})")->AsObject());
  EXPECT_EQ(ParsePersistentStorage(Config())->AsObject()->FindObjectOrEmpty("ConverterRules")->AsJSon(false, false),
            R"({"Rules":[7]})");
}

// A rule set with a part stored in another form (a list as one text) runs as
// no rules at all: the log and a notice name the path and the copy of the
// file kept for them; the stored rules stay until rules are set again. An
// older "Converter" item is named by its place.
TEST_F(Engine, RulesWithAPartOfAnotherFormAreReportedByPathAndKept)
{
  // The second rule's Destinations is a text, not a list. The path counts rules from 1, so it
  // reads Rules/2.
  const std::string stored = R"({"Rules":[{"Source":"ok2/y","Destinations":[{"Parameter":"ok1/y"}]},)"
                             R"({"Source":"ok2/x","Destinations":"ok1/x"}]})";
  WriteConfig(R"({"ConverterRules":)" + stored + "}");
  TEngine& engine = Open();
  engine.Initialize();
  EXPECT_EQ(engine.GetConverterRules().GetRuleCount(), 0);
  const std::string problem =
      R"(Error loading converter rules: ConverterRules/Rules/2/Destinations "ok1/x" is not a list)";
  EXPECT_TRUE(Logged(problem)) << ::testing::PrintToString(Logs());
  ASSERT_EQ(fNotices.size(), 1u);
  const std::string copy = (fDir.Path() / "config.json.unreadable-20260314100005").string();
  EXPECT_EQ(fNotices[0], "Error loading configuration from " + (fDir.Path() / "config.json").string() + ": " +
                             problem + "\n\nThe program runs without converter rules. A copy of the file was kept as " +
                             copy + ". The next change of the rules replaces the stored rules.");
  EXPECT_EQ(ReadFile(copy), Config());
  // Adding a connection saves the file, yet the stored rules come back exactly as they were read.
  engine.AddConnection(ParsePersistentStorage(R"({"Type":"Test","ID":"a"})")->AsObject());
  EXPECT_EQ(ParsePersistentStorage(Config())->AsObject()->FindObjectOrEmpty("ConverterRules")->AsJSon(false, false),
            stored);

  Close();
  // Here the place is Connections/2, because the Converter is the second item, and its Condition
  // is a text rather than an object.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a"},{"Type":"Converter","ID":"c1",
      "Rules":[{"Source":"a/x","Condition":"a/y"}]}]})");
  Open().Initialize();
  EXPECT_TRUE(Logged(R"(Error loading converter rules: Connections/2/Rules/1/Condition "a/y" is not an object)"))
      << ::testing::PrintToString(Logs());
}

// Operations between HoldSaves and SaveHeld write the file once, at the end,
// with what all of them changed; holds nest; nothing held writes nothing.
TEST_F(Engine, HeldSavesAreWrittenOnceAtTheEnd)
{
  const std::string stored = R"({"Connections":[{"Type":"Test","ID":"a","Enabled":false},{"Type":"Test","ID":"b"}]})";
  WriteConfig(stored);
  TEngine& engine = Open();
  engine.Initialize();
  // Inside two holds, "a" starts (losing Enabled false) and "b" stops (gaining it). After the
  // inner SaveHeld the file and the backup folder are untouched; after the outer one both changes
  // are there, with one backup. A SaveHeld with no open hold throws.
  engine.HoldSaves();
  engine.StartConnection("a");
  engine.HoldSaves();
  engine.StopConnection("b");
  engine.SaveHeld();
  EXPECT_EQ(Config(), stored);
  EXPECT_EQ(Backups(), 0u);
  engine.SaveHeld();
  const IPersistentArrayPtr saved = ParsePersistentStorage(Config())->AsObject()->FindArrayOrEmpty("Connections");
  EXPECT_EQ(saved->AsJSon(false, false), R"([{"Type":"Test","ID":"a"},{"Type":"Test","ID":"b","Enabled":false}])");
  EXPECT_EQ(Backups(), 1u);

  WriteConfig(stored);
  engine.HoldSaves();
  engine.SaveHeld();
  EXPECT_EQ(Config(), stored);
  EXPECT_THROW(engine.SaveHeld(), std::logic_error);
}

TEST_F(Engine, RuleCarriesAChangeToAnotherConnection)
{
  // a/x goes through a Scale with factor 2 to b/y, and Echo is set on b. The test then polls with
  // WaitUntil until the cache shows 3 for b/y, rather than checking once.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Parameters":["x"]},{"Type":"Test","ID":"b","Echo":true}],
      "ConverterRules":{"Rules":[{"Source":"a/x","Destinations":[{"Parameter":"b/y"}],
      "Conversions":[{"Type":"Scale","Factor":2}]}]}})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  TParameterState state;
  state.CurrentValue = TParameterValue::FromFloat(1.5);
  state.ValueKnown = true;
  // A state change of a/x with the value 1.5 is published straight on the bus, in the form a
  // connection would send.
  engine.MessageBus().PublishData(TSimpleMQGuid{}, TParameterStateChangeMessage::Create("a", "x", state));
  ASSERT_TRUE(WaitUntil([&] {
    TParameterState echoed;
    return engine.ParameterCache().TryGetParameterState("b", "y", echoed) && echoed.CurrentValue.ToString() == "3";
  })) << ::testing::PrintToString(Logs());
  EXPECT_TRUE(Logged("Converter: a/x (1.5) -> b/y (3)"));
  EXPECT_EQ(engine.ParameterCache().GetParametersOfConnection("a").size(), 1u);
}

// What the engine tells of a start: its log (origin and text, in order), each
// connection's state and error, and its parameters in the cache.
struct TStartOutcome {
  std::vector<std::string> Log;
  // One line per connection: its ID, state number, error message and the IDs of its cached
  // parameters in brackets.
  std::vector<std::string> States;
  // Defaulted equality compares both vectors, so the whole outcome of two starts is checked in one
  // EXPECT_EQ.
  friend bool operator==(const TStartOutcome&, const TStartOutcome&) = default;
};

TEST_F(Engine, StartInTheBackgroundLogsDeclaresAndStartsAsTheStartAtOnce)
{
  // Six items, one of them a repeated ID, give five connections: slow "a", disabled "b",
  // unsupported "n", failing "f" and plain "c". The outcome is first taken from a start at once
  // and then required of the start in the background.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","Parameters":["x","y"],"StartDelay":200},
                                  {"Type":"Test","ID":"a","Description":"again"},
                                  {"Type":"Test","ID":"b","Parameters":["z"],"Enabled":false},
                                  {"Type":"Nope","ID":"n"},
                                  {"Type":"Test","ID":"f","Parameters":["w"],"FailStart":true},
                                  {"Type":"Test","ID":"c","Parameters":["v"]}]})");
  auto outcome = [&](TEngine& iEngine) {
    TStartOutcome result;
    result.Log = Logs();
    for (const TConnectionInfo& info : iEngine.GetConnections()) {
      const TConnectionStateInfo state = iEngine.GetConnectionState(info.ID);
      std::string parameters;
      for (const TParameterInfo& parameter : iEngine.ParameterCache().GetParametersOfConnection(info.ID))
        parameters += " " + parameter.ID;
      result.States.push_back(info.ID + " " + std::to_string(state.State) + " " + state.ErrorMessage + " [" +
                              parameters + " ]");
    }
    return result;
  };

  TEngine& atOnce = Open();
  atOnce.Initialize();
  atOnce.StartEnabledConnections();
  const TStartOutcome expected = outcome(atOnce);
  Close();

  TEngine& engine = Open();
  std::promise<void> started;
  // The callback marks the end of the background start, and the wait allows up to 20 seconds for
  // it.
  engine.InitializeAndStartInBackground([&] { started.set_value(); });
  // The list is there at once; the slow start of "a" still runs.
  EXPECT_EQ(engine.GetConnections().size(), 5u);
  EXPECT_TRUE(engine.StartingInBackground());
  ASSERT_EQ(started.get_future().wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(engine.StartingInBackground());
  EXPECT_EQ(outcome(engine), expected);
  EXPECT_NE(std::find(expected.Log.begin(), expected.Log.end(), "c: Connection started"), expected.Log.end());
}

TEST_F(Engine, OperationsDuringTheStartInTheBackgroundWaitForIt)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","StartDelay":500},{"Type":"Test","ID":"b"}]})");
  TEngine& engine = Open();
  engine.InitializeAndStartInBackground({});
  // Reads answer meanwhile, without waiting for the slow start.
  EXPECT_TRUE(engine.GetConnectionState("a").IsEnabled);
  EXPECT_TRUE(engine.StartingInBackground());
  // StopConnection waits for the background start and returns only after "a" has started. It then
  // stops "a" and saves it as disabled.
  engine.StopConnection("a");
  EXPECT_FALSE(engine.StartingInBackground());
  EXPECT_EQ(engine.GetConnectionState("a").State, csStopped);
  EXPECT_EQ(engine.GetConnectionState("b").State, csRunning);
  const std::vector<std::string> logs = Logs();
  const auto started = std::find(logs.begin(), logs.end(), "a: Connection started");
  ASSERT_NE(started, logs.end());
  EXPECT_NE(std::find(started, logs.end(), "a: Connection stopped"), logs.end());
  EXPECT_NE(Config().find("\"Enabled\": false"), std::string::npos);
}

// Closing during the start in the background waits for the connection it is
// starting, not for the rest: those are not started any more.
TEST_F(Engine, ClosingDuringTheStartInTheBackgroundStartsNoFurtherConnection)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","StartDelay":100},{"Type":"Test","ID":"b"}]})");
  TEngine& engine = Open();
  engine.InitializeAndStartInBackground({});
  // "a" had started and is stopped again by Finalize. "b" keeps IsEnabled, so only its start was
  // skipped, not its setting.
  engine.Finalize();
  EXPECT_FALSE(engine.StartingInBackground());
  EXPECT_EQ(engine.GetConnectionState("a").State, csStopped);
  EXPECT_EQ(engine.GetConnectionState("b").State, csStopped);
  EXPECT_TRUE(engine.GetConnectionState("b").IsEnabled);
  EXPECT_FALSE(Logged("b: Connection started"));
  EXPECT_TRUE(Logged("Application closing"));
}

TEST_F(Engine, FinalizeStopsEverythingAndTheLogIsComplete)
{
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a"},{"Type":"Test","ID":"b"}]})");
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.Finalize();
  EXPECT_EQ(engine.GetConnectionState("a").State, csStopped);
  Close();
  std::string log;
  // The log files are read after the engine is destroyed, and the entries for closing and for b's
  // stop must be there in their JSON form.
  for (const auto& entry : std::filesystem::directory_iterator(fDir.Path() / "Log")) log += ReadFile(entry.path());
  EXPECT_NE(log.find("\"Message\":\"Application closing\""), std::string::npos);
  EXPECT_NE(log.find("\"Message\":\"Connection stopped\",\"Origin\":\"b\""), std::string::npos);
}

TEST_F(Engine, FinalizeSwitchesEveryLinkOffBeforeItStopsAnyConnection)
{
  // Each one's stop needs the other's link off first, whichever goes first.
  WriteConfig(R"({"Connections":[{"Type":"Test","ID":"a","StopAfterLinkOff":"b"},)"
              R"({"Type":"Test","ID":"b","StopAfterLinkOff":"a"}]})");
  // Finalize passes only by switching both links off before it stops either connection. A stop
  // whose wait ran out would log "waited in vain", which no line may contain.
  TEngine& engine = Open();
  engine.Initialize();
  engine.StartEnabledConnections();
  engine.Finalize();
  EXPECT_TRUE(Logged("a: Connection stopped"));
  EXPECT_TRUE(Logged("b: Connection stopped"));
  for (const std::string& line : Logs()) EXPECT_EQ(line.find("waited in vain"), std::string::npos) << line;
}

} // namespace

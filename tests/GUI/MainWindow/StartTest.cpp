// The start with a configuration of every connection type: the connections
// start as soon as the configuration is loaded, before any status window has
// read a parameter, and a status window fills its list when it is shown.
// The program's start in the background, and status windows built when their
// page is first shown.

#include "MainWindowFixture.h"

#include "Classes/Parameters/ParameterCache.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/Foundation/Legibility.h"
#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/ConnectionStatusForm.h"
#include "GUI/LogView.h"
#include "App/BuiltinForms.h"
#include "App/MainWindow.h"
#include "GUI/ScriptedPrompter.h"
#include "Protocols/BuiltinTypes.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"
#include "Classes/Net/IdHTTPEx.h"
#include "support/HttpTestServer.h"
#include "support/engine/AllTypesConfig.h"
#include "support/TestUtil.h"

#include <QComboBox>
#include <QLabel>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <set>

TEST(WindowStart, EveryTypeStartsBeforeAnyStatusWindowIsShown)
{
  testutil::TTempDir dir("ordalink-start");
  TConnectionTypeRegistry registry;
  RegisterBuiltinConnectionTypes(registry);
  const TAllTypesConfig config = MakeAllTypesConfig(registry, false);
  ASSERT_EQ(config.IDs.size(), registry.GetConnectionTypes().size());
  std::ofstream(dir / "config.json") << config.Json;

  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TEngineOptions options;
  options.DataFolder = dir.Path().string() + "/";
  options.Registry = &registry;
  options.LogDrainTimeout = std::chrono::milliseconds(500);
  auto window = std::make_unique<TMainForm>(std::move(options), MakeBuiltinFormRegistries());

  // The window is not even shown: every connection was started (running, or
  // failed with its reason where this machine lacks the device or library;
  // a start that logs in ends on its own),
  // and no status window has read the parameter cache.
  std::set<std::string> running;
  for (const std::string& id : config.IDs) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(testutil::WaitUntil([&] { return !window->Engine().GetConnectionState(id).Starting; }));
    const TConnectionStateInfo state = window->Engine().GetConnectionState(id);
    EXPECT_TRUE(state.IsEnabled);
    EXPECT_NE(state.State, csStopped);
    if (state.State == csRunning) running.insert(id);
    ASSERT_NE(window->StatusFormOf(id), nullptr);
    EXPECT_FALSE(window->StatusFormOf(id)->ParametersFilled());
  }
  EXPECT_FALSE(running.empty());

  // The log says so for each running one, while still no window was shown.
  TLogMessageModel& log = window->fLogTreeView->LogModel();
  std::set<std::string> started;
  ASSERT_TRUE(ProcessEventsUntil([&] {
    for (size_t i = 0; i < log.Count(); ++i)
      if (log.Entry(i).Message.Text == "Connection started") started.insert(log.Entry(i).Message.Origin);
    return started == running;
  })) << started.size() << " of " << running.size();
  for (const std::string& id : config.IDs) EXPECT_FALSE(window->StatusFormOf(id)->ParametersFilled()) << id;

  // Shown, a status window fills its list from the cache: every declared
  // parameter of the DHD ECP connection, in one list.
  const std::string ecp = config.IDs[static_cast<size_t>(
      std::find_if(registry.GetConnectionTypes().begin(), registry.GetConnectionTypes().end(),
                   [](const TConnectionTypeInfo& iType) { return iType.ID == "DHDECP"; }) -
      registry.GetConnectionTypes().begin())];
  window->show();
  window->SelectConnections({ecp});
  TBaseConnectionStatusForm& form = *window->StatusFormOf(ecp);
  ASSERT_TRUE(ProcessEventsUntil([&] { return form.ParametersFilled(); }));
  const size_t declared = window->Engine().ParameterCache().GetParametersOfConnection(ecp).size();
  EXPECT_GT(declared, 4095u);
  EXPECT_EQ(static_cast<size_t>(form.vstParameters->topLevelItemCount()), declared);
  EXPECT_NE(form.FindParameterNode("logic/4095"), nullptr);
  // The others wait for their own showing.
  EXPECT_FALSE(window->StatusFormOf(config.IDs.front())->ParametersFilled());
  window.reset();
  EXPECT_EQ(prompter.UnexpectedCount(), 0u);
}

namespace {

// Whether the log view holds a message of iOrigin with iText.
bool Holds(TLogMessageTreeView& iView, const std::string& iOrigin, const std::string& iText)
{
  TLogMessageModel& log = iView.LogModel();
  for (size_t i = 0; i < log.Count(); ++i)
    if (log.Entry(i).Message.Origin == iOrigin && log.Entry(i).Message.Text == iText) return true;
  return false;
}

size_t CountIn(TLogMessageTreeView& iView, const std::string& iOrigin, const std::string& iText)
{
  size_t count = 0;
  TLogMessageModel& log = iView.LogModel();
  for (size_t i = 0; i < log.Count(); ++i)
    count += log.Entry(i).Message.Origin == iOrigin && log.Entry(i).Message.Text == iText;
  return count;
}

class LazyStart : public MainWindowFixture {};

// Should a command wait for the start, the held start is let go after a
// while: the test then fails instead of hanging.
std::jthread LetHeldStartsGoLater()
{
  return std::jthread([](std::stop_token iStop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock held(lock);
    never.wait_for(held, iStop, std::chrono::seconds(30), [] { return false; });
    TTestConnection::ReleaseStarts();
  });
}

TEST_F(LazyStart, StatusWindowIsBuiltAtItsFirstShowingWithItsConnectionsLog)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Parameters": ["x"]},
                                   {"Type": "Test", "ID": "b", "Enabled": false}]})");
  TMainForm& window = Open();
  ASSERT_TRUE(Until([&] { return Holds(*window.fLogTreeView, "a", "Connection started"); }));
  EXPECT_TRUE(window.findChildren<TBaseConnectionStatusForm*>().isEmpty()) << "no page was shown";

  window.SelectConnections({"a"});
  const QList<TBaseConnectionStatusForm*> built = window.findChildren<TBaseConnectionStatusForm*>();
  ASSERT_EQ(built.size(), 1);
  TBaseConnectionStatusForm& form = *built.front();
  EXPECT_EQ(form.ConnectionID(), "a");
  // What the connection logged before, then what it logs now.
  ASSERT_TRUE(Until([&] { return Holds(*form.fLogTreeView, "a", "Connection started"); }));
  fPrompter.ExpectConfirm(true);
  window.StopSelectedConnections();
  ASSERT_TRUE(Until([&] { return Holds(*form.fLogTreeView, "a", "Connection stopped"); }));
  EXPECT_EQ(CountIn(*form.fLogTreeView, "a", "Connection started"), 1u);
  form.FillParameters();
  EXPECT_NE(form.FindParameterNode("x"), nullptr);
}

TEST_F(LazyStart, WindowMadeWhileTheConnectionsStartTakesCommandsMeanwhile)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Parameters": ["x"], "StartDelay": 500},
                                   {"Type": "Test", "ID": "b", "Parameters": ["y"]}]})");
  TMainForm& window = Open(TMainForm::smInBackground);
  EXPECT_TRUE(Engine().StartingInBackground());
  ASSERT_NE(window.FindConnectionNode("a"), nullptr);
  // "Start" on a row that the start is about to start: it comes after the start, and starts nothing twice.
  window.SelectConnections({"a"});
  window.StartSelectedConnections();
  ASSERT_TRUE(Until([&] { return StateOf("a") == csRunning; }));
  ASSERT_TRUE(Until([&] { return !Engine().StartingInBackground() && StateOf("b") == csRunning; }));
  ASSERT_TRUE(Until([&] {
    return Holds(*window.fLogTreeView, "b", "Connection started") &&
           !window.FindConnectionNode("b")->text(0).endsWith(QStringLiteral(" - disabled"));
  })) << window.FindConnectionNode("b")->text(0).toStdString();
  EXPECT_EQ(CountIn(*window.fLogTreeView, "a", "Connection started"), 1u);
  EXPECT_EQ(Engine().ParameterCache().GetParametersOfConnection("b").size(), 1u);
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
}

// While the start is held at its first connection, the ones it has not
// reached show as starting, and commands return at once; they are carried
// out, in order, when the start goes on.
TEST_F(LazyStart, CommandsGivenDuringTheStartReturnAtOnceAndTakeEffectAfterIt)
{
  TTestConnection::HoldStarts();
  const std::jthread letGo = LetHeldStartsGoLater();
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "Alpha", "HoldStart": true},
                                   {"Type": "Test", "ID": "b", "Description": "Beta"},
                                   {"Type": "Test", "ID": "c", "Description": "Gamma", "Enabled": false}]})");
  TMainForm& window = Open(TMainForm::smInBackground);
  ASSERT_TRUE(TTestConnection::WaitUntilStartHeld());
  auto row = [&](const std::string& iID) { return window.FindConnectionNode(iID)->text(0).toStdString(); };
  EXPECT_EQ(row("b"), "Beta - starting");
  EXPECT_EQ(row("c"), "Gamma - disabled");
  EXPECT_EQ(window.StatusFormOf("b")->pnlWarning->text(), "The connection is starting.");
  window.show();
  window.SelectConnections({"b"});
  EXPECT_TRUE(legibility::SaveScreenshot(window, "main-window-starting"));

  window.SelectConnections({"c"});
  window.StartSelectedConnections();
  window.SelectConnections({"b"});
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    form.edDescription->setText("Beta 2");
    form.btnOk->click();
    return form.result();
  });
  window.EditConnection();
  // A second edit goes on from the first one, still waiting.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    EXPECT_EQ(form.edDescription->text(), "Beta 2");
    form.cbLocation->setCurrentText("Studio");
    form.btnOk->click();
    return form.result();
  });
  window.EditConnection();
  EXPECT_TRUE(Engine().StartingInBackground()) << "a command waited for the start";
  EXPECT_EQ(StateOf("c"), csStopped);
  EXPECT_EQ(Engine().GetConnectionInfo("b").Description, "Beta");

  TTestConnection::ReleaseStarts();
  ASSERT_TRUE(Until([&] { return !Engine().StartingInBackground() && StateOf("c") == csRunning; }));
  EXPECT_EQ(Engine().GetConnectionInfo("b").Description, "Beta 2");
  EXPECT_EQ(Engine().GetConnectionInfo("b").Location, "Studio");
  EXPECT_EQ(StateOf("b"), csRunning);
  EXPECT_EQ(row("b"), "Beta 2");
  EXPECT_EQ(row("c"), "Gamma");
  EXPECT_TRUE(Engine().GetConnectionState("c").IsEnabled);
  EXPECT_TRUE(Until([&] { return window.StatusFormOf("b")->pnlWarning->isHidden(); })) << "connected: no banner";
}

// Counts the times a file is written whole into a folder: the configuration
// is written to a temporary file and renamed over its name.
class TFileReplacements {
public:
  TFileReplacements(const std::filesystem::path& iFolder, std::string iName)
      : fName(std::move(iName)), fDescriptor(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC))
  {
    if (fDescriptor >= 0) ::inotify_add_watch(fDescriptor, iFolder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~TFileReplacements() { if (fDescriptor >= 0) ::close(fDescriptor); }
  TFileReplacements(const TFileReplacements&) = delete;
  TFileReplacements& operator=(const TFileReplacements&) = delete;

  bool Watching() const { return fDescriptor >= 0; }
  // The replacements reported since the last call.
  int Take()
  {
    int count = 0;
    alignas(inotify_event) char buffer[16384];
    for (ssize_t length; (length = ::read(fDescriptor, buffer, sizeof buffer)) > 0;)
      for (ssize_t at = 0; at < length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && fName == event->name) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    return count;
  }

private:
  std::string fName;
  int fDescriptor;
};

// The commands given during the start write the configuration once, when all
// of them are carried out, not once each.
TEST_F(LazyStart, CommandsGivenDuringTheStartSaveTheConfigurationOnce)
{
  TTestConnection::HoldStarts();
  const std::jthread letGo = LetHeldStartsGoLater();
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "HoldStart": true},
                                   {"Type": "Test", "ID": "b", "Enabled": false},
                                   {"Type": "Test", "ID": "c", "Enabled": false},
                                   {"Type": "Test", "ID": "d", "Enabled": false}]})");
  TMainForm& window = Open(TMainForm::smInBackground);
  ASSERT_TRUE(TTestConnection::WaitUntilStartHeld());
  TFileReplacements saves(fDir.Path(), "config.json");
  ASSERT_TRUE(saves.Watching());
  for (const char* id : {"b", "c", "d"}) {
    window.SelectConnections({id});
    window.StartSelectedConnections();
  }
  EXPECT_TRUE(Engine().StartingInBackground()) << "a command waited for the start";

  TTestConnection::ReleaseStarts();
  ASSERT_TRUE(Until([&] { return !Engine().StartingInBackground() && StateOf("d") == csRunning; }));
  EXPECT_EQ(StateOf("b"), csRunning);
  EXPECT_EQ(StateOf("c"), csRunning);
  EXPECT_EQ(saves.Take(), 1);
  // That one save holds what all of them changed.
  const IPersistentArrayPtr stored = SavedConfig()->FindArrayOrEmpty("Connections");
  ASSERT_EQ(stored->GetCount(), 4);
  for (int i = 0; i < stored->GetCount(); ++i)
    EXPECT_FALSE(stored->GetItem(i)->AsObject()->HasName("Enabled")) << stored->GetItem(i)->AsJSon(false, false);

  // Commands given after the start save as each is carried out.
  fPrompter.ExpectConfirm(true);
  window.SelectConnections({"d"});
  window.StopSelectedConnections();
  EXPECT_EQ(saves.Take(), 1);
}

// Closing the window while the log-ins of the start wait on servers that
// never answer: the window goes at once, not after their time-outs.
TEST_F(LazyStart, ClosingDuringLogInsToSilentServersEndsAtOnce)
{
  HttpClientGlobalInit();
  THttpTestServer silent;
  silent.SetReply(THttpTestReply{.NeverAnswer = true});
  fRegistry.RegisterConnectionType(
      TConnectionTypeInfo::Create<TSwitchingManagerConnection, TSwitchingManagerConnectionConfigData>());
  std::string connections;
  for (int i = 1; i <= 8; ++i)
    connections += R"({"Type": "SwitchingManager", "ID": "sm)" + std::to_string(i) + R"(", "Description": "KVM", "URL": ")" +
                   silent.Url("") + R"(", "User": "admin", "Password": "secret"},)";
  WriteConfig(R"({"Connections": [)" + connections + R"({"Type": "Test", "ID": "z", "Parameters": ["x"]}]})");
  TMainForm& window = Open(TMainForm::smInBackground);
  ASSERT_TRUE(Until([&] { return !Engine().StartingInBackground() && StateOf("z") == csRunning; }));
  ASSERT_TRUE(silent.WaitForRequests(8));
  EXPECT_EQ(window.FindConnectionNode("sm1")->text(0).toStdString(), "KVM - starting");

  const auto begin = std::chrono::steady_clock::now();
  fWindow.reset();
  // Each log-in would wait 10 s for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
}

} // namespace

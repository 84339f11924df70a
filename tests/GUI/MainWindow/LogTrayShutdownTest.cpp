// The main window around its pages: the live "Log" page, the menus and their
// commands (settings, JSON of all rules, bug report, about, documentation),
// the tray, the close question and the orderly shutdown with the
// window-state file written last.

#include "MainWindowFixture.h"

#include "Classes/Program/CrashReport.h"
#include "Classes/Program/Globals.h"
#include "Classes/Storage/IniFile.h"
#include "Classes/Program/PlatformIntf.h"
#include "App/BugReportForm.h"
#include "GUI/JsonEditor.h"
#include "App/LogArchive.h"
#include "GUI/LogView.h"
#include "App/SettingsDialog.h"

#include <QAction>
#include <QCoreApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSplitter>
#include <QSystemTrayIcon>
#include <QTest>
#include <QTimer>
#include <QToolBar>

#include <filesystem>

namespace {

// One enabled Dummy connection d1 and a single top-level rule from d1/a to d1/b. Tests that need a
// running connection or an existing rule write it with WriteConfig before Open, because the engine
// loads config.json when the window is built.
const char* const cOneDummy = R"({"Connections": [
  {"Type": "Dummy", "ID": "d1", "Description": "Desk", "Enabled": true}],
  "ConverterRules": {"Rules": [{"Source": "d1/a", "Destinations": [{"Destination": "d1/b"}]}]}})";

// The window-state file is built from GuiTestDataFolder(), not from the fixture's own fDir. It can
// therefore still hold what an earlier test wrote, which is why the end-of-session test deletes it
// before opening the window.
std::filesystem::path IniPath()
{
  return GuiTestDataFolder() / std::string(kWindowStateFileName);
}

// The captions as shown, without the marks of their letters.
QStringList MenuTexts(const QMenu& iMenu)
{
  // Separators become "-" so an expected list shows where each one falls. Every '&' is stripped,
  // so a caption marked for its letter, such as "E&xit", compares as "Exit".
  QStringList texts;
  for (const QAction* action : iMenu.actions())
    texts << (action->isSeparator() ? QStringLiteral("-") : QString(action->text()).remove(QLatin1Char('&')));
  return texts;
}

// An empty subclass, so these tests get their own suite name while sharing the fixture's setup and
// its check for unexpected prompts.
class MainWindowFrame : public MainWindowFixture {};

TEST_F(MainWindowFrame, MenusAndTrayMenuHoldTheirActionsInOrder)
{
  TMainForm& window = Open();
  struct TCase {
    const QMenu* Menu;
    QStringList Texts;
  };
  // Each case pairs a menu with its captions in order, with "-" for a separator. The tray menu
  // holds only Restore and Exit.
  const TCase cases[] = {
      {window.mnuConnection,
       {"Add...", "Edit", "Remove", "-", "Start", "Stop", "Restart", "-", "Settings...", "-", "Exit"}},
      {window.mnuTools, {"Log Archive"}},
      {window.mnuHelp, {"Online Documentation", "-", "Create Bug Report", "-", "About"}},
      {window.pmTray, {"Restore", "Exit"}},
  };
  // The menu title is streamed into the failure message so a mismatch names the menu that failed.
  for (const TCase& c : cases) EXPECT_EQ(MenuTexts(*c.Menu), c.Texts) << c.Menu->title().toStdString();
  // Restore is the tray menu's default action, so it is the command shown as the menu's default.
  EXPECT_EQ(window.pmTray->defaultAction(), window.acTrayRestore);
  // "Edit JSON" lives on the rules page's tool bar, not in any of the main menus checked above.
  EXPECT_TRUE(window.RulesPage().tbRules->actions().contains(window.acRulesEditConfig));
  EXPECT_EQ(window.acRulesEditConfig->text(), "Edit JSON");
}

TEST_F(MainWindowFrame, LogPageShowsStartMessagesAndIsTruncatedToTheNewest1000)
{
  TMainForm& window = Open();
  TLogMessageModel& model = window.fLogTreeView->LogModel();
  EXPECT_EQ(model.headerData(TLogMessageModel::colOrigin, Qt::Horizontal, Qt::DisplayRole).toString(), "Connection");
  // Log messages reach the model through the event loop, not at once. Until keeps delivering
  // events until the start message shows up among the entries.
  ASSERT_TRUE(Until([&] {
    for (size_t i = 0; i < model.Count(); ++i)
      if (model.Entry(i).Message.Text == "Application starting") return true;
    return false;
  }));

  // A burst: the page never holds more than the newest 1000, also before the
  // periodic truncation.
  for (int i = 0; i < 1500; ++i) Engine().Log(llInfo, "line " + std::to_string(i));
  ASSERT_TRUE(Until([&] { return model.Count() > 0 && model.Entry(model.Count() - 1).Message.Text == "line 1499"; }));
  ASSERT_EQ(model.Count(), 1000u);
  EXPECT_EQ(model.Entry(0).Message.Text, "line 500");
  EXPECT_EQ(model.Entry(999).Message.Text, "line 1499");

  // The periodic truncation runs every 5000 ms and is already active once the window is open.
  EXPECT_EQ(window.timLogTruncate->interval(), 5000);
  EXPECT_TRUE(window.timLogTruncate->isActive());
  // The next truncation, now: the window's own slot was connected first, so
  // it has run when the spy sees the tick.
  QSignalSpy ticks(window.timLogTruncate, &QTimer::timeout);
  // A 1 ms interval makes the next tick come almost at once instead of after five seconds. The
  // wait's 5000 is only the upper limit in milliseconds.
  window.timLogTruncate->setInterval(1);
  ASSERT_TRUE(ticks.wait(5000));
  // A truncation on a model already at the limit removes nothing: the count stays 1000 and the
  // newest line stays last.
  EXPECT_EQ(model.Count(), 1000u);
  EXPECT_EQ(model.Entry(999).Message.Text, "line 1499");
}

TEST_F(MainWindowFrame, AnsweringNoToTheCloseQuestionKeepsEverythingRunning)
{
  WriteConfig(cOneDummy);
  TMainForm& window = Open();
  window.show();
  ASSERT_EQ(StateOf("d1"), csRunning);

  // The scripted prompter answers the next confirmation with No; a prompt that was not scripted is
  // counted and fails the fixture's destructor check.
  fPrompter.ExpectConfirm(false);
  // close() returns false when the close event is ignored, which is what a No answer must cause.
  EXPECT_FALSE(window.close());
  ASSERT_EQ(fPrompter.Prompts().size(), 1u);
  EXPECT_EQ(fPrompter.Prompts()[0].Text, "Really close application?");
  // No is the default button of the close question, so accepting it by its default leaves the
  // application running.
  EXPECT_FALSE(fPrompter.Prompts()[0].YesIsDefault);
  EXPECT_TRUE(window.isVisible());
  EXPECT_EQ(StateOf("d1"), csRunning);

  // A second close with Yes goes through and hides the window.
  fPrompter.ExpectConfirm(true);
  EXPECT_TRUE(window.close());
  EXPECT_FALSE(window.isVisible());
}

TEST_F(MainWindowFrame, EndOfSessionClosesWithoutAskingAndStillSavesTheWindowState)
{
  WriteConfig(cOneDummy);
  // Deleting the file first means its later existence can only come from this window's shutdown.
  std::filesystem::remove(IniPath());
  TMainForm& window = Open();
  window.show();
  // The panel has no real width until the shown window is laid out, so the splitter sizes are set
  // only after that.
  ASSERT_TRUE(Until([&] { return window.pnlConnections->width() > 0; }));
  window.splConnections->setSizes({321, window.splConnections->width() - 321});
  // The width is read back after setSizes because the splitter may adjust the request. The value
  // actually shown is what ConnectionsWidth must store.
  const int width = window.pnlConnections->width();

  // EndSession closes without the close question, as the empty prompt list below confirms.
  window.EndSession();
  EXPECT_TRUE(fPrompter.Prompts().empty());
  EXPECT_FALSE(window.isVisible());
  // At this point the window is hidden but not destroyed, and the state file must not exist yet.
  // It is written only when the window object goes away.
  EXPECT_FALSE(std::filesystem::exists(IniPath())) << "written once, at the end";
  // Destroying the window is what writes the state file, so the checks below read it only after
  // this line.
  fWindow.reset();

  TIniDocument ini;
  ini.LoadFromFile(IniPath());
  for (const char* key : {"Left", "Top", "Width", "Height", "Maximized"})
    EXPECT_TRUE(ini.ValueExists("MainForm", key)) << key;
  EXPECT_EQ(ini.ReadInteger("MainForm", "ConnectionsWidth", -1), width);
  // Column widths are saved for the log page, the rules page and the log archive. Only the
  // archive's key is checked for presence, not for a non-empty value.
  EXPECT_FALSE(ini.ReadString("MainFormLog", "ColumnWidths", "").empty());
  EXPECT_FALSE(ini.ReadString("ConverterRules", "ColumnWidths", "").empty());
  EXPECT_TRUE(ini.ValueExists("LogArchive", "ColumnWidths"));
  // The engine was finalised before: the connection is stopped, its
  // configuration still enabled.
  EXPECT_TRUE(SavedConfig()->FindArrayOrEmpty("Connections")->GetItem(0)->AsObject()->FindBoolean("Enabled", false));
}

TEST_F(MainWindowFrame, ConnectionListWidthAndLogColumnsComeBackAtTheNextStart)
{
  int chosen = 0;  // a width the user dragged the splitter to (the tool bar fits: it is the least)
  {
    TMainForm& window = Open();
    window.show();
    ASSERT_TRUE(Until([&] { return window.pnlConnections->width() > 0; }));
    // The test adds 77 to the panel's minimum width, so the request lies above the minimum and the
    // splitter keeps it unchanged.
    chosen = window.pnlConnections->minimumWidth() + 77;
    window.splConnections->setSizes({chosen, window.splConnections->width() - chosen});
    // The message column is set to 444 so the next start can be checked for that exact width.
    window.fLogTreeView->header()->resizeSection(TLogMessageModel::colMessage, 444);
    // Closing asks the close question, so a Yes is scripted. Resetting fWindow then writes the
    // state file for the second window to read.
    fPrompter.ExpectConfirm(true);
    window.close();
    fWindow.reset();
  }
  TMainForm& window = Open();
  // The log columns are already restored when the window is built, before it is shown.
  EXPECT_EQ(window.fLogTreeView->header()->sectionSize(TLogMessageModel::colMessage), 444);
  window.show();
  // The panel width settles only after the shown window is laid out, so the check polls until it
  // equals the saved value.
  ASSERT_TRUE(Until([&] { return window.pnlConnections->width() == chosen; })) << window.pnlConnections->width();
}

TEST_F(MainWindowFrame, MinimisingGoesToTheTrayAndTheIconBringsTheWindowBack)
{
  TMainForm& window = Open();
  // Replacing IsTrayAvailable makes the test independent of whether the desktop offers a system
  // tray.
  window.IsTrayAvailable = [] { return true; };
  window.show();
  ASSERT_FALSE(window.TrayIconVisible());

  window.setWindowState(Qt::WindowMinimized);
  // Hiding the window and showing the icon happen after the state change is handled, so the check
  // polls instead of testing once.
  ASSERT_TRUE(Until([&] { return !window.isVisible() && window.TrayIconVisible(); }));
  // The window stays in the minimised state while it is hidden in the tray.
  EXPECT_TRUE(window.isMinimized());

  // Emitting activated with Trigger stands for a click on the tray icon. Restoring is expected to
  // be done by the time emit returns.
  emit window.fTrayIcon->activated(QSystemTrayIcon::Trigger);
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.isMinimized());
  EXPECT_FALSE(window.TrayIconVisible());

  // The tray's "Exit" closes with the question, also from the tray.
  window.setWindowState(Qt::WindowMinimized);
  ASSERT_TRUE(Until([&] { return window.TrayIconVisible(); }));
  fPrompter.ExpectConfirm(true);
  window.acTrayExit->trigger();
  // Exit from the tray asks exactly one confirmation, the same close question the window itself
  // asks.
  EXPECT_EQ(fPrompter.Texts(TScriptedPrompter::pkConfirm), QStringList{"Really close application?"});
  EXPECT_FALSE(window.TrayIconVisible());
}

TEST_F(MainWindowFrame, WithoutATrayMinimisingLeavesTheWindowReachable)
{
  TMainForm& window = Open();
  window.IsTrayAvailable = [] { return false; };
  window.show();
  window.setWindowState(Qt::WindowMinimized);
  // Without a tray, nothing hides the window. One round of events lets the state change be handled
  // before visibility is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(window.isVisible());
  EXPECT_FALSE(window.TrayIconVisible());
}

TEST_F(MainWindowFrame, EditJsonOfTheRulesReplacesTreeAndSavedRules)
{
  WriteConfig(cOneDummy);
  TMainForm& window = Open();
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    // A dynamic_cast to a reference throws if a different dialog is opened, which fails the test
    // instead of driving the wrong form.
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    EXPECT_EQ(editor.windowTitle(), "Edit JSON");
    const QString text = editor.seEditor->toPlainText();
    EXPECT_TRUE(text.contains("d1/a")) << text.toStdString();
    // The editor holds the rule folder itself, not the whole configuration. The new text adds a
    // folder "Studio 2" with one rule and keeps the top-level rule.
    editor.seEditor->setPlainText(R"({"Folders": [{"Name": "Studio 2", "Rules": [
        {"Source": "d1/x", "Destinations": [{"Destination": "d1/y"}]}]}],
      "Rules": [{"Source": "d1/a", "Destinations": [{"Destination": "d1/b"}]}]})");
    editor.btnOk->click();
    return editor.result();
  });
  window.acRulesEditConfig->trigger();

  QTreeWidget& tree = *window.RulesPage().vstRules;
  // The folder comes first in the tree and the top-level rule second; the folder node holds its
  // single rule as a child.
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  EXPECT_EQ(tree.topLevelItem(0)->text(0), "Studio 2");
  EXPECT_EQ(tree.topLevelItem(0)->childCount(), 1);
  // Worked count: the engine's rule count includes rules inside folders, so one in "Studio 2" plus
  // one at the top gives 2.
  EXPECT_EQ(Engine().GetConverterRules().GetRuleCount(), 2);
  // The accepted text is also saved under ConverterRules in config.json, with the folder kept by
  // name.
  const auto folders = SavedConfig()->FindObjectOrEmpty("ConverterRules")->FindArrayOrEmpty("Folders");
  ASSERT_EQ(folders->GetCount(), 1);
  EXPECT_EQ(folders->GetItem(0)->AsObject()->FindString("Name", ""), "Studio 2");
}

TEST_F(MainWindowFrame, EditJsonThatIsNoRuleFolderOrCancelledChangesNothing)
{
  WriteConfig(cOneDummy);
  TMainForm& window = Open();
  // The rules are captured as compact JSON so the check after the dialog compares the whole
  // structure, not only a count.
  const std::string before = Engine().GetConverterRules().GetConfig()->AsJSon(false, false);
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    // A number where a rule object belongs makes the text invalid as a rule folder.
    editor.seEditor->setPlainText(R"({"Rules": [17]})");
    editor.btnOk->click();
    // OK on invalid text shows one error and keeps the dialog open, so its result is still
    // Rejected until Cancel closes it.
    EXPECT_EQ(editor.result(), QDialog::Rejected) << "stays open";
    EXPECT_EQ(fPrompter.Errors().size(), 1);
    editor.btnCancel->click();
    return editor.result();
  });
  window.acRulesEditConfig->trigger();
  EXPECT_EQ(Engine().GetConverterRules().GetConfig()->AsJSon(false, false), before);
  // The tree still shows only the single top-level rule from cOneDummy.
  EXPECT_EQ(window.RulesPage().vstRules->topLevelItemCount(), 1);
}

TEST_F(MainWindowFrame, SettingsAreHandedToTheEngineOnOkOnly)
{
  TMainForm& window = Open();
  const std::string host = Engine().Settings().MQTTSettings.Host;
  // Cancel runs first, so it is checked against the original host. Only the OK pass may change it
  // and save it.
  for (bool ok : {false, true}) {
    fPrompter.ExpectDialog([ok](QDialog& iDialog) {
      auto& form = dynamic_cast<TEditSettingsForm&>(iDialog);
      form.edMQTTHost->setText("broker.studio.lan");
      (ok ? form.btnOk : form.btnCancel)->click();
      return form.result();
    });
    window.acSettings->trigger();
    EXPECT_EQ(Engine().Settings().MQTTSettings.Host, ok ? "broker.studio.lan" : host) << ok;
  }
  EXPECT_EQ(SavedConfig()->FindObjectOrEmpty("Settings")->FindObjectOrEmpty("MQTT")->FindString("Host", ""),
            "broker.studio.lan");
}

TEST_F(MainWindowFrame, BugReportDescribesTheStateWithoutSecrets)
{
  // The MQTT user and password here must not appear in the written report; the last check looks
  // for both strings.
  WriteConfig(R"({"Connections": [{"Type": "Dummy", "ID": "d1", "Description": "Desk", "Enabled": true}],
    "Settings": {"MQTT": {"Host": "127.0.0.1", "Port": 1, "User": "studio-user", "Password": "pw-Secret-42"}}})");
  const std::filesystem::path report = fDir / "bugreport.txt";
  // The crash reporter is pointed at a file in fDir, and the bug report command is expected to
  // write its text there.
  InstallCrashReporter(report.string());
  TMainForm& window = Open();
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBugReportForm&>(iDialog);
    EXPECT_EQ(form.lblMessage->text().toStdString(),
              "A bug report containing details about the current system state has been generated. Click \"Details\" "
              "to save or send it. Use this function only if instructed by the support team.");
    // The report text stays hidden until Details is pressed; isVisibleTo checks visibility
    // relative to the form, not the screen.
    EXPECT_FALSE(form.mmReport->isVisibleTo(&form));
    form.btnDetails->click();
    EXPECT_TRUE(form.mmReport->isVisibleTo(&form));
    EXPECT_TRUE(form.mmReport->toPlainText().contains("d1 (Dummy): enabled, running"));
    form.btnClose->click();
    return form.result();
  });
  window.acBugReport->trigger();

  // The file must hold the connection count and a backtrace but neither credential from the
  // configuration.
  const std::string text = testutil::ReadFile(report);
  EXPECT_NE(text.find("Connections: 1"), std::string::npos) << text;
  EXPECT_NE(text.find("Backtrace:"), std::string::npos);
  for (const char* secret : {"pw-Secret-42", "studio-user"}) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
}

TEST_F(MainWindowFrame, AboutDocumentationAndLogArchive)
{
  TMainForm& window = Open();
  window.acAbout->trigger();
  ASSERT_EQ(fPrompter.Messages().size(), 1);
  // The about message begins with the program name, the version text and a newline.
  EXPECT_TRUE(fPrompter.Messages()[0].startsWith(
      QString::fromStdString("Vantorel Connect " + GetVersionText(true, true) + "\n")));

  QUrl opened;
  bool browserStarts = true;
  // OpenUrl is replaced so no browser is started. Its return value stands for whether the browser
  // could be started.
  window.OpenUrl = [&](const QUrl& iUrl) {
    opened = iUrl;
    return browserStarts;
  };
  window.acOnlineDocumentation->trigger();
  EXPECT_EQ(opened, QUrl(cOnlineDocumentationUrl));
  // A browser that starts adds no message, so the count stays at the about message's one.
  EXPECT_EQ(fPrompter.Messages().size(), 1);
  // Without a browser the user is told where the documentation is.
  browserStarts = false;
  window.acOnlineDocumentation->trigger();
  ASSERT_EQ(fPrompter.Messages().size(), 2);
  EXPECT_TRUE(fPrompter.Messages()[1].contains(cOnlineDocumentationUrl)) << fPrompter.Messages()[1].toStdString();

  // The log archive form exists from the start, hidden, and its command only shows it.
  ASSERT_NE(window.fLogArchiveForm, nullptr);
  EXPECT_FALSE(window.fLogArchiveForm->isVisible());
  window.acLogArchive->trigger();
  EXPECT_TRUE(window.fLogArchiveForm->isVisible());
  EXPECT_TRUE(window.fLogArchiveForm->isWindow());
  // With WA_QuitOnClose cleared, closing the archive window does not count toward Qt quitting the
  // application when its last window closes.
  EXPECT_FALSE(window.fLogArchiveForm->testAttribute(Qt::WA_QuitOnClose));
}

} // namespace

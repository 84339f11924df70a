// The main window's connection list: which commands a selection allows, the
// commands themselves (add, rename, stop, remove), the display modes, and
// what happens when a rename cannot be completed.

#include "MainWindowFixture.h"
#include "GUI/Foundation/ViewProbes.h"

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/LogView.h"
#include "App/ConnectionTypePicker.h"

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QTabBar>
#include <QTreeWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolBar>
#include <QToolButton>

#include <algorithm>
#include <filesystem>
#include <set>

namespace {

// Connection a leaves Enabled out and starts running; b and c are disabled and start stopped.
// Connections a and c share the location "Studio 1" and b has none, which gives the grouped tests
// one named group and one unset group.
const char* const cThreeConnections = R"({"Connections": [
  {"Type": "Test", "ID": "a", "Description": "Alpha", "Location": "Studio 1"},
  {"Type": "Test", "ID": "b", "Description": "Beta", "Enabled": false},
  {"Type": "Test", "ID": "c", "Description": "Gamma", "Enabled": false, "Location": "Studio 1"}]})";

// Connections is false when the selected row is a group; Selected is the row count and States the
// state of each selected connection.
struct TActionCase {
  const char* Name;
  bool Connections;
  size_t Selected;
  std::vector<TConnectionState> States;
  TConnectionActionStates Expected;
};

// Restart is set from iStop, so a restart is offered in exactly the cases a stop is. Add is left
// at its default and checked separately.
TConnectionActionStates Actions(bool iEdit, bool iRemove, bool iStart, bool iStop)
{
  TConnectionActionStates result;
  result.Edit = iEdit;
  result.Remove = iRemove;
  result.Start = iStart;
  result.Stop = iStop;
  result.Restart = iStop;
  return result;
}

// The table shows the rules. Edit needs exactly one connection. Remove needs no running one. Start
// needs all stopped. Stop needs all running or in error. A stopped one with one in error allows
// only Remove; a stopped one with a running one allows nothing.
TEST(ConnectionActions, EnabledBySelectionAndStates)
{
  const TActionCase cases[] = {
      {"nothing selected", false, 0, {}, Actions(false, false, false, false)},
      {"a group", false, 1, {}, Actions(false, false, false, false)},
      {"one stopped", true, 1, {csStopped}, Actions(true, true, true, false)},
      {"one running", true, 1, {csRunning}, Actions(true, false, false, true)},
      {"one in error", true, 1, {csError}, Actions(true, true, false, true)},
      {"two stopped", true, 2, {csStopped, csStopped}, Actions(false, true, true, false)},
      {"stopped and running", true, 2, {csStopped, csRunning}, Actions(false, false, false, false)},
      {"running and error", true, 2, {csRunning, csError}, Actions(false, false, false, true)},
      {"stopped and error", true, 2, {csStopped, csError}, Actions(false, true, false, false)},
  };
  for (const TActionCase& c : cases) {
    // ComputeConnectionActionStates takes only the selection facts, so the rules are checked
    // without any window.
    const TConnectionActionStates actual = ComputeConnectionActionStates(c.Connections, c.Selected, c.States);
    EXPECT_EQ(actual, c.Expected) << c.Name;
    // Add is enabled in every case, whether nothing, a group or connections are selected.
    EXPECT_TRUE(actual.Add) << c.Name;
  }
}

class MainWindow : public MainWindowFixture {};

TEST_F(MainWindow, EveryToolBarCommandIsVisibleAtTheDefaultSize)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.show();
  ASSERT_TRUE(Until([&] { return window.isVisible() && window.tbConnections->isVisible(); }));
  // One more round of events lets the tool bar finish its layout before button geometry is read.
  QCoreApplication::processEvents();
  for (QAction* action : window.tbConnections->actions()) {
    if (action->isSeparator()) continue;
    QWidget* button = window.tbConnections->widgetForAction(action);
    ASSERT_NE(button, nullptr) << action->text().toStdString();
    // A button that does not fit moves to the tool bar's overflow and is hidden, which this check
    // would catch.
    EXPECT_TRUE(button->isVisible()) << action->text().toStdString() << " hides in the overflow";
    // The button must also lie wholly inside the tool bar, not be cut at its edge.
    EXPECT_TRUE(window.tbConnections->rect().contains(button->geometry())) << action->text().toStdString();
  }
  // Tool buttons keep the "..." of a command that opens a dialog.
  auto* add = qobject_cast<QToolButton*>(window.tbConnections->widgetForAction(window.acConnectionAdd));
  ASSERT_NE(add, nullptr);
  // The tool button keeps "..." as the action text shows it.
  EXPECT_EQ(add->text(), "Add...");
}

// The widgets Tab stops at, in order, from iFirst on (once round the window).
std::vector<QWidget*> TabStops(QWidget& iFirst)
{
  // The walk follows nextInFocusChain until it comes back to iFirst, which is included first by
  // the do-while. Only widgets visible within the window, enabled and accepting Tab focus count as
  // stops.
  std::vector<QWidget*> stops;
  QWidget* widget = &iFirst;
  do {
    if (widget->isVisibleTo(iFirst.window()) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
      stops.push_back(widget);
    widget = widget->nextInFocusChain();
  } while (widget != &iFirst);
  return stops;
}

// Without a mouse: Tab goes from the tool bar's commands to the list and its
// display modes; the menus give every command a letter of its own.
TEST_F(MainWindow, TabGoesThroughTheToolBarToTheListAndEveryMenuCommandHasItsOwnLetter)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.show();
  ASSERT_TRUE(Until([&] { return window.tbConnections->isVisible(); }));
  // With b selected, Stop and Restart are disabled. Their buttons get no stop, so Start is
  // followed directly by the list.
  window.SelectConnections({"b"});  // stopped: Add, Remove, Edit and Start enabled
  QWidget& add = *window.tbConnections->widgetForAction(window.acConnectionAdd);
  const std::vector<QWidget*> stops = TabStops(add);
  // Expected order: Add, Remove, Edit and Start buttons, then the connection list and the display
  // mode tabs.
  const std::vector<QWidget*> expected = {&add, window.tbConnections->widgetForAction(window.acConnectionRemove),
                                          window.tbConnections->widgetForAction(window.acConnectionEdit),
                                          window.tbConnections->widgetForAction(window.acConnectionStart),
                                          window.vstConnections, window.tsDisplayMode};
  // Only the leading stops are compared; more stops may follow the display mode tabs.
  ASSERT_GE(stops.size(), expected.size());
  EXPECT_EQ(std::vector<QWidget*>(stops.begin(), stops.begin() + static_cast<long>(expected.size())), expected);

  // The same on the converter page: its tool bar, then the rule tree.
  window.pcMain->setCurrentWidget(window.tsConverter);
  QCoreApplication::processEvents();
  QToolBar& rules = *window.RulesPage().tbRules;
  // The rules walk starts at the button of the tool bar's first action.
  const std::vector<QWidget*> ruleStops = TabStops(*rules.widgetForAction(rules.actions().front()));
  const auto tree = std::find(ruleStops.begin(), ruleStops.end(), window.RulesPage().vstRules);
  ASSERT_NE(tree, ruleStops.end());
  // Every stop before the rule tree must be a button of the rules tool bar.
  for (auto it = ruleStops.begin(); it != tree; ++it) EXPECT_EQ((*it)->parentWidget(), &rules);
  EXPECT_GE(tree - ruleStops.begin(), 3) << "Add Rule..., Add Folder and Edit JSON at least";

  for (QMenu* menu : {window.mnuConnection, window.mnuTools, window.mnuHelp}) {
    SCOPED_TRACE(menu->title().toStdString());
    // QKeySequence::mnemonic returns an empty sequence when a caption has no marked letter.
    EXPECT_FALSE(QKeySequence::mnemonic(menu->title()).isEmpty());
    std::set<QString> letters;
    for (QAction* action : menu->actions()) {
      if (action->isSeparator()) continue;
      const QKeySequence letter = QKeySequence::mnemonic(action->text());
      EXPECT_FALSE(letter.isEmpty()) << action->text().toStdString();
      // insert returns false as its second value when the letter is already in the set. Letters
      // are unique within one menu only, since the set is rebuilt for each menu.
      EXPECT_TRUE(letters.insert(letter.toString()).second) << action->text().toStdString() << " shares its letter";
    }
  }
  // The tool bar shows the commands without the menus' marks.
  EXPECT_EQ(static_cast<QToolButton&>(add).text(), "Add...");
  // The Stop button shows the caption without the menu's letter mark.
  EXPECT_EQ(qobject_cast<QToolButton*>(window.tbConnections->widgetForAction(window.acConnectionStop))->text(), "Stop");
}

// Ctrl+1, Ctrl+2 and Ctrl+3 bring each page forward with its list taking the keys.
TEST_F(MainWindow, PageKeysBringEachPageWithItsList)
{
  TMainForm& window = Open();
  window.show();
  window.activateWindow();
  // Key clicks go to the focused widget, so the window must be active before the first one.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  const std::pair<QWidget*, QWidget*> pages[] = {{window.tsLog, window.fLogTreeView},
                                                 {window.tsConverter, window.RulesPage().vstRules},
                                                 {window.tsConnections, window.vstConnections}};
  // Keys and pages pair up by index: Ctrl+3 is the log page, Ctrl+2 the converter page and Ctrl+1
  // the connections page.
  const Qt::Key keys[] = {Qt::Key_3, Qt::Key_2, Qt::Key_1};
  for (size_t i = 0; i < std::size(pages); ++i) {
    SCOPED_TRACE(i);
    // The shortcut is sent to whatever holds focus, or to the window when nothing does.
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, keys[i], Qt::ControlModifier);
    EXPECT_EQ(window.pcMain->currentWidget(), pages[i].first);
    EXPECT_EQ(QApplication::focusWidget(), pages[i].second);
  }
}

// A row: the status image, the description with its state, then the ID in
// grey; whole at the default size. Without a description the ID leads.
TEST_F(MainWindow, ConnectionRowsShowTheStateThenTheGreyIDAtTheDefaultSize)
{
  // One connection has a description and one has none, so both row layouts are painted.
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "studio1-console", "Description": "Studio 1 Mixing Console"},
    {"Type": "Test", "ID": "bare"}]})");
  TMainForm& window = Open();
  window.show();
  ASSERT_TRUE(Until([&] { return window.vstConnections->isVisible(); }));
  QCoreApplication::processEvents();
  QAbstractItemModel& model = *window.vstConnections->model();
  ASSERT_EQ(model.rowCount(), 2);
  for (int row = 0; row < 2; ++row) {
    const QModelIndex index = model.index(row, 0);
    // cStaticTextRole holds the grey ID only for a described row. For the bare row it is empty,
    // because its ID already leads the text.
    const bool described = index.data(cStaticTextRole).toString() == "studio1-console";
    SCOPED_TRACE(index.data().toString().toStdString());
    // The text never starts with an empty description followed by " - ".
    EXPECT_FALSE(index.data().toString().startsWith(" - "));
    // Clearing the selection and the current row lets the probe paint the row without a selection
    // highlight.
    window.vstConnections->clearSelection();
    window.vstConnections->setCurrentIndex({});
    EXPECT_EQ(viewprobes::PaintsGreyAfterText(*window.vstConnections, index), described);
    // The probe's tool tip stays empty while the row's text fits; the failure message reports a
    // cut row.
    EXPECT_TRUE(viewprobes::ToolTipOf(*window.vstConnections, index).isEmpty()) << "the row is cut";
  }
}

TEST_F(MainWindow, SelectionDrivesActionsAndStatusPage)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  // Connection a runs because its configuration leaves Enabled out.
  ASSERT_EQ(StateOf("a"), csRunning);

  struct TCase {
    std::vector<std::string> Selection;
    bool Edit, Remove, Start, Stop;
    bool StatusPage;
  };
  // Cases: none selected enables nothing. Running a allows Edit and Stop. Stopped b allows Edit,
  // Remove and Start. Stopped b and c allow Remove and Start. Mixed a and b allow nothing.
  const TCase cases[] = {
      {{}, false, false, false, false, false},
      {{"a"}, true, false, false, true, true},
      {{"b"}, true, true, true, false, true},
      {{"b", "c"}, false, true, true, false, false},
      {{"a", "b"}, false, false, false, false, false},
  };
  for (const TCase& c : cases) {
    window.SelectConnections(c.Selection);
    const std::string name = c.Selection.empty() ? "none" : c.Selection.front() + "+" + std::to_string(c.Selection.size());
    EXPECT_EQ(window.acConnectionEdit->isEnabled(), c.Edit) << name;
    EXPECT_EQ(window.acConnectionRemove->isEnabled(), c.Remove) << name;
    EXPECT_EQ(window.acConnectionStart->isEnabled(), c.Start) << name;
    EXPECT_EQ(window.acConnectionStop->isEnabled(), c.Stop) << name;
    EXPECT_EQ(window.acConnectionRestart->isEnabled(), c.Stop) << name;
    EXPECT_TRUE(window.acConnectionAdd->isEnabled()) << name;
    // Only a single connection shows its status page, found as the parent of its status form; any
    // other selection shows the prompt label.
    if (c.StatusPage)
      EXPECT_EQ(window.pcConnections->currentWidget(), window.StatusFormOf(c.Selection.front())->parentWidget()) << name;
    else
      EXPECT_EQ(window.pcConnections->currentWidget(), window.lblSelectConnection) << name;
  }
}

TEST_F(MainWindow, NodeTextsFollowStatesAndVanishedIDsStillPaint)
{
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "ok", "Description": "Runs"},
    {"Type": "Test", "ID": "bad", "Description": "Fails", "FailStart": true},
    {"Type": "Test", "ID": "off", "Description": "Off", "Enabled": false},
    {"Type": "Test", "ID": "bare", "Enabled": false}]})");
  Open();
  // A running connection shows its description alone with image 2. An error adds " - error" with
  // image 3, and a disabled one adds " - disabled".
  EXPECT_EQ(DescribeConnectionNode(Engine(), "ok").Text, "Runs");
  EXPECT_EQ(DescribeConnectionNode(Engine(), "ok").ImageIndex, 2);
  EXPECT_EQ(DescribeConnectionNode(Engine(), "bad").Text, "Fails - error");
  EXPECT_EQ(DescribeConnectionNode(Engine(), "bad").ImageIndex, 3);
  EXPECT_EQ(DescribeConnectionNode(Engine(), "off").Text, "Off - disabled");
  // StaticText holds the grey ID only when a description leads the row; for bare it is empty.
  EXPECT_EQ(DescribeConnectionNode(Engine(), "off").StaticText, "off");
  // Without a description the ID names the row once, before its state.
  EXPECT_EQ(DescribeConnectionNode(Engine(), "bare").Text, "bare - disabled");
  EXPECT_EQ(DescribeConnectionNode(Engine(), "bare").StaticText, "");
  // An ID the engine does not know is shown by its ID alone, with no state and image 0.
  const TConnectionNodeLook gone = DescribeConnectionNode(Engine(), "gone");
  EXPECT_EQ(gone.Text, "gone");
  EXPECT_EQ(gone.StaticText, "");
  EXPECT_EQ(gone.ImageIndex, 0);

  // The status window of a connection the engine no longer has keeps working.
  TBaseConnectionStatusForm* form = fWindow->StatusFormOf("off");
  ASSERT_NE(form, nullptr);
  // The engine drops the connection while its status form still exists; the form's updates must
  // not throw.
  Engine().RemoveConnection("off");
  EXPECT_NO_THROW(form->UpdateWarning());
  EXPECT_NO_THROW(form->ReloadParameters());
}

TEST_F(MainWindow, AddThroughPickerAndDialogAddsStoppedConnection)
{
  Open();
  // Scripted dialogs are answered in order: the type picker first, then the new connection's form.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectConnectionTypeForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Add Connection");
    // MatchRecursive also finds a type listed under a parent item, not only at the top level.
    const auto items = picker.vstTypes->findItems("Test Connection", Qt::MatchRecursive | Qt::MatchExactly);
    // If the type is missing, the picker is rejected instead of calling front() on an empty list,
    // and the checks below report it.
    if (items.empty()) return int(QDialog::Rejected);
    picker.vstTypes->setCurrentItem(items.front());
    picker.btnOk->click();
    return picker.result();
  });
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    EXPECT_TRUE(form.IsNew());
    form.edID->setText("new1");
    form.edDescription->setText("New one");
    form.btnOk->click();
    return form.result();
  });
  fWindow->acConnectionAdd->trigger();

  TConnectionInfo info;
  ASSERT_TRUE(Engine().TryGetConnectionInfo("new1", info));
  EXPECT_EQ(info.ConnectionType, "Test");
  // A connection added here is stored disabled and stays stopped until started.
  EXPECT_FALSE(Engine().GetConnectionState("new1").IsEnabled);
  EXPECT_EQ(StateOf("new1"), csStopped);
  ASSERT_NE(fWindow->FindConnectionNode("new1"), nullptr);
  // The new row is selected and its status form exists.
  EXPECT_TRUE(fWindow->FindConnectionNode("new1")->isSelected());
  EXPECT_NE(fWindow->StatusFormOf("new1"), nullptr);
  // The new connection is saved at once: config.json holds exactly one.
  EXPECT_EQ(SavedConfig()->FindArrayOrEmpty("Connections")->GetCount(), 1);
}

TEST_F(MainWindow, CancelledAddChangesNothing)
{
  Open();
  // A rejected picker ends the command before any form opens. A surprise second dialog would be
  // counted as unexpected by the fixture.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  fWindow->acConnectionAdd->trigger();
  EXPECT_TRUE(Engine().GetConnections().empty());
  EXPECT_EQ(fWindow->vstConnections->topLevelItemCount(), 0);
}

// The dialog's answer to "Edit": a new ID, then OK.
TScriptedPrompter::TDialogHandler RenameTo(QString iNewID)
{
  // The new ID is captured by value because the handler runs later, inside the Edit command.
  return [iNewID](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    form.edID->setText(iNewID);
    form.btnOk->click();
    return form.result();
  };
}

TEST_F(MainWindow, RenameOfEnabledConnectionRenamesRulesSavesAndRestarts)
{
  // The configuration uses a/x both as a rule source and as a rule destination, so both places
  // must be renamed.
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "a", "Description": "Alpha", "Parameters": ["x"]},
    {"Type": "Test", "ID": "b", "Description": "Beta", "Enabled": false}],
    "ConverterRules": {"Rules": [{"Source": "a/x", "Destinations": [{"Parameter": "b/y"}]},
                                 {"Source": "b/y", "Destinations": [{"Parameter": "a/x"}]}]}})");
  TMainForm& window = Open();
  ASSERT_EQ(StateOf("a"), csRunning);
  window.SelectConnections({"a"});
  // The row pointer is kept to check that the rename reuses the same row rather than building a
  // new one.
  QTreeWidgetItem* node = window.FindConnectionNode("a");

  fPrompter.ExpectDialog(RenameTo("a2"));
  window.acConnectionEdit->trigger();
  // Any error shown during the rename is printed with the failure.
  ASSERT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();

  TConnectionInfo info;
  EXPECT_FALSE(Engine().TryGetConnectionInfo("a", info));
  ASSERT_TRUE(Engine().TryGetConnectionInfo("a2", info));
  // An enabled connection is restarted under its new ID and keeps running.
  EXPECT_EQ(StateOf("a2"), csRunning);
  EXPECT_TRUE(Engine().GetConnectionState("a2").IsEnabled);
  // The same row and page, a new status window under the new ID.
  EXPECT_EQ(window.FindConnectionNode("a2"), node);
  EXPECT_EQ(window.FindConnectionNode("a"), nullptr);
  ASSERT_NE(window.StatusFormOf("a2"), nullptr);
  EXPECT_EQ(window.StatusFormOf("a2")->ConnectionID(), "a2");
  // The router's sink moves from the old ID to the new one: zero for a, one for a2.
  EXPECT_EQ(window.Router().SinkCount("a"), 0u);
  EXPECT_EQ(window.Router().SinkCount("a2"), 1u);

  const TConverterRuleFolder rules = Engine().GetConverterRules();
  ASSERT_EQ(rules.Rules.size(), 2u);
  // Both roles are renamed: rule 0's source and rule 1's destination now read a2/x.
  EXPECT_EQ(rules.Rules[0].Source, "a2/x");
  EXPECT_EQ(rules.Rules[1].Destinations.at(0).Parameter, "a2/x");
  const IPersistentObjectPtr saved = SavedConfig();
  // The saved file must hold "a2/x" and no longer "a/x" as a quoted value.
  EXPECT_NE(saved->AsJSon(false, false).find("\"a2/x\""), std::string::npos);
  EXPECT_EQ(saved->AsJSon(false, false).find("\"a/x\""), std::string::npos);
  const IPersistentArrayPtr connections = saved->FindArrayOrEmpty("Connections");
  ASSERT_EQ(connections->GetCount(), 2);
  EXPECT_EQ(connections->GetItem(0)->AsObject()->FindString("ID", ""), "a2");
  // The renamed connection is saved without an Enabled key, as it was written before.
  EXPECT_FALSE(connections->GetItem(0)->AsObject()->HasName("Enabled"));
}

TEST_F(MainWindow, RenameOfDisabledConnectionStaysStopped)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.SelectConnections({"b"});
  fPrompter.ExpectDialog(RenameTo("b2"));
  window.acConnectionEdit->trigger();
  // A disabled connection is renamed without being started.
  EXPECT_EQ(StateOf("b2"), csStopped);
  EXPECT_FALSE(Engine().GetConnectionState("b2").IsEnabled);
}

TEST_F(MainWindow, RenameToUsedIDIsRefusedBeforeAnythingChanges)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.SelectConnections({"a"});
  fPrompter.ExpectDialog(RenameTo("b"));
  window.acConnectionEdit->trigger();
  ASSERT_EQ(fPrompter.Errors().size(), 1);
  // The refusal happens before any change: a still runs, b keeps its description and a's status
  // form remains.
  EXPECT_EQ(fPrompter.Errors().front(), "A connection with ID b already exists.");
  EXPECT_EQ(StateOf("a"), csRunning);
  EXPECT_EQ(Engine().GetConnectionInfo("b").Description, "Beta");
  EXPECT_NE(window.StatusFormOf("a"), nullptr);
}

TEST_F(MainWindow, RenameThatCannotBeSavedRestoresTheOldConnection)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "Alpha"}]})");
  TMainForm& window = Open();
  ASSERT_EQ(StateOf("a"), csRunning);
  // From now on every save fails: the file's place is taken by a folder.
  std::filesystem::remove(fDir / "config.json");
  std::filesystem::create_directories(fDir / "config.json/keep");

  window.SelectConnections({"a"});
  fPrompter.ExpectDialog(RenameTo("a2"));
  window.acConnectionEdit->trigger();

  // The failed save shows one error and rolls back the rename completely.
  EXPECT_EQ(fPrompter.Errors().size(), 1);
  TConnectionInfo info;
  EXPECT_FALSE(Engine().TryGetConnectionInfo("a2", info));
  // Everything returns under the old ID: its description, its running state, its row, its status
  // form and its single router sink.
  ASSERT_TRUE(Engine().TryGetConnectionInfo("a", info));
  EXPECT_EQ(info.Description, "Alpha");
  EXPECT_EQ(StateOf("a"), csRunning);
  EXPECT_NE(window.FindConnectionNode("a"), nullptr);
  EXPECT_EQ(window.FindConnectionNode("a2"), nullptr);
  ASSERT_NE(window.StatusFormOf("a"), nullptr);
  EXPECT_EQ(window.Router().SinkCount("a"), 1u);
}

TEST_F(MainWindow, StopAsksWithYesDefaultAndStopsEverySelectedConnection)
{
  // The descriptions make natural order visible. "Desc 1" < "Desc 2" < "Desc 10" naturally,
  // whereas plain text order would put "Desc 10" before "Desc 2".
  WriteConfig(R"({"Connections": [
    {"Type": "Test", "ID": "x1", "Description": "Desc 10"},
    {"Type": "Test", "ID": "x2", "Description": "Desc 2"},
    {"Type": "Test", "ID": "x3", "Description": "Desc 1"}]})");
  TMainForm& window = Open();
  window.SelectConnections({"x1", "x2", "x3"});
  fPrompter.ExpectConfirm(true);
  window.acConnectionStop->trigger();
  ASSERT_EQ(fPrompter.Prompts().size(), 1u);
  EXPECT_EQ(fPrompter.Prompts()[0].Text, "Stop the selected connections?");
  // Yes is the default button for Stop, unlike the close and remove questions.
  EXPECT_TRUE(fPrompter.Prompts()[0].YesIsDefault);
  for (const char* id : {"x1", "x2", "x3"}) {
    EXPECT_EQ(StateOf(id), csStopped) << id;
    // Stop also marks each connection disabled, not just stopped.
    EXPECT_FALSE(Engine().GetConnectionState(id).IsEnabled) << id;
  }

  // Start one: sorted enabled first, then by description in natural order.
  window.SelectConnections({"x1"});
  // Start runs without a question, since no confirmation is scripted.
  window.acConnectionStart->trigger();
  EXPECT_EQ(StateOf("x1"), csRunning);
  std::vector<std::string> order;
  for (int i = 0; i < window.vstConnections->topLevelItemCount(); ++i)
    order.push_back(TMainForm::NodeConnectionID(window.vstConnections->topLevelItem(i)));
  // Worked order: enabled x1 comes first. Then the disabled ones follow by description: x3 ("Desc
  // 1") before x2 ("Desc 2").
  EXPECT_EQ(order, (std::vector<std::string>{"x1", "x3", "x2"}));
}

// The keys act on what the user sees. Every move key leaves its current row
// the one selected row (also where the row does not move: Home on the first
// row, End on the last with another row selected by the mouse), and a Stop
// that sorts the stopped row to the end of a long list scrolls it into view,
// so the Delete that follows removes the row on screen.
TEST_F(MainWindow, KeysMoveTheSelectionWithTheCurrentRowAndAStoppedRowStaysInView)
{
  std::string config = R"({"Connections": [)";
  for (int i = 0; i < 200; ++i) {
    // The number is padded to three digits so IDs and descriptions sort as numbers. For example, 7
    // gives "007" and 42 gives "042".
    const std::string number = std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    config += (i ? "," : "") + std::string(R"({"Type": "Test", "ID": "a)") + number + R"(", "Description": "Line )" +
              number + R"("})";
  }
  WriteConfig(config + "]}");
  TMainForm& window = Open();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTreeWidget& list = *window.vstConnections;
  auto selected = [&] {
    std::vector<std::string> ids;
    for (QTreeWidgetItem* item : list.selectedItems()) ids.push_back(TMainForm::NodeConnectionID(item));
    return ids;
  };
  // The current row's ID is returned, or an empty string when no row is current.
  auto current = [&] { return list.currentItem() ? TMainForm::NodeConnectionID(list.currentItem()) : std::string(); };

  // Ctrl+1 brings the connections page forward and gives the list focus.
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_1, Qt::ControlModifier);
  ASSERT_EQ(QApplication::focusWidget(), &list);
  // Focusing the list makes a row current, and that row must also be the only one selected.
  EXPECT_EQ(selected(), std::vector<std::string>{current()}) << "the row made current on focus is not selected";
  struct TMove {
    Qt::Key Key;
    const char* Lands;
    const char* AlsoSelectedBefore;  // a row selected as a click with Ctrl would
  };
  // The moves cover Home and End, End again and Up on the first row with an extra selected row,
  // and then three Downs ending on a003.
  const TMove moves[] = {{Qt::Key_Home, "a000", nullptr}, {Qt::Key_End, "a199", nullptr},
                         {Qt::Key_End, "a199", "a005"},   {Qt::Key_Home, "a000", nullptr},
                         {Qt::Key_Up, "a000", "a007"},    {Qt::Key_Down, "a001", nullptr},
                         {Qt::Key_Down, "a002", nullptr}, {Qt::Key_Down, "a003", nullptr}};
  for (const TMove& move : moves) {
    SCOPED_TRACE(std::string(move.Lands) + (move.AlsoSelectedBefore ? " with another row selected" : ""));
    // setSelected adds the row without clearing the others, as a Ctrl+click would.
    if (move.AlsoSelectedBefore) window.FindConnectionNode(move.AlsoSelectedBefore)->setSelected(true);
    QTest::keyClick(&list, move.Key);
    EXPECT_EQ(current(), move.Lands);
    EXPECT_EQ(selected(), std::vector<std::string>{move.Lands});
  }

  fPrompter.ExpectConfirm(true);
  // Shift+F5 stops the current connection here, with the confirmation answered Yes.
  QTest::keyClick(&list, Qt::Key_F5, Qt::ShiftModifier);
  ASSERT_EQ(StateOf("a003"), csStopped);
  QTreeWidgetItem* stopped = window.FindConnectionNode("a003");
  // Worked position: 200 rows, and a003 is now the only stopped one. Stopped rows sort after
  // running ones, so it lands last, at index 199.
  ASSERT_EQ(list.indexOfTopLevelItem(stopped), 199) << "sorted after the running connections";
  EXPECT_EQ(current(), "a003");
  EXPECT_EQ(selected(), std::vector<std::string>{"a003"});
  // The scroll to the moved row is applied by the event loop, so it runs before the row's position
  // is checked.
  QCoreApplication::processEvents();
  EXPECT_TRUE(list.viewport()->rect().contains(list.visualItemRect(stopped))) << "the stopped row is off screen";

  fPrompter.ExpectConfirm(true);
  QTest::keyClick(&list, Qt::Key_Delete);
  EXPECT_EQ(fPrompter.Prompts().back().Text, "Remove the selected connections?");
  EXPECT_EQ(window.FindConnectionNode("a003"), nullptr);
  // a004 is still there, so Delete removed only the stopped row on screen.
  EXPECT_NE(window.FindConnectionNode("a004"), nullptr);
}

// Ctrl+1 and Home, then Return: the first connection's dialog opens.
TEST_F(MainWindow, PageKeyHomeAndReturnEditTheFirstConnection)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_1, Qt::ControlModifier);
  QTest::keyClick(window.vstConnections, Qt::Key_Home);
  std::string edited;
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    edited = dynamic_cast<TBaseConnectionConfigForm&>(iDialog).edID->text().toStdString();
    return int(QDialog::Rejected);
  });
  QTest::keyClick(window.vstConnections, Qt::Key_Return);
  // Return opens the edit dialog for the current row. That is the first row in sort order, whose
  // ID the dialog must show.
  EXPECT_EQ(edited, TMainForm::NodeConnectionID(window.vstConnections->topLevelItem(0)));
}

TEST_F(MainWindow, RestartAndRemoveAskWithTheirDefaults)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  window.SelectConnections({"a"});
  fPrompter.ExpectConfirm(true);
  // Restart asks with Yes as the default and leaves a running.
  window.acConnectionRestart->trigger();
  EXPECT_EQ(StateOf("a"), csRunning);
  EXPECT_TRUE(fPrompter.Prompts().back().YesIsDefault);

  window.SelectConnections({"b", "c"});
  // Remove asks with No as the default; answering No keeps all three connections.
  fPrompter.ExpectConfirm(false);
  window.acConnectionRemove->trigger();
  EXPECT_EQ(fPrompter.Prompts().back().Text, "Remove the selected connections?");
  EXPECT_FALSE(fPrompter.Prompts().back().YesIsDefault);
  EXPECT_EQ(Engine().GetConnections().size(), 3u);

  fPrompter.ExpectConfirm(true);
  window.acConnectionRemove->trigger();
  EXPECT_EQ(Engine().GetConnections().size(), 1u);
  EXPECT_EQ(window.FindConnectionNode("b"), nullptr);
  EXPECT_EQ(window.FindConnectionNode("c"), nullptr);
  EXPECT_EQ(window.Router().SinkCount("b"), 0u);
  // With the removed rows gone, nothing is selected and the prompt label is shown.
  EXPECT_EQ(window.pcConnections->currentWidget(), window.lblSelectConnection);
}

TEST_F(MainWindow, DisplayModesGroupConnectionsAndEditsMoveThem)
{
  WriteConfig(cThreeConnections);
  TMainForm& window = Open();
  // Location mode groups connections under their Location; an empty location gets the group "(not
  // set)".
  window.SetDisplayMode(cdmLocations);
  QTreeWidgetItem* studio = window.FindGroupNode("Studio 1");
  QTreeWidgetItem* unset = window.FindGroupNode("");
  ASSERT_NE(studio, nullptr);
  ASSERT_NE(unset, nullptr);
  EXPECT_EQ(unset->text(0), "(not set)");
  EXPECT_EQ(window.FindConnectionNode("a")->parent(), studio);
  EXPECT_EQ(window.FindConnectionNode("c")->parent(), studio);
  EXPECT_EQ(window.FindConnectionNode("b")->parent(), unset);

  // A group selected: no connection command.
  window.vstConnections->clearSelection();
  window.vstConnections->setCurrentItem(studio);
  window.UpdateActions();
  EXPECT_FALSE(window.acConnectionEdit->isEnabled());
  EXPECT_FALSE(window.acConnectionStart->isEnabled());

  // b moves to "Studio 1"; its old group goes.
  window.SelectConnections({"b"});
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    // Typing a location into the combo box moves b into "Studio 1".
    form.cbLocation->setCurrentText("Studio 1");
    form.btnOk->click();
    return form.result();
  });
  window.acConnectionEdit->trigger();
  EXPECT_EQ(window.FindConnectionNode("b")->parent(), studio);
  // The unset group disappears once its last member leaves.
  EXPECT_EQ(window.FindGroupNode(""), nullptr);

  // List mode removes every group row.
  window.SetDisplayMode(cdmList);
  EXPECT_EQ(window.FindGroupNode("Studio 1"), nullptr);
  std::vector<std::string> order;
  for (int i = 0; i < window.vstConnections->topLevelItemCount(); ++i)
    order.push_back(TMainForm::NodeConnectionID(window.vstConnections->topLevelItem(i)));
  // Worked order: enabled a comes first. Then disabled b ("Beta") comes before c ("Gamma") by
  // description.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c"}));
}

} // namespace

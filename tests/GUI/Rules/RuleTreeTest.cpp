/*
 * Tests the converter rules page: a tree of rule folders that loads the engine's rules and writes
 * each change back. Open loads a folder config into the engine and builds a new page from it.
 * Shape prints the tree as text for structure checks, Item and Select address items by child-index
 * paths, and ExpectFlushed checks that the engine holds exactly what the page would build. Rule
 * and confirm dialogs are answered through fPrompter, and the last test runs a rule through
 * started test connections.
 */
#include "App/RuleTree.h"

#include "GUI/Clipboard.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/Foundation/Legibility.h"
#include "GUI/Foundation/ViewProbes.h"
#include "GUI/StaticTextDelegate.h"
#include "GUI/ParameterPicker.h"
#include "App/RuleEditors.h"
#include "RulesTestSupport.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "support/TestConnection.h"
#include "support/TestUtil.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLineEdit>
#include <QMimeData>
#include <QToolBar>
#include <QToolButton>

namespace {

// Folder "F" (sub-folder "G" with rule g1; rules f1, f2), then rules r1, r2.
const char* const cTree = R"({"Folders": [
  {"Name": "F", "Folders": [{"Name": "G", "Rules": [{"Source": "S/g1"}]}],
   "Rules": [{"Source": "S/f1", "Destinations": [{"Parameter": "Desk/Fader1"}]}, {"Source": "S/f2", "Enabled": false}]}],
  "Rules": [{"Source": "Desk/Fader1", "Description": "first", "LUAScript": "x = 1",
             "Destinations": [{"Parameter": "D/a"}, {"Parameter": "D/b"}]},
            {"Source": "S/r2", "LUAScript": "y = 2"}]})";

class RuleTreeTest : public RulesEngineTest {
protected:
  // The rules are put into the engine before the page is made, so the page loads them from the
  // engine. Assigning fPage destroys any earlier page.
  TConverterRulesPage& Open(const std::string& iJson = cTree)
  {
    TConverterRuleFolder rules;
    rules.SetConfig(JsonObject(iJson));
    fEngine->SetConverterRules(rules);
    fPage = std::make_unique<TConverterRulesPage>(nullptr, *fEngine);
    return *fPage;
  }
  // The tree as text: folders as "[name]", rules as their source, children in braces.
  std::string Shape(QTreeWidgetItem* iNode = nullptr) const
  {
    if (!iNode) iNode = fPage->vstRules->invisibleRootItem();
    std::string result;
    for (int i = 0; i < iNode->childCount(); ++i) {
      const TRuleNodeItem* node = TConverterRulesPage::NodeOf(iNode->child(i));
      if (!result.empty()) result += " ";
      if (node->Data.NodeType == rntFolder)
        result += "[" + node->Data.FolderName + "]{" + Shape(iNode->child(i)) + "}";
      else
        result += node->Data.Rule.Source;
    }
    return result;
  }
  // An empty path gives the invisible root, and {0, 1} gives the second child of the first
  // top-level item.
  QTreeWidgetItem* Item(std::initializer_list<int> iPath) const
  {
    QTreeWidgetItem* item = fPage->vstRules->invisibleRootItem();
    for (int i : iPath) item = item->child(i);
    return item;
  }
  QModelIndex IndexOf(QTreeWidgetItem* iItem, int iColumn) const
  {
    QTreeWidgetItem* parent = iItem->parent();
    const QModelIndex above = parent ? IndexOf(parent, 0) : QModelIndex();
    const int row = parent ? parent->indexOfChild(iItem) : fPage->vstRules->indexOfTopLevelItem(iItem);
    return fPage->vstRules->model()->index(row, iColumn, above);
  }
  void Select(std::initializer_list<QTreeWidgetItem*> iItems)
  {
    fPage->vstRules->clearSelection();
    // NoUpdate makes the first item current without touching the selection. The page treats that
    // first item as the focused one.
    fPage->vstRules->setCurrentItem(*iItems.begin(), 0, QItemSelectionModel::NoUpdate);
    for (QTreeWidgetItem* item : iItems) item->setSelected(true);
  }
  // The engine holds what the tree shows.
  void ExpectFlushed() const
  {
    // Both sides are compared as JSON, so any difference between the tree and the engine shows up.
    EXPECT_EQ(fEngine->GetConverterRules().GetConfig()->AsJSon(false, false),
              fPage->BuildRuleFolder(nullptr, "", false).GetConfig()->AsJSon(false, false));
  }
  static void AcceptEditorWith(TScriptedPrompter& ioPrompter, std::string iSource)
  {
    // iSource is captured by value, because the callback runs later, when the page opens its
    // editor.
    ioPrompter.ExpectDialog([iSource](QDialog& iDialog) {
      auto& editor = dynamic_cast<TEditConverterRuleForm&>(iDialog);
      editor.edSource->setText(ToQString(iSource));
      return int(QDialog::Accepted);
    });
  }

  std::unique_ptr<TConverterRulesPage> fPage;
};

TEST_F(RuleTreeTest, LoadsTheEngineRulesAndBuildsThemBack)
{
  TConverterRulesPage& page = Open();
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 S/f2} Desk/Fader1 S/r2");
  // Building the folder back from the page gives exactly the rules that were loaded.
  EXPECT_EQ(page.BuildRuleFolder(nullptr, "", false), fEngine->GetConverterRules());

  QTreeWidgetItem* first = Item({1});
  EXPECT_EQ(first->text(0), "Desk/Fader1");
  EXPECT_EQ(first->data(0, cStaticTextRole).toString(), "Fader 1");
  // Column 1 lists the destinations and adds "(LUA Script)" when the rule has a script.
  EXPECT_EQ(first->text(1), "D/a, D/b, (LUA Script)");
  // With two destinations, no caption is shown.
  EXPECT_FALSE(first->data(1, cStaticTextRole).toString().size());
  EXPECT_EQ(first->text(2), "first");
  EXPECT_EQ(Item({2})->text(1), "(LUA Script)");
  EXPECT_EQ(Item({0, 1})->data(1, cStaticTextRole).toString(), "Fader 1");
  // Folder marks come from their rules.
  EXPECT_EQ(Item({0})->checkState(0), Qt::PartiallyChecked);
  EXPECT_EQ(Item({0, 0})->checkState(0), Qt::Checked);
  EXPECT_EQ(Item({0, 2})->checkState(0), Qt::Unchecked);
}

TEST_F(RuleTreeTest, CaptionsArePaintedAsGreyTextAfterThePaths)
{
  TConverterRulesPage& page = Open();
  page.resize(900, 400);
  page.show();
  page.vstRules->expandAll();
  page.vstRules->clearSelection();
  page.vstRules->setCurrentIndex({});
  QTreeWidget& tree = *page.vstRules;
  // Wide columns leave room after each path for the grey caption.
  tree.setColumnWidth(0, 300);
  tree.setColumnWidth(1, 300);
  struct TCase {
    const char* Name;
    QTreeWidgetItem* Item;
    int Column;
    bool Grey;
  } const cases[] = {
      {"From with a known source", Item({1}), 0, true},
      {"To with one known destination", Item({0, 1}), 1, true},
      {"From with an unknown source", Item({2}), 0, false},
      {"To with two destinations", Item({1}), 1, false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(viewprobes::PaintsGreyAfterText(tree, IndexOf(c.Item, c.Column)), c.Grey);
  }
}

// At the size the main window gives it, with long paths: nothing cut that
// need not be; a rule's destinations are each shown whole or cut on its own,
// never spliced into one path; and a picture of the page.
TEST_F(RuleTreeTest, PageIsLegibleAndCutsEachDestinationOnItsOwn)
{
  const QStringList destinations = {"studio-a-main-console-dummy/Root/Faders/2",
                                    "emberplusconsumer-50CD780E/Root/Faders/1", "Desk/Fader1"};
  TConverterRulesPage& page = Open(R"({"Rules": [
    {"Source": "studio-a-main-console-dummy/Root/Faders/1",
     "Description": "Fader 1 of studio A drives the consumer's fader and the desk; the console reports back",
     "Destinations": [{"Parameter": "studio-a-main-console-dummy/Root/Faders/2"},
                      {"Parameter": "emberplusconsumer-50CD780E/Root/Faders/1"}, {"Parameter": "Desk/Fader1"}]},
    {"Source": "Desk/Fader1", "Description": "Back", "Destinations": [{"Parameter": "studio-a-main-console-dummy/Root/Faders/1"}]}]})");
  page.resize(1060, 560);
  page.show();
  for (const std::string& problem : legibility::Problems(page)) ADD_FAILURE() << problem;
  EXPECT_TRUE(legibility::SaveScreenshot(page, "page-converter"));

  // ElideParts is run at widths from 60 to 2000. Each piece must be its own path, either whole or
  // cut with one ellipsis between a prefix and a suffix of that same path.
  const QFontMetrics metrics(page.vstRules->font());
  const QChar ellipsis(0x2026);
  for (int width : {60, 150, 260, 400, 2000}) {
    SCOPED_TRACE(width);
    // The pieces are assumed to be joined by ", ", so splitting must give one piece per
    // destination.
    const QStringList shown = TStaticTextDelegate::ElideParts(metrics, destinations, width).split(", ");
    ASSERT_EQ(shown.size(), destinations.size());
    for (qsizetype i = 0; i < shown.size(); ++i) {
      const QString& piece = shown[i];
      const QString& whole = destinations[i];
      const qsizetype cut = piece.indexOf(ellipsis);
      EXPECT_TRUE(piece == whole || (cut >= 0 && whole.startsWith(piece.left(cut)) && whole.endsWith(piece.mid(cut + 1))))
          << piece.toStdString() << " is not cut from " << whole.toStdString();
    }
  }
}

TEST_F(RuleTreeTest, PasteFollowsTheClipboardAndToolButtonsKeepTheirEllipsis)
{
  TConverterRulesPage& page = Open();
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !page.acRulePaste->isEnabled(); }));
  // Another program (or window) puts a parameter path on the clipboard; the
  // tree's selection does not change.
  auto* data = new QMimeData;
  data->setData(ToQString(cfParameter), "[\"Desk/Fader1\"]");
  QGuiApplication::clipboard()->setMimeData(data);
  EXPECT_TRUE(ProcessEventsUntil([&] { return page.acRulePaste->isEnabled(); }));
  // Plain text alone gives no rule format, so paste becomes disabled again.
  QGuiApplication::clipboard()->setText("plain text");
  EXPECT_TRUE(ProcessEventsUntil([&] { return !page.acRulePaste->isEnabled(); }));

  auto* add = qobject_cast<QToolButton*>(page.tbRules->widgetForAction(page.acRuleAdd));
  ASSERT_NE(add, nullptr);
  // The tool button keeps the action's trailing "...".
  EXPECT_EQ(add->text(), "Add Rule...");
}

TEST_F(RuleTreeTest, UncheckingAFolderDisablesItsRules)
{
  Open();
  Item({0})->setCheckState(0, Qt::Unchecked);
  // The engine is updated only after event processing, so the test waits for the first rule in F
  // to become disabled.
  ASSERT_TRUE(ProcessEventsUntil([&] { return !fEngine->GetConverterRules().Folders[0].Rules[0].Enabled; }));
  const TConverterRuleFolder rules = fEngine->GetConverterRules();
  EXPECT_FALSE(rules.Folders[0].Folders[0].Rules[0].Enabled);
  EXPECT_FALSE(rules.Folders[0].Rules[1].Enabled);
  // Desk/Fader1 lies outside F and keeps its state.
  EXPECT_TRUE(rules.Rules[0].Enabled);  // outside the folder

  Item({0, 1})->setCheckState(0, Qt::Checked);
  // Applies the pending check change directly instead of waiting for events.
  fPage->ApplyCheckChanges();
  EXPECT_TRUE(fEngine->GetConverterRules().Folders[0].Rules[0].Enabled);
  // F now mixes checked and unchecked rules again.
  EXPECT_EQ(Item({0})->checkState(0), Qt::PartiallyChecked);
}

TEST_F(RuleTreeTest, AddRuleGoesBeforeTheFocusedRule)
{
  TConverterRulesPage& page = Open();
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  page.RuleAdd();
  // Cancelling the rule editor adds nothing.
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 S/f2} Desk/Fader1 S/r2");

  Select({Item({0, 2})});
  AcceptEditorWith(fPrompter, "N/new");
  page.RuleAdd();
  // The new rule goes inside F before the focused S/f2 and becomes the current item.
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 N/new S/f2} Desk/Fader1 S/r2");
  EXPECT_EQ(page.vstRules->currentItem(), Item({0, 2}));
  ExpectFlushed();

  page.vstRules->setCurrentItem(nullptr);
  AcceptEditorWith(fPrompter, "N/end");
  page.RuleAdd();
  // With no current item, the new rule is appended at the end of the top level.
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 N/new S/f2} Desk/Fader1 S/r2 N/end");
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
}

TEST_F(RuleTreeTest, NewFolderGoesAfterTheSubFoldersAndCanBeRenamed)
{
  TConverterRulesPage& page = Open();
  Select({Item({0, 0, 0})});  // a rule deep inside
  page.RuleAddFolder();
  // The new folder goes into the selected rule's parent G, after its sub-folders (none here) and
  // before its rules.
  EXPECT_EQ(Shape(), "[F]{[G]{[New Folder]{} S/g1} S/f1 S/f2} Desk/Fader1 S/r2");
  ExpectFlushed();
  Item({0, 0, 0})->setText(0, "Renamed");
  // Renaming the item in place reaches the engine.
  EXPECT_EQ(fEngine->GetConverterRules().Folders[0].Folders[0].Folders[0].Name, "Renamed");
}

TEST_F(RuleTreeTest, EditStoresTheRule)
{
  TConverterRulesPage& page = Open();
  Select({Item({2})});
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditConverterRuleForm&>(iDialog);
    editor.cbEnabled->setChecked(false);
    editor.edDescription->setText("edited");
    return int(QDialog::Accepted);
  });
  page.RuleEdit();
  EXPECT_EQ(Item({2})->checkState(0), Qt::Unchecked);
  EXPECT_EQ(Item({2})->text(2), "edited");
  // Top-level rule 1 is S/r2, the one that was edited.
  EXPECT_FALSE(fEngine->GetConverterRules().Rules[1].Enabled);
  ExpectFlushed();

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    dynamic_cast<TEditConverterRuleForm&>(iDialog).edDescription->setText("cancelled");
    return int(QDialog::Rejected);
  });
  page.RuleEdit();
  // A cancelled edit leaves the engine's rule as it was.
  EXPECT_EQ(fEngine->GetConverterRules().Rules[1].Description, "edited");

  Select({Item({0})});
  // Only rules can be edited, so the action is disabled for a folder.
  EXPECT_FALSE(page.acRuleEdit->isEnabled());
}

TEST_F(RuleTreeTest, DeleteAsksWithTheRuleCount)
{
  TConverterRulesPage& page = Open();
  Select({Item({0}), Item({1})});
  fPrompter.ExpectConfirm(false);
  page.RuleDelete();
  // Folder F counts its three rules g1, f1 and f2, and Desk/Fader1 adds one, giving 4. The folders
  // themselves are not counted.
  EXPECT_EQ(fPrompter.Prompts().back().Text, "Are you sure that you want to delete the selected 4 rule(s)?");
  // The confirm prompt does not make Yes the default.
  EXPECT_FALSE(fPrompter.Prompts().back().YesIsDefault);
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 S/f2} Desk/Fader1 S/r2");
  fPrompter.ExpectConfirm(true);
  page.RuleDelete();
  // Removing F and Desk/Fader1 leaves only S/r2.
  EXPECT_EQ(Shape(), "S/r2");
  ExpectFlushed();
}

TEST_F(RuleTreeTest, SelectionStaysAmongSiblings)
{
  TConverterRulesPage& page = Open();
  // Only the siblings of the first selected node count.
  Select({Item({0, 1}), Item({1})});
  fPrompter.ExpectConfirm(true);
  page.RuleDelete();
  // Desk/Fader1 is not a sibling of the focused S/f1, so only one rule is deleted.
  EXPECT_EQ(fPrompter.Prompts().back().Text, "Are you sure that you want to delete the selected 1 rule(s)?");
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f2} Desk/Fader1 S/r2");
}

TEST_F(RuleTreeTest, CopyCutAndPaste)
{
  TConverterRulesPage& page = Open();
  Select({Item({2})});
  page.RuleCopy();
  // A copied rule gives its source as plain text.
  EXPECT_EQ(QApplication::clipboard()->text(), "S/r2");

  Select({Item({0, 1}), Item({0, 2})});
  page.RuleCut();
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1}} Desk/Fader1 S/r2");
  ExpectFlushed();

  // Pasted before the focused rule.
  Select({Item({2})});
  page.RulePaste();
  // The cut rules are pasted before the focused S/r2, in order.
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1}} Desk/Fader1 S/f1 S/f2 S/r2");
  // Top-level rules are now Desk/Fader1, S/f1, S/f2 and S/r2, so index 2 is S/f2, which stays
  // disabled.
  EXPECT_FALSE(fEngine->GetConverterRules().Rules[2].Enabled);
  ExpectFlushed();

  // A folder pasted before a rule still goes ahead of every rule.
  Select({Item({0})});
  page.RuleCopy();
  Select({Item({2})});
  page.RulePaste();
  // The pasted folder joins the folders ahead of all top-level rules, even though a rule was
  // focused.
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1}} [F]{[G]{S/g1}} Desk/Fader1 S/f1 S/f2 S/r2");

  // Only paths on the clipboard: new enabled rules with those sources.
  {
    TClipboardWriter writer;
    writer.SetText(cfParameter, R"(["P/x"])");
    writer.Close();
  }
  page.vstRules->setCurrentItem(nullptr);
  // With nothing current, the new rule is appended at the end of the top-level rules.
  page.RulePaste();
  const TConverterRule pasted = fEngine->GetConverterRules().Rules.back();
  EXPECT_EQ(pasted.Source, "P/x");
  EXPECT_TRUE(pasted.Enabled);
  EXPECT_TRUE(pasted.Destinations.empty());

  // Bad data: an error, nothing pasted.
  {
    TClipboardWriter writer;
    writer.SetText(cfConverterRuleFolder, "{broken");
    writer.Close();
  }
  const std::string before = Shape();
  // Triggering the action goes through its slot, which reports the parse error.
  page.acRulePaste->trigger();
  EXPECT_EQ(fPrompter.Errors().size(), 1);
  EXPECT_EQ(Shape(), before);
}

TEST_F(RuleTreeTest, DropMovesTheSelectionInOrder)
{
  struct {
    std::vector<std::vector<int>> Selected;
    // Each case gives the selected paths, a drop target path (empty for none), a drop position and
    // the expected shape.
    std::vector<int> Target;  // empty: no node
    TDropMode Position;
    const char* Shape;
  } const cases[] = {
      {{{0, 1}, {0, 2}}, {2}, dmBelow, "[F]{[G]{S/g1}} Desk/Fader1 S/r2 S/f1 S/f2"},
      {{{0, 1}, {0, 2}}, {1}, dmAbove, "[F]{[G]{S/g1}} S/f1 S/f2 Desk/Fader1 S/r2"},
      {{{1}, {2}}, {0, 1}, dmOnto, "[F]{[G]{S/g1} Desk/Fader1 S/r2 S/f1 S/f2}"},
      {{{1}, {2}}, {0, 0}, dmOnto, "[F]{[G]{S/g1 Desk/Fader1 S/r2} S/f1 S/f2}"},
      {{{0, 0}}, {}, dmNowhere, "[F]{S/f1 S/f2} [G]{S/g1} Desk/Fader1 S/r2"},
  };
  for (const auto& c : cases) {
    // Each case starts from a freshly loaded tree.
    TConverterRulesPage& page = Open();
    fPage->vstRules->clearSelection();
    for (const auto& path : c.Selected) {
      QTreeWidgetItem* item = fPage->vstRules->invisibleRootItem();
      for (int i : path) item = item->child(i);
      item->setSelected(true);
    }
    QTreeWidgetItem* target = nullptr;
    if (!c.Target.empty()) {
      target = fPage->vstRules->invisibleRootItem();
      for (int i : c.Target) target = target->child(i);
    }
    // Dropping nowhere moves folder G to the top level, where it sorts with the folders, before
    // the rules.
    page.DropSelected(target, c.Position);
    EXPECT_EQ(Shape(), c.Shape);
    ExpectFlushed();
  }

  // Into itself or its own sub-folder: refused.
  TConverterRulesPage& page = Open();
  Select({Item({0})});
  // Folder F cannot be dropped onto its own sub-folder G.
  EXPECT_FALSE(page.CanDropOn(Item({0, 0})));
  page.DropSelected(Item({0, 0}), dmOnto);
  EXPECT_EQ(Shape(), "[F]{[G]{S/g1} S/f1 S/f2} Desk/Fader1 S/r2");
}

TEST_F(RuleTreeTest, RulesFromAStatusWindow)
{
  TConverterRulesPage& page = Open(R"({"Rules": [{"Source": "S/r"}]})");
  bool shown = false;
  page.OnShowPage = [&] { shown = true; };
  page.CreateRulesFromSources({"A/1", "A/2"});
  EXPECT_TRUE(shown);
  EXPECT_EQ(Shape(), "S/r A/1 A/2");

  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  page.CreateRulesFromDestinations({"B/1"});
  EXPECT_EQ(Shape(), "S/r A/1 A/2");

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditConverterRuleForm&>(iDialog);
    EXPECT_EQ(editor.GetRule().Destinations.size(), 1u);
    editor.edSource->setText("C/src");
    return int(QDialog::Accepted);
  });
  page.CreateRulesFromDestinations({"B/1"});
  EXPECT_EQ(Shape(), "S/r A/1 A/2 C/src");
  EXPECT_EQ(fEngine->GetConverterRules().Rules.back().Destinations[0].Parameter, "B/1");
}

} // namespace

namespace {

TEST_F(RuleTreeTest, AFolderCannotBeDroppedIntoItselfOrItsDescendants)
{
  TConverterRulesPage& page = Open();
  Select({Item({0})}); // folder F
  EXPECT_FALSE(page.CanDropOn(Item({0})));
  // A rule deep inside the dragged folder is refused as well.
  EXPECT_FALSE(page.CanDropOn(Item({0, 0})));    // its sub-folder G
  EXPECT_FALSE(page.CanDropOn(Item({0, 0, 0}))); // a rule inside G
  EXPECT_TRUE(page.CanDropOn(Item({1})));        // a rule beside it
  const std::string before = Shape();
  // A refused drop moves nothing, and the engine still matches the tree.
  page.DropSelected(Item({0, 0}), dmOnto); // refused: nothing moves
  EXPECT_EQ(Shape(), before);
  ExpectFlushed();
}

TEST_F(RuleTreeTest, AnEditedRuleFiresInTheRunningEngine)
{
  RegisterTestConnectionType(fRegistry);
  fEngine->AddConnection(JsonObject(R"({"Type": "Test", "ID": "src", "MQTT": {"Enabled": false}})"));
  // With Echo on, the dst connection reports each value written to it back into the parameter
  // cache, so the rule's output can be observed.
  fEngine->AddConnection(JsonObject(R"({"Type": "Test", "ID": "dst", "Echo": true, "MQTT": {"Enabled": false}})"));
  fEngine->StartConnection("src");
  fEngine->StartConnection("dst");
  // The rule starts disabled, so only the edit below can make it fire.
  TConverterRulesPage& page = Open(R"({"Rules": [{"Source": "src/x", "Enabled": false,
      "Destinations": [{"Parameter": "dst/y", "Conversions": [{"Type": "Scale", "Factor": 3}]}]}]})");

  Select({Item({0})});
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    dynamic_cast<TEditConverterRuleForm&>(iDialog).cbEnabled->setChecked(true);
    return int(QDialog::Accepted);
  });
  page.RuleEdit();
  ASSERT_TRUE(fEngine->GetConverterRules().Rules[0].Enabled);

  TParameterState state;
  state.CurrentValue = TParameterValue::FromInteger(7);
  state.ValueKnown = true;
  // Publishing 7 for src/x fires the rule, whose Scale by 3 writes 21 to dst/y.
  fEngine->MessageBus().PublishData(TSimpleMQGuid{}, TParameterStateChangeMessage::Create("src", "x", state));
  // The engine delivers asynchronously, so the test waits for the echoed value to appear.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    TParameterState echoed;
    return fEngine->ParameterCache().TryGetParameterState("dst", "y", echoed) &&
           echoed.CurrentValue.ToString() == "21";
  }));
}

} // namespace

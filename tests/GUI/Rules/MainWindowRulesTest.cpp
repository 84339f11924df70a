#include "App/RuleTree.h"

#include "../MainWindow/MainWindowFixture.h"
#include "App/RuleEditors.h"

#include <QApplication>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTreeWidget>

#include <algorithm>
#include <QTabWidget>

namespace {

class ConverterPage : public MainWindowFixture {};

const char* const cConfig = R"({"Connections": [
    {"Type": "Test", "ID": "a", "Description": "Alpha", "Parameters": ["x"]}],
    "ConverterRules": {"Rules": [{"Source": "a/x", "Destinations": [{"Parameter": "b/y"}]}]}})";

void RenameConnection(TMainForm& ioWindow, TScriptedPrompter& ioPrompter, const std::string& iFrom, const char* iTo)
{
  ioWindow.SelectConnections({iFrom});
  ioPrompter.ExpectDialog([iTo](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    form.edID->setText(QString::fromUtf8(iTo));
    form.btnOk->click();
    return form.result();
  });
  ioWindow.acConnectionEdit->trigger();
}

TEST_F(ConverterPage, ShowsTheEngineRulesAndFollowsARenamedConnection)
{
  WriteConfig(cConfig);
  TMainForm& window = Open();
  TConverterRulesPage& page = window.RulesPage();
  ASSERT_EQ(page.vstRules->topLevelItemCount(), 1);
  EXPECT_EQ(page.vstRules->topLevelItem(0)->text(0), "a/x");

  window.SelectConnections({"a"});
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& form = dynamic_cast<TBaseConnectionConfigForm&>(iDialog);
    form.edID->setText("a2");
    form.btnOk->click();
    return form.result();
  });
  window.acConnectionEdit->trigger();
  ASSERT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  EXPECT_EQ(page.vstRules->topLevelItem(0)->text(0), "a2/x");

  // A later change in the tree keeps the renamed path.
  page.vstRules->topLevelItem(0)->setCheckState(0, Qt::Unchecked);
  page.ApplyCheckChanges();
  const TConverterRuleFolder rules = Engine().GetConverterRules();
  EXPECT_EQ(rules.Rules.at(0).Source, "a2/x");
  EXPECT_FALSE(rules.Rules.at(0).Enabled);
}

TEST_F(ConverterPage, ARenameKeepsOpenFoldersAndTheSelection)
{
  WriteConfig(R"({"Connections": [{"Type": "Test", "ID": "a", "Description": "Alpha", "Parameters": ["x"]}],
    "ConverterRules": {"Folders": [
      {"Name": "Open", "Folders": [{"Name": "Inner", "Rules": [{"Source": "a/x"}]}], "Rules": [{"Source": "a/x"}, {"Source": "c/z"}]},
      {"Name": "Closed", "Rules": [{"Source": "a/x"}]}]}})");
  TMainForm& window = Open();
  QTreeWidget& tree = *window.RulesPage().vstRules;
  QTreeWidgetItem* open = tree.topLevelItem(0);
  open->setExpanded(true);
  open->child(0)->setExpanded(true);
  tree.setCurrentItem(open->child(2));  // rule c/z
  open->child(1)->setSelected(true);    // and rule a/x beside it

  ASSERT_NO_FATAL_FAILURE(RenameConnection(window, fPrompter, "a", "a2"));
  ASSERT_TRUE(fPrompter.Errors().isEmpty()) << fPrompter.Errors().join("\n").toStdString();
  open = tree.topLevelItem(0);
  EXPECT_EQ(open->child(1)->text(0), "a2/x");
  EXPECT_TRUE(open->isExpanded());
  EXPECT_TRUE(open->child(0)->isExpanded());
  EXPECT_FALSE(tree.topLevelItem(1)->isExpanded());
  EXPECT_EQ(tree.currentItem(), open->child(2));
  QList<QTreeWidgetItem*> selected = tree.selectedItems();
  std::sort(selected.begin(), selected.end());
  QList<QTreeWidgetItem*> expected{open->child(1), open->child(2)};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(selected, expected);
}

TEST_F(ConverterPage, StatusWindowsCreateRulesHere)
{
  WriteConfig(cConfig);
  TMainForm& window = Open();
  TBaseConnectionStatusForm* status = window.StatusFormOf("a");
  ASSERT_NE(status, nullptr);
  ASSERT_TRUE(status->fOnCreateConverterRuleSource);
  status->fOnCreateConverterRuleSource(*status, {"a/x", "a/z"});
  EXPECT_EQ(window.pcMain->currentWidget(), window.tsConverter);
  const TConverterRuleFolder rules = Engine().GetConverterRules();
  ASSERT_EQ(rules.Rules.size(), 3u);
  EXPECT_EQ(rules.Rules[2].Source, "a/z");
}

// Ctrl+2 gives the tree the keys with its current row selected, so Return
// and F2 act on it at once: on the first row when the tree had no current
// row, on the current one when it was not selected.
TEST_F(ConverterPage, PageKeyLeavesTheCurrentRowSelectedForReturnAndF2)
{
  WriteConfig(R"({"ConverterRules": {"Folders": [{"Name": "Studio"}],
      "Rules": [{"Source": "a/x", "Destinations": [{"Parameter": "b/y"}]}]}})");
  TMainForm& window = Open();
  window.show();
  window.activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
  QTreeWidget& tree = *window.RulesPage().vstRules;
  ASSERT_EQ(tree.topLevelItemCount(), 2);
  QTreeWidgetItem& folder = *tree.topLevelItem(0);
  QTreeWidgetItem& rule = *tree.topLevelItem(1);
  auto pageKey = [&] {
    QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &window, Qt::Key_2,
                    Qt::ControlModifier);
    ASSERT_EQ(QApplication::focusWidget(), &tree);
  };

  pageKey();
  ASSERT_EQ(tree.currentItem(), &folder);
  EXPECT_TRUE(folder.isSelected());
  QTest::keyClick(&tree, Qt::Key_F2);
  auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
  ASSERT_NE(editor, nullptr) << "F2 did not rename the folder";
  QTest::keyClick(editor, Qt::Key_Escape);

  // Elsewhere, the tree keeps a current row that is not selected.
  QTest::keyClick(&tree, Qt::Key_1, Qt::ControlModifier);
  tree.clearSelection();
  tree.selectionModel()->setCurrentIndex(tree.indexFromItem(&rule), QItemSelectionModel::NoUpdate);
  ASSERT_FALSE(rule.isSelected());
  pageKey();
  EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{&rule});
  bool edited = false;
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    edited = dynamic_cast<TEditConverterRuleForm*>(&iDialog) != nullptr;
    return int(QDialog::Rejected);
  });
  QTest::keyClick(&tree, Qt::Key_Return);
  EXPECT_TRUE(edited) << "Return did not edit the rule";

  // F2 on a rule opens its editor (on a folder it renames, above).
  edited = false;
  fPrompter.ExpectDialog([&](QDialog& iDialog) {
    edited = dynamic_cast<TEditConverterRuleForm*>(&iDialog) != nullptr;
    return int(QDialog::Rejected);
  });
  QTest::keyClick(&tree, Qt::Key_F2);
  EXPECT_TRUE(edited) << "F2 did not edit the rule";

  // The move keys take the selection with the current row, also where the
  // row stays (End on the last row with the folder selected as well).
  folder.setSelected(true);
  QTest::keyClick(&tree, Qt::Key_End);
  EXPECT_EQ(tree.currentItem(), &rule);
  EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{&rule});
  QTest::keyClick(&tree, Qt::Key_Home);
  EXPECT_EQ(tree.currentItem(), &folder);
  EXPECT_EQ(tree.selectedItems(), QList<QTreeWidgetItem*>{&folder});
}

// Stored rules that cannot be loaded are never lost without a copy: the box
// says that the program runs without rules, names the copy of the file and
// says that the next rule change replaces them; one "Add Folder" later the
// copy still holds them. A connection list that cannot be read is copied
// aside the same way, and its box names the copy too.
TEST_F(ConverterPage, UnreadableStoredRulesAndConnectionsAreCopiedAsideAndTheBoxNamesTheCopy)
{
  struct TCase {
    const char* Name;
    std::string Stored;
    std::vector<std::string> BoxSays;
  };
  const std::string rules = R"({"Rules": [
      {"Source": "ok1/x", "Destinations": [{"Parameter": "ok2/x"}]},
      {"Source": "ok1/y", "Destinations": [{"Parameter": "ok2/y"}]},
      {"Source": "ok1/z", "Destinations": "ok2/y"}]})";
  const TCase cases[] = {
      {"rule 3's destinations as text",
       R"({"Connections": [{"Type": "Test", "ID": "ok1"}], "ConverterRules": )" + rules + "}",
       {R"(ConverterRules/Rules/3/Destinations "ok2/y" is not a list)", "The program runs without converter rules.",
        "The next change of the rules replaces the stored rules."}},
      {"connections as text", R"({"Connections": "ok1", "ConverterRules": )" + rules + "}",
       {R"(Connections "ok1" is not a list)"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fWindow.reset();
    fPrompter.Clear();
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(fDir.Path()))
      if (entry.is_regular_file()) std::filesystem::remove(entry.path());
    WriteConfig(c.Stored);
    TMainForm& window = Open();
    ASSERT_EQ(fPrompter.Errors().size(), 1);
    const std::string box = fPrompter.Errors().front().toStdString();
    for (const std::string& text : c.BoxSays) EXPECT_NE(box.find(text), std::string::npos) << box;
    const QRegularExpressionMatch named =
        QRegularExpression(QStringLiteral("A copy of the file was kept as (\\S+\\.unreadable-\\d+)\\."))
            .match(QString::fromStdString(box));
    ASSERT_TRUE(named.hasMatch()) << box;
    const std::string copy = named.captured(1).toStdString();
    EXPECT_EQ(window.RulesPage().vstRules->topLevelItemCount(), 0);

    window.RulesPage().acRuleAddFolder->trigger();
    ASSERT_TRUE(fPrompter.Errors().size() == 1) << fPrompter.Errors().join("\n").toStdString();
    EXPECT_EQ(SavedConfig()->FindObjectOrEmpty("ConverterRules")->AsJSon(false, false),
              R"({"Folders":[{"Name":"New Folder"}]})");
    ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
    EXPECT_EQ(testutil::ReadFile(copy), c.Stored);
  }
}

} // namespace

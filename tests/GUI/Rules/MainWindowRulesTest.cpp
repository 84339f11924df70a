#include "GUI/RuleTree.h"

#include "../MainWindow/MainWindowFixture.h"
#include "GUI/RuleEditors.h"

#include <QPushButton>
#include <QTabWidget>

namespace {

class ConverterPage : public MainWindowFixture {};

const char* const cConfig = R"({"Connections": [
    {"Type": "Test", "ID": "a", "Description": "Alpha", "Parameters": ["x"]}],
    "ConverterRules": {"Rules": [{"Source": "a/x", "Destinations": [{"Parameter": "b/y"}]}]}})";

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

} // namespace

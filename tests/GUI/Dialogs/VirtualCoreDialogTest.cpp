// The VirtualCore dialog: the logic editor writes into its copy of the logic
// table at once and back into the configuration on "OK"; the source picker
// adds and replaces sources; focusing a row changes nothing by itself.

#include "DialogTestSupport.h"

#include "Protocols/VirtualCore/VirtualCoreConnectionConfig.h"

#include <QCheckBox>
#include <QItemSelectionModel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTableView>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// Logics 1 and 2 are inputs with no sources; logic 3 ORs them with interlock group 5, so the tests
// see both kinds of loaded logic.
const char* const cConfig = R"({"ID": "vc", "Logics": {
  "1": {"Name": "Mic", "Sources": []},
  "2": {"Name": "Door", "Sources": []},
  "3": {"Name": "Tally", "Concatenation": "OR", "Interlock": 5,
        "Sources": [{"Logic": 1, "Condition": "High"}, {"Logic": 2, "Condition": "FallingEdge"}]}}})";

// The "Logics" object of a configuration, compact.
std::string LogicsJson(const TBaseConnectionConfigData& iData)
{
  // Compact output makes the comparison independent of whitespace; Compact brings the expected
  // literals into the same form so whole objects compare as strings.
  return iData.GetConfig()->FindObjectOrEmpty("Logics")->AsJSon(false, false);
}

std::string Compact(const std::string& iJson)
{
  return ParsePersistentStorage(iJson)->AsJSon(false, false);
}

QString GridText(const QTableView& iGrid, int iLogic, int iColumn)
{
  // Logic numbers start at 1 and grid rows at 0, so logic 3 is row 2; the columns are number,
  // label, concatenation and interlock.
  return iGrid.model()->index(iLogic - 1, iColumn).data().toString();
}

QStringList SourceTexts(const QTreeWidget& iSources)
{
  // Each source reads as "logic - label | condition", for example "1 - Mic | High".
  QStringList texts;
  for (int i = 0; i < iSources.topLevelItemCount(); ++i)
    texts << iSources.topLevelItem(i)->text(0) + " | " + iSources.topLevelItem(i)->text(1);
  return texts;
}

void SelectLogics(QTableView& ioGrid, std::initializer_list<int> iLogics)
{
  // Each logic adds its whole row to the selection and becomes current, so the last one named is
  // the current index; the double-click test relies on that.
  QItemSelectionModel* selection = ioGrid.selectionModel();
  selection->clearSelection();
  for (int logic : iLogics)
    selection->setCurrentIndex(ioGrid.model()->index(logic - 1, 0),
                               QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

void SelectSources(QTreeWidget& ioSources, std::initializer_list<int> iIndexes)
{
  // Indexes are 0-based positions among the top-level source rows.
  ioSources.clearSelection();
  for (int index : iIndexes) ioSources.topLevelItem(index)->setSelected(true);
}

} // namespace

TEST_F(DialogTest, VirtualCoreGridShowsTheLogicsAndEditingWaitsForAFocusedRow)
{
  auto data = Config("VirtualCore", cConfig);
  auto form = OpenAs<TVirtualCoreConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // The grid always has 4095 rows; a logic that is not configured shows only its number, as row
  // 4095 below shows.
  EXPECT_EQ(form->vstLogics->model()->rowCount(), 4095);
  struct TRowCase {
    int Logic;
    QString Label, Concatenation, Interlock;
  };
  for (const TRowCase& c : {TRowCase{1, "Mic", "", ""}, TRowCase{3, "Tally", "OR", "5"}, TRowCase{4095, "", "", ""}}) {
    SCOPED_TRACE(c.Logic);
    EXPECT_EQ(GridText(*form->vstLogics, c.Logic, 0), QString::number(c.Logic));
    EXPECT_EQ(GridText(*form->vstLogics, c.Logic, 1), c.Label);
    EXPECT_EQ(GridText(*form->vstLogics, c.Logic, 2), c.Concatenation);
    EXPECT_EQ(GridText(*form->vstLogics, c.Logic, 3), c.Interlock);
  }
  // Until a row is focused, every editing control is disabled.
  for (QWidget* control : std::initializer_list<QWidget*>{form->edLabel, form->rbAnd, form->rbOr, form->cbInterlock,
                                                          form->udInterlock, form->tbAdd, form->tbEdit, form->tbDelete})
    EXPECT_FALSE(control->isEnabled()) << control->metaObject()->className();

  // Focusing a logic loads its label, concatenation, interlock and sources into the controls and
  // enables them; Edit waits until a source is selected.
  form->FocusLogic(3);
  EXPECT_EQ(form->edLabel->text(), "Tally");
  EXPECT_TRUE(form->rbOr->isChecked());
  EXPECT_TRUE(form->cbInterlock->isChecked());
  EXPECT_EQ(form->udInterlock->value(), 5);
  EXPECT_TRUE(form->udInterlock->isEnabled());
  EXPECT_EQ(SourceTexts(*form->lvSources), QStringList({"1 - Mic | High", "2 - Door | Falling Edge"}));
  EXPECT_TRUE(form->tbAdd->isEnabled());
  EXPECT_FALSE(form->tbEdit->isEnabled());

  // Loading an input logic into the controls writes nothing into it (the
  // up-down moves to 1, the interlock stays 0), nor into the logic left.
  form->FocusLogic(1);
  // Logic 1 has no interlock: the box is unticked, the up-down shows 1 and is disabled, and AND is
  // the default concatenation.
  EXPECT_FALSE(form->cbInterlock->isChecked());
  EXPECT_EQ(form->udInterlock->value(), 1);
  EXPECT_FALSE(form->udInterlock->isEnabled());
  EXPECT_TRUE(form->rbAnd->isChecked());
  EXPECT_TRUE(form->lvSources->topLevelItemCount() == 0);
  // OK after focusing alone must leave the Logics object exactly as loaded.
  const std::string before = LogicsJson(*data);
  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(LogicsJson(*data), before);
}

TEST_F(DialogTest, VirtualCoreLogicEditedThroughTheEditorAndPicker)
{
  auto data = Config("VirtualCore", cConfig);
  auto form = OpenAs<TVirtualCoreConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  // Logic 7 is not in the configuration; editing it is enough to create it.
  form->FocusLogic(7);
  form->edLabel->setText("On Air");
  EXPECT_EQ(GridText(*form->vstLogics, 7, 1), "On Air");  // the row follows every change
  // The grid shows OR only once logic 7 has sources, as the check after "Add..." and the
  // empty-sources case below show.
  form->rbOr->click();

  // "Add...": two logics picked at once, appended in grid order.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TVirtualCoreConnectionSelectLogicSourceForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Select Source");
    EXPECT_TRUE(picker.ConditionButton(lcHigh)->isChecked());
    // OK stays disabled until a logic is selected; High is the preset condition.
    EXPECT_FALSE(picker.btnOk->isEnabled());
    EXPECT_EQ(GridText(*picker.vstLogics, 3, 1), "Tally");
    SelectLogics(*picker.vstLogics, {3, 1});
    EXPECT_TRUE(picker.btnOk->isEnabled());
    // The chosen condition applies to every logic picked, so both new sources get Rising Edge.
    picker.ConditionButton(lcRisingEdge)->click();
    picker.btnOk->click();
    return picker.result();
  });
  form->tbAdd->click();
  EXPECT_EQ(SourceTexts(*form->lvSources), QStringList({"1 - Mic | Rising Edge", "3 - Tally | Rising Edge"}));
  EXPECT_EQ(GridText(*form->vstLogics, 7, 2), "OR");

  // "Edit": the picker comes preset to the source and replaces it.
  SelectSources(*form->lvSources, {1});
  ASSERT_TRUE(form->tbEdit->isEnabled());
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TVirtualCoreConnectionSelectLogicSourceForm&>(iDialog);
    // The picker opens on the selected source, logic 3 with Rising Edge; SetSource replaces it
    // with 2 and Low at the same position in the list.
    EXPECT_EQ(picker.Source(), (TLogicSource{.Logic = 3, .Condition = lcRisingEdge}));
    EXPECT_TRUE(picker.ConditionButton(lcRisingEdge)->isChecked());
    EXPECT_TRUE(picker.btnOk->isEnabled());
    picker.SetSource({.Logic = 2, .Condition = lcLow});
    picker.btnOk->click();
    return picker.result();
  });
  form->tbEdit->click();
  EXPECT_EQ(SourceTexts(*form->lvSources), QStringList({"1 - Mic | Rising Edge", "2 - Door | Low"}));

  // A cancelled picker changes nothing.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TVirtualCoreConnectionSelectLogicSourceForm&>(iDialog);
    // Logic 9 is selected but Cancel is pressed, so the two sources stay.
    SelectLogics(*picker.vstLogics, {9});
    picker.btnCancel->click();
    return picker.result();
  });
  form->tbAdd->click();
  EXPECT_EQ(form->lvSources->topLevelItemCount(), 2);

  // "Delete" removes every selected source; logic 3 loses its first one.
  form->FocusLogic(3);
  // Focusing logic 3 shows its own two sources, apart from logic 7's edits; index 0 is the "1
  // High" source.
  SelectSources(*form->lvSources, {0});
  form->tbDelete->click();
  EXPECT_EQ(SourceTexts(*form->lvSources), QStringList({"2 - Door | Falling Edge"}));
  // Logic 3 is switched to AND, and its saved JSON below has no Concatenation key, so AND is saved
  // by leaving the key out.
  form->rbAnd->click();

  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  // Logic 7 is saved with its label, OR and both edited sources; logic 3 keeps interlock 5 and
  // only the Falling Edge source.
  EXPECT_EQ(LogicsJson(*data), Compact(R"({
    "1": {"Name": "Mic", "Sources": []},
    "2": {"Name": "Door", "Sources": []},
    "3": {"Name": "Tally", "Interlock": 5, "Sources": [{"Logic": 2, "Condition": "FallingEdge"}]},
    "7": {"Name": "On Air", "Concatenation": "OR",
          "Sources": [{"Logic": 1, "Condition": "RisingEdge"}, {"Logic": 2, "Condition": "Low"}]}})"));
}

TEST_F(DialogTest, VirtualCoreSourcesOfSeveralDeletedAtOnceAndPickedByDoubleClick)
{
  auto data = Config("VirtualCore", cConfig);
  auto form = OpenAs<TVirtualCoreConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  form->FocusLogic(3);
  // With two sources selected, Edit is disabled and Delete is enabled.
  SelectSources(*form->lvSources, {0, 1});
  EXPECT_FALSE(form->tbEdit->isEnabled());
  EXPECT_TRUE(form->tbDelete->isEnabled());
  form->tbDelete->click();
  EXPECT_EQ(form->lvSources->topLevelItemCount(), 0);
  EXPECT_EQ(GridText(*form->vstLogics, 3, 2), "");  // no sources: no concatenation shown

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TVirtualCoreConnectionSelectLogicSourceForm&>(iDialog);
    SelectLogics(*picker.vstLogics, {4095});
    // Double-clicking the current row accepts the picker without OK, using the preset High
    // condition.
    emit picker.vstLogics->doubleClicked(picker.vstLogics->currentIndex());
    return picker.result();
  });
  form->tbAdd->click();
  // Logic 4095 has no label, so two spaces stand between the dash and the bar.
  EXPECT_EQ(SourceTexts(*form->lvSources), QStringList({"4095 -  | High"}));

  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  // Logic 3 has a source again, so its OR is saved once more.
  EXPECT_EQ(LogicsJson(*data), Compact(R"({
    "1": {"Name": "Mic", "Sources": []},
    "2": {"Name": "Door", "Sources": []},
    "3": {"Name": "Tally", "Concatenation": "OR", "Interlock": 5, "Sources": [{"Logic": 4095, "Condition": "High"}]}})"));
}

TEST_F(DialogTest, VirtualCoreInterlockUntickedStoresZeroAndTickedTheUpDownPosition)
{
  auto data = Config("VirtualCore", cConfig);
  auto form = OpenAs<TVirtualCoreConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  form->FocusLogic(3);
  // Unticking stores 0 and blanks the grid cell; ticking again restores 5 from the up-down, which
  // kept its value meanwhile.
  form->cbInterlock->click();
  EXPECT_FALSE(form->udInterlock->isEnabled());
  // EditedLogics is indexed from 0, so [2] is logic 3 and [19] is logic 20.
  EXPECT_EQ(form->EditedLogics()[2].Interlock, 0);
  EXPECT_EQ(GridText(*form->vstLogics, 3, 3), "");
  form->cbInterlock->click();
  EXPECT_EQ(form->EditedLogics()[2].Interlock, 5);
  form->udInterlock->stepUp();
  EXPECT_EQ(form->EditedLogics()[2].Interlock, 6);
  EXPECT_EQ(GridText(*form->vstLogics, 3, 3), "6");
  // A value of 999 ends up stored as 256.
  form->udInterlock->setValue(999);
  EXPECT_EQ(form->EditedLogics()[2].Interlock, 256);

  // An interlock group alone does not make a logic worth writing.
  form->FocusLogic(20);
  // Ticking the box on a fresh logic takes the up-down's starting value, 1.
  form->cbInterlock->click();
  EXPECT_EQ(form->EditedLogics()[19].Interlock, 1);

  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  const auto& saved = dynamic_cast<const TVirtualCoreConnectionConfigData&>(*data);
  EXPECT_EQ(saved.LogicConfig[2].Interlock, 256);
  // Logic 20 has no label and no sources, so it is not written even though it has an interlock.
  EXPECT_EQ(LogicsJson(*data).find("\"20\""), std::string::npos);
}

TEST_F(DialogTest, VirtualCoreServerRowsAndAPortThatIsNoNumberKeepsThePreviousPort)
{
  // The server is enabled on port 3000, so the port box starts enabled.
  auto data = Config("VirtualCore", R"({"ID": "vc", "ECPServerEnabled": true, "ECPServerPort": 3000})");
  auto form = OpenAs<TVirtualCoreConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  ASSERT_TRUE(form->SettingGroup("External Protocols"));
  EXPECT_TRUE(form->cbECPServerEnabled->isChecked());
  EXPECT_EQ(form->edECPServerPort->text(), "3000");
  EXPECT_TRUE(form->edECPServerPort->isEnabled());
  // Unticking the server disables the port box.
  form->cbECPServerEnabled->setChecked(false);
  EXPECT_FALSE(form->edECPServerPort->isEnabled()) << "no server, no port";
  // An empty box holds no number, so the saved port stays 3000 while the enabled flag is saved as
  // false.
  form->edECPServerPort->setText("");
  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  const auto& saved = dynamic_cast<const TVirtualCoreConnectionConfigData&>(*data);
  EXPECT_FALSE(saved.ECPServerEnabled);
  EXPECT_EQ(saved.ECPServerPort, 3000);
}

// Parameter picker, value entry and item picker.

#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Bus/SimpleMQBus.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/Foundation/ViewProbes.h"
#include "GUI/ItemPicker.h"
#include "GUI/ParameterPicker.h"
#include "GUI/ScriptedPrompter.h"
#include "GUI/ValueEntry.h"

#include <QAbstractItemModelTester>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTest>
#include <QTreeView>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

// ---------------------------------------------------------------------------
// Parameter picker

class ParameterPicker : public ::testing::Test {
protected:
  // Gives "mixer" four parameters with mixed access, including one write-only and one read-only,
  // and "router" a single one. All later path and filter cases depend on these.
  ParameterPicker()
  {
    fCache.SetStaticParameters(
        "mixer", {TParameterInfo::Create("fader/1", "Fader 1", "Main", TParameterValueDefinition::NewInteger(), paReadWrite),
                  TParameterInfo::Create("fader/2", "Fader 2", "", TParameterValueDefinition::NewInteger(), paRead),
                  TParameterInfo::Create("led/1", "Led 1", "", TParameterValueDefinition::NewBoolean(), paWrite),
                  TParameterInfo::Create("fader/10", "Fader 10", "", TParameterValueDefinition::NewInteger(), paReadWrite)});
    fCache.SetStaticParameters(
        "router", {TParameterInfo::Create("xp/1", "Crosspoint 1", "", TParameterValueDefinition::NewInteger(), paReadWrite)});
  }

  // "Mixer2" is index 0, "mixer" 1 and "router" 2. "MIXER/..." finding no connection shows that
  // matching is case-sensitive.
  std::vector<TConnectionInfo> Connections() const
  {
    return {{.ID = "Mixer2", .Description = "Other mixer"},
            {.ID = "mixer", .Description = "Studio mixer"},
            {.ID = "router", .Description = "Router"}};
  }

  // The form is built but not shown. The models and selection react synchronously to the path and
  // access given.
  std::unique_ptr<TSelectParameterPathForm> Open(const std::string& iPath, TParameterAccess iAccess)
  {
    return std::make_unique<TSelectParameterPathForm>(nullptr, Connections(), fCache, iPath, iAccess);
  }

  // fBus is declared before fCache, so it is constructed first and exists when fCache is built
  // from it.
  TSimpleMQBus fBus;
  TParameterCache fCache{fBus};
};

struct TPathCase {
  const char* Path;
  TParameterAccess Access;
  // The row index in the connection list, or -1 when the path selects none.
  int Connection;            // expected index, -1 none
  const char* Parameter;     // expected selected ID, "" none
  // Rows in the filtered proxy: the chosen connection's parameter count, or 0 when no connection
  // matched.
  int ParameterRows;
};

TEST_F(ParameterPicker, PathPreselectsConnectionAndAllowedParameter)
{
  // The connection part must be followed by "/": bare "mixer" selects nothing, while "router/"
  // selects router with no parameter. An unknown or disallowed parameter keeps its connection
  // selected and lists all of its rows.
  const TPathCase cases[] = {
      {"mixer/fader/1", paReadWrite, 1, "fader/1", 4},
      {"mixer/fader/2", paRead, 1, "fader/2", 4},
      {"mixer/led/1", paRead, 1, "", 4},    // write-only: listed, not selectable
      {"mixer/fader/2", paWrite, 1, "", 4}, // read-only under paWrite
      {"MIXER/fader/1", paReadWrite, -1, "", 0},
      {"mixer/unknown", paReadWrite, 1, "", 4},
      {"nowhere/x", paReadWrite, -1, "", 0},
      {"mixer", paReadWrite, -1, "", 0},
      {"router/", paReadWrite, 2, "", 1},
  };
  for (const TPathCase& c : cases) {
    SCOPED_TRACE(c.Path);
    auto form = Open(c.Path, c.Access);
    EXPECT_EQ(form->ConnectionIndex(), c.Connection);
    EXPECT_EQ(form->SelectedParameterID(), c.Parameter);
    EXPECT_EQ(form->ParameterProxy()->rowCount(), c.ParameterRows);
    // The editor text is never rewritten by preselection, even when nothing matched.
    EXPECT_EQ(form->GetParameterPath(), c.Path);  // the text stays as given
  }
}

TEST_F(ParameterPicker, DisabledParametersAreShownButNotSelectable)
{
  // Under paRead only led/1, the write-only parameter, is disallowed; read-write entries count as
  // readable.
  auto form = Open("mixer/", paRead);
  const TParameterListModel& model = *form->ParameterModel();
  for (int row = 0; row < model.rowCount(); ++row) {
    const std::string& id = model.Parameters()[static_cast<size_t>(row)].ID;
    SCOPED_TRACE(id);
    const bool allowed = id != "led/1";
    EXPECT_EQ(model.IsAllowed(row), allowed);
    EXPECT_EQ((model.flags(model.index(row, 0)) & Qt::ItemIsSelectable) != 0, allowed);
  }
  // The view refuses to make it current, so the path stays.
  const QModelIndex led = form->ParameterProxy()->mapFromSource(form->ParameterModel()->index(3, 0));
  ASSERT_EQ(led.data().toString().toStdString(), "led/1");
  // Because led/1 lacks ItemIsSelectable, the view does not make it current. The selection stays
  // empty and the path stays "mixer/".
  form->vstParameters->setCurrentIndex(led);
  EXPECT_EQ(form->SelectedParameterID(), "");
  EXPECT_EQ(form->GetParameterPath(), "mixer/");
}

TEST_F(ParameterPicker, ParametersAreListedInNaturalOrderAndChoosingOneWritesThePath)
{
  auto form = Open("router/xp/1", paReadWrite);
  // Choosing another connection reloads its parameters.
  form->vstConnection->setCurrentIndex(form->ConnectionModel()->index(1, 0));
  ASSERT_EQ(form->ConnectionIndex(), 1);
  QStringList ids;
  for (int row = 0; row < form->ParameterProxy()->rowCount(); ++row) ids << form->ParameterProxy()->index(row, 0).data().toString();
  // Natural order compares digit runs as numbers, so fader/10 sorts after fader/2.
  EXPECT_EQ(ids, (QStringList{"fader/1", "fader/2", "fader/10", "led/1"}));

  // Proxy row 2 is fader/10. Choosing it writes connection ID, "/", and parameter ID into the
  // path.
  form->vstParameters->setCurrentIndex(form->ParameterProxy()->index(2, 0));
  EXPECT_EQ(form->GetParameterPath(), "mixer/fader/10");
  EXPECT_EQ(form->ConnectionIndex(), 1);

  // A typed path that names no parameter is still the result.
  form->edParameter->setText("mixer/fader/99");
  EXPECT_EQ(form->SelectedParameterID(), "");
  form->btnOk->click();
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(form->GetParameterPath(), "mixer/fader/99");
}

// At the opening size two long IDs that differ only at their end do not fit
// their column, and still read apart: the column keeps their ends. So for
// parameter IDs and for the connection IDs after the connections' descriptions.
TEST_F(ParameterPicker, LongIDsThatDifferAtTheirEndReadApartAtTheOpeningSize)
{
  // Both IDs share this long prefix and differ only in their last segment.
  const std::string stem = "studio-a/main-console/program-bus/channel-strips/strip-17/input-section/preamp/level/";
  fCache.SetStaticParameters(
      "desk", {TParameterInfo::Create(stem + "left", "", "", TParameterValueDefinition::NewInteger(), paReadWrite),
               TParameterInfo::Create(stem + "right", "", "", TParameterValueDefinition::NewInteger(), paReadWrite)});
  const std::string console = "studio-a-main-console-mixing-desk-number-one-with-a-long-name-";
  TSelectParameterPathForm form(nullptr,
                                {{.ID = "desk", .Description = "Desk"},
                                 {.ID = console + "left", .Description = "Desk"},
                                 {.ID = console + "right", .Description = "Desk"}},
                                fCache, "desk/", paReadWrite);
  // The form must be shown and exposed so the views lay out at their opening size and grab()
  // paints real pixels.
  form.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&form));
  ASSERT_EQ(form.ParameterProxy()->rowCount(), 2);
  struct TColumn {
    const char* Name;
    QTreeView& View;
    QModelIndex First, Second;
    std::string FirstText, SecondText;
  };
  QAbstractItemModel& connections = *form.vstConnection->model();
  const TColumn columns[] = {
      {"parameter IDs", *form.vstParameters, form.ParameterProxy()->index(0, TParameterListModel::colID),
       form.ParameterProxy()->index(1, TParameterListModel::colID), stem + "left", stem + "right"},
      {"connection IDs", *form.vstConnection, connections.index(1, 0), connections.index(2, 0),
       console + "left", console + "right"},
  };
  for (const TColumn& column : columns) {
    SCOPED_TRACE(column.Name);
    QTreeView& view = column.View;
    // Neither row may be selected, so the grabs compare the plain painting of the text.
    ASSERT_FALSE(view.selectionModel()->isSelected(column.First));
    ASSERT_FALSE(view.selectionModel()->isSelected(column.Second));
    // Cut: each offers its whole ID as its tool tip...
    EXPECT_EQ(viewprobes::ToolTipOf(view, column.First).toStdString(), column.FirstText);
    EXPECT_EQ(viewprobes::ToolTipOf(view, column.Second).toStdString(), column.SecondText);
    // ...yet the two cells do not paint the same.
    EXPECT_NE(view.viewport()->grab(view.visualRect(column.First)).toImage(),
              view.viewport()->grab(view.visualRect(column.Second)).toImage());
  }
}

TEST_F(ParameterPicker, DoubleClickOnAChosenParameterAccepts)
{
  auto form = Open("mixer/", paReadWrite);
  // A double-click with no current parameter does nothing. Only after setCurrentIndex does the
  // same double-click accept with that parameter's path.
  emit form->vstParameters->doubleClicked(form->ParameterProxy()->index(0, 0));
  EXPECT_NE(form->result(), QDialog::Accepted);  // nothing selected yet
  form->vstParameters->setCurrentIndex(form->ParameterProxy()->index(0, 0));
  emit form->vstParameters->doubleClicked(form->ParameterProxy()->index(0, 0));
  EXPECT_EQ(form->result(), QDialog::Accepted);
  EXPECT_EQ(form->GetParameterPath(), "mixer/fader/1");
}

TEST_F(ParameterPicker, FilterMatchesTheSummaryInAnyCaseAndStaysOnReload)
{
  auto form = Open("mixer/", paReadWrite);
  // The match is case-insensitive against the summary, caption plus description in parentheses, so
  // "MAIN" keeps only fader/1.
  form->edFilter->setText("MAIN");  // "Fader 1 (Main)"
  ASSERT_EQ(form->ParameterProxy()->rowCount(), 1);
  EXPECT_EQ(form->ParameterProxy()->index(0, 0).data().toString(), "fader/1");
  form->edFilter->setText("fader 1");
  // Matching is by substring, so "fader 1" also hits "Fader 10".
  EXPECT_EQ(form->ParameterProxy()->rowCount(), 2);  // Fader 1, Fader 10
  // Pointing the path at router reloads the list while keeping the filter. Router has no match,
  // and clearing the filter shows its one parameter.
  form->edParameter->setText("router/");
  EXPECT_EQ(form->ParameterProxy()->rowCount(), 0);
  form->edFilter->clear();
  EXPECT_EQ(form->ParameterProxy()->rowCount(), 1);
}

TEST_F(ParameterPicker, FilterMatchesWhatTheListShowsAlsoWithoutACaption)
{
  // Replaces router's static parameters. gain/in has neither caption nor description, and gain/out
  // only a description.
  fCache.SetStaticParameters(
      "router", {TParameterInfo::Create("xp/1", "Crosspoint 1", "", TParameterValueDefinition::NewInteger(), paReadWrite),
                 TParameterInfo::Create("gain/in", "", "", TParameterValueDefinition::NewInteger(), paReadWrite),
                 TParameterInfo::Create("gain/out", "", "Output stage", TParameterValueDefinition::NewInteger(), paReadWrite)});
  auto form = Open("router/", paReadWrite);
  struct TCase {
    const char* Filter;
    std::vector<QString> Shown;
  } const cases[] = {
      {"GAIN/", {"gain/in", "gain/out"}},  // the names, shown without captions
      {"stage", {"gain/out"}},             // the grey description
      {"crosspoint", {"xp/1"}},
      {"xp/", {"xp/1"}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter);
    form->edFilter->setText(c.Filter);
    std::vector<QString> shown;
    for (int row = 0; row < form->ParameterProxy()->rowCount(); ++row)
      shown.push_back(form->ParameterProxy()->index(row, 0).data().toString());
    // Sorted so that only which rows are shown is compared, not the order the proxy gives them.
    std::sort(shown.begin(), shown.end());
    EXPECT_EQ(shown, c.Shown);
  }
}

TEST_F(ParameterPicker, ModelsPassTheModelTester)
{
  auto form = Open("mixer/fader/1", paRead);
  // The testers check the models' invariants on every change, and Fatal aborts on the first
  // violation. The edits below run reloads, filtering, an unknown connection, a disallowed
  // parameter and a re-sort.
  QAbstractItemModelTester connections(form->ConnectionModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester parameters(form->ParameterModel(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  QAbstractItemModelTester proxy(form->ParameterProxy(), QAbstractItemModelTester::FailureReportingMode::Fatal);
  form->edParameter->setText("router/xp/1");
  form->edFilter->setText("cross");
  form->edParameter->setText("nowhere");
  form->edParameter->setText("mixer/led/1");
  form->vstParameters->sortByColumn(TParameterListModel::colDescription, Qt::DescendingOrder);
  // Filtering and sorting act on the proxy; the source model still holds all four mixer
  // parameters.
  EXPECT_EQ(form->ParameterModel()->rowCount(), 4);
}

// ---------------------------------------------------------------------------
// Value entry

struct TValueCase {
  const char* Name;
  TParameterValue Given;
  TParameterValueDefinition Definition;
  // Edits the page that the definition selects on the form, before Ok is pressed.
  std::function<void(TEditParameterValueForm&)> Enter;
  bool Accepted;
  // The form's value after Ok. On refusal it is the unchanged given value.
  TParameterValue Expected;
};

TEST(ValueEntry, OkTakesTheEnteredValueAndRefusesTextThatIsNoNumber)
{
  const TValueCase cases[] = {
      {"integer", TParameterValue::FromInteger(5), TParameterValueDefinition::NewInteger(),
       [](auto& f) { f.edValueInteger->setText(" -42 "); }, true, TParameterValue::FromInteger(-42)},
      {"integer 12x", TParameterValue::FromInteger(5), TParameterValueDefinition::NewInteger(),
       [](auto& f) { f.edValueInteger->setText("12x"); }, false, TParameterValue::FromInteger(5)},
      {"integer beyond 32 bits", TParameterValue::FromInteger(5), TParameterValueDefinition::NewInteger(),
       [](auto& f) { f.edValueInteger->setText("4294967296"); }, false, TParameterValue::FromInteger(5)},
      {"float", TParameterValue::FromFloat(1.0), TParameterValueDefinition::NewFloat(),
       [](auto& f) { f.edValueFloat->setText("-0.25"); }, true, TParameterValue::FromFloat(-0.25)},
      {"float empty", TParameterValue::FromFloat(1.0), TParameterValueDefinition::NewFloat(),
       [](auto& f) { f.edValueFloat->setText(""); }, false, TParameterValue::FromFloat(1.0)},
      {"boolean", TParameterValue::FromBoolean(true), TParameterValueDefinition::NewBoolean(),
       [](auto& f) { f.rbFalse->setChecked(true); }, true, TParameterValue::FromBoolean(false)},
      {"string", TParameterValue::FromString("a"), TParameterValueDefinition::NewString(),
       [](auto& f) { f.edValueString->setText("Grüße"); }, true, TParameterValue::FromString("Grüße")},
      // The entered value is converted into the value's own type.
      {"string value, integer page", TParameterValue::FromString("3"), TParameterValueDefinition::NewInteger(),
       [](auto& f) { f.edValueInteger->setText("7"); }, true, TParameterValue::FromString("7")},
      {"trigger", TParameterValue::FromTrigger(), TParameterValueDefinition::NewTrigger(), [](auto&) {}, true,
       TParameterValue::FromTrigger()},
  };
  for (const TValueCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TScriptedPrompter prompter;
    // Routes the form's error prompts into the scripted prompter for this scope. Each refused
    // entry must report exactly one message containing "is not a valid".
    TPrompterOverride use(prompter);
    TEditParameterValueForm form(nullptr, c.Given, c.Definition);
    c.Enter(form);
    form.btnOk->click();
    EXPECT_EQ(form.result() == QDialog::Accepted, c.Accepted);
    EXPECT_EQ(form.Value().ValueType, c.Expected.ValueType);
    EXPECT_TRUE(form.Value().Equals(c.Expected)) << form.Value().ToString();
    EXPECT_EQ(prompter.Errors().size(), c.Accepted ? 0u : 1u);
    if (!c.Accepted) { EXPECT_TRUE(prompter.Errors().front().contains("is not a valid")) << prompter.Errors().front().toStdString(); }
  }
}

TEST(ValueEntry, PagesShowTheValue)
{
  // -9000000000 needs 64 bits. The integer page is current and shows it in full.
  TEditParameterValueForm integer(nullptr, TParameterValue::FromInteger(int64_t{-9000000000}));
  EXPECT_EQ(integer.pcPages->currentWidget(), integer.edValueInteger->parentWidget());
  EXPECT_EQ(integer.edValueInteger->text(), "-9000000000");
  // An unset float value shows as "0".
  TEditParameterValueForm unset(nullptr, TParameterValue::NewFloat(), TParameterValueDefinition::NewFloat());
  EXPECT_EQ(unset.edValueFloat->text(), "0");
  TEditParameterValueForm boolean(nullptr, TParameterValue::FromBoolean(true));
  EXPECT_TRUE(boolean.rbTrue->isChecked());
  TEditParameterValueForm trigger(nullptr, TParameterValue::FromTrigger());
  // The trigger page's button accepts the dialog without Ok.
  trigger.btnTrigger->click();
  EXPECT_EQ(trigger.result(), QDialog::Accepted);
}

TEST(ValueEntry, PickListOffersCaptionsAndPicksTheLine)
{
  TParameterValueDefinition definition = TParameterValueDefinition::NewString();
  // Pick list lines end in CRLF. CaptionMapping gives "on" the caption "Active", so lines read
  // "value - caption", or just the value when no caption exists.
  definition.StringPickList = "on\r\noff\r\n";
  definition.CaptionMapping = "on=Active\r\n";
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TEditParameterValueForm form(nullptr, TParameterValue::FromString("on"), definition);
  EXPECT_EQ(form.PicklistCaptions(), (std::vector<std::string>{"on - Active", "off"}));
  EXPECT_FALSE(form.btnStringPicklistPick->isHidden());

  // The handler receives the modal dialog that the form opens and returns its result in place of a
  // real exec().
  prompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectSingleItemForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Select Value");
    // Row 0 is preselected because the box text "on" matches the first pick list line.
    EXPECT_EQ(picker.GetItemIndex(), 0);  // the box's text
    EXPECT_EQ(picker.lbItems->item(0)->text(), "on - Active");
    picker.SetItemIndex(1);
    picker.btnOk->click();
    return picker.result();
  });
  form.btnStringPicklistPick->click();
  EXPECT_EQ(form.edValueString->text(), "off");
  EXPECT_EQ(prompter.UnexpectedCount(), 0u);

  // Without a pick list the pick button stays hidden.
  TEditParameterValueForm plain(nullptr, TParameterValue::FromString("x"), TParameterValueDefinition::NewString());
  EXPECT_TRUE(plain.btnStringPicklistPick->isHidden());
}

TEST(ValueEntry, LabelShowsTheValuePartOfTheMatchingPickListLine)
{
  TParameterValueDefinition definition = TParameterValueDefinition::NewString();
  // Each line is "key=value". The label shows the value of the line whose key equals the entered
  // text, and is empty when none matches.
  definition.StringPickList = "a=Alpha\r\nb=Beta\r\n";
  TEditParameterValueForm form(nullptr, TParameterValue::FromString("b"), definition);
  EXPECT_EQ(form.lblStringPicklistValue->text(), "Beta");
  form.edValueString->setText("a");
  EXPECT_EQ(form.lblStringPicklistValue->text(), "Alpha");
  form.edValueString->setText("c");
  EXPECT_EQ(form.lblStringPicklistValue->text(), "");
}

// ---------------------------------------------------------------------------
// Item picker

TEST(ItemPicker, PresetIndexControlsOkAndIsWrittenOnlyOnOk)
{
  const std::vector<std::string> items{"one", "two", "three"};
  struct TCase {
    int Preset;
    bool OkEnabled;
    int Choose;  // -1: cancel
    bool Result;
    int Index;
  } cases[] = {{-1, false, -1, false, -1}, {1, true, -1, false, 1}, {1, true, 2, true, 2}, {7, false, 0, true, 0}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Preset);
    TScriptedPrompter prompter;
    TPrompterOverride use(prompter);
    prompter.ExpectDialog([&](QDialog& iDialog) {
      auto& picker = dynamic_cast<TSelectSingleItemForm&>(iDialog);
      EXPECT_EQ(picker.windowTitle(), "Pick");
      EXPECT_EQ(picker.btnOk->isEnabled(), c.OkEnabled);
      // The description label is shown because a description is passed below; without one it is
      // hidden.
      EXPECT_FALSE(picker.lblDescription->isHidden());
      if (c.Choose < 0) {
        picker.btnCancel->click();
      } else {
        picker.lbItems->setCurrentRow(c.Choose);
        EXPECT_TRUE(picker.btnOk->isEnabled());
        picker.btnOk->click();
      }
      return picker.result();
    });
    int index = c.Preset;
    EXPECT_EQ(SelectSingleItemPreset("Pick", items, index, "Choose one"), c.Result);
    EXPECT_EQ(index, c.Index);
  }
}

TEST(ItemPicker, DoubleClickOnASelectedItemAccepts)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  prompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectSingleItemForm&>(iDialog);
    EXPECT_TRUE(picker.lblDescription->isHidden());
    picker.lbItems->setCurrentRow(1);
    // Double-clicking after the row is current accepts the dialog without Ok.
    emit picker.lbItems->itemDoubleClicked(picker.lbItems->item(1));
    return picker.result();
  });
  // -5 selects no row; the accepted pick overwrites it with 1.
  int index = -5;
  EXPECT_TRUE(SelectSingleItem("Pick", {"a", "b"}, index));
  EXPECT_EQ(index, 1);
}

} // namespace

/*
 * Tests the single-conversion editor dialog and the conversion list editor through the RulesTest
 * fixture, whose prompter records error boxes and scripts nested dialogs. Single-editor tests
 * build a TEditValueConversionForm from a conversion, change its widgets, call TryOk and read
 * Conversion() back, with result() telling whether the dialog accepted. List tests build
 * TEditValueConversionsForm from a vector, call AddConversion, EditFocused, MoveNode and
 * DeleteFocused, and compare GetConversions and the tree's summaries. Adding a type with settings
 * opens the single editor through the prompter, so an ExpectDialog must be queued before that
 * call.
 */
#include "App/ConversionEditors.h"

#include "RulesTestSupport.h"
#include "Classes/Program/Globals.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTableWidget>

#include <map>

namespace {

using ConversionEditorTest = RulesTest;

// One conversion of every type with settings, as stored.
const char* const cConversions[] = {
    R"({"Type":"ValueMapping","Mapping":[{"From":"1","To":"on"},{"To":"empty"},{"From":"0"}]})",
    R"({"Type":"Scale","Factor":0.1,"Offset":-3.33333333333333})",
    R"({"Type":"FaderToDB","FaderMin":0.5,"FaderMax":1023,"DBMin":-90,"DBMax":10})",
    R"({"Type":"DBToFader","FaderMin":-1.5,"FaderMax":2.25,"DBMin":-80,"DBMax":6})",
    R"({"Type":"FixedValue","Value":"äbc"})",
    R"({"Type":"Filter","Values":["a","","b.*"],"Negate":true,"RegularExpression":true})",
    R"j({"Type":"StringReplace","SearchString":"x(\\d)","ReplaceString":"y$1","StringReplaceRegExp":true})j",
};

TEST_F(ConversionEditorTest, OkWithoutChangesGivesTheConversionBack)
{
  // Each conversion is round-tripped under the C locale and under German, where the decimal
  // separator is a comma, so number formatting and parsing must agree in both.
  for (const QLocale& locale : {QLocale::c(), QLocale(QLocale::German, QLocale::Germany)}) {
    QLocale::setDefault(locale);
    for (const char* text : cConversions) {
      SCOPED_TRACE(text);
      const TValueConversion input = ConversionFromJson(text);
      // The stored text must come back unchanged from Json, so each entry in cConversions has to
      // be written in the serializer's own key order and number form.
      ASSERT_EQ(Json(input), text);  // every setting was read
      TEditValueConversionForm form(nullptr, input);
      ASSERT_TRUE(form.TryOk());
      EXPECT_EQ(form.result(), QDialog::Accepted);
      EXPECT_EQ(Json(form.Conversion()), Json(input));
    }
  }
  // Errors are checked once after all fourteen runs (7 conversions times 2 locales), so any error
  // box from a valid input fails the test.
  EXPECT_TRUE(fPrompter.Errors().isEmpty());
}

TEST_F(ConversionEditorTest, PagesFollowTheType)
{
  struct {
    TConversionType Type;
    const char* Focus;
  } const cases[] = {{ctValueMapping, "vleValueMapping"}, {ctScale, "edScaleFactor"}, {ctFaderToDB, "edFaderMin"},
                     {ctDBToFader, "edFaderMin"},         {ctFixedValue, "edFixedValue"}, {ctFilter, "memFilterValues"},
                     {ctStringReplace, "edSearchString"}};
  // Sizes are kept per type because each form is destroyed at the end of its loop pass, and the
  // heights are compared afterwards.
  std::map<TConversionType, QSize> opened;
  for (const auto& c : cases) {
    // Clearing the stored window state before each form makes it open at its page's own size
    // rather than at a size saved by an earlier form.
    WindowStateIni().EraseSection("EditValueConversion");
    TEditValueConversionForm form(nullptr, TValueConversion(c.Type));
    EXPECT_EQ(form.windowTitle(), "Edit Value Conversion");
    // The focus widget is looked up only under pcPages' current page, so a match shows that the
    // type selected the right page; FaderToDB and DBToFader both expect edFaderMin.
    EXPECT_TRUE(form.pcPages->currentWidget()->findChild<QWidget*>(c.Focus)) << c.Focus;
    opened[c.Type] = form.size();
  }
  // Each opens at the size of its own page: two number boxes take less room than the mapping table.
  EXPECT_LT(opened[ctScale].height(), opened[ctValueMapping].height());
  EXPECT_LT(opened[ctFixedValue].height(), opened[ctFilter].height());
}

TEST_F(ConversionEditorTest, NumbersFollowTheRegionalFormat)
{
  QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
  TEditValueConversionForm form(nullptr, ConversionFromJson(R"({"Type":"Scale","Factor":1.5,"Offset":2})"));
  EXPECT_EQ(form.edScaleFactor->text(), "1,5");
  form.edScaleFactor->setText("0,5");
  // A dot decimal is still accepted under the German default, so "-2.25" reads as -2.25, while
  // "0,5" reads as 0.5.
  form.edScaleOffset->setText("-2.25");  // the program's own form is taken too
  ASSERT_TRUE(form.TryOk());
  EXPECT_EQ(form.Conversion().ScaleFactor, 0.5);
  EXPECT_EQ(form.Conversion().ScaleOffset, -2.25);
}

TEST_F(ConversionEditorTest, ABoxWithoutANumberKeepsTheDialogOpen)
{
  // Only DBMin is set, so the other fields keep their defaults, and the last check shows that a
  // refused OK leaves Conversion() equal to this input.
  const TValueConversion input = ConversionFromJson(R"({"Type":"FaderToDB","DBMin":-100})");
  // The error names the box.
  const struct {
    const char* Box;
    const char* Field;
  } cases[] = {{"edFaderMin", "Min Fader Position"},
               {"edFaderMax", "Max Fader Position"},
               {"edFaderDBMax", "Max DB Value"},
               {"edFaderDBMin", "Min DB Value"}};
  for (const auto& [box, field] : cases) {
    // The errors are cleared on each pass, and a fresh form is built, so exactly one message for
    // the one bad box is expected.
    fPrompter.Clear();
    TEditValueConversionForm form(nullptr, input);
    form.findChild<QLineEdit*>(box)->setText("1x");
    EXPECT_FALSE(form.TryOk()) << box;
    EXPECT_NE(form.result(), QDialog::Accepted);
    EXPECT_EQ(fPrompter.Errors(), QStringList{QString("%1: '1x' is not a valid floating point value").arg(field)});
    EXPECT_EQ(Json(form.Conversion()), Json(input));
  }
}

TEST_F(ConversionEditorTest, MappingKeepsFilledRowsAndRefusesADuplicateKey)
{
  TEditValueConversionForm form(nullptr, ConversionFromJson(R"({"Type":"ValueMapping","Mapping":[{"From":"a","To":"1"}]})"));
  QTableWidget& grid = *form.vleValueMapping;
  // One filled pair plus a trailing empty row.
  ASSERT_EQ(grid.rowCount(), 2);  // the pair and an empty row to type into
  grid.setItem(1, 0, new QTableWidgetItem("b"));
  grid.setItem(1, 1, new QTableWidgetItem("2=3"));
  // After typing, the empty third row is left out of the result, and "2=3" is kept whole as a
  // value.
  ASSERT_EQ(grid.rowCount(), 3);  // typing into the last row adds another
  ASSERT_TRUE(form.TryOk());
  EXPECT_EQ(form.Conversion().ValueMapping,
            (std::vector<TStringPair>{{"a", "1"}, {"b", "2=3"}}));

  // The second form starts from the two accepted pairs, so row 2 is its empty row, and typing "a"
  // there duplicates the key in row 0.
  TEditValueConversionForm twice(nullptr, form.Conversion());
  twice.vleValueMapping->setItem(2, 0, new QTableWidgetItem("a"));
  EXPECT_FALSE(twice.TryOk());
  EXPECT_EQ(fPrompter.Errors(), QStringList{"A key with the name of \"a\" already exists"});
  // After the refused OK, Conversion still holds the two earlier pairs.
  EXPECT_EQ(twice.Conversion().ValueMapping.size(), 2u);

  twice.vleValueMapping->setCurrentCell(2, 0);
  // DeleteMappingRow acts on the current cell, so removing the duplicate row lets OK through with
  // the original pairs.
  twice.DeleteMappingRow();
  ASSERT_TRUE(twice.TryOk());
  EXPECT_EQ(twice.Conversion().ValueMapping, form.Conversion().ValueMapping);
}

TEST_F(ConversionEditorTest, FilterAndReplaceAreReadBackWithTheOtherSettingsKept)
{
  // SearchString belongs to StringReplace; setting it on a Filter shows that the editor writes
  // only the fields of the filter page.
  TValueConversion input = ConversionFromJson(R"({"Type":"Filter","Values":["x"]})");
  input.SearchString = "kept";
  TEditValueConversionForm form(nullptr, input);
  // Each line becomes one value, including the empty middle line: "1\n\n2" gives {"1", "", "2"}.
  form.memFilterValues->setPlainText("1\n\n2");
  form.cbFilterReturnBool->setChecked(true);
  ASSERT_TRUE(form.TryOk());
  EXPECT_EQ(form.Conversion().FilterValues, (std::vector<std::string>{"1", "", "2"}));
  EXPECT_TRUE(form.Conversion().FilterReturnBool);
  EXPECT_EQ(form.Conversion().SearchString, "kept");
  // Compiled for use: the edited filter works.
  bool goOn = true;
  // With FilterReturnBool on, processing "2", which is in the list, gives true.
  EXPECT_TRUE(form.Conversion().Process(TParameterValue::FromString("2"), goOn).ToBoolean());
}

// ---------------------------------------------------------------------------
// List editor

using ConversionListTest = RulesTest;

// Reads column 0 of each top-level row, which holds the summary of one conversion.
std::vector<std::string> Summaries(const TEditValueConversionsForm& iForm)
{
  std::vector<std::string> result;
  for (int i = 0; i < iForm.vstConversions->topLevelItemCount(); ++i)
    result.push_back(FromQString(iForm.vstConversions->topLevelItem(i)->text(0)));
  return result;
}

// Negate and Trigger have no settings and Scale has some; three different entries make every
// reordering visible.
std::vector<TValueConversion> ThreeConversions()
{
  return {TValueConversion(ctNegate), ConversionFromJson(R"({"Type":"Scale","Factor":2,"Offset":1})"),
          TValueConversion(ctTrigger)};
}

TEST_F(ConversionListTest, ShowsTheListAndGivesItBackUnchanged)
{
  const std::vector<TValueConversion> input = ThreeConversions();
  TEditValueConversionsForm form(nullptr, input);
  EXPECT_EQ(form.windowTitle(), "Edit Value Conversions");
  EXPECT_EQ(form.vstConversions->headerItem()->text(0), "Description");
  EXPECT_EQ(Summaries(form), (std::vector<std::string>{input[0].GetSummary(), input[1].GetSummary(), input[2].GetSummary()}));
  EXPECT_EQ(form.GetConversions(), input);

  QStringList captions;
  // The Add menu offers nine types, in this order.
  for (QAction* item : form.mnuAdd->actions()) captions << item->text();
  EXPECT_EQ(captions, (QStringList{"Negate", "Value mapping", "Linear scale", "Fader position to dB",
                                   "dB to fader position", "Fixed value", "Filter values", "String replace",
                                   "Convert to Trigger"}));
}

TEST_F(ConversionListTest, AddingTypesWithoutSettingsNeedsNoDialog)
{
  TEditValueConversionsForm form(nullptr, {});
  // An empty list has no focused row, so Edit and Delete are off.
  EXPECT_FALSE(form.acEdit->isEnabled());
  EXPECT_FALSE(form.acDelete->isEnabled());
  ASSERT_TRUE(form.AddConversion(ctTrigger));
  // The new conversion becomes the focused row 0; Edit stays disabled because Trigger has no
  // settings, while Delete is enabled.
  EXPECT_EQ(form.FocusedRow(), 0);
  EXPECT_FALSE(form.acEdit->isEnabled());
  EXPECT_TRUE(form.acDelete->isEnabled());
  EXPECT_FALSE(form.EditFocused());
  // Neither the add nor the refused edit opened a dialog.
  EXPECT_EQ(fPrompter.Prompts().size(), 0u);
}

TEST_F(ConversionListTest, AddingWithSettingsGoesThroughTheEditor)
{
  TEditValueConversionsForm form(nullptr, {});
  // Rejecting the editor cancels the add and leaves the list empty.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  EXPECT_FALSE(form.AddConversion(ctScale));
  EXPECT_TRUE(form.GetConversions().empty());

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditValueConversionForm&>(iDialog);
    editor.edScaleFactor->setText("3");
    // TryOk sets the result to Accepted when every box parses, and returning it passes that to
    // AddConversion.
    editor.TryOk();
    return editor.result();
  });
  ASSERT_TRUE(form.AddConversion(ctScale));
  ASSERT_EQ(form.GetConversions().size(), 1u);
  EXPECT_EQ(form.GetConversions()[0].ScaleFactor, 3);
  EXPECT_TRUE(form.acEdit->isEnabled());

  // Edit, then Cancel: nothing changes.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    dynamic_cast<TEditValueConversionForm&>(iDialog).edScaleFactor->setText("4");
    return int(QDialog::Rejected);
  });
  // EditFocused returns false on cancel, and the "4" typed in the editor is discarded.
  EXPECT_FALSE(form.EditFocused());
  EXPECT_EQ(form.GetConversions()[0].ScaleFactor, 3);
  // Every queued dialog was taken by a call that expected it.
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
}

TEST_F(ConversionListTest, DeleteAndMove)
{
  const std::vector<TValueConversion> input = ThreeConversions();
  struct {
    // From is the moved row, Target the row it is dropped on, and Before says whether it lands
    // before or after Target; Order gives input indices of the result. E.g. {0, 2, false} puts
    // Negate after Trigger: Scale, Trigger, Negate, that is {1, 2, 0}; {1, 1, false} leaves the
    // order as it is.
    int From, Target;
    bool Before;
    std::vector<int> Order;
  } const cases[] = {
      {0, 2, false, {1, 2, 0}}, {0, 2, true, {1, 0, 2}}, {2, 0, true, {2, 0, 1}},
      {2, 0, false, {0, 2, 1}}, {1, 1, false, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    // A fresh form for each case keeps the moves from adding up.
    TEditValueConversionsForm form(nullptr, input);
    form.MoveNode(c.From, c.Target, c.Before);
    std::vector<TValueConversion> expected;
    for (int i : c.Order) expected.push_back(input[static_cast<size_t>(i)]);
    EXPECT_EQ(form.GetConversions(), expected) << c.From << "->" << c.Target;
  }

  TEditValueConversionsForm form(nullptr, input);
  // DeleteFocused removes the focused row, here Scale at index 1.
  form.SetFocusedRow(1);
  form.DeleteFocused();
  EXPECT_EQ(form.GetConversions(), (std::vector<TValueConversion>{input[0], input[2]}));
}

} // namespace

/*
 * Tests the converter rule editor dialog, the destination editor, and the parameter pickers and
 * conversion dialogs they open. Each test builds a rule from JSON with RuleFromJson and opens a
 * form with no parent. Some tests pass no engine and some pass the fixture's engine, which
 * supplies captions and the picker's parameter list. The tests set controls or call the form's
 * slots directly, then compare GetRule or GetDestination as JSON. Nested dialogs are answered by
 * fPrompter, whose ExpectDialog callbacks are queued before the call that opens them and are used
 * in that order. Clipboard content is written through TClipboardWriter and read back with
 * ClipboardGetJSON.
 */
#include "App/RuleEditors.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Connections/TypeRegistry.h"
#include "GUI/Clipboard.h"
#include "App/ConversionEditors.h"
#include "GUI/JsonEditor.h"
#include "GUI/ItemPicker.h"
#include "GUI/ParameterPicker.h"
#include "GUI/ValueEntry.h"
#include "GUI/WindowFit.h"
#include "GUI/Foundation/GuiTestEnvironment.h"
#include "GUI/Foundation/Legibility.h"
#include "GUI/Foundation/ViewProbes.h"
#include "RulesTestSupport.h"
#include "support/TestUtil.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

namespace {

// Loads a whole rule from JSON text. Tests also use it to borrow a parsed conversion list from a
// rule that has nothing else.
TConverterRule RuleFromJson(const std::string& iJson)
{
  TConverterRule rule;
  rule.SetConfig(JsonObject(iJson));
  return rule;
}
// Serialises the rule's config, so that equality is checked on the stored form and a field the
// form drops or defaults shows up as a difference.
std::string Json(const TConverterRule& iRule)
{
  return iRule.GetConfig()->AsJSon(false, false);
}
std::string Json(const TRuleDestination& iDestination)
{
  return iDestination.GetConfig()->AsJSon(false, false);
}

// A rule that reaches every control: disabled with logging off, three destinations of which two
// carry conversions and one a feedback suppression, a two-step rule conversion list, a negated
// condition filter with an empty second value, and a multi-line script.
const char* const cRule = R"({
  "Enabled": false, "Description": "Mic on", "NoLogging": true, "Source": "A/in",
  "Destinations": [
    {"Parameter": "B/out1", "Conversions": [{"Type": "Negate"}], "FeedbackSuppression": 250},
    {"Parameter": "B/out2"},
    {"Parameter": "C/out3", "Conversions": [{"Type": "Scale", "Factor": 0.3, "Offset": 1}]}
  ],
  "Conversions": [{"Type": "ValueMapping", "Mapping": [{"From": "1", "To": "on"}]}, {"Type": "Trigger"}],
  "Condition": {"Parameter": "A/cond", "Filter": {"Type": "Filter", "Values": ["x", ""], "Negate": true}},
  "LUAScript": "if value then\n  return 1\nend"
})";

using RuleEditorTest = RulesTest;

TEST_F(RuleEditorTest, OkWithoutChangesGivesTheRuleBack)
{
  // The full rule and a minimal one with an empty source must both come back unchanged when OK is
  // pressed without any edits.
  for (const char* text : {cRule, R"({"Source": ""})"}) {
    const TConverterRule input = RuleFromJson(text);
    TEditConverterRuleForm form(nullptr, nullptr, input);
    EXPECT_EQ(form.windowTitle(), "Edit Rule");
    form.btnOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(Json(form.GetRule()), Json(input));
  }
}

TEST_F(RuleEditorTest, ControlsShowTheRule)
{
  const TConverterRule input = RuleFromJson(cRule);
  TEditConverterRuleForm form(nullptr, nullptr, input);
  EXPECT_EQ(form.edSource->text(), "A/in");
  // No engine is passed, so no caption can be found, and the captions show "?".
  EXPECT_EQ(form.lblSourceCaption->text(), "?");  // unknown to the cache
  EXPECT_EQ(form.lblCondition->text(), "?");
  // The filter values are joined with ", ", so the empty second value leaves a trailing separator:
  // "x" and "" give "x, ".
  EXPECT_EQ(form.edConditionFilter->text(), "x, ");
  // The expected text comes from GetConversionsSummary itself, so this checks which summary is
  // shown rather than its wording.
  EXPECT_EQ(FromQString(form.edConversions->text()), GetConversionsSummary(input.Conversions));
  EXPECT_FALSE(form.cbEnabled->isChecked());
  EXPECT_TRUE(form.cbNoLogging->isChecked());
  EXPECT_EQ(form.memLUAScript->toPlainText(), "if value then\n  return 1\nend");
  ASSERT_EQ(form.vstDestinations->topLevelItemCount(), 3);
  EXPECT_EQ(form.vstDestinations->topLevelItem(0)->text(0), "B/out1");
  // A destination's conversion summary is stored under cStaticTextRole on column 0. The row
  // without conversions has no value under that role at all.
  EXPECT_EQ(form.vstDestinations->topLevelItem(0)->data(0, cStaticTextRole).toString(), "Negate");
  EXPECT_FALSE(form.vstDestinations->topLevelItem(1)->data(0, cStaticTextRole).isValid());
}

TEST_F(RuleEditorTest, ConversionSummariesArePaintedAsGreyTextAfterThePaths)
{
  TEditConverterRuleForm form(nullptr, nullptr, RuleFromJson(cRule));
  form.resize(700, 700);
  form.show();
  // With no selection and no current row, the rows are painted with the normal palette, which the
  // grey-text probe relies on.
  form.vstDestinations->clearSelection();
  form.vstDestinations->setCurrentIndex({});
  QAbstractItemModel& model = *form.vstDestinations->model();
  EXPECT_TRUE(viewprobes::PaintsGreyAfterText(*form.vstDestinations, model.index(0, 0)));   // B/out1  Negate
  EXPECT_FALSE(viewprobes::PaintsGreyAfterText(*form.vstDestinations, model.index(1, 0)));  // no conversions
}

// It opens wide enough for its summaries, shown from their start, and at the
// size the user gave it last time.
TEST_F(RuleEditorTest, OpensAtASizeThatShowsItsSummariesAndRemembersTheUsersSize)
{
  // Erasing the saved section makes this first open use the dialog's own opening size and not a
  // size left behind by an earlier run.
  WindowStateIni().EraseSection("EditConverterRule");
  TConverterRule input = RuleFromJson(cRule);
  // Appending a Scale conversion taken from a second parsed rule makes the summary start with the
  // mapping and end with the scale, so both ends can be checked.
  input.Conversions.push_back(RuleFromJson(R"({"Conversions": [{"Type": "Scale", "Factor": 2, "Offset": 0}]})")
                                  .Conversions.front());
  QSize given;
  {
    TEditConverterRuleForm form(nullptr, nullptr, input);
    form.show();
    for (const std::string& problem : legibility::Problems(form)) ADD_FAILURE() << problem;
    QLineEdit& summary = *form.edConversions;
    EXPECT_TRUE(summary.text().startsWith("Value mapping")) << summary.text().toStdString();
    EXPECT_TRUE(summary.text().endsWith("(factor 2, offset 0)")) << summary.text().toStdString();
    // A width at least the text's horizontal advance means the whole summary fits without
    // scrolling.
    EXPECT_GE(summary.width(), summary.fontMetrics().horizontalAdvance(summary.text()));
    // Cursor position 0 means the box is scrolled to show the summary from its start.
    EXPECT_EQ(summary.cursorPosition(), 0);
    EXPECT_EQ(summary.toolTip(), summary.text());
    EXPECT_TRUE(legibility::SaveScreenshot(form, "dialog-rule-editor"));
    // Growing the dialog by 40 by 30 gives a size that differs from the opening one, so the second
    // dialog can only match it by remembering it.
    form.resize(form.width() + 40, form.height() + 30);
    given = form.size();
    form.reject();
  }
  // The first form has gone out of scope before this one is made, so its size can only come from
  // what the dialog stored for itself.
  TEditConverterRuleForm again(nullptr, nullptr, input);
  again.show();
  EXPECT_EQ(again.size(), given);
}

// "OK" compiles the script (never runs it): one that does not compile keeps
// the dialog open on the script's page with the cursor on the faulty line.
TEST_F(RuleEditorTest, OkRefusesALuaScriptThatDoesNotCompileAndShowsItsLine)
{
  // Error is the exact prompt expected, and it is empty when the script must be accepted. Line is
  // the 1-based line the cursor must land on.
  struct TCase {
    const char* Script;
    const char* Error;  // empty: accepted
    int Line;
  };
  // The os.exit case is accepted and the test process keeps running, which shows that OK only
  // compiles the script.
  const TCase cases[] = {
      {"", "", 0},
      {"os.exit(1)", "", 0},
      {"if value then\n  print(1)\nend end", "The LUA script does not compile: line 3: <eof> expected near 'end'", 3},
      {"print(1)\nx = = 2", "The LUA script does not compile: line 2: unexpected symbol near '='", 2},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Script);
    TConverterRule input = RuleFromJson(R"({"Source": "A/b"})");
    input.LUAScript = c.Script;
    TEditConverterRuleForm form(nullptr, nullptr, input);
    form.show();
    const QStringList before = fPrompter.Errors();
    form.btnOk->click();
    const QStringList after = fPrompter.Errors();
    // The first character is zero only for the empty Error string, which marks the accepted cases.
    if (*c.Error == 0) {
      EXPECT_EQ(form.result(), QDialog::Accepted);
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_NE(form.result(), QDialog::Accepted);
    EXPECT_TRUE(form.isVisible());
    // Exactly one new error is prompted for a script that does not compile.
    ASSERT_EQ(after.size(), before.size() + 1);
    EXPECT_EQ(after.last(), c.Error);
    EXPECT_EQ(form.pcMain->currentWidget(), form.memLUAScript);
    EXPECT_EQ(form.memLUAScript->textCursor().blockNumber(), c.Line - 1);
    EXPECT_EQ(form.focusWidget(), form.memLUAScript);
    // The rejected script stays in the editor as typed, so the user can correct it.
    EXPECT_EQ(form.GetRule().LUAScript, c.Script);
    form.reject();
  }
}

TEST_F(RuleEditorTest, PasteFollowsTheClipboard)
{
  TEditConverterRuleForm form(nullptr, nullptr, RuleFromJson(cRule));
  // After the clipboard is cleared, the paste action needs event processing before it notices the
  // change, hence the wait.
  QGuiApplication::clipboard()->clear();
  ASSERT_TRUE(ProcessEventsUntil([&] { return !form.acPaste->isEnabled(); }));
  auto* data = new QMimeData;
  // Only the parameter format is set, holding a JSON list with one path.
  data->setData(ToQString(cfParameter), "[\"X/y\"]");
  // The clipboard takes ownership of the MIME data, so it is not deleted here.
  QGuiApplication::clipboard()->setMimeData(data);  // the list's selection stays as it is
  EXPECT_TRUE(ProcessEventsUntil([&] { return form.acPaste->isEnabled(); }));
  QGuiApplication::clipboard()->clear();
  EXPECT_TRUE(ProcessEventsUntil([&] { return !form.acPaste->isEnabled(); }));
}

TEST_F(RuleEditorTest, AFilterOfAnotherTypeIsShownAndSavedAsAFilter)
{
  const TConverterRule input = RuleFromJson(R"({"Source": "A/b"})");
  TConverterRule odd = input;
  // The filter is given a non-filter type (Scale) with one value, which the condition box must
  // still show as filter values.
  odd.ConditionFilter.ConversionType = ctScale;
  odd.ConditionFilter.FilterValues = {"7"};
  TEditConverterRuleForm form(nullptr, nullptr, odd);
  EXPECT_EQ(form.edConditionFilter->text(), "7");
  // Reading the rule back normalises the condition filter's type to ctFilter.
  EXPECT_EQ(form.GetRule().ConditionFilter.ConversionType, ctFilter);
}

TEST_F(RuleEditorTest, EditingTheRuleLeavesTheCallersRuleAlone)
{
  const TConverterRule input = RuleFromJson(cRule);
  // The form gets this copy. After every edit below, the copy must still equal the input.
  TConverterRule callers = input;
  TEditConverterRuleForm form(nullptr, nullptr, callers);
  form.edSource->setText("X/y");
  form.SetFocusedDestination(0);
  // Deleting the focused first destination leaves two.
  form.DeleteDestinations();
  // The answer is queued before EditConditionFilter opens the dialog. The prompter hands it to the
  // next dialog in order.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditValueConversionForm&>(iDialog);
    EXPECT_EQ(editor.windowTitle(), "Edit Condition Value Filter");
    // Two lines of text become the two filter values "1" and "2".
    editor.memFilterValues->setPlainText("1\n2");
    editor.TryOk();
    return editor.result();
  });
  form.EditConditionFilter();
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditValueConversionsForm&>(iDialog);
    editor.SetFocusedRow(0);
    // Deleting row 0 removes the ValueMapping and leaves only the Trigger conversion.
    editor.DeleteFocused();
    editor.accept();
    return editor.result();
  });
  form.EditConversions();
  // Cancel marks the dialog as rejected, but GetRule below still reports the edited state of the
  // controls.
  form.btnCancel->click();
  EXPECT_EQ(form.result(), QDialog::Rejected);
  EXPECT_EQ(callers, input);

  const TConverterRule edited = form.GetRule();
  EXPECT_EQ(edited.Source, "X/y");
  EXPECT_EQ(edited.Destinations.size(), 2u);
  EXPECT_EQ(edited.ConditionFilter.FilterValues, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(form.edConditionFilter->text(), "1, 2");
  EXPECT_EQ(edited.Conversions, std::vector<TValueConversion>{TValueConversion(ctTrigger)});
  // Each dialog that opened had a queued answer.
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
}

TEST_F(RuleEditorTest, EditJsonReloadsTheControls)
{
  TEditConverterRuleForm form(nullptr, nullptr, RuleFromJson(cRule));
  form.show();
  // The typed description is not in any rule yet. The JSON editor must still see it, because it
  // shows the controls' state.
  form.edDescription->setText("typed");
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    // The editor shows the controls' state.
    EXPECT_TRUE(editor.seEditor->toPlainText().contains("typed"));
    editor.seEditor->setPlainText(
        R"({"Source": "J/s", "Destinations": [{"Parameter": "J/d"}], "Condition": {"Parameter": "J/c", "Filter": {"Type": "Filter", "Values": ["v"]}}})");
    editor.TrySave();
    return editor.result();
  });
  form.EditJson();
  EXPECT_EQ(form.edSource->text(), "J/s");
  EXPECT_EQ(form.edDescription->text(), "");
  ASSERT_EQ(form.vstDestinations->topLevelItemCount(), 1);
  EXPECT_EQ(form.GetRule().ConditionFilter.ConversionType, ctFilter);
  EXPECT_EQ(form.edConditionFilter->text(), "v");
  // The rule's own dialog stays open, undecided.
  EXPECT_TRUE(form.isVisible());
  // The form was never accepted, so it keeps the dialog's default result.
  EXPECT_EQ(form.result(), QDialog::Rejected);

  // Cancel in the JSON editor keeps the controls.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  form.EditJson();
  EXPECT_EQ(form.edSource->text(), "J/s");

  // A text that is no rule is refused, naming what is wrong, while the
  // editor stays open.
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    // Destinations is a string here and not a list, so saving must fail.
    editor.seEditor->setPlainText(R"({"Source": "K/s", "Destinations": "K/d"})");
    EXPECT_FALSE(editor.TrySave());
    return int(QDialog::Rejected);
  });
  form.EditJson();
  // The error names the offending field and its value.
  EXPECT_EQ(fPrompter.Errors(), QStringList{R"(Destinations "K/d" is not a list)"});
  EXPECT_EQ(form.edSource->text(), "J/s");
}

TEST_F(RuleEditorTest, InPlaceEditOfAPath)
{
  TEditConverterRuleForm form(nullptr, nullptr, RuleFromJson(cRule));
  // Setting an item's text, as an in-place edit does, changes the rule that GetRule returns.
  form.vstDestinations->topLevelItem(1)->setText(0, "Z/renamed");
  EXPECT_EQ(form.GetRule().Destinations[1].Parameter, "Z/renamed");
}

// ---------------------------------------------------------------------------
// Clipboard

std::vector<std::string> Paths(const TEditConverterRuleForm& iForm)
{
  // Collects the destination paths in list order, so a test can compare the order after a paste.
  std::vector<std::string> result;
  for (const TRuleDestination& destination : iForm.Destinations()) result.push_back(destination.Parameter);
  return result;
}

TEST_F(RuleEditorTest, CopyOfOneDestinationGivesItsPathAsText)
{
  const TConverterRule input = RuleFromJson(cRule);
  TEditConverterRuleForm form(nullptr, nullptr, input);
  // Copying one destination puts three formats on the clipboard: its path as plain text, its
  // config as a one-element JSON array, and a one-element parameter path list.
  form.SetFocusedDestination(0);
  ASSERT_TRUE(form.acCopy->isEnabled());
  form.CopyDestinations();
  EXPECT_EQ(QApplication::clipboard()->text(), "B/out1");
  EXPECT_EQ(ClipboardGetJSON(cfConverterConnectionRuleDestination)->AsJSon(false, false),
            "[" + Json(input.Destinations[0]) + "]");
  EXPECT_EQ(ClipboardGetJSON(cfParameter)->AsJSon(false, false), R"(["B/out1"])");
  // The form's own copy enables paste at once.
  EXPECT_TRUE(form.acPaste->isEnabled());
}

TEST_F(RuleEditorTest, PasteGoesBeforeTheFocusedDestination)
{
  const TConverterRule input = RuleFromJson(cRule);
  TEditConverterRuleForm source(nullptr, nullptr, input);
  source.SetFocusedDestination(2);
  // Cutting the last destination (C/out3) puts it on the clipboard and removes it from this form.
  source.CutDestinations();
  EXPECT_EQ(Paths(source), (std::vector<std::string>{"B/out1", "B/out2"}));

  TEditConverterRuleForm form(nullptr, nullptr, input);
  form.SetFocusedDestination(1);
  form.PasteDestinations();
  // The pasted destination is inserted before the focused index 1, so it becomes the new index 1.
  EXPECT_EQ(Paths(form), (std::vector<std::string>{"B/out1", "C/out3", "B/out2", "C/out3"}));
  EXPECT_EQ(form.Destinations()[1], input.Destinations[2]);  // conversions came along
  // The pasted row ends up selected.
  EXPECT_TRUE(form.vstDestinations->topLevelItem(1)->isSelected());

  // Two at once, in their order; with nothing focused at the end.
  auto two = NewPersistentArray();
  two->Add(input.Destinations[0].GetConfig());
  two->Add(input.Destinations[1].GetConfig());
  {
    TClipboardWriter writer;
    writer.SetJSON(cfConverterConnectionRuleDestination, two);
    // The writer publishes on Close, inside its own scope, before the forms read the clipboard.
    writer.Close();
  }
  TEditConverterRuleForm three(nullptr, nullptr, input);
  three.SetFocusedDestination(1);
  three.PasteDestinations();
  // Both destinations go in before index 1, in their clipboard order.
  EXPECT_EQ(Paths(three), (std::vector<std::string>{"B/out1", "B/out1", "B/out2", "B/out2", "C/out3"}));
  TEditConverterRuleForm end(nullptr, nullptr, RuleFromJson(R"({"Source": "A/in"})"));
  // A form with no destinations and no focus appends the pasted ones at the end.
  end.PasteDestinations();
  EXPECT_EQ(Paths(end), (std::vector<std::string>{"B/out1", "B/out2"}));
}

TEST_F(RuleEditorTest, PasteOfPathsAndOfBadData)
{
  const TConverterRule input = RuleFromJson(cRule);
  {
    TClipboardWriter writer;
    // Only paths are on the clipboard. With no focus set, each becomes a new destination at the
    // end of the list.
    writer.SetText(cfParameter, R"(["P/one", "P/two"])");
    writer.Close();
  }
  TEditConverterRuleForm form(nullptr, nullptr, input);
  form.PasteDestinations();
  EXPECT_EQ(Paths(form), (std::vector<std::string>{"B/out1", "B/out2", "C/out3", "P/one", "P/two"}));

  // Three bad payloads: a list with a non-object item, text that does not parse, and an object
  // where a list is needed.
  for (const char* bad : {"[1, {\"Parameter\": \"x\"}]", "{not json", "{\"Parameter\": \"x\"}"}) {
    {
      TClipboardWriter writer;
      writer.SetText(cfConverterConnectionRuleDestination, bad);
      writer.Close();
    }
    // Clearing the prompter makes the error count per case exactly one.
    fPrompter.Clear();
    TEditConverterRuleForm other(nullptr, nullptr, input);
    other.acPaste->trigger();  // the guarded slot shows the error
    EXPECT_EQ(fPrompter.Errors().size(), 1) << bad;
    EXPECT_EQ(other.Destinations(), input.Destinations) << bad;
  }

  // Plain text alone offers no rule format, so paste is disabled, and calling it directly leaves
  // the list as loaded.
  QApplication::clipboard()->setText("just text");
  TEditConverterRuleForm plain(nullptr, nullptr, input);
  EXPECT_FALSE(plain.acPaste->isEnabled());
  plain.PasteDestinations();
  EXPECT_EQ(plain.Destinations(), input.Destinations);
}

// ---------------------------------------------------------------------------
// Destination editor

using DestinationEditorTest = RulesTest;

TEST_F(DestinationEditorTest, OkWithoutChangesGivesTheDestinationBack)
{
  for (const char* text : {R"({"Parameter":"B/x","Conversions":[{"Type":"Negate"}],"FeedbackSuppression":250})",
                           R"({"Parameter":"B/y"})"}) {
    TRuleDestination input;
    input.SetConfig(JsonObject(text));
    TEditConverterRuleDestinationForm form(nullptr, nullptr, input);
    EXPECT_EQ(form.windowTitle(), "Edit Destination");
    // With no engine, this caption is empty, unlike the rule form, which shows "?".
    EXPECT_EQ(form.lblParameterCaption->text(), "");
    form.btnOk->click();
    EXPECT_EQ(form.result(), QDialog::Accepted);
    EXPECT_EQ(Json(form.GetDestination()), Json(input));
  }
}

TEST_F(DestinationEditorTest, FeedbackSuppressionBox)
{
  TRuleDestination input;
  input.Parameter = "B/x";
  struct {
    int32_t Stored;
    const char* Shown;
    const char* Typed;
    int32_t Read;
  } const cases[] = {{0, "", "", 0}, {250, "250", "1000", 1000}, {-5, "", "99999999999", 0}, {7, "7", "", 0}};
  for (const auto& c : cases) {
    input.FeedbackSuppression = c.Stored;
    TEditConverterRuleDestinationForm form(nullptr, nullptr, input);
    EXPECT_EQ(form.edFeedbackSuppression->text(), c.Shown);
    form.edFeedbackSuppression->setText(c.Typed);
    EXPECT_EQ(form.GetDestination().FeedbackSuppression, c.Read) << c.Typed;
  }
}

TEST_F(DestinationEditorTest, ConversionsAreEditedAsAList)
{
  TRuleDestination input;
  input.Parameter = "B/x";
  TEditConverterRuleDestinationForm form(nullptr, nullptr, input);
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditValueConversionsForm&>(iDialog);
    // AddConversion reports whether the conversion was added.
    EXPECT_TRUE(editor.AddConversion(ctNegate));
    editor.accept();
    return editor.result();
  });
  form.btnEditConversions->click();
  EXPECT_EQ(form.edConversions->text(), "Negate");
  EXPECT_EQ(form.GetDestination().Conversions, std::vector<TValueConversion>{TValueConversion(ctNegate)});
  // The input passed to the form keeps no conversions, because the form edits its own copy.
  EXPECT_EQ(input.Conversions.size(), 0u);
}

// ---------------------------------------------------------------------------
// With an engine: captions and the parameter picker

using RuleEditorEngineTest = RulesEngineTest;

TEST_F(RuleEditorEngineTest, CaptionsFollowThePaths)
{
  // The fixture's engine knows Desk/Fader1 with the caption "Fader 1", so captions can be checked
  // against it.
  TEditConverterRuleForm form(nullptr, fEngine.get(), RuleFromJson(R"({"Source": "Desk/Fader1"})"));
  EXPECT_EQ(form.lblSourceCaption->text(), "Fader 1");
  form.edCondition->setText("Desk/Fader1");
  EXPECT_EQ(form.lblCondition->text(), "Fader 1");
  form.edSource->setText("Desk/none");
  EXPECT_EQ(form.lblSourceCaption->text(), "?");
  // For an empty path no lookup is made, so the caption is empty and not "?".
  form.edCondition->setText("");
  EXPECT_EQ(form.lblCondition->text(), "") << "no path, nothing to ask about";

  TRuleDestination destination;
  destination.Parameter = "Desk/Fader1";
  TEditConverterRuleDestinationForm editor(nullptr, fEngine.get(), destination);
  EXPECT_EQ(editor.lblParameterCaption->text(), "Fader 1");
}

TEST_F(RuleEditorEngineTest, AddGoesThroughPickerAndDestinationEditor)
{
  TEditConverterRuleForm form(nullptr, fEngine.get(), RuleFromJson(cRule));
  // Cancel in the picker, then in the destination editor: nothing added.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  form.AddDestination();
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectParameterPathForm&>(iDialog);
    picker.edParameter->setText("Desk/Fader1");
    return int(QDialog::Accepted);
  });
  // The picker is accepted but the destination editor is rejected, so the list still has its three
  // destinations.
  fPrompter.ExpectDialog([](QDialog&) { return int(QDialog::Rejected); });
  form.AddDestination();
  EXPECT_EQ(form.Destinations().size(), 3u);

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectParameterPathForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Add Destination Parameter");
    // For adding, the picker starts with no path.
    EXPECT_EQ(picker.GetParameterPath(), "");
    picker.edParameter->setText("Desk/Fader1");
    return int(QDialog::Accepted);
  });
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TEditConverterRuleDestinationForm&>(iDialog);
    EXPECT_EQ(editor.edParameter->text(), "Desk/Fader1");
    editor.edFeedbackSuppression->setText("40");
    return int(QDialog::Accepted);
  });
  form.AddDestination();
  ASSERT_EQ(form.Destinations().size(), 4u);
  EXPECT_EQ(form.Destinations()[3].Parameter, "Desk/Fader1");
  EXPECT_EQ(form.Destinations()[3].FeedbackSuppression, 40);
  // The new destination is appended at index 3 and gets the focus.
  EXPECT_EQ(form.FocusedDestination(), 3);

  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& picker = dynamic_cast<TSelectParameterPathForm&>(iDialog);
    EXPECT_EQ(picker.windowTitle(), "Select Source Parameter");
    // The source picker starts on the current source, A/in.
    EXPECT_EQ(picker.GetParameterPath(), "A/in");
    picker.edParameter->setText("Desk/Fader1");
    return int(QDialog::Accepted);
  });
  form.btnSelectSource->click();
  EXPECT_EQ(form.edSource->text(), "Desk/Fader1");
  EXPECT_EQ(fPrompter.UnexpectedCount(), 0u);
  // Every queued answer was used and no dialog arrived without one.
  EXPECT_EQ(fPrompter.UnusedAnswerCount(), 0u);
}

// The paths of a studio are long ("emberplusconsumer-50CD780E/Root/Faders/1"):
// the rule and destination editors open with room for the longest path the
// engine knows, whatever the rule holds now.
TEST_F(RuleEditorEngineTest, PathBoxesOpenWideEnoughForTheLongestKnownPath)
{
  const std::string longest = "emberplusconsumer-50CD780E/Root/Faders/1";
  // Registers two parameters under that connection ID. The longest known path is the ID, a slash
  // and "Root/Faders/1".
  fEngine->ParameterCache().SetStaticParameters(
      "emberplusconsumer-50CD780E", {TParameterInfo::Create("Root/Faders/1", "Fader 1", "", {}, paReadWrite),
                                     TParameterInfo::Create("Root/Mute", "Mute", "", {}, paReadWrite)});
  EXPECT_EQ(fEngine->ParameterCache().GetLongestParameterPath(), longest);
  for (const char* section : {"EditConverterRule", "EditConverterRuleDestination"}) WindowStateIni().EraseSection(section);

  // Puts the longest path in the box, scrolls to its start, lets layout settle, and then checks
  // that the box is wide enough for the whole text.
  auto wholePath = [&](QLineEdit& iBox) {
    iBox.setText(ToQString(longest));
    iBox.setCursorPosition(0);
    QApplication::processEvents();
    return iBox.width() >= TextWidthNeeded(iBox);
  };
  // The rule holds a short source, so the width must come from the engine's longest known path and
  // not from the rule's content.
  TEditConverterRuleForm rule(nullptr, fEngine.get(), RuleFromJson(R"({"Source": "Desk/Fader1"})"));
  rule.show();
  QApplication::processEvents();
  EXPECT_TRUE(wholePath(*rule.edSource)) << rule.width();
  EXPECT_TRUE(wholePath(*rule.edCondition)) << rule.width();
  EXPECT_TRUE(legibility::SaveScreenshot(rule, "dialog-rule-editor-long-path"));
  rule.reject();

  TRuleDestination destination;
  destination.Parameter = "Desk/Fader1";
  TEditConverterRuleDestinationForm editor(nullptr, fEngine.get(), destination);
  editor.show();
  QApplication::processEvents();
  EXPECT_TRUE(wholePath(*editor.edParameter)) << editor.width();
  editor.reject();
}

// Every dialog a rule is edited with, and the pickers, at the size they open
// at: nothing cut, whole titles and summaries; and a picture of each.
TEST_F(RuleEditorEngineTest, RuleDialogsAndPickersAreLegibleAtTheSizeTheyOpenAt)
{
  // Erasing the saved sizes makes each dialog below open at its own opening size.
  for (const char* section : {"EditConverterRuleDestination", "EditValueConversions", "EditValueConversion",
                              "SelectParameter", "SelectItem", "EditParameterValue"})
    WindowStateIni().EraseSection(section);
  const std::vector<TValueConversion> conversions =
      RuleFromJson(R"({"Conversions": [{"Type": "Scale", "Factor": 2, "Offset": 0}, {"Type": "Negate"},
                                       {"Type": "ValueMapping", "Mapping": [{"From": "1", "To": "on"}]}]})")
          .Conversions;
  // Shows the dialog, reports every legibility problem, checks that each visible read-only line
  // edit (the summaries) is not cut, saves a picture, and closes the dialog.
  auto check = [](QDialog& ioDialog, const std::string& iName) {
    SCOPED_TRACE(iName);
    ioDialog.show();
    for (const std::string& problem : legibility::Problems(ioDialog)) ADD_FAILURE() << problem;
    for (QLineEdit* box : ioDialog.findChildren<QLineEdit*>())
      if (box->isReadOnly() && box->isVisible()) {
        EXPECT_GE(box->width(), TextWidthNeeded(*box)) << box->text().toStdString() << " is cut";
      }
    EXPECT_TRUE(legibility::SaveScreenshot(ioDialog, iName));
    ioDialog.reject();
  };

  TRuleDestination destination;
  destination.Parameter = "Desk/Fader1";
  destination.Conversions = conversions;
  {
    TEditConverterRuleDestinationForm form(nullptr, fEngine.get(), destination);
    check(form, "dialog-edit-destination");
  }
  {
    // A summary that grows while the dialog is open stays whole.
    destination.Conversions.clear();
    TEditConverterRuleDestinationForm form(nullptr, fEngine.get(), destination);
    form.show();
    fPrompter.ExpectDialog([&](QDialog& iDialog) {
      auto& editor = dynamic_cast<TEditValueConversionsForm&>(iDialog);
      for (int i = 0; i < 12; ++i) EXPECT_TRUE(editor.AddConversion(ctNegate));
      editor.accept();
      return editor.result();
    });
    form.btnEditConversions->click();
    QApplication::processEvents();
    EXPECT_GE(form.edConversions->width(), TextWidthNeeded(*form.edConversions)) << form.edConversions->text().toStdString();
  }
  {
    TEditValueConversionsForm form(nullptr, conversions);
    check(form, "dialog-edit-value-conversions");
  }
  // One dialog for each conversion type, each picture named by the type's key.
  for (TConversionType type : TEnum<TConversionType>::Values()) {
    TEditValueConversionForm form(nullptr, TValueConversion(type));
    check(form, "dialog-edit-value-conversion-" + std::string(TEnum<TConversionType>::ToKey(type)));
  }
  {
    // Names without captions (as a Dummy connection has them), long ones:
    // every row shows its whole name.
    const std::string console = "studio-a-main-console-dummy";
    std::vector<TParameterInfo> parameters;
    for (const char* name : {"Root/Faders/1/Level", "Root/Faders/12/Level", "Root/Channels/Input-12/EQ/Band-3/Gain"})
      parameters.push_back(TParameterInfo::Create(name, "", "", TParameterValueDefinition::NewInteger(), paReadWrite));
    fEngine->ParameterCache().SetStaticParameters(console, parameters);
    // Two connections are offered, the picker starts on the console's first fader, and paWrite is
    // passed as the access filter.
    TSelectParameterPathForm picker(nullptr, {{.ID = "Desk", .Description = "Desk"}, {.ID = console, .Description = "Console"}},
                                    fEngine->ParameterCache(), console + "/Root/Faders/1/Level", paWrite);
    picker.setWindowTitle("Select Destination Parameter");
    picker.show();
    QTreeView& list = *picker.vstParameters;
    // The list shows the console's three parameters.
    ASSERT_EQ(list.model()->rowCount(), 3);
    for (int row = 0; row < 3; ++row) {
      const QModelIndex index = list.model()->index(row, TParameterListModel::colID);
      const QString name = index.data().toString();
      // Each name cell must hold the name's text plus an icon at least 16 pixels wide.
      EXPECT_GE(list.visualRect(index).width(),
                list.fontMetrics().horizontalAdvance(name) + list.iconSize().expandedTo(QSize(16, 16)).width())
          << name.toStdString() << " is cut";
    }
    check(picker, "dialog-select-parameter");
  }
  {
    TSelectSingleItemForm picker(nullptr);
    picker.setWindowTitle("Select Connection Type Of This Device");
    picker.SetItems({"Item one", "Item two"});
    // The items are set after construction, so the window is fitted to them before it is shown.
    FitWindowToContent(picker);
    check(picker, "dialog-select-item");
  }
  {
    TEditParameterValueForm entry(nullptr, TParameterValue::FromInteger(5), TParameterValueDefinition::NewInteger());
    entry.SetParameter("emberplusconsumer-50CD780E",
                       TParameterInfo::Create("Root/Faders/1", "Fader 1", "", {}, paReadWrite));
    check(entry, "dialog-set-parameter-value");
  }
}

} // namespace

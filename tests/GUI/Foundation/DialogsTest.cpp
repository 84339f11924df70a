// JSON editor, settings dialog and connection type picker.

#include "Classes/Program/Globals.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Connections/TypeRegistry.h"
#include "App/ConnectionTypePicker.h"
#include "GUI/JsonEditor.h"
#include "GUI/ScriptedPrompter.h"
#include "App/SettingsDialog.h"
#include "GuiTestEnvironment.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The sample holds an integer, a float, an array, a nested object, null and non-ASCII text, so
// round trips cover each kind of value.
IPersistentObjectPtr SampleConfig()
{
  return ParsePersistentStorage(R"({"ID": "dhd1", "Port": 2008, "Ratio": 0.25, "Tags": ["a", "b"],
                                    "Nested": {"On": true, "None": null}, "Text": "Grüße"})")
      ->AsObject();
}

// ---------------------------------------------------------------------------
// JSON editor

TEST(JsonEditor, OkWithoutChangesReturnsAnEqualObject)
{
  TScriptedPrompter prompter;
  // Prompts go to the scripted prompter, so the test can check that OK without changes shows none.
  TPrompterOverride use(prompter);
  IPersistentObjectPtr given = SampleConfig();
  TConfigEditorForm editor(nullptr, given);
  EXPECT_EQ(editor.windowTitle(), "Edit JSON");
  editor.btnOk->click();
  EXPECT_EQ(editor.result(), QDialog::Accepted);
  // Equals compares content, since the editor returns its own object.
  EXPECT_TRUE(editor.Config()->Equals(given));
  EXPECT_TRUE(prompter.Prompts().empty());
}

TEST(JsonEditor, EditedTextBecomesTheConfigAndTheCallersObjectStaysAsItWas)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  IPersistentObjectPtr given = SampleConfig();
  // The caller's JSON is taken first to show that editing the text does not touch the object
  // passed in.
  const std::string before = given->AsJSon(false, false);
  TConfigEditorForm editor(nullptr, given);
  editor.seEditor->setPlainText(R"({"ID": "dhd2", "Tags": ["c"]})");
  EXPECT_EQ(editor.acSave->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_S));
  editor.acSave->trigger();  // "Save" closes like "OK"
  EXPECT_EQ(editor.result(), QDialog::Accepted);
  // Keys keep the order in which they were typed.
  EXPECT_EQ(editor.Config()->AsJSon(false, false), R"({"ID":"dhd2","Tags":["c"]})");
  EXPECT_EQ(given->AsJSon(false, false), before);
}

TEST(JsonEditor, TextThatIsNoObjectIsRefusedAndTheDialogStaysOpen)
{
  // The message says where the text stops being JSON, counted in characters.
  const struct {
    const char* Text;
    const char* Where;
  } refused[] = {
      {R"(["an", "array"])", "line 1, column 1: "},
      {R"({"ID": )", "line 1, column 8: "},
      {"", "line 1, column 1: "},
      {"42", "line 1, column 1: "},
      {R"({"a": 1} trailing)", "line 1, column 12: "},  // "tra" stops being "true" there
      {"{\n  \"ID\": \"x\",\n  \"Größe\": 12x\n}", "line 3, column 14: "},
  };
  // Each text gets a fresh prompter and editor, so every case must give exactly one error of its
  // own.
  for (const auto& [text, where] : refused) {
    SCOPED_TRACE(text);
    TScriptedPrompter prompter;
    TPrompterOverride use(prompter);
    IPersistentObjectPtr given = SampleConfig();
    TConfigEditorForm editor(nullptr, given);
    editor.show();
    editor.seEditor->setPlainText(QString::fromUtf8(text));
    editor.btnOk->click();
    EXPECT_TRUE(editor.isVisible());
    EXPECT_EQ(editor.result(), QDialog::Rejected);
    EXPECT_EQ(prompter.Errors().size(), 1);
    EXPECT_TRUE(prompter.Errors().value(0).startsWith(QString::fromUtf8(where))) << prompter.Errors().value(0).toStdString();
    // The message must hold more than the position, that is, a description after it.
    EXPECT_GT(prompter.Errors().value(0).size(), qsizetype(std::strlen(where)));
    // The refused text stays in the editor so it can be corrected.
    EXPECT_EQ(editor.seEditor->toPlainText(), QString::fromUtf8(text));
    EXPECT_TRUE(editor.Config()->Equals(given));
  }
}

// No prompter is installed here, so the editor is cancelled without showing any prompt.
TEST(JsonEditor, CancelKeepsTheCopyAndBoundsGoToTheirSection)
{
  WindowStateIni().EraseSection("ConfigEditor");
  IPersistentObjectPtr given = SampleConfig();
  {
    TConfigEditorForm editor(nullptr, given);
    editor.show();
    editor.setGeometry(30, 40, 500, 400);
    editor.seEditor->setPlainText("{}");
    editor.btnCancel->click();
    EXPECT_EQ(editor.result(), QDialog::Rejected);
    EXPECT_TRUE(editor.Config()->Equals(given));
  }
  EXPECT_EQ(WindowStateIni().ReadInteger("ConfigEditor", "Width", -1), 500);
  TConfigEditorForm again(nullptr, given);
  again.show();
  // A new editor takes the saved size.
  EXPECT_EQ(again.geometry().size(), QSize(500, 400));
}

TEST(JsonEditor, FindSelectsTheNextOccurrenceAndWraps)
{
  TScriptedPrompter prompter;
  TPrompterOverride use(prompter);
  TConfigEditorForm editor(nullptr, SampleConfig());
  // The search text comes from the scripted input answer.
  prompter.ExpectInput(QString("Port"));
  editor.Find();
  EXPECT_EQ(editor.seEditor->textCursor().selectedText(), "Port");
  prompter.ExpectInput(QString("Port"));
  // "Port" occurs once in the sample, so the second search wraps to the start and selects the same
  // word.
  editor.Find();  // only one occurrence: found again from the start
  EXPECT_EQ(editor.seEditor->textCursor().selectedText(), "Port");
  prompter.ExpectInput(QString("missing"));
  editor.Find();
  EXPECT_EQ(prompter.Messages(), (QStringList{"Search string \"missing\" not found."}));
}

TEST(JsonHighlighter, TellsKeysFromValues)
{
  using H = TJsonHighlighter;
  // The line mixes a key, each value kind, an array and a trailing unknown word.
  const QString line = R"(  "Key": "value", "n": -1.5e3, "b": true, "x": [null] oops)";
  std::vector<std::pair<H::TTokenKind, QString>> tokens;
  // Tokens hold a start and a length in the line; the spaces between them give no token.
  for (const H::TToken& token : H::Tokenize(line)) tokens.emplace_back(token.Kind, line.mid(token.Start, token.Length));
  const std::vector<std::pair<H::TTokenKind, QString>> expected = {
      {H::tkKey, "\"Key\""},     {H::tkPunctuation, ":"}, {H::tkString, "\"value\""}, {H::tkPunctuation, ","},
      {H::tkKey, "\"n\""},       {H::tkPunctuation, ":"}, {H::tkNumber, "-1.5e3"},    {H::tkPunctuation, ","},
      {H::tkKey, "\"b\""},       {H::tkPunctuation, ":"}, {H::tkLiteral, "true"},     {H::tkPunctuation, ","},
      {H::tkKey, "\"x\""},       {H::tkPunctuation, ":"}, {H::tkPunctuation, "["},    {H::tkLiteral, "null"},
      {H::tkPunctuation, "]"},   {H::tkError, "oops"}};
  EXPECT_EQ(tokens, expected);

  // Escaped quotes stay inside the string; an unclosed string is an error to the end.
  auto kinds = [](const QString& iLine) {
    std::vector<H::TTokenKind> result;
    for (const H::TToken& token : H::Tokenize(iLine)) result.push_back(token.Kind);
    return result;
  };
  // The escaped quote does not end the key, so the whole "a\"b" is one key token.
  EXPECT_EQ(kinds(R"("a\"b": 1)"), (std::vector<H::TTokenKind>{H::tkKey, H::tkPunctuation, H::tkNumber}));
  // An unclosed string is a single error token up to the end of the line, including the backslash.
  EXPECT_EQ(kinds(R"("open \)"), (std::vector<H::TTokenKind>{H::tkError}));
}

// ---------------------------------------------------------------------------
// Settings dialog

TGlobalSettings SampleSettings(int iPort, bool iUseTLS)
{
  // The values are given in the order Host, Port, UseTLS, User, Password, ClientPrefix, Prefix, as
  // the checks in the next test read them back.
  TGlobalSettings settings;
  settings.MQTTSettings = {"broker.local", iPort, iUseTLS, "user", "secret", "studio-", "ordalink/"};
  return settings;
}

TEST(SettingsDialog, ShowsAndReturnsEverySetting)
{
  const TGlobalSettings given = SampleSettings(1884, false);
  TEditSettingsForm form(nullptr, given);
  EXPECT_EQ(form.windowTitle(), "Settings");
  EXPECT_EQ(form.edMQTTPort->text(), "1884");
  EXPECT_EQ(form.edMQTTPassword->echoMode(), QLineEdit::Password);
  // GetSettings reads the controls, so an untouched dialog returns settings equal to those given.
  EXPECT_EQ(form.GetSettings().GetConfig()->AsJSon(false, false), given.GetConfig()->AsJSon(false, false));

  form.edMQTTHost->setText("127.0.0.1");
  form.edMQTTUser->setText("u2");
  form.edMQTTPassword->setText("p2");
  form.edMQTTClientPrefix->setText("c2");
  form.edMQTTPrefix->setText("t2/");
  form.edMQTTPort->setText("1999");
  // GetSettings reflects the edit controls at any time, without OK.
  const TMQTTSettings mqtt = form.GetSettings().MQTTSettings;
  EXPECT_EQ(mqtt.Host, "127.0.0.1");
  EXPECT_EQ(mqtt.Port, 1999);
  EXPECT_EQ(mqtt.User, "u2");
  EXPECT_EQ(mqtt.Password, "p2");
  EXPECT_EQ(mqtt.ClientPrefix, "c2");
  EXPECT_EQ(mqtt.Prefix, "t2/");
}

// Toggling TLS changes the port only between the standard 1883 and 8883; any other port, such as
// 1884 or 8884, is kept.
TEST(SettingsDialog, UseTlsSwapsOnlyTheStandardPorts)
{
  struct TCase {
    int Port;
    bool UseTLS;
    QString AfterFirstClick;
    QString AfterSecondClick;
  } cases[] = {
      {1883, false, "8883", "1883"},
      {8883, true, "1883", "8883"},
      {1884, false, "1884", "1884"},
      {8884, true, "8884", "8884"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Port);
    TEditSettingsForm form(nullptr, SampleSettings(c.Port, c.UseTLS));
    form.cbMQTTUseTLS->click();
    EXPECT_EQ(form.cbMQTTUseTLS->isChecked(), !c.UseTLS);
    EXPECT_EQ(form.edMQTTPort->text(), c.AfterFirstClick);
    form.cbMQTTUseTLS->click();
    EXPECT_EQ(form.edMQTTPort->text(), c.AfterSecondClick);
    // After two clicks the check box is back where it started.
    EXPECT_EQ(form.GetSettings().MQTTSettings.UseTLS, c.UseTLS);
  }
}

TEST(SettingsDialog, EmptyOrOversizedPortGives1883)
{
  // The empty text and a number beyond int range both give 1883.
  for (const char* text : {"", "99999999999"}) {
    TEditSettingsForm form(nullptr, SampleSettings(1884, false));
    form.edMQTTPort->setText(text);
    EXPECT_EQ(form.GetSettings().MQTTSettings.Port, 1883) << text;
  }
  TEditSettingsForm form(nullptr, SampleSettings(1884, false));
  QTest::keyClicks(form.edMQTTPort, "x");  // digits only
  EXPECT_EQ(form.edMQTTPort->text(), "1884");
}

// ---------------------------------------------------------------------------
// Type picker

template <int N>
struct TPickerConfig final : TConnectionConfigDataClass<TPickerConfig<N>, TBaseConnectionConfigData> {
  // The ternaries give four distinct types from one template. "studio" and "Studio" differ only in
  // case, and "Generic" is used twice.
  static constexpr std::string_view ClassID = N == 0 ? "T0" : N == 1 ? "T1" : N == 2 ? "T2" : "T3";
  static constexpr std::string_view ClassCategory = N == 0 ? "studio" : N == 1 ? "Generic" : N == 2 ? "Studio" : "Generic";
  static constexpr std::string_view ClassDescription = N == 0 ? "Zeta" : N == 1 ? "Beta" : N == 2 ? "Alpha" : "Able";
};
// One connection class serves all four picker types.
struct TPickerConnection : TConnectionOf<TBaseConnectionConfigData, TBaseConnection> {
  using TConnectionOf::TConnectionOf;
};

// Registration order T0 to T3 is the order that types keep within a category.
TConnectionTypeRegistry PickerRegistry()
{
  TConnectionTypeRegistry registry;
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TPickerConnection, TPickerConfig<0>>());
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TPickerConnection, TPickerConfig<1>>());
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TPickerConnection, TPickerConfig<2>>());
  registry.RegisterConnectionType(TConnectionTypeInfo::Create<TPickerConnection, TPickerConfig<3>>());
  return registry;
}

TEST(TypePicker, CategoriesSortedIgnoringCaseTypesInRegistrationOrder)
{
  const TConnectionTypeRegistry registry = PickerRegistry();
  TSelectConnectionTypeForm form(nullptr, registry);
  EXPECT_EQ(form.windowTitle(), "Select Connection Type");
  QStringList tree;
  for (int i = 0; i < form.vstTypes->topLevelItemCount(); ++i) {
    QTreeWidgetItem* category = form.vstTypes->topLevelItem(i);
    tree << category->text(0);
    // Each type is indented under its category so the whole tree compares as one list.
    for (int j = 0; j < category->childCount(); ++j) tree << "  " + category->child(j)->text(0);
  }
  // "studio" and "Studio" are two categories (each value once), sorted side by side.
  EXPECT_EQ(tree, (QStringList{"Generic", "  Beta", "  Able", "studio", "  Zeta", "Studio", "  Alpha"}));
}

TEST(TypePicker, OkOnlyForATypeNode)
{
  const TConnectionTypeRegistry registry = PickerRegistry();
  TSelectConnectionTypeForm form(nullptr, registry);
  EXPECT_FALSE(form.btnOk->isEnabled());
  EXPECT_EQ(form.GetSelectedTypeInfo(), nullptr);

  QTreeWidgetItem* generic = form.vstTypes->topLevelItem(0);
  // The second child of "Generic" is Able, registered as T3.
  form.vstTypes->setCurrentItem(generic->child(1));
  EXPECT_TRUE(form.btnOk->isEnabled());
  ASSERT_NE(form.GetSelectedTypeInfo(), nullptr);
  EXPECT_EQ(form.GetSelectedTypeInfo()->ID, "T3");

  form.vstTypes->setCurrentItem(generic);
  EXPECT_FALSE(form.btnOk->isEnabled());
  EXPECT_EQ(form.GetSelectedTypeInfo(), nullptr);
  // Double-clicking a category neither accepts nor closes the dialog.
  emit form.vstTypes->itemDoubleClicked(generic, 0);  // category: stays open
  EXPECT_EQ(form.result(), QDialog::Rejected);

  // Top-level item 2 is "Studio", whose only child is Alpha, registered as T2.
  form.vstTypes->setCurrentItem(form.vstTypes->topLevelItem(2)->child(0));
  emit form.vstTypes->itemDoubleClicked(form.vstTypes->currentItem(), 0);
  EXPECT_EQ(form.result(), QDialog::Accepted);
  EXPECT_EQ(form.GetSelectedTypeInfo()->ID, "T2");

  // With nothing selected, OK is disabled again.
  form.vstTypes->clearSelection();
  EXPECT_FALSE(form.btnOk->isEnabled());
}

} // namespace

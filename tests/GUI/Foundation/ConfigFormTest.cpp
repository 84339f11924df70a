// Configuration dialog bases: the copy contract, validation, "Edit JSON...",
// the registry and what the dialogs remember.

#include "Classes/Program/Globals.h"
#include "Classes/Storage/PersistentStorage.h"
#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/JsonEditor.h"
#include "GUI/ScriptedPrompter.h"
#include "GuiTestEnvironment.h"
#include "support/TestConnection.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include <gtest/gtest.h>

namespace {

// A TCP-style configuration for the TCP dialog base.
class TTcpTestConfigData final
    : public TConnectionConfigDataClass<TTcpTestConfigData, TBaseParameterConnectionConfigData> {
public:
  // The class ID, category and description name this test type to the registry and to the dialog
  // caption.
  static constexpr std::string_view ClassID = "TcpTest";
  static constexpr std::string_view ClassCategory = "Internal";
  static constexpr std::string_view ClassDescription = "TCP Test Connection";

  std::string Host = "127.0.0.1";
  int Port = 2008;

  // The table is built once, on first call, as the inherited parameter settings plus Host and
  // Port. The "Port:" caption is also the prefix of the port's validation error.
  static const TSettingsTable& SettingsTable()
  {
    using T = TTcpTestConfigData;
    static const TSettingsTable cTable = ExtendSettings(TBaseParameterConnectionConfigData::SettingsTable(), {
        Setting("Host", &T::Host, std::string("127.0.0.1")).Caption("IP/Hostname:").Group("Network Connection"),
        Setting("Port", &T::Port, 2008).Caption("Port:").Group("Network Connection"),
    });
    return cTable;
  }
};

using TTcpTestConfigForm = TBaseTCPConnectionConfigFormT<TTcpTestConfigData>;

// A type's own dialog: one more check after the inherited ones.
class TTestConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TTestConnectionConfigData;
  using TBaseParameterConnectionConfigForm::TBaseParameterConnectionConfigForm;

protected:
  // The inherited checks run first; the description check runs only when they pass, so at most one
  // message is shown per OK.
  std::string Validate() override
  {
    std::string message = TBaseParameterConnectionConfigForm::Validate();
    if (message.empty() && edDescription->text().isEmpty()) message = "Description must not be empty.";
    return message;
  }
};

// Compact JSON of the whole configuration, used to prove that an object was or was not changed.
std::string Json(const TBaseConnectionConfigData& iData)
{
  return iData.GetConfig()->AsJSon(false, false);
}

class ConfigForm : public ::testing::Test {
protected:
  // fUse routes every prompt to fPrompter for the fixture's lifetime. fPrompter is declared first,
  // so it exists before fUse is built from it.
  ConfigForm() : fUse(fPrompter)
  {
    // Sample values for each kind of control: text, combo boxes, check boxes and the MQTT bridge
    // page.
    fData.SetConfig(ParsePersistentStorage(R"({"ID": "test1", "Description": "First", "Location": "Studio A",
        "Group": "Audio", "DebugLog": true, "StatusParameters": true, "Echo": true,
        "MQTT": {"Enabled": true, "ClientID": "", "TopicPrefix": "t/"}})")->AsObject());
    fRegistry.Register<TTestConfigForm, TTestConnectionConfigData>();
    fRegistry.Register<TTcpTestConfigForm, TTcpTestConfigData>();
  }
  // Any prompt no test asked for fails the test that caused it.
  ~ConfigForm() override { EXPECT_EQ(fPrompter.UnexpectedCount(), 0u); }

  // Forms are made through the registry, as the application does. iIsNew decides whether the last
  // page is reopened.
  std::unique_ptr<TBaseConnectionConfigForm> Create(TBaseConnectionConfigData& ioData, bool iIsNew = false)
  {
    return fRegistry.CreateForm(nullptr, fEnvironment, ioData, iIsNew);
  }

  TScriptedPrompter fPrompter;
  TPrompterOverride fUse;
  TConnectionConfigFormRegistry fRegistry;
  TConnectionFormEnvironment fEnvironment;
  TTestConnectionConfigData fData;
};

TEST_F(ConfigForm, CancelAfterEditingLeavesTheCallersObjectUnchanged)
{
  // The snapshot is taken before the dialog exists, so the check covers anything the dialog does
  // to the caller's object.
  const std::string before = Json(fData);
  auto form = Create(fData);
  form->edID->setText("renamed");
  form->edDescription->setText("changed");
  form->cbDebugLog->setChecked(false);
  form->btnCancel->click();
  EXPECT_EQ(form->result(), QDialog::Rejected);
  EXPECT_EQ(Json(fData), before);
}

TEST_F(ConfigForm, OkCopiesTheEditsIntoTheCallersObject)
{
  auto form = Create(fData);
  auto* dialog = dynamic_cast<TTestConfigForm*>(form.get());
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(dialog->edID->text(), "test1");
  EXPECT_EQ(dialog->cbLocation->currentText(), "Studio A");
  EXPECT_TRUE(dialog->cbStatusParameters->isChecked());
  EXPECT_TRUE(dialog->cbMQTTEnabled->isChecked());
  dialog->edID->setText("test2");
  dialog->cbGroup->setEditText("Video");
  dialog->edMQTTClientID->setText("client");
  dialog->cbStatusParameters->setChecked(false);
  dialog->btnOk->click();
  EXPECT_EQ(dialog->result(), QDialog::Accepted);
  EXPECT_EQ(fData.ID, "test2");
  EXPECT_EQ(fData.Group, "Video");
  EXPECT_EQ(fData.MQTTClientID, "client");
  EXPECT_FALSE(fData.StatusParameters);
  EXPECT_TRUE(fData.Echo);  // fields without controls pass through
}

// Each case builds a fresh dialog on a copy of fData, so an accepted case cannot change the data
// of the next one.
TEST_F(ConfigForm, ValidationMessagesKeepTheDialogOpen)
{
  struct TCase {
    QString ID;
    QString Description;
    QString Message;  // empty: accepted
  } cases[] = {
      {"", "d", "ID must not be empty."},
      {"", "", "ID must not be empty."},  // the type's own check runs only after the inherited one passed
      {"x", "", "Description must not be empty."},
      {"x", "d", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ID.toStdString() + "/" + c.Description.toStdString());
    // Messages from the previous case are cleared so each check sees only its own.
    fPrompter.Clear();
    TTestConnectionConfigData data;
    data.Assign(fData);
    const std::string before = Json(data);
    auto form = Create(data);
    // The dialog is shown so that isVisible can tell a refused OK, which keeps it open, from an
    // accepted one.
    form->show();
    form->edID->setText(c.ID);
    form->edDescription->setText(c.Description);
    form->btnOk->click();
    if (c.Message.isEmpty()) {
      EXPECT_TRUE(fPrompter.Messages().isEmpty());
      EXPECT_EQ(form->result(), QDialog::Accepted);
      EXPECT_EQ(data.ID, "x");
    } else {
      EXPECT_EQ(fPrompter.Messages(), QStringList{c.Message});
      EXPECT_TRUE(form->isVisible());
      EXPECT_EQ(Json(data), before);
    }
  }
}

// Replaces "from" by "to" in the JSON editor's text and presses its "OK".
TScriptedPrompter::TDialogHandler EditInJsonEditor(QString iFrom, QString iTo)
{
  // The strings are captured by value because the handler runs later, when the editor opens.
  return [iFrom, iTo](QDialog& iDialog) {
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    QString text = editor.seEditor->toPlainText();
    // This checks that the editor shows the dialog's current copy, formatted with ": " between key
    // and value.
    EXPECT_TRUE(text.contains(iFrom));
    editor.seEditor->setPlainText(text.replace(iFrom, iTo));
    editor.btnOk->click();
    return editor.result();
  };
}

TEST_F(ConfigForm, EditJsonRoundTripShowsTheEditInTheControls)
{
  const std::string before = Json(fData);
  auto form = Create(fData);
  form->edID->setText("typed");  // saved into the clone before the editor opens
  fPrompter.ExpectDialog(EditInJsonEditor("\"Description\": \"First\"", "\"Description\": \"From JSON\""));
  form->btnEditConfig->click();
  // No answer left over proves that the JSON editor was really opened.
  EXPECT_EQ(fPrompter.UnusedAnswerCount(), 0u);
  EXPECT_EQ(form->edDescription->text(), "From JSON");
  EXPECT_EQ(form->edID->text(), "typed");
  // The caption follows the ID carried over from the edit control, not the one in the caller's
  // object.
  EXPECT_EQ(form->windowTitle(), "Edit Connection - Test Connection - typed");
  EXPECT_EQ(Json(fData), before);  // still only the dialog's copy

  form->btnOk->click();
  EXPECT_EQ(fData.Description, "From JSON");
  EXPECT_EQ(fData.ID, "typed");
}

TEST_F(ConfigForm, EditJsonShowsTheIdTypedBeforeIt)
{
  auto form = Create(fData);
  form->edID->setText("typed");
  fPrompter.ExpectDialog(EditInJsonEditor("\"ID\": \"typed\"", "\"ID\": \"json\""));
  form->btnEditConfig->click();
  EXPECT_EQ(form->edID->text(), "json");
}

TEST_F(ConfigForm, EditJsonCancelChangesNothing)
{
  auto form = Create(fData);
  // EditedConfigData is the dialog's own copy, which the JSON editor starts from.
  const std::string clone = Json(form->EditedConfigData());
  fPrompter.ExpectDialog([](QDialog& iDialog) {
    auto& editor = dynamic_cast<TConfigEditorForm&>(iDialog);
    editor.seEditor->setPlainText("{\"ID\": \"other\"}");
    editor.btnCancel->click();
    return editor.result();
  });
  form->btnEditConfig->click();
  EXPECT_EQ(form->edID->text(), "test1");
  EXPECT_EQ(Json(form->EditedConfigData()), clone);
}

TEST_F(ConfigForm, TypeWithoutItsOwnDialogGetsTheBaseDialogAndKeepsItsOtherSettings)
{
  // An empty registry has no dialog for any class, so the base dialog is made.
  TConnectionConfigFormRegistry empty;
  auto form = empty.CreateForm(nullptr, fEnvironment, fData, false);
  EXPECT_EQ(typeid(*form), typeid(TBaseConnectionConfigForm));
  EXPECT_EQ(form->pcMain->count(), 1);
  EXPECT_EQ(form->pcMain->tabText(0), "General");
  // The expected result is the configuration from before the edit with only the description
  // changed, which shows that keys without controls survive OK.
  const IPersistentObjectPtr before = fData.GetConfig();
  form->edDescription->setText("Edited");
  form->btnOk->click();
  before->SetString("Description", "Edited");
  EXPECT_EQ(Json(fData), before->AsJSon(false, false));
}

TEST_F(ConfigForm, RegistryMatchesTheExactClassOnly)
{
  // A dialog registered for a parent class does not serve its subclasses.
  TConnectionConfigFormRegistry registry;
  registry.Register<TBaseParameterConnectionConfigForm, TBaseParameterConnectionConfigData>();
  // The registered parent class does not match TTestConnectionConfigData, so the lookup falls back
  // to the base dialog's creator.
  EXPECT_EQ(registry.FindFormClass(fData), &CreateConnectionConfigForm<TBaseConnectionConfigForm>);
  // fRegistry has the exact class, so its own dialog is found.
  EXPECT_EQ(fRegistry.FindFormClass(fData), &CreateConnectionConfigForm<TTestConfigForm>);
  // One dialog for several classes.
  registry.Register<TBaseParameterConnectionConfigForm, TTestConnectionConfigData>();
  registry.Register<TBaseParameterConnectionConfigForm, TTcpTestConfigData>();
  EXPECT_EQ(registry.FindFormClass(fData), &CreateConnectionConfigForm<TBaseParameterConnectionConfigForm>);
  EXPECT_EQ(registry.FindFormClass(TTcpTestConfigData()),
            &CreateConnectionConfigForm<TBaseParameterConnectionConfigForm>);
}

// Example: with ID "dhd7" and client ID "bridge7", the client ID placeholder shows "dhd7" and the
// topic prefix placeholder "bridge7"; while the client ID is empty, both show the ID.
TEST_F(ConfigForm, CaptionFollowsTheIdAndPlaceholdersShowTheBridgeDefaults)
{
  auto form = Create(fData);
  auto& dialog = dynamic_cast<TBaseParameterConnectionConfigForm&>(*form);
  EXPECT_EQ(dialog.windowTitle(), "Edit Connection - Test Connection - test1");
  EXPECT_EQ(dialog.pcMain->tabText(1), "MQTT Bridge");
  EXPECT_EQ(dialog.edMQTTClientID->placeholderText(), "test1");
  EXPECT_EQ(dialog.edMQTTTopicPrefix->placeholderText(), "test1");

  dialog.setWindowTitle("Add Connection");  // as the main window does for a new one
  dialog.edID->setText("dhd7");
  EXPECT_EQ(dialog.windowTitle(), "Edit Connection - Test Connection - dhd7");
  EXPECT_EQ(dialog.edMQTTTopicPrefix->placeholderText(), "dhd7");
  dialog.edMQTTClientID->setText("bridge7");
  EXPECT_EQ(dialog.edMQTTClientID->placeholderText(), "dhd7");
  EXPECT_EQ(dialog.edMQTTTopicPrefix->placeholderText(), "bridge7");
}

TEST_F(ConfigForm, LocationAndGroupListsHoldEveryValueOnceSortedIgnoringCase)
{
  // The four connections repeat "studio B" and "video" and leave some values empty. That checks
  // duplicates, the empty entry and case-insensitive order, where "Studio A" comes before "studio
  // B".
  TTestConnectionConfigData a, b, c, d;
  a.Location = "studio B";
  a.Group = "";
  b.Location = "Studio A";
  b.Group = "video";
  c.Location = "studio B";
  c.Group = "Audio";
  d.Location = "";
  d.Group = "video";
  fEnvironment.Connections = {&a, &b, &c, &d};
  auto form = Create(fData);
  auto items = [](QComboBox* iBox) {
    QStringList result;
    for (int i = 0; i < iBox->count(); ++i) result << iBox->itemText(i);
    return result;
  };
  EXPECT_EQ(items(form->cbLocation), (QStringList{"", "Studio A", "studio B"}));
  EXPECT_EQ(items(form->cbGroup), (QStringList{"", "Audio", "video"}));
  // Filling the lists did not replace the loaded values.
  EXPECT_EQ(form->cbLocation->currentText(), "Studio A");
  EXPECT_EQ(form->cbGroup->currentText(), "Audio");
}

TEST_F(ConfigForm, ExistingConnectionsReopenTheLastPageNewOnesTheFirst)
{
  // The section is erased so a page remembered by an earlier run cannot decide the result.
  WindowStateIni().EraseSection("ConnectionConfig_Test");
  {
    // The block ends the dialog, which is when its page and size are written to the section.
    auto form = Create(fData);
    EXPECT_EQ(form->PreferencesSection(), "ConnectionConfig_Test");
    EXPECT_EQ(form->pcMain->currentIndex(), 0);
    form->show();
    form->pcMain->setCurrentIndex(1);
  }
  EXPECT_EQ(WindowStateIni().ReadInteger("ConnectionConfig_Test", "ActiveTab", -1), 1);
  EXPECT_TRUE(WindowStateIni().ValueExists("ConnectionConfig_Test", "Width"));
  // An existing connection reopens the remembered page 1; a new one, below, opens page 0.
  EXPECT_EQ(Create(fData)->pcMain->currentIndex(), 1);
  EXPECT_EQ(Create(fData, true)->pcMain->currentIndex(), 0);

  // A page index the dialog does not have falls back to the designed page.
  WindowStateIni().WriteInteger("ConnectionConfig_Test", "ActiveTab", 7);
  EXPECT_EQ(Create(fData)->pcMain->currentIndex(), 0);
}

TEST_F(ConfigForm, TcpDialogMovesHostAndPortAndRefusesAPortThatIsNoNumber)
{
  TTcpTestConfigData data;
  data.ID = "tcp1";
  data.Host = "10.0.0.5";
  data.Port = 2008;
  auto form = Create(data);
  auto& dialog = dynamic_cast<TTcpTestConfigForm&>(*form);
  EXPECT_EQ(dialog.edHost->text(), "10.0.0.5");
  EXPECT_EQ(dialog.edPort->text(), "2008");
  // The port field takes digits only, so the typed letter is dropped.
  QTest::keyClicks(dialog.edPort, "a");  // digits only
  EXPECT_EQ(dialog.edPort->text(), "2008");

  const std::string before = Json(data);
  dialog.show();
  dialog.edHost->setText("studio-core");
  // The empty text and a number beyond int range both pass the digits-only field but are refused
  // on OK, with the "Port:" caption in the error and the caller's data untouched.
  for (const char* port : {"", "99999999999"}) {
    fPrompter.Clear();
    dialog.edPort->setText(port);
    dialog.btnOk->click();
    EXPECT_EQ(fPrompter.Errors(), QStringList{QString("Port: '%1' is not a valid integer value").arg(port)});
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(Json(data), before);
  }

  // Once the port is valid, the host typed before the refused attempts is saved along with it.
  dialog.edPort->setText("2009");
  dialog.btnOk->click();
  EXPECT_EQ(dialog.result(), QDialog::Accepted);
  EXPECT_EQ(data.Host, "studio-core");
  EXPECT_EQ(data.Port, 2009);
}

} // namespace

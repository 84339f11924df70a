// What the dialogs say: corrected captions, units, hints in empty lists and
// boxes, errors that name their field, and pictures of the large dialogs at
// the size they open at.

#include "DialogTestSupport.h"

#include "GUI/ConfigControls.h"
#include "GUI/Foundation/Legibility.h"
#include "App/SettingsDialog.h"
#include "Protocols/DHD/DHDECPConnectionConfig.h"
#include "Protocols/EmberPlus/EmberPlusConsumerConnectionConfig.h"
#include "Protocols/MIDI/MidiConnectionConfig.h"
#include "Protocols/MIDI/MidiLoopback.h"
#include "Protocols/VirtualCore/VirtualCoreConnectionConfig.h"
#include "Protocols/WheatNet/BladeACIConnectionConfig.h"

#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTabWidget>
#include <QTableView>

namespace {

// Each case opens the type's dialog on a configuration holding only an ID and reads the caption
// shown beside one setting's control. K8055 and ProntoNetControl both have a PollInterval key, yet
// show different units, so a caption belongs to the type as well as to the key.
TEST_F(DialogTest, SettingRowsShowTheirCorrectedCaptionsWithUnits)
{
  struct TCase {
    std::string Type;
    std::string Key;
    QString Caption;
  };
  const TCase cases[] = {
      {"Airlite", "ReceivePort", "UDP Receive Port"},
      {"Webstation", "ReceivePort", "UDP Receive Port"},
      {"DHDECP", "KeepaliveLogic", "Keepalive Logic"},
      {"BladeACI", "KeepaliveInterval", "Keepalive Interval (seconds)"},
      {"EmberPlusConsumer", "KeepaliveInterval", "Keepalive Interval (seconds)"},
      {"EmberPlusProvider", "KeepaliveInterval", "Keepalive Interval (seconds)"},
      {"EmberPlusProvider", "ReadTimeout", "Read Timeout (seconds)"},
      {"K8055", "PollInterval", "Poll interval (milliseconds)"},
      {"ProntoNetControl", "PollInterval", "Poll interval (seconds)"},
  };
  for (const TCase& c : cases) {
    // The cases share one set of assertions, so the trace labels any failure with the type and key
    // that produced it.
    SCOPED_TRACE(c.Type + " " + c.Key);
    auto data = Config(c.Type, R"({"ID": "x"})");
    auto form = Open(*data);
    QWidget* control = form->SettingControl(c.Key);
    // SettingControl gives nullptr for a key that has no control; the ASSERT leaves the whole test
    // there, so FieldCaption is never handed a null widget and the remaining cases are skipped.
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(FieldCaption(*control), c.Caption);
  }
}

// Three dialogs are checked in three different ways: the consumer's group titles through its typed
// members, the HTTP client's row by searching every QLabel, and a note in the global settings
// dialog, which is built directly and not through the form registry.
TEST_F(DialogTest, ShownTextsOfTheirOwnDialogsAreCorrected)
{
  // The consumer's own options are a group of their own, apart from the network.
  auto consumer = Config("EmberPlusConsumer", R"({"ID": "e"})");
  auto consumerForm = OpenAs<TEmberPlusConsumerConnectionConfigForm>(*consumer);
  ASSERT_TRUE(consumerForm);
  EXPECT_EQ(consumerForm->gbEmberPlusOptions->title(), "Ember+ Options");
  EXPECT_EQ(consumerForm->gbNetwork->title(), "Network Connection");

  auto http = Config("HTTPClient", R"({"ID": "h"})");
  auto httpForm = Open(*http);
  QStringList rows;
  // Every label text is collected so that a failure can print them all; contains() needs an exact
  // match, trailing colon included.
  for (QLabel* label : httpForm->findChildren<QLabel*>()) rows << label->text();
  EXPECT_TRUE(rows.contains("Polling Interval (ms):")) << rows.join(" | ").toStdString();

  TGlobalSettings settings;
  // The settings dialog gets a null parent and a default TGlobalSettings, so its texts do not
  // depend on any stored settings.
  TEditSettingsForm settingsForm(nullptr, settings);
  QStringList texts;
  for (QLabel* label : settingsForm.findChildren<QLabel*>()) texts << label->text();
  EXPECT_TRUE(texts.contains("The settings below will be used for the MQTT Bridge of all connections which have the "
                             "bridge enabled."))
      << texts.join(" | ").toStdString();
}

// Each list memo's placeholder must have exactly two lines: a sentence starting with "One " that
// describes one entry per line, and then an example entry. The memo must also be empty, because a
// placeholder only shows in an empty box.
TEST_F(DialogTest, ListBoxesShowTheirLineSyntaxWithAnExampleWhileEmpty)
{
  struct TCase {
    std::string Type;
    std::string Key;
    QString Example;  // the last line of the placeholder
  };
  const TCase cases[] = {
      {"Dummy", "Parameters", "studio/onair,B,false"},
      {"MQTT", "SubscribedTopics", "studio/+/fader/#"},
      {"MQTT", "PublishedTopics", "studio/onair/lamp"},
      {"EmberPlusConsumer", "ParameterFilter", "Root/Faders"},
      {"EmberPlusProvider", "ParameterFilter", "^mixer/fader/"},
      {"DHDControlAPI", "Subscriptions", "/audio/mixers/0/faders/0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.Key);
    auto data = Config(c.Type, R"({"ID": "x"})");
    auto form = Open(*data);
    auto* memo = form->SettingControlAs<QPlainTextEdit>(c.Key);
    ASSERT_NE(memo, nullptr);
    // A placeholder with one newline splits into two parts; a trailing newline would add a third,
    // empty part and fail the size check.
    const QStringList lines = memo->placeholderText().split('\n');
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[0].startsWith("One ")) << lines[0].toStdString();
    EXPECT_EQ(lines[1], c.Example);
    EXPECT_TRUE(memo->toPlainText().isEmpty());
  }
}

TEST_F(DialogTest, EmptyListsSayWhy)
{
  {
    // The loopback has no input and no output ports, and it replaces the MIDI system only inside
    // this block, so the BladeACI part below runs without it.
    TScopedMidiSystem none(std::make_shared<TMidiLoopback>(std::vector<std::string>{}, std::vector<std::string>{}));
    auto data = Config("MidiInput", R"({"ID": "in"})");
    auto form = OpenAs<TMidiInputConnectionConfigForm>(*data);
    ASSERT_TRUE(form);
    // With zero items the combo box shows its placeholder text instead of a port name.
    EXPECT_EQ(form->cbDeviceIndex->count(), 0);
    EXPECT_EQ(form->cbDeviceIndex->placeholderText(), "No MIDI ports found");
    form->show();
    // The form is shown first so that the screenshot has a laid-out window; reject() then closes
    // it before the scope ends.
    EXPECT_TRUE(legibility::SaveScreenshot(*form, "dialog-MidiInput-no-ports"));
    form->reject();
  }
  // SLIOCount 0 leaves the SLIO page empty, while LIOCount 2 gives the LIO page rows, so only the
  // SLIO hint should be visible.
  auto blade = Config("BladeACI", R"({"ID": "b", "SLIOCount": 0, "LIOCount": 2})");
  auto form = OpenAs<TBladeACIConnectionConfigForm>(*blade);
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->lblSLIOHint->text().startsWith("Set the SLIO count first"));
  // isVisibleTo judges visibility relative to the page widget, so this holds even though the form
  // is never shown.
  EXPECT_TRUE(form->lblSLIOHint->isVisibleTo(form->tsSLIO));
  EXPECT_FALSE(form->lblLIOHint->isVisibleTo(form->tsLIO));
  form->edSLIOCount->setText("4");
  // The hint hides as soon as a count is typed, before any OK, so the form reacts to text changes
  // in the box.
  EXPECT_FALSE(form->lblSLIOHint->isVisibleTo(form->tsSLIO));
}

// Each case types text that is not a valid integer and presses OK while another page is current.
// The error must name the field by its caption, the data must stay unchanged, and the field's page
// must come forward with the focus on the field.
TEST_F(DialogTest, IntegerBoxesNameTheirFieldInTheError)
{
  struct TCase {
    std::string Type;
    std::string Key;
    std::string Typed;
    QString Error;
  };
  const TCase cases[] = {
      {"MQTT", "Port", "", "Port: '' is not a valid integer value"},
      {"K8055", "PollInterval", "", "Poll interval (milliseconds): '' is not a valid integer value"},
      {"LWRP", "SourceCount", "99999999999", "Source Count: '99999999999' is not a valid integer value"},
      {"EmberPlusProvider", "ReadTimeout", "", "Read Timeout (seconds): '' is not a valid integer value"},
      {"MQTT", "Port", "70000", ""},  // a number out of range: a message of the checks
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type + " " + c.Key + " " + c.Typed);
    // Errors and messages accumulate across cases on the one fixture prompter, so it is cleared at
    // the start of each case.
    fPrompter.Clear();
    auto data = Config(c.Type, R"({"ID": "x"})");
    // This snapshot is taken before the dialog opens, so an equal JSON after a refused OK shows
    // that nothing was written back.
    const std::string before = Json(*data);
    auto form = Open(*data);
    QLineEdit* field = form->SettingControlAs<QLineEdit>(c.Key);
    field->setText(QString::fromStdString(c.Typed));
    // The user is on another page when pressing OK: the field's page comes
    // forward and the field has the focus.
    form->pcMain->setCurrentIndex(form->pcMain->count() - 1);
    // This makes sure the last page does not already contain the field; otherwise the check that
    // the field's page comes forward would pass without anything happening.
    ASSERT_FALSE(form->pcMain->currentWidget()->isAncestorOf(field));
    form->btnOk->click();
    // An empty Error marks the 70000 case. That text is a valid integer, so no parse error is
    // expected, only one message from the range checks; on failure any parse errors are printed to
    // show what went wrong.
    if (c.Error.isEmpty())
      EXPECT_EQ(fPrompter.Messages().size(), 1) << fPrompter.Errors().join("\n").toStdString();
    else
      EXPECT_EQ(fPrompter.Errors(), QStringList{c.Error});
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_EQ(Json(*data), before);
    EXPECT_TRUE(form->pcMain->currentWidget()->isAncestorOf(field));
    EXPECT_EQ(form->focusWidget(), field);
  }
}

// Pictures of the large dialogs at the size they open at, every page, for
// people to look at (build/<preset>/artifacts); they must show their grids'
// columns and a good part of their rows.
TEST_F(DialogTest, LargeDialogsOpenAtASizeThatShowsTheirGrids)
{
  // Two input ports and one output port, so the MidiInput case's DeviceIndex 1 and "Pads" match an
  // existing port.
  TScopedMidiSystem midi(std::make_shared<TMidiLoopback>(std::vector<std::string>{"Keys", "Pads"},
                                                         std::vector<std::string>{"Synth"}));
  struct TCase {
    std::string Type;
    std::string Json;
  };
  // The configurations carry logics, hosts and ports so that the grids and fields in the pictures
  // are not empty.
  const TCase cases[] = {
      {"DHDECP", R"({"ID": "ecp", "Description": "Studio console", "Host": "console", "Port": 2008,
                    "Logics": {"3": {"Name": "Mic on", "Request": true}}, "KeepaliveLogic": 12})"},
      {"VirtualCore", R"({"ID": "core", "Description": "Logic core",
                         "Logics": {"1": {"Name": "On Air", "Concatenation": "OR", "Interlock": 3,
                                          "Sources": [{"Logic": 5, "Condition": "RisingEdge"}]}}})"},
      {"BladeACI", R"({"ID": "blade", "Host": "blade.local", "SLIOCount": 0, "LIOCount": 2})"},
      {"EmberPlusConsumer", R"({"ID": "ember", "Host": "10.0.0.5", "Port": 9000})"},
      {"MidiInput", R"({"ID": "keys", "DeviceIndex": 1, "DeviceName": "Pads"})"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Type);
    auto data = Config(c.Type, c.Json);
    // The dialog opens with iIsNew true, as it would for a new connection.
    auto form = Open(*data, true);
    form->show();
    // Each problem becomes its own non-fatal failure, so every problem is reported rather than
    // only the first.
    for (const std::string& problem : legibility::Problems(*form)) ADD_FAILURE() << problem;
    // VisitPages calls the lambda once for each page with a path naming it, and each page gets its
    // own screenshot.
    legibility::VisitPages(*form, *form, "", [&](const std::string& iPath) {
      std::string name = "dialog-" + c.Type + "-" + iPath;
      // Every character other than a letter, digit or '-' becomes '-', so a space or '/' in a page
      // path still gives a usable file name.
      std::replace_if(name.begin(), name.end(), [](char ch) { return !std::isalnum(static_cast<unsigned char>(ch)) && ch != '-'; }, '-');
      EXPECT_TRUE(legibility::SaveScreenshot(*form, name)) << name;
      // A grid of thousands of rows shows a good part of them.
      for (QTableView* grid : form->findChildren<QTableView*>())
        if (grid->isVisible() && grid->model()->rowCount() > 100) {
          // rowAt on the viewport's last pixel line gives the index of the bottom visible row; 11
          // or more means at least 12 rows are visible when the view is scrolled to the top.
          EXPECT_GE(grid->rowAt(grid->viewport()->height() - 1), 11) << iPath;
        }
    });
    // The shown dialog is closed before the next case opens another one.
    form->reject();
  }
}

}  // namespace

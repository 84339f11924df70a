// The connection types' configuration dialogs: registration, pages, load/save
// round trips, what the controls write back, validation and masked secrets.

#include "DialogTestSupport.h"

#include "GUI/Foundation/Legibility.h"

#include "Protocols/Airlite/AirliteConnectionConfig.h"
#include "Protocols/Barionet/BarionetConnectionConfig.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/MIDI/MidiConnectionConfig.h"
#include "Protocols/GDControlCenter/GDControlCenterConnectionConfig.h"
#include "Protocols/HID/IOWarriorConnectionConfig.h"
#include "Protocols/Prodys/IkusNetConnectionConfig.h"
#include "Protocols/Prodys/ProntoNetControlConnection.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"
#include "Protocols/Timer/TimerConnectionConfig.h"
#include "Protocols/WheatNet/BladeACIConnectionConfig.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QSpinBox>
#include <QValidator>

#include <typeindex>

namespace {

// One row of the round-trip and empty-ID tests. Form is the expected most-derived type of the
// dialog, and Pages are the tab captions in order.
struct TDialogCase {
  std::string TypeID;
  std::type_index Form;
  QStringList Pages;
  std::string Json;  // every setting away from its default
};

const std::vector<TDialogCase>& DialogCases()
{
  // Built once on the first call; the static vector is then shared by every test that loops over
  // it. Several JSON values are deliberately awkward: blank list entries, spaces around fields, a
  // negative interval, a null weekday. The round trip must bring each back byte for byte.
  static const std::vector<TDialogCase> cases = {
      {"Dummy", typeid(TBaseParameterConnectionConfigForm), {"General", "Parameters", "MQTT Bridge"},
       R"({"ID": "vars", "Description": "Variables", "Location": "Studio 1", "Group": "Logic", "DebugLog": true,
           "StatusParameters": true, "MQTT": {"Enabled": true, "ClientID": "c", "TopicPrefix": "p/"},
           "Parameters": ["level,I,5", "", "flag , B , true", "text,E,abc"]})"},
      {"BladeACI", typeid(TBladeACIConnectionConfigForm), {"General", "SLIO", "LIO", "MQTT Bridge"},
       R"({"ID": "blade", "Host": "blade.local", "Port": 55000, "KeepaliveInterval": 10, "SLIOCount": 3,
           "LIOCount": 1, "UtilityMixerCount": 2, "SLIO": [{}, {"Mode": "Pulse", "Direction": "Output",
           "Description": "Mic"}], "LIO": [{"Mode": "Tally"}]})"},
      {"Webstation", typeid(TAirliteConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "desk", "Host": "10.0.0.7", "SendPort": 3001, "ReceivePort": 3000})"},
      {"MidiOutput", typeid(TMidiOutputConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "synth", "DeviceIndex": 3, "DeviceName": "Synth"})"},
      {"Timer", typeid(TTimerConnectionConfigForm), {"General", "Timers", "Pulse", "MQTT Bridge"},
       R"({"ID": "timers", "Timer": [{}, {}, {"Interval": 250}, {"Interval": -5}],
           "Pulse": [{}, {"Enabled": true}, {"Enabled": true, "Interval": 40}, {"Interval": 7}]})"},
      {"Scheduler", typeid(TSchedulerConnectionConfigForm), {"General", "Events", "MQTT Bridge"},
       R"({"ID": "cal", "Events": [
           {"Enabled": true, "Description": "Morning", "Year": 0, "Month": "1-12", "Day": "1-31",
            "Weekday": "1, 3-5", "Hour": 8, "Minute": 30, "Second": 0},
           {"Enabled": false, "Description": "Once", "Year": 2030, "Month": 12, "Day": 24, "Weekday": "1-7",
            "Hour": 18, "Minute": 0, "Second": 0, "NotBefore": "2030-01-01T00:00:00",
            "NotAfter": "2031-01-01T12:30:15"},
           {"Enabled": true, "Description": "Never", "Year": 0, "Month": 2, "Day": 30, "Weekday": null,
            "Hour": "0-23", "Minute": "0-59", "Second": "0, 30"}]})"},
      {"MQTT", typeid(TBaseParameterConnectionConfigForm), {"General", "Subscribed Topics", "Published Topics", "MQTT Bridge"},
       R"({"ID": "broker", "Host": "broker.local", "Port": 8883, "UseSSL": true, "ClientID": "studio",
           "User": "u", "Password": "pa ss", "SubscribedTopics": ["a/#", "", "b/+/c"],
           "PublishedTopics": ["x/y", "z"], "AllowAnyPublish": true})"},
      {"Barionet", typeid(TBarionetConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "io", "Host": "10.0.0.9", "Port": 12303, "UDPMode": true, "UDPPort": 7778,
           "IOList": {"AnalogIn": 2, "DigitalIn": 8, "Relay": 4, "Temperature": 1}})"},
      {"GDControlCenter", typeid(TGDControlCenterConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "kvm", "Host": "matrix.local", "Port": 2787, "XMLFolder": "/srv/kvm"})"},
      {"ProntoNetControl", typeid(TBaseTCPConnectionConfigFormT<TProntoNetControlConnectionConfigData>),
       {"General", "Settings", "MQTT Bridge"},
       R"({"ID": "codec", "Host": "10.0.0.9", "Port": 50032, "PollInterval": 5, "LineCount": 2})"},
      {"IkusNet", typeid(TIkusNetConnectionConfigForm), {"General", "Settings", "MQTT Bridge"},
       R"({"ID": "quantum", "Host": "10.0.0.9", "Port": 50032, "PollInterval": 5, "User": "op", "CodecCount": 5,
           "LineCount": 4})"},
      {"IOWarrior", typeid(TIOWarriorConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "io", "VendorID": 1984, "ProductID": 5376, "Serial": "00001A2B", "Path": "1-3:1.0",
           "BestMatch": true})"},
      {"StreamDeckHID", typeid(TBaseHIDConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "deck", "VendorID": 4057, "ProductID": 99, "Path": "2-1:1.0"})"},
      {"K8055", typeid(TBaseParameterConnectionConfigForm), {"General", "MQTT Bridge"},
       R"({"ID": "k", "CardAddress": 3, "PollInterval": 20})"},
      {"RESTAPI", typeid(TRESTAPIConnectionConfigForm), {"General", "WebSocket"},
       R"({"ID": "api", "Description": "Web", "Port": 18011, "BindIP": "127.0.0.1", "DocumentRoot": "/srv/www",
           "AuthUser": "u", "AuthPassword": "p", "AuthToken": "tok", "WebSocketParameters": ["^vars/", "x"]})"},
  };
  return cases;
}

// For each case: load the JSON, check the dialog's class and tab order, press OK untouched, and
// compare the serialised data. Any field the dialog drops, reformats or resets makes the JSON
// differ.
TEST_F(DialogTest, EachTypeGetsItsDialogWithItsPagesAndOkWritesBackWhatWasLoaded)
{
  for (const TDialogCase& c : DialogCases()) {
    SCOPED_TRACE(c.TypeID);
    std::unique_ptr<TBaseConnectionConfigData> data = Config(c.TypeID, c.Json);
    const std::string before = Json(*data);
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(*data);
    // std::type_index of a polymorphic typeid compares the most-derived class, so a dialog that is
    // a subclass of the expected one also fails.
    EXPECT_EQ(std::type_index(typeid(*form)), c.Form);
    QStringList pages;
    for (int i = 0; i < form->pcMain->count(); ++i) pages << form->pcMain->tabText(i);
    EXPECT_EQ(pages, c.Pages);

    form->btnOk->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(Json(*data), before);
  }
}

// This goes over the registry, not DialogCases, so connection types that have no case above are
// covered too.
TEST_F(DialogTest, NewConnectionsOfEachTypeRoundTripTheirDefaults)
{
  for (const TConnectionTypeInfo& type : fTypes.GetConnectionTypes()) {
    SCOPED_TRACE(type.ID);
    std::unique_ptr<TBaseConnectionConfigData> data = type.ConfigDataClass.Create();
    data->ID = "new1";
    const std::string before = Json(*data);
    // Open in new-connection mode. The first tab must be current, and once shown the ID box must
    // hold the focus.
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(*data, true);
    EXPECT_EQ(form->pcMain->currentIndex(), 0);
    form->show();
    EXPECT_EQ(form->focusWidget(), form->edID) << "the first field takes the keys, not the row of tabs";
    form->btnOk->click();
    EXPECT_EQ(form->result(), QDialog::Accepted);
    EXPECT_EQ(Json(*data), before);
  }
}

// An empty ID must give exactly the one message and must not accept the dialog. The data must stay
// unchanged, so the check runs before anything is written back.
TEST_F(DialogTest, EmptyIdIsRefusedByEveryDialog)
{
  for (const TDialogCase& c : DialogCases()) {
    SCOPED_TRACE(c.TypeID);
    fPrompter.Clear();
    std::unique_ptr<TBaseConnectionConfigData> data = Config(c.TypeID, c.Json);
    const std::string before = Json(*data);
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(*data);
    form->edID->clear();
    form->btnOk->click();
    EXPECT_EQ(fPrompter.Messages(), QStringList{"ID must not be empty."});
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_EQ(Json(*data), before);
  }
}

// After the class checks, each setting row must have a control in the dialog, and the dialog, once
// shown, must pass the legibility checks.
TEST_F(DialogTest, EveryRegisteredTypeGetsTheDialogOfItsFamilyWithItsSettingRows)
{
  for (const TConnectionTypeInfo& type : fTypes.GetConnectionTypes()) {
    SCOPED_TRACE(type.ID);
    std::unique_ptr<TBaseConnectionConfigData> data = type.ConfigDataClass.Create();
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(*data);
    // The TCP branch comes first in this else-if, so data that is also parameter data is checked
    // only against the TCP dialog base.
    if (dynamic_cast<TBaseTCPConnectionConfigData*>(data.get())) {
      EXPECT_NE(dynamic_cast<TBaseTCPConnectionConfigFormBase*>(form.get()), nullptr);
    } else if (dynamic_cast<TBaseParameterConnectionConfigData*>(data.get())) {
      EXPECT_NE(dynamic_cast<TBaseParameterConnectionConfigForm*>(form.get()), nullptr);
    }
    for (const TSettingRow& row : data->Settings())
      if (row.HasDialogRow()) { EXPECT_NE(form->SettingControl(row.Key()), nullptr) << row.Key(); }

    // At the size it opens at: nothing cut, no column out of sight, no empty
    // page, the bridge page last.
    form->show();
    // Each problem reported by legibility::Problems becomes a separate failure naming what is
    // wrong.
    for (const std::string& problem : legibility::Problems(*form)) ADD_FAILURE() << problem;
    if (auto* parameterForm = dynamic_cast<TBaseParameterConnectionConfigForm*>(form.get())) {
      // For parameter dialogs, the MQTT bridge tab must be the last page.
      EXPECT_EQ(form->pcMain->indexOf(parameterForm->tsMQTT), form->pcMain->count() - 1);
    }
    for (QPushButton* button : form->findChildren<QPushButton*>()) {
      // The case-insensitive match finds the button; the exact compare then fails on any other
      // capitalisation of the caption.
      if (button->text().compare("Retrieve from Device", Qt::CaseInsensitive) == 0) {
        EXPECT_EQ(button->text(), "Retrieve from Device");
      }
      if (button->text() == "...") {
        // A "..." button must be at most four times the width of its own text, so it cannot
        // stretch across the row.
        EXPECT_LE(button->width(), 4 * button->fontMetrics().horizontalAdvance("..."));
      }
    }
    // reject closes the dialog without writing anything back to data.
    form->reject();
  }
}

// ---------------------------------------------------------------------------
// Dummy

TEST_F(DialogTest, DummyParametersAreOneLineEachBlankLinesIncluded)
{
  auto data = Config("Dummy", R"({"ID": "d", "Parameters": ["level,I,5", "", "name"]})");
  auto form = OpenAs<TBaseParameterConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  auto* mmParameters = form->SettingControlAs<QPlainTextEdit>("Parameters");
  ASSERT_TRUE(mmParameters);
  // The list is joined with "\n", so the empty middle entry shows as a blank line.
  EXPECT_EQ(mmParameters->toPlainText(), "level,I,5\n\nname");
  // Spaces around fields are kept. The trailing newline gives a final empty entry, as the expected
  // vector shows.
  mmParameters->setPlainText("a,I\n\n b , F , 1.5\n");
  form->btnOk->click();
  EXPECT_EQ(dynamic_cast<TDummyConnectionConfigData&>(*data).Parameters,
            (std::vector<std::string>{"a,I", "", " b , F , 1.5", ""}));

  form = OpenAs<TBaseParameterConnectionConfigForm>(*data);
  form->SettingControlAs<QPlainTextEdit>("Parameters")->clear();
  form->btnOk->click();
  // A cleared box gives an empty list, not a list holding one empty string.
  EXPECT_TRUE(dynamic_cast<TDummyConnectionConfigData&>(*data).Parameters.empty());
}

// ---------------------------------------------------------------------------
// IkusNet

TEST_F(DialogTest, IkusNetCountsAreUpDownsAndThePasswordBoxIsMaskedAndNeverStored)
{
  auto data = Config("IkusNet", R"({"ID": "q", "CodecCount": 0, "LineCount": 0, "Password": "old"})");
  auto form = OpenAs<TIkusNetConnectionConfigForm>(*data);
  EXPECT_EQ(form->edPassword->echoMode(), QLineEdit::Password);
  EXPECT_FALSE(form->edPassword->isVisibleTo(form.get())) << "the protocol does not use it";
  // The counts load as 0, yet the boxes show 1: the spin boxes hold the value within their range,
  // with maxima of 2 codecs and 10 lines.
  EXPECT_EQ(form->udCodecCount->value(), 1);
  EXPECT_EQ(form->udLineCount->value(), 1);
  EXPECT_EQ(form->udCodecCount->maximum(), 2);
  EXPECT_EQ(form->udLineCount->maximum(), 10);
  form->udLineCount->setValue(7);
  form->edPassword->setText(QStringLiteral("typed"));
  form->btnOk->click();
  ASSERT_EQ(form->result(), QDialog::Accepted);
  const auto& saved = dynamic_cast<TIkusNetConnectionConfigData&>(*data);
  // The codec box was not changed, so the stored 0 is kept even though the box showed 1.
  EXPECT_EQ(saved.CodecCount, 0);  // untouched: used as 1 all the same
  EXPECT_EQ(saved.LineCount, 7);
  // Neither the loaded "old" nor the typed "typed" reaches the serialised data: the key is absent.
  EXPECT_EQ(Json(*data).find("Password"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Timer

TEST_F(DialogTest, TimerGridsShowTheIntervalsAndTakeOnlyIntegers)
{
  auto data = Config("Timer", R"({"ID": "t", "Timer": [{}, {"Interval": 250}], "Pulse": [{}, {"Enabled": true,
      "Interval": 40}]})");
  auto form = OpenAs<TTimerConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  QTableWidget& timers = *form->sgTimers;
  QTableWidget& pulses = *form->sgPulse;
  // Both grids always have 16 rows. Row 0 has no interval in the JSON and shows 1000.
  ASSERT_EQ(timers.rowCount(), 16);
  ASSERT_EQ(pulses.rowCount(), 16);
  EXPECT_EQ(timers.horizontalHeaderItem(0)->text(), "Timer");
  EXPECT_EQ(timers.horizontalHeaderItem(1)->text(), "Default Interval (ms)");
  EXPECT_EQ(pulses.horizontalHeaderItem(1)->text(), "Enabled");
  EXPECT_EQ(pulses.horizontalHeaderItem(2)->text(), "Interval (ms)");
  EXPECT_EQ(timers.item(15, 0)->text(), "16");
  EXPECT_EQ(timers.item(1, 1)->text(), "250");
  EXPECT_EQ(timers.item(0, 1)->text(), "1000");
  EXPECT_EQ(pulses.item(1, 1)->text(), "Enabled");
  EXPECT_EQ(pulses.item(1, 1)->checkState(), Qt::Checked);
  EXPECT_EQ(pulses.item(0, 1)->checkState(), Qt::Unchecked);
  EXPECT_EQ(pulses.item(1, 2)->text(), "40");
  // Only the interval columns are edited; focusing a cell starts editing.
  EXPECT_FALSE(timers.item(0, 0)->flags() & Qt::ItemIsEditable);
  EXPECT_FALSE(pulses.item(0, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(timers.item(0, 1)->flags() & Qt::ItemIsEditable);
  EXPECT_TRUE(timers.editTriggers() & QAbstractItemView::CurrentChanged);

  struct TEdit {
    QString Text;
    int32_t Expected;
  } edits[] = {{"750", 750}, {"abc", 750}, {"", 750}, {"12.5", 750}, {"-5", -5}, {"99999999999", -5}, {"0", 0}};
  for (const TEdit& e : edits) {
    SCOPED_TRACE(e.Text.toStdString());
    timers.item(2, 1)->setText(e.Text);
    EXPECT_EQ(timers.item(2, 1)->text(), QString::number(e.Expected));
  }
  pulses.item(2, 2)->setText("x");
  // "x" is refused, and the cell goes back to its previous value, the 1000 shown for a pulse row
  // with no interval.
  EXPECT_EQ(pulses.item(2, 2)->text(), "1000");
  pulses.item(2, 2)->setText("125");
  pulses.item(2, 1)->setCheckState(Qt::Checked);
  pulses.item(1, 1)->setCheckState(Qt::Unchecked);
  form->btnOk->click();

  const auto& timerData = dynamic_cast<TTimerConnectionConfigData&>(*data);
  EXPECT_EQ(timerData.TimerConfig[1].Interval, 250);
  // Row 2 ended with "0" from the edit list, so 0 is stored.
  EXPECT_EQ(timerData.TimerConfig[2].Interval, 0);
  // Unchecking row 1 keeps its interval of 40 and only clears Enabled.
  EXPECT_EQ(timerData.PulseConfig[1], (TTimerPulseConfig{false, 40}));
  EXPECT_EQ(timerData.PulseConfig[2], (TTimerPulseConfig{true, 125}));
}

// ---------------------------------------------------------------------------
// MQTT

// The MQTT dialog's rows, built from its settings table.
struct TMqttControls {
  // Looks up the MQTT dialog's controls by their setting keys once, so each test works on the same
  // set of rows.
  explicit TMqttControls(const TBaseConnectionConfigForm& iForm)
      : gbBroker(iForm.SettingGroup("Broker Connection")),
        edHost(iForm.SettingControlAs<QLineEdit>("Host")),
        edPort(iForm.SettingControlAs<QLineEdit>("Port")),
        cbUseSSL(iForm.SettingControlAs<QCheckBox>("UseSSL")),
        edClientID(iForm.SettingControlAs<QLineEdit>("ClientID")),
        edPassword(iForm.SettingControlAs<QLineEdit>("Password")),
        mmSubscribedTopics(iForm.SettingControlAs<QPlainTextEdit>("SubscribedTopics")),
        mmPublishedTopics(iForm.SettingControlAs<QPlainTextEdit>("PublishedTopics")),
        cbAllowAnyPublish(iForm.SettingControlAs<QCheckBox>("AllowAnyPublish"))
  {
  }
  QGroupBox* gbBroker;
  QLineEdit* edHost;
  QLineEdit* edPort;
  QCheckBox* cbUseSSL;
  QLineEdit* edClientID;
  QLineEdit* edPassword;
  QPlainTextEdit* mmSubscribedTopics;
  QPlainTextEdit* mmPublishedTopics;
  QCheckBox* cbAllowAnyPublish;
};

TEST_F(DialogTest, MqttBrokerFieldsLoadAndSaveWithThePasswordMasked)
{
  auto data = Config("MQTT", R"({"ID": "m", "Host": "h", "Port": 1884, "User": "u", "Password": "secret",
      "SubscribedTopics": ["a/#"], "PublishedTopics": ["x/y"]})");
  auto form = OpenAs<TBaseParameterConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  TMqttControls ui(*form);
  EXPECT_EQ(ui.edPassword->echoMode(), QLineEdit::Password);
  // The box is masked but holds the stored password, so OK without an edit keeps it.
  EXPECT_EQ(ui.edPassword->text(), "secret");
  EXPECT_EQ(ui.edPort->text(), "1884");
  EXPECT_EQ(ui.gbBroker->title(), "Broker Connection");
  EXPECT_EQ(ui.cbAllowAnyPublish->text(), "Allow dynamic publish to topics not listed here");
  ui.edHost->setText("127.0.0.1");
  ui.edPort->setText("1883");
  ui.cbUseSSL->setChecked(true);
  ui.edClientID->setText("cid");
  ui.edPassword->setText("other");
  ui.mmSubscribedTopics->setPlainText("a/#\nb/+/c");
  ui.mmPublishedTopics->setPlainText("");
  ui.cbAllowAnyPublish->setChecked(true);
  form->btnOk->click();
  const auto& mqtt = dynamic_cast<TMQTTConnectionConfigData&>(*data);
  EXPECT_EQ(mqtt.Host, "127.0.0.1");
  EXPECT_EQ(mqtt.Port, 1883);
  EXPECT_TRUE(mqtt.UseSSL);
  EXPECT_EQ(mqtt.ClientID, "cid");
  // User was not edited, so it keeps its loaded value.
  EXPECT_EQ(mqtt.User, "u");
  EXPECT_EQ(mqtt.Password, "other");
  // Two lines give two topics, and an empty box gives an empty list.
  EXPECT_EQ(mqtt.SubscribedTopics, (std::vector<std::string>{"a/#", "b/+/c"}));
  EXPECT_TRUE(mqtt.PublishedTopics.empty());
  EXPECT_TRUE(mqtt.AllowAnyPublish);
}

TEST_F(DialogTest, MqttTopicValidationNamesTheFirstBadLine)
{
  struct TCase {
    QString ID;
    QString Subscribed;
    QString Published;
    QString Message;  // empty: accepted
  } cases[] = {
      {"m", "a/#\n\n+/b/+\n#", "x/y\n\nz", ""},
      {"m", "a/#/b", "", "\"a/#/b\" is not a valid topic filter"},
      {"m", "ok/+\nsport+/x\nc#", "", "\"sport+/x\" is not a valid topic filter"},
      {"m", "", "a/+", "\"a/+\" is not a valid topic"},
      {"m", "", "x\na/#", "\"a/#\" is not a valid topic"},
      {"m", "a#", "b+", "\"a#\" is not a valid topic filter"},  // subscriptions are checked first
      {"", "a#", "b+", "ID must not be empty."},                // the base's check comes first
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE((c.Subscribed + " | " + c.Published).toStdString());
    fPrompter.Clear();
    // Each case starts from a fresh configuration, so a refused case can be checked for leaving
    // the data unchanged.
    auto data = Config("MQTT", R"({"ID": "m"})");
    const std::string before = Json(*data);
    auto form = OpenAs<TBaseParameterConnectionConfigForm>(*data);
    TMqttControls ui(*form);
    form->edID->setText(c.ID);
    ui.mmSubscribedTopics->setPlainText(c.Subscribed);
    ui.mmPublishedTopics->setPlainText(c.Published);
    form->btnOk->click();
    if (c.Message.isEmpty()) {
      EXPECT_TRUE(fPrompter.Messages().isEmpty());
      EXPECT_EQ(form->result(), QDialog::Accepted);
    } else {
      EXPECT_EQ(fPrompter.Messages(), QStringList{c.Message});
      EXPECT_NE(form->result(), QDialog::Accepted);
      // A refused OK leaves the configuration exactly as loaded.
      EXPECT_EQ(Json(*data), before);
    }
  }
}

// ---------------------------------------------------------------------------
// REST API

TEST_F(DialogTest, RestApiSecretsAreMaskedAndFieldsSaveBack)
{
  auto data = Config("RESTAPI", R"({"ID": "api", "AuthUser": "u", "AuthPassword": "pw", "AuthToken": "tok"})");
  auto form = OpenAs<TRESTAPIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_EQ(form->edAuthPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(form->edAuthToken->echoMode(), QLineEdit::Password);
  // The JSON has no port, so the box shows the loaded default, 17011.
  EXPECT_EQ(form->edPort->text(), "17011");
  EXPECT_EQ(form->gbHTTPServer->title(), "HTTP Server");
  EXPECT_EQ(form->gbAuthentication->title(), "Authentication (leave empty to allow anonymous access)");
  form->edPort->setText("8080");
  form->edBindIP->setText("127.0.0.1");
  form->edDocumentRoot->setText("/var/www");
  form->edAuthPassword->setText("new");
  form->mmWebSocketParameters->setPlainText("^a/\n^b/");
  form->btnOk->click();
  const auto& api = dynamic_cast<TRESTAPIConnectionConfigData&>(*data);
  EXPECT_EQ(api.Port, 8080);
  EXPECT_EQ(api.BindIP, "127.0.0.1");
  EXPECT_EQ(api.DocumentRoot, "/var/www");
  // Fields not edited keep their loaded values; only the edited ones change.
  EXPECT_EQ(api.AuthUser, "u");
  EXPECT_EQ(api.AuthPassword, "new");
  EXPECT_EQ(api.AuthToken, "tok");
  EXPECT_EQ(api.WebSocketParameters, (std::vector<std::string>{"^a/", "^b/"}));
}

TEST_F(DialogTest, RestApiWarnsWhileNoAuthenticationIsSet)
{
  auto data = Config("RESTAPI", R"({"ID": "api"})");
  auto form = OpenAs<TRESTAPIConnectionConfigForm>(*data);
  ASSERT_TRUE(form);
  EXPECT_TRUE(form->lbAnonymousWarning->isVisibleTo(form.get()));
  EXPECT_FALSE(form->lbAnonymousWarning->text().isEmpty());
  // The warning is shown only while both the user and the token are empty. The password alone
  // makes no difference.
  struct TCase {
    QString User, Password, Token;
    bool Warning;
  } cases[] = {
      {"", "", "", true},
      {"", "pw", "", true},  // a password alone asks nobody for anything
      {"u", "", "", false},
      {"", "", "t", false},
      {"u", "pw", "t", false},
  };
  for (const TCase& c : cases) {
    form->edAuthUser->setText(c.User);
    form->edAuthPassword->setText(c.Password);
    form->edAuthToken->setText(c.Token);
    EXPECT_EQ(form->lbAnonymousWarning->isVisibleTo(form.get()), c.Warning)
        << c.User.toStdString() << "/" << c.Password.toStdString() << "/" << c.Token.toStdString();
  }
  // Loading a configuration with a user hides it from the start.
  auto secured = Config("RESTAPI", R"({"ID": "api", "AuthUser": "u"})");
  EXPECT_FALSE(OpenAs<TRESTAPIConnectionConfigForm>(*secured)->lbAnonymousWarning->isVisibleTo(form.get()));
}

TEST_F(DialogTest, PortThatIsNoNumberKeepsTheDialogOpenWithAnError)
{
  // Both types have a port box with a validator, found by setting key for MQTT and by field for
  // the REST API.
  for (const std::string type : {"MQTT", "RESTAPI"}) {
    SCOPED_TRACE(type);
    fPrompter.Clear();
    auto data = Config(type, R"({"ID": "x"})");
    const std::string before = Json(*data);
    auto form = Open(*data);
    QLineEdit* edPort = type == "MQTT" ? form->SettingControlAs<QLineEdit>("Port")
                                       : dynamic_cast<TRESTAPIConnectionConfigForm&>(*form).edPort;
    QString typed = "12a";
    int position = 0;
    // The validator rejects letters while typing, but an empty box passes that check. So clearing
    // the port is caught only by the check on OK.
    EXPECT_EQ(edPort->validator()->validate(typed, position), QValidator::Invalid);  // digits only
    edPort->clear();
    form->btnOk->click();
    // The empty port is reported through Errors, not Messages; the dialog stays open and the data
    // unchanged.
    EXPECT_EQ(fPrompter.Errors(), QStringList{"Port: '' is not a valid integer value"});
    EXPECT_NE(form->result(), QDialog::Accepted);
    EXPECT_EQ(Json(*data), before);
  }
}

} // namespace

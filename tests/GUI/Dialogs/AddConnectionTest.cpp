// Adding a connection of each type the way the main window does: type picker,
// the type's dialog on a new configuration, the engine, start.

#include "DialogTestSupport.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "App/ConnectionTypePicker.h"
#include "Protocols/Dummy/DummyConnection.h"
#include "Protocols/MQTT/MQTTConnection.h"
#include "Protocols/RESTAPI/RESTAPIConnectionConfig.h"
#include "Protocols/Scheduler/SchedulerConnectionConfig.h"
#include "Protocols/Timer/TimerConnectionConfig.h"
#include "support/Requirements.h"
#include "support/MosquittoBroker.h"
#include "support/TestUtil.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTreeWidget>

#include <functional>
#include <optional>

namespace {

using testutil::TTempDir;

// Fills the dialog of a new connection beyond its ID.
using TFillDialog = std::function<void(TBaseConnectionConfigForm&)>;

// Each test gets a new temporary data folder and its own engine. The engine uses the fixture's
// type registry fTypes, the same one the type picker lists.
class AddConnection : public DialogTest {
protected:
  AddConnection()
  {
    CreateDataFolder(fDir.Path().string());
    TEngineOptions options;
    options.DataFolder = fDir.Path().string() + "/";
    options.Registry = &fTypes;
    // Any notice the engine raises becomes a test failure, so a problem while adding or starting a
    // connection cannot pass unnoticed.
    options.Notifier = [](const std::string& iText) { ADD_FAILURE() << iText; };
    fEngine = std::make_unique<TEngine>(std::move(options));
    fEngine->Initialize();
  }
  ~AddConnection() override
  {
    // Finalize runs while the engine is still whole. Members are destroyed in reverse order of
    // declaration, so fDir, declared before fEngine, outlives the engine and its data folder is
    // still there during shutdown.
    fEngine->Finalize();
    fEngine.reset();
  }

  // Picks the type whose description is iDescription in the type picker.
  // The picker's answer lives as long as the picker: a copy comes back.
  std::optional<TConnectionTypeInfo> PickType(const QString& iDescription)
  {
    TSelectConnectionTypeForm picker(nullptr, fTypes);
    // The search is exact and reaches into sub-items. Any count other than exactly one match gives
    // nullopt, so a missing or ambiguous description fails the ASSERT in Add.
    QList<QTreeWidgetItem*> found = picker.vstTypes->findItems(iDescription, Qt::MatchExactly | Qt::MatchRecursive);
    if (found.size() != 1) return std::nullopt;
    picker.vstTypes->setCurrentItem(found.front());
    // The OK button is clicked as a user would; the dialog's result is checked afterwards.
    picker.btnOk->click();
    const TConnectionTypeInfo* info = picker.GetSelectedTypeInfo();
    if (picker.result() != QDialog::Accepted || !info) return std::nullopt;
    // info points into the picker, which is destroyed on return, so it is copied out here.
    return *info;
  }

  // Picker, dialog of a new configuration ("OK"), AddConnection, StartConnection.
  void Add(const QString& iDescription, const std::string& iID, const TFillDialog& iFill)
  {
    const std::optional<TConnectionTypeInfo> type = PickType(iDescription);
    ASSERT_TRUE(type);
    // Create gives a configuration with the type's defaults, as for a brand-new connection.
    std::unique_ptr<TBaseConnectionConfigData> data = type->ConfigDataClass.Create();
    std::unique_ptr<TBaseConnectionConfigForm> form = Open(*data, true);
    // typeid of the dereferenced polymorphic form is its most-derived type. It equals the base
    // type only when the connection type has no dialog class of its own.
    EXPECT_NE(typeid(*form), typeid(TBaseConnectionConfigForm)) << "no dialog of its own";
    form->edID->setText(QString::fromStdString(iID));
    if (iFill) iFill(*form);
    form->btnOk->click();
    // On a refused OK, the prompter's messages are printed, so the failure says which check
    // stopped the dialog.
    ASSERT_EQ(form->result(), QDialog::Accepted) << fPrompter.Messages().join("; ").toStdString();
    // The engine is given the configuration the dialog wrote back, not the form, so this checks
    // what OK stored.
    const TConnectionInfo info = fEngine->AddConnection(data->GetConfig());
    EXPECT_EQ(info.ID, iID);
    EXPECT_EQ(info.ConnectionType, type->ID);
    fEngine->StartConnection(iID);
    const TConnectionStateInfo state = fEngine->GetConnectionState(iID);
    // The state is read right after StartConnection; on failure the engine's error message is
    // printed.
    EXPECT_EQ(state.State, csRunning) << state.ErrorMessage;
    EXPECT_TRUE(state.IsEnabled);
  }

  TTempDir fDir{"ordalink-gui-add"};
  std::unique_ptr<TEngine> fEngine;
};

TEST_F(AddConnection, EveryLocalTypeEndsInARunningConnection)
{
  Add("Timer", "timer1", [](TBaseConnectionConfigForm& iForm) {
    auto& form = dynamic_cast<TTimerConnectionConfigForm&>(iForm);
    // This checks the enabled cell of the first pulse row; the check at the end of the test looks
    // for the parameter "pulse/1" on this connection.
    form.sgPulse->item(0, TTimerConnectionConfigForm::colPulseEnabled)->setCheckState(Qt::Checked);
  });
  Add("Scheduler", "cal1", [](TBaseConnectionConfigForm& iForm) {
    auto& form = dynamic_cast<TSchedulerConnectionConfigForm&>(iForm);
    form.lvEvents->item(0, TSchedulerConnectionConfigForm::colEnabled)->setCheckState(Qt::Checked);
  });
  Add("Dummy", "vars1", [](TBaseConnectionConfigForm& iForm) {
    // One parameter per line, given as name, type and value. The line "level,I,5" is what the test
    // later expects as an integer value of 5.
    iForm.SettingControlAs<QPlainTextEdit>("Parameters")->setPlainText("level,I,5\ntext,E,abc");
  });
  // The REST API server on a free port, on loopback.
  Add("REST API", "api1", [](TBaseConnectionConfigForm& iForm) {
    auto& form = dynamic_cast<TRESTAPIConnectionConfigForm&>(iForm);
    // A free port is asked for instead of a fixed one, so this test does not clash with anything
    // already listening.
    form.edPort->setText(QString::number(testutil::FreeTcpPort()));
    form.edBindIP->setText("127.0.0.1");
    form.edAuthUser->setText("user");
    form.edAuthPassword->setText("secret");
  });

  // What the dialogs set reached the running connections.
  TParameterState state;
  // The value is polled because a started connection may not have published it yet. Existence is
  // not enough; ValueKnown must also be true.
  EXPECT_TRUE(testutil::WaitUntil([&] {
    return fEngine->ParameterCache().TryGetParameterState("vars1", "level", state) && state.ValueKnown;
  }));
  EXPECT_EQ(state.CurrentValue.AsInteger(), 5);
  TParameterInfo info;
  EXPECT_TRUE(fEngine->ParameterCache().TryGetParameterInfo("timer1", "pulse/1", info));
  EXPECT_TRUE(fEngine->ParameterCache().TryGetParameterInfo("cal1", "event/1", info));
}

TEST_F(AddConnection, MqttWithUserAndPasswordConnectsToABroker)
{
  ORDALINK_REQUIRE(testutil::MosquittoAvailable(), "mosquitto (Debian package mosquitto)");
  // This password contains an "@" and a space, so the broker accepts the client only if the dialog
  // carries the password through unchanged.
  testutil::TMosquittoBroker broker(testutil::TMosquittoBroker::TMode::Password, "studio", "p@ss word");
  broker.Start();
  Add("MQTT Client", "mqtt1", [&](TBaseConnectionConfigForm& iForm) {
    iForm.SettingControlAs<QLineEdit>("Host")->setText(QString::fromStdString(broker.Host()));
    iForm.SettingControlAs<QLineEdit>("Port")->setText(QString::number(broker.Port()));
    iForm.SettingControlAs<QLineEdit>("User")->setText("studio");
    iForm.SettingControlAs<QLineEdit>("Password")->setText("p@ss word");
    iForm.SettingControlAs<QPlainTextEdit>("SubscribedTopics")->setPlainText("studio/#");
  });
  // A running connection is not yet connected to the broker, so the MQTT sub-state is polled until
  // it reports cssConnected.
  EXPECT_TRUE(testutil::WaitUntil([&] { return fEngine->GetConnectionState("mqtt1").SubState == cssConnected; }));
}

} // namespace

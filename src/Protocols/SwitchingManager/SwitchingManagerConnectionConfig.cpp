/*
 * Adds the pages "Extenders" and "Scenarios" to the connection dialog, each a list with a "Fetch
 * List" button, and keeps their contents in fExtenders and fScenarios. Each button's TDeviceAction
 * builds a job through FetchJob. The job makes a client from the dialog's current URL, user,
 * password and CA file boxes and runs the fetch in its Work. It then hands back a closure that
 * stores the result, refills the list and reports the count. DoLoad copies the lists from the
 * configuration into the members and shows them, and DoSave copies them back, so a fetch changes
 * the configuration only once the dialog saves.
 */
#include "Protocols/SwitchingManager/SwitchingManagerConnectionConfig.h"

#include "Protocols/SwitchingManager/SwitchingManagerClient.h"

#include <fmt/printf.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace {

// One column per label, no expand decorations since the rows are flat, at most one selected row,
// and the last column takes the spare width.
QTreeWidget* NewList(const QStringList& iColumns)
{
  auto* list = new QTreeWidget;
  list->setColumnCount(static_cast<int>(iColumns.size()));
  list->setHeaderLabels(iColumns);
  list->setRootIsDecorated(false);
  list->setSelectionMode(QAbstractItemView::SingleSelection);
  list->header()->setStretchLastSection(true);
  return list;
}

// A page with the list and its "Fetch List" button below it.
QWidget* ListPage(QTreeWidget* iList, QPushButton*& oFetch)
{
  auto* page = new QWidget;
  auto* layout = new QVBoxLayout(page);
  layout->addWidget(iList);
  auto* buttons = new QHBoxLayout;
  // The button goes back through oFetch so the constructor can bind it to a TDeviceAction.
  oFetch = new QPushButton(QStringLiteral("Fetch List"));
  buttons->addWidget(oFetch);
  buttons->addStretch();
  layout->addLayout(buttons);
  return page;
}

}  // namespace

TSwitchingManagerConnectionConfigForm::TSwitchingManagerConnectionConfigForm(
    QWidget* iParent, const TConnectionFormEnvironment& iEnvironment, TBaseConnectionConfigData& iConfigData,
    bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  lvExtenders = NewList({QStringLiteral("ID"), QStringLiteral("Name"), QStringLiteral("Type")});
  lvScenarios = NewList({QStringLiteral("ID"), QStringLiteral("Name")});
  tsExtenders = ListPage(lvExtenders, btnFetchExtenders);
  tsScenarios = ListPage(lvScenarios, btnFetchScenarios);
  // Both pages go just before the MQTT page: Extenders takes its index and Scenarios the next one,
  // which moves MQTT two places on.
  const int bridgePage = pcMain->indexOf(tsMQTT);
  pcMain->insertTab(bridgePage, tsExtenders, QStringLiteral("Extenders"));
  pcMain->insertTab(bridgePage + 1, tsScenarios, QStringLiteral("Scenarios"));

  // The lambda runs on each click, so every fetch gets a new client built from the box contents of
  // that moment.
  fFetchExtenders = new TDeviceAction(*btnFetchExtenders, [this] {
    return FetchJob<TSwitchingManagerExtenderInfoArray>(
        [](TSwitchingManagerClient& iClient) {
          TSwitchingManagerExtenderInfoArray extenders;
          for (const IPersistentStoragePtr& info : iClient.GetAllExtenderInfoForUser())
            extenders.push_back(SwitchingManagerExtenderFromInfo(info));
          return extenders;
        },
        [this](TSwitchingManagerExtenderInfoArray iExtenders) {
          // Runs only when the fetch returned a list; a failed fetch never builds this closure, so
          // the shown list stays as it was.
          fExtenders = std::move(iExtenders);
          FillExtenders();
          Prompter().ShowMessage(this, ToQString(fmt::sprintf("Fetch successful, found %d extenders.", fExtenders.size())));
        });
  });
  fFetchScenarios = new TDeviceAction(*btnFetchScenarios, [this] {
    return FetchJob<TSwitchingManagerScenarioInfoArray>(
        [](TSwitchingManagerClient& iClient) { return SwitchingManagerScenariosFromReply(iClient.GetScenarios()); },
        [this](TSwitchingManagerScenarioInfoArray iScenarios) {
          fScenarios = std::move(iScenarios);
          FillScenarios();
          Prompter().ShowMessage(this, ToQString(fmt::sprintf("Fetch successful, found %d scenarios.", fScenarios.size())));
        });
  });
}

// The base class loads the settings rows first; the lists then come from the configuration data
// and replace whatever was fetched before.
void TSwitchingManagerConnectionConfigForm::DoLoad()
{
  TBaseParameterConnectionConfigForm::DoLoad();
  const auto& data = ConfigDataAs<TSwitchingManagerConnectionConfigData>();
  fExtenders = data.Extenders;
  fScenarios = data.Scenarios;
  FillExtenders();
  FillScenarios();
}

void TSwitchingManagerConnectionConfigForm::DoSave()
{
  TBaseParameterConnectionConfigForm::DoSave();
  auto& data = ConfigDataAs<TSwitchingManagerConnectionConfigData>();
  data.Extenders = fExtenders;
  data.Scenarios = fScenarios;
}

// Gives empty text when the key has no row or its control is not a QLineEdit.
QString TSwitchingManagerConnectionConfigForm::SettingText(std::string_view iKey) const
{
  const auto* edit = SettingControlAs<QLineEdit>(iKey);
  return edit ? edit->text() : QString();
}

// Reads the boxes at call time, so a missing row gives the client an empty value rather than an
// error.
std::shared_ptr<TSwitchingManagerClient> TSwitchingManagerConnectionConfigForm::MakeClient() const
{
  return std::make_shared<TSwitchingManagerClient>(FromQString(SettingText("URL")), FromQString(SettingText("User")),
                                                   FromQString(SettingText("Password")),
                                                   FromQString(SettingText("CAFile")));
}

template <class T>
TDeviceJob TSwitchingManagerConnectionConfigForm::FetchJob(std::function<T(TSwitchingManagerClient&)> iFetch,
                                                          std::function<void(T)> iShow)
{
  // Every request of a fetch may take its read time-out; the list of
  // extenders asks once per extender.
  TDeviceJob job;
  job.Device = TDeviceJob::DeviceOfURL(FromQString(SettingText("URL")));
  job.Timeout = std::chrono::seconds(30);
  auto client = MakeClient();
  job.Work = [client, fetch = std::move(iFetch), show = std::move(iShow)](std::stop_token iStop) -> TDeviceJob::TApply {
    // While the fetch runs, a stop request aborts the client; if stop was already requested,
    // std::stop_callback calls Abort at once. The callback is removed when Work returns.
    std::stop_callback abort(iStop, [&client] { client->Abort(); });
    // The list sits behind a shared_ptr, so copying the returned closure copies no list; show
    // receives it moved out.
    auto result = std::make_shared<T>(fetch(*client));
    return [show, result] { show(std::move(*result)); };
  };
  return job;
}

void TSwitchingManagerConnectionConfigForm::FillExtenders()
{
  lvExtenders->clear();
  for (const TSwitchingManagerExtenderInfo& extender : fExtenders)
    new QTreeWidgetItem(lvExtenders, {ToQString(extender.ID), ToQString(extender.Name),
                                      extender.IsRemote ? QStringLiteral("remote") : QStringLiteral("local")});
}

void TSwitchingManagerConnectionConfigForm::FillScenarios()
{
  lvScenarios->clear();
  for (const TSwitchingManagerScenarioInfo& scenario : fScenarios)
    new QTreeWidgetItem(lvScenarios, {ToQString(scenario.ID), ToQString(scenario.Name)});
}

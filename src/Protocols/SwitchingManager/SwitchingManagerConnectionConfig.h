#pragma once
// The dialog of the "SwitchingManager" connection type: the server settings
// (rows of the settings table) and the pages "Extenders" and "Scenarios",
// whose lists are fetched from the server with the dialog's URL, user and
// password.

#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/SwitchingManager/SwitchingManagerConnection.h"

#include <memory>

class QPushButton;
class QTreeWidget;

class TSwitchingManagerConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TSwitchingManagerConnectionConfigData;

  TSwitchingManagerConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                        TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QWidget* tsExtenders;
  QTreeWidget* lvExtenders;  // "ID", "Name", "Type"
  QPushButton* btnFetchExtenders;
  QWidget* tsScenarios;
  QTreeWidget* lvScenarios;  // "ID", "Name"
  QPushButton* btnFetchScenarios;

  // "Fetch List" of each page (off the GUI thread): replaces the list with
  // the server's, or shows the error and keeps the list.
  TDeviceAction* fFetchExtenders;
  TDeviceAction* fFetchScenarios;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  // A client for the server the dialog's boxes name.
  std::shared_ptr<TSwitchingManagerClient> MakeClient() const;
  // A fetch from the server: iFetch runs on the worker with the client.
  template <class T>
  TDeviceJob FetchJob(std::function<T(TSwitchingManagerClient&)> iFetch, std::function<void(T)> iShow);
  QString SettingText(std::string_view iKey) const;
  void FillExtenders();
  void FillScenarios();

  TSwitchingManagerExtenderInfoArray fExtenders;
  TSwitchingManagerScenarioInfoArray fScenarios;
};

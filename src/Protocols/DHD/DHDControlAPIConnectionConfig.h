#pragma once
// The dialog of the "DHDControlAPI" connection type: "Core Connection" (URL,
// token, CA file) on the general page, and the page "Subscriptions" with one
// node path per line and "Select...", which fetches the core's node tree over
// its REST interface (on a worker thread, so the dialog stays responsive) and
// lets the user tick nodes in TSelectDHDControlAPINodesForm.

#include "Classes/Storage/PersistentStorageInterface.h"
#include "GUI/BaseConnectionConfigForm.h"
#include "GUI/DeviceAction.h"
#include "Protocols/DHD/DHDControlAPIConnection.h"

#include <QDialog>

#include <string>
#include <thread>
#include <vector>

class QPlainTextEdit;
class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class TDHDControlAPIConnectionConfigForm : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TDHDControlAPIConnectionConfigData;

  TDHDControlAPIConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                     TBaseConnectionConfigData& iConfigData, bool iIsNew);

  QLineEdit* edURL;
  QLineEdit* edToken;
  QLineEdit* edCAFile;
  QPlainTextEdit* memSubscriptions;
  QPushButton* btnSelect;

  // "Select...": fetches the node tree off the GUI thread, then offers its
  // nodes in the picker.
  TDeviceAction* fSelect;
  bool Fetching() const { return fSelect->Running(); }

private:
  TDeviceJob FetchJob();
  // Back on the GUI thread: the picker on the fetched tree.
  void FetchDone(IPersistentObjectPtr iTree);
};

// Node picker: the members of a node tree, names sorted without regard to
// case at each level, objects with their members below them; every node has
// a tri-state check box.
class TSelectDHDControlAPINodesForm : public QDialog {
public:
  // The nodes whose path is one of iSelectedNodes start ticked.
  TSelectDHDControlAPINodesForm(QWidget* iOwner, const std::vector<std::string>& iSelectedNodes,
                                const IPersistentObjectPtr& iTree);

  // The topmost fully ticked nodes, in tree order.
  std::vector<std::string> GetSelectedNodes() const;

  QTreeWidget* tvNodes;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void AddMembers(QTreeWidgetItem* iParent, const std::string& iParentPath, const IPersistentObjectPtr& iObject,
                  const std::vector<std::string>& iSelectedNodes);
};

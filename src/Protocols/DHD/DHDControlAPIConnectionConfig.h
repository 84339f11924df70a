#pragma once
// The dialog of the "DHDControlAPI" connection type: "Core Connection" (URL,
// token, CA file) on the general page, and the page "Subscriptions" with one
// node path per line and "Select...", which fetches the core's node tree over
// its REST interface (on a worker thread, so the dialog stays responsive) and
// lets the user tick nodes in TSelectDHDControlAPINodesForm.

#include "Classes/PersistentStorageInterface.h"
#include "GUI/BaseConnectionConfigForm.h"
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
  // Ends a fetch still under way.
  ~TDHDControlAPIConnectionConfigForm() override;

  QLineEdit* edURL;
  QLineEdit* edToken;
  QLineEdit* edCAFile;
  QPlainTextEdit* memSubscriptions;
  QPushButton* btnSelect;

  // Starts the fetch; the button stays disabled until it has ended.
  void btnSelectClick();
  bool Fetching() const { return fFetching; }

private:
  // Back on the GUI thread: the tree, or the error text.
  void FetchDone(IPersistentObjectPtr iTree, std::string iError);

  std::jthread fFetch;
  bool fFetching = false;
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

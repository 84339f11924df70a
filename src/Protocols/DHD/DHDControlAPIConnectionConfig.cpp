/*
 * Builds the connection dialog and its node picker. The constructor picks up the URL, token, CA
 * file and subscription controls from the settings layout and adds a "Select..." button below the
 * subscriptions editor. The button runs FetchJob through a TDeviceAction: the job reads the node
 * tree from the REST address and returns a closure that calls FetchDone. FetchDone opens
 * TSelectDHDControlAPINodesForm on that tree with the current lines ticked and, on OK, replaces
 * the lines with the picked paths.
 */
#include "Protocols/DHD/DHDControlAPIConnectionConfig.h"

#include "Classes/Net/IdHTTPEx.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Work/SimpleThread.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "Protocols/DHD/DHDControlAPIProtocol.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

namespace {

// Used both as the job's timeout and as the HTTP client's own timeout.
constexpr int cNodeTreeReadTimeout = 10000;  // ms
// Item data role that holds each node's full path, while the item text shows only its name.
constexpr int cPathRole = Qt::UserRole;

}  // namespace

// ---------------------------------------------------------------------------
// TDHDControlAPIConnectionConfigForm

TDHDControlAPIConnectionConfigForm::TDHDControlAPIConnectionConfigForm(QWidget* iParent,
                                                                       const TConnectionFormEnvironment& iEnvironment,
                                                                       TBaseConnectionConfigData& iConfigData,
                                                                       bool iIsNew)
    : TBaseParameterConnectionConfigForm(iParent, iEnvironment, iConfigData, iIsNew)
{
  edURL = SettingControlAs<QLineEdit>("URL");
  edToken = SettingControlAs<QLineEdit>("Token");
  edCAFile = SettingControlAs<QLineEdit>("CAFile");
  memSubscriptions = SettingControlAs<QPlainTextEdit>("Subscriptions");
  btnSelect = new QPushButton(QStringLiteral("Select..."));
  // The button does not become the default button when focused, so Enter does not start a fetch.
  btnSelect->setAutoDefault(false);
  auto* bar = new QHBoxLayout;
  bar->addStretch();
  bar->addWidget(btnSelect);
  // Relies on the subscriptions editor sitting in a QVBoxLayout; the button row is appended below
  // the editor.
  static_cast<QVBoxLayout*>(memSubscriptions->parentWidget()->layout())->addLayout(bar);
  fSelect = new TDeviceAction(*btnSelect, [this] { return FetchJob(); });
}

TDeviceJob TDHDControlAPIConnectionConfigForm::FetchJob()
{
  // URL and token are read when the job is built, so edits made during the fetch do not change it.
  const std::string url = DHDControlAPIRestURL(FromQString(edURL->text()), FromQString(edToken->text()));
  TDeviceJob job;
  job.Device = TDeviceJob::DeviceOfURL(url);
  job.Timeout = std::chrono::milliseconds(cNodeTreeReadTimeout);
  // The address and CA file are copied into the work closure, so the work never reads the line
  // edits; this is kept only for the closure it returns.
  job.Work = [this, url, caFile = FromQString(edCAFile->text())](std::stop_token iStop) -> TDeviceJob::TApply {
    TIdHTTPEx http(true, cNodeTreeReadTimeout);
    http.CaFile = caFile;
    // The stop token lets the action cancel the request while it is running.
    http.SetStopToken(iStop);
    IPersistentObjectPtr tree = ParsePersistentStorage(http.Get(url))->AsObject();
    // A reply that parses but is not a JSON object ends the job with this error.
    if (!tree) throw EMessage("unknown error");
    // The returned closure is what the action applies once the work is done; it carries the tree
    // to FetchDone.
    return [this, tree] { FetchDone(tree); };
  };
  return job;
}

void TDHDControlAPIConnectionConfigForm::FetchDone(IPersistentObjectPtr iTree)
{
  std::vector<std::string> selected;
  // Every editor line is passed, empty ones too; a line that matches no node path simply ticks
  // nothing.
  for (const QString& line : memSubscriptions->toPlainText().split('\n')) selected.push_back(FromQString(line));
  TSelectDHDControlAPINodesForm picker(this, selected, iTree);
  // Cancelling the picker leaves the editor unchanged.
  if (Prompter().ExecDialog(picker) != QDialog::Accepted) return;
  QStringList lines;
  for (const std::string& path : picker.GetSelectedNodes()) lines << ToQString(path);
  // The editor is replaced wholly by the picker's result, so lines that name no node of the
  // fetched tree are dropped.
  memSubscriptions->setPlainText(lines.join('\n'));
}

// ---------------------------------------------------------------------------
// TSelectDHDControlAPINodesForm

TSelectDHDControlAPINodesForm::TSelectDHDControlAPINodesForm(QWidget* iOwner,
                                                             const std::vector<std::string>& iSelectedNodes,
                                                             const IPersistentObjectPtr& iTree)
    : QDialog(iOwner)
{
  setWindowTitle(QStringLiteral("Select Nodes"));
  tvNodes = new QTreeWidget;
  tvNodes->setHeaderHidden(true);
  tvNodes->setColumnCount(1);
  const TDialogButtons buttons = LayoutDialog(*this, tvNodes);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  // Top-level members start from the empty parent path, so a root member named audio gets the path
  // /audio.
  AddMembers(nullptr, {}, iTree, iSelectedNodes);
  resize(480, 560);
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
}

void TSelectDHDControlAPINodesForm::AddMembers(QTreeWidgetItem* iParent, const std::string& iParentPath,
                                               const IPersistentObjectPtr& iObject,
                                               const std::vector<std::string>& iSelectedNodes)
{
  std::vector<std::string> names;
  iObject->GetNames(names);
  // stable_sort keeps names that compare equal without regard to case, such as Gain and gain, in
  // the order GetNames gave them.
  std::stable_sort(names.begin(), names.end(), [](const std::string& iA, const std::string& iB) {
    return QString::compare(ToQString(iA), ToQString(iB), Qt::CaseInsensitive) < 0;
  });
  for (const std::string& name : names) {
    const std::string path = iParentPath + "/" + name;
    auto* item = iParent ? new QTreeWidgetItem(iParent) : new QTreeWidgetItem(tvNodes);
    item->setText(0, ToQString(name));
    item->setData(0, cPathRole, ToQString(path));
    // ItemIsAutoTristate makes a parent's check state follow its children: all ticked shows
    // checked, some ticked shows partly checked.
    item->setFlags(item->flags() | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate);
    item->setCheckState(0, Qt::Unchecked);
    const IPersistentStoragePtr value = iObject->GetValue(name);
    // Members are added before the icon is chosen, so an object without members shows as a file,
    // like a scalar value.
    if (value->GetType() == ptObject) AddMembers(item, path, value->AsObject(), iSelectedNodes);
    item->setIcon(0, GetSvgIcon(item->childCount() > 0 ? "folder" : "file"));
    // Ticking a node ticks its subtree (added above).
    if (std::find(iSelectedNodes.begin(), iSelectedNodes.end(), path) != iSelectedNodes.end())
      item->setCheckState(0, Qt::Checked);
  }
}

std::vector<std::string> TSelectDHDControlAPINodesForm::GetSelectedNodes() const
{
  std::vector<std::string> result;
  // Held in std::function so the lambda can call itself for the children.
  const std::function<void(QTreeWidgetItem*)> visit = [&](QTreeWidgetItem* iItem) {
    // A fully ticked node yields its own path and its subtree is not visited, so ticking /audio
    // with all its children returns only /audio.
    if (iItem->checkState(0) == Qt::Checked) {
      result.push_back(FromQString(iItem->data(0, cPathRole).toString()));
      return;
    }
    for (int i = 0; i < iItem->childCount(); ++i) visit(iItem->child(i));
  };
  // Top-level items are visited in display order, which is the sorted name order.
  for (int i = 0; i < tvNodes->topLevelItemCount(); ++i) visit(tvNodes->topLevelItem(i));
  return result;
}

/*
 * A dialog for choosing a parameter path of the form "connection/parameter". The connections are
 * listed on the left; on the right, a path edit sits above the parameters of the current
 * connection, read from the parameter cache and shown through a proxy that filters and sorts them.
 * Picking a connection reloads the parameter list, picking a parameter writes the path into the
 * edit, and typing a path selects the connection and parameter it names; fDontUpdate keeps these
 * two directions from setting each other off. Parameters whose access does not fit the requested
 * access are listed but cannot be selected.
 */
#include "GUI/ParameterPicker.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Parameters/ParameterPath.h"
#include "Classes/Text/TextCompare.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/WindowFit.h"

#include <QApplication>
#include <QFontMetrics>
#include <QBoxLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTreeView>

#include <algorithm>

namespace {

// The section name under which the parameter list's header layout is restored and saved; it is
// also passed to RememberWindowBounds.
constexpr std::string_view cLayoutSection = "SelectParameter";

// Shared setup for both lists: flat rows, a single selected row at a time, no editing, and the
// static-text delegate.
QTreeView* NewListView(QWidget* iParent, const char* iName)
{
  auto* view = new QTreeView(iParent);
  view->setObjectName(QString::fromLatin1(iName));
  view->setRootIsDecorated(false);
  view->setUniformRowHeights(true);
  view->setSelectionMode(QAbstractItemView::SingleSelection);
  view->setSelectionBehavior(QAbstractItemView::SelectRows);
  view->setEditTriggers(QAbstractItemView::NoEditTriggers);
  TStaticTextDelegate::Install(*view);
  return view;
}

// The group owns the layout and the child; the caller places the group into a layout or splitter,
// which gives it its parent.
QGroupBox* NewGroup(const QString& iTitle, QWidget* iChild)
{
  auto* group = new QGroupBox(iTitle);
  auto* layout = new QVBoxLayout(group);
  layout->addWidget(iChild);
  return group;
}

} // namespace

// ---------------------------------------------------------------------------
// TConnectionListModel

TConnectionListModel::TConnectionListModel(std::vector<TConnectionInfo> iConnections, QObject* iParent)
    : QAbstractTableModel(iParent), fConnections(std::move(iConnections))
{
}

int TConnectionListModel::rowCount(const QModelIndex& iParent) const
{
  return iParent.isValid() ? 0 : static_cast<int>(fConnections.size());
}

int TConnectionListModel::columnCount(const QModelIndex& iParent) const
{
  return iParent.isValid() ? 0 : 1;
}

QVariant TConnectionListModel::data(const QModelIndex& iIndex, int iRole) const
{
  if (!iIndex.isValid() || iIndex.row() >= rowCount() || iIndex.column() >= columnCount()) return {};
  const TConnectionInfo& info = fConnections[static_cast<size_t>(iIndex.row())];
  switch (iRole) {
  // One column: the description, with the ID as the delegate's static text and as the tool tip.
  case Qt::DisplayRole: return ToQString(info.Description);
  case cStaticTextRole: return ToQString(info.ID);
  case Qt::ToolTipRole: return ToQString(info.ID);
  default: return {};
  }
}

// ---------------------------------------------------------------------------
// TParameterListModel

TParameterListModel::TParameterListModel(TParameterAccess iAccess, QObject* iParent)
    : QAbstractTableModel(iParent), fAccess(iAccess)
{
}

void TParameterListModel::SetParameters(std::vector<TParameterInfo> iParameters)
{
  beginResetModel();
  fParameters = std::move(iParameters);
  endResetModel();
}

bool TParameterListModel::IsAllowed(int iRow) const
{
  // A row outside the list is never allowed.
  if (iRow < 0 || iRow >= static_cast<int>(fParameters.size())) return false;
  const TParameterAccess access = fParameters[static_cast<size_t>(iRow)].Access;
  // A read picker refuses write-only parameters and a write picker refuses read-only ones; any
  // other requested access allows every parameter.
  if (fAccess == paRead) return access != paWrite;
  if (fAccess == paWrite) return access != paRead;
  return true;
}

int TParameterListModel::rowCount(const QModelIndex& iParent) const
{
  return iParent.isValid() ? 0 : static_cast<int>(fParameters.size());
}

int TParameterListModel::columnCount(const QModelIndex& iParent) const
{
  return iParent.isValid() ? 0 : colCount;
}

QVariant TParameterListModel::data(const QModelIndex& iIndex, int iRole) const
{
  if (!iIndex.isValid() || iIndex.row() >= rowCount() || iIndex.column() >= columnCount()) return {};
  const TParameterInfo& info = fParameters[static_cast<size_t>(iIndex.row())];
  if (iIndex.column() == colID) {
    if (iRole == Qt::DisplayRole) return ToQString(info.ID);
    if (iRole == Qt::DecorationRole) {
      static constexpr std::string_view cIcons[] = {"left-green", "right-red", "direction"};
      // The icon is indexed by the access value; any access past paReadWrite takes the last icon.
      return GetSvgIcon(cIcons[info.Access <= paReadWrite ? info.Access : paReadWrite]);
    }
  } else if (iIndex.column() == colDescription) {
    if (iRole == Qt::DisplayRole) return ToQString(info.Caption);
    // The description is drawn as the static text beside the caption.
    if (iRole == cStaticTextRole) return ToQString(info.Description);
  }
  return {};
}

QVariant TParameterListModel::headerData(int iSection, Qt::Orientation iOrientation, int iRole) const
{
  if (iOrientation != Qt::Horizontal || iRole != Qt::DisplayRole) return {};
  if (iSection == colID) return QStringLiteral("ID");
  if (iSection == colDescription) return QStringLiteral("Description");
  return {};
}

Qt::ItemFlags TParameterListModel::flags(const QModelIndex& iIndex) const
{
  if (!iIndex.isValid() || iIndex.row() >= rowCount() || iIndex.column() >= columnCount()) return Qt::NoItemFlags;
  // A disallowed row lacks ItemIsEnabled and ItemIsSelectable, so it is shown greyed and cannot be
  // selected.
  if (!IsAllowed(iIndex.row())) return Qt::ItemNeverHasChildren;
  return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}

// ---------------------------------------------------------------------------
// TParameterFilterProxy

void TParameterFilterProxy::SetFilterText(const QString& iText)
{
  // The filter is lower-cased once here; each row's texts are lower-cased on every check.
  fFilter = iText.toLower();
  invalidateFilter();
}

bool TParameterFilterProxy::filterAcceptsRow(int iSourceRow, const QModelIndex&) const
{
  // An empty filter accepts every row without reading its texts.
  if (fFilter.isEmpty()) return true;
  const auto* model = static_cast<const TParameterListModel*>(sourceModel());
  const TParameterInfo& info = model->Parameters()[static_cast<size_t>(iSourceRow)];
  // What the row shows: the ID, the caption and the description (a
  // parameter without a caption is found by its name).
  for (const std::string* text : {&info.ID, &info.Caption, &info.Description})
    if (ToQString(*text).toLower().contains(fFilter)) return true;
  return false;
}

bool TParameterFilterProxy::lessThan(const QModelIndex& iLeft, const QModelIndex& iRight) const
{
  const auto* model = static_cast<const TParameterListModel*>(sourceModel());
  const TParameterInfo& left = model->Parameters()[static_cast<size_t>(iLeft.row())];
  const TParameterInfo& right = model->Parameters()[static_cast<size_t>(iRight.row())];
  // The description column sorts by summary and every other column by ID, both through
  // NaturalCompare.
  if (iLeft.column() == TParameterListModel::colDescription)
    return NaturalCompare(left.GetSummary(), right.GetSummary()) < 0;
  return NaturalCompare(left.ID, right.ID) < 0;
}

// ---------------------------------------------------------------------------
// TSelectParameterPathForm

TSelectParameterPathForm::TSelectParameterPathForm(QWidget* iParent, const TEngine& iEngine,
                                                   const std::string& iParameterPath, TParameterAccess iAccess)
    : TSelectParameterPathForm(iParent, iEngine.GetConnections(), iEngine.ParameterCache(), iParameterPath, iAccess)
{
}

TSelectParameterPathForm::TSelectParameterPathForm(QWidget* iParent, std::vector<TConnectionInfo> iConnections,
                                                   const TParameterCache& iCache, const std::string& iParameterPath,
                                                   TParameterAccess iAccess)
    : QDialog(iParent), fCache(iCache), fAccess(iAccess)
{
  setWindowTitle(QStringLiteral("Select Parameter"));
  setWindowFlag(Qt::WindowMaximizeButtonHint, true);
  setSizeGripEnabled(true);
  RememberWindowBounds(*this, std::string(cLayoutSection));

  fConnectionModel = new TConnectionListModel(std::move(iConnections), this);
  fParameterModel = new TParameterListModel(fAccess, this);
  fParameterProxy = new TParameterFilterProxy(this);
  // The parameter view shows proxy rows, so a view row has to be mapped back to a model row before
  // it indexes Parameters().
  fParameterProxy->setSourceModel(fParameterModel);

  auto* content = new QWidget(this);
  auto* splitter = new QSplitter(Qt::Horizontal, content);
  vstConnection = NewListView(content, "vstConnection");
  vstConnection->setHeaderHidden(true);
  // The IDs (grey, after the descriptions) are cut in their middle as the
  // parameter IDs are: "studio-a-desk-left" and "...-right" stay apart.
  static_cast<TStaticTextDelegate*>(vstConnection->itemDelegate())->SetStaticTextElideMode(0, Qt::ElideMiddle);
  vstConnection->setModel(fConnectionModel);
  splitter->addWidget(NewGroup(QStringLiteral("Connection"), vstConnection));

  auto* right = new QWidget(content);
  auto* rightLayout = new QVBoxLayout(right);
  rightLayout->setContentsMargins(0, 0, 0, 0);
  edParameter = new QLineEdit(right);
  edParameter->setObjectName(QStringLiteral("edParameter"));
  rightLayout->addWidget(NewGroup(QStringLiteral("Parameter Path"), edParameter));
  vstParameters = NewListView(right, "vstParameters");
  // Parameter IDs often differ only at their ends ("level/left",
  // "level/right"): a narrow column keeps both ends, captions keep their start.
  vstParameters->setTextElideMode(Qt::ElideMiddle);
  static_cast<TStaticTextDelegate*>(vstParameters->itemDelegate())
      ->SetColumnElideMode(TParameterListModel::colDescription, Qt::ElideRight);
  vstParameters->setModel(fParameterProxy);
  // Sorting runs through TParameterFilterProxy::lessThan and starts by ascending ID.
  vstParameters->setSortingEnabled(true);
  vstParameters->sortByColumn(TParameterListModel::colID, Qt::AscendingOrder);
  // Starting widths; RestoreTreeLayout and FitIDColumn can change them later.
  vstParameters->header()->resizeSection(TParameterListModel::colID, 284);
  vstParameters->header()->resizeSection(TParameterListModel::colDescription, 200);
  rightLayout->addWidget(NewGroup(QStringLiteral("Parameters of the Connection"), vstParameters), 1);
  splitter->addWidget(right);
  // When the dialog grows, the right side takes all the extra width.
  splitter->setStretchFactor(1, 1);

  auto* contentLayout = new QVBoxLayout(content);
  contentLayout->setContentsMargins(0, 0, 0, 0);
  contentLayout->addWidget(splitter);

  const TDialogButtons buttons = LayoutDialog(*this, content);
  btnOk = buttons.Ok;
  btnCancel = buttons.Cancel;
  edFilter = new QLineEdit(this);
  edFilter->setObjectName(QStringLiteral("edFilter"));
  edFilter->setPlaceholderText(QStringLiteral("Filter..."));
  edFilter->setClearButtonEnabled(true);
  // The filter edit sits at the left end of the button bar and takes its spare width.
  buttons.Bar->insertWidget(0, edFilter, 1);

  // Wide enough for the longest path and every column of the list.
  SetTextWidthSample(*edParameter, ToQString(fCache.GetLongestParameterPath()));
  FitWindowToContent(*this);
  // The dialog is at least 760 by 480, even when the content would fit in less.
  resize(size().expandedTo(QSize(760, 480)));

  // OK accepts the dialog without checking the path; the caller reads it through GetParameterPath.
  connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
  connect(vstConnection->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { ConnectionChanged(); });
  connect(vstParameters->selectionModel(), &QItemSelectionModel::currentChanged, this,
          [this] { ParameterChanged(); });
  connect(vstParameters, &QTreeView::doubleClicked, this, [this] { ParameterDoubleClicked(); });
  connect(edParameter, &QLineEdit::textChanged, this, [this] { ParameterTextChanged(); });
  // The filter can hide the selected row, but the path in the edit is left unchanged.
  connect(edFilter, &QLineEdit::textChanged, this, [this](const QString& iText) {
    fParameterProxy->SetFilterText(iText);
  });

  // Runs after the connections are made, so textChanged reaches ParameterTextChanged, which
  // selects the connection and parameter named by the starting path and loads the parameters.
  edParameter->setText(ToQString(iParameterPath));
  try {
    RestoreTreeLayout(cLayoutSection, *vstParameters->header());
  } catch (const std::logic_error&) {
    // No window-state document (no data folder yet): default layout.
  }
}

TSelectParameterPathForm::~TSelectParameterPathForm()
{
  try {
    SaveTreeLayout(cLayoutSection, *vstParameters->header());
  } catch (...) {
    // The layout is a convenience; losing it must not end the program.
  }
}

std::string TSelectParameterPathForm::GetParameterPath() const
{
  // Whatever the edit holds, typed or picked, whether or not it names a listed parameter.
  return FromQString(edParameter->text());
}

std::string TSelectParameterPathForm::SelectedParameterID() const
{
  const QModelIndexList rows = vstParameters->selectionModel()->selectedRows();
  // No selected row, or more than one, gives an empty ID.
  if (rows.size() != 1) return {};
  // Selected rows are proxy rows, so each is mapped to a model row before indexing the parameter
  // vector.
  const QModelIndex source = fParameterProxy->mapToSource(rows.front());
  return fParameterModel->Parameters()[static_cast<size_t>(source.row())].ID;
}

void TSelectParameterPathForm::showEvent(QShowEvent* iEvent)
{
  QDialog::showEvent(iEvent);
  // Fitted again here, now that the viewport has its shown width.
  FitIDColumn();
  // Brings the connection chosen by the starting path into view.
  if (vstConnection->currentIndex().isValid())
    vstConnection->scrollTo(vstConnection->currentIndex(), QAbstractItemView::PositionAtCenter);
}

void TSelectParameterPathForm::ConnectionChanged()
{
  const QModelIndex current = vstConnection->currentIndex();
  const int index = current.isValid() ? current.row() : -1;
  // If the current index stays on the same row, nothing is reloaded, so the parameter selection
  // survives.
  if (index == fConnectionIndex) return;
  fConnectionIndex = index;
  ReloadParameters();
}

void TSelectParameterPathForm::ReloadParameters()
{
  std::vector<TParameterInfo> parameters;
  // Without a connection the parameter list is emptied.
  if (fConnectionIndex >= 0)
    parameters = fCache.GetParametersOfConnection(
        fConnectionModel->Connections()[static_cast<size_t>(fConnectionIndex)].ID);
  fParameterModel->SetParameters(std::move(parameters));
  // Refits the ID column to the IDs just loaded.
  FitIDColumn();
}

void TSelectParameterPathForm::FitIDColumn()
{
  const QFontMetrics metrics(vstParameters->font());
  QString longest;
  int longestWidth = 0;
  // Finds the ID with the widest rendered advance in the view's font, which is not always the one
  // with the most characters.
  for (const TParameterInfo& info : fParameterModel->Parameters()) {
    const QString id = ToQString(info.ID);
    if (const int width = metrics.horizontalAdvance(id); width > longestWidth) {
      longest = id;
      longestWidth = width;
    }
  }
  QHeaderView& header = *vstParameters->header();
  // The wanted width fits that ID and is never below the header's own size hint.
  const int wanted = std::max(TStaticTextDelegate::ColumnWidthFor(*vstParameters, longest, true),
                              header.sectionSizeHint(TParameterListModel::colID));
  // Room stays for the descriptions (at least their title); a wider column
  // the user made stays.
  const int viewport = vstParameters->viewport()->width();
  const int description = header.sectionSizeHint(TParameterListModel::colDescription);
  // With a 600 px viewport, a description hint of 120, an ID hint of 40 and a wanted width of 500,
  // the ID column gets 480 and the description column 120.
  const int limit = std::max(header.sectionSizeHint(TParameterListModel::colID), viewport - description);
  const int width = std::min(wanted, limit);
  // Only widens: a column that is already at least this wide stays as it is.
  if (vstParameters->columnWidth(TParameterListModel::colID) >= width) return;
  vstParameters->setColumnWidth(TParameterListModel::colID, width);
  vstParameters->setColumnWidth(TParameterListModel::colDescription, std::max(description, viewport - width));
}

void TSelectParameterPathForm::ParameterChanged()
{
  // Ignored while the edit is being synced, or when there is no connection to put in front of the
  // ID.
  if (fDontUpdate || fConnectionIndex < 0) return;
  const std::string id = SelectedParameterID();
  // A cleared selection gives no ID, and the edit keeps its text.
  if (id.empty()) return;
  // Set so that setText's textChanged does not reselect from the path just written.
  fDontUpdate = true;
  edParameter->setText(ToQString(fConnectionModel->Connections()[static_cast<size_t>(fConnectionIndex)].ID + "/" + id));
  fDontUpdate = false;
}

void TSelectParameterPathForm::ParameterTextChanged()
{
  if (fDontUpdate) return;
  fDontUpdate = true;
  // The guard's destructor resets the flag on every return below.
  struct TReset {
    bool& Flag;
    ~TReset() { Flag = false; }
  } reset{fDontUpdate};

  std::string connectionID, parameterID;
  SplitParameterPath(GetParameterPath(), connectionID, parameterID);
  int found = -1;
  const std::vector<TConnectionInfo>& connections = fConnectionModel->Connections();
  // IDs are compared exactly and the first match wins; an empty connection ID matches no
  // connection.
  for (size_t i = 0; i < connections.size() && !connectionID.empty(); ++i)
    if (connections[i].ID == connectionID) {
      found = static_cast<int>(i);
      break;
    }

  QItemSelectionModel& connectionSelection = *vstConnection->selectionModel();
  if (found >= 0) {
    connectionSelection.setCurrentIndex(fConnectionModel->index(found, 0),
                                        QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  } else {
    connectionSelection.clearSelection();
    // With no match the current index is cleared as well, so ConnectionChanged sees -1 and empties
    // the parameter list.
    connectionSelection.setCurrentIndex({}, QItemSelectionModel::NoUpdate);
  }
  // Called directly, so the parameter list belongs to this connection before it is searched below;
  // if currentChanged already reloaded it, this call returns early.
  ConnectionChanged();

  QItemSelectionModel& parameterSelection = *vstParameters->selectionModel();
  // Any earlier parameter selection is dropped; it stays empty when the path names no known
  // connection or no parameter.
  parameterSelection.clearSelection();
  if (found < 0 || parameterID.empty()) return;
  const std::vector<TParameterInfo>& parameters = fParameterModel->Parameters();
  for (size_t i = 0; i < parameters.size(); ++i) {
    if (parameters[i].ID != parameterID) continue;
    // A parameter whose access does not fit stays unselected.
    if (!fParameterModel->IsAllowed(static_cast<int>(i))) return;
    const QModelIndex proxyIndex = fParameterProxy->mapFromSource(fParameterModel->index(static_cast<int>(i), 0));
    if (!proxyIndex.isValid()) return;  // filtered out
    // The currentChanged this raises reaches ParameterChanged, which returns because fDontUpdate
    // is set, so the typed text is kept.
    parameterSelection.setCurrentIndex(proxyIndex, QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    vstParameters->scrollTo(proxyIndex, QAbstractItemView::PositionAtCenter);
    return;
  }
}

void TSelectParameterPathForm::ParameterDoubleClicked()
{
  // Accepts only when exactly one row is selected, which a disabled row never is.
  if (vstParameters->selectionModel()->selectedRows().size() == 1) accept();
}

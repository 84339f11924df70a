/*
 * Shows the status window of one connection: a banner built from the engine's connection state, a
 * sortable list or tree of the connection's parameters, and a log of its messages. The constructor
 * builds the widgets and attaches to the router, and Init restores the saved layout and starts the
 * timers; the rows are built from the parameter cache only at the first showing or a reload. State
 * changes from the router are merged per parameter in fParameterUpdates and written to the rows by
 * the 50 ms timer. The 100 ms timer re-sorts, but it waits while the user is clicking or has the
 * menu open. CompareParameterNodes gives the strict row order used by each item's operator<.
 */
#include "GUI/ConnectionStatusForm.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Program/Globals.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "Classes/Text/TextCompare.h"
#include "GUI/Clipboard.h"
#include "GUI/Icons.h"
#include "GUI/LogView.h"
#include "GUI/StaticTextDelegate.h"
#include "GUI/ValueEntry.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QEvent>
#include <QDialog>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include <fmt/printf.h>

#include <chrono>
#include <ctime>

namespace {

// Milliseconds between applications of the merged parameter states, so a burst of changes costs
// one repaint.
constexpr int cParameterUpdateInterval = 50;
// Milliseconds between checks whether the list needs re-sorting.
constexpr int cSortInterval = 100;
// Milliseconds between trims of the log view.
constexpr int cLogTruncateInterval = 5000;
// The parameter column grows with its names up to this width (the user may
// widen it further).
constexpr int cMaxParameterColumnWidth = 420;

// The user's short date and long time (the C library's time locale).
std::string UserDateTimeText(TDateTime iTime)
{
  // TDateTime counts local wall-clock time from 1970: read as UTC it yields
  // the local calendar fields.
  const std::time_t wall = std::chrono::floor<std::chrono::seconds>(iTime).time_since_epoch().count();
  // Zero-initialised so that fields gmtime_r does not set hold no garbage.
  std::tm tm{};
  gmtime_r(&wall, &tm);
  char buffer[128];
  // strftime returns 0 when the text does not fit the buffer; the caller then gets an empty string
  // rather than a partial one.
  return std::strftime(buffer, sizeof buffer, "%x %X", &tm) > 0 ? std::string(buffer) : std::string();
}

// A list row that carries its own node data; QTreeWidget sorting calls its operator<, so the order
// follows CompareParameterNodes and the header's current sort column.
class TParameterItem : public QTreeWidgetItem {
public:
  TParameterNodeData Data;

  bool operator<(const QTreeWidgetItem& iOther) const override
  {
    // Rows of another item type, or a row not yet in a tree, fall back to Qt's text comparison.
    const auto* other = dynamic_cast<const TParameterItem*>(&iOther);
    QTreeWidget* tree = treeWidget();
    if (!other || !tree) return QTreeWidgetItem::operator<(iOther);
    if (Data.NodeType != other->Data.NodeType) {
      // Prefix rows first in both directions: a descending sort asks the
      // reversed question.
      const bool descending = tree->header()->sortIndicatorOrder() == Qt::DescendingOrder;
      // A descending sort asks "other < this", so a parameter row must answer true to keep
      // prefixes on top: ascending, prefix < parameter gives (true != false) = true; descending,
      // parameter < prefix gives (false != true) = true.
      return (Data.NodeType == ntPrefix) != descending;
    }
    // Same node type: order by the sorted column, with ties broken inside CompareParameterNodes.
    return CompareParameterNodes(Data, other->Data, tree->header()->sortIndicatorSection()) < 0;
  }
};

TParameterItem* AsParameterItem(QTreeWidgetItem* iItem)
{
  // Null for items of any other type, including the tree's invisible root.
  return dynamic_cast<TParameterItem*>(iItem);
}

} // namespace

// Natural order first, so "a2" comes before "a10"; only equal natural keys fall to byte order,
// e.g. "a01" against "a1" gives 0 and then '0' < '1' gives -1.
int CompareTextsStrict(const std::string& iA, const std::string& iB)
{
  const int natural = NaturalCompare(iA, iB);
  if (natural != 0) return natural < 0 ? -1 : 1;
  const int bytes = iA.compare(iB);
  return bytes < 0 ? -1 : bytes > 0 ? 1 : 0;
}

int CompareParameterNodes(const TParameterNodeData& iA, const TParameterNodeData& iB, int iColumn)
{
  // Prefix rows first regardless of direction; operator< above handles the direction itself.
  if (iA.NodeType != iB.NodeType) return iA.NodeType == ntPrefix ? -1 : 1;
  // Prefix rows compare only by their own last path element.
  if (iA.NodeType == ntPrefix) return CompareTextsStrict(iA.Prefix, iB.Prefix);
  int result = 0;
  // pcParameter, and any unknown column, leave result at 0, so those rows are ordered by ID alone.
  switch (iColumn) {
  case pcDescription:
    result = NaturalCompare(iA.ParameterInfo.GetSummary(), iB.ParameterInfo.GetSummary());
    break;
  case pcValue:
    result = NaturalCompare(iA.State.GetCurrentValueCaption(), iB.State.GetCurrentValueCaption());
    break;
  case pcUpdated:
    // UpdateSeq is compared numerically, so "Updated" sorts by update sequence, not by the shown
    // time text.
    result = iA.State.UpdateSeq < iB.State.UpdateSeq ? -1 : iA.State.UpdateSeq > iB.State.UpdateSeq ? 1 : 0;
    break;
  default:
    break;
  }
  if (result != 0) return result < 0 ? -1 : 1;
  // Final tie-break by ID keeps the order total, so equal captions or values never swap places
  // between sorts.
  return CompareTextsStrict(iA.ParameterInfo.ID, iB.ParameterInfo.ID);
}

// ---------------------------------------------------------------------------

TBaseConnectionStatusForm::TBaseConnectionStatusForm(QWidget* iParent, TEngine& iEngine, TGuiMessageRouter& iRouter,
                                                     std::string iConnectionID)
    : QWidget(iParent),
      fEngine(iEngine),
      fConnectionID(std::move(iConnectionID)),
      fIniSection("StatusForm " + fConnectionID),
      fRouter(iRouter)
{
  // No margins, so the banner and tabs fill the page edge to edge.
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);

  // Hidden until UpdateWarning finds a state worth reporting.
  pnlWarning = new QLabel;
  pnlWarning->setObjectName(QStringLiteral("pnlWarning"));
  // 30 pixels for the one-line banner; two lines when it gives a reason.
  pnlWarning->setMinimumHeight(30);
  // Plain text, so error messages containing markup characters are shown as they are.
  pnlWarning->setTextFormat(Qt::PlainText);
  pnlWarning->setWordWrap(true);
  pnlWarning->setAlignment(Qt::AlignCenter);
  pnlWarning->setAutoFillBackground(true);
  pnlWarning->hide();
  layout->addWidget(pnlWarning);

  pcMain = new QTabWidget;
  layout->addWidget(pcMain);

  // "Parameters": the text for a connection without parameters, covered by
  // the list once there is one.
  tsParameters = new QWidget;
  auto* parametersLayout = new QVBoxLayout(tsParameters);
  // Shown until the first parameter row exists; FillParameters and FindOrCreateParameterNode swap
  // it with pnlParametersInner.
  lblNoParameters = new QLabel(QStringLiteral("This connection does not currently expose any parameters."));
  lblNoParameters->setAlignment(Qt::AlignCenter);
  parametersLayout->addWidget(lblNoParameters);
  pnlParametersInner = new QWidget;
  pnlParametersInner->setObjectName(QStringLiteral("pnlParametersInner"));
  auto* innerLayout = new QVBoxLayout(pnlParametersInner);
  innerLayout->setContentsMargins(0, 0, 0, 0);
  vstParameters = new QTreeWidget;
  vstParameters->setObjectName(QStringLiteral("vstParameters"));
  vstParameters->setHeaderLabels({QStringLiteral("Parameter"), QStringLiteral("Description"), QStringLiteral("Value"),
                                  QStringLiteral("Updated")});
  vstParameters->setColumnWidth(pcParameter, 120);
  // Narrower than on the original platform, so that "Updated" is on screen
  // at the window's default size; names, times and values are fitted to
  // their content (FitColumns).
  vstParameters->setColumnWidth(pcDescription, 140);
  vstParameters->setColumnWidth(pcValue, 100);
  vstParameters->setColumnWidth(pcUpdated, 116);
  vstParameters->setSelectionMode(QAbstractItemView::ExtendedSelection);
  vstParameters->setSelectionBehavior(QAbstractItemView::SelectRows);
  vstParameters->setRootIsDecorated(false);
  vstParameters->setTextElideMode(Qt::ElideMiddle);  // IDs differ in their middle and at their ends
  TStaticTextDelegate::Install(*vstParameters);
  vstParameters->setContextMenuPolicy(Qt::CustomContextMenu);
  // Sorting runs by timer and header click only, never per changed row.
  vstParameters->setSortingEnabled(false);
  QHeaderView* header = vstParameters->header();
  header->setSectionsClickable(true);
  header->setSectionsMovable(true);
  header->setSortIndicatorShown(true);
  // The default sort puts the most recently updated parameters at the top.
  header->setSortIndicator(pcUpdated, Qt::DescendingOrder);
  innerLayout->addWidget(vstParameters);
  tsDisplayMode = new QTabBar;
  tsDisplayMode->setShape(QTabBar::RoundedSouth);
  // One tab per enum key, in enum order, so a tab index equals the TParameterDisplayMode value
  // that ChangeDisplayMode casts it to.
  for (const std::string& key : TEnum<TParameterDisplayMode>::GetKeys()) tsDisplayMode->addTab(ToQString(key));
  innerLayout->addWidget(tsDisplayMode);
  parametersLayout->addWidget(pnlParametersInner);
  pnlParametersInner->hide();
  pcMain->addTab(tsParameters, QStringLiteral("Parameters"));

  tsLog = new QWidget;
  auto* logLayout = new QVBoxLayout(tsLog);
  fLogTreeView = new TLogMessageTreeView(tsLog);
  // The origin column is hidden: ReceiverLog lets only messages whose origin is this connection
  // through.
  fLogTreeView->setColumnHidden(TLogMessageModel::colOrigin, true);
  logLayout->addWidget(fLogTreeView);
  cbParameterLog = new QCheckBox(QStringLiteral("Enable parameter debug log"));
  cbParameterLog->setObjectName(QStringLiteral("cbParameterLog"));
  logLayout->addWidget(cbParameterLog);
  pcMain->addTab(tsLog, QStringLiteral("Log"));

  mnuList = new QMenu(this);
  acCopyPath = mnuList->addAction(QStringLiteral("Copy Path"));
  acCopyPath->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
  acCopyPath->setShortcutContext(Qt::WidgetWithChildrenShortcut);
  // Added to the tree as well as the menu, so Ctrl+C works while the list has focus and the menu
  // is closed.
  vstParameters->addAction(acCopyPath);
  acCopyValue = mnuList->addAction(QStringLiteral("Copy Value"));
  acCreateRuleSource = mnuList->addAction(QStringLiteral("Create Converter Rule (as Source)"));
  acCreateRuleDestination = mnuList->addAction(QStringLiteral("Create Converter Rule (as Destination)"));
  mnuList->addSeparator();
  acSetValue = mnuList->addAction(QStringLiteral("Set Value..."));

  connect(acCopyPath, &QAction::triggered, this, Guarded(this, [this] { CopyPath(); }));
  connect(acCopyValue, &QAction::triggered, this, Guarded(this, [this] { CopyValue(); }));
  connect(acCreateRuleSource, &QAction::triggered, this, Guarded(this, [this] { CreateConverterRules(true); }));
  connect(acCreateRuleDestination, &QAction::triggered, this,
          Guarded(this, [this] { CreateConverterRules(false); }));
  connect(acSetValue, &QAction::triggered, this, Guarded(this, [this] { SetValue(); }));
  // The row double-clicked is the one edited (not whatever the selection
  // holds by then).
  connect(vstParameters, &QTreeWidget::itemDoubleClicked, this,
          Guarded(this, [this](QTreeWidgetItem* iItem, int) { SetValueOf(iItem); }));
  // Mouse presses and context clicks on the rows reach eventFilter, which holds back the timed
  // sort.
  vstParameters->viewport()->installEventFilter(this);
  connect(vstParameters, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
  connect(vstParameters, &QWidget::customContextMenuRequested, this, [this](const QPoint& iPos) {
    // Enabled states are refreshed first so the menu matches the selection under the pointer.
    UpdateActions();
    mnuList->popup(vstParameters->viewport()->mapToGlobal(iPos));
  });
  // A sort held while the menu was open runs when it closes.
  connect(mnuList, &QMenu::aboutToHide, this, [this] { HoldSortForUserAction(); });
  // A header click sorts at once and is not held back by SortHeld.
  connect(header, &QHeaderView::sortIndicatorChanged, this,
          [this](int iColumn, Qt::SortOrder iOrder) { vstParameters->sortItems(iColumn, iOrder); });
  connect(tsDisplayMode, &QTabBar::currentChanged, this, Guarded(this, [this](int iIndex) {
            // fDontUpdate marks tab changes made by code; an index below 0 means there is no
            // current tab.
            if (fDontUpdate || iIndex < 0) return;
            ChangeDisplayMode(static_cast<TParameterDisplayMode>(iIndex));
          }));

  // The three timers are made here but started only in Init.
  timParameterUpdates = new QTimer(this);
  timParameterUpdates->setInterval(cParameterUpdateInterval);
  connect(timParameterUpdates, &QTimer::timeout, this, [this] { ApplyParameterUpdates(); });
  timSort = new QTimer(this);
  timSort->setInterval(cSortInterval);
  connect(timSort, &QTimer::timeout, this, [this] { SortIfNeeded(); });
  timLogTruncate = new QTimer(this);
  timLogTruncate->setInterval(cLogTruncateInterval);
  connect(timLogTruncate, &QTimer::timeout, this, [this] { TruncateLog(); });

  // From here on the router delivers this connection's messages to the Receiver methods.
  fRouter.Attach(fConnectionID, *this);
  UpdateActions();
}

TBaseConnectionStatusForm::~TBaseConnectionStatusForm()
{
  // Detaching first stops messages from reaching a half-destroyed form.
  fRouter.Detach(fConnectionID, *this);
  // Only a form that ran Init saves, so one that never loaded the stored layout does not overwrite
  // it with defaults.
  if (fInitialized) {
    WindowStateIni().WriteString(fIniSection, "DisplayMode", TEnum<TParameterDisplayMode>::ToKey(fDisplayMode));
    SaveTreeLayout("StatusParameterColumns " + fConnectionID, *vstParameters->header());
  }
}

void TBaseConnectionStatusForm::Init()
{
  // Repeated calls do nothing.
  if (fInitialized) return;
  fInitialized = true;
  // The stored layout comes first: FitColumns and FitParameterColumn only widen columns, never
  // narrow them.
  RestoreTreeLayout("StatusParameterColumns " + fConnectionID, *vstParameters->header());
  FitColumns();
  const TParameterDisplayMode mode = TEnum<TParameterDisplayMode>::FromKeyDef(
      WindowStateIni().ReadString(fIniSection, "DisplayMode", "List"), pdmList);
  SetDisplayMode(mode);
  // The flag keeps this programmatic tab change from running ChangeDisplayMode on the still empty
  // list.
  fDontUpdate = true;
  tsDisplayMode->setCurrentIndex(static_cast<int>(mode));
  fDontUpdate = false;
  // An already visible form is filled now; otherwise showEvent fills it.
  fFillPending = true;
  if (isVisible()) FillParameters();
  UpdateWarning();
  timParameterUpdates->start();
  timSort->start();
  timLogTruncate->start();
}

void TBaseConnectionStatusForm::FitColumns()
{
  // The width is measured on the current time's text, a sample of how every "Updated" cell is
  // formatted.
  TStaticTextDelegate::EnsureColumnWidth(*vstParameters, pcUpdated, ToQString(UserDateTimeText(NowLocal())), false);
  fLogTreeView->FitColumns();
  FitParameterColumn();
}

void TBaseConnectionStatusForm::FitParameterColumn()
{
  fFitParameterColumn = false;
  // The cast reaches the public virtual base declaration, and the tree's own override still runs.
  // Example: names needing 600 pixels give 420; a column the user already widened to 500 is left
  // at 500.
  const int wanted = std::min(static_cast<const QAbstractItemView*>(vstParameters)->sizeHintForColumn(pcParameter), cMaxParameterColumnWidth);
  if (vstParameters->columnWidth(pcParameter) < wanted) vstParameters->setColumnWidth(pcParameter, wanted);
}

void TBaseConnectionStatusForm::changeEvent(QEvent* iEvent)
{
  QWidget::changeEvent(iEvent);
  // Font changes refit only after Init, when the columns hold their restored widths.
  if (iEvent->type() == QEvent::FontChange && fInitialized) FitColumns();
}

void TBaseConnectionStatusForm::SetDisplayMode(TParameterDisplayMode iMode)
{
  fDisplayMode = iMode;
  // Expansion arrows appear only in tree mode, where prefix rows have children.
  vstParameters->setRootIsDecorated(iMode == pdmTree);
}

void TBaseConnectionStatusForm::ClearNodes()
{
  // clear() deletes every row, so both maps must be emptied too, or they would keep pointers to
  // freed items.
  fParameterNodeMap.clear();
  fPrefixNodeMap.clear();
  vstParameters->clear();
}

void TBaseConnectionStatusForm::AppendNode(QTreeWidgetItem* iParent, QTreeWidgetItem* iItem)
{
  // While filling, top-level rows are gathered and handed to the list in one
  // insertion (one model notification instead of one per row); rows below
  // them are built while their parents are not in the list yet.
  if (fGatheredTopLevel && iParent == vstParameters->invisibleRootItem())
    fGatheredTopLevel->append(iItem);
  else
    iParent->addChild(iItem);
}

QTreeWidgetItem* TBaseConnectionStatusForm::FindOrCreatePrefixNode(const std::string& iPrefix)
{
  // List mode and IDs without a "/" put rows straight at the top level.
  if (fDisplayMode == pdmList || iPrefix.empty()) return vstParameters->invisibleRootItem();
  if (auto it = fPrefixNodeMap.find(iPrefix); it != fPrefixNodeMap.end()) return it->second;
  const size_t slash = iPrefix.rfind('/');
  // Recursion builds missing ancestors first: "a/b/c" looks up "a/b", which looks up "a", whose
  // parent is the root. Each prefix is created once and cached by its full path.
  QTreeWidgetItem* parent =
      FindOrCreatePrefixNode(slash == std::string::npos ? std::string() : iPrefix.substr(0, slash));
  auto* item = new TParameterItem;
  item->Data.NodeType = ntPrefix;
  // The row shows only the last element, e.g. "c" for "a/b/c".
  item->Data.Prefix = slash == std::string::npos ? iPrefix : iPrefix.substr(slash + 1);
  AppendNode(parent, item);
  RefreshNode(item);
  fPrefixNodeMap.emplace(iPrefix, item);
  return item;
}

QTreeWidgetItem* TBaseConnectionStatusForm::FindOrCreateParameterNode(const std::string& iParameterID)
{
  // An existing row is returned as it is; its data is left to the caller.
  if (auto it = fParameterNodeMap.find(iParameterID); it != fParameterNodeMap.end()) return it->second;
  auto* item = AsParameterItem(CreateParameterNode(iParameterID));
  // A parameter first seen in a state change gets a dynamic info, later replaced by the caller or
  // a declaration.
  item->Data.ParameterInfo = TParameterInfo::CreateForDynamic(iParameterID);
  RefreshNode(item);
  // The first row ever added swaps the "no parameters" text for the list.
  lblNoParameters->hide();
  pnlParametersInner->show();
  return item;
}

QTreeWidgetItem* TBaseConnectionStatusForm::CreateParameterNode(const std::string& iParameterID)
{
  // The ID is split at its last "/": "dev/temp" gives prefix "dev" and short name "temp"; without
  // a "/" the prefix is empty and the row goes to the root.
  const size_t slash = iParameterID.rfind('/');
  QTreeWidgetItem* parent =
      FindOrCreatePrefixNode(slash == std::string::npos ? std::string() : iParameterID.substr(0, slash));
  auto* item = new TParameterItem;
  item->Data.NodeType = ntParameter;
  item->Data.ParameterShortName = slash == std::string::npos ? iParameterID : iParameterID.substr(slash + 1);
  AppendNode(parent, item);
  fParameterNodeMap.emplace(iParameterID, item);
  // The next sort tick widens the name column for the new row.
  fFitParameterColumn = true;
  return item;
}

QTreeWidgetItem* TBaseConnectionStatusForm::FindParameterNode(const std::string& iParameterID) const
{
  auto it = fParameterNodeMap.find(iParameterID);
  return it == fParameterNodeMap.end() ? nullptr : it->second;
}

const TParameterNodeData* TBaseConnectionStatusForm::NodeData(const QTreeWidgetItem* iItem)
{
  const auto* item = dynamic_cast<const TParameterItem*>(iItem);
  return item ? &item->Data : nullptr;
}

void TBaseConnectionStatusForm::RefreshNode(QTreeWidgetItem* iItem)
{
  TParameterItem* item = AsParameterItem(iItem);
  if (!item) return;
  const TParameterNodeData& data = item->Data;
  if (data.NodeType == ntPrefix) {
    item->setText(pcParameter, ToQString(data.Prefix));
    item->setIcon(pcParameter, GetSvgIcon("folder"));
    return;
  }
  const TParameterInfo& info = data.ParameterInfo;
  // List mode shows the full ID; tree mode shows only the short name, since the prefix rows carry
  // the rest.
  item->setText(pcParameter, ToQString(fDisplayMode == pdmList ? info.ID : data.ParameterShortName));
  item->setText(pcDescription, ToQString(info.Caption));
  item->setData(pcDescription, cStaticTextRole, ToQString(info.Description));
  const bool known = data.State.ValueKnown;
  item->setText(pcValue, known ? ToQString(data.State.CurrentValue.ToCaptionWithDefinition(info.ValueDefinition))
                               : QString());
  // A zero TDateTime means the state was never updated, shown as an empty cell.
  item->setText(pcUpdated, data.State.StateUpdated > TDateTime{} ? ToQString(UserDateTimeText(data.State.StateUpdated))
                                                                 : QString());
  static constexpr std::string_view cAccessIcons[] = {"left-green", "right-red", "direction"};  // paRead, paWrite, paReadWrite
  // Access values above paReadWrite fall back to the read-write icon instead of indexing past the
  // table.
  item->setIcon(pcParameter, GetSvgIcon(cAccessIcons[info.Access <= paReadWrite ? info.Access : paReadWrite]));
  // Boolean values of known state get a green or gray marker; any other value clears an icon left
  // from earlier.
  if (known && data.State.CurrentValue.ValueType == pvtBoolean)
    item->setIcon(pcValue, GetSvgIcon(data.State.CurrentValue.AsBoolean() ? "rounded-square-green" : "rounded-square-gray"));
  else
    item->setIcon(pcValue, QIcon());
}

void TBaseConnectionStatusForm::ReloadParameters()
{
  // A list not filled yet reads the cache at its first showing anyway.
  if (fFillPending) return;
  fFillPending = true;
  FillParameters();
}

void TBaseConnectionStatusForm::FillParameters()
{
  // Runs only after Init and only when a fill is pending; showEvent calls it on every showing.
  if (!fInitialized || !fFillPending) return;
  fFillPending = false;
  // The cache already holds every message that came before this reading;
  // later ones are applied to the rows as they arrive.
  fParameterUpdates.clear();
  std::vector<TParameterCacheItem> items = fEngine.ParameterCache().GetParameterCache(fConnectionID);
  // Subclasses see the reading before the rows are built.
  ParametersLoaded(items);
  // Painting is off while the rows are rebuilt, so the list does not repaint once per row.
  vstParameters->setUpdatesEnabled(false);
  ClearNodes();
  fParameterNodeMap.reserve(items.size());
  QList<QTreeWidgetItem*> topLevel;
  topLevel.reserve(static_cast<qsizetype>(items.size()));
  // While set, AppendNode gathers top-level rows in this local list instead of adding them one by
  // one.
  fGatheredTopLevel = &topLevel;
  try {
    // The cache's IDs are distinct: each row is made once, with its data
    // moved in and its texts set once.
    for (TParameterCacheItem& cacheItem : items) {
      auto* item = AsParameterItem(CreateParameterNode(cacheItem.Info.ID));
      item->Data.ParameterInfo = std::move(cacheItem.Info);
      item->Data.State = std::move(cacheItem.State);
      RefreshNode(item);
    }
  } catch (...) {
    fGatheredTopLevel = nullptr;
    vstParameters->addTopLevelItems(topLevel);
    vstParameters->setUpdatesEnabled(true);
    throw;
  }
  fGatheredTopLevel = nullptr;
  vstParameters->addTopLevelItems(topLevel);
  vstParameters->setUpdatesEnabled(true);
  // The list or the "no parameters" text, depending on whether the cache gave any row.
  const bool any = vstParameters->topLevelItemCount() > 0;
  pnlParametersInner->setVisible(any);
  lblNoParameters->setVisible(!any);
  FitParameterColumn();
  UpdateActions();
}

void TBaseConnectionStatusForm::ParametersLoaded(const std::vector<TParameterCacheItem>&)
{
}

void TBaseConnectionStatusForm::showEvent(QShowEvent* iEvent)
{
  QWidget::showEvent(iEvent);
  // The first showing, or the first one after a reload, builds the rows.
  FillParameters();
}

void TBaseConnectionStatusForm::ReceiverDeclareParameter(const TDeclareParameterMessage& iMessage)
{
  // While the fill waits, declarations are left to the cache, which the fill reads.
  if (iMessage.Connection != fConnectionID || fFillPending) return;
  auto* item = AsParameterItem(FindOrCreateParameterNode(iMessage.Info.ID));
  item->Data.ParameterInfo = iMessage.Info;
  RefreshNode(item);
  // A declaration may change the name or description columns, which are sorted only when forced.
  fNeedsSort = true;
  fForceSort = true;
}

void TBaseConnectionStatusForm::ReceiverParameterStateChange(const TParameterStateChangeMessage& iMessage)
{
  if (iMessage.Connection != fConnectionID) return;
  // insert_or_assign keeps only the latest state per parameter: three changes of one parameter
  // within 50 ms are applied once, with the last state. While the fill waits, states are dropped
  // because the cache holds them.
  if (!fFillPending) fParameterUpdates.insert_or_assign(iMessage.Parameter, iMessage.State);
  // The debug log line is written even while the fill waits.
  if (cbParameterLog->isChecked())
    AddLog(TLogMessage::Create(llDebug, fConnectionID,
                               fmt::sprintf("%s -> %s", iMessage.Parameter, iMessage.State.CurrentValue.ToString())));
}

void TBaseConnectionStatusForm::ReceiverConnectionStateChange()
{
  UpdateWarning();
}

void TBaseConnectionStatusForm::ReceiverLog(const TLogMessage& iMessage)
{
  if (iMessage.Origin != fConnectionID) return;
  AddLog(iMessage);
  // A standing error of the running connection comes with an error line.
  if (iMessage.Level == llError) UpdateWarning();
}

void TBaseConnectionStatusForm::AddLog(const TLogMessage& iMessage)
{
  fLogTreeView->QueueLog(iMessage);
}

void TBaseConnectionStatusForm::TruncateLog()
{
  fLogTreeView->Truncate();
}

void TBaseConnectionStatusForm::ApplyParameterUpdates()
{
  // Nothing pending means no repaint and no sort request.
  if (fParameterUpdates.empty()) return;
  vstParameters->setUpdatesEnabled(false);
  for (const auto& [id, state] : fParameterUpdates) {
    // A state for a parameter without a row creates one.
    auto* item = AsParameterItem(FindOrCreateParameterNode(id));
    item->Data.State = state;
    RefreshNode(item);
  }
  vstParameters->setUpdatesEnabled(true);
  fParameterUpdates.clear();
  // An unforced sort request: SortIfNeeded re-sorts only when the sort column is "Value" or
  // "Updated".
  fNeedsSort = true;
  UpdateActions();
}

bool TBaseConnectionStatusForm::eventFilter(QObject* iWatched, QEvent* iEvent)
{
  // Only the list's viewport is watched; every event still goes on to the base filter.
  if (iWatched == vstParameters->viewport()) switch (iEvent->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
      fMouseDownOnList = true;
      HoldSortForUserAction();
      break;
    case QEvent::MouseButtonRelease:
      // The button stays down while any other mouse button is still held after this release.
      fMouseDownOnList = static_cast<QMouseEvent*>(iEvent)->buttons() != Qt::NoButton;
      HoldSortForUserAction();
      break;
    case QEvent::ContextMenu:
      HoldSortForUserAction();
      break;
    default:
      break;
    }
  return QWidget::eventFilter(iWatched, iEvent);
}

void TBaseConnectionStatusForm::HoldSortForUserAction()
{
  // Each press, release, context click or menu close postpones the sort by one double-click
  // interval.
  fSortHeldUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(QApplication::doubleClickInterval());
}

bool TBaseConnectionStatusForm::SortHeld() const
{
  // Rows that move under the pointer between the clicks of a double click,
  // or under an open menu, would make the user act on another parameter.
  if (mnuList->isVisible()) return true;
  if (fMouseDownOnList) return true;
  // A default time point lies in the past, so a fresh form is not held.
  return std::chrono::steady_clock::now() < fSortHeldUntil;
}

void TBaseConnectionStatusForm::SortIfNeeded()
{
  // The column is refitted on every tick, even when no sort is due or it is held.
  if (fFitParameterColumn) FitParameterColumn();
  if (!fNeedsSort || SortHeld()) return;
  const QHeaderView* header = vstParameters->header();
  const int column = header->sortIndicatorSection();
  // Names and descriptions do not change with state updates, so those columns are re-sorted only
  // when a declaration forced it.
  if (fForceSort || column == pcValue || column == pcUpdated) vstParameters->sortItems(column, header->sortIndicatorOrder());
  // Both flags are cleared even when no sort ran, so an unforced request on a static column is
  // dropped.
  fNeedsSort = false;
  fForceSort = false;
}

void TBaseConnectionStatusForm::ChangeDisplayMode(TParameterDisplayMode iMode)
{
  SetDisplayMode(iMode);
  // Keeps the tab in step when called from code, without the tab signal calling back in.
  if (tsDisplayMode->currentIndex() != static_cast<int>(iMode)) {
    fDontUpdate = true;
    tsDisplayMode->setCurrentIndex(static_cast<int>(iMode));
    fDontUpdate = false;
  }
  // Collect the parameter rows in tree order (prefix rows are rebuilt).
  std::vector<TParameterNodeData> records;
  // The current parameter row is remembered by ID, since its row is deleted below.
  std::string focusedID;
  if (const TParameterNodeData* focused = NodeData(vstParameters->currentItem());
      focused && focused->NodeType == ntParameter)
    focusedID = focused->ParameterInfo.ID;
  // Copies of each parameter row's data are taken before ClearNodes deletes the rows.
  for (QTreeWidgetItemIterator it(vstParameters); *it; ++it)
    if (const TParameterNodeData* data = NodeData(*it); data && data->NodeType == ntParameter) records.push_back(*data);

  vstParameters->setUpdatesEnabled(false);
  ClearNodes();
  for (TParameterNodeData& record : records) {
    // FindOrCreateParameterNode rebuilds the prefix rows for the new mode; the saved record then
    // replaces the row's data whole.
    auto* item = AsParameterItem(FindOrCreateParameterNode(record.ParameterInfo.ID));
    item->Data = std::move(record);
    RefreshNode(item);
  }
  // Every prefix row is opened, so no parameter is hidden after a switch to tree mode.
  vstParameters->expandAll();
  FitParameterColumn();
  vstParameters->setUpdatesEnabled(true);
  // The row that was current before the rebuild becomes current again and is scrolled to the
  // middle of the view.
  if (QTreeWidgetItem* focused = FindParameterNode(focusedID)) {
    vstParameters->setCurrentItem(focused);
    vstParameters->scrollToItem(focused, QAbstractItemView::PositionAtCenter);
  }
  UpdateActions();
}

void TBaseConnectionStatusForm::ShowWarning(const QColor& iColor, const QString& iText)
{
  QPalette palette = pnlWarning->palette();
  // Window is the role painted by the label's auto-filled background.
  palette.setColor(QPalette::Window, iColor);
  pnlWarning->setPalette(palette);
  pnlWarning->setText(iText);
  pnlWarning->show();
}

void TBaseConnectionStatusForm::UpdateWarning()
{
  TConnectionStateInfo state;
  TConnectionInfo info;
  // The connection may be gone already (removed while this window still
  // shows); the panel then stays as it is.
  if (!fEngine.TryGetConnectionInfo(fConnectionID, info)) return;
  state = fEngine.GetConnectionState(fConnectionID);
  // Starting takes precedence over every other state.
  if (state.Starting) {
    ShowWarning(palette().color(QPalette::Button), QStringLiteral("The connection is starting."));
    return;
  }
  switch (state.State) {
  case csStopped:
    ShowWarning(palette().color(QPalette::Button),
                QStringLiteral("The connection is currently stopped. Please click Start to enable it."));
    break;
  case csRunning:
    // While running, an error message shows in red, a connected device hides the banner, and any
    // other sub-state shows in orange.
    if (!state.ErrorMessage.empty())
      ShowWarning(QColor(Qt::red), ToQString(state.ErrorMessage));
    else if (state.SubState == cssConnected)
      pnlWarning->hide();
    else
      // The reason, when the connection gave one, right under the banner;
      // the MQTT bridge's own error on a line of its own after it.
      ShowWarning(QColor(255, 165, 0),
                  QStringLiteral("The device is not currently connected! Please check error log for details.") +
                      (state.LastError.empty() ? QString() : QStringLiteral("\n") + ToQString(state.LastError)) +
                      (state.BridgeError.empty() ? QString() : QStringLiteral("\n") + ToQString(state.BridgeError)));
    break;
  case csError:
    // A failed start shows its error message after a fixed text.
    ShowWarning(QColor(Qt::red), QStringLiteral("Error starting device: ") + ToQString(state.ErrorMessage));
    break;
  }
}

std::vector<QTreeWidgetItem*> TBaseConnectionStatusForm::SelectedParameterNodes() const
{
  // In tree order, parameter rows only.
  std::vector<QTreeWidgetItem*> result;
  // The Selected iterator walks the rows in tree order; selected prefix rows are skipped.
  for (QTreeWidgetItemIterator it(vstParameters, QTreeWidgetItemIterator::Selected); *it; ++it)
    if (const TParameterNodeData* data = NodeData(*it); data && data->NodeType == ntParameter) result.push_back(*it);
  return result;
}

bool TBaseConnectionStatusForm::GetSelectedParameterInfo(TParameterInfo& oInfo) const
{
  // Only the first selected row in tree order counts; the loop never reaches a second one.
  for (QTreeWidgetItemIterator it(vstParameters, QTreeWidgetItemIterator::Selected); *it; ++it) {
    const TParameterNodeData* data = NodeData(*it);
    if (!data || data->NodeType != ntParameter) return false;
    oInfo = data->ParameterInfo;
    return true;
  }
  return false;
}

void TBaseConnectionStatusForm::UpdateActions()
{
  const QList<QTreeWidgetItem*> selected = vstParameters->selectedItems();
  // Copy and Set Value need exactly one selected row, and it must be a parameter row.
  const TParameterNodeData* single = selected.size() == 1 ? NodeData(selected.front()) : nullptr;
  const bool oneParameter = single && single->NodeType == ntParameter;
  acCopyPath->setEnabled(oneParameter);
  acCopyValue->setEnabled(oneParameter && single->State.ValueKnown);
  acSetValue->setEnabled(oneParameter && single->ParameterInfo.Access != paRead);
  const std::vector<QTreeWidgetItem*> parameters = SelectedParameterNodes();
  // Each selected parameter must allow the direction, and an empty selection allows none. Example:
  // one paRead and one paReadWrite give readable true and writable false.
  bool readable = !parameters.empty();
  bool writable = !parameters.empty();
  for (QTreeWidgetItem* item : parameters) {
    const TParameterAccess access = NodeData(item)->ParameterInfo.Access;
    readable = readable && access != paWrite;
    writable = writable && access != paRead;
  }
  // The rule actions also need the main window to have set the matching callback.
  acCreateRuleSource->setEnabled(readable && fOnCreateConverterRuleSource != nullptr);
  acCreateRuleDestination->setEnabled(writable && fOnCreateConverterRuleDestination != nullptr);
}

void TBaseConnectionStatusForm::CopyPath()
{
  // The shortcut can fire without the menu, so the enabled state is checked again from the current
  // selection.
  UpdateActions();
  if (!acCopyPath->isEnabled()) return;
  TParameterInfo info;
  if (!GetSelectedParameterInfo(info)) return;
  // The path is "connection/ID", the form CreateConverterRules also passes on.
  const std::string path = fConnectionID + "/" + info.ID;
  IPersistentArrayPtr paths = NewPersistentArray();
  paths->AddString(path);
  TClipboardWriter writer;
  // The clipboard gets both a JSON array of paths and the same path as plain text.
  writer.SetJSON(cfParameter, paths);
  writer.SetPlainText(path);
  writer.Close();
}

void TBaseConnectionStatusForm::CopyValue()
{
  UpdateActions();
  if (!acCopyValue->isEnabled()) return;
  // An enabled acCopyValue means exactly one parameter row is selected, so front() is that row.
  const TParameterNodeData* data = NodeData(vstParameters->selectedItems().front());
  TClipboardWriter writer;
  writer.SetPlainText(data->State.CurrentValue.ToString());
  writer.Close();
}

void TBaseConnectionStatusForm::SetValue()
{
  UpdateActions();
  if (!acSetValue->isEnabled()) return;
  // As in CopyValue, the enabled action means front() is the one selected parameter row.
  SetValueOf(vstParameters->selectedItems().front());
}

void TBaseConnectionStatusForm::SetValueOf(QTreeWidgetItem* iItem)
{
  const TParameterNodeData* node = NodeData(iItem);
  // Prefix rows, rows of other types and read-only parameters are ignored, since a double click
  // can land on any of them.
  if (!node || node->NodeType != ntParameter || node->ParameterInfo.Access == paRead) return;
  // Copy what the dialog needs: the row may change while it is open.
  const TParameterNodeData data = *node;
  TEditParameterValueForm dialog(this, data.State.CurrentValue, data.ParameterInfo.ValueDefinition);
  dialog.SetParameter(fConnectionID, data.ParameterInfo);
  // A cancelled dialog sends nothing.
  if (Prompter().ExecDialog(dialog) != QDialog::Accepted) return;
  fRouter.PublishData(TSetParameterValueMessage::Create(fConnectionID, data.ParameterInfo.ID, dialog.Value(), ""));
}

void TBaseConnectionStatusForm::CreateConverterRules(bool iAsSource)
{
  // The callback may be unset; then nothing happens.
  const TParameterArrayEvent& callback = iAsSource ? fOnCreateConverterRuleSource : fOnCreateConverterRuleDestination;
  if (!callback) return;
  std::vector<std::string> paths;
  // The paths follow tree order, parameter rows only.
  for (QTreeWidgetItem* item : SelectedParameterNodes()) paths.push_back(fConnectionID + "/" + NodeData(item)->ParameterInfo.ID);
  if (!paths.empty()) callback(*this, paths);
}

// ---------------------------------------------------------------------------

TConnectionStatusFormFactory TConnectionStatusFormRegistry::FindFormClass(std::type_index iConfigDataClass) const
{
  // The first registration for exactly this type wins; subclasses of a registered configuration
  // class do not match.
  for (const TEntry& entry : fEntries)
    if (entry.ConfigDataClass == iConfigDataClass) return entry.Factory;
  // Types without a registration get the base window.
  return &CreateConnectionStatusForm<TBaseConnectionStatusForm>;
}


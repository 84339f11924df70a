/*
 * Shows the engine's converter rules as a tree of folders and rules that the user can edit,
 * rename, check, copy, paste, delete and drag. Each item carries its own rule or folder record,
 * and every change is made on the items first; FlushRules then rebuilds a whole rule folder from
 * the tree and hands it to the engine. Code that changes items itself sets fDontFlushRules, so the
 * itemChanged signal those changes raise does not flush a half-built tree. TRuleTreeWidget only
 * reports drops and F2 through its callbacks, and the page performs the moves. Reload rebuilds the
 * tree from the engine and keeps open folders, the selection and the focus by each node's place.
 */
#include "App/RuleTree.h"

#include "Classes/Engine/Engine.h"
#include "Classes/Parameters/ParameterCache.h"
#include "Classes/Storage/PersistentStorage.h"
#include "GUI/Clipboard.h"
#include "GUI/GuiShared.h"
#include "GUI/Icons.h"
#include "GUI/ParameterPicker.h"
#include "App/RuleEditors.h"
#include "GUI/StaticTextDelegate.h"

#include <QAction>
#include <QBoxLayout>
#include <QClipboard>
#include <QGuiApplication>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHeaderView>
#include <QScrollBar>
#include <QTimer>
#include <QToolBar>

#include <fmt/printf.h>

#include <algorithm>
#include <set>

namespace {

// The parent of an item, the invisible root for top-level items.
QTreeWidgetItem* ParentOf(QTreeWidgetItem* iItem)
{
  // parent() is null for top-level items, so the invisible root stands in for them; the item must
  // belong to a tree, as treeWidget() is dereferenced.
  QTreeWidgetItem* parent = iItem->parent();
  return parent ? parent : iItem->treeWidget()->invisibleRootItem();
}

bool IsFolder(const QTreeWidgetItem* iItem)
{
  // Items that are not TRuleNodeItem count as non-folders.
  const auto* node = dynamic_cast<const TRuleNodeItem*>(iItem);
  return node && node->Data.NodeType == rntFolder;
}

// Tree order: parents before children, siblings in order.
bool InTreeOrderLess(QTreeWidgetItem* iA, QTreeWidgetItem* iB)
{
  // Builds the chain of child indexes from the top down; for example, the second child of the
  // first top-level item gives {0, 1}.
  auto path = [](QTreeWidgetItem* iItem) {
    std::vector<int> result;
    // The break after the top-level item ends the climb before the loop would step to its null
    // parent.
    for (QTreeWidgetItem* item = iItem; item->parent() || item->treeWidget(); item = item->parent()) {
      result.insert(result.begin(), ParentOf(item)->indexOfChild(item));
      if (!item->parent()) break;
    }
    return result;
  };
  // Vectors compare lexicographically, so {0} comes before its child {0, 1}, and that comes before
  // {1}.
  return path(iA) < path(iB);
}

} // namespace

// ---------------------------------------------------------------------------
// TRuleTreeWidget

bool TRuleTreeWidget::edit(const QModelIndex& iIndex, EditTrigger iTrigger, QEvent* iEvent)
{
  // F2 renames a folder in place and opens a rule in its editor.
  if (iIndex.isValid() && !IsFolder(itemFromIndex(iIndex)) && iTrigger == EditKeyPressed && OnEditRule) {
    // Returning true tells the view that editing was handled, so no in-place editor opens on a
    // rule.
    OnEditRule();
    return true;
  }
  // Only a folder's name can be edited in place.
  if (iIndex.column() != 0 || !IsFolder(itemFromIndex(iIndex))) return false;
  // Other triggers on a folder's first column go to Qt's normal in-place editor, which makes the
  // name editable.
  return QTreeWidget::edit(iIndex, iTrigger, iEvent);
}

void TRuleTreeWidget::dragMoveEvent(QDragMoveEvent* iEvent)
{
  // The base call updates the drop indicator and accepts the move; the checks after it can still
  // veto the move.
  QTreeWidget::dragMoveEvent(iEvent);
  QTreeWidgetItem* target = itemAt(iEvent->position().toPoint());
  // Drags from other widgets are refused, and so are targets inside the selection, as CanDropOn
  // judges them.
  if (iEvent->source() != this || (CanDropOn && !CanDropOn(target))) iEvent->ignore();
}

void TRuleTreeWidget::dropEvent(QDropEvent* iEvent)
{
  // The page moves the nodes itself; Qt's own move would lose the node data.
  iEvent->ignore();
  // Null when the drop is over empty space, which leaves the mode at dmNowhere.
  QTreeWidgetItem* target = itemAt(iEvent->position().toPoint());
  if (iEvent->source() != this || (CanDropOn && !CanDropOn(target)) || !OnDrop) return;
  // OnItem becomes dmOnto; DropSelected treats dmOnto on a rule like dmAbove.
  TDropMode mode = dmNowhere;
  if (target) {
    switch (dropIndicatorPosition()) {
    case QAbstractItemView::AboveItem: mode = dmAbove; break;
    case QAbstractItemView::BelowItem: mode = dmBelow; break;
    case QAbstractItemView::OnItem: mode = dmOnto; break;
    case QAbstractItemView::OnViewport: break;
    }
  }
  OnDrop(target, mode);
}

// ---------------------------------------------------------------------------
// TConverterRulesPage

TConverterRulesPage::TConverterRulesPage(QWidget* iParent, TEngine& iEngine) : QWidget(iParent), fEngine(iEngine)
{
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  tbRules = new QToolBar;
  tbRules->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  acRuleAdd = tbRules->addAction(GetSvgIcon("add-file"), QStringLiteral("Add Rule..."));
  acRuleAddFolder = tbRules->addAction(GetSvgIcon("add-folder"), QStringLiteral("Add Folder"));
  tbRules->addSeparator();
  acRuleEdit = tbRules->addAction(GetSvgIcon("edit-file"), QStringLiteral("Edit"));
  acRuleDelete = tbRules->addAction(GetSvgIcon("delete-file"), QStringLiteral("Delete"));
  KeepToolButtonEllipses(*tbRules);
  QWidget* lastTool = MakeToolBarTabbable(*tbRules);
  layout->addWidget(tbRules);

  vstRules = new TRuleTreeWidget;
  vstRules->setObjectName(QStringLiteral("vstRules"));
  vstRules->setColumnCount(3);
  vstRules->setHeaderLabels({QStringLiteral("From"), QStringLiteral("To"), QStringLiteral("Description")});
  vstRules->setColumnWidth(0, 200);
  vstRules->setColumnWidth(1, 142);
  vstRules->header()->setStretchLastSection(true);
  vstRules->header()->setSectionsClickable(false);  // the order is the user's
  vstRules->setSortingEnabled(false);
  vstRules->setSelectionMode(QAbstractItemView::ExtendedSelection);
  vstRules->setSelectionBehavior(QAbstractItemView::SelectRows);
  // These triggers reach TRuleTreeWidget::edit, which opens the in-place editor only for a
  // folder's name.
  vstRules->setEditTriggers(QAbstractItemView::SelectedClicked | QAbstractItemView::EditKeyPressed);
  // InternalMove makes Qt offer dragging inside the tree; dropEvent performs the move through
  // OnDrop instead.
  vstRules->setDragDropMode(QAbstractItemView::InternalMove);
  vstRules->setTextElideMode(Qt::ElideMiddle);  // paths differ at their ends
  // Column 2 is cut at its end, while the path columns keep the middle elision set above.
  TStaticTextDelegate::Install(*vstRules)->SetColumnElideMode(2, Qt::ElideRight);
  KeepCurrentRowSelected(*vstRules);
  // The tree asks the page during the drag, so the same rule decides both the drop indicator and
  // the drop itself.
  vstRules->CanDropOn = [this](QTreeWidgetItem* iTarget) { return CanDropOn(iTarget); };
  vstRules->OnDrop = [this](QTreeWidgetItem* iTarget, TDropMode iPosition) {
    GuardedRun(this, [&] { DropSelected(iTarget, iPosition); });
  };
  const TClipboardActions clipboard = AddClipboardActions(*vstRules);
  acRuleCopy = clipboard.Copy;
  acRuleCut = clipboard.Cut;
  acRulePaste = clipboard.Paste;
  layout->addWidget(vstRules);
  QWidget::setTabOrder(lastTool, vstRules);
  // The tree's own keys for the tool bar's commands (F2 renames a folder and
  // edits a rule, see TRuleTreeWidget::edit).
  AddWidgetKeys(*vstRules, *acRuleAdd, {QKeySequence(Qt::Key_Insert)});
  AddWidgetKeys(*vstRules, *acRuleEdit, {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)});
  AddWidgetKeys(*vstRules, *acRuleDelete, {QKeySequence(QKeySequence::Delete)});

  connect(acRuleAdd, &QAction::triggered, this, Guarded(this, [this] { RuleAdd(); }));
  connect(acRuleAddFolder, &QAction::triggered, this, Guarded(this, [this] { RuleAddFolder(); }));
  connect(acRuleEdit, &QAction::triggered, this, Guarded(this, [this] { RuleEdit(); }));
  // F2 on a rule goes through the tool bar action, which runs RuleEdit.
  vstRules->OnEditRule = [this] { acRuleEdit->trigger(); };
  connect(acRuleDelete, &QAction::triggered, this, Guarded(this, [this] { RuleDelete(); }));
  connect(acRuleCopy, &QAction::triggered, this, Guarded(this, [this] { RuleCopy(); }));
  connect(acRuleCut, &QAction::triggered, this, Guarded(this, [this] { RuleCut(); }));
  connect(acRulePaste, &QAction::triggered, this, Guarded(this, [this] { RulePaste(); }));
  // Edit and Delete depend on the selection, so their state is recomputed whenever it changes.
  connect(vstRules, &QTreeWidget::itemSelectionChanged, this, [this] { UpdateActions(); });
  // "Paste" follows what the clipboard holds, whoever put it there.
  connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { UpdateActions(); });
  // This signal fires for folder renames and check marks alike, including changes the code makes;
  // ItemChanged filters them with fDontFlushRules.
  connect(vstRules, &QTreeWidget::itemChanged, this,
          [this](QTreeWidgetItem* iItem, int iColumn) { GuardedRun(this, [&] { ItemChanged(iItem, iColumn); }); });
  connect(vstRules, &QTreeWidget::itemDoubleClicked, this, Guarded(this, [this](QTreeWidgetItem* iItem, int) {
            // A double click on a folder toggles it (Qt's default); on a rule it edits.
            if (!IsFolder(iItem)) RuleEdit();
          }));

  // The initial fill comes from the engine without selecting anything; appending each node keeps
  // the stored order.
  LoadRuleFolder(nullptr, fEngine.GetConverterRules(), false, amAddChildLast);
  FitColumns();
  UpdateActions();
}

void TConverterRulesPage::FitColumns()
{
  // "From" and "To" grow with their paths and captions up to a limit (the
  // user may widen them further); "Description" takes the rest.
  constexpr int cMaxWidth = 420;
  for (int column : {0, 1}) {
    // The cast reaches QAbstractItemView's public sizeHintForColumn, which dispatches virtually to
    // the tree's own version. For example, a hint of 600 gives 420, and a hint of 300 widens a
    // 200-pixel column to 300.
    const int wanted = std::min(static_cast<const QAbstractItemView*>(vstRules)->sizeHintForColumn(column), cMaxWidth);
    // Columns are only ever widened here, so a width the user chose larger than the hint stays as
    // it is.
    if (vstRules->columnWidth(column) < wanted) vstRules->setColumnWidth(column, wanted);
  }
}

TRuleNodeItem* TConverterRulesPage::NodeOf(QTreeWidgetItem* iItem)
{
  // Null for a null item or for items that are not rule nodes.
  return dynamic_cast<TRuleNodeItem*>(iItem);
}

void TConverterRulesPage::RefreshTexts(TRuleNodeItem& ioItem)
{
  // Blocks itemChanged while texts and icons are set, so a refresh never looks like a user rename
  // or a check change.
  const QSignalBlocker block(vstRules);
  if (ioItem.Data.NodeType == rntFolder) {
    ioItem.setText(0, ToQString(ioItem.Data.FolderName));
    ioItem.setIcon(0, GetSvgIcon("folder"));
    return;
  }
  const TConverterRule& rule = ioItem.Data.Rule;
  const TParameterCache& cache = fEngine.ParameterCache();
  ioItem.setIcon(0, GetSvgIcon("file"));
  ioItem.setText(0, ToQString(rule.Source));
  // The parameter's caption from the engine's parameter cache is stored beside the path under
  // cStaticTextRole for the installed delegate.
  ioItem.setData(0, cStaticTextRole, ToQString(cache.GetCaptionOfParameterPath(rule.Source, "")));
  QStringList to;
  for (const TRuleDestination& destination : rule.Destinations) to << ToQString(destination.Parameter);
  // A script counts as a target in the "To" column. For example, destinations A and B plus a
  // script show "A, B, (LUA Script)".
  if (!rule.LUAScript.empty()) to << QStringLiteral("(LUA Script)");
  ioItem.setText(1, to.join(QStringLiteral(", ")));
  // Cut one by one when the column is narrow, never into one false path.
  ioItem.setData(1, cTextPartsRole, to.size() > 1 ? QVariant(to) : QVariant());
  // A caption appears only with exactly one destination, because one caption cannot stand for a
  // joined list.
  ioItem.setData(1, cStaticTextRole,
                 rule.Destinations.size() == 1
                     ? ToQString(cache.GetCaptionOfParameterPath(rule.Destinations[0].Parameter, ""))
                     : QString());
  ioItem.setText(2, ToQString(rule.Description));
}

namespace {

// A null relative means the invisible root. Any mode other than amAddChildLast inserts the item at
// the relative's own index in the relative's parent, so a relative at index 2 moves to index 3.
void Attach(QTreeWidget& ioTree, QTreeWidgetItem* iRelative, QTreeWidgetItem* iItem, TConverterRulesPage::TAttachMode iMode)
{
  if (!iRelative) iRelative = ioTree.invisibleRootItem();
  if (iMode == TConverterRulesPage::amAddChildLast) {
    iRelative->addChild(iItem);
  } else {
    QTreeWidgetItem* parent = ParentOf(iRelative);
    parent->insertChild(parent->indexOfChild(iRelative), iItem);
  }
}

} // namespace

TRuleNodeItem* TConverterRulesPage::InsertRuleNode(QTreeWidgetItem* iRelative, const TConverterRule& iRule,
                                                   TAttachMode iMode)
{
  // The flag is set for the insertion and then restored to its saved value rather than false, so
  // an outer guard (LoadRuleFolder, Reload) stays in force.
  const bool saved = std::exchange(fDontFlushRules, true);
  auto* item = new TRuleNodeItem({rntRule, {}, iRule});
  // Rules are neither editable nor drop targets, so nothing can be renamed in place or dropped
  // into a rule.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsDragEnabled);
  item->setCheckState(0, iRule.Enabled ? Qt::Checked : Qt::Unchecked);
  RefreshTexts(*item);
  Attach(*vstRules, iRelative, item, iMode);
  fDontFlushRules = saved;
  return item;
}

TRuleNodeItem* TConverterRulesPage::InsertFolderNode(QTreeWidgetItem* iRelative, const std::string& iName,
                                                     TAttachMode iMode)
{
  const bool saved = std::exchange(fDontFlushRules, true);
  TRuleNodeData data;
  data.NodeType = rntFolder;
  data.FolderName = iName;
  auto* item = new TRuleNodeItem(std::move(data));
  // Folders get tristate check boxes that Qt keeps in step with their children, can be renamed in
  // place and accept drops.
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable | Qt::ItemIsAutoTristate |
                 Qt::ItemIsEditable | Qt::ItemIsDragEnabled | Qt::ItemIsDropEnabled);
  item->setCheckState(0, Qt::Unchecked);
  RefreshTexts(*item);
  Attach(*vstRules, iRelative, item, iMode);
  fDontFlushRules = saved;
  return item;
}

// Folders come before rules on each level, which is the order MoveFoldersFirst keeps. With
// amInsertBefore each node goes in just before the relative, so A and then B before R gives A, B,
// R.
void TConverterRulesPage::LoadRuleFolder(QTreeWidgetItem* iRelative, const TConverterRuleFolder& iFolder,
                                         bool iSelect, TAttachMode iMode)
{
  const bool saved = std::exchange(fDontFlushRules, true);
  if (iSelect) vstRules->clearSelection();
  for (const TConverterRuleFolder& sub : iFolder.Folders) {
    // Only the nodes of the top level are selected; a subfolder's contents are always appended to
    // the new folder without selection.
    TRuleNodeItem* folder = InsertFolderNode(iRelative, sub.Name, iMode);
    if (iSelect) folder->setSelected(true);
    LoadRuleFolder(folder, sub, false, amAddChildLast);
  }
  for (const TConverterRule& rule : iFolder.Rules) {
    TRuleNodeItem* item = InsertRuleNode(iRelative, rule, iMode);
    if (iSelect) item->setSelected(true);
  }
  fDontFlushRules = saved;
}

// When iSelectedOnly is set it filters only the first level; a selected folder brings its whole
// subtree. Folders and rules go into separate lists, so their order relative to each other is
// dropped, which is why the tree keeps folders first.
TConverterRuleFolder TConverterRulesPage::BuildRuleFolder(QTreeWidgetItem* iNode, const std::string& iName,
                                                          bool iSelectedOnly) const
{
  if (!iNode) iNode = vstRules->invisibleRootItem();
  TConverterRuleFolder folder;
  folder.Name = iName;
  for (int i = 0; i < iNode->childCount(); ++i) {
    TRuleNodeItem* child = NodeOf(iNode->child(i));
    if (!child || (iSelectedOnly && !child->isSelected())) continue;
    if (child->Data.NodeType == rntRule)
      folder.Rules.push_back(child->Data.Rule);
    else
      folder.Folders.push_back(BuildRuleFolder(child, child->Data.FolderName, false));
  }
  return folder;
}

// Works on one level only and keeps the order within the folders and within the rules. For
// example, [R1, F1, R2, F2] becomes [F1, R1, R2, F2] and then [F1, F2, R1, R2].
void TConverterRulesPage::MoveFoldersFirst(QTreeWidgetItem* iNode)
{
  if (!iNode) iNode = vstRules->invisibleRootItem();
  const bool saved = std::exchange(fDontFlushRules, true);
  int firstRule = -1;
  for (int i = 0; i < iNode->childCount(); ++i) {
    if (!IsFolder(iNode->child(i))) {
      firstRule = i;
      break;
    }
  }
  if (firstRule >= 0) {
    for (int i = firstRule + 1; i < iNode->childCount(); ++i) {
      if (!IsFolder(iNode->child(i))) continue;
      const bool selected = iNode->child(i)->isSelected();
      const bool expanded = iNode->child(i)->isExpanded();
      // Taking out index i and inserting it lower leaves the children after i where they were, so
      // the loop can go on with i + 1.
      QTreeWidgetItem* folder = iNode->takeChild(i);
      iNode->insertChild(firstRule++, folder);
      // takeChild drops an item's selection and expansion, so both are put back.
      folder->setSelected(selected);
      folder->setExpanded(expanded);
    }
  }
  fDontFlushRules = saved;
}

void TConverterRulesPage::FlushRules()
{
  // The whole tree is rebuilt and sent on every change, so the engine always holds the complete
  // set of rules.
  fEngine.SetConverterRules(BuildRuleFolder(nullptr, "", false));
  UpdateActions();
}

namespace {

// Names a node by its place: the folder names on its way from the root, and a
// rule by its position among its siblings. Rules renamed elsewhere (a
// connection's new ID) keep their places, so their names stay the same.
QString PlaceOf(QTreeWidgetItem* iItem)
{
  // For example, the fourth rule in the top-level folder "Lights" gives "F:Lights\nR:3\n". Sibling
  // folders with the same name share a place.
  QString place;
  for (QTreeWidgetItem* item = iItem; item; item = item->parent()) {
    const TRuleNodeItem* node = TConverterRulesPage::NodeOf(item);
    const QString step = node && node->Data.NodeType == rntFolder
                             ? QStringLiteral("F:") + ToQString(node->Data.FolderName)
                             : QStringLiteral("R:%1").arg(ParentOf(item)->indexOfChild(item));
    place.prepend(step + QLatin1Char('\n'));
  }
  return place;
}

} // namespace

void TConverterRulesPage::Reload()
{
  // What the user sees survives the reload: open folders, the selection and
  // the focused node, by their places.
  std::set<QString> expanded, selected;
  QString current;
  // The state is recorded by place before clear() destroys the items.
  for (QTreeWidgetItemIterator it(vstRules); *it; ++it) {
    if ((*it)->isExpanded()) expanded.insert(PlaceOf(*it));
    if ((*it)->isSelected()) selected.insert(PlaceOf(*it));
  }
  if (vstRules->currentItem()) current = PlaceOf(vstRules->currentItem());
  const int scroll = vstRules->verticalScrollBar()->value();

  const bool saved = std::exchange(fDontFlushRules, true);
  // The guard set above keeps the refill from flushing the rules back to the engine.
  vstRules->clear();
  LoadRuleFolder(nullptr, fEngine.GetConverterRules(), false, amAddChildLast);
  for (QTreeWidgetItemIterator it(vstRules); *it; ++it) {
    const QString place = PlaceOf(*it);
    if (expanded.contains(place)) (*it)->setExpanded(true);
    // NoUpdate makes the node current without touching the selection, so the selection set next is
    // exactly the one saved.
    if (place == current) vstRules->setCurrentItem(*it, 0, QItemSelectionModel::NoUpdate);
    if (selected.contains(place)) (*it)->setSelected(true);
  }
  // The scroll position is restored after every row exists, so the value falls inside the new
  // range.
  vstRules->verticalScrollBar()->setValue(scroll);
  fDontFlushRules = saved;
  FitColumns();
  UpdateActions();
}

std::vector<QTreeWidgetItem*> TConverterRulesPage::SelectedInTreeOrder() const
{
  QList<QTreeWidgetItem*> selected = vstRules->selectedItems();
  std::vector<QTreeWidgetItem*> result(selected.begin(), selected.end());
  // Sorting in tree order makes the first entry the topmost selected node.
  std::sort(result.begin(), result.end(), InTreeOrderLess);
  // Copy, delete and drop work on the children of one parent (the first
  // selected node's), so that a delete removes what its question counted.
  if (!result.empty()) {
    QTreeWidgetItem* parent = ParentOf(result.front());
    // For example, with a rule at {0, 2} in folder F and a top-level rule at {3}, the parent is F
    // and {3} is dropped.
    std::erase_if(result, [&](QTreeWidgetItem* iItem) { return ParentOf(iItem) != parent; });
  }
  return result;
}

TConverterRuleFolder TConverterRulesPage::GetSelectedRules() const
{
  const std::vector<QTreeWidgetItem*> selected = SelectedInTreeOrder();
  // An empty selection gives an empty folder, which has no rules.
  if (selected.empty()) return {};
  // The selection may span several parents (Qt does not limit it to
  // siblings); the parent of the first one is the one that counts.
  return BuildRuleFolder(ParentOf(selected.front()), "", true);
}

// Returns the parent and the node to insert before, null meaning that the parent appends. Nothing
// focused gives the root, a focused folder gives that folder, and a focused rule gives its parent
// and the rule itself.
std::pair<QTreeWidgetItem*, QTreeWidgetItem*> TConverterRulesPage::GetRuleInsertPosition() const
{
  QTreeWidgetItem* focused = vstRules->currentItem();
  if (!focused) return {vstRules->invisibleRootItem(), nullptr};
  if (IsFolder(focused)) return {focused, nullptr};
  return {ParentOf(focused), focused};
}

void TConverterRulesPage::AddRule(const TConverterRule& iRule)
{
  const auto [parent, before] = GetRuleInsertPosition();
  // With a focused rule the new rule goes in just before it; otherwise it becomes the parent's
  // last child.
  TRuleNodeItem* item = before ? InsertRuleNode(before, iRule, amInsertBefore) : InsertRuleNode(parent, iRule, amAddChildLast);
  // Keeps the folders-before-rules order that BuildRuleFolder relies on.
  MoveFoldersFirst(parent);
  vstRules->clearSelection();
  // Opens the parent so the new rule can be seen and scrolled to.
  parent->setExpanded(true);
  vstRules->setCurrentItem(item);
  item->setSelected(true);
  vstRules->scrollToItem(item);
  // Flushes last, once the item is fully in the tree.
  FlushRules();
}

void TConverterRulesPage::ItemChanged(QTreeWidgetItem* iItem, int iColumn)
{
  TRuleNodeItem* node = NodeOf(iItem);
  // Changes made under fDontFlushRules, and items that are not nodes, are ignored.
  if (!node || fDontFlushRules) return;
  // A folder's first-column text differing from its stored name marks a rename, which is saved and
  // flushed at once.
  if (node->Data.NodeType == rntFolder && iColumn == 0 && FromQString(node->text(0)) != node->Data.FolderName) {
    node->Data.FolderName = FromQString(node->text(0));
    FlushRules();
    return;
  }
  // A folder's mark spreads to its rules one item at a time; take the marks
  // once the tree has finished.
  if (!fCheckChangePending) {
    fCheckChangePending = true;
    QTimer::singleShot(0, this, [this] { GuardedRun(this, [this] { ApplyCheckChanges(); }); });
  }
}

void TConverterRulesPage::ApplyCheckChanges()
{
  // Returns when no pass is pending.
  if (!fCheckChangePending) return;
  fCheckChangePending = false;
  bool changed = false;
  std::function<void(QTreeWidgetItem*)> walk = [&](QTreeWidgetItem* iNode) {
    for (int i = 0; i < iNode->childCount(); ++i) {
      TRuleNodeItem* child = NodeOf(iNode->child(i));
      if (!child) continue;
      if (child->Data.NodeType == rntFolder) {
        walk(child);
      } else {
        const bool enabled = child->checkState(0) == Qt::Checked;
        // Folder check states are never stored, so only a change in some rule's Enabled triggers a
        // flush.
        changed |= child->Data.Rule.Enabled != enabled;
        child->Data.Rule.Enabled = enabled;
      }
    }
  };
  walk(vstRules->invisibleRootItem());
  // Nothing is sent to the engine when the marks match the rules.
  if (changed) FlushRules();
}

void TConverterRulesPage::FocusTree()
{
  // Qt makes a row current on focus without selecting it; the commands act on
  // the selection, so the row is selected first (added to any selection).
  QTreeWidgetItem* current = vstRules->currentItem();
  // Without a current row the first top-level item is used; an empty tree leaves nothing to
  // select.
  if (!current) current = vstRules->topLevelItem(0);
  if (current && !current->isSelected())
    vstRules->selectionModel()->setCurrentIndex(vstRules->indexFromItem(current),
                                                QItemSelectionModel::Select | QItemSelectionModel::Rows);
  vstRules->setFocus(Qt::ShortcutFocusReason);
}

void TConverterRulesPage::UpdateActions()
{
  const QList<QTreeWidgetItem*> selected = vstRules->selectedItems();
  const std::vector<QTreeWidgetItem*> ordered = SelectedInTreeOrder();
  // Edit depends on the topmost selected node from the first parent's group; RuleEdit itself acts
  // on the current item.
  acRuleEdit->setEnabled(!ordered.empty() && !IsFolder(ordered.front()));
  acRuleDelete->setEnabled(!selected.isEmpty());
  // Paste accepts copied rules as well as copied parameter paths.
  acRulePaste->setEnabled(ClipboardHasFormat(cfConverterRuleFolder) || ClipboardHasFormat(cfParameter));
}

void TConverterRulesPage::RuleAdd()
{
  TEditConverterRuleForm editor(this, &fEngine, TConverterRule::New());
  // A cancelled editor adds nothing.
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  AddRule(editor.GetRule());
}

void TConverterRulesPage::RuleAddFolder()
{
  QTreeWidgetItem* parent = GetRuleInsertPosition().first;
  // The new folder goes into the focused folder, or into the focused rule's parent, and is
  // appended as the last child.
  TRuleNodeItem* folder = InsertFolderNode(parent, "New Folder", amAddChildLast);
  MoveFoldersFirst(parent);
  vstRules->clearSelection();
  parent->setExpanded(true);
  vstRules->setCurrentItem(folder);
  folder->setSelected(true);
  vstRules->scrollToItem(folder);
  // The folder reaches the engine before the rename starts; the rename is flushed later through
  // ItemChanged.
  FlushRules();
  vstRules->editItem(folder, 0);
}

void TConverterRulesPage::RuleEdit()
{
  TRuleNodeItem* node = NodeOf(vstRules->currentItem());
  // Only a current rule opens the editor; folders and an empty tree do nothing.
  if (!node || node->Data.NodeType != rntRule) return;
  TEditConverterRuleForm editor(this, &fEngine, node->Data.Rule);
  if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
  node->Data.Rule = editor.GetRule();
  {
    // The check mark is synced under the guard, so it does not schedule a check pass for a change
    // that is already stored.
    const bool saved = std::exchange(fDontFlushRules, true);
    node->setCheckState(0, node->Data.Rule.Enabled ? Qt::Checked : Qt::Unchecked);
    fDontFlushRules = saved;
  }
  RefreshTexts(*node);
  FlushRules();
}

void TConverterRulesPage::DeleteSelectedNodes()
{
  const bool saved = std::exchange(fDontFlushRules, true);
  // Only nodes under the first selected node's parent are taken, the same set the delete question
  // counted.
  std::vector<QTreeWidgetItem*> selected = SelectedInTreeOrder();
  // Children go with their parents: delete only the topmost selected nodes.
  std::vector<QTreeWidgetItem*> top;
  for (QTreeWidgetItem* item : selected) {
    bool inside = false;
    // A node is skipped if any ancestor is selected, because deleting the ancestor already removes
    // it.
    for (QTreeWidgetItem* p = item->parent(); p && !inside; p = p->parent()) inside = p->isSelected();
    if (!inside) top.push_back(item);
  }
  // Deleting a QTreeWidgetItem removes it from the tree together with its children.
  for (QTreeWidgetItem* item : top) delete item;
  // Callers flush once the deletion is complete.
  fDontFlushRules = saved;
}

void TConverterRulesPage::RuleDelete()
{
  if (vstRules->selectedItems().isEmpty()) return;
  // The question counts rules, including those inside selected folders, so a selection of only
  // empty folders reports 0.
  const int count = GetSelectedRules().GetRuleCount();
  if (!Confirm(ToQString(fmt::sprintf("Are you sure that you want to delete the selected %d rule(s)?", count)), false,
               this))
    return;
  DeleteSelectedNodes();
  FlushRules();
}

void TConverterRulesPage::RuleCopy()
{
  const TConverterRuleFolder folder = GetSelectedRules();
  IPersistentArrayPtr sources = NewPersistentArray();
  // Each copied rule's source, including rules in subfolders, is also offered as a parameter path
  // for other parameter lists.
  folder.Traverse([&](const TConverterRule& iRule) { sources->AddString(iRule.Source); });
  TClipboardWriter writer;
  // The folder is an object (the writer's JSON helper takes arrays); its plain
  // text is replaced by the sources below.
  const std::string folderText = folder.GetConfig()->AsJSon(true, false);
  writer.SetText(cfConverterRuleFolder, folderText);
  writer.SetJSON(cfParameter, sources);
  // Plain text is the source path only when exactly one rule was copied.
  if (sources->GetCount() == 1) writer.SetPlainText(sources->GetItem(0)->AsString()->GetValue());
  writer.Close();
  // Enables Paste at once, without waiting for the clipboard signal.
  UpdateActions();
}

void TConverterRulesPage::RuleCut()
{
  // Cut copies first and then deletes the same selection without asking.
  RuleCopy();
  DeleteSelectedNodes();
  FlushRules();
}

void TConverterRulesPage::RulePaste()
{
  TConverterRuleFolder folder;
  // Copied rules take priority; otherwise each copied parameter path becomes a new rule with that
  // path as its source.
  if (ClipboardHasFormat(cfConverterRuleFolder)) {
    folder.SetConfig(ClipboardGetJSON(cfConverterRuleFolder)->AsObject());
  } else if (ClipboardHasFormat(cfParameter)) {
    const IPersistentArrayPtr paths = ClipboardGetJSON(cfParameter)->AsArray();
    for (int i = 0; i < paths->GetCount(); ++i)
      folder.Rules.push_back(TConverterRule::NewFromSource(paths->GetItem(i)->AsString()->GetValue()));
  } else {
    return;
  }
  const auto [parent, before] = GetRuleInsertPosition();
  // The pasted nodes go before a focused rule or at the end of the parent, and their top level is
  // selected.
  if (before)
    LoadRuleFolder(before, folder, true, amInsertBefore);
  else
    LoadRuleFolder(parent, folder, true, amAddChildLast);
  parent->setExpanded(true);
  // Pasted folders may land among rules when they are inserted before one, so the order is
  // restored.
  MoveFoldersFirst(parent);
  FlushRules();
}

bool TConverterRulesPage::CanDropOn(QTreeWidgetItem* iTarget) const
{
  // Refuses a target that is selected or lies inside a selected folder, so nothing is dropped onto
  // itself or into its own subtree. A null target, meaning empty space, is allowed.
  for (QTreeWidgetItem* item = iTarget; item; item = item->parent())
    if (item->isSelected()) return false;
  return true;
}

void TConverterRulesPage::DropSelected(QTreeWidgetItem* iTarget, TDropMode iPosition)
{
  if (!CanDropOn(iTarget)) return;
  std::vector<QTreeWidgetItem*> moving;
  for (QTreeWidgetItem* item : SelectedInTreeOrder()) {
    bool inside = false;
    for (QTreeWidgetItem* p = item->parent(); p && !inside; p = p->parent()) inside = p->isSelected();
    // Nodes inside a selected folder stay in it and move along with it.
    if (!inside) moving.push_back(item);  // a selected folder carries its selected children
  }
  if (moving.empty()) return;
  const bool saved = std::exchange(fDontFlushRules, true);
  // The target never moves (see CanDropOn), so it marks the place.
  QTreeWidgetItem* parent = nullptr;
  QTreeWidgetItem* reference = nullptr;  // null: append to parent
  int offset = 0;                        // 0: before the reference, 1: after it
  if (!iTarget || iPosition == dmNowhere) {
    parent = vstRules->invisibleRootItem();
  } else if (iPosition == dmAbove ||
             (iPosition == dmOnto && !IsFolder(iTarget))) {
    // dmOnto on a rule places the moved nodes just before it.
    parent = ParentOf(iTarget);
    reference = iTarget;
  } else if (iPosition == dmBelow) {
    parent = ParentOf(iTarget);
    reference = iTarget;
    offset = 1;
  } else {
    // Dropping onto a folder appends the moved nodes to that folder and opens it.
    parent = iTarget;
    iTarget->setExpanded(true);
  }
  std::vector<std::pair<QTreeWidgetItem*, bool>> taken;
  for (QTreeWidgetItem* item : moving) {
    const bool expanded = item->isExpanded();
    QTreeWidgetItem* from = ParentOf(item);
    // takeChild removes each node with its subtree, and its expansion is kept to be put back after
    // the insert.
    taken.emplace_back(from->takeChild(from->indexOfChild(item)), expanded);
  }
  // The reference's index is read after all takes, so nodes removed earlier from the same parent
  // are accounted for. For example, a reference at index 5 with one node taken above it yields 4,
  // or 5 with dmBelow.
  int position = reference ? parent->indexOfChild(reference) + offset : parent->childCount();
  for (auto& [item, expanded] : taken) {
    parent->insertChild(position++, item);
    item->setSelected(true);
    item->setExpanded(expanded);
  }
  // Dropped folders may sit between rules, so folders are moved back to the front.
  MoveFoldersFirst(parent);
  fDontFlushRules = saved;
  FlushRules();
}

void TConverterRulesPage::CreateRules(TConverterRuleFolder iFolder)
{
  // A single rule opens in the editor first, and cancelling creates nothing; several rules are
  // added without an editor.
  if (iFolder.Rules.size() == 1) {
    TEditConverterRuleForm editor(this, &fEngine, iFolder.Rules[0]);
    if (Prompter().ExecDialog(editor) != QDialog::Accepted) return;
    iFolder.Rules[0] = editor.GetRule();
  }
  if (OnShowPage) OnShowPage();
  // The new rules are appended at the root and selected.
  LoadRuleFolder(nullptr, iFolder, true, amAddChildLast);
  MoveFoldersFirst(nullptr);
  FlushRules();
}

void TConverterRulesPage::CreateRulesFromSources(const std::vector<std::string>& iPaths)
{
  TConverterRuleFolder folder;
  // Each path becomes a rule with that source; one path thus opens the editor through CreateRules.
  for (const std::string& path : iPaths) folder.Rules.push_back(TConverterRule::NewFromSource(path));
  CreateRules(std::move(folder));
}

void TConverterRulesPage::CreateRulesFromDestinations(const std::vector<std::string>& iPaths)
{
  TConverterRuleFolder folder;
  for (const std::string& path : iPaths) {
    // Each path becomes the single destination of a fresh rule whose source is left to the user.
    TConverterRule rule = TConverterRule::New();
    TRuleDestination destination;
    destination.Parameter = path;
    rule.Destinations.push_back(std::move(destination));
    folder.Rules.push_back(std::move(rule));
  }
  CreateRules(std::move(folder));
}

#pragma once
// The main window's "Converter" page: the engine's converter rules as a tree of
// folders and rules with check boxes. The tree is the working copy; every
// change made in it is built back into a rule folder and handed to the engine
// at once (FlushRules).
//
// Invariant: among the children of any node, folders come before rules.

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Rules/ConverterRule.h"
#endif

#include <QTreeWidget>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QAction;
class QToolBar;
class TEngine;

enum TRuleNodeType { rntRule, rntFolder };

// Where a drop lands relative to the node under it.
enum TDropMode { dmNowhere, dmAbove, dmBelow, dmOnto };

struct TRuleNodeData {
  TRuleNodeType NodeType = rntRule;
  std::string FolderName;
  TConverterRule Rule;
};

// One node of the tree.
class TRuleNodeItem : public QTreeWidgetItem {
public:
  explicit TRuleNodeItem(TRuleNodeData iData) : QTreeWidgetItem(cType), Data(std::move(iData)) {}
  static constexpr int cType = QTreeWidgetItem::UserType + 1;
  TRuleNodeData Data;
};

// The tree: editing in place only of a folder's name (F2 on a rule is
// handed to the page); drops are handed to the page.
class TRuleTreeWidget : public QTreeWidget {
  Q_OBJECT
public:
  using QTreeWidget::QTreeWidget;
  std::function<bool(QTreeWidgetItem*)> CanDropOn;
  std::function<void(QTreeWidgetItem*, TDropMode)> OnDrop;
  std::function<void()> OnEditRule;

protected:
  bool edit(const QModelIndex& iIndex, EditTrigger iTrigger, QEvent* iEvent) override;
  void dragMoveEvent(QDragMoveEvent* iEvent) override;
  void dropEvent(QDropEvent* iEvent) override;
};

class TConverterRulesPage : public QWidget {
  Q_OBJECT
public:
  // Loads the engine's rules.
  TConverterRulesPage(QWidget* iParent, TEngine& iEngine);

  enum TAttachMode { amInsertBefore, amAddChildLast };

  TRuleNodeItem* InsertRuleNode(QTreeWidgetItem* iRelative, const TConverterRule& iRule, TAttachMode iMode);
  TRuleNodeItem* InsertFolderNode(QTreeWidgetItem* iRelative, const std::string& iName, TAttachMode iMode);
  // iRelative null: the root.
  void LoadRuleFolder(QTreeWidgetItem* iRelative, const TConverterRuleFolder& iFolder, bool iSelect,
                      TAttachMode iMode);
  // iNode null: the root.
  TConverterRuleFolder BuildRuleFolder(QTreeWidgetItem* iNode, const std::string& iName, bool iSelectedOnly) const;
  void MoveFoldersFirst(QTreeWidgetItem* iNode);
  void FlushRules();
  TConverterRuleFolder GetSelectedRules() const;
  // (parent, before): before null = append to parent; parent null = the root.
  std::pair<QTreeWidgetItem*, QTreeWidgetItem*> GetRuleInsertPosition() const;
  void AddRule(const TConverterRule& iRule);
  // Replaces the tree by the engine's rules (after they changed elsewhere),
  // keeping open folders, the selection and the focused node.
  void Reload();
  // Widens "From" and "To" to their content in the font in use (also after
  // a saved layout was restored).
  void FitColumns();
  // Gives the tree the keys with its current row (the first row when none
  // is) selected, so Return and F2 act on it at once.
  void FocusTree();

  // Rules made from a status window's parameters (callbacks of its
  // "Create Converter Rule" actions). iShowPage brings the page to front.
  void CreateRulesFromSources(const std::vector<std::string>& iPaths);
  void CreateRulesFromDestinations(const std::vector<std::string>& iPaths);
  std::function<void()> OnShowPage;

  // Action handlers.
  void RuleAdd();
  void RuleAddFolder();
  void RuleEdit();
  void RuleDelete();
  void RuleCopy();
  void RuleCut();
  void RulePaste();
  // The drop of the selected nodes (drag and drop within the tree).
  void DropSelected(QTreeWidgetItem* iTarget, TDropMode iPosition);
  bool CanDropOn(QTreeWidgetItem* iTarget) const;

  void UpdateActions();
  // Applies pending check-box changes now (they are applied once the tree
  // finishes a change).
  void ApplyCheckChanges();

  QToolBar* tbRules;
  TRuleTreeWidget* vstRules;
  QAction* acRuleAdd;
  QAction* acRuleAddFolder;
  QAction* acRuleEdit;
  QAction* acRuleDelete;
  QAction* acRuleCopy;
  QAction* acRuleCut;
  QAction* acRulePaste;

  static TRuleNodeItem* NodeOf(QTreeWidgetItem* iItem);

private:
  void RefreshTexts(TRuleNodeItem& ioItem);
  void ItemChanged(QTreeWidgetItem* iItem, int iColumn);
  void CreateRules(TConverterRuleFolder iFolder);
  void DeleteSelectedNodes();
  // The selected children of the first selected node's parent, in order.
  std::vector<QTreeWidgetItem*> SelectedInTreeOrder() const;

  TEngine& fEngine;
  bool fDontFlushRules = false;
  bool fCheckChangePending = false;
};

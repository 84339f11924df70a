#pragma once
// The VirtualCore dialog: the ECP server rows (from the settings table) and
// the page "Logics", which edits a copy of the 4095 logic records (label,
// AND/OR, interlock group, sources) and writes it back whole on "OK"; and the
// source picker that "Add..." and "Edit" open.

#include "GUI/BaseConnectionConfigForm.h"
#include "Protocols/VirtualCore/VirtualCoreConnection.h"

#include <QAbstractTableModel>
#include <QDialog>

#include <memory>
#include <vector>

class QButtonGroup;
class QCheckBox;
class QGroupBox;
class QLineEdit;
class QModelIndex;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QTableView;
class QToolButton;
class QTreeWidget;

// The logic table as grid rows (row r: logic r + 1). The short form has the
// columns "#" and "Label"; the full form adds "Conc." and "IL Bus".
class TVirtualCoreLogicTableModel final : public QAbstractTableModel {
public:
  enum { colNumber, colLabel, colConcatenation, colInterlock };
  TVirtualCoreLogicTableModel(const TLogicConfigArray& iLogics, bool iFull, QObject* iParent);

  int rowCount(const QModelIndex& iParent) const override;
  int columnCount(const QModelIndex& iParent) const override;
  QVariant data(const QModelIndex& iIndex, int iRole) const override;
  QVariant headerData(int iSection, Qt::Orientation iOrientation, int iRole) const override;

  // Repaints the row of logic iLogic (1..4095).
  void LogicChanged(int iLogic);
  // Repaints every row (after the table was replaced).
  void Reload();

private:
  const TLogicConfigArray& fLogics;
  bool fFull;
};

// "Select Source": a logic (or several) and a condition.
class TVirtualCoreConnectionSelectLogicSourceForm final : public QDialog {
public:
  // iLogicConfig gives the labels (copied); iMulti allows several logics.
  TVirtualCoreConnectionSelectLogicSourceForm(QWidget* iOwner, const TLogicConfigArray& iLogicConfig, bool iMulti);
  ~TVirtualCoreConnectionSelectLogicSourceForm() override;

  // The focused logic with the chosen condition.
  TLogicSource Source() const;
  // Selects, focuses and shows the logic (limited to 1..4095) and chooses the condition.
  void SetSource(const TLogicSource& iSource);
  // One source per selected logic, in grid order, with the chosen condition.
  std::vector<TLogicSource> Sources() const;

  // The condition buttons in the order of TLogicCondition.
  QRadioButton* ConditionButton(TLogicCondition iCondition) const;

  QGroupBox* gbSource;
  QTableView* vstLogics;
  QGroupBox* rgCondition;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  TLogicCondition Condition() const;
  void UpdateOk();

  std::unique_ptr<TLogicConfigArray> fLogics;
  TVirtualCoreLogicTableModel* fModel;
  QButtonGroup* fConditions;
};

class TVirtualCoreConnectionConfigForm final : public TBaseParameterConnectionConfigForm {
public:
  using TConfigDataBase = TVirtualCoreConnectionConfigData;

  TVirtualCoreConnectionConfigForm(QWidget* iParent, const TConnectionFormEnvironment& iEnvironment,
                                   TBaseConnectionConfigData& iConfigData, bool iIsNew);
  ~TVirtualCoreConnectionConfigForm() override;

  // The logic being edited (1..4095), 0 before a row was focused.
  int SelectedLogic() const { return fSelected; }
  // Focuses the row of logic iLogic (1..4095), as a click on it does.
  void FocusLogic(int iLogic);
  // The logic records being edited.
  const TLogicConfigArray& EditedLogics() const { return *fLogics; }

  QCheckBox* cbECPServerEnabled;
  QLineEdit* edECPServerPort;
  QWidget* tsLogics;
  QGroupBox* gbLogics;
  QTableView* vstLogics;
  QGroupBox* gbLabel;
  QLineEdit* edLabel;
  QGroupBox* gbEditLogic;
  QRadioButton* rbAnd;
  QRadioButton* rbOr;
  QCheckBox* cbInterlock;
  QSpinBox* udInterlock;  // its number box is read-only: the arrows set it
  QTreeWidget* lvSources;
  QToolButton* tbAdd;
  QToolButton* tbEdit;
  QToolButton* tbDelete;

protected:
  void DoLoad() override;
  void DoSave() override;

private:
  void UpdateECPServerPort();
  void LogicFocused(int iLogic);
  // Controls <- the selected logic, without running the change handlers.
  void LoadSelectedLogic();
  void FillSources();
  void UpdateControlStates();
  // The selected logic's record changed: its row is repainted.
  TLogicConfig& EditSelected();
  void SelectedChanged();
  void InterlockClicked();
  void AddSources();
  void EditSource();
  void DeleteSources();
  std::vector<int> SelectedSourceIndexes() const;

  std::unique_ptr<TLogicConfigArray> fLogics;
  TVirtualCoreLogicTableModel* fModel;
  int fSelected = 0;
  bool fLoading = false;
};

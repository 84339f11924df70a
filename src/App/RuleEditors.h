#pragma once
// The converter rule editors: "Edit Rule" edits a whole rule, "Edit
// Destination" one of its destinations. Both work on copies: the caller passes
// a record in and reads the edited record out after OK (GetRule /
// GetDestination). The engine (may be null) supplies the parameter captions
// and the parameter picker's lists; without it captions are unknown and
// "Select..." does nothing.

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Rules/ConverterRule.h"
#include "Classes/Parameters/ParameterInfo.h"
#endif

#include <QDialog>

#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;
class QTreeWidget;
class TEngine;

// "Copy" (Ctrl+C), "Cut" (Ctrl+X) and "Paste" (Ctrl+V) as the pop-up menu and
// shortcuts of a list.
struct TClipboardActions {
  QAction* Copy;
  QAction* Cut;
  QAction* Paste;
};
TClipboardActions AddClipboardActions(QWidget& ioList);

// The parameter picker over the engine, titled iCaption; true (and ioPath set
// to the picked path) on OK.
bool SelectParameterPath(QWidget* iParent, TEngine* iEngine, std::string& ioPath, TParameterAccess iAccess,
                         const QString& iCaption);

class TEditConverterRuleDestinationForm : public QDialog {
  Q_OBJECT
public:
  TEditConverterRuleDestinationForm(QWidget* iParent, TEngine* iEngine, const TRuleDestination& iDestination);

  // The destination as the controls show it.
  TRuleDestination GetDestination() const;

  // "Select..." and "Edit..." (conversions).
  void SelectParameter();
  void EditConversions();

  QLineEdit* edParameter;
  QLabel* lblParameterCaption;
  QLineEdit* edConversions;
  QPushButton* btnSelectParameter;
  QPushButton* btnEditConversions;
  QLineEdit* edFeedbackSuppression;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void UpdateCaption();

  TEngine* fEngine;
  TRuleDestination fDestination;
  std::vector<TValueConversion> fConversions;
};

class TEditConverterRuleForm : public QDialog {
  Q_OBJECT
public:
  TEditConverterRuleForm(QWidget* iParent, TEngine* iEngine, const TConverterRule& iRule);

  // The rule as the controls show it.
  TConverterRule GetRule() const;

  // "OK": a LUA script that does not compile is shown with its line on its
  // page and keeps the dialog open (false); otherwise closes with OK.
  bool TryOk();

  // The buttons and actions of the dialog.
  void SelectSource();
  void SelectCondition();
  void EditConversions();
  void EditConditionFilter();
  void AddDestination();
  void EditDestination();
  void DeleteDestinations();
  void CopyDestinations();
  void CutDestinations();
  void PasteDestinations();
  void EditJson();

  // The destinations as the list holds them.
  const std::vector<TRuleDestination>& Destinations() const { return fDestinations; }
  int FocusedDestination() const;
  void SetFocusedDestination(int iRow);

  QTabWidget* pcMain;
  QLineEdit* edSource;
  QLabel* lblSourceCaption;
  QLineEdit* edConversions;
  QLineEdit* edCondition;
  QLabel* lblCondition;
  QLineEdit* edConditionFilter;
  QPushButton* btnSelectSource;
  QPushButton* btnEditConversions;
  QPushButton* btnSelectCondition;
  QPushButton* btnEditConditionFilter;
  QAction* acAdd;
  QAction* acEdit;
  QAction* acDelete;
  QAction* acCopy;
  QAction* acCut;
  QAction* acPaste;
  QTreeWidget* vstDestinations;
  QLineEdit* edDescription;
  QCheckBox* cbEnabled;
  QCheckBox* cbNoLogging;
  QPlainTextEdit* memLUAScript;
  QPushButton* btnEditJson;
  QPushButton* btnOk;
  QPushButton* btnCancel;

  void UpdateActions();

private:
  void Load();
  void UpdateSummaries();
  // Rebuilds the list; the rows in iSelected are selected, iFocused focused.
  void Refill(const std::vector<int>& iSelected, int iFocused);
  std::vector<int> SelectedRows() const;

  TEngine* fEngine;
  TConverterRule fRule;
  std::vector<TValueConversion> fConversions;
  TValueConversion fConditionFilter;
  std::vector<TRuleDestination> fDestinations;
};

#pragma once
// The value conversion editors: "Edit Value Conversions" edits an ordered list
// of conversions, "Edit Value Conversion" the settings of one conversion on a
// page made for its type. Both work on copies; the caller reads the result
// after OK.
//
// Numbers are shown and read in the user's regional format (QLocale()); the
// program's own "." form is accepted as well. A number box that holds no number
// keeps the dialog open with an error, and a value mapping with a key given
// twice is refused the same way (the engine would only ever use the first).

#ifndef Q_MOC_RUN  // moc cannot parse the C++20 library headers these pull in
#include "Classes/Rules/ValueConversion.h"
#endif

#include <QDialog>
#include <QTreeWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QAction;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QMenu;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QTableWidget;
class QToolButton;

// A number in the user's regional format, shortest text that reads back exactly.
QString FloatToLocaleText(double iValue);
// The regional format first, then the "." form; nullopt when neither reads.
std::optional<double> LocaleTextToFloat(const QString& iText);

// True for the types that have a settings page.
bool ConversionHasSettings(TConversionType iType);

class TEditValueConversionForm : public QDialog {
  Q_OBJECT
public:
  TEditValueConversionForm(QWidget* iParent, const TValueConversion& iValue);

  // Before OK: the conversion given; after OK: the edited one.
  const TValueConversion& Conversion() const { return fConversion; }

  // "OK": reads the page back and accepts. False (dialog open, error shown
  // through the prompter, Conversion() unchanged) when the input is refused.
  bool TryOk();

  QStackedWidget* pcPages;
  QTableWidget* vleValueMapping;
  QLineEdit* edScaleFactor;
  QLineEdit* edScaleOffset;
  QLineEdit* edFaderMin;
  QLineEdit* edFaderMax;
  QLineEdit* edFaderDBMax;
  QLineEdit* edFaderDBMin;
  QComboBox* cbFaderCurve;
  QLineEdit* edFixedValue;
  QPlainTextEdit* memFilterValues;
  QCheckBox* cbFilterNegate;
  QCheckBox* cbFilterRegExp;
  QCheckBox* cbFilterReturnBool;
  QLineEdit* edSearchString;
  QLineEdit* edReplaceString;
  QCheckBox* cbStringReplaceRegExp;
  QPushButton* btnOk;
  QPushButton* btnCancel;

  // Value mapping grid: appends an empty row / deletes the current row.
  void AddMappingRow();
  void DeleteMappingRow();

protected:
  void showEvent(QShowEvent* iEvent) override;

private:
  void Load();
  // The page read into a copy of fConversion; raises EMessage on bad input.
  TValueConversion ReadPage() const;
  QWidget* FirstFocus() const;

  TValueConversion fConversion;
  bool fFirstShow = true;
};

// The list of the list editor: drops move the dragged node within the list.
class TConversionListView : public QTreeWidget {
  Q_OBJECT
public:
  using QTreeWidget::QTreeWidget;
  // (from row, target row, before the target)
  std::function<void(int, int, bool)> OnMove;

protected:
  void dropEvent(QDropEvent* iEvent) override;
};

class TEditValueConversionsForm : public QDialog {
  Q_OBJECT
public:
  TEditValueConversionsForm(QWidget* iParent, const std::vector<TValueConversion>& iConversions);

  // The conversions of all nodes, in list order.
  std::vector<TValueConversion> GetConversions() const { return fConversions; }

  // "Add...": a new conversion of the type; types with settings go through the
  // single editor first (Cancel adds nothing). True when a node was added.
  bool AddConversion(TConversionType iType);
  // "Edit" / double click on the focused node (types with settings only).
  bool EditFocused();
  // "Delete": the focused node, without a question.
  void DeleteFocused();
  // A drop of the node iFrom onto iTarget: before it when iBefore, else after it.
  void MoveNode(int iFrom, int iTarget, bool iBefore);

  int FocusedRow() const;
  void SetFocusedRow(int iRow);

  QToolButton* btnAdd;
  QMenu* mnuAdd;
  QAction* acEdit;
  QAction* acDelete;
  TConversionListView* vstConversions;
  QPushButton* btnOk;
  QPushButton* btnCancel;

private:
  void Refill(int iFocused);
  void UpdateActions();

  std::vector<TValueConversion> fConversions;
};
